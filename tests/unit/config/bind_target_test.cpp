#include <gtest/gtest.h>

#include "config/server_config.hpp"

namespace velmor {
namespace {

TEST(BindTarget, AcceptedEntries) {
    using K = BindTarget::Kind;
    // Host and port part at the last colon: "::1:8000" gives host "::1", while a bare "::1" gives
    // host ":" and port 1. One outer pair of brackets is removed, so "[a]]:1" keeps "a]". Numbers
    // may carry a plus sign or leading zeros, and "-0" counts as 0. Unix paths keep their spaces
    // and colons.
    struct Case {
        const char* entry;
        // Passed as the second argument. It shows in the result for descriptors alone: the unix
        // and TCP entries that set it still expect fd_is_unix to be false.
        bool flag;
        K kind;
        const char* host_or_path;
        std::int64_t number;  // port or descriptor
        bool fd_is_unix;
    } cases[] = {
        {"unix:relative/sock", false, K::Unix, "relative/sock", 0, false},
        {"unix: a:b ", true, K::Unix, " a:b ", 0, false},
        {"fd://3", true, K::Fd, "", 3, true},
        {"fd://+3", false, K::Fd, "", 3, false},
        {"fd://-0", false, K::Fd, "", 0, false},
        {"fd://0009", false, K::Fd, "", 9, false},
        {"fd://9223372036854775807", false, K::Fd, "", 9223372036854775807, false},
        {"[::1]:8000", true, K::Tcp, "::1", 8000, false},
        {"[a]]:1", false, K::Tcp, "a]", 1, false},
        {"::1:8000", false, K::Tcp, "::1", 8000, false},
        {"::1", false, K::Tcp, ":", 1, false},
        {"localhost:0", false, K::Tcp, "localhost", 0, false},
        {"localhost:+80", false, K::Tcp, "localhost", 80, false},
        {"localhost:65535", false, K::Tcp, "localhost", 65535, false},
        {"a:b:80", false, K::Tcp, "a:b", 80, false},
        {"Unix:1", false, K::Tcp, "Unix", 1, false},
    };
    for (const auto& c : cases) {
        auto t = parse_bind_target(c.entry, c.flag);
        // The error is read just when the assertion fails, because gtest evaluates the streamed
        // message on failure only; a successful result holds no error to read.
        ASSERT_TRUE(t.has_value()) << c.entry << ": " << t.error().to_string();
        EXPECT_EQ(t->kind, c.kind) << c.entry;
        EXPECT_EQ(t->fd_is_unix, c.fd_is_unix) << c.entry;
        // Columns that do not apply to a kind are fillers and are not compared, such as the 0 of a
        // unix entry or the empty string of a descriptor.
        switch (c.kind) {
            case K::Unix:
                EXPECT_EQ(t->path, c.host_or_path) << c.entry;
                break;
            case K::Fd:
                EXPECT_EQ(t->fd, c.number) << c.entry;
                break;
            case K::Tcp:
                EXPECT_EQ(t->host, c.host_or_path) << c.entry;
                EXPECT_EQ(t->port, c.number) << c.entry;
                break;
        }
    }
}

TEST(BindTarget, RefusedEntries) {
    // Prefixes are case-sensitive and must be complete, so "UNIX:/x" and "fd:/" fall through to
    // TCP and fail on their port. For descriptors, a number that fits 64 bits but is negative gets
    // its own message, down to -9223372036854775808; one further is out of range and becomes
    // "invalid value". A negative port is simply an invalid port. Spaces around numbers are
    // refused, not trimmed.
    struct Case {
        const char* entry;
        const char* message;
    } cases[] = {
        {"unix:", "invalid unix bind target \"unix:\": path must not be empty"},
        {"UNIX:/x", "invalid TCP bind target \"UNIX:/x\": invalid port"},
        {"fd://-1", "invalid fd bind target \"fd://-1\": must be non-negative"},
        {"fd://-9223372036854775808",
         "invalid fd bind target \"fd://-9223372036854775808\": must be non-negative"},
        {"fd://", "invalid fd bind target \"fd://\": invalid value"},
        {"fd://+", "invalid fd bind target \"fd://+\": invalid value"},
        {"fd:// 3", "invalid fd bind target \"fd:// 3\": invalid value"},
        {"fd://3 ", "invalid fd bind target \"fd://3 \": invalid value"},
        {"fd://+-3", "invalid fd bind target \"fd://+-3\": invalid value"},
        {"fd://9223372036854775808",
         "invalid fd bind target \"fd://9223372036854775808\": invalid value"},
        {"fd://-9223372036854775809",
         "invalid fd bind target \"fd://-9223372036854775809\": invalid value"},
        {"[::1]", "invalid TCP bind target \"[::1]\": expected host:port"},
        {"[]:80", "invalid TCP bind target \"[]:80\": host must not be empty"},
        {":8000", "invalid TCP bind target \":8000\": host must not be empty"},
        {"localhost:65536", "invalid TCP bind target \"localhost:65536\": invalid port"},
        {"localhost:", "invalid TCP bind target \"localhost:\": invalid port"},
        {"localhost:+", "invalid TCP bind target \"localhost:+\": invalid port"},
        {"localhost:-1", "invalid TCP bind target \"localhost:-1\": invalid port"},
        {"localhost: 80", "invalid TCP bind target \"localhost: 80\": invalid port"},
        {"localhost", "invalid TCP bind target \"localhost\": expected host:port"},
        {"", "invalid TCP bind target \"\": expected host:port"},
        {"fd:/", "invalid TCP bind target \"fd:/\": invalid port"},
        {"unix", "invalid TCP bind target \"unix\": expected host:port"},
    };
    for (const auto& c : cases) {
        auto t = parse_bind_target(c.entry, false);
        ASSERT_FALSE(t.has_value()) << c.entry;
        EXPECT_EQ(t.error().kind, ConfigErrorKind::InvalidBindTarget);
        // The whole text is compared, so rewording a message or changing how it quotes the entry
        // means updating this table.
        EXPECT_EQ(t.error().to_string(), c.message);
    }
}

}  // namespace
}  // namespace velmor
