/*
 * Converts between the bytes of HTTP/2 and readable text, in both directions. One half builds
 * payloads: big-endian integers, SETTINGS entries and uncompressed HPACK header blocks. The
 * describe overloads build on each other: an outcome describes its commands and its failure, and a
 * connection failure is described as the GOAWAY command it turns into. FrameLog goes the other way
 * and parses the writer's output. It keeps an HPACK decoder between calls, so one FrameLog belongs
 * to one connection and must see its header blocks in the order written.
 */
#pragma once
// Shared by the HTTP/2 connection-core tests: frame builders and one-line descriptions of
// writer commands and outcomes, so that table rows compare readable text.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "frame/frame_reader.hpp"
#include "frame/frame_test_util.hpp"
#include "h2/control_frames.hpp"
#include "h2/writer_command.hpp"
#include "h2/writer_core.hpp"
#include "hpack/decoder.hpp"

namespace velmor::h2::test {

using frame::FrameType;
using frame::test::make_frame;
namespace fl = frame::flags;

// Network byte order, highest byte first; each cast keeps the low 8 bits of the shifted value.
// be32(0x80000001) gives the bytes 80 00 00 01.
inline std::string be32(std::uint32_t v) {
    std::string s;
    for (int shift : {24, 16, 8, 0}) {
        s.push_back(static_cast<char>(v >> shift));
    }
    return s;
}
// One 6-byte SETTINGS entry, a 16-bit identifier and a 32-bit value; a payload with several
// settings is a concatenation of these. setting(4, 100) gives 00 04 00 00 00 64.
inline std::string setting(std::uint16_t id, std::uint32_t value) {
    std::string s;
    s.push_back(static_cast<char>(id >> 8));
    s.push_back(static_cast<char>(id));
    return s + be32(value);
}

// The visitor has an overload for each command, so a new alternative in WriterCommand does not
// compile until it has a text here. Tests compare these strings exactly, spaces included, so a
// change of wording breaks expected values in the tests that use them.
inline std::string describe(const WriterCommand& c) {
    struct V {
        std::string operator()(const cmd::SendHeaders& x) {
            return "headers " + std::to_string(x.stream_id) + " " + std::to_string(x.status) +
                   (x.end_stream ? " end" : "");
        }
        std::string operator()(const cmd::SendFinalResponse& x) {
            return "final " + std::to_string(x.stream_id) + " " + std::to_string(x.status);
        }
        std::string operator()(const cmd::SendTrailers& x) {
            return "trailers " + std::to_string(x.stream_id);
        }
        // Prints the size of the payload and not its bytes.
        std::string operator()(const cmd::SendData& x) {
            return "data " + std::to_string(x.stream_id) + " " + std::to_string(x.payload.size());
        }
        std::string operator()(const cmd::FlushPending&) { return "flush"; }
        std::string operator()(const cmd::ResetStream& x) {
            return "rst " + std::to_string(x.stream_id) + " " + frame::to_string(x.code);
        }
        std::string operator()(const cmd::SendSettingsAck&) { return "settings-ack"; }
        // Prints only what the peer sent. The first two fields are optional, so a value of zero
        // still shows as "table=0"; for the frame size zero itself means absent, which is
        // unambiguous because the smallest legal value is 16384.
        std::string operator()(const cmd::UpdatePeerSettings& x) {
            std::string s = "update";
            if (x.update.header_table_size) {
                s += " table=" + std::to_string(*x.update.header_table_size);
            }
            if (x.update.initial_window_size) {
                s += " window=" + std::to_string(*x.update.initial_window_size);
            }
            if (x.update.max_frame_size != 0) {
                s += " frame=" + std::to_string(x.update.max_frame_size);
            }
            return s;
        }
        std::string operator()(const cmd::ForgetStream& x) {
            return "forget " + std::to_string(x.stream_id);
        }
        std::string operator()(const cmd::GrantSendWindow& x) {
            return "grant " + std::to_string(x.stream_id) + " " + std::to_string(x.increment);
        }
        std::string operator()(const cmd::SendWindowUpdate& x) {
            return "window-update " + std::to_string(x.stream_id) + " " +
                   std::to_string(x.increment);
        }
        // The echoed bytes are printed as they are, so test PINGs should carry printable text.
        std::string operator()(const cmd::SendPingAck& x) {
            return "ping-ack " + std::string(x.data.begin(), x.data.end());
        }
        std::string operator()(const cmd::SendGoAway& x) {
            return "goaway " + std::to_string(x.last_stream_id) + " " + frame::to_string(x.code) +
                   " " + std::string(x.debug.view());
        }
    };
    return std::visit(V{}, c);
}

// A stream failure reads the same as a ResetStream command, "rst <id> <code>". An expected string
// therefore does not tell which of the two the code under test produced.
inline std::string describe(const PeerFailure& f) {
    if (f.kind == PeerFailure::Kind::Stream) {
        return "rst " + std::to_string(f.stream_id) + " " + frame::to_string(f.code);
    }
    return describe(WriterCommand(f.goaway()));
}

// Commands then the failure, joined by "; ".
inline std::string describe(const FrameOutcome& o) {
    // Stays empty when there are neither commands nor a failure, which tests read as "accepted, no
    // answer". The separator is added only when something is already there.
    std::string s;
    for (const WriterCommand& c : o.commands) {
        s += (s.empty() ? "" : "; ") + describe(c);
    }
    if (o.failure) {
        s += (s.empty() ? "" : "; ") + describe(*o.failure);
    }
    return s;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// A length with a 7-bit prefix whose top bit is 0, meaning no Huffman coding, then the raw bytes.
// Lengths below 127 fit in one byte. From 127 on the prefix is all ones and the remainder follows
// in groups of 7 bits, lowest first, with 0x80 on all but the last. A length of 300 leaves 173 and
// is written 7f ad 01; exactly 127 is written 7f 00.
inline void append_hpack_string(std::string& out, std::string_view s) {
    if (s.size() < 127) {
        out.push_back(static_cast<char>(s.size()));
    } else {
        out.push_back(static_cast<char>(0x7f));
        std::size_t rest = s.size() - 127;
        while (rest >= 128) {
            out.push_back(static_cast<char>((rest & 0x7f) | 0x80));
            rest >>= 7;
        }
        out.push_back(static_cast<char>(rest));
    }
    out.append(s);
}

// A header block of literal fields with new names, plain strings; `index_first` inserts the
// first one into the dynamic table (RFC 7541 §6.2.1) instead of leaving it out (§6.2.2).
inline std::string block_of(const Fields& fields, bool index_first = false) {
    std::string out;
    bool first = true;
    for (const auto& [name, value] : fields) {
        // At most one field of a block enters the dynamic table, so a test knows which entry a
        // later index 62, the first after the 61 static ones, refers to. Names are spelled out
        // even where the static table has them.
        out.push_back(first && index_first ? '\x40' : '\0');
        first = false;
        append_hpack_string(out, name);
        append_hpack_string(out, value);
    }
    return out;
}

// The smallest complete request: the four pseudo-headers and no other field.
inline Fields get(std::string path = "/") {
    return {
        {":method", "GET"}, {":scheme", "http"}, {":path", std::move(path)}, {":authority", "a"}};
}
// Appends, so fields added to get() follow the pseudo-headers, as HTTP/2 requires. Reversing the
// arguments puts the extra field first, where block_of can index it.
inline Fields with(Fields f, const Fields& more) {
    f.insert(f.end(), more.begin(), more.end());
    return f;
}

// Reads back what the server wrote, as the client would: one line per frame, header blocks
// decoded with the client's own HPACK decoder (so it must stay in step).
class FrameLog {
  public:
    std::vector<std::string> lines(WriterOutput& output) {
        // Segments are joined before parsing, since a frame need not end where a segment does. The
        // buffer and the reader last for one call only: bytes left over are reported as "partial
        // frame" and not kept for the next call.
        BytesMut buf;
        for (const WriterOutput::Segment& s : output.take()) {
            buf.append(s.span());
        }
        frame::FrameReader reader;
        std::vector<std::string> out;
        while (true) {
            frame::FrameRead r = reader.decode(buf, frame::kMaxFrameSizeLimit);
            if (r.status != frame::FrameRead::Status::Complete) {
                if (buf.size() != 0) {
                    out.push_back("partial frame");
                }
                return out;
            }
            out.push_back(line(r.frame));
        }
    }

    // One frame as a line; header blocks go through the client's decoder.
    std::string line(const frame::Frame& f) {
        // Usable for a single frame too, but a HEADERS frame passed here moves the decoder on.
        // Passing the same frame twice would apply its table insertions twice.
        const std::string id = std::to_string(f.stream_id());
        const std::string es = f.has(fl::kEndStream) ? " es" : "";
        switch (static_cast<frame::FrameType>(f.header.type)) {
            case frame::FrameType::DATA:
                return "DATA " + id + " " + std::to_string(f.payload.size()) + es;
            case frame::FrameType::HEADERS: {
                // The payload is decoded whole as one header block, with no padding or priority
                // fields taken off and no CONTINUATION joined on.
                std::string s = "HEADERS " + id + es;
                auto r = decoder_.decode_block(f.payload, [&](hpack::Header&& h) {
                    s += " " + std::string(h.name_text()) + "=" + std::string(h.value.view());
                    return true;
                });
                // The fields decoded before the error stay in the line, which shows how far the
                // block was readable.
                return r ? s : s + " <undecodable>";
            }
            case frame::FrameType::RST_STREAM:
                // Here and for WINDOW_UPDATE the payload must hold at least 4 bytes, and for
                // GOAWAY at least 8; the lengths are not checked before reading.
                return "RST " + id + " " + std::to_string(frame::read_u32(f.payload.data()));
            case frame::FrameType::WINDOW_UPDATE:
                return "WINDOW_UPDATE " + id + " " +
                       std::to_string(frame::read_u32(f.payload.data()));
            case frame::FrameType::SETTINGS:
                return std::string("SETTINGS") + (f.has(fl::kAck) ? " ack" : "");
            case frame::FrameType::PING:
                return std::string(f.has(fl::kAck) ? "PING ack " : "PING ") +
                       std::string(f.payload.view());
            case frame::FrameType::GOAWAY:
                // The last stream id is at offset 0, the error code at offset 4, and the debug
                // text starts at 8.
                return "GOAWAY " + std::to_string(frame::read_u32(f.payload.data())) + " " +
                       std::to_string(frame::read_u32(f.payload.data() + 4)) + " " +
                       std::string(f.payload.slice_from(8).view());
            // These types share the text for unknown ones, so a CONTINUATION shows as "frame type
            // 9".
            case frame::FrameType::PRIORITY:
            case frame::FrameType::PUSH_PROMISE:
            case frame::FrameType::CONTINUATION:
                break;
        }
        return "frame type " + std::to_string(f.header.type);
    }

  private:
    // Lives as long as the FrameLog because a header block may refer to entries that earlier
    // blocks inserted. A new decoder for each call would fail on such references.
    hpack::Decoder decoder_;
};

}  // namespace velmor::h2::test
