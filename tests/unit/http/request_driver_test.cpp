// The drive loop of one request over a recording transport and a scripted stand-in for the
// application (no interpreter involved): what reaches the transport, in which order, and
// which outcome the request ends with.

#include "http/request_driver.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <deque>
#include <functional>

#include "recording_transport.hpp"

namespace velmor::http::test {
namespace {

// The application's side of the exchange, played by the test: events queued before the
// response streams, events sent through the channel afterwards, the application's state.
class ScriptedExchange {
  public:
    std::deque<HttpOutboundEvent> queued;
    std::deque<HttpOutboundEvent> channel;
    AppState state = AppState::Pending;
    VoidResult result;
    bool ended = false, send_closed = false, body_closed = false;
    // Told that later sends are dropped for a while (an early HEAD answer), and whether
    // that came while sends were still open.
    bool drops_sends = false, drops_before_close = false;
    int dropped = 0;
    runtime::Notifier notifier;

    std::optional<HttpOutboundEvent> take_ready(bool streaming, bool open) {
        if (!queued.empty()) {
            auto e = std::move(queued.front());
            queued.pop_front();
            return e;
        }
        if ((streaming || open) && !channel.empty()) {
            auto e = std::move(channel.front());
            channel.pop_front();
            return e;
        }
        return std::nullopt;
    }
    void drop_channel_events() {
        dropped += static_cast<int>(channel.size());
        channel.clear();
    }
    AppState app_state() { return state; }
    VoidResult take_app_result() { return std::move(result); }
    runtime::Notifier& wake() { return notifier; }
    void mark_ended() { ended = true; }
    void close_send() { send_closed = true; }
    void close_body() { body_closed = true; }
    void drop_sends_after_answer() {
        drops_sends = true;
        drops_before_close = !send_closed;
    }

    // What the application does, one step per posted handler (so the driver runs between).
    void send(HttpOutboundEvent event) {
        queued.push_back(std::move(event));
        notifier.notify();
    }
    void stream(HttpOutboundEvent event) {
        channel.push_back(std::move(event));
        notifier.notify();
    }
    void finish(VoidResult r = {}) {
        state = AppState::Finished;
        result = std::move(r);
        notifier.notify();
    }
};

HttpOutboundEvent start(std::uint16_t status = 200, bool trailers = false,
                        ResponseHeaders headers = {}) {
    return http_outbound::Start{status, std::move(headers), trailers};
}
HttpOutboundEvent body(std::string_view text, bool more = false) {
    return http_outbound::Body{PayloadBytes(Bytes::copy_from(text)), more};
}

struct NoFiles {
    asio::awaitable<Result<std::pair<OpenedFile, std::uint64_t>>> operator()(
        std::string, std::optional<std::uint64_t>) const {
        co_return fail(PathsendError{true});
    }
};

template <class Transport>
struct BasicDriverRun {
    asio::io_context io;
    Transport transport;
    ScriptedExchange ex;
    bool admission_released = false;
    std::optional<VoidResult> outcome;
    std::vector<std::string> log_when_released;
    // Each outcome the hook saw ("ok" or the error's text), and whether sends were already
    // closed then.
    std::vector<std::pair<std::string, bool>> outcomes_seen;

