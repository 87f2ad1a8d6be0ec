/*
 * Checks the server's side of the WebSocket opening handshake, from the client's request to the
 * bytes of the 101 answer. Table-driven tests cover the choice of a compression offer, the refusal
 * of an upgrade request, and the subprotocol and headers an application accepts with. One test
 * takes a negotiated window on to a real compressor and reads the output with a separate zlib
 * stream limited to that window. The last two tests join the steps: complete_accept_headers checks
 * the accept and builds the header list, which write_accept_head then turns into the response
 * head.
 */
#include "websocket/session/handshake.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "websocket/deflate.hpp"

namespace velmor::websocket {
namespace {

// The start of the answer to an accepted offer. Both no_context_takeover parameters are in it even
// when the client offered neither; an agreed server window is appended after it.
constexpr std::string_view base_answer =
    "permessage-deflate; server_no_context_takeover; client_no_context_takeover";

// Turns a result into a value that a table can hold: nothing for success, otherwise the kind. A
// failed result passed here is expected to carry a WebSocketError.
std::optional<WebSocketErrorKind> error_kind(const VoidResult& r) {
    if (r) {
        return std::nullopt;
    }
    return r.error().get_if<WebSocketError>()->kind;
}

// ---- permessage-deflate negotiation (RFC 7692 §5, §7.1) -------------------------------

TEST(DeflateNegotiation, HonoursOrDeclinesEachOffer) {
    struct Case {
        const char* name;
        // One element for each header field; an element may itself list several offers, separated
        // by commas.
        std::vector<std::string_view> headers;
        std::optional<std::string> answer;  // nothing: declined
    };
    // A std::string, because the cases append to it with +, which a string_view does not offer
    // here.
    const std::string base(base_answer);
    // Offers are tried in order, and a declined one does not end the search:
    // server_max_window_bits=16 is outside 8 to 15, so the next offer, with 11, is answered. A
    // grammar fault costs the rest of its own header only: "x-foo; =1, permessage-deflate" yields
    // nothing, while the offer in the header after "x-foo;;" still counts. The client's window is
    // checked for range but does not appear in the answer; the server's does.
    const std::vector<Case> cases = {
        {"bare offer", {"permessage-deflate"}, base},
        {"no offer", {}, std::nullopt},
        {"other extension only", {"x-webkit-deflate-frame"}, std::nullopt},
        {"name in mixed case after another",
         {"x-foo, PerMessage-Deflate; client_max_window_bits"},
         base},
        {"longer name is not the extension", {"permessage-deflate-x"}, std::nullopt},
        {"both no_context_takeover offered",
         {"permessage-deflate; server_no_context_takeover; client_no_context_takeover"},
         base},
        {"spaces around separators", {"permessage-deflate ;\tclient_no_context_takeover "}, base},
        // RFC 7692 §7.1.2.2: a client bound on its own window; the 15-bit inflater reads it.
        {"client window 8", {"permessage-deflate; client_max_window_bits=8"}, base},
        {"client window 15", {"permessage-deflate; client_max_window_bits=15"}, base},
        {"client window 7", {"permessage-deflate; client_max_window_bits=7"}, std::nullopt},
        {"client window 16", {"permessage-deflate; client_max_window_bits=16"}, std::nullopt},
        // RFC 7692 §7.1.2.1: the server's window is bounded and the answer names the value.
        {"server window 15",
         {"permessage-deflate; server_max_window_bits=15"},
         base + "; server_max_window_bits=15"},
        {"server window 10",
         {"permessage-deflate; server_max_window_bits=10"},
         base + "; server_max_window_bits=10"},
        {"server window 8",
         {"permessage-deflate; server_max_window_bits=8"},
         base + "; server_max_window_bits=8"},
        {"server window quoted",
         {"permessage-deflate; server_max_window_bits=\"12\""},
         base + "; server_max_window_bits=12"},
        {"server window 7", {"permessage-deflate; server_max_window_bits=7"}, std::nullopt},
        {"server window 16", {"permessage-deflate; server_max_window_bits=16"}, std::nullopt},
        {"server window leading zero",
         {"permessage-deflate; server_max_window_bits=09"},
         std::nullopt},
        {"server window without value",
         {"permessage-deflate; server_max_window_bits"},
         std::nullopt},
        {"server window not a number",
         {"permessage-deflate; server_max_window_bits=1a"},
         std::nullopt},
        {"repeated parameter",
         {"permessage-deflate; server_no_context_takeover; server_no_context_takeover"},
         std::nullopt},
        {"repeated window",
         {"permessage-deflate; client_max_window_bits; client_max_window_bits=9"},
         std::nullopt},
        {"no_context_takeover with a value",
         {"permessage-deflate; client_no_context_takeover=1"},
         std::nullopt},
        {"unknown parameter", {"permessage-deflate; mux"}, std::nullopt},
        {"declined offer falls back to the next",
         {"permessage-deflate; server_max_window_bits=16, permessage-deflate; "
          "server_max_window_bits=11"},
         base + "; server_max_window_bits=11"},
        {"first acceptable offer wins",
         {"permessage-deflate; server_max_window_bits=9, permessage-deflate"},
         base + "; server_max_window_bits=9"},
        {"offer in a later header", {"x-foo", "permessage-deflate; client_max_window_bits"}, base},
        {"quoted comma does not split",
         {"x-foo; a=\"1, permessage-deflate\", permessage-deflate; server_max_window_bits=9"},
         base + "; server_max_window_bits=9"},
        {"grammar fault ends the header", {"x-foo; =1, permessage-deflate"}, std::nullopt},
        {"grammar fault leaves later headers", {"x-foo;;", "permessage-deflate"}, base},
        {"unterminated quote", {"permessage-deflate; server_max_window_bits=\"9"}, std::nullopt},
        {"empty list elements", {" , ,permessage-deflate,"}, base},
    };
    for (const auto& c : cases) {
        auto agreement = negotiate_per_message_deflate(c.headers);
        // Must stop the test on a mismatch: the comparison below dereferences c.answer, which is
        // empty for a declined offer.
        ASSERT_EQ(agreement.has_value(), c.answer.has_value()) << c.name;
        if (agreement) {
            EXPECT_EQ(agreement->response_value(), *c.answer) << c.name;
        }
    }
}

// Raw inflate with a peer's window of `bits`, as the client would after agreeing to it.
// zlib checks a distance against its window only when the distance reaches back before
// the current output call, so the output is taken in small steps.
std::optional<std::vector<std::uint8_t>> inflate_with_window(std::span<const std::uint8_t> data,
                                                             int bits) {
    z_stream z{};
    // Negative bits select raw deflate, without the zlib header and checksum, which is what a
    // message carries. The window is 2^bits bytes.
    if (inflateInit2(&z, -bits) != Z_OK) {
        ADD_FAILURE() << "inflateInit2 " << bits;
        return std::nullopt;
    }
    std::vector<std::uint8_t> in(data.begin(), data.end());
    // The sender strips this tail from the end of a message, so a receiver has to put it back
    // before inflating.
    in.insert(in.end(), kDeflateSyncTail.begin(), kDeflateSyncTail.end());
    std::vector<std::uint8_t> out;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.size());
    // Well below the smallest window tested (8 bits, 256 bytes), so that a long distance reaches
    // back before the current call and is checked.
    std::uint8_t step[16];
    int ret = Z_OK;
    // A full step means that zlib may still hold output although the input is used up, so the loop
    // goes round again. If nothing was left, that extra call returns Z_BUF_ERROR and adds no
    // bytes.
    while (ret == Z_OK && (z.avail_in > 0 || z.avail_out == 0)) {
        z.next_out = step;
        z.avail_out = sizeof step;
        ret = inflate(&z, Z_SYNC_FLUSH);
        // avail_out is the unused part of the step, so a last call that leaves 6 of 16 adds 10
        // bytes.
        out.insert(out.end(), step, step + (sizeof step - z.avail_out));
    }
    inflateEnd(&z);
    // Z_BUF_ERROR only means that there was no more progress to make, as above. A distance beyond
    // the window gives Z_DATA_ERROR and so ends here.
    if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
        return std::nullopt;
    }
    return out;
}

