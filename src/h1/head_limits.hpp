#pragma once
// The four limits on an HTTP/1.1 request head, read from the configuration when a head read
// starts. 0 means no limit. They are the operator's choice, not taken from an RFC
// (RFC 9112 §2.3, §3 and RFC 6585 §5 leave the sizes to the server).

#include <cstdint>

#include "config/server_config.hpp"

namespace velmor::h1 {

struct HeadLimits {
    std::uint64_t head_size = 0;     // the whole head up to and including CR LF CR LF → 431
    std::uint64_t request_line = 0;  // the request line without its line end → 414
    std::uint64_t fields = 0;        // number of non-empty header lines → 431
    std::uint64_t field_size = 0;    // one header line without its line end → 431

    static HeadLimits from_config(const ServerConfig& config) {
        return {config.limit_request_head_size, config.limit_request_line,
                config.limit_request_fields, config.limit_request_field_size};
    }
};

}  // namespace velmor::h1
