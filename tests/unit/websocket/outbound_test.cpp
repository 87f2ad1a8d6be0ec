/*
 * Builds outgoing frames in an OutboundBatch and checks the bytes that come out. Messages, pings,
 * pongs and a pending close are appended in sending order, take() hands them over as a FrameOutput
 * and leaves the batch empty, and the output is then written by alternating gather() and
 * consume(). A close passes through the session state first: it is queued there and moved into the
 * batch by a separate call. The helpers parse frames and inflate payloads independently of the
 * code under test.
 */
#include "websocket/session/outbound.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "common/send_backlog.hpp"
#include "ws_test_support.hpp"

namespace velmor::websocket {
namespace {

using test::bytes_of;
using test::ByteVec;

// Splits a buffer of server frames (unmasked, final) into "<first byte hex>:<payload hex>".
std::vector<std::string> frames_of(const Bytes& batch) {
    // The buffer must consist of whole frames, because the header fields are read by position. The
    // first byte is kept as it is, so FIN, RSV1 and the opcode all show in the result.
    std::vector<std::string> out;
    auto s = batch.span();
    std::size_t at = 0;
    while (at < s.size()) {
        EXPECT_EQ(s[at + 1] & 0x80, 0) << "server frames are not masked";
        std::uint64_t len = s[at + 1] & 0x7F;
        std::size_t header = 2;
        // 126 announces a 16-bit big-endian length, so 7e 00 7e means 126 bytes behind a four-byte
        // header. 127 announces a 64-bit one behind ten bytes.
        if (len == 126) {
            len = (std::uint64_t{s[at + 2]} << 8) | s[at + 3];
            header = 4;
        } else if (len == 127) {
            len = 0;
            for (int i = 0; i < 8; ++i) {
                len = (len << 8) | s[at + 2 + i];
            }
            header = 10;
        }
        out.push_back(test::hex(s.subspan(at, 1)) + ":" +
                      test::hex(s.subspan(at + header, static_cast<std::size_t>(len))));
        at += header + static_cast<std::size_t>(len);
    }
    // The last frame must end exactly at the end of the buffer; a wrong length would overshoot it.
    EXPECT_EQ(at, s.size());
    return out;
}

std::string inflated(std::string_view payload_hex) {
    ByteVec in;
    for (std::size_t i = 0; i + 1 < payload_hex.size(); i += 2) {
        in.push_back(static_cast<std::uint8_t>(
            std::stoi(std::string(payload_hex.substr(i, 2)), nullptr, 16)));
    }
    // Under permessage-deflate the sender strips the tail of the sync flush from each message, so
    // it has to be put back before inflating.
    in.insert(in.end(), kDeflateSyncTail.begin(), kDeflateSyncTail.end());
    z_stream z{};
    // Negative window bits select raw deflate, with no zlib header or checksum, and a window of 32
    // KiB. The stream is new on each call, so a payload that refers back to an earlier message
    // would not inflate.
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    // The output is bounded: a payload that inflates to more than 64 KiB would come back cut
    // short.
    std::string out(1 << 16, '\0');
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int ret = inflate(&z, Z_SYNC_FLUSH);
    // Z_OK is the usual result, as a sync-flushed stream need not contain a final block.
    EXPECT_TRUE(ret == Z_OK || ret == Z_STREAM_END) << ret;
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

TEST(OutboundBatch, MessagesAndControlFramesShareOneBuffer) {
    OutboundBatch batch;
    ASSERT_TRUE(
        batch.append_message(WebSocketFrameKind::Text, test::payload_of(bytes_of("abc")), nullptr));
    ASSERT_TRUE(batch.append_message(WebSocketFrameKind::Binary,
                                     test::payload_of(ByteVec{1, 2, 3, 4, 5}), nullptr));
    ASSERT_TRUE(batch.append_message(WebSocketFrameKind::Text, PayloadBytes(), nullptr));
    batch.append_ping();
    batch.append_pong(bytes_of("hi"));
    const Bytes bytes = test::written(batch.take());
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(frames_of(bytes),
              (std::vector<std::string>{"81:616263", "82:0102030405", "81:", "89:", "8a:6869"}));
    // Payload bytes of messages, 3 + 5 + 0. Headers, the ping and the pong's two bytes are left
    // out, and the count outlives take().
    EXPECT_EQ(batch.sent_bytes(), 8u);
    // RFC 6455 §5.2: the 16-bit and 64-bit length forms at their thresholds.
    for (auto [size, header] : {std::pair<std::size_t, std::string>{125, "817d"},
                                {126, "817e007e"},
                                {65535, "817effff"},
                                {65536, "817f0000000000010000"}}) {
        OutboundBatch big;
        ASSERT_TRUE(big.append_message(WebSocketFrameKind::Text,
                                       test::payload_of(ByteVec(size, 'a')), nullptr));
        const Bytes frame = test::written(big.take());
        // The expected header is hex, two digits per byte, so half its length is the header size:
        // "817e007e" is four bytes.
        EXPECT_EQ(test::hex(frame.span().first(header.size() / 2)), header) << size;
        EXPECT_EQ(frame.size(), header.size() / 2 + size) << size;
    }
}

TEST(OutboundBatch, LargePayloadsAreWrittenFromTheirOwnMemoryInOrder) {
    const ByteVec large(kGatherPayloadMin, 0x5A);
    // One byte under the threshold, to show that a payload of exactly kGatherPayloadMin is the
    // first to get a piece of its own.
    const ByteVec below(kGatherPayloadMin - 1, 0x33);
    PayloadBytes viewed = test::payload_of(large);
    // Remembered before the payload is moved into the batch, so that an equal address later proves
    // the bytes were not copied.
    const std::uint8_t* viewed_at = viewed.data();
    OutboundBatch batch;
    ASSERT_TRUE(
        batch.append_message(WebSocketFrameKind::Text, test::payload_of(bytes_of("a")), nullptr));
    ASSERT_TRUE(batch.append_message(WebSocketFrameKind::Binary, std::move(viewed), nullptr));
    ASSERT_TRUE(batch.append_message(WebSocketFrameKind::Binary, test::payload_of(below), nullptr));
    batch.append_ping();
    // Three bytes for the frame of "a", a four-byte header in front of each of the two big
    // payloads, and two bytes for the empty ping.
    EXPECT_EQ(batch.size(), 3 + (4 + large.size()) + (4 + below.size()) + 2);

    FrameOutput out = batch.take();
    EXPECT_TRUE(batch.empty());
    // The large payload is a piece of its own, in the memory it came in; the smaller one
    // was copied behind its header with the frames around it.
    std::span<const std::uint8_t> pieces[FrameOutput::kMaxGather];
    const std::size_t count = out.gather(pieces);
    // The pieces are the first frame with the large payload's header, the large payload itself,
    // and then the smaller message with its header and the ping.
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(pieces[1].data(), viewed_at);
    EXPECT_EQ(pieces[1].size(), large.size());

    // Written a few bytes at a time, across the pieces' edges, the frames come out whole.
    BytesMut all;
    while (!out.empty()) {
        // Gathered anew in each round, since consume() moves the start of the output and the
        // earlier spans no longer describe what is left.
        out.gather(pieces);
        // A step never goes past the first piece, so the writes also stop exactly on the edges
        // between pieces.
        const std::size_t n = std::min<std::size_t>(7, pieces[0].size());
        all.append(pieces[0].first(n));
        out.consume(n);
    }
    EXPECT_EQ(frames_of(all.split()), (std::vector<std::string>{"81:61", "82:" + test::hex(large),
                                                                "82:" + test::hex(below), "89:"}));
}

// A message the application sent stays charged to the session's send backlog until the
// last byte of its frame is written: its send() waits until then when it is over the marks.
TEST(OutboundBatch, AChargedMessageIsChargedUntilItsFrameIsWritten) {
    auto backlog = std::make_shared<SendBacklog>();
    const ByteVec large(2 * kLaggingMarks.high, 0x5A);
    OutboundBatch batch;
    ASSERT_TRUE(batch.append_message(WebSocketFrameKind::Binary,
                                     charge_to_backlog(test::payload_of(large), backlog), nullptr));
    FrameOutput out = batch.take();
    // The charge is the payload plus a fixed cost for the piece, and it is still held after
    // take(): it travels with the payload into the output.
    EXPECT_EQ(backlog->bytes(), large.size() + kSendPieceCost);
    // size() includes the frame header, so this leaves just the last payload byte. The charge is
    // not reduced in step with the bytes written; it goes all at once.
    out.consume(out.size() - 1);
    EXPECT_EQ(backlog->bytes(), large.size() + kSendPieceCost) << "one byte is still to be written";
    out.consume(1);
    EXPECT_EQ(backlog->bytes(), 0u);
}

TEST(OutboundBatch, CompressesOnlyWhatShrinks) {
    auto mode = test::make_enabled();
    OutboundBatch batch;
    const std::string as(1000, 'a');
    ASSERT_TRUE(batch.append_message(WebSocketFrameKind::Text, test::payload_of(bytes_of(as)),
                                     &mode.compressor));
    ASSERT_TRUE(batch.append_message(WebSocketFrameKind::Text, PayloadBytes(), &mode.compressor));
    // Two bytes that deflate cannot make shorter, so the message goes out plain even though a
    // compressor was given.
    ASSERT_TRUE(batch.append_message(WebSocketFrameKind::Binary,
                                     test::payload_of(ByteVec{0x9C, 0x3E}), &mode.compressor));
    const auto frames = frames_of(test::written(batch.take()));
    ASSERT_EQ(frames.size(), 3u);
    // RSV1 on the compressed one only; the peer inflates it back on its own.
    EXPECT_EQ(frames[0].substr(0, 3), "c1:");
    // Three characters of prefix and two hex digits per byte: the thousand letters must fit in
    // fewer than 100 bytes.
    EXPECT_LT(frames[0].size(), 3 + 2 * 100u);
    EXPECT_EQ(inflated(std::string_view(frames[0]).substr(3)), as);
    EXPECT_EQ(frames[1], "81:");
    EXPECT_EQ(frames[2], "82:9c3e");
    // Counted before compression: 1000 + 0 + 2.
    EXPECT_EQ(batch.sent_bytes(), 1002u);
}

TEST(OutboundBatch, CloseFollowsWhatWasSentBefore) {
    AcceptedWebSocketState state;
    OutboundBatch batch;
    // With no close queued, the call reports false and adds nothing.
    EXPECT_FALSE(batch.append_pending_close(state));
    ASSERT_TRUE(batch.append_message(WebSocketFrameKind::Text,
                                     test::payload_of(bytes_of("last words")), nullptr));
    // The application returned: its messages first, then the 1000.
    ASSERT_TRUE(state.queue_close_if_open(1000, {}));
    EXPECT_TRUE(batch.append_pending_close(state));
    // The first call took the close out of the state, so it cannot be sent twice.
    EXPECT_FALSE(batch.append_pending_close(state));
    EXPECT_EQ(frames_of(test::written(batch.take())),
              (std::vector<std::string>{"81:6c61737420776f726473", "88:03e8"}));
    EXPECT_EQ(state.close_state(), CloseState::CloseSent);
}

TEST(ApplicationClose, RefusedCloseBecomes1011) {
    struct Case {
        const char* name;
        std::uint16_t code;
        std::size_t reason_len;
        std::string error;  // empty: accepted
        // Left empty for the 123-byte reason, where only the frame size is checked.
        std::string frame;
    };
    // 4001 is 0x0FA1, and its frame length 5 is two code bytes plus "xxx". A control frame carries
    // at most 125 payload bytes, so the code leaves 123 for the reason. 03f3 is 1011.
    const std::vector<Case> cases = {
        {"normal with reason", 4001, 3, "", "88050fa1787878"},
        {"reason of 123 bytes", 1000, 123, "", ""},
        {"reason of 124 bytes", 1000, 124, "websocket close reason must not exceed 123 bytes",
         "880203f3"},
        {"code 1005", 1005, 0, "websocket close code is invalid", "880203f3"},
        {"code 999", 999, 0, "websocket close code is invalid", "880203f3"},
    };
    for (const auto& c : cases) {
        AcceptedWebSocketState state;
        const std::string reason(c.reason_len, 'x');
        // A refusal has two effects: the error goes back to the caller, and a close with 1011 and
        // no reason is queued in place of the requested one. This is why the next append must
        // succeed in each case.
        auto r = queue_application_close(
            state, c.code,
            std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
        EXPECT_EQ(r ? "" : r.error().to_string(), c.error) << c.name;
        OutboundBatch batch;
        ASSERT_TRUE(batch.append_pending_close(state)) << c.name;
        const Bytes frame = test::written(batch.take());
        if (!c.frame.empty()) {
            EXPECT_EQ(test::hex(frame.span()), c.frame) << c.name;
        } else {
            // Two header bytes, two code bytes and the reason: 127 bytes for a reason of 123.
            EXPECT_EQ(frame.size(), 2 + 2 + c.reason_len) << c.name;
        }
        EXPECT_EQ(state.session_status(), c.error.empty() ? c.code : 1011) << c.name;
    }
}

}  // namespace
}  // namespace velmor::websocket
