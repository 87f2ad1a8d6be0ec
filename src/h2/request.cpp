#include "h2/request.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "http/header_values.hpp"

namespace velmor::h2 {

namespace {

using frame::ErrorCode;
using hpack::Header;
using hpack::HeaderKind;
using K = KnownRequestHeaderName;

// Not from an RFC: room reserved for a request's header list up front.
constexpr std::size_t kInitialHeaderCapacity = 16;

std::unexpected<HeadDecodeFailure> protocol_reset() {
    return std::unexpected(HeadDecodeFailure::reset(ErrorCode::PROTOCOL_ERROR));
}

HeadDecodeFailure hpack_failure(const DecoderError& e) {
    return HeadDecodeFailure::connection(e.kind == DecoderErrorKind::NeedMore
                                             ? H2Error::of(H2ErrorKind::IncompleteHpackBlock)
                                             : H2Error::hpack(e));
}

bool is_blank(std::uint8_t c) {
    return c == ' ' || c == '\t';
}

// RFC 9113 §8.2.2: the only TE value allowed is "trailers" (one element, any case).
bool is_te_trailers(const Bytes& value) {
    std::size_t elements = 0;
    bool trailers = false;
    std::span<const std::uint8_t> rest = value.span();
    while (true) {
        const auto comma = std::find(rest.begin(), rest.end(), std::uint8_t{','});
        const std::size_t n = static_cast<std::size_t>(comma - rest.begin());
        std::span<const std::uint8_t> item = trim_ascii_whitespace(rest.first(n));
        if (!item.empty()) {
            ++elements;
            trailers = ascii_equal_ignore_case(item, "trailers");
        }
        if (comma == rest.end()) {
            break;
        }
        rest = rest.subspan(n + 1);
    }
    return elements == 1 && trailers;
}

bool is_http_scheme(const Bytes& scheme) {
    return scheme == "http" || scheme == "https";
}

bool is_cookie(const Bytes& name) {
    return name.size() == 6 && name.view() == "cookie";
}

class RequestHeadBuilder {
  public:
    explicit RequestHeadBuilder(std::uint64_t max_header_list_size)
        : limit_(max_header_list_size == 0 ? kMaxDecodedHeaderListSize : max_header_list_size) {
        headers_.reserve(kInitialHeaderCapacity);
    }

    // The per-field step: nullopt to go on, else the verdict for the whole block.
    std::optional<HeadDecodeFailure> add(Header&& h) {
        // RFC 9113 §8.2.1: a field that breaks the field rules makes the request malformed.
        if (h.malformed) {
            return HeadDecodeFailure::reset(ErrorCode::PROTOCOL_ERROR);
        }
        switch (h.kind) {
            case HeaderKind::Status:
                return HeadDecodeFailure::reset(ErrorCode::PROTOCOL_ERROR);
            case HeaderKind::Method:
                if (regular_seen_ || method_) {
                    return HeadDecodeFailure::reset(ErrorCode::PROTOCOL_ERROR);
                }
                method_ = h.method;
                if (h.value_in_block && method_->is(MethodKind::Extension)) {
                    keep_in_block(method_->extension);
                }
                break;
            case HeaderKind::Authority:
                if (!store_pseudo(authority_, h)) {
                    return HeadDecodeFailure::reset(ErrorCode::PROTOCOL_ERROR);
                }
                break;
            case HeaderKind::Scheme:
                if (!store_pseudo(scheme_, h)) {
                    return HeadDecodeFailure::reset(ErrorCode::PROTOCOL_ERROR);
                }
                break;
            case HeaderKind::Path:
                if (!store_pseudo(path_, h)) {
                    return HeadDecodeFailure::reset(ErrorCode::PROTOCOL_ERROR);
                }
                break;
            case HeaderKind::Protocol:
                if (!store_pseudo(protocol_, h)) {
                    return HeadDecodeFailure::reset(ErrorCode::PROTOCOL_ERROR);
                }
                break;
            case HeaderKind::Field:
                if (std::optional<HeadDecodeFailure> f = add_regular(h)) {
                    return f;
                }
                break;
        }
        // RFC 9113 §6.5.2: the list size counts name + value + 32 per field.
        const std::uint64_t size = h.size();
        list_size_ = list_size_ > std::numeric_limits<std::uint64_t>::max() - size
                         ? std::numeric_limits<std::uint64_t>::max()
                         : list_size_ + size;
        if (list_size_ > limit_ || ++fields_ > kMaxHeaderFields) {
            return HeadDecodeFailure::respond(431);
        }
        return std::nullopt;
    }

