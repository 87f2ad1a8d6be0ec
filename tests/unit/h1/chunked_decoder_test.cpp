/*
 * Feeds raw bytes to the chunked body decoder and compares the decoded body, the error text and
 * the bytes left behind with tables of expected results. decode() plays the connection: it owns
 * the buffer and the accounting state, calls next() in a loop, and answers the returned step by
 * cutting off data, adding input or stopping. decode_every_way() repeats that with the input cut
 * at different places and requires equal outcomes, and run() applies it to a list of cases. The
 * last two tests call next() directly, to look at repeated calls and at read caps.
 */
#include "h1/chunked_decoder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmor::h1 {
namespace {

// Outcome of one decoding run. Equality covers all three fields, so two runs that fail with the
// same error still differ if they delivered different bytes before it.
struct Decoded {
    std::string body;
    std::string error;     // empty when the body ended
    std::string leftover;  // bytes after the body, buffered or not yet read
    friend bool operator==(const Decoded&, const Decoded&) = default;
};

// Used by gtest when a comparison fails. The body appears as a length only, so two bodies of equal
// size and different content print alike.
std::ostream& operator<<(std::ostream& os, const Decoded& d) {
    return os << "{body " << d.body.size() << " bytes, error '" << d.error << "', leftover '"
              << d.leftover << "'}";
}

// Drives the decoder as the connection does: reads one segment (or as much of it as the
// read cap allows) per NeedMore, cuts off and records every Data step, and turns the end
// of the input into the decoder's closed error.
Decoded decode(const std::vector<std::string>& segments, std::optional<std::uint64_t> limit) {
    ChunkedDecoder decoder;
    // This state goes into next() and is updated by record_chunk() below, so a later size line is
    // judged with the bytes already taken in view. An empty limit means no size is refused for
    // being over it.
    RequestBodyState body{std::nullopt, limit};
    BytesMut buffer;
    Decoded out;
    // Segments before this index are used up; `offset` counts the bytes of this one already
    // appended to the buffer.
    std::size_t segment = 0;
    std::size_t offset = 0;
    auto unread = [&] {
        std::string rest;
        for (std::size_t s = segment; s < segments.size(); ++s) {
            // The offset applies to the current segment alone, since later ones are untouched.
            // When it equals the segment's size, substr() gives an empty string.
            rest += segments[s].substr(s == segment ? offset : 0);
        }
        return rest;
    };
    while (true) {
        auto step = decoder.next(buffer, body);
        // A failed run keeps the body collected so far and leaves leftover empty.
        if (!step) {
            out.error = step.error().to_string();
            return out;
        }
        switch (step->kind) {
            case ChunkStep::Kind::Data: {
                // A step must hand over at least one byte, and no more than is buffered, or the
                // split below would have nothing to take or would run past the end.
                EXPECT_GT(step->data_length, 0u);
                EXPECT_LE(step->data_length, buffer.size());
                Bytes piece = buffer.split_to(step->data_length);
                // The accounting and the decoder must agree on the limit. This text matches no
                // expected error, so a disagreement fails the case.
                if (body.record_chunk(piece.size()) != RequestBodyVerdict::Ok) {
                    out.error = "accounting refused a piece the decoder allowed";
                    return out;
                }
                out.body += piece.view();
                break;
            }
            case ChunkStep::Kind::NeedMore: {
                // Skips finished and empty segments, so that the append below adds something. The
                // empty input of "closed at a size line" is one empty segment and goes straight to
                // the closed error.
                while (segment < segments.size() && offset == segments[segment].size()) {
                    ++segment;
                    offset = 0;
                }
                if (segment == segments.size()) {
                    out.error = std::string(to_text(decoder.closed_error()));
                    return out;
                }
                std::size_t n = segments[segment].size() - offset;
                // A capped read takes part of the segment; offset then moves by the bytes actually
                // taken, and the rest is offered at the next NeedMore.
                if (step->read_cap) {
                    EXPECT_GT(*step->read_cap, 0u);
                    n = std::min(n, *step->read_cap);
                }
                buffer.append(std::string_view(segments[segment]).substr(offset, n));
                offset += n;
                break;
            }
            case ChunkStep::Kind::End:
                // Buffered bytes come first because they precede the unread ones in the input. Fed
                // whole, pipelined bytes are in the buffer; fed byte by byte, they are still in
                // the segments. The sum is the same.
                out.leftover = std::string(buffer.view()) + unread();
                return out;
        }
    }
}

// The same outcome whole, split once at every byte (or at a sample of positions for long
// inputs), and byte by byte.
Decoded decode_every_way(const std::string& input, std::optional<std::uint64_t> limit) {
    Decoded whole = decode({input}, limit);
    std::vector<std::size_t> cuts;
    if (input.size() <= 600) {
        for (std::size_t k = 1; k < input.size(); ++k) {
            cuts.push_back(k);
        }
    } else {
        // Each cut decodes the whole input again, so the work grows with the square of the length.
        // Above 600 bytes the cuts are sampled at 1, 998, 1995 and so on.
        for (std::size_t k = 1; k < input.size(); k += 997) {
            cuts.push_back(k);
        }
        // Adds the last eight positions, which the sampling could step over. In an input ending
        // with CR LF CR LF and "NEXT" they cover exactly that terminator and what follows.
        for (std::size_t k = input.size() > 8 ? input.size() - 8 : 1; k < input.size(); ++k) {
            cuts.push_back(k);
        }
    }
    for (auto k : cuts) {
        EXPECT_EQ(decode({input.substr(0, k), input.substr(k)}, limit), whole) << "split at " << k;
    }
    std::vector<std::string> bytes;
    for (char c : input) {
        bytes.emplace_back(1, c);
    }
    EXPECT_EQ(decode(bytes, limit), whole) << "byte by byte";
    return whole;
}

// Expected error texts, compared in full. The three "connection closed" ones come from
// closed_error(), which decode() asks for when input runs out; the others come from a failed
// next().
constexpr const char* kBadSize = "invalid chunked request chunk size";
constexpr const char* kMissingCrlf = "chunked request chunk was missing CRLF";
constexpr const char* kBadTrailer = "malformed HTTP/1.1 header line";
constexpr const char* kClosedAtSize = "connection closed while reading the chunked request body";
constexpr const char* kClosedInChunk = "connection closed while reading a chunked request chunk";
constexpr const char* kClosedInTrailers =
    "connection closed while reading chunked request trailers";
constexpr const char* kOverLimit = "HTTP/1.1 request body exceeded the configured limit";

const std::string kTen = "0123456789";
// The zero-size chunk followed by the empty line that closes a trailer section without fields.
const std::string kEnd = "0\r\n\r\n";

// Fields left out of an initializer are empty: no error, no leftover and no limit, so a
// three-field case expects success with all input consumed.
struct Case {
    const char* name;
    std::string input;
    std::string body;
    std::string error;
    std::string leftover;
    std::optional<std::uint64_t> limit;
};

void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded got = decode_every_way(c.input, c.limit);
        EXPECT_EQ(got.error, c.error);
        // For a failing case the body is not compared with the table, though decode_every_way()
        // has already required it to be equal for every cut.
        if (c.error.empty()) {
            EXPECT_EQ(got.body, c.body);
            EXPECT_EQ(got.leftover, c.leftover);
        }
    }
}

