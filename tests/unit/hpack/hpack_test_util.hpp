#pragma once
// Helpers shared by the HPACK tests: hex conversion and readable renderings of decoded
// fields and of the decoder's dynamic table.

#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "hpack/decoder.hpp"
#include "support/hex.hpp"

namespace velmor::hpack::test {

using velmor::test::hex;
using velmor::test::unhex;

inline std::string render(const Header& h) {
    return std::string(h.name_text()) + ": " + std::string(h.value.view());
}

// The decoded fields of one block, or the error's name as the only element.
inline std::vector<std::string> decode(Decoder& d, std::string_view block) {
    std::vector<std::string> out;
    auto r = d.decode_block(Bytes::copy_from(block), [&](Header&& h) {
        out.push_back(render(h));
        return true;
    });
    if (!r) {
        return {"error " + r.error().to_string()};
    }
    return out;
}

// The live dynamic entries, newest first.
inline std::vector<std::string> table_entries(const Table& t) {
    std::vector<std::string> out;
    for (std::size_t k = 0; k < t.live_count(); ++k) {
        out.push_back(render(*t.get(k)));
    }
    return out;
}

}  // namespace velmor::hpack::test
