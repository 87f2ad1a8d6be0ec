#pragma once
// The accepted session's reaction to what the peer sent (RFC 6455 §5.4-§5.6, §7): from the
// frames the codec decodes to the actions the session loop carries out. Pongs are absorbed
// here; everything else becomes one action. Nothing here waits, so the loop can park a
// message the application cannot take yet and go on serving its other work.

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/held_input.hpp"
#include "common/rate_window.hpp"
#include "websocket/codec/decode.hpp"
#include "websocket/session/close_state.hpp"
#include "websocket/session/keepalive.hpp"

namespace velmor::websocket {

// A complete text or binary message for the application (websocket.receive).
struct DeliverMessage {
    WebSocketFrameKind kind;
    Bytes payload;
    // Its charge of held input, once it was handed out (a parked message keeps it).
    HeldBytes held;
};
// A ping to answer with a pong carrying the same payload.
struct SendPong {
    Bytes payload;
};
// The peer's close frame: its answer is queued in the state. The loop closes the
// application's send side, tells it (websocket.disconnect with this code and reason) and
// ends; the peer is not waited for any more.
struct PeerClosed {
    std::uint16_t code;
    Bytes reason;
};
// A protocol violation of the peer: a close with failure.close_code() is queued in the
// state. The loop closes the application's send side, tells it (disconnect with that
// code), aborts it and ends with the failure as the session's error.
struct PeerViolated {
    ProtocolFailure failure;
};

using InboundAction = std::variant<DeliverMessage, SendPong, PeerClosed, PeerViolated>;

// Not from an RFC: pings (each costs a pong), pongs and non-final data frames without
// payload (each costs nothing but its decoding) are frames a peer can send without end and
// without giving the application anything. RFC 6455 sets no bound; past these, counted
// over a window, the session closes with 1008 (policy violation). Real clients ping every
// few seconds at most, and split messages into fragments that carry data.
inline constexpr std::chrono::milliseconds kControlFloodWindow{1000};
inline constexpr std::uint32_t kMaxPingsPerWindow = 100;
inline constexpr std::uint32_t kMaxPongsPerWindow = 100;
inline constexpr std::uint32_t kMaxEmptyFragmentsPerWindow = 100;

class InboundReader {
  public:
    // The next action for the input already buffered in `codec`, or nothing when it needs
    // more input. Decoding goes on over absorbed fragments and pongs (which clear the pong
    // deadline) without returning. A parked action comes back first. After PeerClosed or
    // PeerViolated there is nothing more: frames behind a close are never handled. With a
    // hold, the codec decodes under it (WebSocketCodec::decode_next_with_inflater).
    template <PerMessageDeflateMode Mode>
    std::optional<InboundAction> next(WebSocketCodec& codec, Mode& mode,
                                      AcceptedWebSocketState& state, Keepalive& keepalive,
                                      InboundHold* hold = nullptr);

    // Every action available now, in order (what a loop that never parks would do).
    template <PerMessageDeflateMode Mode>
    std::vector<InboundAction> drain(WebSocketCodec& codec, Mode& mode,
                                     AcceptedWebSocketState& state, Keepalive& keepalive) {
        std::vector<InboundAction> actions;
        while (auto action = next(codec, mode, state, keepalive)) {
            actions.push_back(std::move(*action));
        }
        return actions;
    }

    // Gives an action back because the application's inbound channel is full: next()
    // returns it again. While one is parked the loop stops reading from the peer (the
    // channel's bound is the only buffer) but keeps serving outbound messages, timers and
    // shutdown. At most one action is parked.
    void park(InboundAction action);
    bool has_parked() const { return parked_.has_value(); }

    // The time the control-frame budgets count the frames decoded from now on at (the
    // session sets it once per pass of its loop).
    void set_clock(std::chrono::steady_clock::time_point now) { now_ = now; }

    // The peer closed or violated the protocol; no more input is decoded.
    bool finished() const { return finished_; }
    // No more input is decoded, and a parked action is dropped: the session was cut.
    void stop() {
        finished_ = true;
        parked_.reset();
    }
    // Payload bytes of the text and binary messages handed out, after decompression;
    // saturating. A parked message counts once.
    std::uint64_t received_bytes() const { return received_bytes_; }

  private:
    // Ends decoding with `failure`, whose close is queued in `state`.
    InboundAction violated(const ProtocolFailure& failure, AcceptedWebSocketState& state);

    std::optional<InboundAction> parked_;
    RateWindow pings_{kMaxPingsPerWindow, kControlFloodWindow};
    RateWindow pongs_{kMaxPongsPerWindow, kControlFloodWindow};
    RateWindow empty_fragments_{kMaxEmptyFragmentsPerWindow, kControlFloodWindow};
    std::chrono::steady_clock::time_point now_{};
    std::uint64_t received_bytes_ = 0;
    bool finished_ = false;
};

extern template std::optional<InboundAction> InboundReader::next(WebSocketCodec&,
                                                                 PerMessageDeflateDisabled&,
                                                                 AcceptedWebSocketState&,
                                                                 Keepalive&, InboundHold*);
extern template std::optional<InboundAction> InboundReader::next(WebSocketCodec&,
                                                                 PerMessageDeflateEnabled&,
                                                                 AcceptedWebSocketState&,
                                                                 Keepalive&, InboundHold*);

}  // namespace velmor::websocket
