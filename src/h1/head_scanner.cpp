#include "h1/head_scanner.hpp"

#include <string_view>

namespace velmor::h1 {

HeadScan HeadScanner::scan(const BytesMut& buffer) {
    const std::string_view data = buffer.view();
    // Every LF ends a line; the bytes before it say which kind of line.
    for (std::size_t at = data.find('\n', search_from_); at != std::string_view::npos;
         at = data.find('\n', at + 1)) {
        const std::size_t end = at + 1;
        if (limit_ != 0 && end > limit_) {
            return {HeadScan::Kind::TooLarge};
        }
        if (at == 0 || data[at - 1] != '\r') {
            return {HeadScan::Kind::BareLineFeed};
        }
        // A CR LF; the head ends when it follows another CR LF.
        if (at >= 3 && data[at - 3] == '\r' && data[at - 2] == '\n') {
            return {HeadScan::Kind::Complete, end};
        }
    }
    search_from_ = data.size();
    if (limit_ == 0) {
        return {HeadScan::Kind::NeedMore};
    }
    if (data.size() >= limit_) {
        return {HeadScan::Kind::TooLarge};
    }
    return {HeadScan::Kind::NeedMore, 0, static_cast<std::size_t>(limit_ - data.size())};
}

}  // namespace velmor::h1
