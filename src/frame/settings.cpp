/*
 * Turns a peer's SETTINGS into the values that matter for sending, or into the error of the rule
 * it broke. parse_settings() checks the frame's stream and ACK flag and passes a payload without
 * ACK to decode_settings_payload(), which also serves payloads that came without a frame. Values
 * gather in a local update that is returned only once the whole payload has passed, so a failure
 * hands back no partial settings.
 */
#include "frame/settings.hpp"

#include <optional>

namespace velmor::frame {

namespace {

enum class SettingId : std::uint16_t {
    HEADER_TABLE_SIZE = 1,
    ENABLE_PUSH = 2,
    MAX_CONCURRENT_STREAMS = 3,
    INITIAL_WINDOW_SIZE = 4,
    MAX_FRAME_SIZE = 5,
    MAX_HEADER_LIST_SIZE = 6,
    ENABLE_CONNECT_PROTOCOL = 8,  // RFC 8441 §3
};

std::unexpected<VelmorError> error(H2ErrorKind kind) {
    return fail(H2Error::of(kind));
}

}  // namespace

Result<PeerSettingsUpdate> decode_settings_payload(std::span<const std::uint8_t> p) {
    // Whole entries only, which keeps the reads of p[i] to p[i + 5] inside the span. An empty
    // payload passes.
    if (p.size() % kSettingEntrySize != 0) {
        return error(H2ErrorKind::SettingsLengthNotMultipleOf6);
    }
    PeerSettingsUpdate update;
    // Kept apart from update until its range is checked after the loop, so the last entry decides:
    // 100 followed by 20000 yields 20000.
    std::optional<std::uint32_t> max_frame_size;
    for (std::size_t i = 0; i < p.size(); i += kSettingEntrySize) {
        const auto id = static_cast<std::uint16_t>((p[i] << 8) | p[i + 1]);
        const std::uint32_t value = read_u32(p.data() + i + 2);
        switch (static_cast<SettingId>(id)) {
            case SettingId::HEADER_TABLE_SIZE:
                update.header_table_size = value;
                break;
            // Validated but not stored, like ENABLE_CONNECT_PROTOCOL below.
            case SettingId::ENABLE_PUSH:
                if (value > 1) {
                    return error(H2ErrorKind::InvalidEnablePush);
                }
                break;
            case SettingId::INITIAL_WINDOW_SIZE:
                update.initial_window_size = value;
                break;
            case SettingId::MAX_FRAME_SIZE:
                if (value == 0) {
                    return error(H2ErrorKind::InvalidMaxFrameSize);
                }
                max_frame_size = value;
                break;
            case SettingId::ENABLE_CONNECT_PROTOCOL:
                if (value > 1) {
                    return error(H2ErrorKind::InvalidEnableConnectProtocol);
                }
                break;
            case SettingId::MAX_CONCURRENT_STREAMS:
            case SettingId::MAX_HEADER_LIST_SIZE:
                break;
        }
        // Identifiers outside the enumeration fall through the switch: ignored.
    }
    if (update.initial_window_size && *update.initial_window_size > kMaxWindowSize) {
        return error(H2ErrorKind::InitialWindowSizeTooLarge);
    }
    if (max_frame_size) {
        if (*max_frame_size < kMinMaxFrameSize || *max_frame_size > kMaxFrameSizeLimit) {
            return error(H2ErrorKind::MaxFrameSizeOutOfRange);
        }
        update.max_frame_size = *max_frame_size;
    }
    return update;
}

Result<PeerSettingsUpdate> parse_settings(const Frame& frame) {
    if (frame.stream_id() != 0) {
        return error(H2ErrorKind::SettingsNotOnStream0);
    }
    if (frame.has(flags::kAck)) {
        if (!frame.payload.empty()) {
            return error(H2ErrorKind::SettingsAckWithPayload);
        }
        // The same result as for an empty SETTINGS without ACK; a caller that must tell them apart
        // looks at the flag.
        return PeerSettingsUpdate{};
    }
    return decode_settings_payload(frame.payload.span());
}

}  // namespace velmor::frame
