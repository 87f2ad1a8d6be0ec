#include "http/response_controller.hpp"

#include <limits>
#include <utility>

namespace velmor::http {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::unexpected<VelmorError> refuse(ResponseProtocolError kind) {
    return fail(kind);
}

// The start of a response whose head is handed to a transport: the header list moves out
// of `start`, the status and scan stay where they are.
ResponseStart take_head(ResponseStart& start) {
    return ResponseStart{start.status, std::exchange(start.headers, {}), start.scan};
}

bool is_head_answer(const FinalResponseBody& body) {
    return std::holds_alternative<final_body::HeadLength>(body) ||
           std::holds_alternative<final_body::StreamedHead>(body);
}

// A HEAD response in Started: whether the head a GET would get is known already, whatever
// else the application sends of its body (see ResponseController::answer_head_now).
bool head_known(const StartedResponse& started) {
    return started.start.scan.content_length.valid_value().has_value() ||
           status_has_no_content(started.start.status) || started.body_begun;
}

}  // namespace

std::uint64_t final_body_length(const FinalResponseBody& body) {
    struct {
        std::uint64_t operator()(const final_body::Empty&) const { return 0; }
        std::uint64_t operator()(const final_body::Bytes& b) const { return b.body.size(); }
        std::uint64_t operator()(const final_body::File& f) const { return f.length; }
        std::uint64_t operator()(const final_body::HeadLength& h) const { return h.length; }
        std::uint64_t operator()(const final_body::StreamedHead&) const { return 0; }
    } length_of;
    return std::visit(length_of, body);
}

void ResponseStart::canonicalize_known_length(std::uint64_t length) {
    canonicalize_fixed_length_response_headers_with_scan(headers, scan, length);
}

std::optional<std::uint64_t> ResponseStart::canonicalize_for_final_body(
    const FinalResponseBody& body) {
    if (is_head_answer(body)) {
        if (auto declared = scan.content_length.valid_value()) {
            return *declared;
        }
    }
    if (std::holds_alternative<final_body::StreamedHead>(body)) {
        remove_content_length_headers_with_scan(headers, scan);
        return std::nullopt;
    }
    std::uint64_t length = final_body_length(body);
    canonicalize_known_length(length);
    return length;
}

std::optional<std::uint64_t> ResponseStart::settle_final_length(const FinalResponseBody& body) {
    if (status_has_no_content(status)) {
        return settle_declared_length();
    }
    return canonicalize_for_final_body(body);
}

std::optional<std::uint64_t> ResponseStart::final_length(const FinalResponseBody& body) const {
    if (status_has_no_content(status)) {
        return declared_head_length();
    }
    if (is_head_answer(body)) {
        if (auto declared = scan.content_length.valid_value()) {
            return *declared;
        }
    }
    if (std::holds_alternative<final_body::StreamedHead>(body)) {
        return std::nullopt;
    }
    return final_body_length(body);
}

std::optional<std::uint64_t> ResponseStart::declared_head_length() const {
    if (status_forbids_content_length(status)) {
        return std::nullopt;
    }
    return scan.content_length.valid_value();
}

std::optional<std::uint64_t> ResponseStart::settle_declared_length() {
    const std::optional<std::uint64_t> length = declared_head_length();
    if (!length) {
        remove_content_length_headers_with_scan(headers, scan);
    }
    return length;
}

ResponseState complete_or_wait_for_trailers(StartedResponse started, ResponseActionList& actions,
                                            FinalResponseBody body) {
    if (started.trailers_declared) {
        actions.push_back(response_action::StartStreaming{take_head(started.start)});
        return ResponseState::AwaitingTrailers;
    }
    actions.push_back(response_action::FinalResponse{take_head(started.start), std::move(body)});
    return ResponseState::Complete;
}

