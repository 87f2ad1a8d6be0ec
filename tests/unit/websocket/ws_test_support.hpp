#pragma once
// Helpers for the WebSocket codec tests: building client frames, rendering what the codec
// yields as text, and feeding the same bytes whole, split at every position and byte by
// byte.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "websocket/codec/decode.hpp"
#include "websocket/deflate.hpp"
#include "websocket/session/outbound.hpp"

namespace velmor::websocket::test {

using ByteVec = std::vector<std::uint8_t>;

inline ByteVec bytes_of(std::string_view text) {
    return ByteVec(text.begin(), text.end());
}

inline ByteVec concat(std::initializer_list<ByteVec> parts) {
    ByteVec out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A message payload the session owns (a copy of `bytes`).
inline PayloadBytes payload_of(std::span<const std::uint8_t> bytes) {
    return PayloadBytes(Bytes::copy_from(bytes));
}

// Everything `out` holds, taken piece by piece through gather() and consume() the way the
// session loop writes it.
inline Bytes written(FrameOutput out) {
    BytesMut all;
    while (!out.empty()) {
        std::span<const std::uint8_t> pieces[3];
        const std::size_t count = out.gather(pieces);
        std::size_t n = 0;
        for (std::size_t i = 0; i < count; ++i) {
            all.append(pieces[i]);
            n += pieces[i].size();
        }
        out.consume(n);
    }
    return all.split();
}

inline constexpr MaskKey test_key = {0x37, 0xFA, 0x21, 0x3D};

// A client frame: first byte as given (FIN, RSV, opcode), shortest length form unless
// `length_form` forces 126 or 127, MASK set with `key`, payload masked.
inline ByteVec client_frame(std::uint8_t first, const ByteVec& payload,
                            const MaskKey& key = test_key, int length_form = 0) {
    ByteVec out{first};
    const std::uint64_t n = payload.size();
    if (length_form == 0 && n <= 125) {
        out.push_back(static_cast<std::uint8_t>(0x80 | n));
    } else if (length_form == 126 || (length_form == 0 && n <= 0xFFFF)) {
        out.push_back(0x80 | 126);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(n >> shift));
        }
    }
    out.insert(out.end(), key.begin(), key.end());
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out.push_back(static_cast<std::uint8_t>(payload[i] ^ key[i % 4]));
    }
    return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// One line per frame: "text:<utf8>", "binary:<hex>", "ping:<hex>", "pong",
// "close:<code>:<reason>", or "error:<close code>:<text>".
inline std::string render(const DecodedFrame& frame) {
    struct Visitor {
        std::string operator()(const TextMessage& m) const {
            return "text:" + std::string(m.payload.view());
        }
        std::string operator()(const BinaryMessage& m) const {
            return "binary:" + hex(m.payload.span());
        }
        std::string operator()(const PingFrame& m) const { return "ping:" + hex(m.payload.span()); }
        std::string operator()(const PongFrame&) const { return "pong"; }
        std::string operator()(const CloseFrame& m) const {
            return "close:" + std::to_string(m.code) + ":" + std::string(m.reason.view());
        }
    };
    return std::visit(Visitor{}, frame);
}

inline std::string render(const ProtocolFailure& failure) {
    return "error:" + std::to_string(failure.close_code()) + ":" + failure.to_string();
}

struct Transcript {
    std::vector<std::string> lines;
    bool failed = false;
};

// Drains every frame the codec can give now into `out`; stops at need-more or an error.
template <class Mode>
void drain(WebSocketCodec& codec, Mode& mode, Transcript& out) {
    while (!out.failed) {
        DecodeResult result = codec.decode_next_with_inflater(mode);
        if (!result) {
            out.lines.push_back(render(result.error()));
            out.failed = true;
            return;
        }
        if (!result->has_value()) {
            return;
        }
        out.lines.push_back(render(**result));
    }
}

// Feeds `input` as the given segments (lengths summing to input.size()), draining after
// each push, as the session does after each read.
template <class Mode>
Transcript feed(const ByteVec& input, const std::vector<std::size_t>& cuts, Mode& mode,
                std::optional<std::uint64_t> limit) {
    WebSocketCodec codec(limit);
    Transcript out;
    std::size_t at = 0;
    for (std::size_t len : cuts) {
        codec.push_segment(Bytes::copy_from(std::span(input.data() + at, len)));
        at += len;
        drain(codec, mode, out);
        if (out.failed) {
            break;
        }
    }
    return out;
}

// Runs `input` whole, split in two at every position and byte by byte, each with a fresh
// mode from `make_mode`, and returns the transcript of the whole feed after checking that
// every other feed gave the same one (`mismatch` names the first that did not).
template <class MakeMode>
Transcript feed_every_way(const ByteVec& input, std::optional<std::uint64_t> limit,
                          MakeMode make_mode, std::string& mismatch) {
    auto run = [&](const std::vector<std::size_t>& cuts) {
        auto mode = make_mode();
        return feed(input, cuts, mode, limit);
    };
    Transcript whole = run({input.size()});
    for (std::size_t split = 1; split < input.size() && mismatch.empty(); ++split) {
        if (run({split, input.size() - split}).lines != whole.lines) {
            mismatch = "split at " + std::to_string(split);
        }
    }
    if (mismatch.empty()) {
        std::vector<std::size_t> ones(input.size(), 1);
        if (run(ones).lines != whole.lines) {
            mismatch = "byte by byte";
        }
    }
    return whole;
}

inline PerMessageDeflateEnabled make_enabled() {
    auto mode = PerMessageDeflateEnabled::create();
    if (!mode) {
        std::abort();
    }
    return std::move(*mode);
}

}  // namespace velmor::websocket::test
