/*
 * Turns a response status and header fields into HPACK bytes, building blocks out of prefixed
 * integers and strings. A block opens with the table size updates still owed to the peer; each
 * field then becomes a plain index or a literal, which may also enter the dynamic table. Table
 * changes must follow the order of the bytes written, because the peer repeats them to resolve
 * later indexes. Output gathers in a buffer shared by the thread and is split off when the block
 * is complete.
 */
#include "hpack/encoder.hpp"

#include <algorithm>
#include <cstring>

#include "hpack/decoder.hpp"
#include "hpack/huffman.hpp"
#include "hpack/static_table.hpp"

namespace velmor::hpack {

namespace {

// Not from an RFC: the output buffer's first capacity.
constexpr std::size_t kOutputCapacity = 1024;
constexpr std::size_t kEntryOverhead = 32;  // RFC 7541 §4.1

bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // An empty span may hold a null pointer, which memcmp must not be given even for length 0.
    // Bytes are compared without case folding, so the name lists below rely on lowercase names.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}
bool equal(std::span<const std::uint8_t> a, std::string_view b) {
    return equal(a, std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

// Values that identify a user: never put into any table (RFC 7541 §7.1.3).
bool never_indexed(std::span<const std::uint8_t> name) {
    return equal(name, "authorization") || equal(name, "proxy-authorization") ||
           equal(name, "set-cookie");
}
// Values that rarely repeat between responses: indexing them would only evict useful entries.
bool not_indexed(std::span<const std::uint8_t> name) {
    return equal(name, "age") || equal(name, "content-length") || equal(name, "cookie") ||
           equal(name, "etag") || equal(name, "if-modified-since") ||
           equal(name, "if-none-match") || equal(name, "location");
}

// Returns 0 when no static entry holds the whole status; HPACK indexes start at 1, so 0 is free to
// mean that.
std::uint8_t static_status_index(std::uint16_t status) {
    switch (status) {
        case 200:
            return 8;
        case 204:
            return 9;
        case 206:
            return 10;
        case 304:
            return 11;
        case 400:
            return 12;
        case 404:
            return 13;
        case 500:
            return 14;
        default:
            return 0;
    }
}

}  // namespace

// With 4096, a 5-bit prefix and flags 0x20, the prefix fills up with 31 and gives 0x3f; the
// remaining 4065 goes out seven bits at a time, low bits first, as 0xe1 0x1f.
void encode_int(BytesMut& out, std::uint64_t value, unsigned prefix_bits, std::uint8_t flags) {
    const std::uint64_t max_prefix = (std::uint64_t{1} << prefix_bits) - 1;
    if (value < max_prefix) {
        out.push_back(static_cast<std::uint8_t>(flags | value));
        return;
    }
    // A full prefix tells the reader that more bytes follow, so a value equal to max_prefix still
    // needs the final byte, here 0.
    out.push_back(static_cast<std::uint8_t>(flags | max_prefix));
    value -= max_prefix;
    while (value >= 128) {
        out.push_back(static_cast<std::uint8_t>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

void encode_string(BytesMut& out, std::span<const std::uint8_t> bytes) {
    // The shortest Huffman code has 5 bits, so one or two bytes can never shrink and the length
    // pass is skipped.
    if (bytes.size() > 2) {
        const std::size_t huffman_length = huffman_encoded_length(bytes);
        if (huffman_length < bytes.size()) {
            encode_int(out, huffman_length, 7, 0x80);
            huffman_encode(out, bytes);
            return;
        }
    }
    encode_int(out, bytes.size(), 7, 0);
    out.append(bytes);
}

void encode_literal(BytesMut& out, std::size_t name_index, std::span<const std::uint8_t> name,
                    std::span<const std::uint8_t> value, LiteralMode mode) {
    unsigned prefix = 4;
    std::uint8_t flags = 0;
    switch (mode) {
        case LiteralMode::IncrementalIndexing:
            prefix = 6;
            flags = 0x40;
            break;
        case LiteralMode::WithoutIndexing:
            break;
        case LiteralMode::NeverIndexed:
            flags = 0x10;
            break;
    }
    encode_int(out, name_index, prefix, flags);
    if (name_index == 0) {
        encode_string(out, name);
    }
    encode_string(out, value);
}

DynamicTable::Match DynamicTable::find(std::span<const std::uint8_t> name,
                                       std::span<const std::uint8_t> value) const {
    Match m;
    for (std::size_t k = 0; k < live_count(); ++k) {
        const Entry& e = get(k);
        if (!equal(e.name.span(), name)) {
            continue;
        }
        // The scan runs from newest to oldest and keeps the first name match, which has the
        // smallest index, while it goes on looking for an entry whose value matches too.
        if (m.name == 0) {
            m.name = kStaticTableLength + 1 + k;
        }
        if (equal(e.value.span(), value)) {
            m.full = kStaticTableLength + 1 + k;
            return m;
        }
    }
    return m;
}

void DynamicTable::insert(std::span<const std::uint8_t> name, std::span<const std::uint8_t> value) {
    const std::size_t size = name.size() + value.size() + kEntryOverhead;
    storage_.insert(Entry{Bytes::copy_from(name), Bytes::copy_from(value), size});
}

namespace {

// The calling thread's output buffer: blocks are split off its front, so one block of
// kOutputCapacity serves many header blocks.
BytesMut& thread_output() {
    static thread_local BytesMut output;
    return output;
}

}  // namespace

void HeaderEncodeState::update_max_size(std::size_t peer_size) {
    const std::size_t size = std::min(peer_size, kEncoderMaxTableSize);
    if (size == current_size_) {
        return;
    }
    current_size_ = size;
    table_.set_max_size(size);
    if (size == announced_size_) {
        pending_update_ = false;
    } else {
        // Going from 4096 to 0 and then to 2048 between blocks keeps 0 as the minimum, so the next
        // block announces 0 and then 2048.
        pending_min_ = pending_update_ ? std::min(pending_min_, size) : size;
        pending_update_ = true;
    }
}

void HeaderEncodeState::begin_block() {
    BytesMut& output = thread_output();
    // A block that failed on its status leaves its size updates behind; uncleared, they would lead
    // the next block on this thread, perhaps another connection's.
    output.clear();
    if (output.spare_capacity() < kOutputCapacity / 4) {
        output.reserve(kOutputCapacity);
    }
    if (current_size_ == announced_size_) {
        return;
    }
    // RFC 7541 §4.2: the smallest size since the last block first, so that the peer evicts
    // what this table evicted.
    if (pending_update_ && pending_min_ < announced_size_ && pending_min_ < current_size_) {
        encode_int(output, pending_min_, 5, 0x20);
    }
    encode_int(output, current_size_, 5, 0x20);
}

Result<Bytes> HeaderEncodeState::encode_header_block(std::optional<std::uint16_t> status,
                                                     std::span<const ResponseHeader> headers) {
    begin_block();
    BytesMut& output = thread_output();
    if (status) {
        // Checked before the digits are computed: outside this range the leading digit would not
        // be a single character from 1 to 9.
        if (*status < 100 || *status > 999) {
            return fail(ResponseProtocolError::InvalidStatus);
        }
        if (std::uint8_t index = static_status_index(*status); index != 0) {
            encode_int(output, index, 7, 0x80);
        } else {
            const std::array<std::uint8_t, 3> digits = {
                static_cast<std::uint8_t>('0' + *status / 100),
                static_cast<std::uint8_t>('0' + *status / 10 % 10),
                static_cast<std::uint8_t>('0' + *status % 10)};
            // Static entry 8 lends only its name here; a status such as 418 is spelled out as a
            // literal and leaves the dynamic table unchanged.
            encode_literal(output, 8, {}, digits, LiteralMode::WithoutIndexing);
        }
    }
    for (const ResponseHeader& h : headers) {
        encode_field(output, h.name.span(), h.value.span());
    }
    // Committed only once the block is complete, so a failed call still owes the peer its updates.
    announced_size_ = current_size_;
    pending_update_ = false;
    return output.split();
}

void HeaderEncodeState::encode_field(BytesMut& output, std::span<const std::uint8_t> name,
                                     std::span<const std::uint8_t> value) {
    const std::size_t static_index = static_name_index(
        std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
    if (static_index != 0 && equal(value, kStaticTable[static_index].value)) {
        encode_int(output, static_index, 7, 0x80);
        return;
    }
    const DynamicTable::Match match = table_.find(name, value);
    if (match.full != 0) {
        encode_int(output, match.full, 7, 0x80);
        return;
    }
    // Both kinds of index refer to the table as it stands before this field is inserted.
    const std::size_t name_index = static_index != 0 ? static_index : match.name;
    const bool sensitive = never_indexed(name);
    const std::size_t entry_size = name.size() + value.size() + kEntryOverhead;
    // Entries over three quarters of the table would evict nearly everything for one field.
    const bool index = current_size_ != 0 && !sensitive && !not_indexed(name) &&
                       4 * entry_size <= 3 * current_size_;
    // NeverIndexed also binds intermediaries that re-encode the field, while WithoutIndexing
    // concerns this hop alone.
    const LiteralMode mode = index       ? LiteralMode::IncrementalIndexing
                             : sensitive ? LiteralMode::NeverIndexed
                                         : LiteralMode::WithoutIndexing;
    // Written before the insert, which shifts every dynamic index by one and may evict the very
    // entry that name_index points to.
    encode_literal(output, name_index, name, value, mode);
    if (index) {
        table_.insert(name, value);
    }
}

}  // namespace velmor::hpack
