#pragma once
// The start-up banner on standard error: the product line, one "Listening on" line per
// bind target, the HTTP/1 note when `http1` is on, and an empty line.

#include <string>
#include <string_view>

#include "config/server_config.hpp"
#include "console/bytes_writer.hpp"

namespace velmor::console {

// Width of the listen label; further lines are indented by as many spaces.
inline constexpr std::string_view kListenLabel = "Listening on ";

// One listen line: the label (bold when styled), the target text, a line feed. Targets:
// "http://" host (through HostDisplay) ":" port; "unix:" path; "fd://" number.
void write_listen_target_line(TextWriter& out, std::string_view label, const BindTarget& target,
                              bool styled);

// The banner's exact bytes; `styled` adds the codes of the product name (bold cyan) and of
// the labels (bold).
std::string render_banner(const ServerConfig& config, bool styled);

// Writes the banner under the standard-error lock: styled when `stderr_styling_enabled()`
// (decided once per process), through a stream whose colour choice is made anew on this
// call (codes stripped when it says Never). Write errors are ignored.
void emit_banner(const ServerConfig& config);

}  // namespace velmor::console
