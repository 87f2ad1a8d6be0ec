/*
 * Checks the two halves of colour handling as plain functions: decide_color turns a set of
 * environment values and a terminal flag into a choice, and strip_escape_codes removes escape
 * sequences from text. Neither table touches the real environment or a real terminal.
 */
#include "console/terminal_color.hpp"

#include <gtest/gtest.h>

namespace velmor::console {
namespace {

TEST(TerminalColor, Decision) {
    struct Case {
        ColorEnv env;
        ColorChoice choice;
        // Row label, printed when the row fails.
        const char* what;
    } cases[] = {
        {{.term = "xterm", .is_terminal = true}, ColorChoice::Always, "terminal"},
        {{.term = "xterm", .is_terminal = false}, ColorChoice::Never, "not a terminal"},
        {{.is_terminal = true}, ColorChoice::Never, "TERM unset"},
        {{.term = "", .is_terminal = true}, ColorChoice::Never, "TERM empty"},
        {{.term = "dumb", .is_terminal = true}, ColorChoice::Never, "dumb terminal"},
        {{.no_color = "1", .term = "xterm", .is_terminal = true}, ColorChoice::Never, "NO_COLOR"},
        {{.no_color = "", .term = "xterm", .is_terminal = true},
         ColorChoice::Always,
         "empty NO_COLOR is unset"},
        {{.no_color = "1", .clicolor_force = "1"}, ColorChoice::Never, "NO_COLOR beats forcing"},
        {{.clicolor_force = "1"}, ColorChoice::Always, "CLICOLOR_FORCE on a file"},
        {{.clicolor_force = "0"}, ColorChoice::Never, "CLICOLOR_FORCE=0"},
        {{.force_color = "3", .term = "dumb"}, ColorChoice::Always, "FORCE_COLOR beats dumb"},
        {{.force_color = "0", .term = "xterm", .is_terminal = true},
         ColorChoice::Always,
         "FORCE_COLOR=0 does not force, the terminal decides"},
        {{.force_color = ""}, ColorChoice::Never, "empty FORCE_COLOR"},
        {{.clicolor = "0", .term = "xterm", .is_terminal = true}, ColorChoice::Never, "CLICOLOR=0"},
        {{.clicolor = "1", .term = "xterm", .is_terminal = false},
         ColorChoice::Never,
         "CLICOLOR=1 needs a terminal"},
        {{.clicolor_force = "1", .clicolor = "0"}, ColorChoice::Always, "forcing beats CLICOLOR=0"},
    };
    // The rows fix a precedence: a non-empty NO_COLOR wins, then a forcing variable that is
    // neither empty nor "0", then CLICOLOR=0, and last the terminal test, which also needs a TERM
    // that is set, non-empty and not "dumb".
    for (const auto& c : cases) {
        EXPECT_EQ(decide_color(c.env), c.choice) << c.what;
    }
}

// Sequences cut off by the end of the text are dropped too, and an escape without '[' takes the
// next character with it. The last input is split into two literals because "\x1bc" would be read
// as one hex escape, c being a hex digit.
TEST(TerminalColor, StripEscapeCodes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"\x1b[36;1mvelmor\x1b[0m v1", "velmor v1"},
        {"a\x1b[2m b\x1b[0m\n", "a b\n"},
        {"plain", "plain"},
        {"", ""},
        {"\x1b[", ""},
        {"x\x1b", "x"},
        {"x\x1b"
         "cy",
         "xy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_escape_codes(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace velmor::console
