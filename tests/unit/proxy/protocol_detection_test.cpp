/*
 * Tests the two scanners that look at the first bytes of a connection: detect_protocol chooses
 * between HTTP/1.1 and HTTP/2, and read_h2_preface accepts the HTTP/2 preface alone. Both look at
 * the bytes buffered so far and answer with a result, an error or a ReadMore. The table tests feed
 * whole streams through run_reader under many segmentations, since the answer must not depend on
 * how the bytes were cut; the others call a scanner once on a fixed buffer.
 */
#include "proxy/protocol_detection.hpp"

#include <gtest/gtest.h>

#include <string>

#include "reader_sim.hpp"

namespace velmor::proxy {
namespace {

using testing::all_splits;
using testing::run_reader;
using testing::SegmentedStream;
using testing::span_of;
using K = ProxyErrorKind;

const std::string kPreface(kH2Preface);
// The length is explicit because the first byte is zero: without it the string would end there and
// be empty.
const std::string kSettings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);

// The first 14 bytes, "PRI * HTTP/2.0", are the dividing line. A stream that differs within them
// is HTTP/1.1, as "PRI * HTTP/1.1" is at its 12th byte; one that matches them and differs later is
// a BadPreface.
TEST(DetectProtocol, ReaderAtEverySplit) {
    using Outcome = std::variant<DetectedProtocol, ProxyErrorKind>;
    const std::string post = "POST /upload HTTP/1.1\r\nHost: a\r\n\r\n";
    struct Case {
        std::string stream;
        Outcome expected;
        std::string rest;  // after the consumed preface, or everything for HTTP/1.1
        const char* what;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", DetectedProtocol::Http1, "GET / HTTP/1.1\r\n\r\n", "GET"},
        {kPreface + kSettings, DetectedProtocol::Http2, kSettings, "preface then SETTINGS"},
        {kPreface, DetectedProtocol::Http2, "", "preface alone"},
        {post, DetectedProtocol::Http1, post, "starts with P, not the preface"},
        {"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", K::BadPreface, "", "preface start, wrong rest"},
        {"PRI * HTTP/2.0 and more bytes", K::BadPreface, "", "preface start, wrong rest"},
        {"PRI * HTTP/1.1\r\n\r\nSM\r\n\r\n", DetectedProtocol::Http1,
         "PRI * HTTP/1.1\r\n\r\nSM\r\n\r\n", "differs inside the first 14 bytes"},
        {"PR", K::ClosedInDetection, "", "closed after PR"},
        {"PRI * HTTP/2.0\r\n", K::ClosedInDetection, "", "closed inside the preface"},
        {"PUT / HTTP/1.1\r\n\r\n", DetectedProtocol::Http1, "PUT / HTTP/1.1\r\n\r\n",
         "short request starting with P"},
        {"P", K::ClosedInDetection, "", "closed after P"},
        {"", K::ClosedBeforeRequest, "", "closed before any byte"},
    };
    for (const auto& c : cases) {
        for (const auto& cuts : all_splits(c.stream.size())) {
            SegmentedStream stream(c.stream, cuts);
            auto out = run_reader<DetectedProtocol>(
                stream, [](auto b) { return detect_protocol(b); },
                [](std::string& buffer, const DetectScan& answer) -> Outcome {
                    if (auto* kind = std::get_if<ProxyErrorKind>(&answer)) {
                        return *kind;
                    }
                    // A ReadMore would make this std::get throw, so only a final answer may arrive
                    // here.
                    const auto protocol = std::get<DetectedProtocol>(answer);
                    if (protocol == DetectedProtocol::Http2) {
                        // The scanner only looks, so the caller removes the preface. For HTTP/1.1
                        // the bytes examined are the start of the request and must stay.
                        buffer.erase(0, kH2PrefaceLength);
                    }
                    return protocol;
                });
            ASSERT_EQ(out.result, c.expected) << c.what << " cuts " << cuts.size();
            // Rows that expect an error leave rest empty as a filler; what remains in the buffer
            // is not checked for them.
            if (std::holds_alternative<DetectedProtocol>(c.expected)) {
                ASSERT_EQ(out.rest, c.rest) << c.what;
            }
        }
    }
}

TEST(DetectProtocol, DecidesOnTheFirstByte) {
    EXPECT_EQ(std::get<DetectedProtocol>(detect_protocol(span_of("G"))), DetectedProtocol::Http1);
    // ReadMore's last field is the error to report if the stream closes at this point. With
    // nothing buffered one byte is enough to ask for, because any first byte but P already settles
    // the matter.
    EXPECT_EQ(std::get<ReadMore>(detect_protocol(span_of("P"))),
              (ReadMore{24, std::nullopt, K::ClosedInDetection}));
    EXPECT_EQ(std::get<ReadMore>(detect_protocol(span_of(""))),
              (ReadMore{1, std::nullopt, K::ClosedBeforeRequest}));
}

// A client whose first request is shorter than the preface and that then waits for the
// answer must be decided on the bytes it sent, not after the handshake deadline: each of
// these buffers is all the client will send.
TEST(DetectProtocol, DecidesAtTheFirstByteOutsideThePreface) {
    using Outcome = std::variant<DetectedProtocol, ProxyErrorKind, ReadMore>;
    // 24 is the total the buffer should reach, not what is missing: the last row holds 23 bytes
    // and still gets 24.
    const ReadMore more{24, std::nullopt, K::ClosedInDetection};
    struct Case {
        const char* buffered;
        Outcome expected;
    } cases[] = {
        {"PU", DetectedProtocol::Http1},
        {"PUT / HTTP/1.0\r\n\r\n", DetectedProtocol::Http1},
        {"PRX", DetectedProtocol::Http1},
        {"PRI * HTTP/2.1", DetectedProtocol::Http1},  // differs at the 14th byte
        {"PRI * HTTP/2.0 ", K::BadPreface},           // the preface start, then a wrong byte
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r", more},     // one byte short, all of it right
    };
    for (const auto& c : cases) {
        auto answer = detect_protocol(span_of(c.buffered));
        // Carrying over whichever alternative is held lets one comparison check both the kind of
        // answer and its value, where std::get would throw on an unexpected kind.
        Outcome got = std::visit([](auto v) -> Outcome { return v; }, answer);
        EXPECT_EQ(got, c.expected) << c.buffered;
    }
}

// There is no HTTP/1.1 to fall back to here, so "G" is refused at once, and "SX" at the 20th byte.
TEST(ReadH2Preface, RefusesAtTheFirstByteOutsideThePreface) {
    for (const char* buffered : {"G", "GET / HTTP/1.0\r\n\r\n", "PRI * HTTP/2.0\r\n\r\nSX"}) {
        EXPECT_EQ(std::get<ProxyErrorKind>(read_h2_preface(span_of(buffered))), K::BadPreface)
            << buffered;
    }
    // The same 23 bytes make detect_protocol ask for 24 too, but a close is reported under a
    // different error.
    EXPECT_EQ(std::get<ReadMore>(read_h2_preface(span_of("PRI * HTTP/2.0\r\n\r\nSM\r\n\r"))),
              (ReadMore{24, std::nullopt, K::ClosedBeforePreface}));
}

// Two rows stop after 10 bytes and end differently: "GET / HTTP" is wrong from its first byte, so
// it is refused before the close matters, while "PRI * HTTP" is right so far and only the close
// ends it.
TEST(ReadH2Preface, Table) {
    using Outcome = std::variant<std::size_t, ProxyErrorKind>;
    struct Case {
        std::string stream;
        Outcome expected;
        const char* what;
    } cases[] = {
        {kPreface + kSettings, std::size_t{24}, "preface"},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", K::BadPreface, "24 bytes of HTTP/1.1"},
        {"GET / HTTP", K::BadPreface, "10 bytes of HTTP/1.1"},
        {"PRI * HTTP", K::ClosedBeforePreface, "closed after 10 bytes of the preface"},
        {"", K::ClosedBeforePreface, "closed at once"},
    };
    for (const auto& c : cases) {
        for (const auto& cuts : all_splits(c.stream.size())) {
            SegmentedStream stream(c.stream, cuts);
            auto out = run_reader<std::size_t>(
                stream, [](auto b) { return read_h2_preface(b); },
                [](std::string& buffer, const ProxyScan& answer) -> Outcome {
                    if (auto* kind = std::get_if<ProxyErrorKind>(&answer)) {
                        return *kind;
                    }
                    // On success the scanner reports how many bytes the caller must drop, here the
                    // 24 of the preface, leaving any frames behind it.
                    const std::size_t n = std::get<HeaderLength>(answer).length;
                    buffer.erase(0, n);
                    return n;
                });
            ASSERT_EQ(out.result, c.expected) << c.what;
        }
    }
}

}  // namespace
}  // namespace velmor::proxy