    std::expected<RequestHead, HeadDecodeFailure> finish() {
        if (!method_) {
            return protocol_reset();
        }
        join_cookie_crumbs();
        own_block_bytes();
        RequestHead head;
        if (!method_->is(MethodKind::Connect)) {
            if (protocol_ || !scheme_ || !path_) {
                return protocol_reset();
            }
            if (is_http_scheme(*scheme_) && path_->empty()) {
                return protocol_reset();
            }
            if (authority_) {
                if (host_index_) {
                    // RFC 9113 §8.3.1: :authority and Host must not disagree.
                    if (!ascii_equal_ignore_case(headers_[*host_index_].value.span(),
                                                 authority_->view())) {
                        return protocol_reset();
                    }
                } else {
                    append_host(*authority_);
                }
            }
            head.target = RequestTarget::origin(std::move(*scheme_), std::move(*path_));
        } else if (!protocol_) {
            // RFC 9113 §8.5: a plain CONNECT carries only :authority.
            if (scheme_ || path_ || !authority_) {
                return protocol_reset();
            }
            head.target.authority = *authority_;
        } else {
            // RFC 8441 §4: extended CONNECT carries all four.
            if (!scheme_ || !path_ || !authority_ || (is_http_scheme(*scheme_) && path_->empty())) {
                return protocol_reset();
            }
            head.target.extended_connect = true;
            head.target.protocol = std::move(*protocol_);
            head.target.authority = *authority_;
            head.target.scheme = std::move(*scheme_);
            head.target.path = std::move(*path_);
        }
        if (method_->is(MethodKind::Connect) && !host_index_) {
            append_host(*authority_);
        }
        head.meta = std::move(meta_);
        head.meta.content_length = content_length_;
        head.trailers_allowed = te_trailers_;
        head.headers = std::move(headers_);
        head.method = std::move(*method_);
        head.version = HttpVersion::Http2;
        return head;
    }

  private:
    // A pseudo-header after a regular field, or a repeated one, is malformed (RFC 9113
    // §8.3).
    bool store_pseudo(std::optional<Bytes>& slot, const Header& h) {
        if (regular_seen_ || slot) {
            return false;
        }
        slot = h.value;
        if (h.value_in_block) {
            keep_in_block(*slot);
        }
        return true;
    }

    // `bytes`, a pseudo-header's value or the method's text where the builder keeps it, is
    // a slice of the block or of the decoder's scratch (own_block_bytes).
    void keep_in_block(Bytes& bytes) {
        pseudo_in_block_[pseudo_in_block_count_++] = &bytes;
        in_block_size_ += bytes.size();
    }

    // Records which parts of the field just added are slices of the block (own_block_bytes).
    // Fields are noted by position, as headers_ may still move while it grows.
    void note_field_in_block(const Header& h) {
        const RequestHeader& field = headers_.back();
        const bool name = h.name_in_block && field.name.known == K::Unknown;
        if (!name && !h.value_in_block) {
            return;
        }
        field_parts_in_block_.resize(headers_.size());
        field_parts_in_block_.back() =
            static_cast<std::uint8_t>((name ? kNamePart : 0) | (h.value_in_block ? kValuePart : 0));
        in_block_size_ +=
            (name ? field.name.other.size() : 0) + (h.value_in_block ? field.value.size() : 0);
    }

    // Copies what the head keeps of the block and of the decoder's scratch into one block
    // of the head's own, of exactly that size. A slice would keep the connection's whole
    // read buffer (or a Huffman scratch) alive for as long as the request runs, and a copy
    // per field would cost an allocation each; table entries and static text are shared.
    void own_block_bytes() {
        if (in_block_size_ == 0) {
            return;
        }
        BytesMut owned(in_block_size_);
        auto own = [&owned](Bytes& bytes) {
            owned.append(bytes.span());
            bytes = owned.split();
        };
        for (std::size_t i = 0; i < pseudo_in_block_count_; ++i) {
            own(*pseudo_in_block_[i]);
        }
        for (std::size_t i = 0; i < field_parts_in_block_.size(); ++i) {
            if ((field_parts_in_block_[i] & kNamePart) != 0) {
                own(headers_[i].name.other);
            }
            if ((field_parts_in_block_[i] & kValuePart) != 0) {
                own(headers_[i].value);
            }
        }
    }

    std::optional<HeadDecodeFailure> add_regular(const Header& h) {
        const Bytes& name = h.name;
        const Bytes& value = h.value;
        regular_seen_ = true;
        const K known = classify_request_header_name(name.span());
        const auto reset = HeadDecodeFailure::reset(ErrorCode::PROTOCOL_ERROR);
        // RFC 9113 §8.2.1: no leading or trailing whitespace in a value.
        if (!value.empty() && (is_blank(value[0]) || is_blank(value[value.size() - 1]))) {
            return reset;
        }
        switch (known) {
            // RFC 9113 §8.2.2: connection-specific fields are malformed in HTTP/2.
            case K::Connection:
            case K::ProxyConnection:
            case K::KeepAlive:
            case K::Upgrade:
            case K::TransferEncoding:
                return reset;
            case K::Te:
                if (!is_te_trailers(value)) {
                    return reset;
                }
                te_trailers_ = true;
                break;
            case K::ContentLength: {
                std::optional<std::uint64_t> length = parse_content_length_header(value.span());
                if (!length || (content_length_ && *content_length_ != *length)) {
                    return reset;
                }
                content_length_ = length;
                break;
            }
            case K::Host:
                if (host_index_) {
                    return reset;
                }
                host_index_ = headers_.size();
                break;
            case K::Expect:
            case K::Http2Settings:
            case K::Forwarded:
            case K::XForwardedFor:
            case K::XForwardedProto:
            case K::XForwardedHost:
            case K::XForwardedPort:
            case K::XForwardedPrefix:
            case K::SecWebSocketVersion:
            case K::SecWebSocketKey:
            case K::SecWebSocketProtocol:
            case K::SecWebSocketExtensions:
            case K::Unknown:
                break;
        }
        if (known != K::Unknown) {
            meta_.observe_known_header(known, value, headers_.size());
            headers_.push_back(RequestHeader{RequestHeaderName{known, {}}, value});
        } else {
            if (is_cookie(name)) {
                if (cookie_index_) {
                    later_crumbs_.push_back(value);  // joined to the first one by finish()
                    return std::nullopt;
                }
                cookie_index_ = headers_.size();
            }
            headers_.push_back(RequestHeader{RequestHeaderName{K::Unknown, name}, value});
        }
        note_field_in_block(h);
        return std::nullopt;
    }

