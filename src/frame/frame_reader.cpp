#include "frame/frame_reader.hpp"

namespace velmor::frame {

namespace {
constexpr std::uint8_t closed_in_header = 6;   // "connection closed while reading ... header"
constexpr std::uint8_t closed_in_payload = 8;  // "connection closed while reading ... payload"
}  // namespace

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
            out.error = error_.value_or(VelmorError(H2Error::of(closed_in_header)));
            return out;
        }
        case State::Header: {
            if (buffer.size() < frame_header_size) {
                out.missing = frame_header_size - buffer.size();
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
            const std::size_t total = frame_header_size + payload_length_;
            if (buffer.size() < total) {
                out.missing = total - buffer.size();
                return out;
            }
            out.status = FrameRead::Status::Complete;
            out.frame.header = decode_frame_header(buffer.span());
            buffer.advance(frame_header_size);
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
    const bool in_header = buffer.size() < frame_header_size;
    return velmor::fail(*fail(H2Error::of(in_header ? closed_in_header : closed_in_payload)).error);
}

}  // namespace velmor::frame
