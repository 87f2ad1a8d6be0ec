#include "http/payload.hpp"

#include <cstring>

#include "http/request_head.hpp"

namespace velmor {

namespace {

// Whether none of the eight bytes of `word` is below 0x20 or equal to 0x7F (a word that
// fails may still be valid: HT is below 0x20). Exact for "none", the only answer used: a
// borrow crosses into the next byte only from a byte that is itself below the bound.
bool word_has_no_control(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighs = 0x8080808080808080;
    const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
    const std::uint64_t del = word ^ (kOnes * 0x7F);
    const std::uint64_t is_del = (del - kOnes) & ~del & kHighs;
    return (below_space | is_del) == 0;
}

// Keeps a payload alive and its bytes, with what holding a piece costs, charged to a
// backlog: the slot of a payload whose owner has none (or has one already charged).
struct ChargedPayload {
    ChargedPayload(PayloadBytes p, std::shared_ptr<SendBacklog> backlog, bool copy)
        : payload(std::move(p)) {
        slot.charge(std::move(backlog), payload.size() + kSendPieceCost, copy);
    }

    PayloadBytes payload;
    ChargeSlot slot;  // after the payload: the charge is released before the bytes go
};

PayloadBytes make_charged(PayloadBytes payload, std::shared_ptr<SendBacklog> backlog, bool copy) {
    const std::uint8_t* data = payload.data();
    const std::size_t size = payload.size();
    auto owner = std::allocate_shared<ChargedPayload>(HomeAllocator<ChargedPayload>{},
                                                      std::move(payload), std::move(backlog), copy);
    return PayloadBytes::external(data, size, std::move(owner));
}

}  // namespace

PayloadBytes charge_to_backlog(PayloadBytes payload, std::shared_ptr<SendBacklog> backlog) {
    // Held by nothing else: no copy made before the charge could outlive it uncounted.
    if (payload.slot_ != nullptr && !payload.slot_->charged() && payload.owner_.use_count() == 1) {
        payload.slot_->charge(std::move(backlog), payload.size() + kSendPieceCost, false);
        return payload;
    }
    return make_charged(std::move(payload), std::move(backlog), false);
}

PayloadBytes charge_copy_to_backlog(PayloadBytes payload, std::shared_ptr<SendBacklog> backlog) {
    return make_charged(std::move(payload), std::move(backlog), true);
}

bool is_valid_response_header_name(std::span<const std::uint8_t> name) {
    if (name.empty()) {
        return false;
    }
    for (auto c : name) {
        if (!is_lower_token_char(c)) {
            return false;
        }
    }
    return true;
}

bool is_valid_response_header_value(std::span<const std::uint8_t> value) {
    // Every response carries a few values of tens of bytes; eight bytes are looked at in
    // one step, and a word holding any control byte (an HT, usually) a byte at a time.
    auto bytes_valid = [&value](std::size_t from, std::size_t to) {
        for (std::size_t j = from; j < to; ++j) {
            if (!is_field_value_byte(value[j])) {
                return false;
            }
        }
        return true;
    };
    auto word_valid = [&](std::size_t at) {
        std::uint64_t word;
        std::memcpy(&word, value.data() + at, sizeof word);
        return word_has_no_control(word) || bytes_valid(at, at + 8);
    };
    const std::size_t n = value.size();
    if (n < 8) {
        return bytes_valid(0, n);
    }
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        if (!word_valid(i)) {
            return false;
        }
    }
    // The rest as the last eight bytes, overlapping the word before: one more step rather
    // than up to seven byte checks.
    return i == n || word_valid(n - 8);
}

}  // namespace velmor
