#include "h1/head_scanner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::h1 {
namespace {

const std::string kHead = "GET /path HTTP/1.1\r\nHost: example\r\nX-A: b\r\n\r\n";

// Feeds `segments` one read at a time, as the connection would, honouring the read caps.
// Returns the final scan and how many bytes were in the buffer then.
struct Fed {
    HeadScan scan;
    std::size_t buffered = 0;
    int reads = 0;
};
Fed feed(const std::vector<std::string>& segments, std::uint64_t limit) {
    BytesMut buffer(64);
    HeadScanner scanner(limit);
    HeadScan scan = scanner.scan(buffer);
    int reads = 0;
    for (const auto& segment : segments) {
        if (scan.kind != HeadScan::Kind::NeedMore) {
            break;
        }
        std::string_view data = segment;
        if (scan.read_cap) {
            EXPECT_GT(*scan.read_cap, 0u);
            data = data.substr(0, *scan.read_cap);
        }
        buffer.append(data);
        ++reads;
        scan = scanner.scan(buffer);
    }
    return {scan, buffer.size(), reads};
}

std::vector<std::string> split_every(const std::string& text, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size(); i += n) {
        out.push_back(text.substr(i, n));
    }
    return out;
}

TEST(HeadScanner, FindsTheHeadWholeOrInAnySegmentation) {
    const std::string input = kHead + "BODY";
    for (std::size_t n = 1; n <= input.size(); ++n) {
        auto fed = feed(split_every(input, n), 0);
        ASSERT_EQ(fed.scan.kind, HeadScan::Kind::Complete) << "segments of " << n;
        EXPECT_EQ(fed.scan.head_length, kHead.size()) << "segments of " << n;
    }
    // The terminator split across two reads at each of its inner positions.
    for (std::size_t cut = kHead.size() - 3; cut < kHead.size(); ++cut) {
        auto fed = feed({kHead.substr(0, cut), kHead.substr(cut)}, 0);
        ASSERT_EQ(fed.scan.kind, HeadScan::Kind::Complete) << cut;
        EXPECT_EQ(fed.scan.head_length, kHead.size());
    }
}

TEST(HeadScanner, NeedsMoreUntilTheTerminatorWithoutCapWhenUnlimited) {
    auto fed = feed({"GET / HTTP/1.1\r\n\r"}, 0);
    EXPECT_EQ(fed.scan.kind, HeadScan::Kind::NeedMore);
    EXPECT_FALSE(fed.scan.read_cap);
    // LF LF is not a head end (the terminator is CR LF CR LF): it is a bare LF, refused.
    fed = feed({"GET / HTTP/1.1\n\n"}, 0);
    EXPECT_EQ(fed.scan.kind, HeadScan::Kind::BareLineFeed);
}

TEST(HeadScanner, HeadSizeLimitAtNAndNPlusOne) {
    const std::uint64_t limit = 8192;
    std::string head = "GET / HTTP/1.1\r\nX: ";
    head += std::string(limit - head.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(head.size(), limit);

    auto at_limit = feed({head}, limit);
    EXPECT_EQ(at_limit.scan.kind, HeadScan::Kind::Complete);
    EXPECT_EQ(at_limit.scan.head_length, limit);
    // Arriving slowly, the reads are capped by the remaining budget and still succeed.
    auto slow = feed(split_every(head, 1000), limit);
    EXPECT_EQ(slow.scan.kind, HeadScan::Kind::Complete);

    std::string over = head;
    over.insert(18, "a");  // 8193 bytes
    EXPECT_EQ(feed({over}, limit).scan.kind, HeadScan::Kind::TooLarge);

    // 8192 bytes without a terminator: refused without reading more; the caps never let
    // the buffer grow past the limit.
    auto unterminated = feed(split_every(std::string(limit + 500, 'a'), 700), limit);
    EXPECT_EQ(unterminated.scan.kind, HeadScan::Kind::TooLarge);
    EXPECT_EQ(unterminated.buffered, limit);

    auto partial = feed({std::string(100, 'a')}, limit);
    ASSERT_EQ(partial.scan.kind, HeadScan::Kind::NeedMore);
    EXPECT_EQ(partial.scan.read_cap, limit - 100);
}

// A line ended by LF alone is refused as soon as it is seen, whatever comes after it and
// however the bytes arrive; CR LF split across reads is not mistaken for one.
TEST(HeadScanner, BareLineFeedIsRefusedWithoutWaitingForATerminator) {
    struct Case {
        const char* name;
        std::string bytes;
        HeadScan::Kind kind;
    };
    const std::vector<Case> cases = {
        {"every line bare", "GET / HTTP/1.1\nHost: a\n\n", HeadScan::Kind::BareLineFeed},
        {"request line bare, no more bytes", "GET / HTTP/1.1\n", HeadScan::Kind::BareLineFeed},
        {"a field line bare", "GET / HTTP/1.1\r\nHost: a\nX: b", HeadScan::Kind::BareLineFeed},
        {"empty line bare", "GET / HTTP/1.1\r\nHost: a\r\n\n", HeadScan::Kind::BareLineFeed},
        {"first byte", "\nGET / HTTP/1.1\r\n", HeadScan::Kind::BareLineFeed},
        {"CR CR LF keeps the CR LF", "GET / HTTP/1.1\r\r\nHost: a\r\n\r\n",
         HeadScan::Kind::Complete},
        {"bare LF after the terminator is the next request's",
         "GET / HTTP/1.1\r\nHost: a\r\n\r\nX\n", HeadScan::Kind::Complete},
        {"no line ended yet", "GET / HTTP/1.1\rHost", HeadScan::Kind::NeedMore},
    };
    for (const auto& c : cases) {
        for (std::size_t n : {c.bytes.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
            for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{8192}}) {
                auto fed = feed(split_every(c.bytes, n), limit);
                EXPECT_EQ(fed.scan.kind, c.kind) << c.name << ", segments of " << n;
            }
        }
    }
    // A bare LF past the size limit is over the limit first.
    EXPECT_EQ(feed({std::string(20, 'a') + "\n"}, 10).scan.kind, HeadScan::Kind::TooLarge);
    EXPECT_EQ(feed({std::string(8, 'a') + "\n"}, 10).scan.kind, HeadScan::Kind::BareLineFeed);
}

TEST(HeadScanner, PipelinedBytesStayAfterTheHead) {
    BytesMut buffer;
    buffer.append(kHead + kHead);
    HeadScanner first(0);
    auto scan = first.scan(buffer);
    ASSERT_EQ(scan.kind, HeadScan::Kind::Complete);
    Bytes head = buffer.split_to(scan.head_length);
    EXPECT_EQ(head.view(), kHead);
    HeadScanner second(0);
    scan = second.scan(buffer);
    ASSERT_EQ(scan.kind, HeadScan::Kind::Complete);
    EXPECT_EQ(scan.head_length, kHead.size());
}

}  // namespace
}  // namespace velmor::h1
