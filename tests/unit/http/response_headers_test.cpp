/*
 * Checks how a response's header list is scanned, completed with defaults and given a correct
 * length. One scan records the declared content length and whether server and date fields are
 * present; the steps that add defaults or fix the length take that scan along with the list and
 * update it as they edit. The scan therefore has to describe the same list beforehand, and the
 * tests check that it still does afterwards. Most expected lists are written as one text, with the
 * fields joined by a bar.
 */
#include "http/response_headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "response_test_support.hpp"

namespace velmor::http {
namespace {

using test::make_headers;
using test::render;
using CL = DeclaredContentLength;

// A length is valid only when there is exactly one such field and its trimmed value is plain
// digits within 64 bits. An expectation that names only a length leaves the server and date flags
// at their defaults.
TEST(InspectResponseHeaders, Table) {
    struct Case {
        const char* name;
        ResponseHeaders headers;
        ResponseHeaderScan expected;
    };
    const std::vector<Case> cases = [] {
        std::vector<Case> c;
        c.push_back({"empty list", {}, {}});
        c.push_back({"one valid", make_headers({{"content-length", "10"}}), {CL::valid(10)}});
        c.push_back(
            {"value trimmed", make_headers({{"content-length", " 10\t"}}), {CL::valid(10)}});
        // Repeating the field makes the length invalid even when both values agree.
        c.push_back({"same value twice",
                     make_headers({{"content-length", "10"}, {"content-length", "10"}}),
                     {CL::invalid()}});
        c.push_back({"bad then good",
                     make_headers({{"content-length", "ten"}, {"content-length", "10"}}),
                     {CL::invalid()}});
        c.push_back({"not digits", make_headers({{"content-length", "ten"}}), {CL::invalid()}});
        c.push_back({"empty value", make_headers({{"content-length", ""}}), {CL::invalid()}});
        c.push_back({"signed", make_headers({{"content-length", "+5"}}), {CL::invalid()}});
        c.push_back({"u64 max",
                     make_headers({{"content-length", "18446744073709551615"}}),
                     {CL::valid(18446744073709551615ULL)}});
        // One above the largest 64-bit value must be reported as invalid; unchecked arithmetic
        // would wrap to 0 and look like a valid length.
        c.push_back({"u64 max + 1",
                     make_headers({{"content-length", "18446744073709551616"}}),
                     {CL::invalid()}});
        c.push_back({"server and date",
                     make_headers({{"server", "x"}, {"date", "y"}}),
                     {CL::none(), true, true}});
        // Names count only as a whole: a matching prefix or suffix is not enough.
        c.push_back({"lookalike names",
                     make_headers({{"x-server", "a"}, {"dates", "b"}, {"content-length-x", "1"}}),
                     {}});
        return c;
    }();
    for (const auto& c : cases) {
        EXPECT_EQ(inspect_response_headers(c.headers), c.expected) << c.name;
    }
}

// The order is the application's fields, then server, then date, then the configured ones. A
// default is skipped when the application sent that field, while configured fields are appended
// without looking for duplicates.
TEST(ApplyDefaultResponseHeaders, OrderPresenceAndConfiguredHeaders) {
    struct Case {
        const char* name;
        bool server_header;
        bool date_header;
        std::vector<std::pair<const char*, const char*>> configured;
        ResponseHeaders app;
        std::string expected;  // the date value shows as <date>
    };
    const std::vector<Case> cases = [] {
        std::vector<Case> c;
        c.push_back({"defaults after the application's",
                     true,
                     true,
                     {},
                     make_headers({{"content-type", "text/plain"}}),
                     "content-type: text/plain|server: velmor|date: <date>"});
        c.push_back({"application server kept",
                     true,
                     true,
                     {},
                     make_headers({{"server", "x"}}),
                     "server: x|date: <date>"});
        c.push_back({"application date kept",
                     true,
                     true,
                     {},
                     make_headers({{"date", "y"}}),
                     "date: y|server: velmor"});
        c.push_back({"all off", false, false, {}, make_headers({{"a", "1"}}), "a: 1"});
        c.push_back({"configured duplicate appended",
                     true,
                     true,
                     {{"x-frame-options", "deny"}},
                     make_headers({{"x-frame-options", "sameorigin"}}),
                     "x-frame-options: sameorigin|server: velmor|date: <date>|"
                     "x-frame-options: deny"});
        c.push_back({"configured order and repeats",
                     false,
                     false,
                     {{"a", "1"}, {"a", "2"}},
                     {},
                     "a: 1|a: 2"});
        // The default goes in even though a server field is configured, because a configured field
        // does not suppress it; the result has both.
        c.push_back({"configured server is not the default",
                     true,
                     false,
                     {{"server", "edge"}},
                     {},
                     "server: velmor|server: edge"});
        return c;
    }();
    for (const auto& c : cases) {
        ServerConfig config;
        config.server_header = c.server_header;
        config.date_header = c.date_header;
        for (auto [name, value] : c.configured) {
            config.response_headers.push_back({Bytes::copy_from(name), Bytes::copy_from(value)});
        }
        ResponseHeaders headers = c.app;
        ResponseHeaderScan scan = inspect_response_headers(headers);
        // Kept because apply updates scan, and the last checks need the flags as the application's
        // list left them.
        const ResponseHeaderScan before = scan;
        // The fields handed out one by one are those the list gets, in the same order.
        ResponseHeaders emitted = c.app;
        // Has to run before apply: once apply has set has_server and has_date, the same scan would
        // make this call leave those defaults out.
        for_each_default_response_header(
            scan, config,
            [&emitted](std::span<const std::uint8_t> name, std::span<const std::uint8_t> value) {
                emitted.push_back(
                    {PayloadBytes(Bytes::copy_from(name)), PayloadBytes(Bytes::copy_from(value))});
            });
        apply_default_response_headers_with_scan(headers, scan, config);
        // Stops the test on a mismatch, since the loop below indexes both lists with the same i.
        ASSERT_EQ(emitted.size(), headers.size()) << c.name;
        for (std::size_t i = 0; i < headers.size(); ++i) {
            EXPECT_EQ(emitted[i].name.view(), headers[i].name.view()) << c.name;
            // Only a date behind the application's fields is generated. In the kept-date case the
            // field sits at index 0 of a list of one, so its value y is compared in full.
            if (headers[i].name.view() == "date" && i >= c.app.size()) {
                // A second may have passed between the two: only the form must agree.
                EXPECT_EQ(emitted[i].value.size(), headers[i].value.size()) << c.name;
            } else {
                EXPECT_EQ(emitted[i].value.view(), headers[i].value.view()) << c.name;
            }
        }

        int dates = 0;
        for (auto& field : headers) {
            // A generated date has 29 characters, while the application's y has one and stays as
            // it is. The placeholder makes the expected text independent of the clock, and is set
            // only after the loop above has compared the real values.
            if (field.name.view() == "date" && field.value.size() == 29) {
                EXPECT_TRUE(field.value.view().ends_with(" GMT")) << c.name;
                field.value = PayloadBytes::from_static("<date>");
                ++dates;
            }
        }
        EXPECT_EQ(render(headers), c.expected) << c.name;
        EXPECT_LE(dates, 1) << c.name;
        // A flag ends up true when the application sent the field or the default was switched on,
        // while the declared length must come out unchanged.
        EXPECT_EQ(scan.has_server, before.has_server || c.server_header) << c.name;
        EXPECT_EQ(scan.has_date, before.has_date || c.date_header) << c.name;
        EXPECT_EQ(scan.content_length, before.content_length) << c.name;
    }
}

TEST(ApplyDefaultResponseHeaders, DateIsTheCachedValueOfTheSecond) {
    ServerConfig config;
    config.server_header = false;
    ResponseHeaders first;
    ResponseHeaders second;
    ResponseHeaderScan scan1;
    ResponseHeaderScan scan2;
    apply_default_response_headers_with_scan(first, scan1, config);
    apply_default_response_headers_with_scan(second, scan2, config);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].value.size(), 29u);
    // Within one second both responses share the cached buffer; across a second boundary
    // the later one holds the later date.
    if (first[0].value.view() == second[0].value.view()) {
        // Compares addresses, because equal text alone could also come from two separately
        // formatted copies.
        EXPECT_EQ(first[0].value.data(), second[0].value.data());
    }
}

