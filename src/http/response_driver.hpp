#pragma once
// The one interface through which the protocol-independent response layer reaches a
// protocol, and the two driver steps that connect the application's events to it.
//
// A transport is bound at compile time (a template parameter), never through virtual
// calls. It implements one asynchronous operation per `ResponseAction`:
//
//   send_final_response(ResponseStart, FinalResponseBody)   FinalResponse
//       a complete response: call `start.settle_final_length(body)` and then
//       `apply_default_response_headers_with_scan`, send the head and, for Bytes and File,
//       the body unless the status has no content; nothing follows the head for
//       Empty/HeadLength. (HTTP/1.1, which writes its own length field, takes
//       `start.final_length(body)` and writes the fields of
//       `for_each_default_response_header` straight into its head instead.)
//   start_streaming_response(ResponseStart)                 StartStreaming
//       apply the default headers and send the head of a body that follows in pieces; a
//       length it states is `start.declared_head_length()`. A status without content is
//       whole with its head, and no body byte of a HEAD answer goes out.
//   send_streaming_body(PayloadBytes)                       SendBody (never empty)
//   send_streaming_file(OpenedFile, std::uint64_t length)   SendFile
//       the file's first `length` bytes as part of the streamed body.
//   finish_streaming_response()                             FinishStreaming
//   finish_streaming_with_trailers(ResponseHeaders)         FinishWithTrailers
//   send_internal_error_response()                          InternalError
//       a 500 with an empty body and none of the application's headers.
//
// Each returns asio::awaitable<VoidResult> and takes its arguments by value: the dispatch
// hands over parts of an action it does not keep. `Abort` has no operation: the provided
// dispatch leaves the response unfinished for the protocol handler to deal with.
//
// Instead of the seven operations, a transport may have just one member
// `apply_response_actions(ResponseActionList&) -> asio::awaitable<VoidResult>` that carries
// out a whole list itself (HTTP/2 turns the list into one batch of writer commands). Every
// action then reaches it, the 500 of a failed start included, so it needs none of the
// operations; it must leave the list empty whatever happens, like the provided dispatch.
//
// After any error the driver calls a transport at most once more, with the closing
// actions of `finalize_response`; a transport must accept that call.
//
// Nothing here touches a socket or the interpreter; the pathsend opener is a parameter so
// that the blocking-pool wrapper (or a test's stand-in) is chosen by the caller.

#include <asio/awaitable.hpp>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/error.hpp"
#include "http/events.hpp"
#include "http/opened_file.hpp"
#include "http/response_controller.hpp"

