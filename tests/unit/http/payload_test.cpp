#include "http/payload.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/header_values.hpp"

namespace velmor {
namespace {

TEST(ResponseHeaderName, Table) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    } cases[] = {
        {"lower-case token", "content-type", true},
        {"every tchar symbol", "!#$%&'*+-.^_`|~09az", true},
        {"empty", "", false},
        {"upper-case letter", "Content-Type", false},
        {"upper-case last", "x-idZ", false},
        {"space", "x id", false},
        {"colon", "x:id", false},
        {"NUL", std::string("x\0id", 4), false},
        {"byte above ASCII", "x\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_response_header_name(as_bytes(c.text)), c.valid) << c.name;
    }
}

// Values are checked several bytes at a time: every refused and every allowed edge byte is
// put at each position of values long enough to span several such steps and a tail.
TEST(ResponseHeaderValue, EdgeBytesAtEveryPosition) {
    const std::vector<std::uint8_t> refused = {0x00, 0x01, 0x08, 0x0A, 0x0D, 0x1F, 0x7F};
    const std::vector<std::uint8_t> allowed = {0x09, 0x20, 0x21, 0x7E, 0x80, 0x81, 0xFE, 0xFF};
    EXPECT_TRUE(is_valid_response_header_value({}));
    for (std::size_t length = 1; length <= 27; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            std::string value(length, 'a');
            for (auto byte : refused) {
                value[at] = static_cast<char>(byte);
                EXPECT_FALSE(is_valid_response_header_value(as_bytes(value)))
                    << "byte " << int(byte) << " at " << at << " of " << length;
            }
            for (auto byte : allowed) {
                value[at] = static_cast<char>(byte);
                EXPECT_TRUE(is_valid_response_header_value(as_bytes(value)))
                    << "byte " << int(byte) << " at " << at << " of " << length;
            }
        }
    }
    // A run of high bytes next to a control byte (a borrow must not hide the control byte).
    std::string mixed = "\xff\xff\xff\x80\x80\x1f\xff\xff";
    EXPECT_FALSE(is_valid_response_header_value(as_bytes(mixed)));
    mixed = "\x7f\x80\x80\x80\x80\x80\x80\x80";
    EXPECT_FALSE(is_valid_response_header_value(as_bytes(mixed)));
}

// An owner that carries its payload's charge, as the loop thread's owners of application
// bytes do.
struct SlottedOwner : ChargeSlot {};

PayloadBytes slotted(const std::string& text) {
    auto owner = std::make_shared<SlottedOwner>();
    ChargeSlot* slot = owner.get();
    return PayloadBytes::external(as_bytes(text).data(), text.size(), std::move(owner), slot);
}

// A charged payload is the same bytes; its charge lasts as long as any copy of it (a copy
// waiting in a writer's queue, another in the output being written) and no longer.
TEST(ChargedPayload, ChargedUntilTheLastCopyGoes) {
    auto backlog = std::make_shared<SendBacklog>();
    const std::string text(3 * kLaggingMarks.high, 'x');
    // Each piece costs its bytes and what holding a piece costs besides.
    const std::size_t charged_text = text.size() + kSendPieceCost;
    for (PayloadBytes source :
         {PayloadBytes(Bytes::copy_from(text)),
          PayloadBytes::external(as_bytes(text).data(), text.size(), std::make_shared<int>(0)),
          slotted(text)}) {
        PayloadBytes charged = charge_to_backlog(std::move(source), backlog);
        EXPECT_EQ(charged.view(), text);
        EXPECT_EQ(backlog->bytes(), charged_text);
        std::optional<PayloadBytes> copy = charged;
        charged = PayloadBytes{};
        EXPECT_EQ(backlog->bytes(), charged_text);
        EXPECT_EQ(copy->view(), text);
        copy.reset();
        EXPECT_EQ(backlog->bytes(), 0u);
    }
    // Two payloads of one response add up, the smallest and the empty one included.
    PayloadBytes a = charge_to_backlog(PayloadBytes(Bytes::copy_from(text)), backlog);
    PayloadBytes b = charge_to_backlog(PayloadBytes::from_static("tail"), backlog);
    PayloadBytes c = charge_to_backlog(PayloadBytes{}, backlog);
    EXPECT_EQ(backlog->bytes(), charged_text + 4 + 2 * kSendPieceCost);
    EXPECT_EQ(backlog->connection()->bytes(), backlog->bytes()) << "its connection counts them";
    a = PayloadBytes{};
    EXPECT_EQ(backlog->bytes(), 4 + 2 * kSendPieceCost);
}

// An owner's slot takes one charge, and only while nothing else holds the payload: a copy
// made before the charge (or the payload charged twice) is charged apart, and every charge
// ends with the copies that carry it.
TEST(ChargedPayload, AnOwnersSlotIsChargedOnceAndOnlyWhenUnshared) {
    auto backlog = std::make_shared<SendBacklog>();
    const std::string text(1000, 'x');
    const std::size_t charged_text = text.size() + kSendPieceCost;
    PayloadBytes charged = charge_to_backlog(slotted(text), backlog);
    PayloadBytes twice = charge_to_backlog(charged, backlog);
    EXPECT_EQ(twice.view(), text);
    EXPECT_EQ(backlog->bytes(), 2 * charged_text);
    charged = PayloadBytes{};
    EXPECT_EQ(backlog->bytes(), 2 * charged_text) << "the second charge keeps the first copy";
    twice = PayloadBytes{};
    EXPECT_EQ(backlog->bytes(), 0u);

    PayloadBytes source = slotted(text);
    std::optional<PayloadBytes> early = source;
    PayloadBytes late = charge_to_backlog(std::move(source), backlog);
    EXPECT_EQ(backlog->bytes(), charged_text);
    late = PayloadBytes{};
    EXPECT_EQ(backlog->bytes(), 0u) << "the copy made before the charge does not carry it";
    EXPECT_EQ(early->view(), text);
}

}  // namespace
}  // namespace velmor
