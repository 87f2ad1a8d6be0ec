/*
 * Drives apply_http_event and finalize_response against transports that log the operations they
 * are given, then checks that log together with the returned VoidResult. Each test creates one
 * transport, one ResponseController and one ResponseActionList and hands the same three to every
 * step, because what an event causes depends on the events before it. Events go in through feed,
 * which runs them one by one; tests that also close the response then call finalize_response,
 * passing it either the result of feed or a success. Pathsend events additionally need an opener,
 * which is either a fake with observable state or the real blocking open.
 */
#include "http/response_driver.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/file_body.hpp"
#include "recording_transport.hpp"
#include "response_test_support.hpp"

namespace velmor::http {
namespace {

using test::BatchingTransport;
using test::ClosingProbe;
using test::make_headers;
using test::RecordingTransport;
using Strings = std::vector<std::string>;

// RecordingTransport relies on the provided dispatch, while BatchingTransport qualifies as a
// transport through its own dispatch although it lacks the separate response operations. The int
// check shows that the concept can reject a type.
static_assert(HttpResponseTransport<RecordingTransport>);
static_assert(!ReplacesResponseDispatch<RecordingTransport>);
static_assert(HttpResponseTransport<BatchingTransport>);
static_assert(ReplacesResponseDispatch<BatchingTransport>);
static_assert(!HasResponseOperations<BatchingTransport>);
static_assert(!HttpResponseTransport<int>);

// Runs one driver step to completion on a local io_context.
VoidResult run(asio::awaitable<VoidResult> work) {
    asio::io_context context;
    // Stays empty until the completion handler runs, which tells a step that never finished apart
    // from one that returned an error. The handler may capture it by reference because
    // context.run() returns before this frame ends.
    std::optional<VoidResult> out;
    asio::co_spawn(context, std::move(work), [&out](std::exception_ptr error, VoidResult result) {
        if (error) {
            // Thrown inside a handler, the exception leaves through context.run() and so reaches
            // the test instead of being lost.
            std::rethrow_exception(error);
        }
        out = std::move(result);
    });
    context.run();
    EXPECT_TRUE(out.has_value());
    // If the coroutine were still suspended when the context ran out of work, out would be empty.
    // The expectation above records that, and the fallback avoids reading an empty optional.
    return out ? std::move(*out) : VoidResult{};
}

// Hands out the write end of a pipe as the opened file (so its closing is observable) and
// records how it was asked. The length is the declared one, else `file_size`.
struct FakeOpener {
    struct State {
        Strings calls;
        ClosingProbe probe;
        std::uint64_t file_size = 42;
        std::optional<VelmorError> error;
    };
    // Held by shared_ptr because feed takes the opener by value: the test's own copy still sees
    // the calls and the probe of the copy that was used.
    std::shared_ptr<State> state = std::make_shared<State>();

