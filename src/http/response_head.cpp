/*
 * Turns a status, header fields and a chosen framing into the bytes of an HTTP/1.1 response head.
 * The functions share no state except the caller's buffer and each one appends at its end, so call
 * order is wire order: status line first, then header lines, then the head end with its blank
 * line. The framing and close lines come from the arguments, which is why fields of those names
 * are dropped on the way. Chunk-size lines take a separate path and are returned by value, not
 * appended.
 */
#include "http/response_head.hpp"

#include <cstring>
#include <utility>

namespace velmor::http {

namespace {

// The statuses with a reason phrase, and their exact texts on the wire (203 without a
// hyphen; 413 and 422 keep their older names).
constexpr std::pair<std::uint16_t, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Phrases are looked up only for 100..999; the direct-index table is built from the list
// above at compile time.
constexpr std::uint16_t kFirstPhraseStatus = 100;
constexpr std::uint16_t kLastPhraseStatus = 999;
// Indexed by status minus 100, so 404 sits at 304. Statuses not in the list keep a default, empty
// view. A listed status outside 100..999 would index past the array and fail to compile.
constexpr auto kPhraseTable = [] {
    std::array<std::string_view, kLastPhraseStatus - kFirstPhraseStatus + 1> table{};
    for (const auto& [status, phrase] : kReasonPhrases) {
        table[status - kFirstPhraseStatus] = phrase;
    }
    return table;
}();

}  // namespace

// The range test must come before the subtraction, since 99 or 1000 would index outside the table.
// Both give an empty view, as does an unlisted status such as 299.
std::string_view reason_phrase(std::uint16_t status) {
    if (status < kFirstPhraseStatus || status > kLastPhraseStatus) {
        return {};
    }
    return kPhraseTable[status - kFirstPhraseStatus];
}

// Digits come out lowest first, so they are stored from the back of the array: 507 stores 7, 0, 5
// and appends the last three bytes. The loop body runs before its test, so zero still yields one
// digit.
void append_decimal(HeadBuffer& head, std::uint64_t value) {
    // 20 digits hold the largest 64-bit value.
    std::array<std::uint8_t, 20> digits;
    std::size_t start = digits.size();
    do {
        digits[--start] = static_cast<std::uint8_t>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    head.append(std::span(digits).subspan(start));
}

void append_status_line(HeadBuffer& head, std::uint16_t status) {
    // Every response has a three-digit status: the line is written in one piece, without
    // the general decimal conversion and a capacity check per part.
    if (status >= kFirstPhraseStatus && status <= kLastPhraseStatus) {
        constexpr std::string_view kVersion = "HTTP/1.1 ";
        const std::string_view phrase = reason_phrase(status);
        // The size must equal what is written below, byte for byte. For 404 that is 9 + 4 + 9 + 2
        // = 24, the 4 being three digits and a space.
        std::uint8_t* out = head.extend(kVersion.size() + 4 + phrase.size() + kCrlf.size());
        std::memcpy(out, kVersion.data(), kVersion.size());
        out += kVersion.size();
        out[0] = static_cast<std::uint8_t>('0' + status / 100);
        out[1] = static_cast<std::uint8_t>('0' + status / 10 % 10);
        out[2] = static_cast<std::uint8_t>('0' + status % 10);
        out[3] = ' ';
        out += 4;
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes. The space stays, so 299 gives "HTTP/1.1 299 " and CR LF.
        if (!phrase.empty()) {
            std::memcpy(out, phrase.data(), phrase.size());
            out += phrase.size();
        }
        std::memcpy(out, kCrlf.data(), kCrlf.size());
        return;
    }
    head.append("HTTP/1.1 ");
    append_decimal(head, status);
    head.append(" ");
    head.append(reason_phrase(status));
    head.append(kCrlf);
}

void append_header_line(HeadBuffer& head, std::span<const std::uint8_t> name,
                        std::span<const std::uint8_t> value) {
    // The comparison is case-sensitive, so only the lower-case spellings are held back.
    const std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
    if (text == "connection" || text == "content-length" || text == "transfer-encoding") {
        return;
    }
    // One capacity check per line instead of one per piece. Names are never empty; an
    // empty value may have no storage behind it, hence the test before its copy.
    std::uint8_t* out = head.extend(name.size() + value.size() + 4);
    std::memcpy(out, name.data(), name.size());
    out += name.size();
    out[0] = ':';
    out[1] = ' ';
    out += 2;
    if (!value.empty()) {
        std::memcpy(out, value.data(), value.size());
        out += value.size();
    }
    out[0] = '\r';
    out[1] = '\n';
}

void append_header_lines(HeadBuffer& head, std::span<const ResponseHeader> headers) {
    for (const auto& header : headers) {
        append_header_line(head, header.name.span(), header.value.span());
    }
}

// Call this last, after all header lines, because its blank line ends the head. With no framing
// and no close, that blank line is all it writes.
void append_head_end(HeadBuffer& head, bool close, ResponseFraming framing) {
    switch (framing.kind) {
        // A length of zero is still stated, as "Content-Length: 0".
        case ResponseFraming::Kind::ContentLength:
            head.append("Content-Length: ");
            append_decimal(head, framing.length);
            head.append(kCrlf);
            break;
        case ResponseFraming::Kind::Chunked:
            head.append("Transfer-Encoding: chunked\r\n");
            break;
        case ResponseFraming::Kind::None:
            break;
    }
    if (close) {
        head.append("Connection: close\r\n");
    }
    head.append(kCrlf);
}

void append_response_headers(HeadBuffer& head, std::span<const ResponseHeader> headers, bool close,
                             ResponseFraming framing) {
    append_header_lines(head, headers);
    append_head_end(head, close, framing);
}

// Fills the scratch area backwards, CR LF first and then the lowest hex digit. For 255 the digits
// land at 15 and 14, so the text is the four bytes from 14. Zero gives "0" and CR LF, which in
// chunked coding marks the end of the body.
ChunkPrefix chunk_prefix(std::uint64_t n) {
    ChunkPrefix prefix;
    std::size_t start = ChunkPrefix::kMaxSize;
    prefix.scratch_[--start] = '\n';
    prefix.scratch_[--start] = '\r';
    do {
        prefix.scratch_[--start] = static_cast<std::uint8_t>("0123456789ABCDEF"[n & 0xF]);
        n >>= 4;
    } while (n != 0);
    prefix.start_ = static_cast<std::uint8_t>(start);
    return prefix;
}

}  // namespace velmor::http