TEST(DeflateNegotiation, CompressorStaysInsideTheAgreedWindow) {
    // A random 3 KB block sent twice: zlib's 32 KB window copies the second half from 3 KB
    // back, which a peer with a smaller window cannot read.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> block(3000);
    for (auto& b : block) {
        // Sixteen different letters need about 4 bits each, so the message shrinks even when the
        // window is too small to find the repeat. Without that, the compressor could return no
        // output for the small windows. The fixed seed keeps the block the same from run to run.
        b = static_cast<std::uint8_t>(rng() % 16 + 'a');
    }
    std::vector<std::uint8_t> message = block;
    message.insert(message.end(), block.begin(), block.end());

    // Up to 11 bits (2048 bytes) the window is smaller than the 3000-byte distance between the
    // copies; from 12 bits (4096) it is larger. Both sides of that edge are covered.
    for (std::uint8_t bits : {8, 9, 10, 11, 12, 15}) {
        const std::string offer =
            "permessage-deflate; server_max_window_bits=" + std::to_string(bits);
        // Holds a view into offer, which therefore has to stay alive until the negotiation is
        // done.
        const std::vector<std::string_view> headers = {offer};
        auto agreement = negotiate_per_message_deflate(headers);
        ASSERT_TRUE(agreement) << offer;
        auto mode = PerMessageDeflateEnabled::create(*agreement);
        ASSERT_TRUE(mode) << int(bits);
        auto out = mode->compressor.compress_message(message);
        ASSERT_TRUE(out && out->has_value()) << int(bits);
        // The reader gets just the agreed window, so a copy from further back fails here even
        // though a 15-bit reader would accept it.
        auto inflated = inflate_with_window((*out)->span(), bits);
        ASSERT_TRUE(inflated) << "window " << int(bits);
        EXPECT_EQ(*inflated, message) << int(bits);
    }
    // The test can fail: the unbounded compressor's output is refused by a small window.
    auto wide = PerMessageDeflateEnabled::create();
    ASSERT_TRUE(wide);
    auto out = wide->compressor.compress_message(message);
    ASSERT_TRUE(out && out->has_value());
    // 10 bits give 1024 bytes, too few for a copy from 3000 bytes back.
    EXPECT_FALSE(inflate_with_window((*out)->span(), 10));
}

