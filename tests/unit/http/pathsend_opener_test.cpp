// The pathsend opener and the file streamer over the real blocking pool: what the pool
// produces (a file, an error, the bytes read) must come back to the requesting thread intact.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "http/file_body.hpp"

namespace velmor::http {
namespace {

using Opened = Result<std::pair<OpenedFile, std::uint64_t>>;

// The path is taken by value so that it lives in the coroutine frame and not in a caller's
// temporary. The result goes through a pointer because the coroutine is spawned detached, so the
// target must outlive the run of the context.
asio::awaitable<void> open_into(std::string path, std::optional<std::uint64_t> declared,
                                std::optional<Opened>* out) {
    *out = co_await PathsendFileOpener{}(std::move(path), declared);
}

Opened open_on_pool(std::string path, std::optional<std::uint64_t> declared = std::nullopt) {
    asio::io_context context;
    std::optional<Opened> out;
    asio::co_spawn(context, open_into(std::move(path), declared, &out), asio::detached);
    // Returns once the context has no work left; the dereference below relies on the coroutine
    // having stored its result by then.
    context.run();
    return std::move(*out);
}

TEST(PathsendFileOpener, OpenErrorsComeBackFromThePool) {
    struct Case {
        const char* name;
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"missing", "/nonexistent-velmor-file",
         "http.response.pathsend failed for file /nonexistent-velmor-file: No such file or "
         "directory (os error 2)"},
        {"directory", "/",
         "http.response.pathsend failed for file /: Is a directory (os error 21)"},
        {"relative", "relative/file", "http.response.pathsend requires an absolute path"},
    };
    for (const auto& c : cases) {
        // Each round uses a new io_context, so the error is handed from the pool to the requesting
        // side many times over.
        for (int round = 0; round < 20; ++round) {
            Opened opened = open_on_pool(c.path);
            ASSERT_FALSE(opened) << c.name;
            EXPECT_EQ(opened.error().to_string(), c.error) << c.name;
        }
    }
}

TEST(PathsendFileOpener, OpensAFileOnThePool) {
    // This link to the running test binary needs no setup on Linux. The declared 7 must come back
    // in place of the binary's real size.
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
        // An empty piece marks the end. An error ends the loop as well and is not reported, so
        // callers notice it by comparing the collected bytes with the content.
        if (!piece || piece->empty()) {
            co_return;
        }
        sizes->push_back(piece->size());
        bytes->append(reinterpret_cast<const char*>(piece->data()), piece->size());
    }
}

// A temporary file of `size` bytes that vary with `step`; its path and content.
std::pair<std::string, std::string> write_temp_file(const char* name, std::size_t size,
                                                    std::size_t step) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // The pattern repeats every 251 bytes, which does not divide the piece size of 131072.
        // With step 7 the second piece starts at 50 * 7 % 251 = 99 and the first at 0, so swapped
        // or repeated pieces show up.
        content[i] = static_cast<char>(i * step % 251);
    }
    std::string path = ::testing::TempDir() + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // An ASSERT would need a void function, so the failure is recorded here and the null file is
    // skipped by hand.
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
        EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
        std::fclose(f);
    }
    return {path, content};
}

TEST(PathStreamer, ReadsAFileInBufferSizedPieces) {
    auto [path, content] = write_temp_file("velmor_streamer_test.bin", 300000, 7);

    Opened opened = open_on_pool(path);
    ASSERT_TRUE(opened);
    std::vector<std::size_t> sizes;
    std::string bytes;
    asio::io_context context;
    asio::co_spawn(context, stream_into(std::move(opened->first), opened->second, &sizes, &bytes),
                   asio::detached);
    context.run();
    std::remove(path.c_str());
    // Two full buffers make 262144 bytes, and the remaining 37856 of the 300000 come as a short
    // last piece.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{131072, 131072, 37856}));
    EXPECT_EQ(bytes, content);
}

// Collects the pieces stream_file hands over; fails on the piece numbered `fail_at`.
struct CollectingSink {
    std::string bytes;
    int pieces = 0;
    int fail_at = -1;

    asio::awaitable<VoidResult> operator()(std::span<const std::uint8_t> piece) {
        // Pieces are numbered from 0, and the count goes up even when the piece is refused. The
        // default -1 matches no piece, so the sink then accepts everything.
        if (pieces++ == fail_at) {
            co_return fail(IoError::from_errno(EPIPE));
        }
        bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        co_return VoidResult{};
    }
};

// The sink is passed on as an lvalue and must not be copied on the way, since the test reads the
// collected bytes from its own object afterwards.
asio::awaitable<void> stream_file_into(OpenedFile file, std::uint64_t length, CollectingSink* sink,
                                       std::optional<VoidResult>* out) {
    *out = co_await stream_file(std::move(file), length, *sink);
}

// The one file-streaming loop: every byte up to the length, in order; the first failure of
// the sink or of the file (one shorter than promised) ends it and is its result.
TEST(StreamFile, HandsEveryPieceToTheSinkAndStopsAtTheFirstFailure) {
    auto [path, content] = write_temp_file("velmor_stream_file_test.bin", 300000, 13);

    struct Case {
        const char* name;
        std::uint64_t length;
        // Numbered as in CollectingSink: 1 refuses the second piece, so just the first 131072
        // bytes are kept.
        int fail_at;
        std::size_t bytes_taken;
        const char* error;  // nullptr: success
    };
    const Case cases[] = {
        {"whole file", content.size(), -1, content.size(), nullptr},
        {"shorter length", 200000, -1, 200000, nullptr},
        {"zero length", 0, -1, 0, nullptr},
        {"sink fails on the second piece", content.size(), 1, 131072, "Broken pipe (os error 32)"},
        {"file shorter than promised", content.size() + 1, -1, content.size(),
         "http.response.pathsend failed: the file ended before the promised length"},
    };
    for (const Case& c : cases) {
        // Opened anew for each case, because streaming takes the handle over. The length found at
        // opening is left unused; the one from the case is what gets promised to stream_file.
        Opened opened = open_on_pool(path);
        ASSERT_TRUE(opened) << c.name;
        CollectingSink sink;
        sink.fail_at = c.fail_at;
        std::optional<VoidResult> out;
        asio::io_context context;
        asio::co_spawn(context, stream_file_into(std::move(opened->first), c.length, &sink, &out),
                       asio::detached);
        context.run();
        // Two levels to check: the outer optional says the coroutine ran to its end, the inner
        // result says whether the streaming succeeded.
        ASSERT_TRUE(out) << c.name;
        if (c.error) {
            ASSERT_FALSE(*out) << c.name;
            EXPECT_EQ(out->error().to_string(), c.error) << c.name;
        } else {
            EXPECT_TRUE(*out) << c.name;
        }
        // Checked after failures too: what arrived before the error must be an exact prefix. With
        // a promise of 300001 bytes, all 300000 are delivered before the short file is reported.
        EXPECT_EQ(sink.bytes, content.substr(0, c.bytes_taken)) << c.name;
    }
    std::remove(path.c_str());
}

}  // namespace
}  // namespace velmor::http
