/*
 * Feeds whole request heads, written as text, to parse_request_head and checks what comes out: a
 * parsed request, a refusal with a status, or an error, and whether an interim 100 is due before
 * it. Most tests are tables of heads whose outcome is folded into one string, so a row can state
 * all of this at once; the others look into the parsed request. Many rows break more than one rule
 * on purpose, which fixes the order of the checks: line length, version, field count, field rules,
 * and the target with its Host last.
 */
#include "h1/request_parser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmor::h1 {
namespace {

using Tag = RequestKind::Tag;

// Without explicit limits the defaults of HeadLimits apply; a test that names one limit leaves the
// others at their defaults.
HeadParseOutcome parse(const std::string& head, HeadLimits limits = {}) {
    return parse_request_head(Bytes::copy_from(head), limits);
}

// "served", "400", ..., or the error text; "100 then " in front when the interim is due.
std::string summary(const HeadParseOutcome& o) {
    // The interim response is decided apart from the result, so the prefix can stand before a
    // refusal or an error as well as before a served request.
    std::string prefix = o.send_continue ? "100 then " : "";
    if (std::holds_alternative<ParsedRequest>(o.result)) {
        return prefix + "served";
    }
    if (auto* r = std::get_if<HeadRefusal>(&o.result)) {
        return prefix + std::to_string(r->status);
    }
    // Reached only when the result is neither a request nor a refusal; std::get would throw if it
    // held anything but the error.
    return prefix + std::get<VelmorError>(o.result).to_string();
}

// Each field in `fields` must bring its own CR LF, because only the request line and the closing
// empty line get theirs here. Passing "" gives a head with no fields, and so without Host.
std::string req(const std::string& line, const std::string& fields = "Host: example.com\r\n") {
    return line + "\r\n" + fields + "\r\n";
}

TEST(ParseRequestHead, RequestLineAndVersion) {
    // The line is cut at its first two spaces and the rest is the version. "GET /a b HTTP/1.1"
    // therefore has the version "b HTTP/1.1" and gets 400, while "HTTP/1.1 " still begins with
    // "HTTP/1." and gets 505 like other minor versions. With fewer than two spaces there is no
    // version to judge and the line itself is the error. Two adjacent spaces give an empty target,
    // which is then reported as a bad absolute-form target. Methods are any token, in any case.
    struct Case {
        const char* name;
        std::string head;
        const char* outcome;
    } cases[] = {
        {"HTTP/1.1", req("GET / HTTP/1.1"), "served"},
        {"HTTP/1.0", req("GET / HTTP/1.0"), "505"},
        {"HTTP/1.2", req("GET / HTTP/1.2"), "505"},
        {"HTTP/1.", req("GET / HTTP/1."), "505"},
        {"trailing space", req("GET / HTTP/1.1 "), "505"},
        {"space inside the target", req("GET /a b HTTP/1.1"), "400"},
        {"HTTP/2.0", req("GET / HTTP/2.0"), "400"},
        {"lower-case version", req("GET / http/1.1"), "400"},
        {"empty version", req("GET / "), "400"},
        {"one space", req("GET /"), "invalid HTTP/1.1 request line"},
        {"no space", req("GET"), "invalid HTTP/1.1 request line"},
        {"empty first line", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
         "invalid HTTP/1.1 request line"},
        {"empty method", req(" / HTTP/1.1"), "invalid HTTP/1.1 request method"},
        {"non-token method", req("G(T / HTTP/1.1"), "invalid HTTP/1.1 request method"},
        {"two spaces: empty target", req("GET  HTTP/1.1"),
         "invalid absolute-form HTTP/1.1 request target"},
        {"extension method", req("get / HTTP/1.1"), "served"},
        // A line end without CR is refused rather than split on.
        {"bare LF after the request line", "GET / HTTP/1.1\nHost: a\r\n\r\n", "400"},
        {"bare LF after a field", "GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n", "400"},
        {"bare LF empty line", "GET / HTTP/1.1\r\nHost: a\r\n\nX: b\r\n\r\n", "400"},
        {"bare LF first", "\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
        // A CR that does not end a line stays in it.
        {"CR before CR LF on a field", "GET / HTTP/1.1\r\nHost: a\r\nX: b\r\r\n\r\n", "served"},
        {"CR inside a field", "GET / HTTP/1.1\r\nHost: a\r\nX: b\rc\r\n\r\n", "400"},
        {"field rule failure", req("GET / HTTP/1.1", "Host: a\r\nX : b\r\n"), "400"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(summary(parse(c.head)), c.outcome) << c.name;
    }
}

TEST(ParseRequestHead, LimitsAtNAndNPlusOne) {
    // A 22-byte request line.
    const std::string line = "GET /abcdefg HTTP/1.1";
    ASSERT_EQ(line.size(), 21u);
    const std::string line22 = "GET /abcdefgh HTTP/1.1";
    EXPECT_EQ(summary(parse(req(line22), {.request_line = 10})), "414");
    // The limit counts the line without its CR LF: 22 bytes pass at 22 and fail at 21.
    EXPECT_EQ(summary(parse(req(line22), {.request_line = 22})), "served");
    EXPECT_EQ(summary(parse(req(line22), {.request_line = 21})), "414");
    // 414 comes before the version and the method are looked at.
    EXPECT_EQ(summary(parse(req("G(T / HTTP/9.9"), {.request_line = 5})), "414");

    const std::string two = "Host: a\r\nX-B: c\r\n";
    EXPECT_EQ(summary(parse(req(line, two), {.fields = 2})), "served");
    // Host counts towards the limit like any other field, so the third line is the one too many.
    EXPECT_EQ(summary(parse(req(line, two + "X-C: d\r\n"), {.fields = 2})), "431");
    // The field count is checked before the line's own rules.
    EXPECT_EQ(summary(parse(req(line, two + "X-C : d\r\n"), {.fields = 2})), "431");

    // The size covers the name, the colon, the space and the value, without CR LF: 9 + 11 = 20.
    // One more 'v' makes 21 and is refused.
    const std::string field = "X-Field: " + std::string(11, 'v');  // 20 bytes
    EXPECT_EQ(summary(parse(req(line, "Host: a\r\n" + field + "\r\n"), {.field_size = 20})),
              "served");
    EXPECT_EQ(summary(parse(req(line, "Host: a\r\n" + field + "v\r\n"), {.field_size = 20})),
              "431");
    // The version is refused before the fields are counted.
    EXPECT_EQ(summary(parse(req("GET / HTTP/1.0", two + "X-C: d\r\n"), {.fields = 2})), "505");
}

TEST(ParseRequestHead, TargetForms) {
    // Refused rows leave scheme and path null. The NUL row passes its length of 17, since a plain
    // literal would end at the NUL. Control bytes are an error of the request line in origin-form
    // but of the target in absolute-form. A Host must match the authority without regard to case
    // but with the port as written, so example.com:80 conflicts with example.com even for http.
    // Origin-form and asterisk-form need a Host; CONNECT does without one, and is given the scheme
    // http and the path "/".
    struct Case {
        const char* name;
        std::string head;
        const char* outcome;
        const char* scheme;
        const char* path;
    } cases[] = {
        {"origin", req("GET /a/b?c=d HTTP/1.1"), "served", "http", "/a/b?c=d"},
        {"origin without Host", req("GET / HTTP/1.1", ""), "400"},
        {"origin with UTF-8", req("GET /caf\xC3\xA9 HTTP/1.1"), "served", "http", "/caf\xC3\xA9"},
        {"origin not UTF-8", req("GET /caf\xE9 HTTP/1.1"), "request target was not valid UTF-8"},
        {"origin with NUL", req(std::string("GET /a\0b HTTP/1.1", 17)),
         "invalid HTTP/1.1 request line"},
        {"origin with ESC", req("GET /a\x1b HTTP/1.1"), "invalid HTTP/1.1 request line"},
        {"origin with DEL", req("GET /a\x7F HTTP/1.1"), "invalid HTTP/1.1 request line"},
        {"origin with CR", req("GET /a\rb HTTP/1.1"), "invalid HTTP/1.1 request line"},
        {"origin with TAB", req("GET /a\tb HTTP/1.1"), "invalid HTTP/1.1 request line"},
        {"asterisk", req("OPTIONS * HTTP/1.1"), "served", "http", "*"},
        {"asterisk without Host", req("OPTIONS * HTTP/1.1", ""), "400"},
        {"absolute with Host", req("GET http://example.com/x?y HTTP/1.1"), "served", "http",
         "/x?y"},
        {"absolute with Host differing in case", req("GET http://EXAMPLE.com/ HTTP/1.1"), "served",
         "http", "/"},
        {"absolute against Host with port",
         req("GET http://example.com/ HTTP/1.1", "Host: example.com:80\r\n"), "400"},
        {"absolute with port against Host without", req("GET http://example.com:80/ HTTP/1.1"),
         "400"},
        {"absolute https upper-case scheme", req("GET HTTPS://example.com HTTP/1.1"), "served",
         "https", "/"},
        {"absolute other scheme", req("GET ws+x://example.com/p HTTP/1.1"), "served", "ws+x", "/p"},
        {"absolute bare query", req("GET http://example.com?q=1 HTTP/1.1"), "served", "http",
         "/?q=1"},
        {"absolute not UTF-8", req("GET http://example.com/\xFF HTTP/1.1"),
         "request target was not valid UTF-8"},
        {"absolute with control byte in path", req("GET http://example.com/\x01 HTTP/1.1"),
         "invalid absolute-form HTTP/1.1 request target"},
        {"absolute with empty http host", req("GET http:///x HTTP/1.1"),
         "invalid absolute-form HTTP/1.1 request target"},
        {"absolute with bad host byte", req("GET http://exa\"mple/ HTTP/1.1"),
         "invalid absolute-form HTTP/1.1 request target"},
        {"absolute with bad port", req("GET http://example.com:8a/ HTTP/1.1"),
         "invalid absolute-form HTTP/1.1 request target"},
        {"absolute without authority", req("GET urn:isbn:1 HTTP/1.1"),
         "invalid absolute-form HTTP/1.1 request target"},
        {"relative path", req("GET a/b HTTP/1.1"), "invalid absolute-form HTTP/1.1 request target"},
        {"authority-form", req("CONNECT example.com:443 HTTP/1.1", "Host: example.com:443\r\n"),
         "served", "http", "/"},
        {"authority-form IPv6", req("CONNECT [::1]:443 HTTP/1.1", ""), "served", "http", "/"},
        {"authority-form without port", req("CONNECT example.com HTTP/1.1", ""),
         "invalid absolute-form HTTP/1.1 request target"},
        {"authority-form with userinfo", req("CONNECT u@example.com:1 HTTP/1.1", ""),
         "invalid absolute-form HTTP/1.1 request target"},
        {"authority-form against Host", req("CONNECT example.com:443 HTTP/1.1"), "400"},
        // The target is looked at only after the fields: a Host conflict in a body-carrying
        // request with Expect still gets the interim response first.
        {"conflict after 100",
         req("POST http://other/ HTTP/1.1",
             "Host: example.com\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"),
         "100 then 400"},
        {"no Host after 100",
         req("POST / HTTP/1.1", "Content-Length: 3\r\nExpect: 100-continue\r\n"), "100 then 400"},
        {"bad target after 100",
         req("POST a HTTP/1.1", "Host: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"),
         "100 then invalid absolute-form HTTP/1.1 request target"},
    };
    for (const auto& c : cases) {
        auto o = parse(c.head);
        // This has to stop the test on a mismatch: a head served against expectation would
        // otherwise go on to be compared with the null scheme and path of its row.
        ASSERT_EQ(summary(o), c.outcome) << c.name;
        if (auto* r = o.request()) {
            EXPECT_EQ(r->head.target.scheme_text(), c.scheme) << c.name;
            EXPECT_EQ(r->head.target.path_and_query().view(), c.path) << c.name;
        }
    }
}

// With no Host field to compare, the authority of the target becomes one. It is taken as written,
// with userinfo, upper case and port, and the missing path becomes "/".
TEST(ParseRequestHead, AbsoluteFormWithoutHostGainsOne) {
    auto o = parse(req("GET http://user@Example.com:8080 HTTP/1.1", "X-A: b\r\n"));
    auto* r = o.request();
    ASSERT_TRUE(r) << summary(o);
    EXPECT_EQ(r->head.target.path_and_query().view(), "/");
    // The added Host goes behind the fields that were sent, so X-A stays at index 0. The size is
    // asserted first because index 1 is read next.
    ASSERT_EQ(r->head.headers.size(), 2u);
    EXPECT_EQ(r->head.headers[1].name.known, KnownRequestHeaderName::Host);
    EXPECT_EQ(r->head.headers[1].value.view(), "user@Example.com:8080");
}

TEST(ParseRequestHead, ParsedRequestFacts) {
    auto o = parse(req("POST /upload HTTP/1.1",
                       "Host: a\r\nContent-Length: 12\r\nConnection: close\r\nTE: trailers\r\n"
                       "X-Forwarded-For: 1.2.3.4\r\n"));
    auto* r = o.request();
    ASSERT_TRUE(r) << summary(o);
    EXPECT_FALSE(o.send_continue);
    EXPECT_TRUE(r->head.method.is(MethodKind::Post));
    EXPECT_EQ(r->body_framing, BodyFraming::content_length(12));
    // The length is reported twice, as the framing of the body and in the head's meta data, and
    // the two must agree.
    EXPECT_EQ(r->head.meta.content_length, 12u);
    // X-Forwarded-For is the fifth field sent, after Host, Content-Length, Connection and TE, so 4
    // is its index counted from zero.
    EXPECT_EQ(r->head.meta.x_forwarded_for, 4u);
    EXPECT_TRUE(r->connection_close);
    EXPECT_TRUE(r->head.trailers_allowed);
    EXPECT_EQ(r->head.version, HttpVersion::Http11);
    EXPECT_EQ(r->kind.tag, Tag::Plain);
}

TEST(ParseRequestHead, ContinueOnlyWithABody) {
    // The interim is due only if a body is coming and the last Expect asks for it. Chunked framing
    // counts as a body and Content-Length: 0 does not. The value is matched without regard to
    // case, and a later "Expect: x" cancels the earlier 100-continue.
    struct Case {
        const char* name;
        const char* fields;
        bool send_continue;
    } cases[] = {
        {"content-length body", "Content-Length: 5\r\nExpect: 100-continue\r\n", true},
        {"chunked body", "Transfer-Encoding: chunked\r\nExpect: 100-Continue\r\n", true},
        {"no body", "Expect: 100-continue\r\n", false},
        {"content-length 0", "Content-Length: 0\r\nExpect: 100-continue\r\n", false},
        {"overridden expect", "Content-Length: 5\r\nExpect: 100-continue\r\nExpect: x\r\n", false},
    };
    for (const auto& c : cases) {
        auto o = parse(req("POST / HTTP/1.1", std::string("Host: a\r\n") + c.fields));
        // An Expect that asks for nothing usable is no reason to refuse: the request is served in
        // every row, and only the flag differs.
        ASSERT_TRUE(o.request()) << c.name;
        EXPECT_EQ(o.send_continue, c.send_continue) << c.name;
    }
}

TEST(ParseRequestHead, UpgradeClassification) {
    using websocket::UpgradeRefusal;
    using Refusal = std::optional<UpgradeRefusal>;
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // Has neither a key nor a version, so that each row can add them, leave one out or repeat one.
    const std::string ws = "Host: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    // HTTP2-Settings of one (4, 65535) record.
    const std::string settings = "HTTP2-Settings: AAQAAP__\r\n";
    // The tag says which protocol was asked for, the refusal whether its handshake holds. A
    // WebSocket request with a fault keeps its tag, and the version is judged before the method:
    // version 8 with POST gives UnsupportedVersion, version 13 with POST gives BadRequest. Without
    // "Upgrade" in Connection it is a plain request and no refusal is set. For h2c, Connection
    // must also name HTTP2-Settings and the field itself must be there; if either is missing, the
    // request is served as plain rather than refused.
    struct Case {
        const char* name;
        std::string line;
        std::string fields;
        Tag tag;
        Refusal refusal;  // the WebSocket handshake's, which the connection answers
    } cases[] = {
        {"websocket", "GET /ws HTTP/1.1", ws + key + "Sec-WebSocket-Version: 13\r\n",
         Tag::WebSocket, Refusal{}},
        {"version 8", "GET /ws HTTP/1.1", ws + key + "Sec-WebSocket-Version: 8\r\n", Tag::WebSocket,
         UpgradeRefusal::UnsupportedVersion},
        {"no version", "GET /ws HTTP/1.1", ws + key, Tag::WebSocket,
         UpgradeRefusal::UnsupportedVersion},
        {"version 8 and POST", "POST /ws HTTP/1.1", ws + key + "Sec-WebSocket-Version: 8\r\n",
         Tag::WebSocket, UpgradeRefusal::UnsupportedVersion},
        {"POST", "POST /ws HTTP/1.1", ws + key + "Sec-WebSocket-Version: 13\r\n", Tag::WebSocket,
         UpgradeRefusal::BadRequest},
        {"no key", "GET /ws HTTP/1.1", ws + "Sec-WebSocket-Version: 13\r\n", Tag::WebSocket,
         UpgradeRefusal::BadRequest},
        {"malformed key", "GET /ws HTTP/1.1",
         ws + "Sec-WebSocket-Key: short\r\nSec-WebSocket-Version: 13\r\n", Tag::WebSocket,
         UpgradeRefusal::BadRequest},
        {"two keys", "GET /ws HTTP/1.1", ws + key + key + "Sec-WebSocket-Version: 13\r\n",
         Tag::WebSocket, UpgradeRefusal::BadRequest},
        {"keep-alive, Upgrade and WebSocket", "GET /ws HTTP/1.1",
         "Host: a\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n" + key +
             "Sec-WebSocket-Version: 13\r\n",
         Tag::WebSocket, Refusal{}},
        {"websocket without Connection upgrade", "GET /ws HTTP/1.1",
         "Host: a\r\nUpgrade: websocket\r\n" + key + "Sec-WebSocket-Version: 13\r\n", Tag::Plain,
         Refusal{}},
        {"h2c", "GET / HTTP/1.1",
         "Host: a\r\nUpgrade: h2c\r\nConnection: Upgrade, HTTP2-Settings\r\n" + settings, Tag::H2c,
         Refusal{}},
        {"h2c without the http2-settings token", "GET / HTTP/1.1",
         "Host: a\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" + settings, Tag::Plain, Refusal{}},
        {"h2c without HTTP2-Settings", "GET / HTTP/1.1",
         "Host: a\r\nUpgrade: h2c\r\nConnection: Upgrade, HTTP2-Settings\r\n", Tag::Plain,
         Refusal{}},
    };
    for (const auto& c : cases) {
        auto o = parse(req(c.line, c.fields));
        auto* r = o.request();
        // A failed handshake is still a parsed request, so even rows with a refusal must pass this
        // before their kind is read.
        ASSERT_TRUE(r) << c.name << ": " << summary(o);
        EXPECT_EQ(r->kind.tag, c.tag) << c.name;
        EXPECT_EQ(r->kind.websocket_refusal, c.refusal) << c.name;
    }

    auto o = parse(req("GET /ws HTTP/1.1", ws + key + "Sec-WebSocket-Version: 13\r\n" +
                                               "Sec-WebSocket-Extensions: permessage-deflate\r\n"));
    ASSERT_TRUE(o.request());
    // The extension offer is noted in the head's meta data, apart from the kind that holds the
    // handshake's verdict.
    EXPECT_TRUE(o.request()->head.meta.permessage_deflate_offered);

    o = parse(req("GET / HTTP/1.1",
                  "Host: a\r\nUpgrade: h2c\r\nConnection: Upgrade, HTTP2-Settings\r\n" + settings));
    ASSERT_TRUE(o.request());
    // The settings are already decoded when the head has been parsed: 65535 is the value of the
    // one record in the field.
    EXPECT_EQ(o.request()->kind.h2c_settings.initial_window_size, 65535u);
}

}  // namespace
}  // namespace velmor::h1
