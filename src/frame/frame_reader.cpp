/*
 * Cuts a growing byte buffer into whole frames with a small state machine. decode() checks the
 * declared length once, remembers it and waits in Payload with the header still buffered; when
 * everything has arrived it removes both parts and returns to Header. Errors found on the way go
 * through fail(), which stores them so later calls report the same one, and finish() judges the
 * end of input by what is left in the buffer.
 */
#include "frame/frame_reader.hpp"

namespace velmor::frame {

FrameRead FrameReader::fail(VelmorError error) {
    state_ = State::Failed;
    error_ = error;
    FrameRead out;
    out.status = FrameRead::Status::Error;
    out.error = std::move(error);
    return out;
}

FrameRead FrameReader::decode(BytesMut& buffer, std::uint32_t max_frame_size) {
    FrameRead out;
    switch (state_) {
        case State::Failed:
        case State::Closed: {
            out.status = FrameRead::Status::Error;
            // error_ is empty only in Closed, so decoding after a clean end reports
            // ClosedInFrameHeader.
            out.error = error_.value_or(VelmorError(H2Error::of(H2ErrorKind::ClosedInFrameHeader)));
            return out;
        }
        case State::Header: {
            if (buffer.size() < kFrameHeaderSize) {
                out.missing = kFrameHeaderSize - buffer.size();
                return out;
            }
            const std::size_t length =
                (std::size_t{buffer[0]} << 16) | (std::size_t{buffer[1]} << 8) | buffer[2];
            if (length > max_frame_size) {
                return fail(
                    H2Error::frame_too_large(static_cast<std::uint32_t>(length), max_frame_size));
            }
            payload_length_ = length;
            state_ = State::Payload;
            [[fallthrough]];
        }
        case State::Payload: {
            // The header is still buffered and counts here: for a 100-byte payload with 50 bytes
            // buffered, 59 are missing.
            const std::size_t total = kFrameHeaderSize + payload_length_;
            if (buffer.size() < total) {
                out.missing = total - buffer.size();
                return out;
            }
            out.status = FrameRead::Status::Complete;
            // Must come before advance(), which drops the header bytes.
            out.frame.header = decode_frame_header(buffer.span());
            buffer.advance(kFrameHeaderSize);
            out.frame.payload = buffer.split_to(payload_length_);
            state_ = State::Header;
            payload_length_ = 0;
            return out;
        }
    }
    return out;
}

VoidResult FrameReader::finish(const BytesMut& buffer) {
    switch (state_) {
        case State::Failed:
            return velmor::fail(*error_);
        case State::Closed:
            return {};
        case State::Header:
        case State::Payload:
            break;
    }
    if (buffer.empty()) {
        state_ = State::Closed;
        return {};
    }
    const H2ErrorKind kind = buffer.size() < kFrameHeaderSize ? H2ErrorKind::ClosedInFrameHeader
                                                              : H2ErrorKind::ClosedInFramePayload;
    // The inner call is the member, which records the failure; it hides the namespace function,
    // hence the qualified outer call.
    return velmor::fail(*fail(H2Error::of(kind)).error);
}

}  // namespace velmor::frame
