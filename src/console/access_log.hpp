#pragma once
// The access log: one line on standard error per request the application ran (with a
// recorded status), per HTTP answer given during a WebSocket handshake and per ended
// WebSocket session. Format, four parts separated by single spaces:
//
//   <client> "<METHOD|WEBSOCKET> <target> <HTTP/1.1|HTTP/2>" <status or close code> <io>\n
//
// where io starts with its own space: " <elapsed>[ rx=<bytes>][ tx=<bytes>]". In styled
// mode the status is coloured by class (by close code for a session line) and the io part
// is dim. Every byte outside printable ASCII of the request part and of a client text taken
// from headers is written as \xNN, and '"' and '\' get a backslash; in the client text a
// space is \x20 too. So request bytes never reach the terminal raw, and no text a client
// chose can end its field early and forge the fields after it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/bytes.hpp"
#include "console/bytes_writer.hpp"
#include "http/request_head.hpp"
#include "http/scope_address.hpp"
#include "proxy/connection_info.hpp"

namespace velmor::console {

// Inline room of a client text: the longest IPv4 client, "255.255.255.255:65535".
inline constexpr std::size_t kClientTextInline = 21;
// Inline room of a whole line; longer lines spill to the heap.
inline constexpr std::size_t kAccessLineInline = 128;
// Short client texts are padded with spaces to this width so the request parts line up.
inline constexpr std::size_t kClientTextWidth = 19;

// A host text, in brackets when it contains ':' and does not already begin with '['.
struct HostDisplay {
    std::string_view host;
    // Escape the host as a bare log field (hosts taken from headers or a PROXY header).
    bool escape = false;
    void write_to(TextWriter& out) const;
};

// The client part: the forwarded client when trusted proxy headers gave one, else the
// connection's client ("host:port", the port left out when 0); without either "unix" on a
// Unix-domain socket or the peer's socket address. Texts that are empty, or of at most 18
// bytes and not beginning with '[', are padded to 19 bytes.
void write_client_text(TextWriter& out, const std::optional<http::ScopeClient>& forwarded_client,
                       const proxy::ConnectionInfo& info);

// The per-request record, made when a request (or a WebSocket session) starts, only when
// `access_log` is on.
struct ActiveAccessLog {
    RequestMethod method;
    // Origin: the path and query; extended CONNECT: the path, or the protocol without one.
    Bytes target_text;
    bool http2 = false;
    BytesWriter<kClientTextInline> client_text;
    std::chrono::steady_clock::time_point started;

    // `forwarded_client` is the request's client override from trusted proxy headers.
    static ActiveAccessLog make(const RequestMethod& method, const RequestTarget& target,
                                HttpVersion version,
                                const std::optional<http::ScopeClient>& forwarded_client,
                                const proxy::ConnectionInfo& info);
};

enum class AccessLineKind : std::uint8_t {
    Http,              // the request part names the method; status colours by class
    WebSocketSession,  // "WEBSOCKET " in place of the method; colours by close code
};

struct AccessLine {
    AccessLineKind kind = AccessLineKind::Http;
    std::uint16_t status = 0;  // HTTP status, or the close code of a session line
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    std::chrono::nanoseconds elapsed{0};
};

// The whole line, line feed included.
void format_access_line(TextWriter& out, const ActiveAccessLog& log, const AccessLine& line,
                        bool styled);

enum class AccessLogMode : std::uint8_t { Plain, Styled };
// Decided at the first call from the colour choice for standard error, then fixed for the
// process.
AccessLogMode access_log_mode();

// The emitters format the line, elapsed since `log.started`, then write it in one piece
// under the standard-error lock. Write errors are ignored.
void emit_http_access_log(const ActiveAccessLog& log, std::uint16_t status, std::uint64_t received,
                          std::uint64_t sent);
// An HTTP answer during a WebSocket handshake (denial, 403, 500): no byte counts.
void emit_websocket_http_log(const ActiveAccessLog& log, std::uint16_t status);
void emit_websocket_session_log(const ActiveAccessLog& log, std::uint16_t close_code,
                                std::uint64_t received, std::uint64_t sent);

}  // namespace velmor::console