// Padding is accepted around the whole line but not between the digits and ";". Size is bounded by
// value, not by digit count: 17 zeros and "a" give 10, while "1" and 16 zeros is 2^64, one more
// than 64 bits hold. Sixteen F's still fit, so that case goes on to wait for data. The NUL case
// passes its length of 12 because the string would otherwise end at the NUL.
TEST(ChunkedDecoder, SizeLines) {
    run({
        {"lower-case hex", "a\r\n" + kTen + "\r\n" + kEnd, kTen},
        {"upper-case hex", "A\r\n" + kTen + "\r\n" + kEnd, kTen},
        {"leading zeros", "0000a\r\n" + kTen + "\r\n" + kEnd, kTen},
        {"extension", "a;name=value\r\n" + kTen + "\r\n" + kEnd, kTen},
        {"extension with HT and high bytes", "a;n=\"x\ty\x80\"\r\n" + kTen + "\r\n" + kEnd, kTen},
        {"padded with SP and HT", " \ta\t \r\n" + kTen + "\r\n" + kEnd, kTen},
        {"18 digits with leading zeros", "00000000000000000a\r\n" + kTen + "\r\n" + kEnd, kTen},
        {"only the last chunk", kEnd, ""},
        {"several chunks", "3\r\nabc\r\n4\r\ndefg\r\n1\r\nh\r\n" + kEnd, "abcdefgh"},
        {"pipelined bytes stay", kEnd + "GET / HTTP/1.1\r\n", "", "", "GET / HTTP/1.1\r\n"},
        {"space inside", "a b\r\n" + kTen + "\r\n" + kEnd, "", kBadSize},
        {"space before extension", "a ;x\r\n" + kTen + "\r\n" + kEnd, "", kBadSize},
        {"extension only", ";ext\r\n", "", kBadSize},
        {"empty line", "\r\n", "", kBadSize},
        {"blank line", " \r\n", "", kBadSize},
        {"not hex", "g\r\n", "", kBadSize},
        {"signed", "+a\r\n", "", kBadSize},
        {"17 digits", "10000000000000000\r\n", "", kBadSize},
        {"largest size awaits data", "FFFFFFFFFFFFFFFF\r\nabc", "", kClosedInChunk},
        // No control byte but HT in a size line, extensions included.
        {"bare LF ends the line", "3\nabc\r\n" + kEnd, "", kBadSize},
        {"bare CR inside", "3\r\r\nabc\r\n" + kEnd, "", kBadSize},
        {"bare LF in an extension", "3;a\nb\r\nabc\r\n" + kEnd, "", kBadSize},
        {"NUL in an extension", std::string("3;a\0b\r\nabc\r\n", 12) + kEnd, "", kBadSize},
        {"DEL in an extension", "3;a\x7F\r\nabc\r\n" + kEnd, "", kBadSize},
        {"FF before the size", "\f3\r\nabc\r\n" + kEnd, "", kBadSize},
    });
}

