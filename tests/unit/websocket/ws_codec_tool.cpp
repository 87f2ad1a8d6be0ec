// Test-only command-line access to the WebSocket codec, for the interop tests in
// tests/codec_py/test_websocket.py. Input bytes come from stdin; output is text.
//
//   ws_codec_tool decode [--deflate] [--limit N]
//       decodes client frames; one line per frame: "text <hex>", "binary <hex>",
//       "ping <hex>", "pong", "close <code> <hex reason>", then "need-more" or
//       "error <close code> <text>"
//   ws_codec_tool encode <opcode> [--deflate]
//       prints the hex of one server frame carrying stdin as its payload (compressed with
//       RSV1 when --deflate is given and compression makes it smaller)

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "websocket/codec/decode.hpp"
#include "websocket/deflate.hpp"

using namespace velmor;
using namespace velmor::websocket;

namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::vector<std::uint8_t> read_stdin() {
    std::string data((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return std::vector<std::uint8_t>(data.begin(), data.end());
}

struct Printer {
    void operator()(const TextMessage& m) const {
        std::printf("text %s\n", hex(m.payload.span()).c_str());
    }
    void operator()(const BinaryMessage& m) const {
        std::printf("binary %s\n", hex(m.payload.span()).c_str());
    }
    void operator()(const PingFrame& m) const {
        std::printf("ping %s\n", hex(m.payload.span()).c_str());
    }
    void operator()(const PongFrame&) const { std::printf("pong\n"); }
    void operator()(const CloseFrame& m) const {
        std::printf("close %u %s\n", m.code, hex(m.reason.span()).c_str());
    }
};

template <class Mode>
int decode_all(Mode& mode, std::optional<std::uint64_t> limit) {
    WebSocketCodec codec(limit);
    const auto input = read_stdin();
    codec.push_segment(Bytes::copy_from(std::span<const std::uint8_t>(input)));
    for (;;) {
        DecodeResult r = codec.decode_next_with_inflater(mode);
        if (!r) {
            std::printf("error %u %s\n", r.error().close_code(), r.error().to_string().c_str());
            return 0;
        }
        if (!r->has_value()) {
            std::printf("need-more\n");
            return 0;
        }
        std::visit(Printer{}, **r);
    }
}

int usage() {
    std::fprintf(
        stderr,
        "usage: ws_codec_tool decode [--deflate] [--limit N] | encode <opcode> [--deflate]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string command = argv[1];
    bool deflate = false;
    std::optional<std::uint64_t> limit;
    int opcode = -1;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--deflate") {
            deflate = true;
        } else if (arg == "--limit" && i + 1 < argc) {
            limit = std::strtoull(argv[++i], nullptr, 10);
        } else if (command == "encode" && opcode < 0) {
            opcode = std::atoi(arg.c_str());
        } else {
            return usage();
        }
    }
    auto mode = PerMessageDeflateEnabled::create();
    if (!mode) {
        std::fprintf(stderr, "%s\n", mode.error().to_string().c_str());
        return 1;
    }
    if (command == "decode") {
        if (deflate) {
            return decode_all(*mode, limit);
        }
        PerMessageDeflateDisabled disabled;
        return decode_all(disabled, limit);
    }
    if (command == "encode" && opcode >= 0) {
        const auto payload = read_stdin();
        std::optional<Bytes> packed;
        if (deflate) {
            auto r = compress_payload_for_mode(*mode, payload);
            if (!r) {
                std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
                return 1;
            }
            packed = std::move(*r);
        }
        BytesMut frame;
        encode_frame_into(static_cast<Opcode>(opcode),
                          packed ? packed->span() : std::span<const std::uint8_t>(payload),
                          packed.has_value(), frame);
        std::printf("%s\n", hex(frame.span()).c_str());
        return 0;
    }
    return usage();
}
