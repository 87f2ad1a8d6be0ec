/*
 * Decodes a chunked body step by step from a buffer that may end anywhere. next() moves from a
 * size line to the chunk's data, its CRLF and the next size line, until a size of 0 leads to the
 * trailers and the end. Size lines, CRLFs and trailers are removed from the buffer here, but data
 * is only counted: the caller must take exactly the announced bytes off the front before calling
 * next() again. Line scanning resumes at an offset from that front, so the buffer may otherwise
 * only grow between calls.
 */
#include "h1/chunked_decoder.hpp"

#include <algorithm>

#include "common/ascii.hpp"
#include "h1/header_line.hpp"

namespace velmor::h1 {

namespace {

constexpr std::size_t kCrlfSize = 2;

bool is_forbidden_control(std::uint8_t c) {
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

// chunk-size [ chunk-ext ]: hexadecimal digits of either case, up to 64 bits, then
// anything from the first ";" on, which is ignored.
std::optional<std::uint64_t> parse_chunk_size(ByteSpan line) {
    // For "1A;x=1" the digits are "1A" and the size goes from 1 to 26. A line with nothing before
    // the ";" is refused.
    ByteSpan text = trim_ascii_whitespace(line);
    auto semicolon = std::find(text.begin(), text.end(), std::uint8_t{';'});
    ByteSpan digits = text.first(static_cast<std::size_t>(semicolon - text.begin()));
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t size = 0;
    for (auto c : digits) {
        int v = hex_digit_value(c);
        // A bit set in the top four would be lost by the next shift. Sixteen F digits still fit, a
        // seventeenth is refused, and leading zeros do no harm.
        if (v < 0 || size >> 60 != 0) {
            return std::nullopt;
        }
        size = size << 4 | static_cast<std::uint64_t>(v);
    }
    return size;
}

}  // namespace

// Makes the failure final: next() returns the same error from then on, whatever the buffer holds.
std::unexpected<VelmorError> ChunkedDecoder::fail_with(Http1ErrorKind kind) {
    state_ = State::Failed;
    error_ = kind;
    return fail(kind);
}

// Looks for CRLF from scanned_ on, so bytes seen by an earlier call are not read again. A CR at
// the very end stays unscanned: after "1A\r" scanned_ is 2, and once the LF arrives line_end_
// becomes 2. A bare CR or LF is a bad byte. Found leaves scanned_ alone, so callers reset it after
// dropping the line.
ChunkedDecoder::LineScan ChunkedDecoder::scan_line(const BytesMut& buffer, bool reject_controls) {
    const std::size_t size = buffer.size();
    for (std::size_t i = scanned_; i < size; ++i) {
        std::uint8_t c = buffer[i];
        if (c == '\r') {
            if (i + 1 == size) {
                scanned_ = i;  // the LF may come with the next read
                return LineScan::Pending;
            }
            if (buffer[i + 1] != '\n') {
                return LineScan::BadByte;
            }
            line_end_ = i;
            return LineScan::Found;
        }
        if (c == '\n' || (reject_controls && is_forbidden_control(c))) {
            return LineScan::BadByte;
        }
    }
    scanned_ = size;
    return LineScan::Pending;
}

Result<std::optional<ChunkStep>> ChunkedDecoder::read_size_line(BytesMut& buffer,
                                                                const RequestBodyState& body) {
    switch (scan_line(buffer, true)) {
        case LineScan::BadByte:
            return fail_with(Http1ErrorKind::InvalidChunkSize);
        case LineScan::Pending:
            // scanned_ is the length of the line so far (a trailing CR not counted).
            if (scanned_ > kMaxSizeLine) {
                return fail_with(Http1ErrorKind::InvalidChunkSize);
            }
            // The last value is how much the line may still grow, CRLF included. The buffer holds
            // at most kMaxSizeLine bytes and a CR here, so it is at least 1.
            return ChunkStep{ChunkStep::Kind::NeedMore, 0,
                             kMaxSizeLine + kCrlfSize - buffer.size()};
        case LineScan::Found:
            break;
    }
    // A long line that arrives whole in one read never passes through Pending, so the limit is
    // checked here too.
    if (line_end_ > kMaxSizeLine) {
        return fail_with(Http1ErrorKind::InvalidChunkSize);
    }
    auto size = parse_chunk_size(buffer.span().first(line_end_));
    if (!size) {
        return fail_with(Http1ErrorKind::InvalidChunkSize);
    }
    buffer.advance(line_end_ + kCrlfSize);
    scanned_ = 0;
    if (*size == 0) {
        state_ = State::Trailers;
        return std::nullopt;
    }
    // Judged on the announced size, before a byte of the chunk is handed out.
    switch (body.check_next(*size)) {
        case RequestBodyVerdict::ExceedsLimit:
            return fail_with(Http1ErrorKind::BodyOverLimit);
        case RequestBodyVerdict::ExceedsDeclaredLength:
            return fail_with(Http1ErrorKind::BodyTooLarge);
        case RequestBodyVerdict::Ok:
            break;
    }
    remaining_ = *size;
    state_ = State::Data;
    // An empty optional means the state has moved on and next() should continue its loop.
    return std::nullopt;
}

Result<std::optional<ChunkStep>> ChunkedDecoder::read_data_crlf(BytesMut& buffer) {
    if (buffer.empty()) {
        return ChunkStep{ChunkStep::Kind::NeedMore};
    }
    // A wrong first byte fails at once, without waiting for a second.
    if (buffer[0] != '\r') {
        return fail_with(Http1ErrorKind::ChunkMissingCrlf);
    }
    if (buffer.size() < kCrlfSize) {
        return ChunkStep{ChunkStep::Kind::NeedMore};
    }
    if (buffer[1] != '\n') {
        return fail_with(Http1ErrorKind::ChunkMissingCrlf);
    }
    buffer.advance(kCrlfSize);
    state_ = State::SizeLine;
    return std::nullopt;
}

Result<ChunkStep> ChunkedDecoder::read_trailers(BytesMut& buffer) {
    while (true) {
        switch (scan_line(buffer, false)) {
            case LineScan::BadByte:
                return fail_with(Http1ErrorKind::MalformedHeaderLine);
            case LineScan::Pending: {
                // What the finished lines, already gone from the buffer, leave of the limit. It
                // cannot wrap, because a total above the limit fails below. An unfinished line
                // that fills it needs at least one more byte and so is over.
                std::size_t budget = kMaxTrailerSection - trailer_bytes_;
                if (buffer.size() >= budget) {
                    return fail_with(Http1ErrorKind::MalformedHeaderLine);
                }
                return ChunkStep{ChunkStep::Kind::NeedMore, 0, budget - buffer.size()};
            }
            case LineScan::Found:
                break;
        }
        const std::size_t line_length = line_end_;
        // The empty line that ends the section counts as well, with its 2 bytes.
        trailer_bytes_ += line_length + kCrlfSize;
        if (trailer_bytes_ > kMaxTrailerSection) {
            return fail_with(Http1ErrorKind::MalformedHeaderLine);
        }
        // Trailer fields are never passed on, but they must still be field lines
        // (RFC 9112 §7.1.2), so that no peer reads them as anything else.
        if (line_length != 0 && !parse_header_line(buffer.span().first(line_length))) {
            return fail_with(Http1ErrorKind::MalformedHeaderLine);
        }
        buffer.advance(line_length + kCrlfSize);
        scanned_ = 0;
        if (line_length == 0) {
            state_ = State::Done;
            return ChunkStep{ChunkStep::Kind::End};
        }
    }
}

Http1ErrorKind ChunkedDecoder::closed_error() const {
    switch (state_) {
        case State::SizeLine:
            return Http1ErrorKind::ClosedInChunkedBody;
        case State::Data:
        // A chunk is not complete until its CRLF has been read.
        case State::DataCrlf:
            return Http1ErrorKind::ClosedInChunk;
        case State::Trailers:
            return Http1ErrorKind::ClosedInTrailers;
        case State::Done:
            return Http1ErrorKind::ClosedInChunkedBody;  // never asked: no NeedMore
        case State::Failed:
            return error_;
    }
    return Http1ErrorKind::ClosedInChunkedBody;
}

Result<ChunkStep> ChunkedDecoder::next(BytesMut& buffer, const RequestBodyState& body) {
    while (true) {
        switch (state_) {
            case State::SizeLine: {
                auto step = read_size_line(buffer, body);
                if (!step) {
                    return std::unexpected(std::move(step.error()));
                }
                if (*step) {
                    return **step;
                }
                break;
            }
            case State::Data: {
                if (buffer.empty()) {
                    return ChunkStep{ChunkStep::Kind::NeedMore};
                }
                // The minimum is taken in 64 bits, as remaining_ may not fit a size_t. With 26
                // bytes left and 10 buffered, the step announces 10 and leaves 16.
                auto n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer.size()));
                remaining_ -= n;
                if (remaining_ == 0) {
                    state_ = State::DataCrlf;
                }
                return ChunkStep{ChunkStep::Kind::Data, n};
            }
            case State::DataCrlf: {
                auto step = read_data_crlf(buffer);
                if (!step) {
                    return std::unexpected(std::move(step.error()));
                }
                if (*step) {
                    return **step;
                }
                break;
            }
            case State::Trailers:
                return read_trailers(buffer);
            case State::Done:
                // Bytes after the body stay untouched in the buffer, and further calls give End
                // again.
                return ChunkStep{ChunkStep::Kind::End};
            case State::Failed:
                return fail(error_);
        }
    }
}

}  // namespace velmor::h1
