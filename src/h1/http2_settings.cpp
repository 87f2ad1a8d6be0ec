#include "h1/http2_settings.hpp"

#include <array>
#include <vector>

namespace velmor::h1 {

namespace {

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

// SETTINGS identifiers and value bounds, RFC 9113 §6.5.2.
constexpr std::uint16_t kHeaderTableSize = 1;
constexpr std::uint16_t kEnablePush = 2;
constexpr std::uint16_t kInitialWindowSize = 4;
constexpr std::uint16_t kMaxFrameSize = 5;
constexpr std::uint16_t kEnableConnectProtocol = 8;  // RFC 8441 §3
constexpr std::uint32_t kMaxWindowSize = 2'147'483'647;
constexpr std::uint32_t kMinMaxFrameSize = 16'384;
constexpr std::uint32_t kMaxMaxFrameSize = 16'777'215;
constexpr std::size_t kSettingRecordSize = 6;

}  // namespace

Result<PeerSettingsUpdate> parse_http2_settings(ByteSpan value) {
    ByteSpan text = trim_ascii_whitespace(value);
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
        bits = (bits << 6) | v;
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            payload.push_back(static_cast<std::uint8_t>(bits >> bit_count));
            bits &= (1u << bit_count) - 1;
        }
    }
    // The low-order bits a final group leaves over are not checked.
    if (payload.size() % kSettingRecordSize != 0) {
        return fail(Http1ErrorKind::InvalidHttp2SettingsLength);
    }

    PeerSettingsUpdate update;
    for (std::size_t at = 0; at < payload.size(); at += kSettingRecordSize) {
        auto id = static_cast<std::uint16_t>(payload[at] << 8 | payload[at + 1]);
        std::uint32_t v = std::uint32_t{payload[at + 2]} << 24 |
                          std::uint32_t{payload[at + 3]} << 16 |
                          std::uint32_t{payload[at + 4]} << 8 | std::uint32_t{payload[at + 5]};
        switch (id) {
            case kHeaderTableSize:
                update.header_table_size = v;
                break;
            case kEnablePush:
                if (v > 1) {
                    return fail(H2Error::of(h2_error::invalid_enable_push));
                }
                break;
            case kInitialWindowSize:
                update.initial_window_size = v;
                break;
            case kMaxFrameSize:
                if (v == 0) {
                    return fail(H2Error::of(h2_error::invalid_max_frame_size));
                }
                update.max_frame_size = v;
                break;
            case kEnableConnectProtocol:
                if (v > 1) {
                    return fail(H2Error::of(h2_error::invalid_enable_connect_protocol));
                }
                break;
            default:
                break;  // RFC 9113 §6.5.2: unknown or unused settings are ignored
        }
    }
    if (update.initial_window_size && *update.initial_window_size > kMaxWindowSize) {
        return fail(H2Error::of(h2_error::initial_window_size_too_large));
    }
    if (update.max_frame_size != 0 &&
        (update.max_frame_size < kMinMaxFrameSize || update.max_frame_size > kMaxMaxFrameSize)) {
        return fail(H2Error::of(h2_error::max_frame_size_out_of_range));
    }
    return update;
}

}  // namespace velmor::h1
