// Request heads and chunked bodies from the network: the head scanner, the head parser and
// the chunked decoder must never crash, and must give the same result however the bytes
// are split into reads.
//
// Input: one byte of flags (bits 0-1 pick the head limits, bit 2 feeds the rest straight
// to the chunked decoder, bit 3 sets a body limit), one byte for the read size, then data.
//
// Build with a clang whose C++23 mode has std::expected over libstdc++ 12 (clang 16 or
// later; clang 14 has not), e.g. CC=clang-19 CXX=clang++-19.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "h1/chunked_decoder.hpp"
#include "h1/head_scanner.hpp"
#include "h1/request_parser.hpp"

namespace {

using namespace velmor;
using namespace velmor::h1;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

struct Decoded {
    std::string body;
    std::string error;
    std::string leftover;
    bool operator==(const Decoded&) const = default;
};

// Decodes `input` arriving in reads of at most `read_size` bytes, honouring the caps.
Decoded decode_chunked(std::string_view input, std::size_t read_size,
                       std::optional<std::uint64_t> limit) {
    ChunkedDecoder decoder;
    RequestBodyState body{std::nullopt, limit};
    BytesMut buffer;
    Decoded out;
    std::size_t offset = 0;
    while (true) {
        auto step = decoder.next(buffer, body);
        if (!step) {
            out.error = step.error().to_string();
            // No input after an error.
            auto again = decoder.next(buffer, body);
            check(!again && again.error().to_string() == out.error);
            return out;
        }
        switch (step->kind) {
            case ChunkStep::Kind::Data: {
                check(step->data_length > 0 && step->data_length <= buffer.size());
                Bytes piece = buffer.split_to(step->data_length);
                check(body.record_chunk(piece.size()) == RequestBodyVerdict::Ok);
                out.body += piece.view();
                break;
            }
            case ChunkStep::Kind::NeedMore: {
                if (offset == input.size()) {
                    out.error = std::string(to_text(decoder.closed_error()));
                    return out;
                }
                std::size_t n = std::min(read_size, input.size() - offset);
                if (step->read_cap) {
                    check(*step->read_cap > 0);
                    n = std::min(n, *step->read_cap);
                }
                buffer.append(input.substr(offset, n));
                offset += n;
                break;
            }
            case ChunkStep::Kind::End:
                out.leftover = std::string(buffer.view()) + std::string(input.substr(offset));
                return out;
        }
    }
}

void fuzz_chunked(std::string_view input, std::size_t read_size,
                  std::optional<std::uint64_t> limit) {
    Decoded whole = decode_chunked(input, input.size() + 1, limit);
    check(decode_chunked(input, read_size, limit) == whole);
    check(decode_chunked(input, 1, limit) == whole);
}

HeadScan scan_head(std::string_view input, std::size_t read_size, std::uint64_t limit,
                   BytesMut& buffer) {
    HeadScanner scanner(limit);
    std::size_t offset = 0;
    while (true) {
        HeadScan scan = scanner.scan(buffer);
        if (scan.kind != HeadScan::Kind::NeedMore || offset == input.size()) {
            return scan;
        }
        std::size_t n = std::min(read_size, input.size() - offset);
        if (scan.read_cap) {
            check(*scan.read_cap > 0);
            n = std::min(n, *scan.read_cap);
        }
        buffer.append(input.substr(offset, n));
        offset += n;
    }
}

constexpr HeadLimits kLimitSets[] = {
    {0, 0, 0, 0},
    {64, 24, 3, 20},
    {512, 100, 10, 64},
    {8192, 8190, 100, 8190},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::size_t read_size = 1 + data[1] % 64;
    std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
    const HeadLimits limits = kLimitSets[flags & 3];
    std::optional<std::uint64_t> body_limit;
    if (flags & 8) {
        body_limit = data[1];
    }

    if (flags & 4) {
        fuzz_chunked(input, read_size, body_limit);
        return 0;
    }

    BytesMut whole_buffer;
    HeadScan whole = scan_head(input, input.size() + 1, limits.head_size, whole_buffer);
    BytesMut buffer;
    HeadScan split = scan_head(input, read_size, limits.head_size, buffer);
    check(whole.kind == split.kind);
    if (split.kind != HeadScan::Kind::Complete) {
        return 0;
    }
    check(whole.head_length == split.head_length && split.head_length <= buffer.size());
    std::size_t consumed = buffer.size();
    Bytes head = buffer.split_to(split.head_length);
    HeadParseOutcome outcome = parse_request_head(head, limits);
    auto* request = outcome.request();
    if (request == nullptr) {
        return 0;
    }
    check(!request->head.target.path_and_query().empty());
    check(!outcome.send_continue || request->body_framing.has_body());
    if (request->body_framing.kind == BodyFraming::Kind::Chunked) {
        // The body starts right after the head: what the scan buffered, then the rest.
        std::string body(buffer.view());
        body += input.substr(consumed);
        fuzz_chunked(body, read_size, body_limit);
    }
    return 0;
}
