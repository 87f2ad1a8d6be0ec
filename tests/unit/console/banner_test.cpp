/*
 * Pins the exact bytes of the server banner: render_banner is compared with literal text in plain
 * and styled form, and emit_banner with render_banner through a capture of descriptor 2. The two
 * emit tests change FORCE_COLOR and NO_COLOR for the whole process and the changes outlive the
 * test, so both tests set both variables themselves.
 */
#include "console/banner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "capture_stderr.hpp"
#include "console/terminal_color.hpp"

namespace velmor::console {
namespace {

// The bytes e2 80 a2 are the UTF-8 form of the bullet U+2022; as escapes they do not depend on the
// source file's encoding.
const std::string kProduct = "velmor v1.2.0 \xe2\x80\xa2 HTTP/2 cleartext ASGI\n";
const std::string kHttp1 = "HTTP/1 compatibility is enabled; disable with --no-http1\n";

void bind(ServerConfig& config, std::initializer_list<const char*> entries) {
    for (const char* entry : entries) {
        config.bind.push_back(parse_bind_target(entry, true).value());
    }
}

TEST(Banner, PlainBytes) {
    ServerConfig config;
    config.http1 = true;
    bind(config, {"127.0.0.1:8000", "[::1]:8000", "unix:/run/app.sock", "fd://3"});
    // The first target follows "Listening on "; later ones are indented by 13 spaces, the width of
    // that label, so the addresses line up.
    EXPECT_EQ(render_banner(config, false), kProduct +
                                                "Listening on http://127.0.0.1:8000\n"
                                                "             http://[::1]:8000\n"
                                                "             unix:/run/app.sock\n"
                                                "             fd://3\n" +
                                                kHttp1 + "\n");
    config.http1 = false;
    EXPECT_EQ(render_banner(config, false), kProduct +
                                                "Listening on http://127.0.0.1:8000\n"
                                                "             http://[::1]:8000\n"
                                                "             unix:/run/app.sock\n"
                                                "             fd://3\n"
                                                "\n");
    // Without targets the "Listening on" line is left out entirely, but the closing blank line
    // stays.
    ServerConfig empty;
    empty.http1 = true;
    EXPECT_EQ(render_banner(empty, false), kProduct + kHttp1 + "\n");
    empty.http1 = false;
    EXPECT_EQ(render_banner(empty, false), kProduct + "\n");

    ServerConfig any;
    any.http1 = false;
    bind(any, {"[::]:0", "localhost:80"});
    EXPECT_EQ(render_banner(any, false), kProduct +
                                             "Listening on http://[::]:0\n"
                                             "             http://localhost:80\n\n");
}

TEST(Banner, StyledBytes) {
    ServerConfig config;
    config.http1 = true;
    bind(config, {"[::1]:8000", "unix:/s"});
    // The bold codes enclose the indent of the second line as well as the label, while the
    // addresses and the HTTP/1 line stay unstyled.
    EXPECT_EQ(render_banner(config, true),
              "\x1b[36;1mvelmor\x1b[0m v1.2.0 \xe2\x80\xa2 HTTP/2 cleartext ASGI\n"
              "\x1b[1mListening on \x1b[0mhttp://[::1]:8000\n"
              "\x1b[1m             \x1b[0munix:/s\n" +
                  kHttp1 + "\n");
}

// The styling check is made once (colour forced here), the stream's choice on every call
// (NO_COLOR by then): the codes are written and stripped again.
TEST(Banner, EmitStripsCodesWhenTheStreamSaysNever) {
    ::setenv("FORCE_COLOR", "1", 1);
    ::unsetenv("NO_COLOR");
    // Must run while FORCE_COLOR is set, since this call may be the one that fixes the answer for
    // the process.
    ASSERT_TRUE(stderr_styling_enabled());
    ::unsetenv("FORCE_COLOR");
    ::setenv("NO_COLOR", "1", 1);
    ServerConfig config;
    config.http1 = false;
    bind(config, {"127.0.0.1:8000"});
    testing::CaptureStderr capture;
    emit_banner(config);
    EXPECT_EQ(capture.finish(), render_banner(config, false));
}

TEST(Banner, EmitPassesCodesWhenForced) {
    ::setenv("FORCE_COLOR", "1", 1);
    ::unsetenv("NO_COLOR");
    // No targets are bound, so the product line alone carries codes here.
    ServerConfig config;
    config.http1 = true;
    testing::CaptureStderr capture;
    emit_banner(config);
    EXPECT_EQ(capture.finish(), render_banner(config, true));
}

}  // namespace
}  // namespace velmor::console
