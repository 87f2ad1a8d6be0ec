#include "websocket/accept_key.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/smallvec_deque.hpp"

namespace velmor::websocket {

namespace {
// A validated key is 24 bytes (60 with the GUID); longer input takes the heap.
constexpr std::size_t kInlineInput = 64;
}  // namespace

std::array<char, 28> websocket_accept(std::string_view key) {
    std::uint8_t stack_input[kInlineInput];
    std::string heap_input;
    const std::size_t size = key.size() + kWebSocketGuid.size();
    std::uint8_t* input = stack_input;
    if (size > kInlineInput) {
        heap_input.resize(size);
        input = reinterpret_cast<std::uint8_t*>(heap_input.data());
    }
    std::memcpy(input, key.data(), key.size());
    std::memcpy(input + key.size(), kWebSocketGuid.data(), kWebSocketGuid.size());

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_Digest(input, size, digest, &digest_size, EVP_sha1(), nullptr) != 1 ||
        digest_size != 20) {
        internal_invariant_failed("SHA-1 digest failed");
    }
    // 20 bytes encode to 28 characters; EVP_EncodeBlock writes a NUL after them.
    unsigned char encoded[29];
    EVP_EncodeBlock(encoded, digest, 20);
    std::array<char, 28> out;
    std::memcpy(out.data(), encoded, out.size());
    return out;
}

}  // namespace velmor::websocket
