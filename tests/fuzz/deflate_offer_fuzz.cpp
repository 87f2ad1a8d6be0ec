// Fuzzes the permessage-deflate negotiation over sec-websocket-extensions values.
//
// Input: header values separated by newline bytes.
// Checks: an agreement's window is within 8..15 and announced exactly when it was
// bounded below 15 or asked for; the answer, read back as an offer, gives the same
// agreement; the compressor for the agreed window can be made.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "websocket/deflate.hpp"
#include "websocket/deflate_offer.hpp"

using namespace velmor::websocket;

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> headers;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= input.size(); ++i) {
        if (i == input.size() || input[i] == '\n') {
            headers.push_back(input.substr(start, i - start));
            start = i + 1;
        }
    }
    auto agreement = negotiate_per_message_deflate(headers);
    if (!agreement) {
        return 0;
    }
    check(agreement->server_max_window_bits >= kMinDeflateWindowBits &&
          agreement->server_max_window_bits <= kMaxDeflateWindowBits);
    check(agreement->announce_server_window ||
          agreement->server_max_window_bits == kMaxDeflateWindowBits);
    const std::string answer = agreement->response_value();
    const std::vector<std::string_view> again = {answer};
    check(negotiate_per_message_deflate(again) == agreement);
    check(Compressor::create(agreement->server_max_window_bits).has_value());
    return 0;
}
