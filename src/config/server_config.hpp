#pragma once
// The validated configuration of one server run, and the small grammars it is read with:
// durations, bind targets, trusted peers (with IPv4/IPv6 text parsing and RFC 5952
// formatting), the PROXY protocol mode and configured response headers. Pure code: the
// Python reader (py/config_reader) converts attributes and calls these.

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace velmor {

// ---- Durations -----------------------------------------------------------------------

struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // below 1,000,000,000
    friend auto operator<=>(const Duration&, const Duration&) = default;
};
using OptionalDuration = std::optional<Duration>;

// Seconds as a float to whole nanoseconds, rounding the exact binary value times 10^9 to
// the nearest integer (ties to even). NaN, infinities and negative values (but -0.0) are
// refused with NonFiniteDuration naming `key`; values of 2^64 seconds or more with
// OutOfRange.
std::expected<Duration, ConfigError> finite_duration(std::string_view key, double seconds);
// Exactly 0 (or -0.0) is off; anything else goes through finite_duration.
std::expected<OptionalDuration, ConfigError> optional_duration(std::string_view key,
                                                               double seconds);

// Not from an RFC: about 30 years. A timer counts in 64-bit nanoseconds (about 292 years),
// so longer settings are cut to this; a deadline that far away acts as none.
inline constexpr std::uint64_t kFarDeadlineSeconds = 946'080'000;
// The span a timer waits for a duration: seconds capped at kFarDeadlineSeconds, then the
// nanoseconds. An absent duration stays absent (no timer).
std::chrono::nanoseconds timer_span(Duration d);
std::optional<std::chrono::nanoseconds> timer_span(const OptionalDuration& d);

// ---- IP addresses --------------------------------------------------------------------

struct IpAddr {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4

    static IpAddr v4_of(std::uint32_t host_order);
    friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// Dotted decimal (four parts 0-255 of 1-3 digits, no leading zero in a part of two or more
// digits) or the RFC 4291 section 2.2 text forms (no brackets, no zone). The whole text.
std::optional<IpAddr> parse_ipv4(std::string_view text);
std::optional<IpAddr> parse_ipv6(std::string_view text);
std::optional<IpAddr> parse_ip(std::string_view text);
// IPv4 dotted decimal; IPv6 in the canonical text of RFC 5952 (IPv4-mapped addresses as
// ::ffff:a.b.c.d), without brackets.
std::string format_ip(const IpAddr& addr);

// A socket peer: an IP address with a port (TCP), or none (Unix-domain socket).
struct SocketAddr {
    IpAddr ip;
    std::uint16_t port = 0;
};

// ---- Bind targets --------------------------------------------------------------------

struct BindTarget {
    enum class Kind : std::uint8_t { Tcp, Unix, Fd };
    Kind kind = Kind::Tcp;
    std::string host;  // Tcp: brackets of the bracket form removed
    std::uint16_t port = 0;
    std::string path;     // Unix
    std::int64_t fd = 0;  // Fd: never negative
    bool fd_is_unix = false;
};

// One `bind` entry: "unix:PATH", "fd://N" or "host:port" / "[host]:port".
std::expected<BindTarget, ConfigError> parse_bind_target(std::string_view entry, bool fd_is_unix);

// ---- Trusted peers -------------------------------------------------------------------

struct TrustedPeer {
    enum class Kind : std::uint8_t { Ipv4Net, Ipv6Net, AnyPeer, UnixPeer, ExactAddr };
    Kind kind = Kind::AnyPeer;
    IpAddr network;  // Ipv4Net/Ipv6Net: host bits cleared; ExactAddr: the address
    std::uint8_t prefix = 0;
};

// One `forwarded_allow_ips` item: "*", "unix" (any case), an address, or address/prefix.
std::expected<TrustedPeer, ConfigError> parse_trusted_peer(std::string_view item);
// Whether an IP address matches some entry (AnyPeer, ExactAddr of the same family, a
// network of the same family; never UnixPeer; IPv4 and IPv6 are never mixed).
bool address_is_trusted(std::span<const TrustedPeer> peers, const IpAddr& addr);
// A connection peer: its address (port ignored), or, without one (Unix-domain socket),
// trusted only by an AnyPeer or UnixPeer entry.
bool peer_is_trusted(std::span<const TrustedPeer> peers, const std::optional<SocketAddr>& peer);

// ---- PROXY mode and response headers -------------------------------------------------

enum class ProxyProtocolMode : std::uint8_t { Off = 0, V1 = 1, V2 = 2 };
std::expected<ProxyProtocolMode, ConfigError> parse_proxy_protocol(std::string_view text);

struct ConfiguredHeader {
    Bytes name;   // non-empty lower-case token
    Bytes value;  // no control byte but HT
};
// "name: value": split at the first ':', both sides trimmed of Unicode white space, the
// name a lower-case token, the value free of control bytes other than HT.
std::expected<ConfiguredHeader, ConfigError> parse_response_header_entry(std::string_view entry);

// ---- The cached date header ----------------------------------------------------------

class DateCache {
  public:
    // The IMF-fixdate for `unix_second`, formatted at most once per second.
    Bytes value_for(std::uint64_t unix_second);
    // The value for the current wall-clock second.
    Bytes current();
    // The same value as a view of the calling thread's own copy, which stays valid until
    // the thread's next call of current() or current_view(): for a caller that copies the
    // bytes at once, without taking a reference.
    std::span<const std::uint8_t> current_view();

