/*
 * Supplies the fixed text of pseudo-header names and the byte-level checks for the names and
 * values of regular fields.
 */
#include "hpack/header.hpp"

namespace velmor::hpack {

std::string_view pseudo_header_name(HeaderKind kind) {
    switch (kind) {
        case HeaderKind::Field:
            // A regular field carries its own name, so Header::name_text reads that and calls here
            // only for the other kinds.
            return {};
        case HeaderKind::Authority:
            return ":authority";
        case HeaderKind::Method:
            return ":method";
        case HeaderKind::Scheme:
            return ":scheme";
        case HeaderKind::Path:
            return ":path";
        case HeaderKind::Protocol:
            return ":protocol";
        case HeaderKind::Status:
            return ":status";
    }
    return {};
}

bool is_valid_field_name(std::span<const std::uint8_t> name) {
    if (name.empty()) {
        return false;
    }
    for (std::uint8_t c : name) {
        if (!is_lower_token_char(c)) {
            return false;
        }
    }
    return true;
}

bool is_valid_field_value(std::span<const std::uint8_t> value) {
    // An empty value passes, unlike an empty name, because the loop then finds nothing to refuse.
    for (std::uint8_t c : value) {
        if (!is_field_value_byte(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace velmor::hpack