std::optional<std::uint64_t> ResponseController::declared_content_length() const {
    switch (state_) {
        case ResponseState::Started:
        case ResponseState::Streaming:
            return started_.start.scan.content_length.valid_value();
        case ResponseState::NotStarted:
        case ResponseState::AwaitingTrailers:
        case ResponseState::Complete:
        case ResponseState::HeadAnswered:
            return std::nullopt;
    }
    return std::nullopt;
}

void ResponseController::become(ResponseState next) {
    switch (next) {
        case ResponseState::Started:
        case ResponseState::Streaming:
            break;
        case ResponseState::AwaitingTrailers:
            started_ = {};
            trailers_.clear();
            break;
        case ResponseState::NotStarted:
        case ResponseState::Complete:
        case ResponseState::HeadAnswered:
            // Nothing of the response is needed any more; release what is left of it.
            started_ = {};
            trailers_ = {};
            break;
    }
    state_ = next;
}

Result<std::optional<std::string>> ResponseController::handle_http_event_sync(
    ResponseActionList& actions, HttpOutboundEvent event) {
    actions.clear();
    if (auto* start = std::get_if<http_outbound::Start>(&event)) {
        if (auto done = handle_start(std::move(*start)); !done) {
            return fail(std::move(done.error()));
        }
    } else if (auto* body = std::get_if<http_outbound::Body>(&event)) {
        if (auto done = handle_body(actions, std::move(*body)); !done) {
            return fail(std::move(done.error()));
        }
    } else if (auto* pathsend = std::get_if<http_outbound::Pathsend>(&event)) {
        if (state_ == ResponseState::HeadAnswered) {
            return std::optional<std::string>();  // the answer is out: nothing to open
        }
        // The state is checked once the file is open (handle_pathsend), so that a bad path
        // is reported as such even when the event would be refused.
        return std::optional<std::string>(std::move(pathsend->path));
    } else if (auto* trailers = std::get_if<http_outbound::Trailers>(&event)) {
        if (auto done = handle_trailers(actions, std::move(*trailers)); !done) {
            return fail(std::move(done.error()));
        }
    }
    return std::optional<std::string>();
}

VoidResult ResponseController::handle_start(http_outbound::Start start) {
    switch (state_) {
        case ResponseState::NotStarted:
            break;
        case ResponseState::Started:
        case ResponseState::Streaming:
        case ResponseState::AwaitingTrailers:
        case ResponseState::Complete:
        case ResponseState::HeadAnswered:
            return refuse(ResponseProtocolError::StartTwice);
    }
    if (start.trailers && !trailers_allowed_) {
        return refuse(ResponseProtocolError::TrailersNotAdvertised);
    }
    ResponseHeaderScan scan = inspect_response_headers(start.headers);
    started_ = StartedResponse{ResponseStart{start.status, std::move(start.headers), scan}, 0,
                               start.trailers, false};
    become(ResponseState::Started);
    return {};
}

