/*
 * Drives a ResponseController through sequences of application events and compares the actions it
 * emits, its state and its error with tables of expectations. A Scenario lists the events that
 * bring a controller to a starting point; prepare replays them through apply and empties the
 * action list, so a test sees only what its own call produces. That call is one more event, the
 * application's return (finalize) or an idle driver (answer_head_now). Actions are compared as
 * text built by describe. Two further tests check ResponseStart directly: which content-length a
 * head states for each kind of body and status, and that header list and scan agree on it.
 */
#include "http/response_controller.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "response_test_support.hpp"

namespace velmor::http {
namespace {

using test::make_headers;
using test::render;
using E = ResponseProtocolError;
using S = ResponseState;

// One application event, or a pathsend whose file the opener reports with `length`.
struct Step {
    HttpOutboundEvent event;
    // Read by apply only when the event is a pathsend; for other events the default 0 has no
    // effect.
    std::uint64_t pathsend_length = 0;
};

// The default header is why most expected heads read "[x: 1]". It declares no length, so a plain
// start() leaves the length of the response open. Trailers come first among the parameters because
// the tables vary them more often than the status.
Step start(bool trailers = false, ResponseHeaders headers = make_headers({{"x", "1"}}),
           std::uint16_t status = 200) {
    return {http_outbound::Start{status, std::move(headers), trailers}};
}
// Its header list replaces the default one, so heads built from it show the content-length and no
// "x: 1".
Step start_declaring(std::string_view length, bool trailers = false) {
    return start(trailers, make_headers({{"content-length", length}}));
}
Step body(std::string_view text, bool more = false) {
    return {http_outbound::Body{PayloadBytes(Bytes::copy_from(text)), more}};
}
// The path is fixed because apply checks that the controller hands back exactly this text. It is
// not opened: apply passes a probe's file instead, and `length` stands for the size an opener
// would have found.
Step pathsend(std::uint64_t length) {
    return {http_outbound::Pathsend{"/srv/file"}, length};
}
Step trailers(std::string_view name, bool more = false) {
    return {http_outbound::Trailers{make_headers({{name, "v"}}), more}};
}

// An empty header list is left out altogether, so a 204 without headers reads "204" and not "204
// []"; expected strings must follow that form.
std::string describe_start(const ResponseStart& start) {
    std::string out = std::to_string(start.status);
    if (!start.headers.empty()) {
        out += " [" + render(start.headers) + "]";
    }
    return out;
}

// The actions as "final(200 [x: 1] bytes:hi), start(200 [x: 1]), body(ab), file(5),
// finish, trailers(a: v), 500, abort".
std::string describe(const ResponseActionList& actions) {
    // Only reads the list, so apply can search the text for a file and the test can still compare
    // or inspect the same actions afterwards.
    std::string out;
    actions.for_each([&out](const ResponseAction& action) {
        if (!out.empty()) {
            out += ", ";
        }
        if (auto* a = std::get_if<response_action::FinalResponse>(&action)) {
            out += "final(" + describe_start(a->start) + " " + test::describe_final_body(a->body) +
                   ")";
        } else if (auto* s = std::get_if<response_action::StartStreaming>(&action)) {
            out += "start(" + describe_start(s->start) + ")";
        } else if (auto* b = std::get_if<response_action::SendBody>(&action)) {
            out += "body(" + std::string(b->body.view()) + ")";
        } else if (auto* f = std::get_if<response_action::SendFile>(&action)) {
            out += "file(" + std::to_string(f->length) + ")";
        } else if (std::holds_alternative<response_action::FinishStreaming>(action)) {
            out += "finish";
        } else if (auto* t = std::get_if<response_action::FinishWithTrailers>(&action)) {
            out += "trailers(" + render(t->trailers) + ")";
        } else if (std::holds_alternative<response_action::InternalError>(action)) {
            out += "500";
        } else {
            // Whatever is not matched above is written as abort. A new kind of action needs its
            // own branch, or expectations would confuse it with a cut response.
            out += "abort";
        }
    });
    return out;
}

// Gives nullopt for a success and also for a failure of another kind, such as a BodyLengthError or
// the application's own error. Comparing with nullopt therefore does not prove success; tests that
// need that check the result itself.
std::optional<ResponseProtocolError> protocol_error(const VoidResult& result) {
    if (result) {
        return std::nullopt;
    }
    auto* kind = result.error().get_if<ResponseProtocolError>();
    return kind ? std::optional(*kind) : std::nullopt;
}

// Applies one step. A pathsend goes through both halves, with a file whose closing is
// checked: it must be closed exactly when it went into no action.
VoidResult apply(ResponseController& controller, ResponseActionList& actions, Step step) {
    // Asked before the event is moved into the controller, so that the branches below do not
    // depend on a moved-from variant.
    bool is_pathsend = std::holds_alternative<http_outbound::Pathsend>(step.event);
    // The result carries an optional path. It is empty when the event has been dealt with
    // completely; a path means that the caller must open the file and finish the step with
    // handle_pathsend. Until then no action may be in the list, which is checked before the second
    // half runs.
    auto handled = controller.handle_http_event_sync(actions, std::move(step.event));
    if (!handled) {
        return fail(handled.error());
    }
    if (!is_pathsend) {
        EXPECT_FALSE(handled->has_value());
        return {};
    }
    if (!handled->has_value()) {
        return {};  // taken without a file: the HEAD answer is out already
    }
    EXPECT_EQ(handled->value_or(""), "/srv/file");
    EXPECT_TRUE(actions.empty());
    test::ClosingProbe probe;
    VoidResult result = controller.handle_pathsend(actions, probe.file(), step.pathsend_length);
    // Both forms that carry a file contain the word: "file(5)" when streamed and "file:5" inside a
    // final response. A HEAD answer reads "head:7" instead, so there the file must have been
    // closed. The probe is asked while the list still holds its actions, since clearing the list
    // first could close a kept file as well. A header in a pathsend case must not contain "file",
    // or this search would find it.
    bool kept = describe(actions).find("file") != std::string::npos;
    EXPECT_EQ(probe.closed(), !kept) << "pathsend file closed: " << probe.closed();
    return result;
}

// A named starting point, kept as events and not as a controller, so that it can be replayed as
// often as a test needs and under either request kind. Each of its steps has to be accepted;
// prepare reports one that is refused.
struct Scenario {
    const char* name;
    bool is_head;
    std::vector<Step> steps;
    // After the steps, the driver found nothing more ready (answer_head_now).
    bool idle_after = false;
};

Scenario not_started() {
    return {"NotStarted", false, {}};
}
Scenario started() {
    return {"Started", false, {start()}};
}
Scenario started_tr() {
    return {"Started+trailers", false, {start(true)}};
}
Scenario streaming() {
    return {"Streaming", false, {start(), body("a", true)}};
}
Scenario streaming_tr() {
    return {"Streaming+trailers", false, {start(true), body("a", true)}};
}
Scenario awaiting() {
    return {"AwaitingTrailers", false, {start(true), body("a")}};
}
Scenario complete() {
    return {"Complete", false, {start(), body("a")}};
}
// Replays the same events as a HEAD request, which need not reach the state in the scenario's
// name. Under HEAD a body piece is only counted, so head(streaming()) is still in Started, while
// head(awaiting()) does reach AwaitingTrailers. The name stays unchanged; the tests append "
// (HEAD)" when they report it.
Scenario head(Scenario s) {
    s.is_head = true;
    return s;
}
// HEAD answered while the application streams on.
Scenario head_answered() {
    // The piece "a" is counted but not sent, so the head is still held back when the driver goes
    // idle. answer_head_now then sends it as "head:streamed" and the controller enters
    // HeadAnswered.
    return {"HeadAnswered", true, {start(), body("a", true)}, true};
}

// Builds the controller and brings it to the scenario's state. `trailers_allowed` must be true for
// scenarios whose start promises trailers, because the controller refuses such a start otherwise.
ResponseController prepare(const Scenario& setup, bool trailers_allowed,
                           ResponseActionList& actions) {
    ResponseController controller(setup.is_head, trailers_allowed);
    for (const auto& step : setup.steps) {
        // apply moves the event out of its step, and the scenario has to stay intact for another
        // replay, so each step is copied first.
        Step copy = step;
        EXPECT_TRUE(apply(controller, actions, std::move(copy))) << setup.name;
    }
    // Comes after all steps, because it plays the moment when the driver has run out of events. It
    // must answer something: a scenario with this flag whose head is not yet known fails here.
    if (setup.idle_after) {
        EXPECT_TRUE(controller.answer_head_now(actions)) << setup.name;
    }
    // Drops the actions of the last setup step, which would otherwise be taken for the output of
    // the call under test when that call is answer_head_now and answers nothing.
    actions.clear();
    return controller;
}

TEST(ResponseController, EveryStateAndEvent) {
    struct Case {
        Scenario setup;
        Step step;
        std::string actions;
        std::optional<E> error;
        S state;
        // True by default so that scenarios promising trailers can be set up; the row that expects
        // TrailersNotAdvertised turns it off.
        bool trailers_allowed = true;
    };
    // A start alone emits nothing: the head is held until the next event shows how the response
    // goes out. After started(), body("hello") ends the response and gives one final action, while
    // body("ab", true) gives the head and then the piece. An empty piece adds no body action. When
    // trailers are promised even a whole body is streamed, without a finish, and the controller
    // waits in AwaitingTrailers.
    const std::vector<Case> cases = {
        {not_started(), start(), "", {}, S::Started},
        {not_started(), start(true), "", {}, S::Started},
        {not_started(), start(true), "", E::TrailersNotAdvertised, S::NotStarted, false},
        {not_started(), body("a"), "", E::BodyBeforeStart, S::NotStarted},
        {not_started(), pathsend(5), "", E::PathsendBeforeStart, S::NotStarted},
        {not_started(), trailers("t"), "", E::TrailersBeforeBodyComplete, S::NotStarted},

        {started(), start(), "", E::StartTwice, S::Started},
        {started(), body("hello"), "final(200 [x: 1] bytes:hello)", {}, S::Complete},
        {started(), body(""), "final(200 [x: 1] bytes:)", {}, S::Complete},
        {started(), body("ab", true), "start(200 [x: 1]), body(ab)", {}, S::Streaming},
        {started(), body("", true), "start(200 [x: 1])", {}, S::Streaming},
        {started(), pathsend(5), "final(200 [x: 1] file:5)", {}, S::Complete},
        {started(), trailers("t"), "", E::TrailersBeforeBodyComplete, S::Started},

        {started_tr(), body("ab"), "start(200 [x: 1]), body(ab)", {}, S::AwaitingTrailers},
        {started_tr(), body(""), "start(200 [x: 1])", {}, S::AwaitingTrailers},
        {started_tr(), body("ab", true), "start(200 [x: 1]), body(ab)", {}, S::Streaming},
        {started_tr(), pathsend(5), "start(200 [x: 1]), file(5)", {}, S::AwaitingTrailers},
        {started_tr(), trailers("t"), "", E::TrailersBeforeBodyComplete, S::Started},

        {streaming(), start(), "", E::StartTwice, S::Streaming},
        {streaming(), body("cd", true), "body(cd)", {}, S::Streaming},
        {streaming(), body("", true), "", {}, S::Streaming},
        {streaming(), body("cd"), "body(cd), finish", {}, S::Complete},
        {streaming(), body(""), "finish", {}, S::Complete},
        {streaming(), pathsend(5), "", E::PathsendMixedWithBody, S::Streaming},
        {streaming(), trailers("t"), "", E::TrailersBeforeBodyComplete, S::Streaming},
        {streaming_tr(), body("cd"), "body(cd)", {}, S::AwaitingTrailers},
        {streaming_tr(), body(""), "", {}, S::AwaitingTrailers},

        {awaiting(), start(), "", E::StartTwice, S::AwaitingTrailers},
        {awaiting(), body("a"), "", E::BodyBeforeStart, S::AwaitingTrailers},
        {awaiting(), pathsend(5), "", E::PathsendBeforeStart, S::AwaitingTrailers},
        {awaiting(), trailers("t", true), "", {}, S::AwaitingTrailers},
        {awaiting(), trailers("t"), "trailers(t: v)", {}, S::Complete},

        {complete(), start(), "", E::StartTwice, S::Complete},
        {complete(), body("a"), "", E::BodyBeforeStart, S::Complete},
        {complete(), pathsend(5), "", E::PathsendBeforeStart, S::Complete},
        {complete(), trailers("t"), "", E::TrailersBeforeBodyComplete, S::Complete},

        // HEAD: body bytes are counted, never handed on; trailers still stream the head.
        {head(started()), body("0123456789", true), "", {}, S::Started},
        {head(started()), body("abc"), "final(200 [x: 1] head:3)", {}, S::Complete},
        {head(started()), body(""), "final(200 [x: 1] head:0)", {}, S::Complete},
        {{"HEAD 10 bytes sent", true, {start(), body("0123456789", true)}},
         body("abcde"),
         "final(200 [x: 1] head:15)",
         {},
         S::Complete},
        {head(started()), pathsend(7), "final(200 [x: 1] head:7)", {}, S::Complete},
        {head(started_tr()), body("abc"), "start(200 [x: 1])", {}, S::AwaitingTrailers},
        {head(started_tr()), pathsend(7), "start(200 [x: 1])", {}, S::AwaitingTrailers},
        {{"HEAD body begun", true, {start(), body("a", true)}},
         pathsend(7),
         "",
         E::PathsendMixedWithBody,
         S::Started},

        // HEAD answered before the body ended: the rest is taken and dropped, never
        // refused, but a second start still is.
        {head_answered(), body("b", true), "", {}, S::HeadAnswered},
        {head_answered(), body("b"), "", {}, S::HeadAnswered},
        {head_answered(), pathsend(7), "", {}, S::HeadAnswered},
        {head_answered(), trailers("t"), "", {}, S::HeadAnswered},
        {head_answered(), start(), "", E::StartTwice, S::HeadAnswered},
    };

    for (const auto& c : cases) {
        // Several rows share a scenario name, so the row's index from 0 is added. It is the
        // distance from the vector's first element, which is right only while `c` is a reference
        // into the vector and not a copy.
        std::string name = std::string(c.setup.name) + (c.setup.is_head ? " (HEAD)" : "") +
                           " / case " + std::to_string(&c - cases.data());
        ResponseActionList actions;
        ResponseController controller = prepare(c.setup, c.trailers_allowed, actions);
        Step step = c.step;
        VoidResult result = apply(controller, actions, std::move(step));
        EXPECT_EQ(protocol_error(result), c.error) << name;
        EXPECT_EQ(describe(actions), c.actions) << name;
        EXPECT_EQ(controller.state(), c.state) << name;

        if (c.error) {
            // A refusal leaves nothing behind: the controller finishes exactly like one
            // that never saw the refused event.
            ResponseActionList fresh_actions;
            // The twin replays the same setup without the refused event, then both are finalized
            // as if the application had returned normally. For a second start after started(),
            // both must give "start(200 [x: 1]), abort" and AppReturnedBeforeComplete. If the
            // refused event had changed the held head, the counted bytes or the state, the two
            // closings could differ.
            ResponseController fresh = prepare(c.setup, c.trailers_allowed, fresh_actions);
            ResponseActionList closing;
            VoidResult refused_end = controller.finalize(closing, {});
            VoidResult fresh_end = fresh.finalize(fresh_actions, {});
            EXPECT_EQ(describe(closing), describe(fresh_actions)) << name;
            EXPECT_EQ(protocol_error(refused_end), protocol_error(fresh_end)) << name;
        }
    }
}

// A body that ends at another count than the valid content-length its start declared, or
// runs past it, is cut once it does: the head goes out if it had not (as a streamed one),
// then what of the piece fits the declared length, then the abort; the error names both
// counts. A matching body, an invalid declaration, HEAD and statuses without content keep
// the answer they had.
TEST(ResponseController, ABodyThatBreaksItsDeclaredLengthIsCut) {
    // One row is a whole sequence of events on a new controller, of which the last is the one that
    // completes, continues or breaks the body.
    struct Case {
        const char* name;
        bool is_head;
        std::vector<Step> steps;  // the last one is checked
        std::string actions;
        // `sent` counts what the application handed over, not what reaches the client: for 7 bytes
        // against a declared 5 the pair is 5 and 7, although only 5 bytes go out. Empty means that
        // the last step must succeed.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> cut;  // declared, sent
        S state;
    };
    // Two content-length fields make the declaration invalid even when their values agree, so
    // there is no length to break and a body of 3 bytes goes out whole.
    const ResponseHeaders twice = make_headers({{"content-length", "5"}, {"content-length", "5"}});
    // An excess is cut as soon as it shows, even if more was announced: with "ab" sent, "cdefg"
    // would make 7 of 5, so its first 5 - 2 = 3 bytes go out before the abort. A shortfall is
    // known only at the piece that ends the body: "ab" and then a final "cd" make 4 of 5, so "cd"
    // is sent and the abort follows. Where nothing fits, as with a declared 0, no body action
    // appears at all.
    const std::vector<Case> cases = {
        {"short, one event",
         false,
         {start_declaring("5"), body("abc")},
         "start(200 [content-length: 5]), body(abc), abort",
         std::pair{5, 3},
         S::Complete},
        {"empty, one event",
         false,
         {start_declaring("5"), body("")},
         "start(200 [content-length: 5]), abort",
         std::pair{5, 0},
         S::Complete},
        {"long, one event",
         false,
         {start_declaring("5"), body("abcdefg")},
         "start(200 [content-length: 5]), body(abcde), abort",
         std::pair{5, 7},
         S::Complete},
        {"declared 0, a byte sent",
         false,
         {start_declaring("0"), body("a")},
         "start(200 [content-length: 0]), abort",
         std::pair{0, 1},
         S::Complete},
        {"short, in pieces",
         false,
         {start_declaring("5"), body("ab", true), body("cd")},
         "body(cd), abort",
         std::pair{5, 4},
         S::Complete},
        {"short, ended by an empty piece",
         false,
         {start_declaring("5"), body("ab", true), body("", true), body("")},
         "abort",
         std::pair{5, 2},
         S::Complete},
        {"long, in pieces",
         false,
         {start_declaring("5"), body("ab", true), body("cdefg", true)},
         "body(cde), abort",
         std::pair{5, 7},
         S::Complete},
        {"long by a piece after the whole",
         false,
         {start_declaring("5"), body("abcde", true), body("f", true)},
         "abort",
         std::pair{5, 6},
         S::Complete},
        {"short, trailers promised",
         false,
         {start_declaring("5", true), body("abc")},
         "start(200 [content-length: 5]), body(abc), abort",
         std::pair{5, 3},
         S::Complete},
        // The same responses whole keep the answers they had.
        {"whole, one event",
         false,
         {start_declaring("5"), body("abcde")},
         "final(200 [content-length: 5] bytes:abcde)",
         {},
         S::Complete},
        {"whole, in pieces",
         false,
         {start_declaring("5"), body("abc", true), body("de")},
         "body(de), finish",
         {},
         S::Complete},
        {"whole, then an empty end",
         false,
         {start_declaring("5"), body("abcde", true), body("")},
         "finish",
         {},
         S::Complete},
        {"whole, trailers promised",
         false,
         {start_declaring("5", true), body("abcde")},
         "start(200 [content-length: 5]), body(abcde)",
         {},
         S::AwaitingTrailers},
        {"nothing declared",
         false,
         {start(), body("abc")},
         "final(200 [x: 1] bytes:abc)",
         {},
         S::Complete},
        {"invalid declaration",
         false,
         {start(false, twice), body("abc")},
         "final(200 [content-length: 5|content-length: 5] bytes:abc)",
         {},
         S::Complete},
        {"HEAD",
         true,
         {start_declaring("5"), body("abc")},
         "final(200 [content-length: 5] head:3)",
         {},
         S::Complete},
        {"304",
         false,
         {start(false, make_headers({{"content-length", "7"}}), 304), body("")},
         "final(304 [content-length: 7] bytes:)",
         {},
         S::Complete},
    };
    for (const auto& c : cases) {
        ResponseController controller(c.is_head, true);
        ResponseActionList actions;
        // Declared outside the loop because the checks below judge the last step's result. Each
        // event starts from an empty list, so `actions` likewise ends up holding the last step's
        // output alone.
        VoidResult result;
        for (const auto& step : c.steps) {
            Step copy = step;
            result = apply(controller, actions, std::move(copy));
            // Recognizes the last step by its address, which works because the loop takes
            // references. Earlier steps have to succeed, or the row would be testing a different
            // sequence.
            if (&step != &c.steps.back()) {
                ASSERT_TRUE(result) << c.name;
            }
        }
        EXPECT_EQ(describe(actions), c.actions) << c.name;
        EXPECT_EQ(controller.state(), c.state) << c.name;
        if (!c.cut) {
            EXPECT_TRUE(result) << c.name;
            continue;
        }
        ASSERT_FALSE(result) << c.name;
        // A broken length has an error type of its own, carrying the two counts, so protocol_error
        // would report it as nullopt.
        const auto* length = result.error().get_if<BodyLengthError>();
        ASSERT_NE(length, nullptr) << c.name;
        EXPECT_EQ(std::pair(length->declared, length->sent), *c.cut) << c.name;
        // The cut is the response's end: nothing more goes out, and the return is no
        // second fault.
        ResponseActionList closing;
        EXPECT_TRUE(controller.finalize(closing, {})) << c.name;
        EXPECT_EQ(describe(closing), "") << c.name;
        // The cut has put the controller in Complete, where a further body is refused with the
        // same error as a body that comes before any start.
        EXPECT_EQ(protocol_error(apply(controller, closing, body("x"))), E::BodyBeforeStart)
            << c.name;
    }
}

// The refused start must leave the controller in NotStarted; had it been remembered, the second
// start would fail with StartTwice. The application can thus fall back to a response without
// trailers.
TEST(ResponseController, RefusedTrailerStartLeavesRoomForAnotherStart) {
    ResponseController controller(false, false);
    ResponseActionList actions;
    EXPECT_EQ(protocol_error(apply(controller, actions, start(true))), E::TrailersNotAdvertised);
    EXPECT_TRUE(apply(controller, actions, start(false)));
    EXPECT_TRUE(apply(controller, actions, body("ok")));
    EXPECT_EQ(describe(actions), "final(200 [x: 1] bytes:ok)");
}

// A trailers event that announces more emits nothing and is only stored. The last one sends all
// stored fields in a single action, in the order in which they came: x-a, then x-b.
TEST(ResponseController, TrailerEventsAreCollectedInOrder) {
    ResponseController controller(false, true);
    ResponseActionList actions;
    ASSERT_TRUE(apply(controller, actions, start(true)));
    ASSERT_TRUE(apply(controller, actions, body("data")));
    EXPECT_EQ(describe(actions), "start(200 [x: 1]), body(data)");
    ASSERT_TRUE(apply(controller, actions, trailers("x-a", true)));
    EXPECT_EQ(describe(actions), "");
    ASSERT_TRUE(apply(controller, actions, trailers("x-b")));
    EXPECT_EQ(describe(actions), "trailers(x-a: v|x-b: v)");
    EXPECT_EQ(controller.state(), S::Complete);
}

TEST(ResponseController, EachEventStartsFromAnEmptyActionList) {
    ResponseController controller(false, false);
    ResponseActionList actions;
    // A leftover action, put there so that its disappearance can be seen. The list has to be
    // emptied by an accepted event and, further down, by a refused one too; a caller that reuses
    // one list would otherwise carry out old actions again.
    actions.push_back(response_action::Abort{});
    ASSERT_TRUE(apply(controller, actions, start()));
    EXPECT_TRUE(actions.empty());
    actions.push_back(response_action::Abort{});
    EXPECT_FALSE(apply(controller, actions, start()));
    EXPECT_TRUE(actions.empty());
}

TEST(ResponseController, HeadersMoveIntoTheHeadAndTheScanStays) {
    ResponseController controller(false, false);
    ResponseActionList actions;
    EXPECT_EQ(controller.declared_content_length(), std::nullopt);
    ASSERT_TRUE(apply(controller, actions,
                      start(false, make_headers({{"content-length", "5"}, {"server", "s"}}))));
    EXPECT_EQ(controller.declared_content_length(), 5u);
    ASSERT_TRUE(apply(controller, actions, body("ab", true)));
    // The head went out as StartStreaming with the headers and their scan; the controller
    // still knows the declared length.
    ASSERT_EQ(actions.size(), 2u);
    // std::get throws if the first action is of another kind, so this line also checks that the
    // head left as a streamed one.
    const auto& head = std::get<response_action::StartStreaming>(*actions.front()).start;
    EXPECT_EQ(render(head.headers), "content-length: 5|server: s");
    EXPECT_EQ(head.scan, (ResponseHeaderScan{DeclaredContentLength::valid(5), true, false}));
    EXPECT_EQ(controller.declared_content_length(), 5u);
    // 2 + 3 bytes make the declared 5, so the response ends without a cut. Once it is complete the
    // controller no longer reports a declared length.
    ASSERT_TRUE(apply(controller, actions, body("cde")));
    EXPECT_EQ(controller.declared_content_length(), std::nullopt);
}

// finalize gets the application's own result and closes whatever is still open. If the application
// failed, its error is the outcome; otherwise the controller supplies a verdict of its own when
// the response was left unfinished. The state is Complete afterwards in every row.
TEST(ResponseController, FinalizeTable) {
    const VelmorError app_error = PythonError{nullptr, "RuntimeError: boom"};
    struct Case {
        Scenario setup;
        bool app_failed;
        std::string actions;
        std::optional<E> error;  // with app_failed, the application's error is expected
    };
    const Scenario declared_zero = {"Started, content-length: 0", false, {start_declaring("0")}};
    const Scenario no_content = {"Started 204", false, {start(false, {}, 204)}};
    // What is emitted depends on how far the response got. Before a start a 500 can still be sent.
    // With the head held back, a normal return sends it and then aborts, while a raise aborts
    // without sending it. Once streaming has begun, abort is all that is left. For HEAD with
    // promised trailers and an ended body, the head is already out and only a finish is due.
    const std::vector<Case> cases = {
        {not_started(), false, "500", E::AppReturnedBeforeStart},
        {not_started(), true, "500", {}},
        // A start without the body's end is cut, whatever its head says: the head goes out
        // as a streamed one and the abort ends it unfinished.
        {started(), false, "start(200 [x: 1]), abort", E::AppReturnedBeforeComplete},
        {declared_zero, false, "start(200 [content-length: 0]), abort",
         E::AppReturnedBeforeComplete},
        {no_content, false, "start(204), abort", E::AppReturnedBeforeComplete},
        {started(), true, "abort", {}},
        // HEAD: complete once its head is known (a declared length, a status without
        // content, a body begun), cut like any other response otherwise.
        {head(started()), false, "start(200 [x: 1]), abort", E::AppReturnedBeforeComplete},
        {head(declared_zero), false, "final(200 [content-length: 0] head:0)", {}},
        {head({"HEAD declared", false, {start_declaring("1000")}}),
         false,
         "final(200 [content-length: 1000] head:0)",
         {}},
        {head(no_content), false, "final(204 head:0)", {}},
        {{"HEAD body counted", true, {start(), body("0123456789", true)}},
         false,
         "final(200 [x: 1] head:10)",
         {}},
        {{"HEAD body counted", true, {start(), body("0123456789", true)}}, true, "abort", {}},
        {started_tr(), false, "start(200 [x: 1]), abort", E::AppReturnedBeforeComplete},
        {head(started_tr()), false, "start(200 [x: 1]), abort", E::AppReturnedBeforeComplete},
        {streaming(), false, "abort", E::AppReturnedBeforeComplete},
        {streaming(), true, "abort", {}},
        {awaiting(), false, "abort", E::AppReturnedBeforeComplete},
        {awaiting(), true, "abort", {}},
        {head(awaiting()), false, "finish", {}},
        {head(awaiting()), true, "abort", {}},
        {complete(), false, "", {}},
        {complete(), true, "", {}},
        // After an early HEAD answer the request was over for the client: nothing is
        // left to close, and a return without the body's end is no fault.
        {head_answered(), false, "", {}},
        {head_answered(), true, "", {}},
    };
    for (const auto& c : cases) {
        std::string name = std::string(c.setup.name) + (c.setup.is_head ? " (HEAD)" : "") +
                           (c.app_failed ? ", app raised" : ", app returned");
        ResponseActionList actions;
        ResponseController controller = prepare(c.setup, true, actions);
        // A default VoidResult is a success, which here means that the application returned
        // without raising.
        VoidResult app_result;
        if (c.app_failed) {
            app_result = fail(app_error);
        }
        VoidResult result = controller.finalize(actions, std::move(app_result));
        EXPECT_EQ(describe(actions), c.actions) << name;
        EXPECT_EQ(controller.state(), S::Complete) << name;
        // Tested before the expected verdict because the application's error takes precedence. It
        // is reported even after complete(), where no action is left to emit.
        if (c.app_failed) {
            ASSERT_FALSE(result) << name;
            EXPECT_EQ(result.error().to_string(), "RuntimeError: boom") << name;
        } else if (c.error) {
            EXPECT_EQ(protocol_error(result), c.error) << name;
        } else {
            EXPECT_TRUE(result) << name;
        }
    }
}

TEST(ResponseStart, LengthRuleForFinalBodies) {
    struct Case {
        const char* name;
        ResponseHeaders headers;
        // A function and not a value, because the loop needs a new body for each of its two calls.
        // Only lambdas without captures convert to this pointer, so a row has to build its body
        // from constants.
        FinalResponseBody (*body)();
        // The length that the head must state, as a number; empty when it must state none.
        // `expected` below is the header list as text after the rewrite.
        std::optional<std::uint64_t> stated;
        std::string expected;
    };
    // The body kinds differ in what they know. Bytes, a file and an empty body have a real length,
    // which overrides the declaration. A HEAD answer has only a count, which gives way to a valid
    // declaration. A streamed HEAD answer has not even a count, so without a valid declaration it
    // states nothing, and invalid fields are removed instead of replaced.
    const std::vector<Case> cases = [] {
        std::vector<Case> c;
        c.push_back({"bytes: real length wins", make_headers({{"content-length", "10"}}),
                     [] {
                         return FinalResponseBody(
                             final_body::Bytes{PayloadBytes::from_static("hello")});
                     },
                     5, "content-length: 5"});
        c.push_back({"empty: zero wins", make_headers({{"content-length", "10"}}),
                     [] { return FinalResponseBody(final_body::Empty{}); }, 0,
                     "content-length: 0"});
        c.push_back({"file: its length wins", make_headers({{"content-length", "3"}}),
                     [] { return FinalResponseBody(final_body::File{7, OpenedFile()}); }, 7,
                     "content-length: 7"});
        // The declared value begins with a space, which parsing accepts as 1000. The field is not
        // rewritten, so the rendered text has two spaces after the colon: one from render and one
        // from the value.
        c.push_back({"HEAD: valid declared length kept as sent",
                     make_headers({{"content-length", " 1000"}}),
                     [] { return FinalResponseBody(final_body::HeadLength{0}); }, 1000,
                     "content-length:  1000"});
        c.push_back({"HEAD: counted length when none declared", make_headers({{"a", "1"}}),
                     [] { return FinalResponseBody(final_body::HeadLength{15}); }, 15,
                     "a: 1|content-length: 15"});
        // The two fields agree and are still no valid declaration: both go, and a single one with
        // the counted 15 takes their place.
        c.push_back({"HEAD: counted length replaces a repeated declaration",
                     make_headers({{"content-length", "1000"}, {"content-length", "1000"}}),
                     [] { return FinalResponseBody(final_body::HeadLength{15}); }, 15,
                     "content-length: 15"});
        c.push_back({"HEAD: counted length replaces an unparsable declaration",
                     make_headers({{"content-length", "abc"}}),
                     [] { return FinalResponseBody(final_body::HeadLength{15}); }, 15,
                     "content-length: 15"});
        c.push_back({"streamed HEAD: valid declared length kept as sent",
                     make_headers({{"a", "1"}, {"content-length", "1000"}}),
                     [] { return FinalResponseBody(final_body::StreamedHead{}); }, 1000,
                     "a: 1|content-length: 1000"});
        c.push_back({"streamed HEAD: no length when none declared", make_headers({{"a", "1"}}),
                     [] { return FinalResponseBody(final_body::StreamedHead{}); }, std::nullopt,
                     "a: 1"});
        c.push_back({"streamed HEAD: a repeated declaration is removed",
                     make_headers({{"content-length", "9"}, {"a", "1"}, {"content-length", "9"}}),
                     [] { return FinalResponseBody(final_body::StreamedHead{}); }, std::nullopt,
                     "a: 1"});
        c.push_back({"streamed HEAD: an unparsable declaration is removed",
                     make_headers({{"content-length", "abc"}}),
                     [] { return FinalResponseBody(final_body::StreamedHead{}); }, std::nullopt,
                     ""});
        return c;
    }();
    for (const auto& c : cases) {
        // The scan has to be taken from the same header list, because the length rule relies on it
        // to know what was declared.
        ResponseStart start{200, c.headers, inspect_response_headers(c.headers)};
        EXPECT_EQ(start.canonicalize_for_final_body(c.body()), c.stated) << c.name;
        EXPECT_EQ(render(start.headers), c.expected) << c.name;
        // The scan must follow the rewrite of the list. For a removed declaration it has to say
        // none and not stay invalid, so that later readers of the scan see what the head really
        // states.
        EXPECT_EQ(start.scan.content_length, c.stated ? DeclaredContentLength::valid(*c.stated)
                                                      : DeclaredContentLength::none())
            << c.name;
        // A transport that states the length itself states the same without the rewrite.
        ResponseStart untouched{200, c.headers, inspect_response_headers(c.headers)};
        EXPECT_EQ(untouched.final_length(c.body()), c.stated) << c.name;
    }
}

// The length a head states, by status: statuses without content keep the application's
// declaration (1xx and 204 state none at all), the others state the body's length. A
// transport whose head is the list (HTTP/2) sends exactly what settle_final_length left in
// it: the declaration of a 304 as sent, no field at all for a 204.
TEST(ResponseStart, StatedLengthByStatus) {
    struct Case {
        const char* name;
        std::uint16_t status;
        const char* declared;  // nullptr: no content-length field
        std::uint64_t body_length;
        // The two columns separate a complete response, whose body length is known, from the head
        // of a streamed one, which has only the declaration to go by. With 3 declared and a body
        // of 10 bytes the first states 10 and the second 3.
        std::optional<std::uint64_t> final_length;     // settle_final_length
        std::optional<std::uint64_t> streamed_length;  // declared_head_length
    };
    // For 304 the declaration wins even over the body's 0, so 7 stays 7, and nothing is invented
    // when it is missing or unparsable. 204 and 1xx drop any declaration, a 0 included. 205
    // follows the ordinary rule: the complete response states the real 0, the streamed head the
    // declared 5.
    const Case cases[] = {
        {"200 declared too short", 200, "3", 10, 10, 3},
        {"200 undeclared", 200, nullptr, 10, 10, std::nullopt},
        {"200 unparsable", 200, "x", 4, 4, std::nullopt},
        {"304 keeps its declaration", 304, "7", 0, 7, 7},
        {"304 undeclared states none", 304, nullptr, 0, std::nullopt, std::nullopt},
        {"304 with an unparsable declaration states none", 304, "ten", 0, std::nullopt,
         std::nullopt},
        {"204 states none even when declared", 204, "5", 0, std::nullopt, std::nullopt},
        {"204 declared 0 states none", 204, "0", 0, std::nullopt, std::nullopt},
        {"199 states none", 199, "5", 0, std::nullopt, std::nullopt},
        {"100 states none", 100, nullptr, 0, std::nullopt, std::nullopt},
        {"205 is an ordinary status", 205, "5", 0, 0, 5},
    };
    for (const Case& c : cases) {
        ResponseHeaders headers =
            c.declared ? make_headers({{"content-length", c.declared}}) : ResponseHeaders{};
        ResponseStart start{c.status, headers, inspect_response_headers(headers)};
        EXPECT_EQ(start.declared_head_length(), c.streamed_length) << c.name;
        // Taken before any settling call, so that the comparison below can show that final_length
        // left the list alone. That comparison has to stay ahead of settle_final_length on
        // `start`, which may rewrite the list.
        const std::string before = render(start.headers);
        const FinalResponseBody body = final_body::File{c.body_length, OpenedFile()};
        // final_length states the same without touching the list, for a sent body and for
        // a HEAD answer alike.
        EXPECT_EQ(start.final_length(body), c.final_length) << c.name;
        // Compared with a settled copy and not with the row's final_length, because a HEAD answer
        // can state another number than the body: with 3 declared and 10 counted, the valid 3 is
        // kept for HEAD, while the file of 10 bytes states 10.
        const FinalResponseBody head_answer = final_body::HeadLength{c.body_length};
        ResponseStart settled = start;
        EXPECT_EQ(start.final_length(head_answer), settled.settle_final_length(head_answer))
            << c.name;
        // A streamed HEAD answer states what a streamed head states.
        EXPECT_EQ(start.final_length(final_body::StreamedHead{}), c.streamed_length) << c.name;
        EXPECT_EQ(render(start.headers), before) << c.name << ": final_length rewrote the list";
        // Copied before `start` is settled for a complete body. Settling first would replace a
        // declared 3 by 10, and the streamed check further down would no longer see the
        // application's declaration.
        ResponseStart streamed = start;
        EXPECT_EQ(start.settle_final_length(body), c.final_length) << c.name;
        // Rows with other statuses skip this block; their header text after settling is covered by
        // the table for final bodies. Here the text has to be the application's own field or
        // nothing.
        if (status_has_no_content(c.status)) {
            // Never the body's length, nor a 0 for a declaration that states none.
            const std::string stated =
                c.final_length ? "content-length: " + std::string(c.declared) : "";
            EXPECT_EQ(render(start.headers), stated) << c.name;
            EXPECT_EQ(start.scan.content_length, c.final_length
                                                     ? DeclaredContentLength::valid(*c.final_length)
                                                     : DeclaredContentLength::none())
                << c.name;
        }
        // The head of a streamed body states the declaration, and the list says the same.
        EXPECT_EQ(streamed.settle_declared_length(), c.streamed_length) << c.name;
        // `declared` is turned into a string only when a length is expected, since building one
        // from nullptr is undefined. A row may therefore expect a streamed length only if it
        // declares one.
        const std::string streamed_stated =
            c.streamed_length ? "content-length: " + std::string(c.declared) : "";
        EXPECT_EQ(render(streamed.headers), streamed_stated) << c.name;
    }
}

// A HEAD answer goes out once nothing more is ready and its head is known: the head a GET
// would get, without waiting for a body the application may stream for ever.
TEST(ResponseController, HeadIsAnsweredOnceItsHeadIsKnown) {
    struct Case {
        Scenario setup;
        std::string actions;  // of answer_head_now; empty when it answers nothing
        S state;
    };
    // Before any body piece the answer carries a count of 0 and needs a declared length or a
    // status without content. Once a piece has come, the answer is a streamed one: after
    // streaming()'s single byte the head states no length, because the count so far would be wrong
    // for the whole body. Where trailers were promised and the body has ended, the head is already
    // out, so only a finish remains.
    const std::vector<Case> cases = {
        {head(not_started()), "", S::NotStarted},
        // Without a declared length the head depends on the body still to come.
        {head(started()), "", S::Started},
        {head({"declared", false, {start_declaring("1000")}}),
         "final(200 [content-length: 1000] head:0)", S::HeadAnswered},
        {head({"declared 0", false, {start_declaring("0")}}),
         "final(200 [content-length: 0] head:0)", S::HeadAnswered},
        {head({"304", false, {start(false, {}, 304)}}), "final(304 head:0)", S::HeadAnswered},
        // A streamed body has no length yet: none is stated, unless one was declared.
        {head(streaming()), "final(200 [x: 1] head:streamed)", S::HeadAnswered},
        {head({"declared, streaming", false, {start_declaring("9"), body("a", true)}}),
         "final(200 [content-length: 9] head:streamed)", S::HeadAnswered},
        // Trailers promised: the answer does not wait for them either.
        {head({"declared, trailers", false, {start_declaring("9", true)}}),
         "final(200 [content-length: 9] head:0)", S::HeadAnswered},
        {head(awaiting()), "finish", S::HeadAnswered},
        {head(complete()), "", S::Complete},
        {head_answered(), "", S::HeadAnswered},
        // Only HEAD is answered before the application's events say so.
        {{"GET declared", false, {start_declaring("1000")}}, "", S::Started},
        {streaming(), "", S::Streaming},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.setup.name) + (c.setup.is_head ? " (HEAD)" : "");
        ResponseActionList actions;
        ResponseController controller = prepare(c.setup, true, actions);
        // The return value must agree with the list: true exactly when an action was emitted. A
        // driver can then rely on it to tell an answer from "still waiting".
        EXPECT_EQ(controller.answer_head_now(actions), !c.actions.empty()) << name;
        EXPECT_EQ(describe(actions), c.actions) << name;
        EXPECT_EQ(controller.state(), c.state) << name;
    }
}

// A HEAD handler that declares the length a GET would have and sends no body keeps it,
// whether it sends an empty body or none at all.
TEST(ResponseController, HeadResponseKeepsTheDeclaredLength) {
    // The two ways end in different calls: an empty body completes the response while its event is
    // handled, and without a body it is finalize that does so. Both must produce the same single
    // final response.
    for (bool sends_empty_body : {true, false}) {
        ResponseController controller(true, false);
        ResponseActionList actions;
        ASSERT_TRUE(
            apply(controller, actions, start(false, make_headers({{"content-length", "1000"}}))));
        if (sends_empty_body) {
            ASSERT_TRUE(apply(controller, actions, body("")));
        } else {
            ASSERT_TRUE(controller.finalize(actions, {}));
        }
        ASSERT_EQ(actions.size(), 1u);
        auto& response = std::get<response_action::FinalResponse>(*actions.front());
        // The controller hands over the head together with a body count of 0, and the length rule
        // is applied here as a transport would do it. The valid declaration has to win over the
        // count, or the client would read a length of 0 instead of 1000.
        EXPECT_EQ(response.start.canonicalize_for_final_body(response.body), 1000u);
        EXPECT_EQ(render(response.start.headers), "content-length: 1000");
    }
}

}  // namespace
}  // namespace velmor::http
