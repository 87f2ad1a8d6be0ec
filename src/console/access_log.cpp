/*
 * Builds access-log lines in two stages and writes them to standard error. When a request starts,
 * ActiveAccessLog::make stores the method, the target, the already padded client text and the
 * start time. When it ends, one of the emitters passes a status and byte counts to emit_line,
 * which adds the elapsed time, formats the line in a local buffer and writes it with a single
 * call. Text taken from requests or forwarded clients goes through write_escaped on the way. The
 * choice between plain and styled output is made once and shared by all lines.
 */
#include "console/access_log.hpp"

#include "config/server_config.hpp"
#include "console/number_format.hpp"
#include "console/terminal_color.hpp"

namespace velmor::console {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";

// Where an escaped text stands: inside the quoted request part, or as the bare client
// part, which ends at the first space.
enum class Field : std::uint8_t { Quoted, Bare };

// Every byte outside printable ASCII as \xNN, so neither control bytes, C1 controls
// (U+0080-U+009F: U+009B starts a terminal sequence) nor bidi overrides reach the log raw;
// '"' and '\' get a backslash. In a bare field a space is \x20 as well, so that a text a
// client chose can never end its field early and forge the ones after it.
void write_escaped(TextWriter& out, std::string_view text, Field field) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char ch : text) {
        // The unsigned value is needed because char may be signed: a byte such as 0xC3 would
        // compare as negative and c >> 4 would index before kHex. As written, 0xC3 becomes \xc3.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F || (c == ' ' && field == Field::Bare)) {
            out.append("\\x");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else if (ch == '"' || ch == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else {
            out.push_back(ch);
        }
    }
}

void write_host_port(TextWriter& out, std::string_view host, std::uint16_t port, bool escape) {
    HostDisplay{host, escape}.write_to(out);
    // Port 0 stands for an unknown port, so the host is written alone.
    if (port != 0) {
        out.push_back(':');
        out.append_decimal(port);
    }
}

// ANSI foreground colours.
std::string_view status_colour(AccessLineKind kind, std::uint16_t code) {
    constexpr std::string_view kRed = "\x1b[31m";
    constexpr std::string_view kGreen = "\x1b[32m";
    constexpr std::string_view kYellow = "\x1b[33m";
    constexpr std::string_view kBlue = "\x1b[34m";
    constexpr std::string_view kMagenta = "\x1b[35m";
    constexpr std::string_view kCyan = "\x1b[36m";
    switch (kind) {
        case AccessLineKind::Http:
            if (code >= 200 && code <= 299) {
                return kGreen;
            }
            if (code >= 300 && code <= 399) {
                return kCyan;
            }
            if (code >= 400 && code <= 499) {
                return kYellow;
            }
            if (code >= 500 && code <= 599) {
                return kRed;
            }
            // Reached by 1xx codes and by anything outside 200 to 599.
            return kMagenta;
        case AccessLineKind::WebSocketSession:
            // RFC 6455 section 7.4: 1000 normal, 1001 going away, 1002-2999 protocol and
            // registered codes, 3000-3999 registered by IANA, 4000-4999 private use.
            if (code == 1000) {
                return kGreen;
            }
            if (code == 1001) {
                return kCyan;
            }
            if (code >= 1002 && code <= 2999) {
                return kYellow;
            }
            if (code >= 3000 && code <= 3999) {
                return kBlue;
            }
            if (code >= 4000 && code <= 4999) {
                return kRed;
            }
            // Reached by codes below 1000 or above 4999.
            return kMagenta;
    }
    return kMagenta;
}

// Takes the line by value because the emitters leave elapsed at zero and it is filled in here. The
// same mode drives both the formatter and the stream's colour choice, so the codes written and the
// stream's handling of them agree.
void emit_line(const ActiveAccessLog& log, AccessLine line) {
    const AccessLogMode mode = access_log_mode();
    line.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - log.started);
    BytesWriter<kAccessLineInline> text;
    format_access_line(text, log, line, mode == AccessLogMode::Styled);
    StderrStream(mode == AccessLogMode::Styled ? ColorChoice::Always : ColorChoice::Never)
        .write(text.view());
}

}  // namespace

void HostDisplay::write_to(TextWriter& out) const {
    // Brackets keep the colons of an IPv6 host apart from the one before the port: "::1" becomes
    // "[::1]", while a host that already starts with '[' is not wrapped twice.
    const bool brackets = host.find(':') != std::string_view::npos && !host.starts_with('[');
    if (brackets) {
        out.push_back('[');
    }
    if (escape) {
        write_escaped(out, host, Field::Bare);
    } else {
        out.append(host);
    }
    if (brackets) {
        out.push_back(']');
    }
}

