#include "hpack/decoder.hpp"

#include <algorithm>
#include <array>

#include "common/utf8.hpp"
#include "hpack/huffman.hpp"
#include "hpack/static_table.hpp"

namespace velmor::hpack {

namespace {

// Not from an RFC: the scratch buffer's first capacity for Huffman-decoded strings.
constexpr std::size_t kScratchCapacity = 4096;

std::unexpected<DecoderError> error(DecoderErrorKind kind) {
    return std::unexpected(DecoderError{kind});
}
std::unexpected<DecoderError> need_more(NeedMoreKind kind) {
    return std::unexpected(DecoderError{DecoderErrorKind::NeedMore, kind});
}

// Static entries 1..61 as decoded headers, built once; their buffers are static.
const std::array<Header, kStaticTableLength + 1>& static_headers() {
    static const std::array<Header, kStaticTableLength + 1> table = [] {
        std::array<Header, kStaticTableLength + 1> t{};
        for (std::size_t i = 1; i <= kStaticTableLength; ++i) {
            const StaticEntry& e = kStaticTable[i];
            Header& h = t[i];
            h.value = Bytes::from_static(e.value);
            if (i == 1) {
                h.kind = HeaderKind::Authority;
            } else if (i <= 3) {
                h.kind = HeaderKind::Method;
                h.method = *RequestMethod::parse(h.value);
            } else if (i <= 5) {
                h.kind = HeaderKind::Path;
            } else if (i <= 7) {
                h.kind = HeaderKind::Scheme;
            } else if (i <= 14) {
                h.kind = HeaderKind::Status;
                h.status = static_cast<std::uint16_t>((e.value[0] - '0') * 100 +
                                                      (e.value[1] - '0') * 10 + (e.value[2] - '0'));
            } else {
                h.kind = HeaderKind::Field;
                h.name = Bytes::from_static(e.name);
            }
        }
        return t;
    }();
    return table;
}

// Exactly three ASCII digits, the first 1-9.
std::optional<std::uint16_t> parse_status(const Bytes& v) {
    if (v.size() != 3 || v[0] < '1' || v[0] > '9' || v[1] < '0' || v[1] > '9' || v[2] < '0' ||
        v[2] > '9') {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>((v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0'));
}

// Fills `h` (whose kind is set) from `value`, checking it for that kind. A bad value is
// InvalidUtf8, except a bad status, which is `bad_status`.
DecodeResult<void> set_value(Header& h, Bytes value, DecoderErrorKind bad_status) {
    switch (h.kind) {
        case HeaderKind::Field:
            if (!is_valid_field_value(value.span())) {
                return error(DecoderErrorKind::InvalidUtf8);
            }
            break;
        case HeaderKind::Authority:
        case HeaderKind::Scheme:
        case HeaderKind::Path:
        case HeaderKind::Protocol:
            if (!is_valid_utf8(value.span())) {
                return error(DecoderErrorKind::InvalidUtf8);
            }
            break;
        case HeaderKind::Method: {
            std::optional<RequestMethod> m = RequestMethod::parse(value);
            if (!m) {
                return error(DecoderErrorKind::InvalidUtf8);
            }
            h.method = std::move(*m);
            break;
        }
        case HeaderKind::Status: {
            std::optional<std::uint16_t> s = parse_status(value);
            if (!s) {
                return error(bad_status);
            }
            h.status = *s;
            break;
        }
    }
    h.value = std::move(value);
    return {};
}

std::optional<HeaderKind> pseudo_kind(std::string_view name) {
    for (HeaderKind k : {HeaderKind::Authority, HeaderKind::Method, HeaderKind::Scheme,
                         HeaderKind::Path, HeaderKind::Protocol, HeaderKind::Status}) {
        if (name == pseudo_header_name(k)) {
            return k;
        }
    }
    return std::nullopt;
}

}  // namespace

DecodeResult<std::uint32_t> decode_int(Bytes& block, unsigned prefix_bits) {
    if (block.empty()) {
        return need_more(NeedMoreKind::IntegerUnderflow);
    }
    const std::uint32_t max_prefix = (1u << prefix_bits) - 1;
    std::uint32_t value = block[0] & max_prefix;
    if (value < max_prefix) {
        block.advance(1);
        return value;
    }
    // At most four continuation bytes (RFC 7541 §5.1 leaves the bound to the implementer).
    for (std::size_t i = 1; i <= 4; ++i) {
        if (i >= block.size()) {
            return need_more(NeedMoreKind::IntegerUnderflow);
        }
        const std::uint8_t b = block[i];
        value += std::uint32_t{b & 0x7fu} << (7 * (i - 1));
        if ((b & 0x80) == 0) {
            block.advance(i + 1);
            return value;
        }
    }
    return error(DecoderErrorKind::IntegerOverflow);
}

Decoder::Decoder(std::size_t max_table_size, MalformedFields malformed)
    : table_(max_table_size), malformed_(malformed), size_update_limit_(max_table_size) {}

DecodeResult<Header> Decoder::malformed(Bytes name, Bytes value, DecoderError e) const {
    switch (malformed_) {
        case MalformedFields::Fail:
            return std::unexpected(e);
        case MalformedFields::Mark:
            break;
    }
    Header h;
    h.kind = HeaderKind::Field;
    h.name = std::move(name);
    h.value = std::move(value);
    h.malformed = true;
    h.name_in_block = true;
    h.value_in_block = true;
    return h;
}

std::unexpected<DecoderError> Decoder::fail(DecoderError e) {
    failed_ = e;
    return std::unexpected(e);
}

// A copy of the field whose name and value share one block of their own. The field's bytes
// are slices of the connection's read buffer or of the Huffman scratch; a table entry holding
// them would keep that whole block (up to 64 KiB) alive for as long as the entry stays in the
// table, which is usually the connection's whole life.
Header Decoder::detached(const Header& field) {
    Header entry = field;
    BytesMut both(field.name.size() + field.value.size());
    both.append(field.name.span());
    both.append(field.value.span());
    entry.name = both.split_to(field.name.size());
    entry.value = both.split();
    if (entry.kind == HeaderKind::Method) {
        // An extension method's text is a slice of the value: of the copy now.
        entry.method = *RequestMethod::parse(entry.value);
    }
    entry.name_in_block = false;
    entry.value_in_block = false;
    return entry;
}

void Decoder::end_block() {
    // The scratch's block stays with the strings decoded into it; the decoder keeps none
    // between blocks (an idle connection holds no scratch).
    scratch_ = BytesMut{};
}

DecodeResult<std::optional<Header>> Decoder::decode_next(Bytes& block, bool& resizable) {
    if (failed_) {
        return std::unexpected(*failed_);
    }
    const std::uint8_t first = block[0];
    if ((first & 0xe0) == 0x20) {
        // RFC 7541 §4.2: size updates come first in a block.
        if (!resizable) {
            return fail(DecoderError{DecoderErrorKind::InvalidMaxDynamicSize});
        }
        if (DecodeResult<void> r = process_size_update(block); !r) {
            return fail(r.error());
        }
        return std::optional<Header>();
    }
    resizable = false;
    DecodeResult<Header> field = (first & 0x80) != 0   ? decode_indexed(block)
                                 : (first & 0x40) != 0 ? decode_literal(block, 6)
                                                       : decode_literal(block, 4);
    if (!field) {
        return fail(field.error());
    }
    if ((first & 0xc0) == 0x40) {
        // The caller gets the entry's copy: a field it keeps then holds what the table
        // holds, not a slice of the block.
        Header entry = detached(*field);
        table_.insert(entry);
        return std::optional<Header>(std::move(entry));
    }
    return std::optional<Header>(std::move(*field));
}

DecodeResult<void> Decoder::process_size_update(Bytes& block) {
    DecodeResult<std::uint32_t> size = decode_int(block, 5);
    if (!size) {
        return std::unexpected(size.error());
    }
    if (*size > size_update_limit_) {
        return error(DecoderErrorKind::InvalidMaxDynamicSize);
    }
    table_.set_max_size(*size);
    return {};
}

DecodeResult<Header> Decoder::decode_indexed(Bytes& block) {
    DecodeResult<std::uint32_t> index = decode_int(block, 7);
    if (!index) {
        return std::unexpected(index.error());
    }
    if (*index == 0) {
        return error(DecoderErrorKind::InvalidTableIndex);
    }
    if (*index <= kStaticTableLength) {
        return static_headers()[*index];
    }
    const Header* entry = table_.get(*index - kStaticTableLength - 1);
    if (entry == nullptr) {
        return error(DecoderErrorKind::InvalidTableIndex);
    }
    return *entry;
}

DecodeResult<Header> Decoder::decode_literal(Bytes& block, unsigned prefix) {
    DecodeResult<std::uint32_t> index = decode_int(block, prefix);
    if (!index) {
        return std::unexpected(index.error());
    }
    if (*index == 0) {
        return decode_new_name_literal(block);
    }
    // The name comes from the entry; an index past the live entries fails before the value
    // is read.
    const Header* name = *index <= kStaticTableLength ? &static_headers()[*index]
                                                      : table_.get(*index - kStaticTableLength - 1);
    if (name == nullptr) {
        return error(DecoderErrorKind::InvalidTableIndex);
    }
    return decode_indexed_name_literal(block, *name);
}

DecodeResult<Bytes> Decoder::decode_string(Bytes& block) {
    if (block.empty()) {
        return need_more(NeedMoreKind::UnexpectedEndOfStream);
    }
    const bool huffman = (block[0] & 0x80) != 0;
    DecodeResult<std::uint32_t> length = decode_int(block, 7);
    if (!length) {
        return std::unexpected(length.error());
    }
    if (*length > block.size()) {
        return need_more(NeedMoreKind::StringUnderflow);
    }
    if (!huffman) {
        return block.split_to(*length);
    }
    if (*length == 0) {
        return Bytes{};
    }
    // The first Huffman string of a block makes room for the block's others too.
    const std::size_t room = std::size_t{*length} * 2;
    scratch_.reserve(scratch_.spare_capacity() == 0 ? std::max(room, kScratchCapacity) : room);
    const std::ptrdiff_t n = huffman_decode(block.span().first(*length), scratch_.spare().data());
    if (n < 0) {
        return error(DecoderErrorKind::InvalidHuffmanCode);
    }
    block.advance(*length);
    scratch_.commit(static_cast<std::size_t>(n));
    return scratch_.split();
}

DecodeResult<Header> Decoder::decode_new_name_literal(Bytes& block) {
    DecodeResult<Bytes> name = decode_string(block);
    if (!name) {
        return std::unexpected(name.error());
    }
    DecodeResult<Bytes> value = decode_string(block);
    if (!value) {
        return std::unexpected(value.error());
    }
    Header h;
    // An empty name is a malformed field, not a broken block: the literal decodes (and is
    // indexed) like any other, so only its stream is refused and the table stays in step.
    if (name->empty()) {
        return malformed(std::move(*name), std::move(*value),
                         DecoderError{DecoderErrorKind::InvalidUtf8});
    }
    if ((*name)[0] == ':') {
        std::optional<HeaderKind> kind = pseudo_kind(name->view());
        if (!kind) {
            return malformed(std::move(*name), std::move(*value),
                             DecoderError{DecoderErrorKind::InvalidPseudoheader});
        }
        h.kind = *kind;
    } else {
        if (!is_valid_field_name(name->span())) {
            return malformed(std::move(*name), std::move(*value),
                             DecoderError{DecoderErrorKind::InvalidUtf8});
        }
        h.name = *name;
        h.name_in_block = true;
    }
    h.value_in_block = true;
    // A new-name literal reports every bad value, a bad :status included, as InvalidUtf8.
    if (DecodeResult<void> r = set_value(h, *value, DecoderErrorKind::InvalidUtf8); !r) {
        return malformed(std::move(*name), std::move(*value), r.error());
    }
    return h;
}

DecodeResult<Header> Decoder::decode_indexed_name_literal(Bytes& block, const Header& name) {
    Header h;
    h.kind = name.kind;
    h.name = name.name;
    h.malformed = name.malformed;
    h.value_in_block = true;
    DecodeResult<Bytes> value = decode_string(block);
    if (!value) {
        return std::unexpected(value.error());
    }
    if (DecodeResult<void> r = set_value(h, *value, DecoderErrorKind::InvalidStatusCode); !r) {
        // The name as text: a pseudo-header keeps its own (static) name.
        Bytes name_bytes = name.kind == HeaderKind::Field
                               ? name.name
                               : Bytes::from_static(pseudo_header_name(name.kind));
        return malformed(std::move(name_bytes), std::move(*value), r.error());
    }
    return h;
}

}  // namespace velmor::hpack
