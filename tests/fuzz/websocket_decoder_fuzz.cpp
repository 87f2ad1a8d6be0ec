// Fuzzes the WebSocket frame decoder, with and without permessage-deflate.
//
// Input: one control byte, one limit byte, one chunk byte, then the client's bytes.
//   control bit 0: permessage-deflate agreed; bit 1: a message size limit of
//   (limit byte + 1) * 64 bytes, otherwise none.
//   chunk byte: the bytes arrive in reads of (chunk byte + 1) bytes; a read goes into the
//   room the codec offers for a large frame's payload as far as it fits, and is pushed as
//   a segment otherwise.
// Checks: the segmented feed yields exactly what the whole feed yields; every yielded
// frame keeps the codec's promises (UTF-8 text, short pings, valid close codes, sizes
// within the limit, inflate output bounded by the limit); every message round-trips
// through the compressor and inflater.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "websocket/codec/decode.hpp"
#include "websocket/deflate.hpp"

using namespace velmor;
using namespace velmor::websocket;

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

struct Outcome {
    std::vector<std::string> lines;
    std::vector<Bytes> messages;
};

std::string describe(const DecodedFrame& frame, std::optional<std::uint64_t> limit,
                     std::vector<Bytes>& messages) {
    if (auto* text = std::get_if<TextMessage>(&frame)) {
        check(is_valid_utf8(text->payload.span()));
        check(!limit || text->payload.size() <= *limit);
        messages.push_back(text->payload);
        return "T" + std::string(text->payload.view());
    }
    if (auto* binary = std::get_if<BinaryMessage>(&frame)) {
        check(!limit || binary->payload.size() <= *limit);
        messages.push_back(binary->payload);
        return "B" + std::string(binary->payload.view());
    }
    if (auto* ping = std::get_if<PingFrame>(&frame)) {
        check(ping->payload.size() <= kMaxControlPayload);
        return "P" + std::string(ping->payload.view());
    }
    if (std::get_if<PongFrame>(&frame) != nullptr) {
        return "O";
    }
    const auto& close = std::get<CloseFrame>(frame);
    check(close.code == close_code::kNoStatus || is_valid_close_code(close.code));
    check(close.reason.size() <= kMaxCloseReason && is_valid_utf8(close.reason.span()));
    return "C" + std::to_string(close.code) + std::string(close.reason.view());
}

template <class Mode>
Outcome run(const std::uint8_t* data, std::size_t size, std::size_t chunk, Mode& mode,
            std::optional<std::uint64_t> limit) {
    Outcome out;
    WebSocketCodec codec(limit);
    for (std::size_t at = 0; at < size; at += chunk) {
        const std::size_t n = std::min(chunk, size - at);
        const std::span<std::uint8_t> room = codec.direct_room();
        const std::size_t direct = std::min(n, room.size());
        std::copy_n(data + at, direct, room.data());
        codec.commit_direct(direct);
        codec.push_segment(Bytes::copy_from(std::span(data + at + direct, n - direct)));
        for (;;) {
            DecodeResult r = codec.decode_next_with_inflater(mode);
            if (!r) {
                out.lines.push_back("E" + r.error().to_string());
                check(r.error().close_code() == 1002 || r.error().close_code() == 1007 ||
                      r.error().close_code() == 1009);
                return out;
            }
            if (!r->has_value()) {
                break;
            }
            out.lines.push_back(describe(**r, limit, out.messages));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const bool deflate = (data[0] & 1) != 0;
    std::optional<std::uint64_t> limit;
    if ((data[0] & 2) != 0) {
        limit = (static_cast<std::uint64_t>(data[1]) + 1) * 64;
    }
    const std::size_t chunk = static_cast<std::size_t>(data[2]) + 1;
    data += 3;
    size -= 3;

    if (deflate) {
        auto whole_mode = PerMessageDeflateEnabled::create();
        auto split_mode = PerMessageDeflateEnabled::create();
        check(whole_mode.has_value() && split_mode.has_value());
        Outcome whole = run(data, size, size == 0 ? 1 : size, *whole_mode, limit);
        Outcome split = run(data, size, chunk, *split_mode, limit);
        check(whole.lines == split.lines);
        if (limit) {
            check(whole_mode->inflater.output_capacity() <=
                  std::max<std::uint64_t>(*limit + 1, 64));
        }
        for (const Bytes& message : whole.messages) {
            auto packed = compress_payload_for_mode(*whole_mode, message.span());
            check(packed.has_value());
            if (packed->has_value()) {
                check((*packed)->size() < message.size());
                auto back = whole_mode->inflater.inflate_message((*packed)->span(), std::nullopt);
                check(back.has_value() && back->view() == message.view());
            }
        }
    } else {
        PerMessageDeflateDisabled mode;
        Outcome whole = run(data, size, size == 0 ? 1 : size, mode, limit);
        Outcome split = run(data, size, chunk, mode, limit);
        check(whole.lines == split.lines);
    }
    return 0;
}