    asio::awaitable<Result<std::pair<OpenedFile, std::uint64_t>>> operator()(
        std::string path, std::optional<std::uint64_t> declared) {
        // Recorded before the error check, so a failing open is logged too. A declared length of 5
        // gives "/srv/file declared=5", and no length gives "/srv/file declared=none".
        state->calls.push_back(
            path + " declared=" + (declared ? std::to_string(*declared) : std::string("none")));
        if (state->error) {
            co_return fail(*state->error);
        }
        co_return std::pair<OpenedFile, std::uint64_t>(state->probe.file(),
                                                       declared.value_or(state->file_size));
    }
};

// The real blocking steps, run inline.
struct InlineOpener {
    asio::awaitable<Result<std::pair<OpenedFile, std::uint64_t>>> operator()(
        std::string path, std::optional<std::uint64_t> declared) {
        co_return open_pathsend_file_blocking(std::move(path), declared);
    }
};

HttpOutboundEvent start(ResponseHeaders headers = {}, bool trailers = false) {
    return http_outbound::Start{200, std::move(headers), trailers};
}
// With more left at false this is the last chunk of the body.
HttpOutboundEvent body(std::string_view text, bool more = false) {
    return http_outbound::Body{PayloadBytes(Bytes::copy_from(text)), more};
}
HttpOutboundEvent pathsend(std::string path = "/srv/file") {
    return http_outbound::Pathsend{std::move(path)};
}

// Gives nullopt both for success and for an error of another kind, so comparing with a particular
// enumerator fails in either case.
std::optional<ResponseProtocolError> protocol_error(const VoidResult& result) {
    if (result) {
        return std::nullopt;
    }
    auto* kind = result.error().get_if<ResponseProtocolError>();
    return kind ? std::optional(*kind) : std::nullopt;
}

// Compares message texts, so it recognises the transport's standard failure wherever it surfaces,
// but not one set through fail_with.
bool is_transport_failure(const VoidResult& result) {
    return !result && result.error().to_string() == RecordingTransport::failure().to_string();
}

// Feeds events through apply_http_event, stopping at the first error, which is returned.
template <class Transport, class Opener = FakeOpener>
VoidResult feed(Transport& transport, ResponseController& controller, ResponseActionList& actions,
                std::vector<HttpOutboundEvent> events, Opener opener = {}) {
    // Each event runs to completion on an io_context of its own before the next is applied, so
    // state passes between events only through the arguments. The events are moved from and cannot
    // be fed again.
    for (auto& event : events) {
        VoidResult done =
            run(apply_http_event(transport, controller, actions, std::move(event), opener));
        if (!done) {
            return done;
        }
    }
    return {};
}

TEST(ResponseDriver, EventsReachTheTransportInOrder) {
    struct Case {
        const char* name;
        bool trailers_allowed;
        // A function instead of a stored list, so that each row builds new events for feed to
        // consume.
        std::vector<HttpOutboundEvent> (*events)();
        Strings log;
    };
    const Case cases[] = {
        {"complete response gets its real length over an unparsable declaration",
         false,
         [] {
             // The head and a sole, final chunk come out as one operation, and the length is taken
             // from the 5 bytes of "hello" in place of "ten".
             return std::vector<HttpOutboundEvent>{
                 start(make_headers({{"content-type", "text/plain"}, {"content-length", "ten"}})),
                 body("hello")};
         },
         {"final 200 [content-type: text/plain|content-length: 5] bytes:hello"}},
        {"streamed response",
         false,
         [] {
             // The first chunk announces more, so the head goes out on its own. The empty middle
             // chunk leaves no entry in the log, and the last chunk is followed by "finish".
             return std::vector<HttpOutboundEvent>{start(), body("a", true), body("", true),
                                                   body("b")};
         },
         {"start 200 []", "body a", "body b", "finish"}},
        {"streamed response with trailers",
         true,
         [] {
             // The body is marked as last, but the announced trailers keep the response open, so
             // it streams. The trailers then end it without a separate "finish".
             return std::vector<HttpOutboundEvent>{
                 start({}, true), body("a"),
                 http_outbound::Trailers{make_headers({{"x-checksum", "1"}}), false}};
         },
         {"start 200 []", "body a", "trailers [x-checksum: 1]"}},
    };
    for (const auto& c : cases) {
        RecordingTransport transport;
        ResponseController controller(false, c.trailers_allowed);
        ResponseActionList actions;
        ASSERT_TRUE(feed(transport, controller, actions, c.events())) << c.name;
        // The response is already complete here, so finalizing it with a success must add nothing
        // to the log compared below.
        EXPECT_TRUE(run(finalize_response(transport, controller, actions, {}))) << c.name;
        EXPECT_EQ(transport.log, c.log) << c.name;
        EXPECT_TRUE(actions.empty()) << c.name;
    }
}

// A body that breaks its declared content-length is cut before the event is refused: the
// transport carries out the head, what fits the declared length and the abort (the
// provided dispatch leaves the abort to the protocol handler; a transport's own dispatch
// gets it), and the event's result is the length error, unless the transport failed.
TEST(ResponseDriver, ABodyThatBreaksItsDeclaredLengthIsCutThenRefused) {
    const auto declared = [] { return start(make_headers({{"content-length", "5"}})); };
    {
        RecordingTransport transport;
        ResponseController controller(false, false);
        ResponseActionList actions;
        // The first chunk uses 3 of the 5 declared bytes, so only 2 of the next 4 fit and "defg"
        // is cut to "de". The error reports the full 3 + 4 = 7.
        VoidResult result = feed(transport, controller, actions,
                                 {declared(), body("abc", true), body("defg", true)});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(),
                  "response body reached 7 bytes, past its declared content-length 5");
        EXPECT_EQ(transport.log, (Strings{"start 200 [content-length: 5]", "body abc", "body de"}));
        EXPECT_TRUE(actions.empty());
    }
    {
        BatchingTransport transport;
        ResponseController controller(false, false);
        ResponseActionList actions;
        // The only chunk is also the last, and 3 bytes fall short of 5. The head had been held
        // until this event, so head, body and abort reach the transport as one batch.
        VoidResult result = feed(transport, controller, actions, {declared(), body("abc")});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(),
                  "response body ended after 3 bytes, short of its declared content-length 5");
        EXPECT_EQ(transport.log, Strings{"batch start body abort"});
    }
    {
        RecordingTransport transport;
        // Operations are counted from 0, so the head is the one that fails. A failing operation is
        // still logged, which is why the head appears below.
        transport.fail_at = 0;
        ResponseController controller(false, false);
        ResponseActionList actions;
        EXPECT_TRUE(
            is_transport_failure(feed(transport, controller, actions, {declared(), body("abc")})));
        EXPECT_EQ(transport.log, Strings{"start 200 [content-length: 5]"});  // nothing after
    }
}

