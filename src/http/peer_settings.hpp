#pragma once
// SETTINGS values that change the peer's parameters on an HTTP/2 connection: decoded from
// a SETTINGS frame, or from the HTTP2-Settings header of an h2c upgrade request.

#include <cstdint>
#include <optional>

namespace velmor {

struct PeerSettingsUpdate {
    std::optional<std::uint32_t> header_table_size;
    std::optional<std::uint32_t> initial_window_size;
    std::uint32_t max_frame_size = 0;  // 0 = not given
    friend bool operator==(const PeerSettingsUpdate&, const PeerSettingsUpdate&) = default;
};

}  // namespace velmor
