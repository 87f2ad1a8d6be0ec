#pragma once
// The protocol-independent response state machine of one HTTP request. It checks each
// outbound event of the application against the response so far, moves its state and
// turns the event into zero, one or two `ResponseAction`s that a transport carries out;
// when the application has returned, `finalize` adds the closing action. It never does
// I/O: the only resource it releases itself is a pathsend file that goes into no action.
//
// The state always moves before the transport acts, so a transport error never rolls it
// back: a failed complete response stays `Complete`, a failed stream gets an abort.
//
// HEAD (RFC 9110 §9.3.2): no body byte is ever handed to a transport; the response
// reports the length the application would have sent (see
// `ResponseStart::canonicalize_for_final_body` for which length wins). A HEAD answer does
// not wait for a body the application streams on: once its head is known and the
// application has nothing more ready, `answer_head_now` sends it (see there).
// Trailers (RFC 9110 §6.5) are accepted only when the request sent `TE: trailers`.
//
// A body the client receives must be the length its head declared: when the application
// declared a valid content-length and its body ends at another count, or runs past it, the
// response is cut (see handle_http_event_sync) rather than sent as complete with the length
// rewritten, and the client can tell that it is not whole (RFC 9112 §8, RFC 9113 §8.1.1).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/error.hpp"
#include "common/smallvec_deque.hpp"
#include "http/events.hpp"
#include "http/opened_file.hpp"
#include "http/payload.hpp"
#include "http/response_headers.hpp"

namespace velmor::http {

namespace final_body {

// No body: the response's length is 0.
struct Empty {};
// The whole body in one payload (possibly empty).
struct Bytes {
    PayloadBytes body;
};
// A pathsend file: `length` bytes from its start.
struct File {
    std::uint64_t length = 0;
    OpenedFile file;
};
// The answer to a HEAD request: nothing follows the head; `length` is what the
// application sent (counted body bytes, or the pathsend length).
struct HeadLength {
    std::uint64_t length = 0;
};
// The answer to a HEAD request whose body the application is still streaming: its length
// is not known, so the head states none (a GET's answer would be chunked), unless the
// application declared a valid one. Nothing follows the head.
struct StreamedHead {};

}  // namespace final_body

// The body of a complete response whose length is known before the head is written.
using FinalResponseBody = std::variant<final_body::Empty, final_body::Bytes, final_body::File,
                                       final_body::HeadLength, final_body::StreamedHead>;

// The length a complete response's body has on the wire (for HeadLength, the counted
// length, which is not sent; 0 for StreamedHead).
std::uint64_t final_body_length(const FinalResponseBody& body);

// The data of an accepted "http.response.start".
struct ResponseStart {
    std::uint16_t status = 0;
    ResponseHeaders headers;  // the application's order; defaults are added by the transport
    ResponseHeaderScan scan;  // of `headers`, kept current by the rewrites below

    // Makes `headers` carry exactly one content-length stating `length` (unchanged when the
    // scan already declares exactly that length) and records it in `scan`.
    void canonicalize_known_length(std::uint64_t length);

    // The length rule for a complete response, called by every transport on a
    // FinalResponse before the head is serialised. Returns the length the head states
    // (nullopt: none).
    // - Empty, Bytes, File: the body's real length always wins; whatever the application
    //   declared (too small, too large, repeated or unparsable) is rewritten to it.
    // - HeadLength: a valid content-length the application declared is kept as declared,
    //   because a HEAD response reports the length a GET would have had (RFC 9110 §9.3.2)
    //   and HEAD handlers commonly declare it without sending any body. The counted length
    //   is written only when the application declared none, or an invalid one.
    // - StreamedHead: a valid declared content-length is kept; otherwise every
    //   content-length field is removed and none is stated.
    std::optional<std::uint64_t> canonicalize_for_final_body(const FinalResponseBody& body);

