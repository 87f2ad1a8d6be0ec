// IPv4/IPv6 texts: our parser agrees with the C library's inet_pton on every input, our
// printer with inet_ntop on every address (but IPv4-compatible ones, which glibc prints in
// mixed notation and RFC 5952 does not), and printing then parsing is the identity.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/server_config.hpp"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmor;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') == std::string::npos) {
        in6_addr v6{};
        const bool ref6 = inet_pton(AF_INET6, text.c_str(), &v6) == 1;
        auto ours6 = parse_ipv6(text);
        check(ours6.has_value() == ref6);
        if (ref6) {
            check(std::memcmp(ours6->bytes.data(), &v6, 16) == 0);
        }
        in_addr v4{};
        const bool ref4 = inet_pton(AF_INET, text.c_str(), &v4) == 1;
        auto ours4 = parse_ipv4(text);
        check(ours4.has_value() == ref4);
        if (ref4) {
            check(std::memcmp(ours4->bytes.data(), &v4, 4) == 0);
            check(format_ip(*ours4) == text);
        }
    }
    if (size >= 16) {
        IpAddr addr;
        addr.v6 = true;
        std::memcpy(addr.bytes.data(), data, 16);
        const std::string ours = format_ip(addr);
        check(parse_ipv6(ours) == addr);
        const bool compatible =
            std::all_of(data, data + 12, [](std::uint8_t b) { return b == 0; }) &&
            (data[12] != 0 || data[13] != 0);
        if (!compatible) {
            char ref[INET6_ADDRSTRLEN];
            check(inet_ntop(AF_INET6, data, ref, sizeof ref) != nullptr);
            check(ours == ref);
        }
    }
    return 0;
}
