#pragma once
// The HPACK decoder of one HTTP/2 connection (RFC 7541): its dynamic table and the
// decoding of header block representations into `Header` values.
//
// A block is a `Bytes` consumed from its front; plain string literals are handed out as
// slices of it without copying, Huffman strings are decoded once into a reused scratch
// buffer and shared from there (such fields say so: Header::name_in_block,
// value_in_block). A field the table keeps is handed out as the table's own copy, and an
// indexed field shares its entry's bytes. The first failure is sticky: the table may then
// differ from the peer's, so every later call returns the same error (the connection is
// closed by the caller anyway).

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "hpack/dynamic_table.hpp"
#include "hpack/header.hpp"

namespace velmor::hpack {

// RFC 9113 §6.5.2: the initial SETTINGS_HEADER_TABLE_SIZE; the server announces this value
// and never changes it, so it bounds every size update the client sends.
inline constexpr std::size_t kDefaultTableSize = 4096;

template <class T>
using DecodeResult = std::expected<T, DecoderError>;

// The decoding dynamic table (RFC 7541 §2.3.2, §4). Entries are kept oldest first; evicted
// entries are dropped from the vector lazily, once at least kCompactionThreshold of them
// make up at least half of it, so that an insert does not shift the vector every time.
class Table {
  public:
    static constexpr std::size_t kCompactionThreshold =
        DynamicTableStorage<int>::kCompactionThreshold;

    explicit Table(std::size_t max_size) : storage_(max_size) {}

    // The live entry at dynamic index k (0 = newest), or nullptr.
    const Header* get(std::size_t k) const {
        return k < live_count() ? &storage_.newest(k).header : nullptr;
    }
    std::size_t live_count() const { return storage_.live_count(); }
    std::size_t size() const { return storage_.size(); }
    std::size_t max_size() const { return storage_.max_size(); }
    // Inspection of the lazy eviction (tests).
    std::size_t vector_length() const { return storage_.vector_length(); }
    std::size_t evicted() const { return storage_.evicted(); }

    // RFC 7541 §4.4: an entry larger than the max size empties the table and is not kept.
    void insert(Header header) {
        const std::size_t entry_size = header.size();
        storage_.insert(DynamicEntry{std::move(header), entry_size});
    }
    void set_max_size(std::size_t max_size) { storage_.set_max_size(max_size); }

  private:
    struct DynamicEntry {
        Header header;
        std::size_t size;
    };
    DynamicTableStorage<DynamicEntry> storage_;
};

// What the decoder does with a field whose name or value breaks the field rules: fail like
// a compression error, or hand it out marked `malformed`. Such a field is well-formed
// HPACK (it is inserted into the table like any other), so an HTTP/2 connection marks it
// and answers the stream alone (RFC 9113 §8.2.1: a malformed request is a stream error).
enum class MalformedFields : std::uint8_t { Fail, Mark };

class Decoder {
  public:
    // `max_table_size` is the SETTINGS_HEADER_TABLE_SIZE the server announced: the initial
    // table size and the bound of every size update.
    explicit Decoder(std::size_t max_table_size = kDefaultTableSize,
                     MalformedFields malformed = MalformedFields::Fail);

    // Decodes one complete header block. Each field goes to `consumer(Header&&) -> bool`;
    // once the consumer returns false no later field is handed to it, but the rest of the
    // block is still decoded so that the table stays in step with the peer's encoder.
    // Entries inserted before a failure stay in the table.
    template <class Consumer>
    DecodeResult<void> decode_block(Bytes block, Consumer&& consumer) {
        bool resizable = true;
        bool handing = true;
        while (!block.empty() || failed_) {
            DecodeResult<std::optional<Header>> next = decode_next(block, resizable);
            if (!next) {
                end_block();
                return std::unexpected(next.error());
            }
            if (next->has_value() && handing) {
                handing = consumer(std::move(**next));
            }
        }
        end_block();
        return {};
    }

    // One representation from the front of `block` (non-empty): a field, or nullopt for a
    // dynamic table size update. `resizable` is true until the block's first field; a size
    // update after it fails with InvalidMaxDynamicSize (RFC 7541 §4.2). A field with
    // incremental indexing is inserted into the table here, and handed out sharing the
    // entry's bytes.
    DecodeResult<std::optional<Header>> decode_next(Bytes& block, bool& resizable);

    const Table& table() const { return table_; }

  private:
    static Header detached(const Header& field);
    void end_block();
    DecodeResult<Header> decode_indexed(Bytes& block);
    DecodeResult<Header> decode_literal(Bytes& block, unsigned prefix);
    DecodeResult<void> process_size_update(Bytes& block);
    DecodeResult<Bytes> decode_string(Bytes& block);
    DecodeResult<Header> decode_new_name_literal(Bytes& block);
    DecodeResult<Header> decode_indexed_name_literal(Bytes& block, const Header& name);
    std::unexpected<DecoderError> fail(DecoderError error);
    // The field as received, marked, when fields are marked; otherwise `error`.
    DecodeResult<Header> malformed(Bytes name, Bytes value, DecoderError error) const;

    Table table_;
    MalformedFields malformed_;
    BytesMut scratch_;
    std::size_t size_update_limit_;
    std::optional<DecoderError> failed_;
};

// RFC 7541 §5.1 with a five-byte bound: the value of an integer with an N-bit prefix at
// the front of `block`, consumed. The largest value is 2^N - 1 + 2^28 - 1; longer
// encodings are IntegerOverflow, a block that ends inside one NeedMore(IntegerUnderflow).
DecodeResult<std::uint32_t> decode_int(Bytes& block, unsigned prefix_bits);

}  // namespace velmor::hpack
