// Access-log lines: whatever the request target and a header-supplied client host hold,
// the line is printable ASCII but its final line feed, the client field ends at the first
// space (the request part follows it), and the styled line without its escape codes is the
// plain line.
// Input: "<client host>\n<target>".

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "console/access_log.hpp"
#include "console/terminal_color.hpp"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmor;
    using namespace velmor::console;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string_view host = input.substr(0, newline);
    const std::string_view target =
        newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);

    const auto info = proxy::ConnectionInfo::from_peer(
        SocketAddr{parse_ip("2001:db8::1").value(), 443}, std::nullopt, false);
    const auto log = ActiveAccessLog::make(
        RequestMethod::parse(Bytes::copy_from("GET")).value(),
        RequestTarget::origin(Bytes::copy_from("http"), Bytes::copy_from(target)),
        HttpVersion::Http11, http::ScopeClient{std::string(host), static_cast<std::uint16_t>(size)},
        info);
    const AccessLine line{AccessLineKind::Http, static_cast<std::uint16_t>(size * 7), size, size,
                          std::chrono::nanoseconds(static_cast<std::int64_t>(size) * 999'999'937)};
    BytesWriter<kAccessLineInline> plain;
    format_access_line(plain, log, line, false);
    BytesWriter<kAccessLineInline> styled;
    format_access_line(styled, log, line, true);

    const std::string_view text = plain.view();
    check(!text.empty() && text.back() == '\n');
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        check(c >= 0x20 && c < 0x7F);
    }
    const std::size_t space = text.find(' ');
    const std::size_t request = text.find_first_not_of(' ', space);
    check(space != std::string_view::npos && text.substr(request).starts_with("\"GET "));
    check(strip_escape_codes(styled.view()) == text);
    return 0;
}