// The closed error depends on where the input stops. From the end of a size line until the CR LF
// after the data it is the chunk error, even with all five data bytes present; past that CR LF the
// decoder is at a size line again; after "0" CR LF it is in the trailers.
TEST(ChunkedDecoder, ChunkEnds) {
    run({
        {"LF instead of CR LF", "3\r\nabc\n" + kEnd, "", kMissingCrlf},
        {"other byte after the data", "3\r\nabcX\r\n" + kEnd, "", kMissingCrlf},
        {"CR then other byte", "3\r\nabc\rX" + kEnd, "", kMissingCrlf},
        {"closed at a size line", "", "", kClosedAtSize},
        {"closed inside a size line", "3\r", "", kClosedAtSize},
        {"closed after a chunk", "3\r\nabc\r\n", "", kClosedAtSize},
        {"closed inside data", "5\r\nab", "", kClosedInChunk},
        {"closed before the data CR LF", "5\r\nabcde", "", kClosedInChunk},
        {"closed inside the data CR LF", "5\r\nabcde\r", "", kClosedInChunk},
        {"closed in trailers", "0\r\nX-T: v\r\n", "", kClosedInTrailers},
        {"closed before the empty trailer line", "0\r\n", "", kClosedInTrailers},
    });
}

// Trailer fields are checked and then dropped: the first case yields only "abc", and "NEXT" stays
// behind for the next request. An empty value is fine, but a bare LF does not count as the closing
// empty line.
TEST(ChunkedDecoder, Trailers) {
    run({
        {"field", "3\r\nabc\r\n0\r\nX-T: v\r\nX-U:\r\n\r\nNEXT", "abc", "", "NEXT"},
        {"no colon", "0\r\nbad line\r\n\r\n", "", kBadTrailer},
        {"space before colon", "0\r\nX : v\r\n\r\n", "", kBadTrailer},
        {"folded", "0\r\nX: v\r\n\tmore\r\n\r\n", "", kBadTrailer},
        {"empty name", "0\r\n: v\r\n\r\n", "", kBadTrailer},
        {"bare CR", "0\r\nX: a\rb\r\n\r\n", "", kBadTrailer},
        {"bare LF", "0\r\nX: a\nb\r\n\r\n", "", kBadTrailer},
        {"bare LF as empty line", "0\r\nX: a\r\n\n", "", kBadTrailer},
        {"control byte in value", "0\r\nX: a\x01\r\n\r\n", "", kBadTrailer},
        {"DEL in value", "0\r\nX: a\x7F\r\n\r\n", "", kBadTrailer},
    });
}

