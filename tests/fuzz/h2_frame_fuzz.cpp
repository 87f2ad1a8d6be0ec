// libFuzzer target: the HTTP/2 frame reader fed in small reads, every payload decoder and
// SETTINGS parsing on the frames it yields, HEADERS fragments through request-head
// decoding, and the header-block writer's HEADERS/CONTINUATION split read back.
//
// Input: the first byte picks the maximum frame size and the read size; the rest is the
// byte stream from the peer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/frame_payload.hpp"
#include "frame/frame_reader.hpp"
#include "frame/frame_writer.hpp"
#include "frame/settings.hpp"
#include "h2/request.hpp"

namespace {

using namespace velmor;
using namespace velmor::frame;

// Runs one FrameReader over the input until read_frame gives an error or no frame, and hands each
// frame to handle, which picks a decoder by frame type. One hpack::Decoder serves the whole run,
// so table state left by one header block carries into the next. Most decoder results are dropped
// because malformed input may be refused; only a broken promise reaches check, which traps so that
// libFuzzer records the input as a crash.
void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// The writer's split of `block`, read back, joins to the same bytes.
void header_block_round_trip(const Bytes& block, std::uint32_t max_frame_size) {
    BytesMut out;
    append_header_block(out, block.span(), 1, true, max_frame_size);
    FrameReader reader;
    BytesMut joined;
    bool first = true;
    while (true) {
        FrameRead r = reader.decode(out, max_frame_size);
        if (r.status != FrameRead::Status::Complete) {
            // The reader may stop only because the writer's output is used up: an error, or bytes
            // left over, means the split was malformed.
            check(r.status == FrameRead::Status::NeedMore && out.empty());
            break;
        }
        check(r.frame.is(first ? FrameType::HEADERS : FrameType::CONTINUATION));
        // END_STREAM belongs to HEADERS alone in HTTP/2, so a CONTINUATION that carries it fails
        // here.
        check(r.frame.has(flags::kEndStream) == first);
        first = false;
        joined.append(r.frame.payload.span());
    }
    check(joined.view() == block.view());
}

void handle(const Frame& f, hpack::Decoder& decoder) {
    // The type comes from the peer, and a value that matches no case passes through undecoded.
    switch (static_cast<FrameType>(f.header.type)) {
        case FrameType::DATA:
            (void)decode_data_payload(f);
            break;
        case FrameType::HEADERS: {
            Result<h2::HeaderBlockFragment> fragment = h2::parse_header_block_fragment(f);
            // The fragment is decoded at once, without waiting for CONTINUATION frames, so blocks
            // cut short are tried too.
            if (fragment) {
                (void)h2::decode_request_head(decoder, fragment->fragment, 4096);
            }
            break;
        }
        case FrameType::PRIORITY:
            (void)decode_priority_payload(f);
            break;
        case FrameType::RST_STREAM:
            (void)decode_rst_stream_payload(f);
            break;
        case FrameType::SETTINGS: {
            Result<PeerSettingsUpdate> s = parse_settings(f);
            if (s && s->max_frame_size != 0) {
                // The SETTINGS payload merely serves as arbitrary block bytes; the round trip
                // never decodes them as HPACK.
                header_block_round_trip(f.payload, s->max_frame_size);
            }
            break;
        }
        case FrameType::PUSH_PROMISE:
            break;
        case FrameType::PING: {
            auto ping = decode_ping_payload(f);
            if (ping) {
                BytesMut out;
                append_ping_ack(out, ping->opaque_data);
                // A PING ack is the 9-byte frame header plus the 8 opaque bytes, 17 in all, and
                // the opaque bytes must come back unchanged.
                check(out.size() == 17 && std::memcmp(out.data() + 9, f.payload.data(), 8) == 0);
            }
            break;
        }
        case FrameType::GOAWAY:
            (void)decode_goaway_payload(f);
            break;
        case FrameType::WINDOW_UPDATE:
            (void)decode_window_update_payload(f);
            break;
        case FrameType::CONTINUATION:
            (void)h2::decode_trailer_block(decoder, f.payload);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint32_t max_frame_size = data[0] & 1 ? 16384 : 64;
    // Gives 1 to 32, never 0. A first byte of 7 is odd, so the maximum is 16384, and 7 >> 1 = 3
    // makes reads of 4 bytes.
    const std::size_t read_size = (data[0] >> 1) % 32 + 1;
    ++data;
    --size;
    FrameReader reader;
    BytesMut buffer;
    hpack::Decoder decoder;
    std::size_t offset = 0;
    auto read_some = [&](std::span<std::uint8_t> room) -> Result<std::size_t> {
        // Once offset reaches size this is 0, which tells the reader that the input has ended.
        const std::size_t n = std::min({read_size, room.size(), size - offset});
        std::memcpy(room.data(), data + offset, n);
        offset += n;
        return n;
    };
    while (true) {
        Result<std::optional<Frame>> r = read_frame(reader, buffer, max_frame_size, read_some);
        if (!r || !r->has_value()) {
            break;
        }
        const Frame& f = **r;
        check(f.payload.size() == f.header.length && f.header.length <= max_frame_size);
        handle(f, decoder);
    }
    return 0;
}
