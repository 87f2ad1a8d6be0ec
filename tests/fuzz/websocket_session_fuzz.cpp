// Fuzzes the accepted WebSocket session core with arbitrary peer bytes.
//
// Input: one control byte, one chunk byte, then the client's bytes.
//   control bit 0: permessage-deflate agreed; bit 1: a message size limit of 256 bytes;
//   bit 2: the application parks every other message once before taking it; bit 3: the
//   segmented feed charges an account of held input while the process is over its bound,
//   so that a message's inflation pauses half-way (room is made only then).
//   chunk byte: the bytes are pushed in segments of (chunk byte + 1) bytes.
// Checks: the segmented feed gives the same events and the same output as the whole
// feed; messages keep the limit and text is UTF-8; the output is a sequence of
// well-formed, unmasked server frames; a session end queues exactly one close frame,
// written last, whose code is the one the application was told; the account holds what
// the session still assembles (and what is parked), and nothing once the session is gone.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/held_input.hpp"
#include "common/utf8.hpp"
#include "websocket/session/accepted.hpp"

using namespace velmor;
using namespace velmor::websocket;

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

struct Outcome {
    std::vector<std::string> events;
    std::string output;
    std::uint16_t end_code = 0;
};

// Splits server frames; gives the opcode of the last one (or -1) and checks the form.
int last_opcode(const std::string& out) {
    std::size_t at = 0;
    int last = -1;
    while (at < out.size()) {
        check(at + 2 <= out.size());
        const auto b0 = static_cast<std::uint8_t>(out[at]);
        const auto b1 = static_cast<std::uint8_t>(out[at + 1]);
        check((b0 & 0x80) != 0 && (b0 & 0x30) == 0 && (b1 & 0x80) == 0);
        std::uint64_t len = b1 & 0x7F;
        std::size_t header = 2;
        if (len == 126) {
            check(at + 4 <= out.size());
            len = (std::uint64_t{static_cast<std::uint8_t>(out[at + 2])} << 8) |
                  static_cast<std::uint8_t>(out[at + 3]);
            header = 4;
        } else if (len == 127) {
            check(at + 10 <= out.size());
            len = 0;
            for (int i = 0; i < 8; ++i) {
                len = (len << 8) | static_cast<std::uint8_t>(out[at + 2 + i]);
            }
            header = 10;
        }
        check(at + header + len <= out.size());
        last = b0 & 0x0F;
        at += header + static_cast<std::size_t>(len);
    }
    return last;
}

template <class Mode>
Outcome run(Mode mode, const std::uint8_t* data, std::size_t size, std::size_t chunk,
            std::optional<std::uint64_t> limit, bool park, bool held) {
    const SteadyTime t0{std::chrono::seconds(1)};
    auto account = held ? std::make_shared<HeldAccount>() : nullptr;
    // Other holders' input, putting the process over its bound.
    std::optional<HeldBytes> others;
    auto over_the_bound = [&] {
        if (held && !others) {
            others.emplace(std::make_shared<HeldAccount>(), kHeldInputFloor + kHeldInputBound);
        }
    };
    std::optional<AcceptedSessionCore<Mode>> session;
    session.emplace(std::move(mode), SessionSettings{limit, {}, {}, {}}, t0, account);
    AcceptedSessionCore<Mode>& core = *session;
    Outcome out;
    bool parked_once = false;
    for (std::size_t at = 0; at < size && core.phase() == SessionPhase::Running; at += chunk) {
        const std::size_t n = std::min(chunk, size - at);
        over_the_bound();
        core.push_input(Bytes::copy_from(std::span(data + at, n)));
        for (;;) {
            auto event = core.next_inbound();
            std::size_t in_hand = 0;  // a message carries its charge
            if (auto* m = event ? std::get_if<InboundMessage>(&*event) : nullptr) {
                check(!held || m->held.size() == m->payload.size());
                in_hand = m->held.size();
            }
            check(!account || core.holds_parked() ||
                  account->held() == core.hold().assembling() + in_hand);
            if (!event) {
                if (!core.inflation_paused()) {
                    break;
                }
                check(held);
                others.reset();  // room: the inflation goes on
                continue;
            }
            over_the_bound();
            if (auto* m = std::get_if<InboundMessage>(&*event)) {
                check(!limit || m->payload.size() <= *limit);
                check(m->kind != WebSocketFrameKind::Text || is_valid_utf8(m->payload.span()));
                if (park && !parked_once) {
                    parked_once = true;
                    check(core.wants_input() || core.phase() != SessionPhase::Running);
                    core.park(std::move(*m));
                    check(!core.wants_input());
                    continue;
                }
                parked_once = false;
                out.events.push_back(std::string(m->kind == WebSocketFrameKind::Text ? "T" : "B") +
                                     std::string(m->payload.view()));
                continue;
            }
            auto& end = std::get<InboundEnd>(*event);
            out.end_code = end.disconnect.code;
            out.events.push_back("E" + std::to_string(end.disconnect.code));
            check(core.phase() == SessionPhase::Closing);
        }
        check(!core.inflation_paused() || core.phase() != SessionPhase::Running);
        FrameOutput taken = core.take_output();
        while (!taken.empty()) {
            std::span<const std::uint8_t> pieces[FrameOutput::kMaxGather];
            const std::size_t count = taken.gather(pieces);
            std::size_t n = 0;
            for (std::size_t i = 0; i < count; ++i) {
                out.output.append(reinterpret_cast<const char*>(pieces[i].data()),
                                  pieces[i].size());
                n += pieces[i].size();
            }
            taken.consume(n);
        }
    }
    if (out.end_code != 0) {
        check(core.phase() == SessionPhase::Ended && !core.has_output());
        check(last_opcode(out.output) == 0x8);
        check(core.session_status() == out.end_code);
    } else {
        const int last = last_opcode(out.output);
        check(last == -1 || last == 0xA);  // only pongs before an end
    }
    session.reset();
    check(!account || account->held() == 0);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const bool deflate = (data[0] & 1) != 0;
    std::optional<std::uint64_t> limit;
    if ((data[0] & 2) != 0) {
        limit = 256;
    }
    const bool park = (data[0] & 4) != 0;
    const bool held = (data[0] & 8) != 0;
    const std::size_t chunk = static_cast<std::size_t>(data[1]) + 1;
    data += 2;
    size -= 2;
    const std::size_t whole_chunk = size == 0 ? 1 : size;
    Outcome whole;
    Outcome split;
    if (deflate) {
        auto a = PerMessageDeflateEnabled::create();
        auto b = PerMessageDeflateEnabled::create();
        check(a.has_value() && b.has_value());
        whole = run(std::move(*a), data, size, whole_chunk, limit, park, false);
        split = run(std::move(*b), data, size, chunk, limit, park, held);
    } else {
        whole = run(PerMessageDeflateDisabled{}, data, size, whole_chunk, limit, park, false);
        split = run(PerMessageDeflateDisabled{}, data, size, chunk, limit, park, held);
    }
    check(whole.events == split.events);
    check(whole.output == split.output);
    return 0;
}