    // The Content-Length the head of a complete response states (nullopt: none), for every
    // protocol, with `headers` made to state exactly it (for a transport whose head is the
    // list, HTTP/2). A status without content states the application's declaration
    // (settle_declared_length); any other status goes through canonicalize_for_final_body.
    std::optional<std::uint64_t> settle_final_length(const FinalResponseBody& body);
    // The length settle_final_length states, leaving `headers` and `scan` as they are: for
    // a transport that writes its own length field and skips the list's (HTTP/1.1).
    std::optional<std::uint64_t> final_length(const FinalResponseBody& body) const;

    // The Content-Length of a head that no content follows (a HEAD answer, or a status
    // without content) when the length is not counted: none for 1xx and 204, otherwise the
    // application's valid declared length, if any (RFC 9110 §8.6, §9.3.2, §15.4.5).
    std::optional<std::uint64_t> declared_head_length() const;
    // declared_head_length, with `headers` made to state exactly it: a valid declaration is
    // kept as sent, and every content-length field goes when it states none (1xx, 204, or a
    // declaration that is not one valid length, which a client would refuse). For a head
    // whose body length is not counted (a streamed body, which the controller holds to a
    // valid declaration, or no content at all) in a transport whose head is the list.
    std::optional<std::uint64_t> settle_declared_length();
};

// RFC 9110 §15.2, §15.3.5, §15.4.5: a 1xx, 204 or 304 response never has content, whatever
// its head says.
constexpr bool status_has_no_content(std::uint16_t status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// RFC 9110 §8.6: a 1xx or 204 response has no Content-Length field at all.
constexpr bool status_forbids_content_length(std::uint16_t status) {
    return (status >= 100 && status < 200) || status == 204;
}

namespace response_action {

// A complete, fixed-length response.
struct FinalResponse {
    ResponseStart start;
    FinalResponseBody body;
};
// The head of a streamed response; its body follows in pieces.
struct StartStreaming {
    ResponseStart start;
};
// One chunk of a streamed body; never empty.
struct SendBody {
    PayloadBytes body;
};
// A whole pathsend file, `length` bytes from its start, inside a streamed body.
struct SendFile {
    OpenedFile file;
    std::uint64_t length = 0;
};
// The end of a streamed body without trailers.
struct FinishStreaming {};
// The end of a streamed body with these trailer fields.
struct FinishWithTrailers {
    ResponseHeaders trailers;
};
// A 500 for an application that never started its response.
struct InternalError {};
// A started response that cannot be completed; the protocol handler ends it.
struct Abort {};

}  // namespace response_action

using ResponseAction =
    std::variant<response_action::FinalResponse, response_action::StartStreaming,
                 response_action::SendBody, response_action::SendFile,
                 response_action::FinishStreaming, response_action::FinishWithTrailers,
                 response_action::InternalError, response_action::Abort>;

// No event yields more than two actions, so two live inline.
using ResponseActionList = SmallVecDeque<ResponseAction, 2>;

enum class ResponseState : std::uint8_t {
    NotStarted = 0,        // no start accepted
    Started = 1,           // start accepted, nothing handed to the transport yet
    Streaming = 2,         // the head went out as StartStreaming; body pieces follow
    AwaitingTrailers = 3,  // the body is complete; trailer events are collected
    Complete = 4,          // nothing more is accepted
    // HEAD only: the answer went out complete before the application ended its body (see
    // answer_head_now). The request driver ends the run there; the application's later
    // sends never reach the controller (the exchange drops them for a while, then refuses
    // them). Should events still reach it, what it sends of the body, a pathsend and
    // trailers are dropped, never refused, and a second start is still refused. A return
    // without the body's end is no fault: the request was over for the client, and the
    // application was told.
    HeadAnswered = 5,
};

// The data of the Started and Streaming states.
struct StartedResponse {
    // In Streaming the header list has moved into the StartStreaming action and is empty;
    // the scan stays.
    ResponseStart start;
    // Body bytes the application sent so far (HEAD: counted, never sent).
    std::uint64_t body_bytes = 0;
    bool trailers_declared = false;  // the start's "trailers" flag
    bool body_begun = false;         // a body event has been accepted
};

// The last step of a response whose whole body is known: with trailers declared, the head
// goes out as StartStreaming (the body is dropped; a HEAD length is not sent) and the
// response waits for trailers; otherwise one FinalResponse with `body`. Returns the new
// state (AwaitingTrailers or Complete).
ResponseState complete_or_wait_for_trailers(StartedResponse started, ResponseActionList& actions,
                                            FinalResponseBody body);

class ResponseController {
  public:
    ResponseController(bool is_head, bool trailers_allowed)
        : is_head_(is_head), trailers_allowed_(trailers_allowed) {}

    ResponseState state() const { return state_; }
    bool is_head() const { return is_head_; }
    bool trailers_allowed() const { return trailers_allowed_; }
    // The application's valid declared content-length while a response is Started or
    // Streaming; the length a pathsend file is opened with.
    std::optional<std::uint64_t> declared_content_length() const;

    // Empties `actions`, then checks one event against the state. On success the state has
    // moved and the event's actions are appended; the result holds a path when the event
    // is a pathsend, which the caller must open and pass to `handle_pathsend` (the state
    // is not checked until then). On a response-protocol error nothing was appended and
    // the state is unchanged, with one exception: a body event that takes the body past
    // the content-length its start declared, or ends it short of that, cuts the response.
    // Its actions are then the head (unless it went out), the part of the piece within the
    // declared length and an Abort; the state is Complete, and the result a
    // BodyLengthError with both counts, which the caller returns once the actions are
    // carried out. (Not for HEAD, whose body is never sent, nor for a status without
    // content, whose declaration states the length a GET would have.)
    Result<std::optional<std::string>> handle_http_event_sync(ResponseActionList& actions,
                                                              HttpOutboundEvent event);

    // Continues a pathsend event once its file is open; `length` is the opener's length.
    // The file ends up in an action or is closed before this returns. Refused (state
    // unchanged) when no response is started or a body event came first.
    VoidResult handle_pathsend(ResponseActionList& actions, OpenedFile file, std::uint64_t length);

    // HEAD, when the application has nothing more ready and still runs: once the head a GET
    // would get is known, the answer goes out now instead of when the application ends its
    // body, which for an endless stream is never. The head is known when the application
    // declared a valid content-length, when its status has no content, when it began to
    // stream its body (the answer then states no length, unless one was declared) and when
    // its body ended (trailers still awaited: the stream of the answer ends now, and the
    // trailers are dropped). Appends the answer's actions and returns true, the state
    // becoming HeadAnswered; false (nothing appended) otherwise. An application that ends
    // its body before the caller looks gets the answer it got before: the counted length
    // and, over HTTP/2, its trailers.
    bool answer_head_now(ResponseActionList& actions);

    // Called once after the application has returned (or after a driving error, which then
    // stands in for `app_result`). Appends the closing action (a complete response, a 500,
    // an abort, or none) and returns the request's result; the state becomes Complete.
    // A response that was started but not finished (no final body event, no trailers the
    // start promised) is cut: its head goes out if it had not, then the abort, so that the
    // client can tell; the result says the application returned before completing it. A
    // HEAD answer whose head is known is complete without its body's end (see
    // answer_head_now).
    VoidResult finalize(ResponseActionList& actions, VoidResult app_result);

  private:
    VoidResult handle_start(http_outbound::Start start);
    VoidResult handle_body(ResponseActionList& actions, http_outbound::Body body);
    VoidResult handle_trailers(ResponseActionList& actions, http_outbound::Trailers trailers);
    // The declared length a sent body is held to (see handle_http_event_sync), if any.
    std::optional<std::uint64_t> length_held_to() const;
    // Cuts a response in Started or Streaming whose body broke `declared` with `piece`, the
    // body having held `before` bytes (never more than `declared`) until it came.
    VoidResult cut_at_declared_length(ResponseActionList& actions, PayloadBytes piece,
                                      std::uint64_t before, std::uint64_t declared);
    void become(ResponseState next);

    ResponseState state_ = ResponseState::NotStarted;
    bool is_head_;
    bool trailers_allowed_;
    StartedResponse started_;   // Started and Streaming
    ResponseHeaders trailers_;  // AwaitingTrailers: the trailer fields collected so far
};

}  // namespace velmor::http
