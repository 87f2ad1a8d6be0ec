#pragma once
// Standard error as the banner and the access log use it: the colour decision, the
// process-wide lock that keeps their lines whole, and a stream that passes ANSI
// select-graphic-rendition codes through or strips them.
//
// The colour decision (`decide_color`), first rule that applies:
//   1. NO_COLOR set and non-empty                                  -> Never
//   2. CLICOLOR_FORCE set, non-empty and not "0", or FORCE_COLOR
//      set, non-empty and not "0"                                   -> Always
//   3. CLICOLOR is "0"                                             -> Never
//   4. the descriptor is not a terminal                            -> Never
//   5. TERM unset, empty or "dumb"                                 -> Never
//   6. otherwise                                                   -> Always

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::console {

enum class ColorChoice : std::uint8_t { Never, Always };

// The inputs of the decision, so that it can be made for any environment.
struct ColorEnv {
    std::optional<std::string> no_color;
    std::optional<std::string> clicolor_force;
    std::optional<std::string> force_color;
    std::optional<std::string> clicolor;
    std::optional<std::string> term;
    bool is_terminal = false;

    // The process environment now, and whether `fd` is a terminal.
    static ColorEnv of_process(int fd);
};

ColorChoice decide_color(const ColorEnv& env);

// The decision for standard error, made anew on every call.
ColorChoice stderr_color_choice();
// Whether styled items should emit codes at all: the same rule for standard error, decided
// at the first call and cached for the rest of the process.
bool stderr_styling_enabled();

// The one lock every writer of whole lines to standard error holds while writing.
std::mutex& stderr_lock();

// `text` without its escape sequences (ESC '[' parameters and a final byte; any other
// ESC is dropped with the byte after it).
std::string strip_escape_codes(std::string_view text);

class StderrStream {
  public:
    explicit StderrStream(ColorChoice choice) : choice_(choice) {}

    // Writes `text` to standard error under `stderr_lock()`: with Always in one complete
    // write (short writes are continued); with Never the pieces between escape sequences,
    // one after another. Write errors are ignored.
    void write(std::string_view text) const;

  private:
    ColorChoice choice_;
};

}  // namespace velmor::console
