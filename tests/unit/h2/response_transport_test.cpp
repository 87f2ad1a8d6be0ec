// The HTTP/2 response transport: which writer commands each list of response actions
// becomes, and what it counts for the access log.
#include "h2/response_transport.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "http/request_driver.hpp"
#include "http/response_headers.hpp"
#include "runtime/io_thread.hpp"

namespace velmor::h2 {
namespace {

using runtime::test::IoThread;
using Lines = std::vector<std::string>;
namespace ra = http::response_action;

// Each field brings its own leading space, so an empty list adds nothing and the result can be
// appended directly to a command's text.
std::string describe_headers(const ResponseHeaders& headers) {
    std::string s;
    for (const ResponseHeader& h : headers) {
        s += " " + std::string(h.name.view()) + "=" + std::string(h.value.view());
    }
    return s;
}

// One line per command: its kind, END_STREAM, status or size, header fields.
Lines describe(std::vector<DrainedStream> drained) {
    // Streams and batches are flattened into one sequence. The tests therefore fix the order of
    // the commands but not how they were grouped into batches.
    Lines out;
    for (DrainedStream& d : drained) {
        for (CommandBatch& batch : d.batches) {
            for (WriterCommand& c : batch) {
                if (auto* h = std::get_if<cmd::SendHeaders>(&c)) {
                    out.push_back("headers " + std::to_string(h->status) +
                                  (h->end_stream ? " es" : "") + describe_headers(h->headers));
                } else if (auto* f = std::get_if<cmd::SendFinalResponse>(&c)) {
                    // Needs no end marker, because this command carries the complete response,
                    // head and body together.
                    out.push_back("final " + std::to_string(f->status) + " body=" +
                                  std::string(f->body.view()) + describe_headers(f->headers));
                } else if (auto* data = std::get_if<cmd::SendData>(&c)) {
                    // The payload sits between "data " and " es", so an empty DATA frame that ends
                    // the stream reads "data  es" with two spaces.
                    out.push_back("data " + std::string(data->payload.view()) +
                                  (data->end_stream ? " es" : ""));
                } else if (auto* t = std::get_if<cmd::SendTrailers>(&c)) {
                    out.push_back("trailers" + describe_headers(t->trailers));
                } else if (auto* r = std::get_if<cmd::ResetStream>(&c)) {
                    // Printed as the number on the wire; 2 is INTERNAL_ERROR.
                    out.push_back("reset " + std::to_string(static_cast<int>(r->code)));
                } else {
                    out.push_back("other");
                }
            }
        }
    }
    return out;
}

http::ResponseStart start(std::uint16_t status, ResponseHeaders headers = {}) {
    http::ResponseStart s;
    s.status = status;
    // The scan reads `headers`, so it has to run before the next line moves them away.
    s.scan = http::inspect_response_headers(headers);
    s.headers = std::move(headers);
    return s;
}

PayloadBytes text(std::string_view s) {
    return PayloadBytes(Bytes::copy_from(s));
}

struct Outcome {
    Lines commands;
    std::uint16_t status = 0;
    std::uint64_t bytes = 0;
};

// The coroutine works on the caller's objects through pointers, so the caller must keep them alive
// until it has finished. Results are dropped: a list that fails does not keep the following ones
// from being applied.
asio::awaitable<void> apply_all(H2HttpTransport* transport,
                                std::vector<http::ResponseActionList>* lists) {
    for (http::ResponseActionList& list : *lists) {
        (void)co_await transport->apply_response_actions(list);
    }
}

// Runs the lists through one transport (each list is one call) on an io thread.
Outcome run(std::vector<http::ResponseActionList> lists, bool is_head = false) {
    ServerConfig config;
    // Without the server and date fields the output is the same on each run. The one configured
    // default, x-default=d, shows in the expected lines whether a response got the default
    // headers.
    config.server_header = false;
    config.date_header = false;
    config.response_headers = {{Bytes::copy_from("x-default"), Bytes::copy_from("d")}};
    IoThread io;
    auto ingress = std::make_shared<WriterIngress>();
    WriterHandle writer(ingress, 1);
    H2HttpTransport transport(writer, config, is_head);
    std::promise<void> done;
    asio::co_spawn(io.ctx, apply_all(&transport, &lists),
                   [&done](std::exception_ptr) { done.set_value(); });
    // Waiting for the future also orders memory: what the coroutine wrote to the transport and the
    // ingress on the io thread is visible to the reads below.
    EXPECT_EQ(done.get_future().wait_for(runtime::test::kTimeout), std::future_status::ready);
    return Outcome{describe(ingress->drain()), transport.status(), transport.bytes_sent()};
}

// Appends by moving, in argument order. A braced initializer list would copy its elements instead.
template <class... A>
http::ResponseActionList list(A... actions) {
    http::ResponseActionList l;
    (l.push_back(std::move(actions)), ...);
    return l;
}

// Same approach one level up. Where one list ends and the next begins matters, as each list
// becomes a separate call on the transport.
template <class... L>
std::vector<http::ResponseActionList> lists(L... l) {
    std::vector<http::ResponseActionList> v;
    (v.push_back(std::move(l)), ...);
    return v;
}

// Holds a function that builds the lists, not the lists themselves. The cases are copied into
// their vector and are const afterwards, while run needs lists it may consume. `bytes` counts body
// bytes only, without heads or trailers.
struct Case {
    std::string name;
    std::function<std::vector<http::ResponseActionList>()> lists;
    bool is_head;
    Lines commands;
    std::uint16_t status;
    std::uint64_t bytes;
};

TEST(H2HttpTransportTest, ActionsBecomeWriterCommands) {
    const std::vector<Case> cases = {
        {"a complete response: one command, its length stated",
         [] {
             // The application's own fields come first, then the computed content-length, then the
             // configured defaults. "hello" gives 5 for both the length field and the byte count.
             return lists(list(ra::FinalResponse{
                 start(200, {ResponseHeader::from_static("content-type", "text/plain")}),
                 http::final_body::Bytes{text("hello")}}));
         },
         false,
         {"final 200 body=hello content-type=text/plain content-length=5 x-default=d"},
         200,
         5},
        {"an empty body ends with the head",
         [] { return lists(list(ra::FinalResponse{start(404), http::final_body::Empty{}})); },
         false,
         {"headers 404 es content-length=0 x-default=d"},
         404,
         0},
        {"a HEAD answer states the length and sends no body",
         [] { return lists(list(ra::FinalResponse{start(200), http::final_body::HeadLength{7}})); },
         true,
         {"headers 200 es content-length=7 x-default=d"},
         200,
         0},
        {"connection-specific fields never reach HTTP/2",
         [] {
             // The first four fields describe an HTTP/1.1 connection and are malformed in HTTP/2.
             // They are dropped without failing the response, and x-app keeps its place.
             return lists(list(ra::FinalResponse{
                 start(200, {ResponseHeader::from_static("connection", "close"),
                             ResponseHeader::from_static("keep-alive", "5"),
                             ResponseHeader::from_static("transfer-encoding", "chunked"),
                             ResponseHeader::from_static("upgrade", "h2c"),
                             ResponseHeader::from_static("x-app", "kept")}),
                 http::final_body::Bytes{text("ok")}}));
         },
         false,
         {"final 200 body=ok x-app=kept content-length=2 x-default=d"},
         200,
         2},
        {"a streamed body: HEADERS, DATA per chunk, an empty DATA to end",
         [] {
             // No content-length is stated, since the size is unknown when the head goes out. The
             // end is unknown as well while chunks are sent, so it takes an empty DATA frame of
             // its own. The byte count is 3 + 3 = 6.
             return lists(list(ra::StartStreaming{start(200)}),
                          list(ra::SendBody{text("one")}, ra::SendBody{text("two")}),
                          list(ra::FinishStreaming{}));
         },
         false,
         {"headers 200 x-default=d", "data one", "data two", "data  es"},
         200,
         6},
        {"trailers end the stream as a trailing HEADERS frame",
         [] {
             // The trailers take over the end of the stream, so no empty DATA frame is sent before
             // them.
             return lists(
                 list(ra::StartStreaming{start(200)}, ra::SendBody{text("b")}),
                 list(ra::FinishWithTrailers{{ResponseHeader::from_static("x-checksum", "abc")}}));
         },
         false,
         {"headers 200 x-default=d", "data b", "trailers x-checksum=abc"},
         200,
         1},
        {"a failure before the start: a bare 500",
         [] { return lists(list(ra::InternalError{})); },
         false,
         {"headers 500 es"},
         500,
         0},
        {"a failure after the start: the stream is reset with INTERNAL_ERROR",
         [] {
             // The head with status 200 is already out and cannot be replaced by a 500, so a reset
             // is the way left to tell the client that the body is incomplete. The counters keep
             // what was sent: status 200 and one byte.
             return lists(list(ra::StartStreaming{start(200)}, ra::SendBody{text("p")}),
                          list(ra::Abort{}));
         },
         false,
         {"headers 200 x-default=d", "data p", "reset 2"},
         200,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome got = run(c.lists(), c.is_head);
        EXPECT_EQ(got.commands, c.commands);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.bytes, c.bytes);
    }
}

// A 1xx, 204 or 304 follows the length rules of HTTP/1.1 (RFC 9110 §8.6, §15.4.5): a 204
// states no length, a 304 the one its application declared or none, never the length of a
// body it sent nor a 0 for none; whatever body it sends, streamed or not, goes nowhere, and
// its HEADERS end the stream. A client takes a 204 that states a length, or a HEADERS that
// does not end a stream no DATA may follow, for a broken response.
TEST(H2HttpTransportTest, StatusesWithoutContentEndWithTheirHead) {
    // `length` is a literal: the field refers to it.
    auto declared = [](std::string_view length) {
        return ResponseHeaders{ResponseHeader::from_static("content-length", length)};
    };
    // Wherever the status allows no content, the expected output is a single HEADERS line with "
    // es" and a byte count of 0. The last two rows use status 200 for contrast and do send DATA.
    const std::vector<Case> cases = {
        {"204 with a body it declared",
         [&] {
             // The declared 5 even matches the body, yet both are dropped, because a 204 may have
             // neither.
             return lists(list(ra::FinalResponse{start(204, declared("5")),
                                                 http::final_body::Bytes{text("hello")}}));
         },
         false,
         {"headers 204 es x-default=d"},
         204,
         0},
        {"204 with an empty body",
         [] {
             return lists(list(ra::FinalResponse{start(204), http::final_body::Bytes{text("")}}));
         },
         false,
         {"headers 204 es x-default=d"},
         204,
         0},
        {"304 without a declared length",
         [] { return lists(list(ra::FinalResponse{start(304), http::final_body::Empty{}})); },
         false,
         {"headers 304 es x-default=d"},
         304,
         0},
        {"304 keeps the length its application declared",
         [&] {
             // The length describes the content a 200 would have had, not bytes on this stream, so
             // it may stay although nothing follows.
             return lists(
                 list(ra::FinalResponse{start(304, declared("1234")), http::final_body::Empty{}}));
         },
         false,
         {"headers 304 es content-length=1234 x-default=d"},
         304,
         0},
        {"304 with a body and an unparsable declaration",
         [&] {
             // "ten" is not a number and is left out. The body's own length, 3, must not take its
             // place.
             return lists(list(ra::FinalResponse{start(304, declared("ten")),
                                                 http::final_body::Bytes{text("abc")}}));
         },
         false,
         {"headers 304 es x-default=d"},
         304,
         0},
        {"a HEAD answer of 204",
         [] { return lists(list(ra::FinalResponse{start(204), http::final_body::HeadLength{0}})); },
         true,
         {"headers 204 es x-default=d"},
         204,
         0},
        {"204 streamed in pieces",
         [&] {
             // The stream has ended with the head, so the two pieces and the finish, spread over
             // three calls, must produce no command and no error in the output.
             return lists(
                 list(ra::StartStreaming{start(204, declared("2"))}, ra::SendBody{text("a")}),
                 list(ra::SendBody{text("b")}), list(ra::FinishStreaming{}));
         },
         false,
         {"headers 204 es x-default=d"},
         204,
         0},
        {"304 streamed with trailers",
         [&] {
             // Trailers would be another HEADERS frame on a stream that is already closed from
             // this side, so they are dropped like the body.
             return lists(
                 list(ra::StartStreaming{start(304, declared("10"))}, ra::SendBody{text("x")}),
                 list(ra::FinishWithTrailers{{ResponseHeader::from_static("x-checksum", "abc")}}));
         },
         false,
         {"headers 304 es content-length=10 x-default=d"},
         304,
         0},
        {"204 streamed and never finished: whole with its head, nothing reset",
         [] {
             // Compare the abort after a 200, which resets the stream. Here the client already has
             // the complete response, and a reset could spoil it.
             return lists(list(ra::StartStreaming{start(204)}, ra::SendBody{text("p")}),
                          list(ra::Abort{}));
         },
         false,
         {"headers 204 es x-default=d"},
         204,
         0},
        // Not a status without content: a streamed head states a valid declaration, which
        // its body is held to, and no field a client would refuse.
        {"200 streamed with an unparsable declaration",
         [&] {
             // Only the bad field is dropped. The response is still streamed and ends with an
             // empty DATA frame, as if no length had been declared.
             return lists(
                 list(ra::StartStreaming{start(200, declared("ten"))}, ra::SendBody{text("ab")}),
                 list(ra::FinishStreaming{}));
         },
         false,
         {"headers 200 x-default=d", "data ab", "data  es"},
         200,
         2},
        {"200 streamed with a valid declaration",
         [&] {
             // The two bytes of "ab" match the declaration exactly, so the stream ends normally
             // and the field is passed on.
             return lists(
                 list(ra::StartStreaming{start(200, declared("2"))}, ra::SendBody{text("ab")}),
                 list(ra::FinishStreaming{}));
         },
         false,
         {"headers 200 content-length=2 x-default=d", "data ab", "data  es"},
         200,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome got = run(c.lists(), c.is_head);
        EXPECT_EQ(got.commands, c.commands);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.bytes, c.bytes);
    }
}

// refuse() answers without any action list. Unlike the bare 500 for an internal error, this head
// carries x-default; it also ends the stream, so no body follows.
TEST(H2HttpTransportTest, RefusalCarriesTheDefaultHeaders) {
    ServerConfig config;
    config.server_header = false;
    config.date_header = false;
    config.response_headers = {{Bytes::copy_from("x-default"), Bytes::copy_from("d")}};
    IoThread io;
    auto ingress = std::make_shared<WriterIngress>();
    WriterHandle writer(ingress, 3);
    H2HttpTransport transport(writer, config, false);
    std::promise<void> done;
    // The completion handler takes a second argument because refuse() returns a value, which is
    // not examined here; the command and the status are.
    asio::co_spawn(io.ctx, transport.refuse(413),
                   [&done](std::exception_ptr, VoidResult) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(runtime::test::kTimeout), std::future_status::ready);
    EXPECT_EQ(describe(ingress->drain()), (Lines{"headers 413 es x-default=d"}));
    EXPECT_EQ(transport.status(), 413);
}

// An application that never returns: it sends the events it is given, and nothing else.
struct EndlessApp {
    std::deque<http::HttpOutboundEvent> events;
    runtime::Notifier notifier;
    // Hands out the queued events in order and then nothing, whatever the two flags say. With the
    // state below staying Pending, the driver is left with nothing to do but wait.
    std::optional<http::HttpOutboundEvent> take_ready(bool, bool) {
        if (events.empty()) {
            return std::nullopt;
        }
        http::HttpOutboundEvent e = std::move(events.front());
        events.pop_front();
        return e;
    }
    void drop_channel_events() {}
    // Never reports an end, so a driver that waited for the application to finish would run into
    // the test's timeout.
    http::AppState app_state() { return http::AppState::Pending; }
    VoidResult take_app_result() { return {}; }
    // The notifier the driver waits on. The test rings it after the stream is gone, in place of an
    // application event.
    runtime::Notifier& wake() { return notifier; }
    void mark_ended() {}
    void close_send() {}
    void close_body() {}
    void drop_sends_after_answer() {}
};

// Fills the driver's parameter for opening files. No event here sends a file, and an attempt to
// open one would get an error.
struct NoFiles {
    asio::awaitable<Result<std::pair<http::OpenedFile, std::uint64_t>>> operator()(
        std::string, std::optional<std::uint64_t>) const {
        co_return fail(PathsendError{true});
    }
};

// Once the stream is gone (reset, or the connection ended), the run ends at the driver's
// next wait, without waiting for an application that may never return, and nothing more
// goes out for it: no closing answer, no status for the access log.
TEST(H2HttpTransportTest, ARunEndsOnceItsStreamIsGone) {
    // The array is not const because the events are moved out of it into the application. A status
    // of 0 means that no response was started.
    struct Case {
        const char* name;
        std::vector<http::HttpOutboundEvent> sent;  // before the stream goes
        Lines commands;
        std::uint16_t status;
    } cases[] = {
        {"before a response", {}, {}, 0},
        {"while streaming",
         {http::http_outbound::Start{200, {}, false},
          http::http_outbound::Body{text("part"), true}},
         {"headers 200", "data part"},
         200},
    };
    for (Case& c : cases) {
        ServerConfig config;
        // No default headers are configured in this test, so the expected head is a plain "headers
        // 200".
        config.server_header = false;
        config.date_header = false;
        auto ingress = std::make_shared<WriterIngress>();
        WriterHandle writer(ingress, 1);
        H2HttpTransport transport(writer, config, false);
        EndlessApp app;
        for (http::HttpOutboundEvent& e : c.sent) {
            app.events.push_back(std::move(e));
        }
        std::promise<VoidResult> outcome;
        IoThread io;  // destroyed first: its run refers to all of the above
        asio::co_spawn(io.ctx,
                       http::drive_http_request(
                           transport, app, false, false, NoFiles{}, [] {}, [] {}),
                       [&outcome](std::exception_ptr, VoidResult r) { outcome.set_value(r); });
        io.run_here([&] {
            // The order matters: the stream has to be marked as gone before the wake-up, or the
            // driver could wake, find nothing changed and wait again. The streaming row also
            // counts on the run having taken both queued events by this point.
            transport.stream_gone();
            app.notifier.notify();
        });
        // May be fetched after the run has ended, since the promise keeps the result until it is
        // asked for.
        std::future<VoidResult> got = outcome.get_future();
        ASSERT_EQ(got.wait_for(runtime::test::kTimeout), std::future_status::ready) << c.name;
        // The run has to report a failure, not a normal end, so that its caller can tell that the
        // response was cut off.
        EXPECT_FALSE(got.get()) << c.name;
        // A closing frame, a reset or a late 500 would show up here as an extra line.
        EXPECT_EQ(describe(ingress->drain()), c.commands) << c.name;
        EXPECT_EQ(transport.status(), c.status) << c.name;
    }
}

}  // namespace
}  // namespace velmor::h2
