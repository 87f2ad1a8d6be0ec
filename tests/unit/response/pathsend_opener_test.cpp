// The pathsend opener and the file streamer over the real blocking pool: what the pool
// produces (a file, an error, the bytes read) must come back to the requesting thread intact.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "http/file_body.hpp"

namespace velmor::http {
namespace {

using Opened = Result<std::pair<OpenedFile, std::uint64_t>>;

// The path is taken by value, so the coroutine frame owns it across the suspension. `out` must
// stay valid until the io_context has finished running.
asio::awaitable<void> open_into(std::string path, std::optional<std::uint64_t> declared,
                                std::optional<Opened>* out) {
    *out = co_await PathsendFileOpener{}(std::move(path), declared);
}

// Runs one open to its end on the calling thread. run() returns only when the spawned coroutine
// has completed, since its pending work keeps the context busy; by then `out` is filled.
Opened open_on_pool(std::string path, std::optional<std::uint64_t> declared = std::nullopt) {
    asio::io_context context;
    std::optional<Opened> out;
    asio::co_spawn(context, open_into(std::move(path), declared, &out), asio::detached);
    context.run();
    return std::move(*out);
}

TEST(PathsendFileOpener, OpenErrorsComeBackFromThePool) {
    struct Case {
        const char* name;
        std::string path;
        std::string error;
    };
    // The error texts are compared in full, with the system's message and number: 2 for a missing
    // file, 21 for a directory.
    const Case cases[] = {
        {"missing", "/nonexistent-velmor-file",
         "http.response.pathsend failed for file /nonexistent-velmor-file: No such file or "
         "directory (os error 2)"},
        {"directory", "/", "http.response.pathsend failed for file /: Is a directory (os error 21)"},
        {"relative", "relative/file", "http.response.pathsend requires an absolute path"},
    };
    for (const auto& c : cases) {
        // Each round uses a new io_context and hands a result back again, giving a fault that
        // depends on thread timing more chances to show.
        for (int round = 0; round < 20; ++round) {
            Opened opened = open_on_pool(c.path);
            // ASSERT, because error() may only be read when there is no value.
            ASSERT_FALSE(opened) << c.name;
            EXPECT_EQ(opened.error().to_string(), c.error) << c.name;
        }
    }
}

TEST(PathsendFileOpener, OpensAFileOnThePool) {
    // This path is absolute and exists for any running Linux process. The executable is far larger
    // than 7 bytes, so a result of 7 must be the declared length.
    Opened opened = open_on_pool("/proc/self/exe", 7);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->second, 7u);
}

// Reads the whole file piece by piece; the sizes of the pieces.
asio::awaitable<void> stream_into(OpenedFile file, std::uint64_t length,
                                  std::vector<std::size_t>* sizes, std::string* bytes) {
    PathStreamer streamer(std::move(file), length);
    for (;;) {
        auto piece = co_await streamer.next();
        // An error ends the loop just like the empty piece at the end of the file. It still shows
        // in the caller's checks, as missing pieces and bytes.
        if (!piece || piece->empty()) {
            co_return;
        }
        sizes->push_back(piece->size());
        bytes->append(reinterpret_cast<const char*>(piece->data()), piece->size());
    }
}

TEST(PathStreamer, ReadsAFileInBufferSizedPieces) {
    std::string content(300000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // The pattern repeats every 251 bytes, which does not divide the piece size: the second
        // piece starts with 99, not 0. A repeated or swapped piece would therefore change the
        // content.
        content[i] = static_cast<char>(i * 7 % 251);
    }
    std::string path = ::testing::TempDir() + "velmor_streamer_test.bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    // Closing flushes the buffered bytes, so the file has its full length before it is opened for
    // streaming.
    std::fclose(f);

    Opened opened = open_on_pool(path);
    ASSERT_TRUE(opened);
    std::vector<std::size_t> sizes;
    std::string bytes;
    asio::io_context context;
    // `sizes` and `bytes` are filled through pointers, so they may be read only after run() has
    // returned.
    asio::co_spawn(context, stream_into(std::move(opened->first), opened->second, &sizes, &bytes),
                   asio::detached);
    context.run();
    std::remove(path.c_str());
    // Two full pieces of 131072 and the remainder: 300000 - 262144 = 37856.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{131072, 131072, 37856}));
    EXPECT_EQ(bytes, content);
}

}  // namespace
}  // namespace velmor::http
