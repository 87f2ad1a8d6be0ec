/*
 * Checks the PROXY protocol v1 and v2 parsers and the scanners that decide how many bytes to read
 * before parsing. The table tests hand complete headers straight to a parser. The reader tests run
 * scan, read and parse together over a simulated stream, cut at every position, so the result
 * cannot depend on how the bytes arrive. Expected headers and error kinds share one variant,
 * Outcome, which lets a single table column hold either. finish_with joins the two halves: it
 * takes the scanner's final answer, parses that many bytes and erases them from the buffer.
 */
#include "proxy/proxy_header.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/server_config.hpp"
#include "reader_sim.hpp"

namespace velmor::proxy {
namespace {

using testing::all_splits;
using testing::run_reader;
using testing::SegmentedStream;
using testing::span_of;
using Outcome = std::variant<ProxyHeader, ProxyErrorKind>;
using K = ProxyErrorKind;
using Form = ProxyHeader::Form;

// Hosts are compared as text, so an expected host must be spelled the way the parser writes it,
// such as 2001:db8::1 for the input 2001:DB8:0:0:0:0:0:1.
ProxyHeader both(std::string src, std::uint16_t sport, std::string dst, std::uint16_t dport) {
    return {Form::ClientAndServer, {std::move(src), sport}, {std::move(dst), dport}};
}
// The destination stays value-initialized, with an empty host.
ProxyHeader client_only(std::string src, std::uint16_t sport) {
    return {Form::ClientOnly, {std::move(src), sport}, {}};
}

// Builds the finish callback for run_reader. An error from the scanner passes through unchanged; a
// length is cut from the front of the buffer and parsed.
template <class Parse>
auto finish_with(Parse parse) {
    return [parse](std::string& buffer, const ProxyScan& answer) -> Outcome {
        if (auto* kind = std::get_if<ProxyErrorKind>(&answer)) {
            return *kind;
        }
        // The buffer may hold more than the header, since a read can also bring in the start of
        // the request. Only the first n bytes go to the parser.
        const std::size_t n = std::get<HeaderLength>(answer).length;
        auto header = parse(span_of(buffer).first(n));
        if (!header) {
            return header.error();
        }
        // Erased only after parsing, because the span points into this buffer. On an error nothing
        // is erased, so the caller still sees all the bytes.
        buffer.erase(0, n);
        return *header;
    };
}

// Takes the whole line with its CR LF and skips the scanner, so a table row can hold input the
// scanner would have stopped earlier.
Outcome parse_v1(std::string_view line) {
    auto r = parse_proxy_v1(span_of(line));
    return r ? Outcome{*r} : Outcome{r.error()};
}
Outcome parse_v2(std::string_view header) {
    auto r = parse_proxy_v2(span_of(header));
    return r ? Outcome{*r} : Outcome{r.error()};
}

// An address of exactly `len` characters (39 to 45) with an IPv4 tail.
std::string long_v6(std::size_t len) {
    std::string a = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";  // 45
    while (a.size() > len) {
        a.erase(30, 1);  // shortens the first octet of the tail: 55.255..., then 5.255...
    }
    return a;
}

TEST(ProxyV1, ParseTable) {
    struct Case {
        std::string line;
        Outcome expected;
        const char* what;
    } cases[] = {
        {"PROXY TCP4 192.0.2.1 198.51.100.2 40000 443\r\n",
         both("192.0.2.1", 40000, "198.51.100.2", 443), "TCP4"},
        {"PROXY TCP6 2001:DB8:0:0:0:0:0:1 ::ffff:10.0.0.1 1 2\r\n",
         both("2001:db8::1", 1, "::ffff:10.0.0.1", 2), "hosts written anew"},
        {"PROXY TCP4 1.2.3.4 5.6.7.8 0 00443\r\n", both("1.2.3.4", 0, "5.6.7.8", 443),
         "port 0 and leading zeros"},
        {"PROXY TCP4 1.2.3.4 5.6.7.8 0000000000000001 2\r\n", both("1.2.3.4", 1, "5.6.7.8", 2),
         "sixteen digits"},
        {"PROXY TCP4 1.2.3.4 5.6.7.8 00000000000000001 2\r\n", K::InvalidPort, "seventeen digits"},
        {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n", both("1.2.3.4", 1, "5.6.7.8", 2),
         "one trailing space"},
        {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2  \r\n", K::InvalidV1Header, "two trailing spaces"},
        {"PROXY UNKNOWN\r\n", ProxyHeader::none(), "UNKNOWN"},
        {"PROXY UNKNOWN whatever  follows \xff\r\n", ProxyHeader::none(),
         "UNKNOWN ignores the rest"},
        {"PROXY UNKNOWN \r\n", ProxyHeader::none(), "UNKNOWN with trailing space"},
        {"PROXY TCP4  1.2.3.4 5.6.7.8 1\r\n", K::InvalidV1Source, "empty source field"},
        {"PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n", K::InvalidV1Header, "five values"},
        {"PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", K::InvalidV1Header, "three values"},
        {"PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n", K::V1FamilyMismatch, "TCP6 with IPv4"},
        {"PROXY TCP4 ::1 ::2 1 2\r\n", K::V1FamilyMismatch, "TCP4 with IPv6"},
        {"PROXY TCP4 1.2.3.4 ::2 1 2\r\n", K::V1FamilyMismatch, "destination family"},
        {"PROXY TCP4 bad 5.6.7.8 x y\r\n", K::InvalidV1Source, "source before its port"},
        {"PROXY TCP4 1.2.3.4 bad x y\r\n", K::InvalidPort, "source port before destination"},
        {"PROXY TCP4 1.2.3.4 bad 1 y\r\n", K::InvalidV1Destination, "destination address"},
        {"PROXY TCP4 1.2.3.4 5.6.7.8 1 y\r\n", K::InvalidPort, "destination port"},
        {"PROXY TCP4 1.2.3.4 5.6.7.8 65536 1\r\n", K::InvalidPort, "port 65536"},
        {"PROXY TCP4 1.2.3.4 5.6.7.8 +80 1\r\n", K::InvalidPort, "signed port"},
        {"PROXY TCP4 010.2.3.4 5.6.7.8 1 2\r\n", K::InvalidV1Source, "leading zero"},
        {"PROXY TCP4 1.2.3.\xff 5.6.7.8 1 2\r\n", K::InvalidV1Source, "not UTF-8"},
        {"PROXY TCP4 1.2.3.4\n 5.6.7.8 1 2\r\n", K::InvalidV1Source, "line feed inside"},
        {"PROXY TCP6 [::1] ::2 1 2\r\n", K::InvalidV1Source, "brackets"},
        {"PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n", K::UnsupportedV1Transport, "transport"},
        {"PROXY tcp4 1.2.3.4 5.6.7.8 1 2\r\n", K::UnsupportedV1Transport, "case-sensitive"},
        {"PROXY  1.2.3.4 5.6.7.8 1 2\r\n", K::UnsupportedV1Transport, "empty transport"},
        {"PROXY\r\n", K::InvalidV1Header, "no transport"},
        {"PROXY \r\n", K::InvalidV1Header, "no transport, trailing space"},
        {"PROXYX TCP4 1.2.3.4 5.6.7.8 1 2\r\n", K::InvalidV1Header, "first field"},
        {"\r\n", K::InvalidV1Header, "empty line"},
        {" \r\n", K::InvalidV1Header, "a space"},
        {"PROXY UNKNOWN\n", K::V1MissingCrlf, "no CR"},
        {"PROXY UNKNOWN\r", K::V1MissingCrlf, "no LF"},
        {"\n", K::V1MissingCrlf, "one byte"},
        {"", K::V1MissingCrlf, "empty"},
    };
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
        EXPECT_EQ(parse_v1(c.line), c.expected) << c.what;
    }
}

TEST(ProxyV1, ReaderAtEverySplit) {
    const std::string req = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    // The longest line allowed: 11 bytes of "PROXY TCP6 ", 44 + 1 + 45 for the addresses and the
    // space between them, and 6 for " 1 2" with CR LF, 107 in all. line108 differs by one address
    // character and must fail. The asserts keep both sums true if long_v6 changes.
    const std::string line107 = "PROXY TCP6 " + long_v6(44) + " " + long_v6(45) + " 1 2\r\n";
    ASSERT_EQ(line107.size(), 107u);
    const std::string line108 = "PROXY TCP6 " + long_v6(45) + " " + long_v6(45) + " 1 2\r\n";
    ASSERT_EQ(line108.size(), 108u);
    // Six bytes of "PROXY " plus filler, with no line end. At 106 bytes one more is still allowed,
    // so the end of the stream is reported as a close inside the line. At 107 the limit is used up
    // and the line is too long, whatever follows.
    const std::string no_end_106 = "PROXY " + std::string(100, 'x');
    const std::string no_end_107 = "PROXY " + std::string(101, 'x');
    // The parser writes addresses anew, so the expected hosts go through parse_ip and format_ip
    // instead of being the text sent.
    const ProxyHeader header107 = both(format_ip(parse_ip(long_v6(44)).value()), 1,
                                       format_ip(parse_ip(long_v6(45)).value()), 2);
    struct Case {
        std::string stream;
        Outcome expected;
        std::string rest;  // what follows the consumed header
        const char* what;
    } cases[] = {
        {"PROXY TCP4 192.0.2.1 198.51.100.2 40000 443\r\n" + req,
         both("192.0.2.1", 40000, "198.51.100.2", 443), req, "request left after the header"},
        {line107 + req, header107, req, "107 bytes"},
        {line108, K::V1TooLong, line108, "108 bytes"},
        {no_end_107 + "\r\n", K::V1TooLong, no_end_107 + "\r\n", "107 bytes without CR LF"},
        {no_end_106, K::ClosedInV1Header, no_end_106, "closed inside the line"},
        {"PROXY UNKNOWN\n\r\n" + req, K::UnsupportedV1Transport, req,
         "a bare line feed stays in the line"},
        {"PROXY UNKNOWN\r\r\n", K::UnsupportedV1Transport, "", "a bare CR stays in the line"},
        {"PROXY UNK", K::ClosedBeforePreamble, "PROXY UNK", "closed before 12 bytes"},
        {"", K::ClosedBeforePreamble, "", "closed at once"},
        {"GET / HTTP/1.1\r\n", K::ExpectedV1, "GET / HTTP/1.1\r\n", "no PROXY line"},
        {"PROXY\tUNKNOWN\r\n", K::ExpectedV1, "PROXY\tUNKNOWN\r\n", "PROXY and a tab"},
    };
    for (const auto& c : cases) {
        // For a stream of n bytes, two or more, this gives n + 1 runs: uncut, n - 1 cuts in two,
        // and byte by byte. ASSERT ends the test at the first bad cut, which avoids a flood of
        // equal failures.
        for (const auto& cuts : all_splits(c.stream.size())) {
            SegmentedStream stream(c.stream, cuts);
            auto out = run_reader<ProxyHeader>(
                stream, [](auto b) { return scan_proxy_v1(b); }, finish_with(parse_proxy_v1));
            ASSERT_EQ(out.result, c.expected) << c.what << " cuts " << cuts.size();
            // The rest is compared only when a header is expected. After an error finish_with has
            // consumed nothing, so out.rest is still the whole stream.
            if (std::holds_alternative<ProxyHeader>(c.expected)) {
                ASSERT_EQ(out.rest, c.rest) << c.what;
            }
            // Once the first 12 bytes are in, reads never grow the buffer past 107 bytes.
            ASSERT_LE(out.max_after_probe, kProxyV1MaxLine) << c.what;
        }
    }
}

TEST(ProxyV1, ScanAnswers) {
    // Ten bytes are too few to tell the preamble, so the scanner asks for 12 in total and sets no
    // read cap.
    EXPECT_EQ(std::get<ReadMore>(scan_proxy_v1(span_of("PROXY TCP4"))),
              (ReadMore{12, std::nullopt, K::ClosedBeforePreamble}));
    // With 18 bytes buffered and no line end, it asks for at least one more (19) and caps the read
    // at 107 - 18 = 89, which keeps bytes past the longest possible line out of the buffer.
    EXPECT_EQ(std::get<ReadMore>(scan_proxy_v1(span_of("PROXY TCP4 1.2.3.4"))),
              (ReadMore{19, 89, K::ClosedInV1Header}));
    // The length includes the CR LF (13 + 2) and leaves out the "GET" behind it.
    EXPECT_EQ(std::get<HeaderLength>(scan_proxy_v1(span_of("PROXY UNKNOWN\r\nGET"))),
              HeaderLength{15});
    // The first read has no cap and may bring in 208 bytes at once. A CR LF found beyond the limit
    // must not make the line acceptable.
    const std::string first_read = "PROXY " + std::string(200, 'x') + "\r\n";
    EXPECT_EQ(std::get<ProxyErrorKind>(scan_proxy_v1(span_of(first_read))), K::V1TooLong);
}

// A version 2 header: version/command byte, family/transport byte, payload; the length
// field is the payload's unless given.
std::string v2(std::uint8_t ver_cmd, std::uint8_t fam, const std::string& payload,
               int length = -1) {
    // The count is given because the standard signature contains a zero byte, where a plain C
    // string copy would stop.
    std::string h(reinterpret_cast<const char*>(kProxyV2Signature), 12);
    // A negative length means "use the payload's size". An explicit value lets a row declare a
    // length that disagrees with the payload.
    const auto len = static_cast<std::uint16_t>(length < 0 ? payload.size() : length);
    h += static_cast<char>(ver_cmd);
    h += static_cast<char>(fam);
    // High byte first, as the protocol uses network order: a 12-byte payload gives 0x00 0x0C.
    h += static_cast<char>(len >> 8);
    h += static_cast<char>(len & 0xFF);
    return h + payload;
}
// Takes ints so that values above 127 and zeros can be listed without casts; each is kept as one
// byte.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) {
        s += static_cast<char>(v);
    }
    return s;
}
std::string ipv6_bytes(const char* text) {
    auto a = parse_ipv6(text).value();
    return std::string(reinterpret_cast<const char*>(a.bytes.data()), 16);
}

