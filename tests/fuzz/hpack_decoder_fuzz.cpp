// libFuzzer target: HPACK decoding and request-head decoding over a sequence of header
// blocks on one connection, plus an encoder round trip of every block that decodes.
//
// Input: a sequence of blocks, each preceded by a 2-byte big-endian length (cut at the end
// of the input). The first byte picks the header list limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "h2/request.hpp"
#include "hpack/decoder.hpp"
#include "hpack/encoder.hpp"

namespace {

using velmor::Bytes;
using velmor::hpack::Header;

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Every decoded field, re-encoded by our encoder, decodes to the same list.
void round_trip(velmor::hpack::HeaderEncodeState& encoder, velmor::hpack::Decoder& peer,
                const std::vector<Header>& fields) {
    std::vector<velmor::ResponseHeader> headers;
    for (const Header& h : fields) {
        headers.push_back(velmor::ResponseHeader{
            velmor::PayloadBytes(Bytes::copy_from(h.name_text())), velmor::PayloadBytes(h.value)});
    }
    velmor::Result<Bytes> block = encoder.encode_header_block(std::nullopt, headers);
    check(block.has_value());
    std::size_t i = 0;
    auto r = peer.decode_block(*block, [&](Header&& h) {
        check(i < fields.size() && h.name_text() == fields[i].name_text() &&
              h.value == fields[i].value);
        ++i;
        return true;
    });
    check(r.has_value() && i == fields.size());
    check(peer.table().size() == encoder.table().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint64_t limit = data[0] % 2 == 0 ? 0 : std::uint64_t{data[0]} * 16;
    ++data;
    --size;
    velmor::hpack::Decoder head_decoder;
    velmor::hpack::Decoder trailer_decoder;
    velmor::hpack::Decoder raw_decoder;
    velmor::hpack::HeaderEncodeState encoder;
    velmor::hpack::Decoder peer;
    // The same blocks through a decoder that marks malformed fields instead of failing.
    velmor::hpack::Decoder marking(velmor::hpack::kDefaultTableSize,
                                   velmor::hpack::MalformedFields::Mark);
    velmor::hpack::Decoder marking_head(velmor::hpack::kDefaultTableSize,
                                        velmor::hpack::MalformedFields::Mark);
    bool raw_ok = true;
    bool marking_ok = true;
    while (size > 0) {
        std::size_t n = size >= 2 ? (std::size_t{data[0]} << 8 | data[1]) : 0;
        const std::size_t header = size >= 2 ? 2 : size;
        data += header;
        size -= header;
        n = std::min(n, size);
        const Bytes block = Bytes::copy_from(std::span(data, n));
        data += n;
        size -= n;

        (void)velmor::h2::decode_request_head(head_decoder, block, limit);
        (void)velmor::h2::decode_trailer_block(trailer_decoder, block);
        (void)velmor::h2::decode_request_head(marking_head, block, limit);
        if (raw_ok) {
            std::vector<Header> fields;
            auto r = raw_decoder.decode_block(block, [&](Header&& h) {
                fields.push_back(std::move(h));
                return true;
            });
            raw_ok = r.has_value();
            check(raw_decoder.table().size() <= raw_decoder.table().max_size());
            std::vector<Header> marked;
            auto m = marking.decode_block(block, [&](Header&& h) {
                marked.push_back(std::move(h));
                return true;
            });
            marking_ok = m.has_value();
            check(marking.table().size() <= marking.table().max_size());
            if (raw_ok) {
                // Where the failing decoder got through, the marking one saw the same fields,
                // none marked, and keeps the same table.
                check(marking_ok && marked.size() == fields.size() &&
                      marking.table().size() == raw_decoder.table().size());
                for (std::size_t i = 0; i < fields.size(); ++i) {
                    check(!marked[i].malformed && marked[i].name_text() == fields[i].name_text() &&
                          marked[i].value == fields[i].value);
                }
                round_trip(encoder, peer, fields);
            }
        } else if (marking_ok) {
            auto m = marking.decode_block(block, [](Header&&) { return true; });
            marking_ok = m.has_value();
            check(marking.table().size() <= marking.table().max_size());
        }
    }
    return 0;
}
