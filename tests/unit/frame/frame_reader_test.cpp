/*
 * Checks that frames are cut correctly out of a byte stream however the bytes arrive. read_all
 * drives read_frame with a scripted source and records frames, a clean end or an error as strings;
 * later tests call FrameReader::decode directly to see its status, missing count and buffer.
 * Reader and buffer belong together across calls, because bytes of the next frame may already be
 * buffered when one completes.
 */
#include "frame/frame_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame_test_util.hpp"

namespace velmor::frame {
namespace {

using test::unhex;
using test::wire;

// What a reader produced from one input: each frame as "type/flags/stream:payload-hex",
// then "end" for a clean end or the error text.
std::vector<std::string> read_all(const std::string& input, std::uint32_t max_frame_size,
                                  const std::vector<std::size_t>& chunk_sizes,
                                  std::size_t* reads = nullptr) {
    // Both live outside the loop, so bytes read past the end of one frame are there for the next
    // call.
    FrameReader reader;
    BytesMut buffer;
    std::size_t offset = 0;
    std::size_t chunk = 0;
    std::size_t read_calls = 0;
    auto read_some = [&](std::span<std::uint8_t> room) -> Result<std::size_t> {
        ++read_calls;
        // Once the listed sizes are used up, each read offers as much as fits. A listed size of 0
        // would look like the end of input.
        std::size_t want = chunk < chunk_sizes.size() ? chunk_sizes[chunk++] : input.size();
        // A read is also capped by the room offered and the bytes left. The offset advances by
        // what was really copied, so a capped chunk loses nothing, and at the end of input the
        // result is 0.
        std::size_t n = std::min({want, room.size(), input.size() - offset});
        std::copy_n(input.data() + offset, n, room.data());
        offset += n;
        return n;
    };
    std::vector<std::string> out;
    while (true) {
        Result<std::optional<Frame>> r = read_frame(reader, buffer, max_frame_size, read_some);
        if (!r) {
            out.push_back(r.error().to_string());
            break;
        }
        // An empty optional is the clean end: the input stopped on a frame boundary.
        if (!r->has_value()) {
            out.push_back("end");
            break;
        }
        // The first star opens the Result, the second the optional; f refers into r and is valid
        // for this pass of the loop.
        const Frame& f = **r;
        EXPECT_EQ(f.payload.size(), f.header.length);
        out.push_back(std::to_string(f.header.type) + "/" + std::to_string(f.header.flags) + "/" +
                      std::to_string(f.stream_id()) + ":" + test::hex(f.payload.view()));
    }
    if (reads != nullptr) {
        *reads = read_calls;
    }
    return out;
}

// The last expected string is "end" or an error text, since read_all stops at either.
struct ReaderCase {
    const char* name;
    std::string input;
    std::uint32_t max_frame_size;
    std::vector<std::string> expected;
};

TEST(FrameReader, SameResultWholeSplitAtEveryByteAndByteByByte) {
    const std::string ping = wire(FrameType::PING, 0, 0, unhex("0102030405060708"));
    const std::string data = wire(FrameType::DATA, 1, 3, "abc");
    // A frame is 9 header bytes plus payload, so the 12-byte data frame cut at 5 ends inside the
    // header, and cut at 10 it ends one byte into the payload. The size limit is inclusive: 100
    // passes at a maximum of 100, 101 fails.
    const std::vector<ReaderCase> cases = {
        {"empty input is a clean end", "", 16384, {"end"}},
        {"frame then close", ping, 16384, {"6/0/0:0102030405060708", "end"}},
        {"two frames", ping + data, 16384, {"6/0/0:0102030405060708", "0/1/3:616263", "end"}},
        {"closed after 5 header bytes",
         data.substr(0, 5),
         16384,
         {"connection closed while reading an HTTP/2 frame header"}},
        {"closed inside the payload",
         data.substr(0, 10),
         16384,
         {"connection closed while reading an HTTP/2 frame payload"}},
        {"frame then partial header",
         ping + data.substr(0, 3),
         16384,
         {"6/0/0:0102030405060708", "connection closed while reading an HTTP/2 frame header"}},
        {"reserved bit ignored", unhex("000000 08 00 80000001"), 16384, {"8/0/1:", "end"}},
        {"unknown type read like any other",
         wire(static_cast<FrameType>(0xfa), 0xff, 7, "x"),
         16384,
         {"250/255/7:78", "end"}},
        {"length equal to the maximum",
         wire(FrameType::DATA, 0, 1, std::string(100, 'z')),
         100,
         {"0/0/1:" + test::hex(std::string(100, 'z')), "end"}},
        {"length one above the maximum",
         wire(FrameType::DATA, 0, 1, std::string(101, 'z')),
         100,
         {"frame length 101 exceeds peer max frame size 100"}},
        {"oversized after a good frame",
         ping + wire(FrameType::DATA, 0, 1, std::string(20, 'z')),
         16,
         {"6/0/0:0102030405060708", "frame length 20 exceeds peer max frame size 16"}},
    };
    for (const ReaderCase& c : cases) {
        EXPECT_EQ(read_all(c.input, c.max_frame_size, {}), c.expected) << c.name << " (whole)";
        // One single-byte read for each input byte, and one more for the read that finds the end.
        EXPECT_EQ(
            read_all(c.input, c.max_frame_size, std::vector<std::size_t>(c.input.size() + 1, 1)),
            c.expected)
            << c.name << " (byte by byte)";
        // The first read delivers at most split bytes and later ones the rest, which puts the
        // break at each inner position that the offered room allows. Inputs shorter than two bytes
        // have no such position and skip the loop.
        for (std::size_t split = 1; split < c.input.size(); ++split) {
            EXPECT_EQ(read_all(c.input, c.max_frame_size, {split}), c.expected)
                << c.name << " (split at " << split << ")";
        }
    }
}

TEST(FrameReader, BufferedSecondFrameNeedsNoFurtherRead) {
    const std::string input =
        wire(FrameType::PING, 0, 0, "12345678") + wire(FrameType::DATA, 0, 1, "x");
    // The input is 17 + 10 = 27 bytes, so it fits in one read.
    std::size_t reads = 0;
    // The first read (9 bytes asked, a 64-byte block reserved) delivers both frames; the
    // second frame comes without another read, and the next read sees the end of input.
    EXPECT_EQ(read_all(input, 16384, {input.size()}, &reads).size(), 3u);
    EXPECT_EQ(reads, 2u);
}

TEST(FrameReader, OversizedFrameFailsBeforeAnyPayloadByteIsRead) {
    FrameReader reader;
    BytesMut buffer;
    buffer.append(unhex("004001 00 00 00000001"));  // length 16385, no payload yet
    // The 9 header bytes alone must be enough to refuse the frame; otherwise a peer could make the
    // reader buffer a payload it will reject.
    FrameRead r = reader.decode(buffer, 16384);
    ASSERT_EQ(r.status, FrameRead::Status::Error);
    EXPECT_EQ(r.error->to_string(), "frame length 16385 exceeds peer max frame size 16384");
    const H2Error* e = r.error->get_if<H2Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, H2ErrorKind::FrameTooLarge);
    EXPECT_EQ(e->code(), ErrorCode::FRAME_SIZE_ERROR);
    // No input is taken after the error.
    buffer.append(std::string(16385, 'a'));
    // The limit is now 1048576, well above the announced 16385, yet the reader still answers
    // Error: raising the limit does not revive a failed reader.
    EXPECT_EQ(reader.decode(buffer, 1 << 20).status, FrameRead::Status::Error);
}

TEST(FrameReader, NeedMoreReportsMissingBytesAndKeepsTheBuffer) {
    FrameReader reader;
    BytesMut buffer;
    const std::string frame = wire(FrameType::DATA, 0, 1, "hello");
    buffer.append(frame.substr(0, 4));
    FrameRead r = reader.decode(buffer, 16384);
    EXPECT_EQ(r.status, FrameRead::Status::NeedMore);
    // Until the header is complete, missing counts only up to its end: 9 - 4 = 5. The payload
    // length is not known yet.
    EXPECT_EQ(r.missing, 5u);
    EXPECT_EQ(buffer.size(), 4u);  // an abandoned read leaves every byte buffered
    buffer.append(frame.substr(4, 7));
    r = reader.decode(buffer, 16384);
    EXPECT_EQ(r.status, FrameRead::Status::NeedMore);
    // With 11 bytes buffered the header is known, and the whole frame needs 9 + 5 = 14, so 3 are
    // missing. The size check below shows that the header stays in the buffer until the frame is
    // complete.
    EXPECT_EQ(r.missing, 3u);
    EXPECT_EQ(buffer.size(), 11u);
    buffer.append(frame.substr(11));
    r = reader.decode(buffer, 16384);
    ASSERT_EQ(r.status, FrameRead::Status::Complete);
    EXPECT_EQ(r.frame.payload, std::string_view("hello"));
    EXPECT_TRUE(buffer.empty());
}

}  // namespace
}  // namespace velmor::frame