TEST(ResponseDriver, PathsendOpensWithTheValidDeclaredLength) {
    struct Case {
        const char* name;
        ResponseHeaders headers;
        bool trailers;
        std::string opened_with;
        Strings log;
    };
    // The length sent follows what the opener returns: 5 when declared, otherwise its own 42. Two
    // content-length headers count as invalid even though both say 5, so the opener is told of
    // none and 42 replaces them. In the last row the announced trailers make the head and the file
    // separate operations, and no closing entry follows because the trailers have not been fed.
    const Case cases[] = {
        {"declared 5",
         make_headers({{"content-length", "5"}}),
         false,
         "/srv/file declared=5",
         {"final 200 [content-length: 5] file:5"}},
        {"none declared: the opener's size",
         {},
         false,
         "/srv/file declared=none",
         {"final 200 [content-length: 42] file:42"}},
        {"invalid declaration is not passed on",
         make_headers({{"content-length", "5"}, {"content-length", "5"}}),
         false,
         "/srv/file declared=none",
         {"final 200 [content-length: 42] file:42"}},
        {"inside a streamed body with trailers",
         make_headers({{"content-length", "7"}}),
         true,
         "/srv/file declared=7",
         {"start 200 [content-length: 7]", "file 7"}},
    };
    for (const auto& c : cases) {
        RecordingTransport transport;
        ResponseController controller(false, true);
        ResponseActionList actions;
        FakeOpener opener;
        // This step uses a default opener of its own, so the opener checked below records only the
        // pathsend.
        ASSERT_TRUE(feed(transport, controller, actions, {start(c.headers, c.trailers)}));
        ASSERT_TRUE(feed(transport, controller, actions, {pathsend()}, opener)) << c.name;
        EXPECT_EQ(opener.state->calls, Strings{c.opened_with}) << c.name;
        EXPECT_EQ(transport.log, c.log) << c.name;
        // The transport had the file and dropped it once sent.
        EXPECT_TRUE(opener.state->probe.closed()) << c.name;
    }
}

TEST(ResponseDriver, PathsendBeforeStartIsOpenedThenRefusedAndClosed) {
    RecordingTransport transport;
    ResponseController controller(false, false);
    ResponseActionList actions;
    FakeOpener opener;
    VoidResult result = feed(transport, controller, actions, {pathsend()}, opener);
    // The opener runs before the controller judges the event, so the refusal comes when a file is
    // already open and has to be released.
    EXPECT_EQ(protocol_error(result), ResponseProtocolError::PathsendBeforeStart);
    EXPECT_EQ(opener.state->calls, Strings{"/srv/file declared=none"});
    EXPECT_TRUE(opener.state->probe.closed());
    EXPECT_TRUE(transport.log.empty());

    // The driver then closes the response with the refusal: a 500, and the refusal wins.
    result = run(finalize_response(transport, controller, actions, std::move(result)));
    EXPECT_EQ(protocol_error(result), ResponseProtocolError::PathsendBeforeStart);
    EXPECT_EQ(transport.log, Strings{"500"});
}