VoidResult ResponseController::handle_body(ResponseActionList& actions, http_outbound::Body body) {
    switch (state_) {
        case ResponseState::Started:
        case ResponseState::Streaming:
            break;
        case ResponseState::HeadAnswered:
            return {};  // the answer is out: the rest of the body is dropped
        case ResponseState::NotStarted:
        case ResponseState::AwaitingTrailers:
        case ResponseState::Complete:
            return refuse(ResponseProtocolError::BodyBeforeStart);
    }

    if (is_head_) {
        // Counted, never sent.
        started_.body_begun = true;
        started_.body_bytes = saturating_add(started_.body_bytes, body.body.size());
        if (body.more_body) {
            return {};
        }
        std::uint64_t counted = started_.body_bytes;
        become(complete_or_wait_for_trailers(std::move(started_), actions,
                                             final_body::HeadLength{counted}));
        return {};
    }

    const std::uint64_t before = started_.body_bytes;
    started_.body_bytes = saturating_add(before, body.body.size());
    if (auto declared = length_held_to();
        declared && (started_.body_bytes > *declared ||
                     (!body.more_body && started_.body_bytes != *declared))) {
        return cut_at_declared_length(actions, std::move(body.body), before, *declared);
    }

    if (!started_.trailers_declared && !started_.body_begun && !body.more_body) {
        // The first body is the whole body: one complete response, even when empty.
        actions.push_back(response_action::FinalResponse{take_head(started_.start),
                                                         final_body::Bytes{std::move(body.body)}});
        become(ResponseState::Complete);
        return {};
    }

    if (!started_.body_begun) {
        actions.push_back(response_action::StartStreaming{take_head(started_.start)});
        started_.body_begun = true;
    }
    if (!body.body.empty()) {
        // An empty piece would read as the end of a chunked body; it carries nothing anyway.
        actions.push_back(response_action::SendBody{std::move(body.body)});
    }
    if (body.more_body) {
        become(ResponseState::Streaming);
    } else if (started_.trailers_declared) {
        become(ResponseState::AwaitingTrailers);
    } else {
        actions.push_back(response_action::FinishStreaming{});
        become(ResponseState::Complete);
    }
    return {};
}

std::optional<std::uint64_t> ResponseController::length_held_to() const {
    if (is_head_ || status_has_no_content(started_.start.status)) {
        return std::nullopt;
    }
    return started_.start.scan.content_length.valid_value();
}

VoidResult ResponseController::cut_at_declared_length(ResponseActionList& actions,
                                                      PayloadBytes piece, std::uint64_t before,
                                                      std::uint64_t declared) {
    if (!started_.body_begun) {
        // The head goes out as that of a streamed body, which the abort then cuts, as for a
        // response never finished: a complete head with a short body would be taken as
        // whole once the connection closes.
        actions.push_back(response_action::StartStreaming{take_head(started_.start)});
    }
    // Nothing past the declared length reaches the client: over HTTP/2 more DATA than
    // the head's content-length is a malformed message rather than a cut one.
    piece.truncate(static_cast<std::size_t>(declared - before));
    if (!piece.empty()) {
        actions.push_back(response_action::SendBody{std::move(piece)});
    }
    actions.push_back(response_action::Abort{});
    const std::uint64_t sent = started_.body_bytes;
    become(ResponseState::Complete);
    return fail(BodyLengthError{declared, sent});
}

VoidResult ResponseController::handle_trailers(ResponseActionList& actions,
                                               http_outbound::Trailers trailers) {
    switch (state_) {
        case ResponseState::AwaitingTrailers:
            break;
        case ResponseState::HeadAnswered:
            return {};  // the answer is out: its trailers are dropped
        case ResponseState::NotStarted:
        case ResponseState::Started:
        case ResponseState::Streaming:
        case ResponseState::Complete:
            return refuse(ResponseProtocolError::TrailersBeforeBodyComplete);
    }
    if (trailers_.empty()) {
        trailers_ = std::move(trailers.headers);
    } else {
        trailers_.reserve(trailers_.size() + trailers.headers.size());
        for (auto& field : trailers.headers) {
            trailers_.push_back(std::move(field));
        }
    }
    if (trailers.more_trailers) {
        return {};
    }
    actions.push_back(response_action::FinishWithTrailers{std::exchange(trailers_, {})});
    become(ResponseState::Complete);
    return {};
}

