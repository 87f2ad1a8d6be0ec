#pragma once
// Payloads and response header fields as they travel from the application to a transport.
// A payload is either server-made bytes (`Bytes`) or a read-only view of memory owned by
// someone else (a Python bytes object) kept alive by an opaque owner; the owner's release
// is the Python layer's business, so this header stays free of the interpreter.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/home_pool.hpp"
#include "common/send_backlog.hpp"

namespace velmor {

class PayloadBytes {
  public:
    PayloadBytes() = default;
    explicit PayloadBytes(Bytes bytes)
        : bytes_(std::move(bytes)), data_(bytes_.data()), size_(bytes_.size()) {}
    // A view of [data, data + size) that stays valid while `owner` lives.
    static PayloadBytes external(const std::uint8_t* data, std::size_t size,
                                 std::shared_ptr<const void> owner) {
        PayloadBytes p;
        p.owner_ = std::move(owner);
        p.data_ = data;
        p.size_ = size;
        return p;
    }
    static PayloadBytes from_static(std::string_view text) {
        return PayloadBytes(Bytes::from_static(text));
    }

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
    // Keeps only the first `size` bytes in view (none are freed: the owner keeps them all).
    void truncate(std::size_t size) { size_ = std::min(size_, size); }

  private:
    Bytes bytes_;
    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// The same bytes as `payload`, charged to `backlog` (common/send_backlog.hpp), with
// kSendPieceCost, until the last copy of the result is gone: once the bytes have been
// written, or dropped. Costs one allocation, from the calling thread's home pool.
PayloadBytes charge_to_backlog(PayloadBytes payload, std::shared_ptr<SendBacklog> backlog);
// The same for a copy the server made of pieces on their way (a frame buffer, DATA that
// gathers frames): charged as a copy (SendBacklog::charge_copy), from any thread.
PayloadBytes charge_copy_to_backlog(PayloadBytes payload, std::shared_ptr<SendBacklog> backlog);

// A response header field. Names are validated non-empty lower-case tokens and values hold
// no control byte but HT before a field is made (by the ASGI message reader, the
// configuration, or the server itself).
struct ResponseHeader {
    PayloadBytes name;
    PayloadBytes value;

    static ResponseHeader from_static(std::string_view name, std::string_view value) {
        return {PayloadBytes::from_static(name), PayloadBytes::from_static(value)};
    }
};
// Filled where the application's message is read (the loop thread) and freed where the
// response is written (a network thread): its storage goes back to the thread that made it.
using ResponseHeaders = std::vector<ResponseHeader, HomeAllocator<ResponseHeader>>;

// RFC 9110 token bytes other than the upper-case letters; at least one.
bool is_valid_response_header_name(std::span<const std::uint8_t> name);
// Every byte HT, 0x20..0x7E or 0x80..0xFF (the empty value is valid).
bool is_valid_response_header_value(std::span<const std::uint8_t> value);

}  // namespace velmor