void write_client_text(TextWriter& out, const std::optional<http::ScopeClient>& forwarded_client,
                       const proxy::ConnectionInfo& info) {
    // The writer may already hold text, so the width is measured from here and not from the start
    // of the buffer.
    const std::size_t start = out.size();
    if (forwarded_client) {
        write_host_port(out, forwarded_client->host, forwarded_client->port, true);
    } else if (info.client) {
        write_host_port(out, info.client->host, info.client->port, true);
    } else if (!info.peer) {
        out.append("unix");
    } else {
        // The socket address form: the port is always shown.
        HostDisplay{format_ip(info.peer->ip)}.write_to(out);
        out.push_back(':');
        out.append_decimal(info.peer->port);
    }
    const std::string_view text = out.view().substr(start);
    if (text.empty() || (text.size() < kClientTextWidth && !text.starts_with('['))) {
        // pad_to takes the total length of the buffer, hence the added start.
        out.pad_to(start + kClientTextWidth, ' ');
    }
}

ActiveAccessLog ActiveAccessLog::make(const RequestMethod& method, const RequestTarget& target,
                                      HttpVersion version,
                                      const std::optional<http::ScopeClient>& forwarded_client,
                                      const proxy::ConnectionInfo& info) {
    ActiveAccessLog log;
    log.method = method;
    // Extended CONNECT carries its own protocol and an optional path, so the path is tested before
    // it is dereferenced and the protocol stands in when there is none.
    if (!target.extended_connect) {
        log.target_text = target.path_and_query();
    } else if (target.path) {
        log.target_text = *target.path;
    } else {
        log.target_text = target.protocol;
    }
    log.http2 = version == HttpVersion::Http2;
    write_client_text(log.client_text, forwarded_client, info);
    // Taken last, so the elapsed time does not include building this record.
    log.started = std::chrono::steady_clock::now();
    return log;
}

void format_access_line(TextWriter& out, const ActiveAccessLog& log, const AccessLine& line,
                        bool styled) {
    // Already escaped by write_client_text; escaping it again would double its backslashes.
    out.append(log.client_text.view());
    out.append(" \"");
    switch (line.kind) {
        case AccessLineKind::Http:
            write_escaped(out, log.method.text(), Field::Quoted);
            out.push_back(' ');
            break;
        case AccessLineKind::WebSocketSession:
            out.append("WEBSOCKET ");
            break;
    }
    // Spaces stay readable here because the closing quote ends the field, and a quote inside the
    // target is escaped.
    write_escaped(out, log.target_text.view(), Field::Quoted);
    out.append(log.http2 ? " HTTP/2\" " : " HTTP/1.1\" ");
    if (styled) {
        out.append(status_colour(line.kind, line.status));
    }
    out.append_decimal(line.status);
    if (styled) {
        out.append(kReset);
    }
    out.push_back(' ');
    // The io part begins with its own space.
    if (styled) {
        // The separator is written before the dim code and the io part's own space after it, so a
        // plain line shows two spaces between status and elapsed time.
        out.append(kDim);
    }
    out.push_back(' ');
    write_elapsed(out, line.elapsed);
    // A zero count is left out entirely, so a request without a body has no rx part.
    if (line.received != 0) {
        out.append(" rx=");
        write_byte_count(out, line.received);
    }
    if (line.sent != 0) {
        out.append(" tx=");
        write_byte_count(out, line.sent);
    }
    if (styled) {
        out.append(kReset);
    }
    out.push_back('\n');
}

AccessLogMode access_log_mode() {
    // A function-local static is initialised once even when several threads log their first line
    // together.
    static const AccessLogMode mode =
        stderr_color_choice() == ColorChoice::Never ? AccessLogMode::Plain : AccessLogMode::Styled;
    return mode;
}

void emit_http_access_log(const ActiveAccessLog& log, std::uint16_t status, std::uint64_t received,
                          std::uint64_t sent) {
    emit_line(log, {AccessLineKind::Http, status, received, sent});
}

void emit_websocket_http_log(const ActiveAccessLog& log, std::uint16_t status) {
    // Zero counts make format_access_line omit both rx and tx.
    emit_line(log, {AccessLineKind::Http, status, 0, 0});
}

void emit_websocket_session_log(const ActiveAccessLog& log, std::uint16_t close_code,
                                std::uint64_t received, std::uint64_t sent) {
    emit_line(log, {AccessLineKind::WebSocketSession, close_code, received, sent});
}

}  // namespace velmor::console
