/*
 * Feeds the RFC's sample key to websocket_accept and compares the returned characters, taken by
 * data and size, with the published answer.
 */
#include "websocket/accept_key.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace velmor::websocket {
namespace {

TEST(WebSocketAcceptKey, MatchesTheRfcExample) {
    // RFC 6455 §1.3.
    auto accept = websocket_accept("dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(std::string_view(accept.data(), accept.size()), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace velmor::websocket
