#pragma once
// Helpers shared by the HPACK tests: hex conversion and readable renderings of decoded
// fields and of the decoder's dynamic table.

#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "hpack/decoder.hpp"

namespace velmor::hpack::test {

inline std::string unhex(std::string_view hex) {
    std::string out;
    int hi = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\n') {
            continue;
        }
        const int v = (c >= '0' && c <= '9')   ? c - '0'
                      : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                               : c - 'A' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<char>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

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
