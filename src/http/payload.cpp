#include "http/payload.hpp"

#include "http/request_head.hpp"

namespace velmor {

bool is_valid_response_header_name(std::span<const std::uint8_t> name) {
    if (name.empty()) {
        return false;
    }
    for (auto c : name) {
        if (!is_token_char(c) || (c >= 'A' && c <= 'Z')) {
            return false;
        }
    }
    return true;
}

bool is_valid_response_header_value(std::span<const std::uint8_t> value) {
    for (auto c : value) {
        if (c != '\t' && (c < 0x20 || c == 0x7F)) {
            return false;
        }
    }
    return true;
}

}  // namespace velmor