TEST(ResponseDriver, BadPathIsReportedBeforeTheStateIsChecked) {
    RecordingTransport transport;
    ResponseController controller(false, false);
    ResponseActionList actions;
    // The real opener is needed here because FakeOpener accepts any path. Nothing has been started
    // either, so a state check made first would have produced PathsendBeforeStart instead of the
    // path message.
    VoidResult result =
        feed(transport, controller, actions, {pathsend("relative/file")}, InlineOpener{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "http.response.pathsend requires an absolute path");
    EXPECT_EQ(controller.state(), ResponseState::NotStarted);
    EXPECT_TRUE(transport.log.empty());
}

TEST(ResponseDriver, OpenErrorAfterStartAbortsAndIsTheResult) {
    RecordingTransport transport;
    ResponseController controller(false, false);
    ResponseActionList actions;
    FakeOpener opener;
    opener.state->error = PathsendError{false, "/srv/file", IoError::from_errno(ENOENT)};
    ASSERT_TRUE(feed(transport, controller, actions, {start()}));
    VoidResult result = feed(transport, controller, actions, {pathsend()}, opener);
    ASSERT_FALSE(result);
    // The start was accepted but its head is still held back, and the failed open leaves the state
    // as it was. Finalizing from here aborts, whereas a response that was never started gets a
    // 500.
    EXPECT_EQ(controller.state(), ResponseState::Started);
    result = run(finalize_response(transport, controller, actions, std::move(result)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "http.response.pathsend failed for file /srv/file: No such file or directory (os "
              "error 2)");
    EXPECT_TRUE(transport.log.empty());  // the abort writes nothing
}

// A file that turned out shorter than its response promised is the pathsend's failure, named
// by its path (which only the driver knows), so that it is logged as the response's.
TEST(ResponseDriver, FileThatEndsEarlyIsNamedInTheResult) {
    for (bool trailers : {false, true}) {
        RecordingTransport transport;
        transport.fail_at = trailers ? 1 : 0;  // the file, after the head when it streams
        // Replaces the standard failure with the one for a short file, which does not know the
        // path. The driver has to turn it into a PathsendError naming /srv/file.
        transport.fail_with = file_ended_early();
        ResponseController controller(false, true);
        ResponseActionList actions;
        FakeOpener opener;
        ASSERT_TRUE(feed(transport, controller, actions, {start({}, trailers)}));
        VoidResult result = feed(transport, controller, actions, {pathsend()}, opener);
        ASSERT_FALSE(result) << trailers;
        EXPECT_EQ(result.error().to_string(),
                  "http.response.pathsend failed for file /srv/file: the file ended before the "
                  "promised length")
            << trailers;
        EXPECT_TRUE(result.error().is<PathsendError>()) << trailers;
    }
}

TEST(ResponseDriver, FailedFinalResponseIsNotAnsweredTwice) {
    RecordingTransport transport;
    transport.fail_at = 0;
    ResponseController controller(false, false);
    ResponseActionList actions;
    VoidResult result = feed(transport, controller, actions, {start(), body("hello")});
    EXPECT_TRUE(is_transport_failure(result));
    // The controller counts the response as complete once the final action is produced, even
    // though sending it failed. That is what keeps finalize_response from adding a 500 to the log.
    EXPECT_EQ(controller.state(), ResponseState::Complete);

    result = run(finalize_response(transport, controller, actions, std::move(result)));
    EXPECT_TRUE(is_transport_failure(result));
    EXPECT_EQ(transport.log, Strings{"final 200 [content-length: 5] bytes:hello"});
}

TEST(ResponseDriver, FailureOfTheClosingActionsWinsOverTheControllerResult) {
    {
        // Nothing started: the 500 fails, and that error replaces "returned before starting".
        RecordingTransport transport;
        transport.fail_at = 0;
        ResponseController controller(false, false);
        ResponseActionList actions;
        // A success is passed in, so the error can only come from closing the response.
        VoidResult result = run(finalize_response(transport, controller, actions, {}));
        EXPECT_TRUE(is_transport_failure(result));
        EXPECT_EQ(transport.log, Strings{"500"});
    }
    for (bool closing_fails : {false, true}) {
        // A streamed response left unfinished: the abort goes to the transport's own
        // dispatch; when it fails, its error replaces "returned before completing".
        BatchingTransport transport;
        // Batches count from 0: the head with the first chunk is 0 and the abort is 1. With -1 no
        // batch fails. A failed batch is logged as well, so both rounds expect the same log.
        transport.fail_at = closing_fails ? 1 : -1;
        ResponseController controller(false, false);
        ResponseActionList actions;
        ASSERT_TRUE(feed(transport, controller, actions, {start(), body("a", true)}));
        VoidResult result = run(finalize_response(transport, controller, actions, {}));
        if (closing_fails) {
            EXPECT_TRUE(is_transport_failure(result));
        } else {
            EXPECT_EQ(protocol_error(result), ResponseProtocolError::AppReturnedBeforeComplete);
        }
        EXPECT_EQ(transport.log, (Strings{"batch start body", "batch abort"}));
    }
}

TEST(ResponseDriver, FirstFailingActionDropsTheRestAndEmptiesTheList) {
    // The weak_ptr shows when the last reference to the payload is gone, since ownership moves
    // from here into the payload and then into the event.
    auto owner = std::make_shared<std::string>("payload");
    std::weak_ptr<std::string> watch = owner;
    const auto* data = reinterpret_cast<const std::uint8_t*>(owner->data());
    // The pointer and the size are read before the move, because owner is null afterwards. The
    // string itself does not move, so the pointer stays valid as long as the payload owns it.
    std::size_t size = owner->size();
    PayloadBytes payload = PayloadBytes::external(data, size, std::move(owner));

    RecordingTransport transport;
    transport.fail_at = 0;
    ResponseController controller(false, false);
    ResponseActionList actions;
    ASSERT_TRUE(feed(transport, controller, actions, {start()}));
    // This event yields the held head and then the chunk. The head fails as operation 0, so the
    // chunk is never sent and must be destroyed with its action.
    VoidResult result =
        feed(transport, controller, actions, {http_outbound::Body{std::move(payload), true}});
    EXPECT_TRUE(is_transport_failure(result));
    EXPECT_EQ(transport.log, Strings{"start 200 []"});
    EXPECT_TRUE(actions.empty());
    EXPECT_TRUE(watch.expired());
}

TEST(ResponseDriver, DroppedActionsCloseTheirFiles) {
    RecordingTransport transport;
    transport.fail_at = 0;
    // Trailers are allowed and announced so that the head and the file become two actions. Without
    // them both would travel in one final operation, and no file action would be left to drop.
    ResponseController controller(false, true);
    ResponseActionList actions;
    FakeOpener opener;
    ASSERT_TRUE(feed(transport, controller, actions, {start({}, true)}));
    // The head fails first, so the file is never offered to the transport. Only discarding its
    // action can close it.
    VoidResult result = feed(transport, controller, actions, {pathsend()}, opener);
    EXPECT_TRUE(is_transport_failure(result));
    EXPECT_EQ(transport.log, Strings{"start 200 []"});
    EXPECT_TRUE(actions.empty());
    EXPECT_TRUE(opener.state->probe.closed());
}

TEST(ResponseDriver, RefusedEventRunsNoTransportOperation) {
    RecordingTransport transport;
    ResponseController controller(false, false);
    ResponseActionList actions;
    ASSERT_TRUE(feed(transport, controller, actions, {start(), body("a", true)}));
    VoidResult result = feed(transport, controller, actions, {start()});
    EXPECT_EQ(protocol_error(result), ResponseProtocolError::StartTwice);
    // The stream is unfinished at this point, which alone would give AppReturnedBeforeComplete.
    // The earlier refusal is passed in and has to survive as the result.
    result = run(finalize_response(transport, controller, actions, std::move(result)));
    EXPECT_EQ(protocol_error(result), ResponseProtocolError::StartTwice);
    EXPECT_EQ(transport.log, (Strings{"start 200 []", "body a"}));  // the abort writes nothing
}

}  // namespace
}  // namespace velmor::http
