#pragma once
// Whole HTTP/2 frames out of a connection's read buffer.
//
// The reader does no I/O: the caller reads into the buffer's spare room and asks again.
// A frame is taken off the buffer only once all of it has arrived (the payload is split off
// without copying), so a read abandoned at any point loses nothing: the bytes stay
// buffered for the next call. Bytes past the frame stay buffered for the next frame.

#include <cstdint>
#include <optional>
#include <utility>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "frame/frame.hpp"

namespace velmor::frame {

struct FrameRead {
    enum class Status : std::uint8_t {
        Complete,  // `frame` holds the next frame; its bytes left the buffer
        NeedMore,  // at least `missing` more bytes must be read before the next call
        Error,     // `error` holds the H2Error; the reader takes no more input
    };
    Status status = Status::NeedMore;
    Frame frame;
    std::size_t missing = 0;
    std::optional<VelmorError> error;
};

class FrameReader {
  public:
    // Takes the next frame off the front of `buffer`. A declared length above
    // `max_frame_size` (the SETTINGS_MAX_FRAME_SIZE the server announced) fails as soon as
    // the 9 header bytes are buffered, before any payload byte is read, with
    // "frame length {} exceeds peer max frame size {}".
    FrameRead decode(BytesMut& buffer, std::uint32_t max_frame_size);

    // The input ended (a read returned 0 bytes). Success means a clean end between frames;
    // with a partial frame buffered it is "connection closed while reading an HTTP/2 frame
    // header" or "... payload". No input is taken afterwards.
    VoidResult finish(const BytesMut& buffer);

  private:
    FrameRead fail(VelmorError error);

    enum class State : std::uint8_t {
        Header,   // waiting for the 9 header bytes
        Payload,  // header checked; waiting for `payload_length_` more bytes after it
        Failed,   // an error was reported (kept in `error_`)
        Closed,   // the input ended cleanly
    };
    State state_ = State::Header;
    std::size_t payload_length_ = 0;
    std::optional<VelmorError> error_;
};

// Reads one frame, pulling bytes with `read_some(std::span<std::uint8_t>) -> Result<size_t>`
// (0 = end of input). Yields the frame, nullopt for a clean end between frames, or the
// error of the reader or of `read_some`. Room is reserved for exactly the missing bytes
// before each read; a source may deliver more than asked and the rest stays buffered.
template <class ReadSome>
Result<std::optional<Frame>> read_frame(FrameReader& reader, BytesMut& buffer,
                                        std::uint32_t max_frame_size, ReadSome&& read_some) {
    while (true) {
        FrameRead step = reader.decode(buffer, max_frame_size);
        switch (step.status) {
            case FrameRead::Status::Complete:
                return std::optional<Frame>(std::move(step.frame));
            case FrameRead::Status::Error:
                return fail(std::move(*step.error));
            case FrameRead::Status::NeedMore:
                break;
        }
        buffer.reserve(step.missing);
        Result<std::size_t> n = read_some(buffer.spare());
        if (!n) {
            return fail(std::move(n.error()));
        }
        if (*n == 0) {
            if (VoidResult end = reader.finish(buffer); !end) {
                return fail(std::move(end.error()));
            }
            return std::optional<Frame>();
        }
        buffer.commit(*n);
    }
}

}  // namespace velmor::frame
