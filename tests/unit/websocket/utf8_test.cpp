/*
 * Checks when a text message with bad UTF-8 is rejected, not only that it is. Each table case
 * lists masked client frames, or slices of one frame, that are pushed one at a time through a
 * single codec and drained after every push. The run yields the rendered lines and the push at
 * which decoding failed, and both are compared with the case. Pushing and draining must alternate,
 * because the failing push could not be told apart if all the input were queued first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "websocket/codec/decode.hpp"
#include "ws_test_support.hpp"

namespace velmor::websocket {
namespace {

using test::bytes_of;
using test::ByteVec;
using test::client_frame;
using test::concat;

// Pushes each chunk and drains; gives the transcript and the number of chunks pushed when
// it failed (0 when it did not).
struct ChunkRun {
    std::vector<std::string> lines;
    std::size_t failed_after = 0;
};

ChunkRun push_chunks(const std::vector<ByteVec>& chunks) {
    WebSocketCodec codec(std::nullopt);
    PerMessageDeflateDisabled mode;
    test::Transcript out;
    ChunkRun run;
    // The codec outlives the loop, so a fragmented message or a half-received frame carries over
    // from one chunk to the next.
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        codec.push_segment(Bytes::copy_from(std::span<const std::uint8_t>(chunks[i])));
        test::drain(codec, mode, out);
        if (out.failed) {
            // Counted from one, which keeps 0 free to mean that no push failed. Chunks after the
            // failing one are never pushed.
            run.failed_after = i + 1;
            break;
        }
    }
    run.lines = out.lines;
    return run;
}

// Copies the half-open range [from, to); callers must keep from <= to <= v.size(), as nothing here
// checks it.
ByteVec slice(const ByteVec& v, std::size_t from, std::size_t to) {
    return ByteVec(v.begin() + static_cast<std::ptrdiff_t>(from),
                   v.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST(WebSocketDecodeUtf8, InvalidTextFailsBeforeItsMessageCompletes) {
    const std::string bad = "error:1007:websocket frame payload was not valid UTF-8: ";
    const ByteVec kosme = {0xCE, 0xBA, 0xE1, 0xBD, 0xB9, 0xCF, 0x83, 0xCE, 0xBC, 0xCE, 0xB5};
    const ByteVec kosme_then_surrogate = concat({kosme, ByteVec{0xED, 0xA0, 0x80, 0x65, 0x64}});
    // One unfragmented text frame; the surrogate starting at index 11 is seen to be
    // invalid at its second byte, payload index 12.
    const ByteVec single = client_frame(0x81, concat({kosme_then_surrogate, bytes_of("ited!")}));
    struct Case {
        const char* name;
        std::vector<ByteVec> chunks;
        std::vector<std::string> lines;
        std::size_t failed_after;
    };
    // Indexes in the expected errors count from the start of the message, not the fragment: 0x61
    // 0xF4 then 0x90 fails at index 1, where 0xF4 sits, since 0xF4 allows at most 0x8F next. In
    // the slices, 6 is the frame header: two bytes plus the four-byte mask key. So 6 + 13 ends
    // just after payload index 12, while 6 + 10 ends on 0xCE, a valid but unfinished sequence that
    // must not fail yet.
    const std::vector<Case> cases = {
        {"first fragment invalid, no final fragment sent",
         {client_frame(0x01, kosme_then_surrogate), client_frame(0x80, bytes_of("x"))},
         {bad + "invalid utf-8 sequence of 1 bytes from index 11"},
         1},
        {"sequence split across fragments fails at the second",
         {client_frame(0x01, ByteVec{0x61, 0xF4}), client_frame(0x00, ByteVec{0x90, 0x80}),
          client_frame(0x80, ByteVec{0x80})},
         {bad + "invalid utf-8 sequence of 1 bytes from index 1"},
         2},
        {"valid sequence split across fragments",
         {client_frame(0x01, ByteVec{0x61, 0xF0, 0x9F}), client_frame(0x80, ByteVec{0x98, 0x80})},
         {"text:a\xF0\x9F\x98\x80"},
         0},
        {"ping between fragments leaves the check alone",
         {client_frame(0x01, ByteVec{0xE2, 0x82}), client_frame(0x89, ByteVec{0xFF}),
          client_frame(0x80, ByteVec{0xAC})},
         {"ping:ff", "text:\xE2\x82\xAC"},
         0},
        {"invalid byte inside a frame still arriving",
         {slice(single, 0, 6 + 13), slice(single, 6 + 13, single.size())},
         {bad + "invalid utf-8 sequence of 1 bytes from index 11"},
         1},
        {"valid prefix of a frame waits for the rest",
         {slice(single, 0, 6 + 10), slice(single, 6 + 10, 6 + 13),
          slice(single, 6 + 13, single.size())},
         {bad + "invalid utf-8 sequence of 1 bytes from index 11"},
         2},
        {"message ends inside a sequence",
         {client_frame(0x01, bytes_of("ab")), client_frame(0x80, ByteVec{0xE2, 0x82})},
         {bad + "incomplete utf-8 byte sequence from index 2"},
         2},
        {"binary is never checked",
         {client_frame(0x02, ByteVec{0xFF}), client_frame(0x80, ByteVec{0xC0})},
         {"binary:ffc0"},
         0},
        {"second message starts a fresh check",
         {client_frame(0x01, ByteVec{0x61}), client_frame(0x80, ByteVec{0x62}),
          client_frame(0x81, ByteVec{0x80})},
         {"text:ab", bad + "invalid utf-8 sequence of 1 bytes from index 0"},
         3},
    };
    for (const auto& c : cases) {
        const ChunkRun run = push_chunks(c.chunks);
        EXPECT_EQ(run.lines, c.lines) << c.name;
        // The lines alone would also match if the check waited for the whole frame; expecting 1
        // rather than 2 for the frame still arriving is what proves the early failure.
        EXPECT_EQ(run.failed_after, c.failed_after) << c.name;
    }
}

}  // namespace
}  // namespace velmor::websocket
