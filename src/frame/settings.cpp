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
    ENABLE_CONNECT_PROTOCOL = 8,
};

constexpr std::uint8_t must_use_stream_0 = 9;
constexpr std::uint8_t ack_not_empty = 10;
constexpr std::uint8_t length_not_multiple_of_6 = 11;

}  // namespace

Result<PeerSettingsUpdate> parse_settings(const Frame& frame) {
    if (frame.stream_id() != 0) {
        return fail(H2Error::of(must_use_stream_0));
    }
    const Bytes& p = frame.payload;
    if (frame.has(flags::ACK)) {
        if (!p.empty()) {
            return fail(H2Error::of(ack_not_empty));
        }
        return PeerSettingsUpdate{};
    }
    if (p.size() % 6 != 0) {
        return fail(H2Error::of(length_not_multiple_of_6));
    }
    PeerSettingsUpdate update;
    std::optional<std::uint32_t> max_frame_size;
    for (std::size_t i = 0; i < p.size(); i += 6) {
        const auto id = static_cast<std::uint16_t>((p[i] << 8) | p[i + 1]);
        const std::uint32_t value = read_u32(p.data() + i + 2);
        switch (static_cast<SettingId>(id)) {
            case SettingId::HEADER_TABLE_SIZE:
                update.header_table_size = value;
                break;
            case SettingId::ENABLE_PUSH:
                if (value > 1) {
                    return fail(H2Error::of(h2_error::invalid_enable_push));
                }
                break;
            case SettingId::INITIAL_WINDOW_SIZE:
                update.initial_window_size = value;
                break;
            case SettingId::MAX_FRAME_SIZE:
                if (value == 0) {
                    return fail(H2Error::of(h2_error::invalid_max_frame_size));
                }
                max_frame_size = value;
                break;
            case SettingId::ENABLE_CONNECT_PROTOCOL:
                if (value > 1) {
                    return fail(H2Error::of(h2_error::invalid_enable_connect_protocol));
                }
                break;
            case SettingId::MAX_CONCURRENT_STREAMS:
            case SettingId::MAX_HEADER_LIST_SIZE:
                break;
        }
        // Identifiers outside the enumeration fall through the switch: ignored.
    }
    if (update.initial_window_size && *update.initial_window_size > max_window_size) {
        return fail(H2Error::of(h2_error::initial_window_size_too_large));
    }
    if (max_frame_size) {
        if (*max_frame_size < min_max_frame_size || *max_frame_size > max_frame_size_limit) {
            return fail(H2Error::of(h2_error::max_frame_size_out_of_range));
        }
        update.max_frame_size = *max_frame_size;
    }
    return update;
}

}  // namespace velmor::frame
