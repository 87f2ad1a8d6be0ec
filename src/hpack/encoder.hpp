#pragma once
// The HPACK encoder of one HTTP/2 connection (RFC 7541) for response heads and trailers.
//
// Per field it picks the static table, its own dynamic table or a literal; a fixed set of
// sensitive names is never indexed and a set of names whose values rarely repeat is not
// indexed. The dynamic table follows the peer's SETTINGS_HEADER_TABLE_SIZE but never grows
// beyond kEncoderMaxTableSize, whatever the peer announces.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "hpack/dynamic_table.hpp"
#include "http/payload.hpp"

namespace velmor::hpack {

// Not from an RFC: the largest dynamic table the encoder keeps per connection. A peer may
// announce up to 2^32 - 1 bytes; RFC 7541 §4.2 lets the encoder use less, and holding that
// much response-header memory per connection on the peer's word is not worth it.
inline constexpr std::size_t kEncoderMaxTableSize = 4096;

// RFC 7541 §5.1: `value` with an N-bit prefix, the first byte OR-ed with `flags`.
void encode_int(BytesMut& out, std::uint64_t value, unsigned prefix_bits, std::uint8_t flags);
// RFC 7541 §5.2: a string literal, Huffman-coded only when that is strictly shorter (never
// for 1- or 2-byte strings).
void encode_string(BytesMut& out, std::span<const std::uint8_t> bytes);

enum class LiteralMode : std::uint8_t {
    IncrementalIndexing,  // RFC 7541 §6.2.1: 01xxxxxx, 6-bit name index
    WithoutIndexing,      // §6.2.2: 0000xxxx, 4-bit name index
    NeverIndexed,         // §6.2.3: 0001xxxx, 4-bit name index
};
// A literal field: with `name_index` 0 the name is written as a string, else the index.
void encode_literal(BytesMut& out, std::size_t name_index, std::span<const std::uint8_t> name,
                    std::span<const std::uint8_t> value, LiteralMode mode);

// The encoder's dynamic table: same eviction rule as the decoder's (lazy compaction).
class DynamicTable {
  public:
    static constexpr std::size_t kCompactionThreshold =
        DynamicTableStorage<int>::kCompactionThreshold;

    struct Entry {
        Bytes name;  // copies owned by the table
        Bytes value;
        std::size_t size;
    };
    struct Match {
        std::size_t full = 0;  // 62 + distance of an entry with the same name and value, or 0
        std::size_t name = 0;  // 62 + distance of the newest entry with the same name, or 0
    };

    Match find(std::span<const std::uint8_t> name, std::span<const std::uint8_t> value) const;
    void insert(std::span<const std::uint8_t> name, std::span<const std::uint8_t> value);
    void set_max_size(std::size_t max_size) { storage_.set_max_size(max_size); }
    std::size_t size() const { return storage_.size(); }
    std::size_t max_size() const { return storage_.max_size(); }
    std::size_t live_count() const { return storage_.live_count(); }
    // The live entry at dynamic index k (0 = newest).
    const Entry& get(std::size_t k) const { return storage_.newest(k); }

  private:
    DynamicTableStorage<Entry> storage_{kEncoderMaxTableSize};
};

// The per-connection encoding state. Its table and announced size stay in step with the
// peer's decoder only if every block returned by encode_header_block is sent, in order.
//
// Blocks are written into the running thread's output buffer, shared by every connection
// of the thread (a block is complete before the call returns, and leaves as a slice of
// that buffer): a connection keeps no output buffer of its own while it is idle.
class HeaderEncodeState {
  public:
    // Applies the peer's SETTINGS_HEADER_TABLE_SIZE (capped at kEncoderMaxTableSize). A
    // change is announced at the start of the next block (RFC 7541 §4.2), with the smallest
    // size set in between first when that is below both the old and the new size.
    void update_max_size(std::size_t peer_size);

    // Empties the output buffer and writes the pending size updates. encode_header_block
    // runs it itself; calling it again before a block changes nothing.
    void begin_block();

    // One header block: the status (when given) and the fields in order. A status outside
    // 100..999 fails with "response status must be a three-digit code" and leaves the
    // announced size untouched, so the next block carries the same size updates.
    Result<Bytes> encode_header_block(std::optional<std::uint16_t> status,
                                      std::span<const ResponseHeader> headers);

    const DynamicTable& table() const { return table_; }
    std::size_t current_size() const { return current_size_; }

  private:
    void encode_field(BytesMut& output, std::span<const std::uint8_t> name,
                      std::span<const std::uint8_t> value);

    bool pending_update_ = false;
    std::size_t pending_min_ = 0;
    DynamicTable table_;
    std::size_t announced_size_ = kEncoderMaxTableSize;
    std::size_t current_size_ = kEncoderMaxTableSize;
};

}  // namespace velmor::hpack