namespace velmor::http {

namespace detail {

template <class A>
concept AwaitsVoidResult = std::same_as<A, asio::awaitable<VoidResult>>;

template <class T>
concept HasSendFinalResponse = requires(T& t, ResponseStart start, FinalResponseBody body) {
    { t.send_final_response(std::move(start), std::move(body)) } -> AwaitsVoidResult;
};
template <class T>
concept HasStartStreamingResponse = requires(T& t, ResponseStart start) {
    { t.start_streaming_response(std::move(start)) } -> AwaitsVoidResult;
};
template <class T>
concept HasSendStreamingBody = requires(T& t, PayloadBytes body) {
    { t.send_streaming_body(std::move(body)) } -> AwaitsVoidResult;
};
template <class T>
concept HasSendStreamingFile = requires(T& t, OpenedFile file, std::uint64_t length) {
    { t.send_streaming_file(std::move(file), length) } -> AwaitsVoidResult;
};
template <class T>
concept HasFinishStreamingResponse = requires(T& t) {
    { t.finish_streaming_response() } -> AwaitsVoidResult;
};
template <class T>
concept HasFinishStreamingWithTrailers = requires(T& t, ResponseHeaders trailers) {
    { t.finish_streaming_with_trailers(std::move(trailers)) } -> AwaitsVoidResult;
};
template <class T>
concept HasSendInternalErrorResponse = requires(T& t) {
    { t.send_internal_error_response() } -> AwaitsVoidResult;
};

}  // namespace detail

// A transport whose actions the provided dispatch carries out, one operation each.
template <class T>
concept HasResponseOperations =
    detail::HasSendFinalResponse<T> && detail::HasStartStreamingResponse<T> &&
    detail::HasSendStreamingBody<T> && detail::HasSendStreamingFile<T> &&
    detail::HasFinishStreamingResponse<T> && detail::HasFinishStreamingWithTrailers<T> &&
    detail::HasSendInternalErrorResponse<T>;

// A transport that carries out a whole action list itself.
template <class T>
concept ReplacesResponseDispatch = requires(T& t, ResponseActionList& actions) {
    { t.apply_response_actions(actions) } -> detail::AwaitsVoidResult;
};

template <class T>
concept HttpResponseTransport = ReplacesResponseDispatch<T> || HasResponseOperations<T>;

namespace detail {
// Any member of that name, so that one with the wrong result type is reported instead of
// being taken for a transport without its own dispatch.
template <class T>
concept HasMemberDispatch =
    requires(T& t, ResponseActionList& actions) { t.apply_response_actions(actions); };
}  // namespace detail

// Opens a pathsend file: (path, the declared content length) -> the opened file and the
// length to send, or an error (PathsendError, or Join when the blocking task failed).
template <class F>
concept PathsendOpener = requires(F& f, std::string path, std::optional<std::uint64_t> declared) {
    {
        f(std::move(path), declared)
    } -> std::same_as<asio::awaitable<Result<std::pair<OpenedFile, std::uint64_t>>>>;
};

// One readable message per missing operation, rather than a concept failure deep inside
// a coroutine. A transport with its own dispatch is checked for that member only.
template <class T>
constexpr bool check_http_response_transport() {
    if constexpr (detail::HasMemberDispatch<T>) {
        static_assert(ReplacesResponseDispatch<T>,
                      "HttpResponseTransport: a member apply_response_actions("
                      "ResponseActionList&) must return asio::awaitable<VoidResult>");
    } else {
        static_assert(detail::HasSendFinalResponse<T>,
                      "HttpResponseTransport: missing send_final_response(ResponseStart, "
                      "FinalResponseBody) -> asio::awaitable<VoidResult>");
        static_assert(detail::HasStartStreamingResponse<T>,
                      "HttpResponseTransport: missing start_streaming_response(ResponseStart) -> "
                      "asio::awaitable<VoidResult>");
        static_assert(detail::HasSendStreamingBody<T>,
                      "HttpResponseTransport: missing send_streaming_body(PayloadBytes) -> "
                      "asio::awaitable<VoidResult>");
        static_assert(detail::HasSendStreamingFile<T>,
                      "HttpResponseTransport: missing send_streaming_file(OpenedFile, "
                      "std::uint64_t) -> asio::awaitable<VoidResult>");
        static_assert(detail::HasFinishStreamingResponse<T>,
                      "HttpResponseTransport: missing finish_streaming_response() -> "
                      "asio::awaitable<VoidResult>");
        static_assert(detail::HasFinishStreamingWithTrailers<T>,
                      "HttpResponseTransport: missing finish_streaming_with_trailers("
                      "ResponseHeaders) -> asio::awaitable<VoidResult>");
        static_assert(detail::HasSendInternalErrorResponse<T>,
                      "HttpResponseTransport: missing send_internal_error_response() -> "
                      "asio::awaitable<VoidResult>");
    }
    return true;
}

namespace detail {

// One action, one operation. Plain functions, not coroutines (a frame per action is a heap
// allocation on every response): the operation is started with the action's parts moved
// into its arguments, which its own coroutine frame then owns while it runs, so the action
// itself may go away.
template <class Transport>
asio::awaitable<VoidResult> run_action(Transport& transport, response_action::FinalResponse a) {
    return transport.send_final_response(std::move(a.start), std::move(a.body));
}
template <class Transport>
asio::awaitable<VoidResult> run_action(Transport& transport, response_action::StartStreaming a) {
    return transport.start_streaming_response(std::move(a.start));
}
template <class Transport>
asio::awaitable<VoidResult> run_action(Transport& transport, response_action::SendBody a) {
    return transport.send_streaming_body(std::move(a.body));
}
template <class Transport>
asio::awaitable<VoidResult> run_action(Transport& transport, response_action::SendFile a) {
    return transport.send_streaming_file(std::move(a.file), a.length);
}
template <class Transport>
asio::awaitable<VoidResult> run_action(Transport& transport, response_action::FinishStreaming) {
    return transport.finish_streaming_response();
}
template <class Transport>
asio::awaitable<VoidResult> run_action(Transport& transport,
                                       response_action::FinishWithTrailers a) {
    return transport.finish_streaming_with_trailers(std::move(a.trailers));
}
template <class Transport>
asio::awaitable<VoidResult> run_action(Transport& transport, response_action::InternalError) {
    return transport.send_internal_error_response();
}
template <class Transport>
asio::awaitable<VoidResult> run_action(Transport&, response_action::Abort) {
    // The unfinished response is left to the protocol handler.
    co_return VoidResult{};
}

}  // namespace detail

// The provided dispatch: takes every action out of `actions` (the list is empty
// afterwards, whatever happens) and carries them out in order. The first error stops it
// and is returned; the actions not carried out are dropped at once (files closed,
// payloads released).
template <class Transport>
asio::awaitable<VoidResult> dispatch_response_actions(Transport& transport,
                                                      ResponseActionList& actions) {
    static_assert(check_http_response_transport<Transport>());
    static_assert(HasResponseOperations<Transport>,
                  "dispatch_response_actions: the transport lacks the response operations");
    ResponseActionList pending = std::move(actions);
    actions.clear();
    while (auto action = pending.pop_front()) {
        VoidResult done = co_await std::visit(
            [&transport](auto&& a) {
                return detail::run_action(transport, std::forward<decltype(a)>(a));
            },
            std::move(*action));
        if (!done) {
            pending.clear();
            co_return done;
        }
    }
    co_return VoidResult{};
}

namespace detail {

template <class Transport>
asio::awaitable<VoidResult> apply_with_own_dispatch(Transport& transport,
                                                    ResponseActionList& actions) {
    VoidResult done = co_await transport.apply_response_actions(actions);
    // The replacement promises an empty list; make sure nothing leaks into the next event
    // if it did not keep that promise.
    actions.clear();
    co_return done;
}

}  // namespace detail

// Carries out `actions` with the transport's own dispatch when it has one, else with the
// provided one. The list is empty afterwards. Not a coroutine itself: it only picks one.
template <class Transport>
asio::awaitable<VoidResult> apply_response_actions(Transport& transport,
                                                   ResponseActionList& actions) {
    static_assert(check_http_response_transport<Transport>());
    if constexpr (ReplacesResponseDispatch<Transport>) {
        return detail::apply_with_own_dispatch(transport, actions);
    } else {
        if (actions.size() == 1) {
            // The usual list (a complete response, a piece of a streamed one): its one
            // operation is all there is to await, without the dispatch's frame around it.
            // Its parts are moved straight from the list into the operation's frame; the
            // emptied action is dropped after.
            asio::awaitable<VoidResult> operation = std::visit(
                [&transport](auto&& a) {
                    return detail::run_action(transport, std::forward<decltype(a)>(a));
                },
                std::move(*actions.front()));
            actions.clear();
            return operation;
        }
        return dispatch_response_actions(transport, actions);
    }
}

// A step of the response that may need the transport: its result at once when it did not,
// else the awaitable that carries it out. Lets a drive loop await only when there is
// something to wait for (each awaited coroutine is a frame and a resumption).
using ResponseStep = std::variant<VoidResult, asio::awaitable<VoidResult>>;

// A transport with the operations may also carry out the usual lone action without a
// coroutine of its own: `try_action_now(ResponseAction&) -> std::optional<ResponseStep>`
// gives the step (its result, or what is left to await) once it has taken what it needs
// of the action, or nothing, with the action untouched, to have the operation run it.
template <class T>
concept HasImmediateAction = requires(T& t, ResponseAction& action) {
    { t.try_action_now(action) } -> std::same_as<std::optional<ResponseStep>>;
};

namespace detail {

// `actions` carried out as apply_response_actions does (the list is empty afterwards), but
// a lone action the transport can take at once costs no awaitable.
template <class Transport>
ResponseStep start_response_actions(Transport& transport, ResponseActionList& actions) {
    if constexpr (HasImmediateAction<Transport> && !ReplacesResponseDispatch<Transport>) {
        if (actions.size() == 1) {
            if (auto step = transport.try_action_now(*actions.front())) {
                actions.clear();
                return std::move(*step);
            }
        }
    }
    return apply_response_actions(transport, actions);
}

// `result` with `path` named in a pathsend error that does not name its file (a file that
// ended early, found by the transport that sent it).
inline VoidResult with_pathsend_path(VoidResult result, const std::string& path) {
    if (!result) {
        if (const auto* pathsend = result.error().get_if<PathsendError>();
            pathsend != nullptr && !pathsend->relative && pathsend->path.empty()) {
            return fail(PathsendError{false, path, pathsend->error});
        }
    }
    return result;
}

template <class Transport, class Opener>
asio::awaitable<VoidResult> open_pathsend_and_apply(Transport& transport,
                                                    ResponseController& controller,
                                                    ResponseActionList& actions, std::string path,
                                                    Opener opener) {
    std::optional<std::uint64_t> declared = controller.declared_content_length();
    auto opened = co_await opener(path, declared);
    if (!opened) {
        co_return fail(std::move(opened.error()));
    }
    auto [file, length] = std::move(*opened);
    if (auto accepted = controller.handle_pathsend(actions, std::move(file), length); !accepted) {
        co_return accepted;
    }
    co_return with_pathsend_path(co_await apply_response_actions(transport, actions), path);
}

// An empty list costs the provided dispatch nothing; a transport's own dispatch is still
// called with it (HTTP/2's reports a stream reset meanwhile).
template <class Transport>
bool empty_list_is_a_no_op(const ResponseActionList& actions) {
    if constexpr (ReplacesResponseDispatch<Transport>) {
        return false;
    } else {
        return actions.empty();
    }
}

template <class Transport>
asio::awaitable<VoidResult> apply_closing_actions(Transport& transport, ResponseActionList& actions,
                                                  VoidResult result) {
    VoidResult sent = co_await apply_response_actions(transport, actions);
    if (!sent) {
        co_return sent;
    }
    co_return result;
}

}  // namespace detail

// One application event: the controller checks it and moves its state first; a pathsend
// path is opened with the response's valid declared content-length (if any) and handed
// to the controller; then the transport carries out the resulting actions. The first
// failing step's error is the result; a refused event or a failed open runs no transport
// operation, and an event that leaves no action awaits nothing. A body that broke its
// declared length is refused after its cut is carried out (the controller's actions end
// with the abort); an error of the transport then wins, as for the closing actions.
template <class Transport, class Opener>
ResponseStep start_http_event(Transport& transport, ResponseController& controller,
                              ResponseActionList& actions, HttpOutboundEvent event, Opener opener) {
    static_assert(check_http_response_transport<Transport>());
    static_assert(PathsendOpener<Opener>,
                  "apply_http_event: the opener must be callable as (std::string path, "
                  "std::optional<std::uint64_t> declared_length) -> "
                  "asio::awaitable<Result<std::pair<OpenedFile, std::uint64_t>>>");

    auto handled = controller.handle_http_event_sync(actions, std::move(event));
    if (!handled) {
        if (!actions.empty()) {
            return detail::apply_closing_actions(transport, actions,
                                                 fail(std::move(handled.error())));
        }
        return VoidResult{fail(std::move(handled.error()))};
    }
    if (handled->has_value()) {
        return detail::open_pathsend_and_apply(transport, controller, actions, std::move(**handled),
                                               std::move(opener));
    }
    if (detail::empty_list_is_a_no_op<Transport>(actions)) {
        return VoidResult{};
    }
    return detail::start_response_actions(transport, actions);
}

// start_http_event, awaited.
template <class Transport, class Opener>
asio::awaitable<VoidResult> apply_http_event(Transport& transport, ResponseController& controller,
                                             ResponseActionList& actions, HttpOutboundEvent event,
                                             Opener opener) {
    ResponseStep step =
        start_http_event(transport, controller, actions, std::move(event), std::move(opener));
    if (auto* pending = std::get_if<asio::awaitable<VoidResult>>(&step)) {
        co_return co_await std::move(*pending);
    }
    co_return std::move(std::get<VoidResult>(step));
}

// The closing step once the application has returned (or a driving error stands in for
// its result): the controller's closing action is carried out; an error of the transport
// wins over the controller's result. Awaits nothing when there is no closing action.
template <class Transport>
ResponseStep start_finalize_response(Transport& transport, ResponseController& controller,
                                     ResponseActionList& actions, VoidResult app_result) {
    static_assert(check_http_response_transport<Transport>());
    VoidResult result = controller.finalize(actions, std::move(app_result));
    if (detail::empty_list_is_a_no_op<Transport>(actions)) {
        return result;
    }
    return detail::apply_closing_actions(transport, actions, std::move(result));
}

// start_finalize_response, awaited.
template <class Transport>
asio::awaitable<VoidResult> finalize_response(Transport& transport, ResponseController& controller,
                                              ResponseActionList& actions, VoidResult app_result) {
    ResponseStep step =
        start_finalize_response(transport, controller, actions, std::move(app_result));
    if (auto* pending = std::get_if<asio::awaitable<VoidResult>>(&step)) {
        co_return co_await std::move(*pending);
    }
    co_return std::move(std::get<VoidResult>(step));
}

}  // namespace velmor::http