TEST(ProxyV2, ParseTable) {
    // Source address, destination address, source port, destination port: 0x9C40 is 40000 and
    // 0x01BB is 443.
    const std::string inet = bytes({192, 0, 2, 1, 198, 51, 100, 2, 0x9C, 0x40, 0x01, 0xBB});
    const std::string inet_zero_dst = bytes({192, 0, 2, 1, 0, 0, 0, 0, 0x9C, 0x40, 0, 0});
    const std::string inet_zero_addr = bytes({192, 0, 2, 1, 0, 0, 0, 0, 0x9C, 0x40, 0, 80});
    const std::string inet6 = ipv6_bytes("::ffff:192.0.2.1") + ipv6_bytes("2001:db8::1") +
                              bytes({0x9C, 0x40, 0x01, 0xBB});
    // The 36-byte IPv6 form of the same rule: source port 1, then an all-zero destination and
    // port.
    const std::string inet6_zero =
        ipv6_bytes("2001:db8::7") + std::string(16, '\0') + bytes({0, 1, 0, 0});
    // Two TLVs of type, two-byte length and value: type 0x04 with "abc", then type 0xEE with no
    // value.
    const std::string tlvs = bytes({0x04, 0x00, 0x03, 'a', 'b', 'c', 0xEE, 0x00, 0x00});
    // The first byte holds version and command, the second family and transport, four bits each.
    // Version is checked before length, so version 1 with a wrong length reports the version. The
    // declared length must match the bytes exactly: 13 and 11 for a 12-byte payload both count as
    // truncated. LOCAL (command 0) accepts any family and payload and yields no addresses.
    struct Case {
        std::string header;
        Outcome expected;
        const char* what;
    } cases[] = {
        {v2(0x21, 0x11, inet), both("192.0.2.1", 40000, "198.51.100.2", 443), "INET"},
        {v2(0x21, 0x11, inet + tlvs), both("192.0.2.1", 40000, "198.51.100.2", 443),
         "TLVs skipped"},
        {v2(0x21, 0x11, inet_zero_dst), client_only("192.0.2.1", 40000), "zero destination"},
        {v2(0x21, 0x11, inet_zero_addr), both("192.0.2.1", 40000, "0.0.0.0", 80),
         "zero address, non-zero port"},
        {v2(0x21, 0x21, inet6), both("::ffff:192.0.2.1", 40000, "2001:db8::1", 443), "INET6"},
        {v2(0x21, 0x21, inet6_zero), client_only("2001:db8::7", 1), "INET6 client only"},
        {v2(0x20, 0xFF, "anything"), ProxyHeader::none(), "LOCAL ignores family and payload"},
        {v2(0x20, 0x00, ""), ProxyHeader::none(), "LOCAL empty"},
        {v2(0x21, 0x01, "xyz"), ProxyHeader::none(), "UNSPEC over STREAM"},
        {v2(0x21, 0x00, ""), K::UnsupportedV2Transport, "UNSPEC over UNSPEC"},
        {v2(0x21, 0x12, inet), K::UnsupportedV2Transport, "INET over DGRAM"},
        {v2(0x21, 0x31, inet), K::UnsupportedV2Family, "UNIX over STREAM"},
        {v2(0x21, 0x41, inet), K::UnsupportedV2Family, "family 4"},
        {v2(0x21, 0x11, inet.substr(0, 11)), K::InvalidV2Ipv4, "IPv4 block short"},
        {v2(0x21, 0x21, inet6.substr(0, 35)), K::InvalidV2Ipv6, "IPv6 block short"},
        {v2(0x21, 0x21, inet), K::InvalidV2Ipv6, "IPv4 block under INET6"},
        {v2(0x11, 0x11, inet), K::UnsupportedV2Version, "version 1"},
        {v2(0x31, 0x11, inet), K::UnsupportedV2Version, "version 3"},
        {v2(0x22, 0x11, inet), K::UnsupportedV2Command, "command 2"},
        {v2(0x2F, 0x11, inet), K::UnsupportedV2Command, "command 15"},
        {v2(0x21, 0x11, inet, 13), K::TruncatedV2Header, "length says more"},
        {v2(0x21, 0x11, inet, 11), K::TruncatedV2Header, "length says less"},
        {v2(0x11, 0x11, inet, 13), K::UnsupportedV2Version, "version before length"},
        {v2(0x21, 0x11, inet).substr(0, 15), K::InvalidV2Header, "shorter than 16"},
        {std::string(16, 'x'), K::InvalidV2Header, "no signature"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_v2(c.header), c.expected) << c.what;
    }
    // Everything but the last signature byte is valid, so only the signature check can reject this
    // header.
    std::string bad_signature = v2(0x21, 0x11, inet);
    bad_signature[11] = 'X';
    EXPECT_EQ(parse_v2(bad_signature), Outcome{K::InvalidV2Header});
}

