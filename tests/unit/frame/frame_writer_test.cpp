/*
 * Checks the bytes that the append functions add to a buffer. Small control frames are compared
 * with literal hex, and long header blocks are read back with FrameReader to see how they were
 * split and whether the pieces join to the original block.
 */
#include "frame/frame_writer.hpp"

#include <gtest/gtest.h>

#include "frame/frame_reader.hpp"
#include "frame_test_util.hpp"
#include "http/header_values.hpp"

namespace velmor::frame {
namespace {

using test::hex;

// Each case starts from an empty buffer, so the hex holds its output alone. The parameter is a
// plain function pointer, so the lambdas in the table cannot capture anything.
std::string written(void (*write)(BytesMut&)) {
    BytesMut out;
    write(out);
    return hex(out.view());
}

TEST(FrameWriter, ControlFrames) {
    struct Case {
        const char* name;
        void (*write)(BytesMut&);
        const char* expected;
    };
    // The first 9 bytes of each expected string are the frame header, the rest the payload.
    // Settings that were not assigned are left out, at 6 bytes per entry: two entries give length
    // 0x0c, five give 0x1e. In the order case the fields are assigned backwards, yet the output
    // has identifiers 3, 4, 5, 6, 8. A push value of false is still written, as 0, because it was
    // assigned.
    const Case cases[] = {
        {"goaway last 3, code 1, no debug",
         [](BytesMut& o) { append_goaway(o, 3, ErrorCode::PROTOCOL_ERROR, {}); },
         "0000080700000000000000000300000001"},
        {"goaway with debug data",
         [](BytesMut& o) {
             append_goaway(o, 0x7fffffff, ErrorCode::COMPRESSION_ERROR, as_bytes("ab"));
         },
         "00000a0700000000007fffffff000000096162"},
        {"settings table size and push only",
         [](BytesMut& o) {
             ConnectionSettings s;
             s.header_table_size = 4096;
             s.enable_push = false;
             append_settings(o, s);
         },
         "00000c040000000000000100001000000200000000"},
        {"settings in identifier order",
         [](BytesMut& o) {
             ConnectionSettings s;
             s.enable_connect_protocol = true;
             s.max_header_list_size = 8192;
             s.max_frame_size = 16384;
             s.initial_window_size = 65535;
             s.max_concurrent_streams = 100;
             append_settings(o, s);
         },
         "00001e040000000000000300000064000400"
         "00ffff000500004000000600002000000800000001"},
        {"empty settings", [](BytesMut& o) { append_settings(o, ConnectionSettings{}); },
         "000000040000000000"},
        {"settings ack", [](BytesMut& o) { append_settings_ack(o); }, "000000040100000000"},
        {"window update", [](BytesMut& o) { append_window_update(o, 5, 0x7fffffff); },
         "000004080000000005"
         "7fffffff"},
        {"ping ack", [](BytesMut& o) { append_ping_ack(o, {1, 2, 3, 4, 5, 6, 7, 8}); },
         "000008060100000000"
         "0102030405060708"},
        {"rst stream cancel", [](BytesMut& o) { append_rst_stream(o, 1, ErrorCode::CANCEL); },
         "000004030000000001"
         "00000008"},
        {"data with end stream", [](BytesMut& o) { append_data(o, 3, as_bytes("hi"), true); },
         "000002000100000003"
         "6869"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(written(c.write), c.expected) << c.name;
    }
}

TEST(FrameWriter, HeaderBlockSplitsIntoContinuationFrames) {
    struct Case {
        std::size_t block;
        std::uint32_t max;
        bool end_stream;
        // (type, flags, length) of each frame written
        std::vector<std::tuple<int, int, std::size_t>> frames;
    };
    // Type 1 is HEADERS and 9 is CONTINUATION. Flag 0x4 (END_HEADERS) sits on the last frame only,
    // while 0x1 (END_STREAM) stays on the HEADERS frame even when others follow. 40000 bytes split
    // into 16384 + 16384 + 7232, and an empty block still produces one frame.
    const Case cases[] = {
        {0, 16384, true, {{1, 0x5, 0}}},
        {16384, 16384, false, {{1, 0x4, 16384}}},
        {16385, 16384, false, {{1, 0x0, 16384}, {9, 0x4, 1}}},
        {40000, 16384, false, {{1, 0x0, 16384}, {9, 0x0, 16384}, {9, 0x4, 7232}}},
        {40000, 16384, true, {{1, 0x1, 16384}, {9, 0x0, 16384}, {9, 0x4, 7232}}},
    };
    for (const Case& c : cases) {
        std::string block(c.block, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) {
            // Neighbouring bytes differ, so content damaged at a split shows up in the joined
            // text.
            block[i] = static_cast<char>(i * 7);
        }
        BytesMut out;
        append_header_block(out, as_bytes(block), 5, c.end_stream, c.max);
        FrameReader reader;
        std::string joined;
        std::vector<std::tuple<int, int, std::size_t>> frames;
        while (true) {
            // Reads with the largest limit, not c.max, so a frame that is too long is reported by
            // the length comparison below instead of stopping the loop.
            FrameRead r = reader.decode(out, kMaxFrameSizeLimit);
            // Normally ends the loop when the buffer has run empty; the check on out below catches
            // a stop that left bytes behind.
            if (r.status != FrameRead::Status::Complete) {
                break;
            }
            EXPECT_EQ(r.frame.stream_id(), 5u);
            frames.emplace_back(r.frame.header.type, r.frame.header.flags, r.frame.payload.size());
            joined.append(r.frame.payload.view());
        }
        EXPECT_EQ(frames, c.frames) << c.block << " bytes, end_stream " << c.end_stream;
        EXPECT_EQ(joined, block);
        EXPECT_TRUE(out.empty());
    }
}

}  // namespace
}  // namespace velmor::frame