// ---- Refusals before the application is asked (RFC 6455 §4.2.1, §4.4) ----------------

TEST(UpgradeRequestCheck, RefusesWhatTheHandshakeCannotAnswer) {
    using R = std::optional<UpgradeRefusal>;
    struct Case {
        const char* name;
        // Filled by position. As the cases show, the flags stand for an allowed method, a
        // supported version, HTTP/1 rather than HTTP/2, a key, and a second key; then come the
        // number of subprotocols and their total bytes. A case that leaves out the last two passes
        // those limits.
        UpgradeFacts facts;
        R expected;
    };
    // Where two faults meet, the version decides: with a wrong method or too many subprotocols as
    // well, the answer is still UnsupportedVersion. A missing key is a fault in HTTP/1 only, but
    // the subprotocol limits hold for both protocols. The limits themselves are allowed, and one
    // more is refused.
    const std::vector<Case> cases = {
        {"valid", {true, true, true, true, false}, R{}},
        {"version 8", {true, false, true, true, false}, UpgradeRefusal::UnsupportedVersion},
        {"version wins over method",
         {false, false, true, true, false},
         UpgradeRefusal::UnsupportedVersion},
        {"POST", {false, true, true, true, false}, UpgradeRefusal::BadRequest},
        {"no key", {true, true, true, false, false}, UpgradeRefusal::BadRequest},
        {"second key", {true, true, true, true, true}, UpgradeRefusal::BadRequest},
        {"HTTP/2 has no key", {true, true, false, false, false}, R{}},
        {"as many subprotocols as may be",
         {true, true, true, true, false, kMaxRequestedSubprotocols, kMaxRequestedSubprotocolBytes},
         R{}},
        {"one subprotocol more",
         {true, true, true, true, false, kMaxRequestedSubprotocols + 1, 200},
         UpgradeRefusal::BadRequest},
        {"one subprotocol byte more",
         {true, true, true, true, false, 2, kMaxRequestedSubprotocolBytes + 1},
         UpgradeRefusal::BadRequest},
        {"HTTP/2 counts them alike",
         {true, true, false, false, false, kMaxRequestedSubprotocols + 1, 200},
         UpgradeRefusal::BadRequest},
        {"version wins over subprotocols",
         {true, false, true, true, false, kMaxRequestedSubprotocols + 1, 200},
         UpgradeRefusal::UnsupportedVersion},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_upgrade_request(c.facts), c.expected) << c.name;
    }
    EXPECT_EQ(refusal_status(UpgradeRefusal::UnsupportedVersion), 426);
    EXPECT_EQ(refusal_status(UpgradeRefusal::BadRequest), 400);
    auto headers = refusal_headers(UpgradeRefusal::UnsupportedVersion);
    // A 426 answer names the version the server speaks, so that the client can try again with it;
    // a 400 has nothing to add.
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].name.view(), "sec-websocket-version");
    EXPECT_EQ(headers[0].value.view(), "13");
    EXPECT_TRUE(refusal_headers(UpgradeRefusal::BadRequest).empty());
}