    // Runs the drive loop, playing `steps` one at a time, each after the driver has had
    // its turn.
    void run(std::vector<std::function<void(ScriptedExchange&)>> steps, bool start_fails = false,
             bool is_head = false) {
        asio::co_spawn(
            io,
            [this, start_fails, is_head]() -> asio::awaitable<void> {
                outcome = co_await drive_http_request(
                    transport, ex, is_head, false, NoFiles{},
                    [this, start_fails] {
                        if (start_fails) {
                            ex.state = AppState::StartFailed;
                            ex.result = fail(IoError::custom("app call raised"));
                        }
                    },
                    [this] {
                        admission_released = true;
                        log_when_released = transport.log;
                    },
                    [this](const VoidResult& seen) {
                        outcomes_seen.emplace_back(seen ? "ok" : seen.error().to_string(),
                                                   ex.send_closed);
                    });
            },
            asio::detached);
        asio::co_spawn(
            io,
            [this, steps = std::move(steps)]() -> asio::awaitable<void> {
                for (auto& step : steps) {
                    // Let the driver take what the previous step gave it.
                    for (int i = 0; i < 8; ++i) {
                        co_await asio::post(io, asio::use_awaitable);
                    }
                    step(ex);
                }
            },
            asio::detached);
        io.run();
    }
};
using DriverRun = BasicDriverRun<RecordingTransport>;

TEST(RequestDriver, AppRaisingBeforeAnyStartGets500AndItsError) {
    DriverRun r;
    r.run({[](auto& ex) { ex.finish(fail(IoError::custom("boom"))); }});
    ASSERT_TRUE(r.outcome);
    EXPECT_EQ(r.transport.log, (std::vector<std::string>{"500"}));
    EXPECT_EQ(r.outcome->error().to_string(), "boom");
    EXPECT_TRUE(r.ex.ended && r.ex.send_closed && r.ex.body_closed);
}

TEST(RequestDriver, FailedStartReleasesTheAdmissionBeforeThe500) {
    DriverRun r;
    r.run({}, /*start_fails=*/true);
    ASSERT_TRUE(r.outcome);
    EXPECT_TRUE(r.admission_released);
    EXPECT_TRUE(r.log_when_released.empty());
    EXPECT_EQ(r.transport.log, (std::vector<std::string>{"500"}));
    EXPECT_EQ(r.outcome->error().to_string(), "app call raised");
}

TEST(RequestDriver, CompleteResponseGoesOutBeforeTheApplicationReturns) {
    DriverRun r;
    std::vector<std::string> log_before_return;
    r.run({[](auto& ex) { ex.send(start()); }, [](auto& ex) { ex.send(body("hi")); },
           [&](auto& ex) {
               log_before_return = r.transport.log;
               EXPECT_TRUE(ex.ended);  // receive() may report the disconnect now
               ex.finish();
           }});
    ASSERT_TRUE(r.outcome);
    EXPECT_TRUE(*r.outcome);
    EXPECT_EQ(log_before_return,
              (std::vector<std::string>{"final 200 [content-length: 2] bytes:hi"}));
    EXPECT_EQ(r.transport.log, log_before_return);
    EXPECT_FALSE(r.admission_released);  // the caller releases it after a started run
}

TEST(RequestDriver, SecondStartAfterAOneShotResponseIsRefusedWhenTheAppReturns) {
    DriverRun r;
    r.run({[](auto& ex) {
               ex.send(start());
               ex.send(body("once"));
           },
           [](auto& ex) {
               ex.send(start());  // waits in the queue: the response is complete
               ex.finish();
           }});
    ASSERT_TRUE(r.outcome);
    EXPECT_EQ(r.transport.log.size(), 1u);
    EXPECT_EQ(r.outcome->error().to_string(), "http.response.start received more than once");
}

TEST(RequestDriver, EventsAfterAStreamedResponseAreDroppedAndTheRunSucceeds) {
    DriverRun r;
    r.run({[](auto& ex) {
               ex.send(start());
               ex.send(body("a", true));
           },
           [](auto& ex) { ex.stream(body("b")); }, [](auto& ex) { ex.stream(body("late")); },
           [](auto& ex) { ex.finish(); }});
    ASSERT_TRUE(r.outcome);
    EXPECT_TRUE(*r.outcome);
    EXPECT_EQ(r.transport.log,
              (std::vector<std::string>{"start 200 []", "body a", "body b", "finish"}));
    EXPECT_EQ(r.ex.dropped, 1);
}

TEST(RequestDriver, RefusedEventWhileStreamingAbortsWithoutWaitingForTheApp) {
    DriverRun r;
    r.run({[](auto& ex) {
               ex.send(start());
               ex.send(body("a", true));
           },
           [](auto& ex) { ex.stream(start()); }});  // the application never returns
    ASSERT_TRUE(r.outcome);
    EXPECT_EQ(r.transport.log, (std::vector<std::string>{"start 200 []", "body a"}));
    EXPECT_EQ(r.outcome->error().to_string(), "http.response.start received more than once");
    EXPECT_EQ(r.ex.state, AppState::Pending);
}

TEST(RequestDriver, EventsLeftWhenTheAppReturnsAreAppliedBeforeClosing) {
    DriverRun r;
    r.run({[](auto& ex) {
        ex.queued.push_back(start());
        ex.queued.push_back(body("a", true));
        ex.queued.push_back(body("b"));
        ex.finish();  // one wake-up for everything
    }});
    ASSERT_TRUE(r.outcome);
    EXPECT_TRUE(*r.outcome);
    EXPECT_EQ(r.transport.log,
              (std::vector<std::string>{"start 200 []", "body a", "body b", "finish"}));
}

// An application that starts its response and returns without the body's end has not
// finished it: the head goes out as a streamed one, left unfinished (the abort is the
// protocol handler's to carry out), and the outcome says why, whatever length the head
// declared.
TEST(RequestDriver, StartOnlyThenReturnIsCutWithItsVerdict) {
    for (const char* declared : {"", "0", "5"}) {
        DriverRun r;
        ResponseHeaders headers;
        if (*declared != '\0') {
            headers = make_headers({{"content-length", declared}});
        }
        r.run({[&headers](auto& ex) {
            ex.send(start(200, false, headers));
            ex.finish();
        }});
        ASSERT_TRUE(r.outcome) << declared;
        ASSERT_FALSE(*r.outcome) << declared;
        EXPECT_EQ(r.outcome->error().to_string(),
                  "ASGI app returned before completing the response")
            << declared;
        const std::string head = *declared == '\0'
                                     ? "start 200 []"
                                     : "start 200 [content-length: " + std::string(declared) + "]";
        EXPECT_EQ(r.transport.log, (std::vector<std::string>{head})) << declared;
    }
}

TEST(RequestDriver, AppReturningMidStreamAbortsWithItsVerdict) {
    DriverRun r;
    r.run({[](auto& ex) {
               ex.send(start());
               ex.send(body("a", true));
           },
           [](auto& ex) { ex.finish(); }});
    ASSERT_TRUE(r.outcome);
    EXPECT_EQ(r.transport.log, (std::vector<std::string>{"start 200 []", "body a"}));
    EXPECT_EQ(r.outcome->error().to_string(), "ASGI app returned before completing the response");
}

TEST(RequestDriver, TransportFailureOnTheFinalResponseIsTheOutcome) {
    DriverRun r;
    r.transport.fail_at = 0;
    r.run({[](auto& ex) {
               ex.send(start());
               ex.send(body("x"));
           },
           [](auto& ex) { ex.finish(); }});
    ASSERT_TRUE(r.outcome);
    EXPECT_EQ(r.transport.log.size(), 1u);  // no second response after the failed one
    EXPECT_EQ(r.outcome->error().to_string(), RecordingTransport::failure().to_string());
}

// The outcome hook sees the request's outcome exactly once, however the run ends, and
// while the application's sends still succeed: a failure it reports comes before anything
// the application does once its sends start failing.
TEST(RequestDriver, OutcomeHookSeesTheOutcomeOnceBeforeSendsClose) {
    struct Case {
        const char* name;
        std::vector<std::function<void(ScriptedExchange&)>> steps;
        bool start_fails = false;
        int transport_fail_at = -1;
    };
    const std::vector<Case> cases = {
        {"success", {[](auto& ex) {
             ex.send(start());
             ex.send(body("x"));
             ex.finish();
         }}},
        {"failed start", {}, true},
        {"application raised", {[](auto& ex) { ex.finish(fail(IoError::custom("boom"))); }}},
        {"refused event, application still running",
         {[](auto& ex) {
              ex.send(start());
              ex.send(body("a", true));
          },
          [](auto& ex) { ex.stream(start()); }}},
        {"returned before completing",
         {[](auto& ex) {
              ex.send(start());
              ex.send(body("a", true));
          },
          [](auto& ex) { ex.finish(); }}},
        {"transport failure",
         {[](auto& ex) {
              ex.send(start());
              ex.send(body("x"));
          },
          [](auto& ex) { ex.finish(); }},
         false,
         0},
    };
    for (const auto& c : cases) {
        DriverRun r;
        if (c.transport_fail_at >= 0) {
            r.transport.fail_at = c.transport_fail_at;
        }
        r.run(c.steps, c.start_fails);
        ASSERT_TRUE(r.outcome) << c.name;
        const std::string expected = *r.outcome ? "ok" : r.outcome->error().to_string();
        EXPECT_EQ(r.outcomes_seen, (std::vector<std::pair<std::string, bool>>{{expected, false}}))
            << c.name;
        EXPECT_TRUE(r.ex.send_closed) << c.name;
    }
}

// HEAD is answered as soon as its head is known and nothing more is ready, not when the
// application ends a body it may stream for ever; the run ends with the answer, while the
// application still runs: the exchange's send side is closed, after it was told to drop
// what the application sends of its body for a while (rather than refuse it), so that a
// finite body ends normally and an application that only sends learns later that the
// request is over.
TEST(RequestDriver, HeadIsAnsweredWhileTheApplicationStreamsOn) {
    DriverRun r;
    std::optional<VoidResult> outcome_while_streaming;
    bool ended_while_streaming = false, closed_while_streaming = false;
    r.run({[](auto& ex) {
               ex.send(start());
               ex.send(body("event 1", true));
           },
           [&](auto& ex) {
               outcome_while_streaming = r.outcome;
               ended_while_streaming = ex.ended;
               closed_while_streaming = ex.send_closed;
           }},
          false, /*is_head=*/true);
    ASSERT_TRUE(outcome_while_streaming);
    EXPECT_TRUE(*outcome_while_streaming);
    // No length: the body was still streaming.
    EXPECT_EQ(r.transport.log, (std::vector<std::string>{"final 200 [] head:streamed"}));
    EXPECT_TRUE(ended_while_streaming);    // receive() reports the disconnect from then on
    EXPECT_TRUE(closed_while_streaming);   // and send() takes no more to the transport
    EXPECT_TRUE(r.ex.drops_sends);         // but drops what it is given for a while,
    EXPECT_TRUE(r.ex.drops_before_close);  // from the moment the send side closes
    EXPECT_EQ(r.ex.state, AppState::Pending);
    EXPECT_EQ(r.outcomes_seen, (std::vector<std::pair<std::string, bool>>{{"ok", false}}));
}

TEST(RequestDriver, HeadAnswerByWhatTheApplicationDid) {
    using Steps = std::vector<std::function<void(ScriptedExchange&)>>;
    const ResponseHeaders declared = make_headers({{"content-length", "5"}});
    struct Case {
        const char* name;
        Steps steps;
        std::vector<std::string> log;
        std::string outcome;  // "ok" or the error's text
        // The answer went out while the application had not ended its body: what it sends
        // afterwards is dropped for a while.
        bool drops;
    };
    const std::vector<Case> cases = {
        // Everything at once: the answer the whole body gives, as before.
        {"whole body at once",
         {[](auto& ex) {
             ex.queued.push_back(start());
             ex.queued.push_back(body("ab", true));
             ex.queued.push_back(body("cde"));
             ex.finish();
         }},
         {"final 200 [content-length: 5] head:5"},
         "ok",
         false},
        // A declared length is the head: answered on the start alone, and a return without
        // the body's end after that answer is no fault.
        {"declared length, then nothing",
         {[&declared](auto& ex) { ex.send(start(200, false, declared)); },
          [](auto& ex) { ex.finish(); }},
         {"final 200 [content-length: 5] head:0"},
         "ok",
         true},
        // The run ends with the answer: nothing the application sends afterwards reaches
        // the transport, a second start included.
        {"declared length, body sent after the answer",
         {[&declared](auto& ex) { ex.send(start(200, false, declared)); },
          [](auto& ex) { ex.send(body("abcde")); }, [](auto& ex) { ex.finish(); }},
         {"final 200 [content-length: 5] head:0"},
         "ok",
         true},
        // A declared length and the body sent at once: one answer, as before.
        {"declared length, body at once",
         {[&declared](auto& ex) {
             ex.queued.push_back(start(200, false, declared));
             ex.queued.push_back(body("abc"));
             ex.finish();
         }},
         {"final 200 [content-length: 5] head:3"},
         "ok",
         false},
        // Nothing tells the head yet: the answer waits, and a return without a body cuts it.
        {"start alone, then return",
         {[](auto& ex) { ex.send(start()); }, [](auto& ex) { ex.finish(); }},
         {"start 200 []"},
         "ASGI app returned before completing the response",
         false},
        {"second start after the answer",
         {[&declared](auto& ex) { ex.send(start(200, false, declared)); },
          [](auto& ex) { ex.send(start()); }},
         {"final 200 [content-length: 5] head:0"},
         "ok",
         true},
    };
    for (const auto& c : cases) {
        DriverRun r;
        r.run(c.steps, false, /*is_head=*/true);
        ASSERT_TRUE(r.outcome) << c.name;
        EXPECT_EQ(r.transport.log, c.log) << c.name;
        EXPECT_EQ(*r.outcome ? "ok" : r.outcome->error().to_string(), c.outcome) << c.name;
        EXPECT_EQ(r.ex.drops_sends, c.drops) << c.name;
    }
}

// A body that breaks its declared length ends the run at once, as a refused event does:
// the cut goes out, the outcome names both counts, and the application, still running,
// is not waited for.
TEST(RequestDriver, ABodyThatBreaksItsDeclaredLengthEndsTheRunWithItsCut) {
    DriverRun r;
    r.run({[](auto& ex) {
               ex.send(start(200, false, make_headers({{"content-length", "10"}})));
               ex.send(body("0123", true));
           },
           [](auto& ex) { ex.stream(body("4567")); }});  // the application never returns
    ASSERT_TRUE(r.outcome);
    ASSERT_FALSE(*r.outcome);
    EXPECT_EQ(r.outcome->error().to_string(),
              "response body ended after 8 bytes, short of its declared content-length 10");
    EXPECT_EQ(r.transport.log, (std::vector<std::string>{"start 200 [content-length: 10]",
                                                         "body 0123", "body 4567"}));
    EXPECT_EQ(r.ex.state, AppState::Pending);
    EXPECT_TRUE(r.ex.send_closed);
}

// A transport with only its own dispatch drives whole requests: every action reaches it
// as a list, the 500 of a failed start and the abort of an unfinished stream included.
TEST(RequestDriver, TransportWithItsOwnDispatchGetsEveryAction) {
    using Strings = std::vector<std::string>;
    {
        BasicDriverRun<BatchingTransport> r;
        r.run({}, true);
        ASSERT_TRUE(r.outcome);
        EXPECT_EQ(r.outcome->error().to_string(), "app call raised");
        EXPECT_EQ(r.transport.log, Strings{"batch 500"});
        EXPECT_TRUE(r.admission_released);
        EXPECT_TRUE(r.log_when_released.empty());
    }
    {
        BasicDriverRun<BatchingTransport> r;
        r.run({[](auto& ex) { ex.send(start()); }, [](auto& ex) { ex.send(body("a", true)); },
               [](auto& ex) { ex.stream(body("b", true)); }, [](auto& ex) { ex.finish(); }});
        ASSERT_TRUE(r.outcome);
        EXPECT_EQ(r.outcome->error().to_string(),
                  "ASGI app returned before completing the response");
        EXPECT_EQ(r.transport.log, (Strings{"batch start body", "batch body", "batch abort"}));
    }
}

}  // namespace
}  // namespace velmor::http::test
