/*
 * Decodes base64url text into SETTINGS payload bytes through a lookup table built at compile time,
 * checks that they form whole entries, and leaves the meaning of those entries to the frame
 * decoder.
 */
#include "h1/http2_settings.hpp"

#include <array>
#include <vector>

#include "frame/settings.hpp"

namespace velmor::h1 {

namespace {

// Cannot clash with a real value, as those run from 0 to 63.
constexpr std::uint8_t kNotBase64 = 0xFF;

// RFC 4648 §5 alphabet: A-Z, a-z, 0-9, "-", "_".
constexpr auto kBase64UrlValues = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(kNotBase64);
    std::uint8_t v = 0;
    for (int c = 'A'; c <= 'Z'; ++c) {
        table[c] = v++;
    }
    for (int c = 'a'; c <= 'z'; ++c) {
        table[c] = v++;
    }
    for (int c = '0'; c <= '9'; ++c) {
        table[c] = v++;
    }
    table['-'] = v++;
    table['_'] = v++;
    return table;
}();

}  // namespace

Result<PeerSettingsUpdate> parse_http2_settings(ByteSpan value) {
    ByteSpan text = trim_ascii_whitespace(value);
    // One leftover character carries 6 bits, too few for a byte; two or three yield one or two
    // bytes.
    if (text.size() % 4 == 1) {
        return fail(Http1ErrorKind::InvalidHttp2SettingsBase64);
    }
    std::vector<std::uint8_t> payload;
    payload.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (std::uint8_t c : text) {
        std::uint8_t v = kBase64UrlValues[c];
        if (v == kNotBase64) {
            return fail(Http1ErrorKind::InvalidHttp2SettingsBase64);
        }
        // Fewer than 8 bits are pending between rounds, so the accumulator cannot overflow. For
        // "AQ", values 0 and 16 make 12 bits; shifting out 4 yields the byte 1.
        bits = (bits << 6) | v;
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            payload.push_back(static_cast<std::uint8_t>(bits >> bit_count));
            bits &= (1u << bit_count) - 1;
        }
    }
    // The low-order bits a final group leaves over are not checked.
    if (payload.size() % frame::kSettingEntrySize != 0) {
        return fail(Http1ErrorKind::InvalidHttp2SettingsLength);
    }
    return frame::decode_settings_payload(payload);
}

}  // namespace velmor::h1
