// libFuzzer target: the HTTP/2 connection core driven by a client byte stream, with
// applications that answer, stream, reset or stall, and consumers that read or not.
// Checks that nothing crashes, that every output is whole frames, that the streams holding
// slots never exceed the announced limit, and that what is parked for a consumer stays
// within one stream window.
//
// Input: the first byte picks the limits and the behaviour; the rest is what the client
// sends after its preface.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/frame_reader.hpp"
#include "h2/connection_core.hpp"

namespace {

using namespace velmor;
using namespace velmor::h2;

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Takes what the core has queued and joins the segments before decoding, since a frame may span
// several. The loop leaves only on a read that is not Complete, which must be NeedMore with no
// bytes left; a cut frame at the end or a decoding error traps.
void check_whole_frames(WriterOutput& output) {
    BytesMut bytes;
    for (const WriterOutput::Segment& s : output.take()) {
        bytes.append(s.span());
    }
    frame::FrameReader reader;
    while (true) {
        frame::FrameRead r = reader.decode(bytes, frame::kMaxFrameSizeLimit);
        if (r.status != frame::FrameRead::Status::Complete) {
            check(r.status == frame::FrameRead::Status::NeedMore && bytes.empty());
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // Bits 0-1 give a limit of 1 to 4 streams, bit 2 the body limit, bit 3 the header limits, bits
    // 4-5 the application, bit 6 reading consumers and bit 7 ending tasks. For example 0x57 means
    // 4 streams, a 100-byte body limit, application 1 and consumers that read.
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    ConnectionLimits limits;
    limits.max_concurrent_streams = 1 + (mode & 0x3);
    limits.max_request_body_size = (mode & 0x4) != 0 ? 100 : 0;
    limits.header_block.max_header_block_size = (mode & 0x8) != 0 ? 64 : 0;
    limits.header_block.max_header_list_size = (mode & 0x8) != 0 ? 256 : 0;
    const unsigned app = (mode >> 4) & 0x3;
    const bool consumers_read = (mode & 0x40) != 0;
    const bool tasks_end = (mode & 0x80) != 0;

    ConnectionCore core(limits);
    core.set_answer_headers({ResponseHeader::from_static("server", "fuzz")});
    BytesMut input;
    input.append(std::span(data, size));
    frame::FrameReader reader;
    // Time is made up and moves 100 microseconds per frame, so an input replays the same way
    // whatever the machine's speed.
    Instant now = Instant{} + std::chrono::hours(1);
    std::vector<std::uint32_t> live;
    for (;;) {
        frame::FrameRead r = reader.decode(input, 16384);
        // A frame cut off by the end of the input and one the reader refuses both end the run
        // here.
        if (r.status != frame::FrameRead::Status::Complete) {
            break;
        }
        now += std::chrono::microseconds(100);
        FrameResult result = core.on_frame(r.frame, now);
        if (result.start) {
            const std::uint32_t id = result.start->stream.stream_id;
            core.start_stream(*result.start, !result.start->stream.end_stream, now);
            live.push_back(id);
            switch (app) {
                case 0:
                    (void)core.execute(
                        cmd::SendFinalResponse{200, id, {}, PayloadBytes::from_static("ok")});
                    break;
                // The 70000 bytes exceed HTTP/2's default window of 65535, so unless the client
                // enlarged it part of the body has to wait, with the trailers queued behind it.
                case 1:
                    (void)core.execute(cmd::SendHeaders{false, 200, id, {}});
                    (void)core.execute(cmd::SendData{
                        false, id, PayloadBytes(Bytes::copy_from(std::string(70000, 'd')))});
                    (void)core.execute(
                        cmd::SendTrailers{id, {ResponseHeader::from_static("x-t", "1")}});
                    break;
                case 2:
                    (void)core.execute(cmd::ResetStream{frame::ErrorCode::CANCEL, id});
                    break;
                case 3:
                    break;  // stalls
            }
        }
        core.egress();
        if (consumers_read) {
            // Ids are gathered during the walk and acted on after it, so departed() and
            // consumer_gone() do not alter the streams while they are being visited.
            std::vector<std::uint32_t> finished;
            std::vector<std::uint32_t> done_departures;
            core.streams().for_each_delivery(
                [&](std::uint32_t id, InboundStream& s, bool departing) {
                    while (!s.pending.empty()) {
                        const StreamInput item = s.take_parked();
                        // Any item other than Data marks the stream as finished, but a departing
                        // stream is drained and reported through departed() alone, so one visit
                        // never puts an id in both lists.
                        if (item.kind != StreamInput::Kind::Data && !departing) {
                            finished.push_back(id);
                        }
                    }
                    if (departing) {
                        done_departures.push_back(id);
                    }
                });
            for (std::uint32_t id : done_departures) {
                core.streams().departed(id);
            }
            for (std::uint32_t id : finished) {
                core.streams().consumer_gone(id);
            }
        }
        // At most one task ends per frame, oldest stream first. Its consumer may already have been
        // reported gone above, so consumer_gone() can be called again for the same id. Stalled
        // applications are left out and keep their streams.
        if (tasks_end && !live.empty() && app != 3) {
            const std::uint32_t id = live.front();
            live.erase(live.begin());
            core.streams().consumer_gone(id);
            core.stream_task_ended(id);
        }
        (void)core.streams().take_released_consumers();
        // The two counts are bounded separately: with a limit of 2, two occupied slots and two
        // departures at once still pass.
        check(core.streams().occupancy() <= limits.max_concurrent_streams);
        check(core.streams().departures() <= limits.max_concurrent_streams);
        // Matters most when consumers do not read: nothing is taken then, so parked input piles up
        // until the window has to stop it.
        core.streams().for_each([&](std::uint32_t, InboundStream& s) {
            check(s.pending_bytes <= static_cast<std::uint64_t>(kStreamReceiveWindow));
        });
        // Runs after each frame and before the connection error is looked at, so the output of a
        // failing connection must be whole frames too.
        check_whole_frames(core.output());
        if (result.connection_error) {
            break;
        }
    }
    return 0;
}
