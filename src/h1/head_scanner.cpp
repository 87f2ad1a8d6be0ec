#include "h1/head_scanner.hpp"

#include <algorithm>
#include <string_view>

namespace velmor::h1 {

namespace {
constexpr std::string_view kHeadTerminator = "\r\n\r\n";
}  // namespace

HeadScan HeadScanner::scan(const BytesMut& buffer) {
    const std::string_view data = buffer.view();
    search_from_ = std::min(search_from_, data.size());
    if (data.size() - search_from_ >= kHeadTerminator.size()) {
        auto at = data.find(kHeadTerminator, search_from_);
        if (at != std::string_view::npos) {
            std::size_t end = at + kHeadTerminator.size();
            if (limit_ != 0 && end > limit_) {
                return {HeadScan::Kind::TooLarge};
            }
            return {HeadScan::Kind::Complete, end};
        }
    }
    search_from_ =
        data.size() >= kHeadTerminator.size() - 1 ? data.size() - (kHeadTerminator.size() - 1) : 0;
    if (limit_ == 0) {
        return {HeadScan::Kind::NeedMore};
    }
    if (data.size() >= limit_) {
        return {HeadScan::Kind::TooLarge};
    }
    return {HeadScan::Kind::NeedMore, 0, static_cast<std::size_t>(limit_ - data.size())};
}

}  // namespace velmor::h1
