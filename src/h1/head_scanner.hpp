#pragma once
// Finds the end of an HTTP/1.1 request head (the CR LF CR LF of RFC 9112 §2.1) in the
// connection's read buffer as bytes arrive, and enforces the head-size limit while it waits.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"

namespace velmor::h1 {

struct HeadScan {
    enum class Kind : std::uint8_t {
        // No complete head yet: read once more, at most `read_cap` bytes when set, and
        // scan again.
        NeedMore,
        // The first `head_length` bytes of the buffer are a whole head (terminator
        // included); cut them with split_to(head_length).
        Complete,
        // The head is over the size limit, found or not: answer 431.
        TooLarge,
        // A line of the head ends with LF alone (RFC 9112 §2.2 lets a server refuse it).
        // Refused at once: a client that ends every line so never sends the CR LF CR LF
        // this scanner waits for, and would otherwise wait for the header timer.
        BareLineFeed,
    };
    Kind kind = Kind::NeedMore;
    std::size_t head_length = 0;
    std::optional<std::size_t> read_cap;
};

// One scanner per head read. It remembers where the previous scan stopped and never
// searches the same bytes twice (the bytes before that point are looked back at, so a
// terminator or a CR LF split across reads is still found). A new head read, including one that
// restarts on bytes left in the buffer, starts with a new scanner.
class HeadScanner {
  public:
    // `head_size_limit`: limit_request_head_size, 0 for none.
    explicit HeadScanner(std::uint64_t head_size_limit) : limit_(head_size_limit) {}

    // Looks at the buffer, which must be the one of earlier calls with bytes only appended.
    // Whichever comes first decides: the terminator (Complete) or a bare LF (BareLineFeed);
    // either one past the size limit is TooLarge. The caller reads nothing unless the
    // answer is NeedMore; at end of stream it
    // decides between "peer closed between requests" (empty buffer) and a head cut short.
    HeadScan scan(const BytesMut& buffer);

  private:
    std::uint64_t limit_;
    std::size_t search_from_ = 0;
};

}  // namespace velmor::h1
