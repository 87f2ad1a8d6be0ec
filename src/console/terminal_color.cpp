/*
 * Decides whether standard error gets colour and writes text there, with or without its escape
 * sequences. The decision works on a snapshot of environment variables and a terminal check, so it
 * has no side effects of its own. Stripping and colourless writing share one scanner that hands
 * out the plain runs, and stream writes are serialized by a process-wide mutex.
 */
#include "console/terminal_color.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velmor::console {

namespace {

constexpr char kEscape = '\x1b';

// Keeps unset (nullopt) apart from set but empty, and copies the value because getenv's storage
// can change later.
std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// Only the exact text "0" counts as zero; "00" or "false" still enables.
bool set_and_not_zero(const std::optional<std::string>& value) {
    return value && !value->empty() && *value != "0";
}

// Writes all of `bytes` to `fd`, continuing short writes and retrying interrupted ones;
// any other failure ends the attempt.
void write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 also ends the loop, which could otherwise spin without progress.
        if (n <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Calls `piece` for each run of text between escape sequences.
template <class Piece>
void for_each_plain_piece(std::string_view text, Piece piece) {
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != kEscape) {
            ++i;
            continue;
        }
        if (i > start) {
            piece(text.substr(start, i - start));
        }
        ++i;  // ESC
        if (i < text.size() && text[i] == '[') {
            // '[' is itself within 0x40-0x7E, so it must be passed first or the scan would take it
            // for the final byte.
            ++i;
            // ECMA-48 control sequence: parameter and intermediate bytes, then a final byte
            // in 0x40-0x7E.
            while (i < text.size() && (text[i] < 0x40 || text[i] > 0x7E)) {
                ++i;
            }
        }
        // A sequence cut off by the end of the text has no final byte; it is dropped and i stays
        // in bounds.
        if (i < text.size()) {
            ++i;  // the final byte, or the byte after a lone ESC
        }
        start = i;
    }
    if (start < text.size()) {
        piece(text.substr(start));
    }
}

}  // namespace

ColorEnv ColorEnv::of_process(int fd) {
    ColorEnv env;
    env.no_color = env_var("NO_COLOR");
    env.clicolor_force = env_var("CLICOLOR_FORCE");
    env.force_color = env_var("FORCE_COLOR");
    env.clicolor = env_var("CLICOLOR");
    env.term = env_var("TERM");
    env.is_terminal = ::isatty(fd) == 1;
    return env;
}

ColorChoice decide_color(const ColorEnv& env) {
    // Only emptiness matters here, so NO_COLOR=0 also turns colour off.
    if (env.no_color && !env.no_color->empty()) {
        return ColorChoice::Never;
    }
    // Tested before the terminal check, so forcing works into a pipe or file.
    if (set_and_not_zero(env.clicolor_force) || set_and_not_zero(env.force_color)) {
        return ColorChoice::Always;
    }
    // An unset optional compares unequal to "0" and falls through.
    if (env.clicolor == "0") {
        return ColorChoice::Never;
    }
    if (!env.is_terminal) {
        return ColorChoice::Never;
    }
    if (!env.term || env.term->empty() || *env.term == "dumb") {
        return ColorChoice::Never;
    }
    return ColorChoice::Always;
}

ColorChoice stderr_color_choice() {
    return decide_color(ColorEnv::of_process(STDERR_FILENO));
}

bool stderr_styling_enabled() {
    // Initialized once even with concurrent first callers; later environment changes are not seen.
    static const bool enabled = stderr_color_choice() == ColorChoice::Always;
    return enabled;
}

std::mutex& stderr_lock() {
    // Never destroyed: lines may still be written while the process exits.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::string strip_escape_codes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for_each_plain_piece(text, [&](std::string_view piece) { out.append(piece); });
    return out;
}

void StderrStream::write(std::string_view text) const {
    // Held across all pieces so another holder's line cannot land between them. The mutex is not
    // recursive: a caller must not already hold it.
    std::lock_guard guard(stderr_lock());
    switch (choice_) {
        case ColorChoice::Always:
            write_fully(STDERR_FILENO, text);
            return;
        case ColorChoice::Never:
            for_each_plain_piece(text,
                                 [](std::string_view piece) { write_fully(STDERR_FILENO, piece); });
            return;
    }
}

}  // namespace velmor::console
