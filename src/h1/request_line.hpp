#pragma once
// The lines of an HTTP/1.1 request head and its request line (RFC 9112 §2.2, §3).

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "http/header_values.hpp"
#include "http/request_head.hpp"

namespace velmor::h1 {

// One line of a head, without its line end.
struct HeadLine {
    ByteSpan text;
    // The line ended in an LF without a CR before it. RFC 9112 §2.2 lets a recipient
    // accept that; this server refuses it (400), since peers that differ on where a line
    // ends can be led to see different requests.
    bool bare_lf = false;
};

// Iterates the lines of one head (which includes its final CR LF CR LF). Each line is the
// text up to the next LF, without the LF and one CR right before it; a CR elsewhere stays
// in the line. After the last LF the rest of the head is the final line (empty for a
// complete head), with one trailing CR removed. The spans borrow the head.
class HeadLines {
  public:
    explicit HeadLines(ByteSpan head) : rest_(head) {}
    // Inline: called for every line of every request head.
    std::optional<HeadLine> next() {
        if (done_) {
            return std::nullopt;
        }
        const std::size_t length = find_byte(rest_, '\n');
        if (length == rest_.size()) {
            done_ = true;
            ByteSpan last = rest_;
            if (!last.empty() && last.back() == '\r') {
                last = last.first(last.size() - 1);
            }
            return HeadLine{last, false};
        }
        ByteSpan line = rest_.first(length);
        rest_ = rest_.subspan(length + 1);
        bool bare_lf = line.empty() || line.back() != '\r';
        if (!bare_lf) {
            line = line.first(line.size() - 1);
        }
        return HeadLine{line, bare_lf};
    }

  private:
    ByteSpan rest_;
    bool done_ = false;
};

struct ParsedRequestLine {
    RequestMethod method;
    ByteSpan target;   // may be empty; borrows the head
    ByteSpan version;  // everything after the second SP; borrows the head
};

// Splits a request line at its first two SPs into method, target and version; `line` lies
// inside `head`, which an extension method's text shares and the spans borrow. Errors:
// InvalidRequestLine (fewer than two SPs), InvalidMethod (an empty method or one with a
// non-token byte).
Result<ParsedRequestLine> parse_request_line(const Bytes& head, ByteSpan line);

enum class VersionVerdict : std::uint8_t {
    Http11,       // exactly "HTTP/1.1": served
    Unsupported,  // another "HTTP/1." text: answered 505
    Invalid,      // anything else: answered 400
};
VersionVerdict check_version(ByteSpan version);

}  // namespace velmor::h1