TEST(ChunkedDecoder, LimitsAtNAndNPlusOne) {
    const std::size_t n = ChunkedDecoder::kMaxSizeLine;
    // Length here excludes the CR LF: two bytes for "3;" and the rest filler.
    auto size_line = [](std::size_t length) { return "3;" + std::string(length - 2, 'x'); };
    const std::size_t t = ChunkedDecoder::kMaxTrailerSection;
    // One trailer line whose section (line, its CR LF and the empty line) is `total` bytes.
    auto trailer = [](std::size_t total) {
        // Subtracts 4 for the two CR LF pairs and 3 for "X: ". The "0" CR LF before them belongs
        // to the size line and is not counted.
        return "0\r\nX: " + std::string(total - 4 - 3, 'v') + "\r\n\r\n";
    };
    // The same total spread over two lines, so the count spans lines.
    auto trailers2 = [](std::size_t total) {
        // The first line takes 3 + 1000 + 2 = 1005 bytes of the total, so a count restarted at the
        // second line would miss the excess of one byte.
        std::string first = "A: " + std::string(1000, 'a') + "\r\n";
        return "0\r\n" + first + "B: " + std::string(total - first.size() - 4 - 3, 'b') +
               "\r\n\r\n";
    };
    run({
        {"size line at the limit", size_line(n) + "\r\nabc\r\n" + kEnd, "abc"},
        {"size line over the limit", size_line(n + 1) + "\r\nabc\r\n" + kEnd, "", kBadSize},
        {"size line over the limit, unterminated", size_line(n + 1), "", kBadSize},
        {"trailers at the limit", trailer(t) + "NEXT", "", "", "NEXT"},
        {"trailers over the limit", trailer(t + 1), "", kBadTrailer},
        {"trailers over the limit, unterminated", "0\r\nX: " + std::string(t, 'v'), "",
         kBadTrailer},
        {"two trailer lines at the limit", trailers2(t), "", "", ""},
        {"two trailer lines over the limit", trailers2(t + 1), "", kBadTrailer},
    });
}

// Sizes are hex. C8 is 200, over 100 at once; 50 is 80 bytes, and 15 announces 21 more, making
// 101; 64 is exactly 100 and passes.
TEST(ChunkedDecoder, BodyLimitIsCheckedBeforeTheChunksData) {
    run({
        // Refused as soon as the size line is read: no data needs to follow.
        {"announced over the limit", "C8\r\n", "", kOverLimit, "", 100},
        {"second chunk passes the limit", "50\r\n" + std::string(80, 'a') + "\r\n15\r\n", "",
         kOverLimit, "", 100},
        {"exactly the limit", "64\r\n" + std::string(100, 'a') + "\r\n" + kEnd,
         std::string(100, 'a'), "", "", 100},
    });
}

TEST(ChunkedDecoder, NoInputAfterAnErrorOrTheEnd) {
    ChunkedDecoder decoder;
    RequestBodyState body;
    BytesMut buffer;
    buffer.append("zz\r\n5\r\nabcde\r\n");
    auto first = decoder.next(buffer, body);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is_http1(Http1ErrorKind::InvalidChunkSize));
    // The error is sticky: the valid chunk after the bad line is not decoded, and all 14 bytes
    // remain in the buffer.
    auto again = decoder.next(buffer, body);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is_http1(Http1ErrorKind::InvalidChunkSize));
    EXPECT_EQ(buffer.size(), 14u);

    ChunkedDecoder done;
    BytesMut rest;
    rest.append(kEnd + "5\r\nabcde\r\n");
    ASSERT_EQ(done.next(rest, body)->kind, ChunkStep::Kind::End);
    // Asking again after the end gives End again and leaves the following bytes alone, though they
    // look like another chunk.
    ASSERT_EQ(done.next(rest, body)->kind, ChunkStep::Kind::End);
    EXPECT_EQ(rest.view(), "5\r\nabcde\r\n");
}

TEST(ChunkedDecoder, ReadCaps) {
    ChunkedDecoder decoder;
    RequestBodyState body;
    BytesMut buffer;
    buffer.append("1");
    auto step = decoder.next(buffer, body);
    ASSERT_TRUE(step);
    // The cap is the longest line plus its CR LF, less the one byte buffered, so a read cannot go
    // past what a valid size line may need.
    EXPECT_EQ(step->read_cap, ChunkedDecoder::kMaxSizeLine + 2 - 1);
    // Completes the line "10", a size of 16. The line itself is removed by the decoder, so the
    // step covers the two data bytes that have arrived and 14 are still due.
    buffer.append("0\r\nab");
    step = decoder.next(buffer, body);
    ASSERT_EQ(step->kind, ChunkStep::Kind::Data);
    EXPECT_EQ(step->data_length, 2u);
    buffer.advance(2);
    step = decoder.next(buffer, body);
    ASSERT_EQ(step->kind, ChunkStep::Kind::NeedMore);
    EXPECT_FALSE(step->read_cap);  // chunk data is not capped

    ChunkedDecoder trailers;
    BytesMut t;
    t.append("0\r\nX: 1\r\nY");
    step = trailers.next(t, body);
    ASSERT_EQ(step->kind, ChunkStep::Kind::NeedMore);
    // Finished lines keep counting after they have left the buffer.
    EXPECT_EQ(step->read_cap,
              ChunkedDecoder::kMaxTrailerSection - 6 - 1);  // "X: 1" CR LF, then "Y"
}

}  // namespace
}  // namespace velmor::h1
