#pragma once
// Incremental decoder of a chunked request body (RFC 9112 §7.1) over the connection's read
// buffer. It removes the framing (size lines, the CR LF after each chunk, the trailer
// section) from the buffer itself and points at the data bytes, which the caller cuts off
// and accounts for: body bytes are never copied.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "http/header_values.hpp"

namespace velmor::h1 {

struct ChunkStep {
    enum class Kind : std::uint8_t {
        // The first `data_length` bytes of the buffer (at least 1) are body bytes: the
        // caller must remove exactly those (split_to or advance) before the next call.
        Data,
        // Read once more (at most `read_cap` bytes when set) and call again.
        NeedMore,
        // The body and its trailer section are complete; the buffer now starts after them.
        End,
    };
    Kind kind = Kind::NeedMore;
    std::size_t data_length = 0;
    std::optional<std::size_t> read_cap;
};

class ChunkedDecoder {
  public:
    // A chunk-size line, chunk extensions included, without its CR LF. Not from an RFC:
    // RFC 9112 §7.1.1 leaves the limit on extensions to the server.
    static constexpr std::size_t kMaxSizeLine = 16'384;
    // The whole trailer section, every line with its CR LF and the closing empty line. Not
    // from an RFC: trailers are never passed on, so only a bound is needed.
    static constexpr std::size_t kMaxTrailerSection = 65'536;

    // The next step over `buffer` (the bytes after the head, then after earlier steps).
    // `body` is the request's accounting: each announced chunk size is checked against it
    // with check_next before any of its data is returned; the caller records the data.
    // Errors, after which every call returns the same error and takes no input:
    // - InvalidChunkSize: a size line longer than kMaxSizeLine, with a control byte other
    //   than HT (a bare CR or LF included), empty, not hexadecimal before its first ";",
    //   or over 64 bits;
    // - BodyOverLimit, BodyTooLarge: a chunk would pass the limit or the declared length;
    // - ChunkMissingCrlf: chunk data not followed by CR LF;
    // - MalformedHeaderLine: a trailer section over kMaxTrailerSection, or a trailer line
    //   that breaks the field-line rules (a bare CR or LF included).
    Result<ChunkStep> next(BytesMut& buffer, const RequestBodyState& body);

    // The error to end the body with when the stream ends after a NeedMore:
    // ClosedInChunkedBody while a size line is awaited, ClosedInChunk inside chunk data or
    // before its CR LF, ClosedInTrailers inside the trailer section.
    Http1ErrorKind closed_error() const;

  private:
    enum class State : std::uint8_t {
        SizeLine,  // awaiting a chunk-size line
        Data,      // `remaining_` data bytes of the current chunk still to hand out
        DataCrlf,  // awaiting the CR LF after a chunk's data
        Trailers,  // awaiting trailer lines up to the empty line
        Done,      // End was returned
        Failed,    // `error_` was returned
    };

    // How a scan for the end of the current line came out.
    enum class LineScan : std::uint8_t { Found, Pending, BadByte };
    LineScan scan_line(const BytesMut& buffer, bool reject_controls);

    // Each returns the step to give the caller, or nullopt when it moved to another state
    // and decoding goes on.
    Result<std::optional<ChunkStep>> read_size_line(BytesMut& buffer, const RequestBodyState& body);
    Result<std::optional<ChunkStep>> read_data_crlf(BytesMut& buffer);
    Result<ChunkStep> read_trailers(BytesMut& buffer);
    std::unexpected<VelmorError> fail_with(Http1ErrorKind kind);

    State state_ = State::SizeLine;
    std::uint64_t remaining_ = 0;
    // The current line's bytes before this offset have been scanned; its CR LF, when found,
    // starts at line_end_.
    std::size_t scanned_ = 0;
    std::size_t line_end_ = 0;
    std::size_t trailer_bytes_ = 0;
    Http1ErrorKind error_ = Http1ErrorKind::InvalidChunkSize;
};

}  // namespace velmor::h1