TEST(ProxyV2, ReaderAtEverySplit) {
    const std::string req = "GET / HTTP/1.1\r\n\r\n";
    const std::string inet = bytes({10, 0, 0, 1, 10, 0, 0, 2, 0, 1, 0, 2});
    // The 40 filler bytes are no valid TLV: read as one, "tt" would be a length of 0x7474, far
    // past the end. The header passes only if the bytes after the addresses are skipped undecoded.
    const std::string header = v2(0x21, 0x11, inet + std::string(40, 't'));
    struct Case {
        std::string stream;
        Outcome expected;
        std::string rest;
        const char* what;
    } cases[] = {
        {header + req, both("10.0.0.1", 1, "10.0.0.2", 2), req, "request left after the header"},
        {header.substr(0, 11), K::ClosedBeforePreamble, "", "closed before 12 bytes"},
        {header.substr(0, 14), K::ClosedInV2Header, "", "closed in the fixed part"},
        {header.substr(0, 30), K::ClosedInV2Header, "", "closed in the payload"},
        {"PROXY UNKNOWN\r\n", K::ExpectedV2, "", "a v1 line"},
        {v2(0x21, 0x11, inet.substr(0, 11)) + req, K::InvalidV2Ipv4, "", "short IPv4 block"},
    };
    for (const auto& c : cases) {
        for (const auto& cuts : all_splits(c.stream.size())) {
            SegmentedStream stream(c.stream, cuts);
            // No buffer limit is checked here, unlike in the v1 test: a v2 header states its own
            // length.
            auto out = run_reader<ProxyHeader>(
                stream, [](auto b) { return scan_proxy_v2(b); }, finish_with(parse_proxy_v2));
            ASSERT_EQ(out.result, c.expected) << c.what << " cuts " << cuts.size();
            if (std::holds_alternative<ProxyHeader>(c.expected)) {
                ASSERT_EQ(out.rest, c.rest) << c.what;
            }
        }
    }
}

TEST(ProxyV2, LargestDeclaredLength) {
    // 65535 is the most the two-byte length field can hold, so the header takes 16 + 65535 = 65551
    // bytes, a total that no longer fits in 16 bits.
    const std::string header = v2(0x20, 0x00, std::string(65535, 'z'));
    ASSERT_EQ(header.size(), 65551u);
    // The fixed 16 bytes are enough to know the final size, and there is no read cap.
    EXPECT_EQ(std::get<ReadMore>(scan_proxy_v2(span_of(header).first(16))),
              (ReadMore{65551, std::nullopt, K::ClosedInV2Header}));
    const std::string stream = header + "PRI";
    // The cuts fall right after the fixed part and inside the payload. The last segment also
    // carries "PRI", which an uncapped read brings into the buffer and which must remain after the
    // header is erased.
    SegmentedStream segmented(stream, {16, 40000});
    auto out = run_reader<ProxyHeader>(
        segmented, [](auto b) { return scan_proxy_v2(b); }, finish_with(parse_proxy_v2));
    EXPECT_EQ(out.result, Outcome{ProxyHeader::none()});
    EXPECT_EQ(out.rest, "PRI");
}

}  // namespace
}  // namespace velmor::proxy