  private:
    std::shared_mutex lock_;
    std::uint64_t second_ = 0;
    Bytes value_;
};

// The 29-byte IMF-fixdate (RFC 9110 section 5.6.7) of a UNIX second, in UTC.
std::string format_imf_fixdate(std::uint64_t unix_second);

// ---- The whole record ----------------------------------------------------------------

struct ServerConfig {
    std::uint64_t max_request_body_size = 0;  // 0 = no limit
    std::vector<BindTarget> bind;
    bool access_log = true;
    std::string root_path;
    bool http1 = true;
    std::uint64_t limit_request_head_size = 0;
    std::uint64_t limit_request_line = 0;
    std::uint64_t limit_request_fields = 0;
    std::uint64_t limit_request_field_size = 0;
    std::uint32_t max_concurrent_streams = 100;
    std::uint64_t h2_max_header_list_size = 0;
    std::uint64_t h2_max_header_block_size = 0;
    std::uint32_t h2_max_inbound_frame_size = 16384;
    Duration timeout_graceful_shutdown{30, 0};
    OptionalDuration timeout_keep_alive;
    OptionalDuration timeout_request_header;
    OptionalDuration timeout_request_body_idle;
    std::uint64_t limit_concurrency = 0;
    std::uint64_t limit_connections = 0;
    std::uint64_t max_requests = 0;
    std::uint64_t runtime_threads = 1;
    std::uint64_t websocket_max_message_size = 0;  // 0 = no limit
    bool websocket_per_message_deflate = true;
    OptionalDuration websocket_ping_interval;
    OptionalDuration websocket_ping_timeout;
    bool proxy_headers = false;
    std::vector<TrustedPeer> forwarded_allow_ips;
    ProxyProtocolMode proxy_protocol = ProxyProtocolMode::Off;
    Duration timeout_handshake{10, 0};
    std::vector<ConfiguredHeader> response_headers;
    bool server_header = true;
    bool date_header = true;

    // The only part that changes after the record is built.
    mutable DateCache date_cache;
};

// Limits the runtime cannot honour, refused when the configuration is read.
inline constexpr std::uint64_t kMaxRuntimeThreads = 1024;
inline constexpr std::uint64_t kMaxLimitConcurrency = (std::uint64_t{1} << 61) - 1;
inline constexpr std::uint32_t kMinConcurrentStreams = 1;
inline constexpr std::uint32_t kMinFrameSize = 16384;
inline constexpr std::uint32_t kMaxFrameSize = 16777215;

}  // namespace velmor
