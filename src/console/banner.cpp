/*
 * Renders the start-up banner into one string and writes it to standard error with a single call.
 * render_banner adds the product line, then has write_listen_target_line add a line for each bind
 * target, then the optional HTTP/1 note and an empty line. Styling is passed down as a flag, so
 * the same code yields plain or coloured text.
 */
#include "console/banner.hpp"

#include "console/access_log.hpp"
#include "console/terminal_color.hpp"

namespace velmor::console {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kBoldCyan = "\x1b[36;1m";
constexpr std::string_view kProductName = "velmor";
// " v<version> • HTTP/2 cleartext ASGI"; the bullet is U+2022 in UTF-8.
constexpr std::string_view kProductTail =
    " v" VELMOR_VERSION_TEXT " \xe2\x80\xa2 HTTP/2 cleartext ASGI\n";
constexpr std::string_view kHttp1Note =
    "HTTP/1 compatibility is enabled; disable with --no-http1\n";
// Typical banners fit; longer ones spill to the heap.
constexpr std::size_t kBannerInline = 512;

}  // namespace

void write_listen_target_line(TextWriter& out, std::string_view label, const BindTarget& target,
                              bool styled) {
    if (styled) {
        out.append(kBold);
    }
    out.append(label);
    if (styled) {
        out.append(kReset);
    }
    switch (target.kind) {
        case BindTarget::Kind::Tcp:
            out.append("http://");
            // The host is written unescaped, since escape defaults to false; an IPv6 host still
            // gets its brackets.
            HostDisplay{target.host}.write_to(out);
            out.push_back(':');
            out.append_decimal(target.port);
            break;
        case BindTarget::Kind::Unix:
            out.append("unix:");
            out.append(target.path);
            break;
        case BindTarget::Kind::Fd:
            out.append("fd://");
            // append_decimal takes an unsigned value, so the cast relies on fd never being
            // negative.
            out.append_decimal(static_cast<std::uint64_t>(target.fd));
            break;
    }
    out.push_back('\n');
}

std::string render_banner(const ServerConfig& config, bool styled) {
    BytesWriter<kBannerInline> out;
    if (styled) {
        out.append(kBoldCyan);
    }
    out.append(kProductName);
    if (styled) {
        out.append(kReset);
    }
    out.append(kProductTail);
    // The label is 13 bytes long, so later targets start with 13 spaces and line up under the
    // first. The string must outlive the loop, because only views of it are passed on.
    const std::string indent(kListenLabel.size(), ' ');
    bool first = true;
    for (const BindTarget& target : config.bind) {
        write_listen_target_line(out, first ? kListenLabel : std::string_view(indent), target,
                                 styled);
        first = false;
    }
    if (config.http1) {
        out.append(kHttp1Note);
    }
    out.push_back('\n');
    return std::string(out.view());
}

void emit_banner(const ServerConfig& config) {
    const std::string text = render_banner(config, stderr_styling_enabled());
    StderrStream(stderr_color_choice()).write(text);
}

}  // namespace velmor::console
