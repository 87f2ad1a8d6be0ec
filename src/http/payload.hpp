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
        : block_(std::exchange(bytes.block_, nullptr)), data_(bytes.ptr_), size_(bytes.len_) {}
    // A view of [data, data + size) that stays valid while `owner` lives. `slot`, when
    // given, is part of the owner and carries the payload's charge (charge_to_backlog).
    static PayloadBytes external(const std::uint8_t* data, std::size_t size,
                                 std::shared_ptr<const void> owner, ChargeSlot* slot = nullptr) {
        PayloadBytes p;
        p.owner_ = std::move(owner);
        p.slot_ = slot;
        p.data_ = data;
        p.size_ = size;
        return p;
    }
    static PayloadBytes from_static(std::string_view text) {
        return PayloadBytes(Bytes::from_static(text));
    }

    PayloadBytes(const PayloadBytes& other)
        : block_(other.block_),
          owner_(other.owner_),
          slot_(other.slot_),
          data_(other.data_),
          size_(other.size_) {
        detail::ByteBlock::retain(block_);
    }
    PayloadBytes(PayloadBytes&& other) noexcept
        : block_(std::exchange(other.block_, nullptr)),
          owner_(std::move(other.owner_)),
          slot_(std::exchange(other.slot_, nullptr)),
          data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)) {}
    PayloadBytes& operator=(const PayloadBytes& other) {
        if (this != &other) {
            PayloadBytes copy(other);
            swap(copy);
        }
        return *this;
    }
    PayloadBytes& operator=(PayloadBytes&& other) noexcept {
        PayloadBytes moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~PayloadBytes() { detail::ByteBlock::release(block_); }

    void swap(PayloadBytes& other) noexcept {
        std::swap(block_, other.block_);
        owner_.swap(other.owner_);
        std::swap(slot_, other.slot_);
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
    }

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
    // Keeps only the first `size` bytes in view (none are freed: the owner keeps them all).
    void truncate(std::size_t size) { size_ = std::min(size_, size); }

  private:
    friend PayloadBytes charge_to_backlog(PayloadBytes, std::shared_ptr<SendBacklog>);

    // Server-made bytes keep their block (a reference of a Bytes); a view of memory owned
    // elsewhere keeps its owner instead.
    detail::ByteBlock* block_ = nullptr;
    std::shared_ptr<const void> owner_;
    ChargeSlot* slot_ = nullptr;  // part of owner_ (see external)
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// The same bytes as `payload`, charged to `backlog` (common/send_backlog.hpp), with
// kSendPieceCost, until the last copy of the result is gone: once the bytes have been
// written, or dropped. A payload whose owner has a charge slot, uncharged and held by
// nothing else, carries the charge there; any other costs one allocation, from the calling
// thread's home pool.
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
