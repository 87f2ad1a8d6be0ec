#pragma once
// Shared by the HTTP/2 connection-core tests: frame builders and one-line descriptions of
// writer commands and outcomes, so that table rows compare readable text.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "frame/frame_test_util.hpp"
#include "h2/control_frames.hpp"
#include "h2/writer_command.hpp"

namespace velmor::h2::test {

using frame::FrameType;
using frame::test::make_frame;
namespace fl = frame::flags;

inline std::string be32(std::uint32_t v) {
    std::string s;
    for (int shift : {24, 16, 8, 0}) {
        s.push_back(static_cast<char>(v >> shift));
    }
    return s;
}
inline std::string setting(std::uint16_t id, std::uint32_t value) {
    std::string s;
    s.push_back(static_cast<char>(id >> 8));
    s.push_back(static_cast<char>(id));
    return s + be32(value);
}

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
        std::string operator()(const cmd::SendData& x) {
            return "data " + std::to_string(x.stream_id) + " " + std::to_string(x.payload.size());
        }
        std::string operator()(const cmd::FlushPending&) { return "flush"; }
        std::string operator()(const cmd::ResetStream& x) {
            return "rst " + std::to_string(x.stream_id) + " " + frame::to_string(x.code);
        }
        std::string operator()(const cmd::SendSettingsAck&) { return "settings-ack"; }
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

inline std::string describe(const PeerFailure& f) {
    if (f.kind == PeerFailure::Kind::Stream) {
        return "rst " + std::to_string(f.stream_id) + " " + frame::to_string(f.code);
    }
    return describe(WriterCommand(f.goaway()));
}

// Commands then the failure, joined by "; ".
inline std::string describe(const FrameOutcome& o) {
    std::string s;
    for (const WriterCommand& c : o.commands) {
        s += (s.empty() ? "" : "; ") + describe(c);
    }
    if (o.failure) {
        s += (s.empty() ? "" : "; ") + describe(*o.failure);
    }
    return s;
}

}  // namespace velmor::h2::test
