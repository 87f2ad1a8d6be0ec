#pragma once
// A synchronous model of the handshake socket readers: the peer's bytes arrive in the
// given segments, each read takes at most what the current segment still holds (and the
// scanner's read cap), and the stream ends after the last segment.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proxy/protocol_detection.hpp"
#include "proxy/proxy_header.hpp"

namespace velmor::proxy::testing {

inline std::span<const std::uint8_t> span_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class SegmentedStream {
  public:
    SegmentedStream(std::string_view data, const std::vector<std::size_t>& cuts) {
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            segments_.emplace_back(data.substr(from, cut - from));
            from = cut;
        }
        segments_.emplace_back(data.substr(from));
    }
    // Appends up to `cap` bytes of the current segment to `buffer`; false at end of stream.
    bool read(std::string& buffer, std::optional<std::size_t> cap) {
        while (next_ < segments_.size() && segments_[next_].empty()) {
            ++next_;
        }
        if (next_ == segments_.size()) {
            return false;
        }
        std::string& seg = segments_[next_];
        const std::size_t n = cap ? std::min(*cap, seg.size()) : seg.size();
        EXPECT_GT(n, 0u) << "a read cap of zero would stall the reader";
        buffer.append(seg, 0, n);
        seg.erase(0, n);
        return n > 0;
    }
    std::string unread() const {
        std::string rest;
        for (std::size_t i = next_; i < segments_.size(); ++i) {
            rest += segments_[i];
        }
        return rest;
    }

  private:
    std::vector<std::string> segments_;
    std::size_t next_ = 0;
};

template <class Result>
struct ReaderOutcome {
    std::variant<Result, ProxyErrorKind> result;
    // What follows the consumed bytes: the rest of the buffer, then the unread stream.
    std::string rest;
    // The largest buffer after a read that started with at least 12 bytes buffered.
    std::size_t max_after_probe = 0;
};

// `scan` over the buffer; `finish(buffer, answer)` turns a final answer into a Result or a
// kind and erases what it consumes from the buffer.
template <class Result, class Scan, class Finish>
ReaderOutcome<Result> run_reader(SegmentedStream& stream, Scan scan, Finish finish) {
    std::string buffer;
    ReaderOutcome<Result> out;
    for (int guard = 0; guard < 100000; ++guard) {
        auto answer = scan(span_of(buffer));
        if (auto* more = std::get_if<ReadMore>(&answer)) {
            EXPECT_GT(more->min_buffered, buffer.size());
            const bool after_probe = buffer.size() >= kProxyProbeLength;
            if (!stream.read(buffer, more->read_cap)) {
                out.result = more->on_eof;
                out.rest = buffer + stream.unread();
                return out;
            }
            if (after_probe) {
                out.max_after_probe = std::max(out.max_after_probe, buffer.size());
            }
            continue;
        }
        out.result = finish(buffer, answer);
        out.rest = buffer + stream.unread();
        return out;
    }
    ADD_FAILURE() << "reader did not finish";
    return out;
}

// Every way to cut `data` in two, plus whole and byte by byte.
inline std::vector<std::vector<std::size_t>> all_splits(std::size_t size) {
    std::vector<std::vector<std::size_t>> splits{{}};
    for (std::size_t i = 1; i < size; ++i) {
        splits.push_back({i});
    }
    std::vector<std::size_t> bytewise;
    for (std::size_t i = 1; i < size; ++i) {
        bytewise.push_back(i);
    }
    splits.push_back(bytewise);
    return splits;
}

}  // namespace velmor::proxy::testing
