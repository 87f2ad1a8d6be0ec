/*
 * Builds HTTP2-Settings header values from lists of id and value pairs and checks what
 * parse_http2_settings makes of them. The pairs are packed into big-endian records, turned into
 * base64url text and handed to the decoder. One test compares the decoded updates; the other
 * compares error texts, including which error is reported when a payload breaks two rules.
 */
#include "h1/http2_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::h1 {
namespace {

struct Setting {
    std::uint16_t id;
    std::uint32_t value;
};

// Writes no '=' padding: one left-over byte becomes two characters and two become three, so five
// bytes give 4 + 3 = 7 characters.
std::string base64url(const std::vector<std::uint8_t>& bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) {
            out.push_back(alphabet[(v >> s) & 63]);
        }
    }
    if (bytes.size() - i == 1) {
        std::uint32_t v = bytes[i] << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
    } else if (bytes.size() - i == 2) {
        std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
    }
    return out;
}

// A record is two id bytes and four value bytes, high byte first. It fills two groups of three and
// adds exactly 8 characters, so text built here has no short final group.
std::string encode(std::initializer_list<Setting> settings) {
    std::vector<std::uint8_t> payload;
    for (auto [id, value] : settings) {
        payload.push_back(static_cast<std::uint8_t>(id >> 8));
        payload.push_back(static_cast<std::uint8_t>(id));
        for (int s = 24; s >= 0; s -= 8) {
            payload.push_back(static_cast<std::uint8_t>(value >> s));
        }
    }
    return base64url(payload);
}

Result<PeerSettingsUpdate> parse(const std::string& text) {
    return parse_http2_settings(as_bytes(text));
}

std::string error_text(const Result<PeerSettingsUpdate>& r) {
    return r ? std::string("ok") : r.error().to_string();
}

TEST(Http2Settings, DecodesKeptValuesAndIgnoresOthers) {
    auto r = parse(encode({{3, 100}, {4, 1'073'741'824}}));
    ASSERT_TRUE(r) << error_text(r);
    // Id 5 was not sent and its place holds 0, while an unsent id 1 leaves nullopt.
    EXPECT_EQ(*r, (PeerSettingsUpdate{std::nullopt, 1'073'741'824, 0}));

    // Blanks and the line end around the value are skipped. Ids 2 and 8 carry allowed values but
    // have no place in the result.
    r = parse(" \t" + encode({{1, 4096}, {2, 1}, {5, 16'384}, {8, 0}, {1, 0}, {9, 7}, {0, 1}}) +
              "\r\n");
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, (PeerSettingsUpdate{0, std::nullopt, 16'384}));  // repeated id overwrites

    r = parse("");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, PeerSettingsUpdate{});

    // A 6-byte payload ends in a 2-character group whose leftover low bits are not checked.
    auto plain = encode({{4, 65535}});
    ASSERT_EQ(plain.size(), 8u);
    r = parse(plain);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->initial_window_size, 65535u);
}

TEST(Http2Settings, Refusals) {
    auto six = encode({{4, 1}});  // 8 characters
    // The padded group is 14 characters plus "==", 16 in all, so it fails on the '=' and not on
    // its length. Nine characters leave a last group of 6 bits, too few for a byte.
    struct Case {
        const char* name;
        std::string value;
        const char* error;
    } cases[] = {
        {"padding", six + "=", "invalid HTTP2-Settings base64url payload"},
        {"padded group",
         encode({{4, 1}, {3, 1}}).substr(0, 14) + "==", "invalid HTTP2-Settings base64url payload"},
        {"standard alphabet", std::string(7, 'A') + "+",
         "invalid HTTP2-Settings base64url payload"},
        {"inner space", "AAAA AAA", "invalid HTTP2-Settings base64url payload"},
        {"final group of one", six + "A", "invalid HTTP2-Settings base64url payload"},
        {"five bytes", base64url({0, 4, 0, 0, 1}), "invalid HTTP2-Settings payload length"},
        {"push 2", encode({{2, 2}}), "invalid SETTINGS_ENABLE_PUSH value"},
        {"max frame 0 at once", encode({{5, 0}, {2, 9}}), "invalid SETTINGS_MAX_FRAME_SIZE value"},
        {"connect protocol 2", encode({{8, 2}}), "invalid SETTINGS_ENABLE_CONNECT_PROTOCOL value"},
        {"window over 2^31-1", encode({{4, 2'147'483'648u}}),
         "SETTINGS_INITIAL_WINDOW_SIZE exceeds the protocol limit"},
        {"max frame 100 after the walk", encode({{5, 100}, {4, 1}}),
         "SETTINGS_MAX_FRAME_SIZE is outside the valid range"},
        {"max frame 2^24", encode({{5, 16'777'216}}),
         "SETTINGS_MAX_FRAME_SIZE is outside the valid range"},
        {"window checked before frame size", encode({{5, 100}, {4, 4'000'000'000u}}),
         "SETTINGS_INITIAL_WINDOW_SIZE exceeds the protocol limit"},
    };
    // A frame size of 0 is refused as it is met, before the push value 9 behind it. A size of 100
    // is judged only after all records are read, and then the window limit is reported first
    // although its record came second.
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(parse(c.value)), c.error) << c.name;
    }
    // The bounds themselves pass.
    auto r = parse(encode({{4, 2'147'483'647u}, {5, 16'777'215}}));
    ASSERT_TRUE(r) << error_text(r);
    r = parse(encode({{5, 16'384}}));
    ASSERT_TRUE(r);
}

}  // namespace
}  // namespace velmor::h1