// Whatever was declared, the list ends up with one content-length field for the given length:
// appended if there was none, otherwise kept at the place of the first.
TEST(CanonicalizeFixedLength, Table) {
    struct Case {
        const char* name;
        ResponseHeaders headers;
        std::uint64_t length;
        std::string expected;
    };
    const std::vector<Case> cases = [] {
        std::vector<Case> c;
        c.push_back({"declared too large", make_headers({{"content-length", "10"}}), 5,
                     "content-length: 5"});
        c.push_back({"declared too small", make_headers({{"content-length", "1"}}), 5,
                     "content-length: 5"});
        c.push_back({"repeated equal values",
                     make_headers({{"content-length", "5"}, {"content-length", "5"}}), 5,
                     "content-length: 5"});
        c.push_back({"none declared", make_headers({{"a", "1"}}), 5, "a: 1|content-length: 5"});
        // The value parses to 5 after trimming, so it is not rewritten. Of the two spaces
        // expected, one belongs to the separator and one to the value.
        c.push_back({"already equal is left as sent", make_headers({{"content-length", " 5"}}), 5,
                     "content-length:  5"});
        c.push_back({"empty body", {}, 0, "content-length: 0"});
        // The value abc at index 1 becomes 5 and the field at index 3 goes away, so c moves from
        // index 4 to 3 and the order of the others holds.
        c.push_back({"first kept in place, later removed",
                     make_headers({{"a", "1"},
                                   {"content-length", "abc"},
                                   {"b", "2"},
                                   {"content-length", "7"},
                                   {"c", "3"}}),
                     5, "a: 1|content-length: 5|b: 2|c: 3"});
        c.push_back({"largest length", make_headers({{"content-length", "0"}}),
                     18446744073709551615ULL, "content-length: 18446744073709551615"});
        // Around each change in the number of digits, and past the lengths whose text is
        // not made per response.
        for (std::uint64_t length : {9, 10, 99, 100, 999, 1000, 9999, 10000, 12345}) {
            // The declared x is invalid, so the length has to be written out rather than left as
            // sent.
            c.push_back({"digits", make_headers({{"content-length", "x"}}), length,
                         "content-length: " + std::to_string(length)});
        }
        return c;
    }();
    for (const auto& c : cases) {
        ResponseHeaders headers = c.headers;
        ResponseHeaderScan scan = inspect_response_headers(headers);
        canonicalize_fixed_length_response_headers_with_scan(headers, scan, c.length);
        EXPECT_EQ(render(headers), c.expected) << c.name;
        EXPECT_EQ(scan.content_length, CL::valid(c.length)) << c.name;
        // A fresh scan of the edited list must equal the updated one, so a later step can rely on
        // scan without inspecting again.
        EXPECT_EQ(inspect_response_headers(headers), scan) << c.name;
    }
}

}  // namespace
}  // namespace velmor::http