// ---- The application's accept ---------------------------------------------------------

TEST(AcceptChecks, SubprotocolMustBeOneTheClientListed) {
    using K = std::optional<WebSocketErrorKind>;
    const std::vector<Bytes> requested = {Bytes::copy_from("chat"), Bytes::copy_from("v2.json")};
    struct Case {
        const char* name;
        std::vector<Bytes> requested;
        // No value means that the application chose no subprotocol, which passes. An empty string
        // is a choice, and an error of its own kind.
        std::optional<std::string_view> chosen;
        K expected;
    };
    // The choice must equal a whole listed name, case included: with "chat" listed, "Chat", "cha"
    // and "chats" are all refused.
    const std::vector<Case> cases = {
        {"none chosen", requested, std::nullopt, K{}},
        {"none chosen, none requested", {}, std::nullopt, K{}},
        {"first", requested, "chat", K{}},
        {"second", requested, "v2.json", K{}},
        {"empty", requested, "", WebSocketErrorKind::EmptySubprotocol},
        {"other case", requested, "Chat", WebSocketErrorKind::SubprotocolNotRequested},
        {"prefix", requested, "cha", WebSocketErrorKind::SubprotocolNotRequested},
        {"longer", requested, "chats", WebSocketErrorKind::SubprotocolNotRequested},
        {"none requested", {}, "chat", WebSocketErrorKind::SubprotocolNotRequested},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_kind(validate_accepted_subprotocol(c.requested, c.chosen)), c.expected)
            << c.name;
    }
}

TEST(AcceptChecks, HeadersMustNotNameWhatTheServerSets) {
    struct Case {
        const char* name;
        std::string_view header;
        bool refused;
    };
    // Here case is ignored, but the whole name has to match: "Sec-WebSocket-Extensions" is
    // refused, "sec-websocket-protocols" is not. A leading colon is enough for a refusal.
    const std::vector<Case> cases = {
        {"ordinary", "x-session", false},
        {"empty name passed over", "", false},
        {"pseudo header", ":status", true},
        {"protocol", "sec-websocket-protocol", true},
        {"extensions mixed case", "Sec-WebSocket-Extensions", true},
        {"accept key is allowed", "sec-websocket-accept", false},
        {"longer name", "sec-websocket-protocols", false},
    };
    for (const auto& c : cases) {
        // The header under test comes second, so a check that looked at the first one only would
        // be caught.
        const ResponseHeaders headers = {
            ResponseHeader::from_static("x-first", "1"),
            ResponseHeader::from_static(c.header, "v"),
        };
        const auto kind = error_kind(validate_accept_headers(headers));
        EXPECT_EQ(kind.has_value(), c.refused) << c.name;
        if (kind) {
            EXPECT_EQ(*kind, WebSocketErrorKind::AcceptReservedHeaders) << c.name;
        }
    }
}

