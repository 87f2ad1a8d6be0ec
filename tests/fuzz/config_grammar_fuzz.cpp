// The configuration grammars never fail loudly; accepted values keep their invariants and
// every refusal renders its message.

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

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
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The second argument follows the parity of the input's length, so one more byte on the same
    // text flips it and both settings are reached without spending input on a flag.
    if (auto bind = parse_bind_target(text, size % 2 == 0)) {
        check(bind->kind != BindTarget::Kind::Fd || bind->fd >= 0);
        check(bind->kind != BindTarget::Kind::Tcp || !bind->host.empty());
    } else {
        check(!bind.error().to_string().empty());
    }
    if (auto peer = parse_trusted_peer(text)) {
        check(peer->prefix <= (peer->network.v6 ? 128 : 32));
        // An exact address has to match itself when it is the only entry of the trusted list.
        if (peer->kind == TrustedPeer::Kind::ExactAddr) {
            check(address_is_trusted(std::span(&*peer, 1), peer->network));
        }
    } else {
        check(!peer.error().to_string().empty());
    }
    if (auto header = parse_response_header_entry(text)) {
        check(!header->name.empty());
        for (auto c : header->value) {
            check(c == '\t' || (c >= 0x20 && c != 0x7F));
        }
    } else {
        check(!header.error().to_string().empty());
    }
    // Checked one way only: these three spellings must parse, while other accepted texts pass
    // unexamined.
    if (!parse_proxy_protocol(text)) {
        check(text != "off" && text != "v1" && text != "v2");
    }
    // The same leading bytes are read again as a raw double, which reaches NaN, infinities and
    // negatives; memcpy because `data` may be unaligned.
    if (size >= 8) {
        double seconds;
        std::memcpy(&seconds, data, 8);
        auto d = finite_duration("k", seconds);
        if (d) {
            check(d->nanos < 1'000'000'000);
            // Within one nanosecond of the value's own rounding.
            const long double approx = static_cast<long double>(d->secs) + d->nanos * 1e-9L;
            const long double diff = approx - static_cast<long double>(seconds);
            check(diff <= 1e-9L + approx * 1e-15L && -diff <= 1e-9L + approx * 1e-15L);
        } else {
            // Written as a negation so that NaN, for which every comparison is false, counts as a
            // proper refusal. The upper bound is 2^64, the first value whose whole seconds no
            // longer fit in 64 bits.
            check(!(seconds >= 0.0) || seconds >= 18446744073709551616.0);
        }
    }
    return 0;
}
