#pragma once
// The HPACK static table (RFC 7541 Appendix A), generated from the RFC text by
// tools/gen_hpack_tables.py.

#include <array>
#include <cstdint>
#include <string_view>

namespace velmor::hpack {

struct StaticEntry {
    std::string_view name;
    std::string_view value;
};

#include "hpack/static_table_data.inc"

inline constexpr std::size_t kStaticTableLength = 61;

}  // namespace velmor::hpack
