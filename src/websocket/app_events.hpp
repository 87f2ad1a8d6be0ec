#pragma once
// What an accepted WebSocket session and the application say to each other, as plain
// values: the messages and the disconnect the application receives, the events it sends
// after the accept, the answers of the queues between them and their bounds, and the close
// codes the session reports. The session (websocket/session) and the bridge's callables
// both speak it; the queues themselves are the bridge's (bridge/websocket_link.hpp). No
// Asio, no Python.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/held_input.hpp"
#include "http/payload.hpp"

namespace velmor::websocket {

// Events each queue holds before the producing side is refused.
inline constexpr std::size_t kAppQueueCapacity = 32;
// Payload bytes of the messages queued for the application (inflated, not yet received)
// past which the session takes no more and stops reading from the peer. A message is
// always taken into an empty queue, so one message of any allowed size still gets through.
inline constexpr std::size_t kAppInboundByteBudget = 4 * 1024 * 1024;

// A complete message for the application (websocket.receive).
struct AppMessage {
    WebSocketFrameKind kind;
    Bytes payload;
    // Charged to the session's account of held input (websocket/inbound_hold.hpp) until
    // the application takes the message, or it is dropped.
    HeldBytes held;
};
// The session ended for the application (websocket.disconnect).
struct AppDisconnect {
    std::uint16_t code;
    Bytes reason;
};
using AppInbound = std::variant<AppMessage, AppDisconnect>;

// The application's websocket.send after the accept. A large payload may view the
// application's own bytes object, whose release the payload's owner hands to the loop.
struct AppSend {
    WebSocketFrameKind kind;
    PayloadBytes payload;
};
// The application's websocket.close after the accept (the bridge fills in 1000 when the
// event has no code).
struct AppClose {
    std::uint16_t code;
    Bytes reason;
};
// An event that is not allowed after the accept; the bridge gives the error to report
// ("unexpected websocket event after accept: ...").
struct AppUnexpected {
    VelmorError error;
};
using AppOutbound = std::variant<AppSend, AppClose, AppUnexpected>;

enum class OfferResult : std::uint8_t {
    Taken,   // moved into the queue
    Full,    // no room now; the event stays with the caller
    Closed,  // the other side is gone; the event stays with the caller
};

// What app_offer() did with an event.
struct SendOffer {
    OfferResult result = OfferResult::Closed;
    // Taken into an empty queue: the session may be waiting for it, so the caller wakes
    // it (wake_session). Events queued behind it need no wake-up of their own: the
    // session takes every queued event once it is up.
    bool wake = false;
};

// What try_take_outbound() found.
enum class OutboundPoll : std::uint8_t { Event, Empty, Closed };

// Codes the session itself sends or reports (RFC 6455 §7.4.1; 1012 from the IANA registry).
namespace session_close_code {
inline constexpr std::uint16_t kNormal = 1000;
inline constexpr std::uint16_t kGoingAway = 1001;
inline constexpr std::uint16_t kNoStatus = 1005;
inline constexpr std::uint16_t kAbnormal = 1006;
inline constexpr std::uint16_t kPolicyViolation = 1008;
inline constexpr std::uint16_t kMessageTooBig = 1009;
inline constexpr std::uint16_t kInternalError = 1011;
inline constexpr std::uint16_t kServiceRestart = 1012;
}  // namespace session_close_code

// Payloads from this size on are written from their own memory rather than copied behind
// their header: below it, the copy costs less than one more piece of a gather write. Our
// bound, not from an RFC. (The bridge copies a smaller text payload out of its str.)
inline constexpr std::size_t kGatherPayloadMin = 4096;

}  // namespace velmor::websocket