// Puts the list into one string, so that a single comparison covers names, values, order and
// count. The bar closes each header.
std::string render(std::span<const ResponseHeader> headers) {
    std::string out;
    for (const auto& h : headers) {
        out += std::string(h.name.view()) + ": " + std::string(h.value.view()) + "|";
    }
    return out;
}

TEST(AcceptAnswer, CompletesHeadersInOrderAndWritesThe101Head) {
    ServerConfig config;
    config.server_header = true;
    // A date would change from run to run and break the exact comparisons below.
    config.date_header = false;
    const std::vector<Bytes> requested = {Bytes::copy_from("chat")};
    // The last two are framing headers: they pass through completion and are left out only when
    // the head is written.
    ResponseHeaders app = {ResponseHeader::from_static("x-session", "7"),
                           ResponseHeader::from_static("content-length", "0"),
                           ResponseHeader::from_static("connection", "keep-alive")};
    auto completed = complete_accept_headers(requested, "chat", std::move(app),
                                             DeflateAgreement{10, true}, config);
    ASSERT_TRUE(completed);
    // The application's headers keep their order and come first, then the subprotocol, the
    // extension answer and the server header. The 10 in the agreement shows up as
    // server_max_window_bits=10.
    EXPECT_EQ(render(*completed),
              "x-session: 7|content-length: 0|connection: keep-alive|"
              "sec-websocket-protocol: chat|sec-websocket-extensions: "
              "permessage-deflate; server_no_context_takeover; client_no_context_takeover; "
              "server_max_window_bits=10|server: velmor|");

    // RFC 6455 §1.3's key and answer; the server writes the framing headers itself.
    const std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==";
    http::HeadBuffer head;
    write_accept_head(
        head,
        std::span<const std::uint8_t, 24>(reinterpret_cast<const std::uint8_t*>(key.data()), 24),
        *completed);
    // Neither content-length nor the application's "connection: keep-alive" is here: the head has
    // its own Connection: Upgrade, and a second value would contradict it. The accept value is the
    // base64 of a 20-byte SHA-1 digest, hence 28 characters.
    EXPECT_EQ(head.view(),
              "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nx-session: 7\r\n"
              "sec-websocket-protocol: chat\r\nsec-websocket-extensions: permessage-deflate; "
              "server_no_context_takeover; client_no_context_takeover; "
              "server_max_window_bits=10\r\nserver: velmor\r\n\r\n");
}

TEST(AcceptAnswer, BareAcceptIsTheFourLinesAndRefusalsLeaveNoHeaders) {
    ServerConfig config;
    config.server_header = false;
    config.date_header = false;
    auto completed = complete_accept_headers({}, std::nullopt, {}, std::nullopt, config);
    ASSERT_TRUE(completed);
    // With no subprotocol, no compression and both server options off, completion adds nothing of
    // its own.
    EXPECT_TRUE(completed->empty());
    const std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==";
    http::HeadBuffer head;
    write_accept_head(
        head,
        std::span<const std::uint8_t, 24>(reinterpret_cast<const std::uint8_t*>(key.data()), 24),
        *completed);
    EXPECT_EQ(head.view(),
              "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");

    // The subprotocol is checked before the headers.
    ResponseHeaders reserved = {ResponseHeader::from_static("sec-websocket-protocol", "x")};
    // This call has two faults, an unlisted subprotocol and a reserved header, so the error kind
    // shows which check runs first. The list is passed without std::move because the next call
    // uses it again.
    auto refused = complete_accept_headers({}, "x", reserved, std::nullopt, config);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().get_if<WebSocketError>()->kind,
              WebSocketErrorKind::SubprotocolNotRequested);
    // With no subprotocol chosen the first check passes, and the same headers are now what is
    // refused.
    auto refused_headers =
        complete_accept_headers({}, std::nullopt, reserved, std::nullopt, config);
    ASSERT_FALSE(refused_headers);
    EXPECT_EQ(refused_headers.error().get_if<WebSocketError>()->kind,
              WebSocketErrorKind::AcceptReservedHeaders);
}

}  // namespace
}  // namespace velmor::websocket