VoidResult ResponseController::handle_pathsend(ResponseActionList& actions, OpenedFile file,
                                               std::uint64_t length) {
    // `file` is closed on return unless it moves into an action.
    switch (state_) {
        case ResponseState::Started:
        case ResponseState::Streaming:
            break;
        case ResponseState::HeadAnswered:
            return {};  // the answer is out
        case ResponseState::NotStarted:
        case ResponseState::AwaitingTrailers:
        case ResponseState::Complete:
            return refuse(ResponseProtocolError::PathsendBeforeStart);
    }
    // A pathsend supplies the whole body, so it must come before any body event (this
    // covers every Streaming state).
    if (started_.body_begun) {
        return refuse(ResponseProtocolError::PathsendMixedWithBody);
    }
    if (is_head_) {
        become(complete_or_wait_for_trailers(std::move(started_), actions,
                                             final_body::HeadLength{length}));
        return {};
    }
    if (started_.trailers_declared) {
        actions.push_back(response_action::StartStreaming{take_head(started_.start)});
        actions.push_back(response_action::SendFile{std::move(file), length});
        become(ResponseState::AwaitingTrailers);
        return {};
    }
    actions.push_back(response_action::FinalResponse{take_head(started_.start),
                                                     final_body::File{length, std::move(file)}});
    become(ResponseState::Complete);
    return {};
}

bool ResponseController::answer_head_now(ResponseActionList& actions) {
    if (!is_head_) {
        return false;
    }
    switch (state_) {
        case ResponseState::Started: {
            if (!head_known(started_)) {
                return false;
            }
            // A body still streaming has no length yet; one not begun is answered with the
            // HEAD length rule (the declared length, or none for a status without content).
            FinalResponseBody body = started_.body_begun
                                         ? FinalResponseBody(final_body::StreamedHead{})
                                         : FinalResponseBody(final_body::HeadLength{0});
            actions.push_back(
                response_action::FinalResponse{take_head(started_.start), std::move(body)});
            become(ResponseState::HeadAnswered);
            return true;
        }
        case ResponseState::AwaitingTrailers:
            // The head went out when the body ended; the answer ends without the trailers.
            actions.push_back(response_action::FinishStreaming{});
            become(ResponseState::HeadAnswered);
            return true;
        case ResponseState::NotStarted:
        case ResponseState::Streaming:
        case ResponseState::Complete:
        case ResponseState::HeadAnswered:
            return false;
    }
    return false;
}

VoidResult ResponseController::finalize(ResponseActionList& actions, VoidResult app_result) {
    ResponseState previous = state_;
    StartedResponse started = std::move(started_);
    become(ResponseState::Complete);

    switch (previous) {
        case ResponseState::NotStarted:
            actions.push_back(response_action::InternalError{});
            if (!app_result) {
                return app_result;
            }
            return refuse(ResponseProtocolError::AppReturnedBeforeStart);
        case ResponseState::Started:
            if (!app_result) {
                actions.push_back(response_action::Abort{});
                return app_result;
            }
            if (is_head_ && !started.trailers_declared && head_known(started)) {
                // The counted length is 0 when no body event came, and a content-length
                // the application declared for the HEAD response is kept by the HEAD
                // length rule.
                actions.push_back(response_action::FinalResponse{
                    take_head(started.start), final_body::HeadLength{started.body_bytes}});
                return {};
            }
            // Started and never finished: the head goes out as that of a streamed body,
            // which the abort then cuts, so that the client sees the response unfinished
            // (no last chunk, a reset stream) rather than complete and empty.
            actions.push_back(response_action::StartStreaming{take_head(started.start)});
            actions.push_back(response_action::Abort{});
            return refuse(ResponseProtocolError::AppReturnedBeforeComplete);
        case ResponseState::AwaitingTrailers:
            if (is_head_ && app_result) {
                // A HEAD answer is complete once its head is known: its trailers go nowhere.
                actions.push_back(response_action::FinishStreaming{});
                return {};
            }
            actions.push_back(response_action::Abort{});
            if (!app_result) {
                return app_result;
            }
            return refuse(ResponseProtocolError::AppReturnedBeforeComplete);
        case ResponseState::Streaming:
            actions.push_back(response_action::Abort{});
            if (!app_result) {
                return app_result;
            }
            return refuse(ResponseProtocolError::AppReturnedBeforeComplete);
        case ResponseState::Complete:
        case ResponseState::HeadAnswered:
            return app_result;
    }
    return app_result;
}

}  // namespace velmor::http