    // RFC 9113 §8.2.3: a client or an intermediary may split the cookie field into one
    // field per cookie ("crumbs"), which compress better; they are joined again, in the
    // order they came and with "; " between them, into the one field where the first
    // stood. An application that reads a single cookie value (or joins repeated fields
    // with ",", as Django does) would otherwise see a corrupted cookie.
    void join_cookie_crumbs() {
        if (later_crumbs_.empty()) {
            return;
        }
        const std::size_t index = *cookie_index_;
        Bytes& first = headers_[index].value;
        std::size_t size = first.size();
        for (const Bytes& crumb : later_crumbs_) {
            size += 2 + crumb.size();
        }
        BytesMut joined(size);
        joined.append(first.span());
        for (const Bytes& crumb : later_crumbs_) {
            joined.append("; ");
            joined.append(crumb.span());
        }
        // The joined value is a block of its own: the first crumb's bytes need no copy.
        if (index < field_parts_in_block_.size() &&
            (field_parts_in_block_[index] & kValuePart) != 0) {
            field_parts_in_block_[index] &= static_cast<std::uint8_t>(~kValuePart);
            in_block_size_ -= first.size();
        }
        first = joined.split();
        later_crumbs_.clear();
    }

    void append_host(const Bytes& authority) {
        headers_.push_back(RequestHeader{RequestHeaderName{K::Host, {}}, authority});
    }

    std::optional<std::size_t> host_index_;
    // The first cookie field's place in headers_, and the values of the cookie fields after
    // it (empty, and never allocated, for a head with at most one).
    std::optional<std::size_t> cookie_index_;
    std::vector<Bytes> later_crumbs_;
    std::optional<std::uint64_t> content_length_;
    RequestHeaderMeta meta_;
    bool te_trailers_ = false;
    RequestHeaderList headers_;
    std::optional<RequestMethod> method_;
    std::optional<Bytes> scheme_, authority_, path_, protocol_;
    std::uint64_t list_size_ = 0;
    std::uint64_t limit_;
    std::size_t fields_ = 0;
    bool regular_seen_ = false;
    // What own_block_bytes copies: the pseudo-header values and method text kept as slices
    // of the block (by address: their slots do not move), the parts of fields (by position:
    // bit kNamePart, kValuePart; empty while no field has any), and their bytes together.
    static constexpr std::uint8_t kNamePart = 1;
    static constexpr std::uint8_t kValuePart = 2;
    std::array<Bytes*, 5> pseudo_in_block_{};
    std::size_t pseudo_in_block_count_ = 0;
    std::vector<std::uint8_t> field_parts_in_block_;
    std::size_t in_block_size_ = 0;
};

}  // namespace

Result<HeaderBlockFragment> parse_header_block_fragment(const frame::Frame& frame) {
    frame::PayloadResult<frame::HeadersPayload> payload = frame::decode_headers_payload(frame);
    if (!payload) {
        return fail(std::move(payload.error()));
    }
    return std::move(*payload);
}

std::expected<RequestHead, HeadDecodeFailure> decode_request_head(
    hpack::Decoder& decoder, Bytes block, std::uint64_t max_header_list_size) {
    RequestHeadBuilder builder(max_header_list_size);
    std::optional<HeadDecodeFailure> verdict;
    hpack::DecodeResult<void> decoded = decoder.decode_block(std::move(block), [&](Header&& h) {
        verdict = builder.add(std::move(h));
        return !verdict.has_value();
    });
    if (!decoded) {
        return std::unexpected(hpack_failure(decoded.error()));
    }
    if (verdict) {
        return std::unexpected(std::move(*verdict));
    }
    return builder.finish();
}

std::expected<void, HeadDecodeFailure> decode_trailer_block(hpack::Decoder& decoder, Bytes block) {
    bool pseudo = false;  // or malformed
    hpack::DecodeResult<void> decoded = decoder.decode_block(std::move(block), [&](Header&& h) {
        pseudo = h.kind != HeaderKind::Field || h.malformed;
        return !pseudo;
    });
    if (!decoded) {
        return std::unexpected(hpack_failure(decoded.error()));
    }
    if (pseudo) {
        return protocol_reset();
    }
    return {};
}

}  // namespace velmor::h2
