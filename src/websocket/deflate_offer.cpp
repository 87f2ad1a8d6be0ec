#include "websocket/deflate_offer.hpp"

#include <vector>

#include "http/header_values.hpp"
#include "http/request_head.hpp"

namespace velmor::websocket {

namespace {

struct OfferParam {
    std::string_view name;
    std::optional<std::string> value;  // unquoted
};

struct Offer {
    std::string_view name;
    std::vector<OfferParam> params;
};

bool is_ows(char c) {
    return c == ' ' || c == '\t';
}

// A cursor over one header value following RFC 6455 §9.1:
//   extension-list = 1#( token *( OWS ";" OWS token [ "=" ( token / quoted-string ) ] ) )
class OfferParser {
  public:
    explicit OfferParser(std::string_view text) : text_(text) {}

    // The next offer; nothing at the end of the value or at a grammar fault (the rest of
    // the value is then ignored).
    std::optional<Offer> next() {
        for (;;) {
            skip_ows();
            if (at_end() || failed_) {
                return std::nullopt;
            }
            if (text_[pos_] == ',') {  // an empty list element
                ++pos_;
                continue;
            }
            break;
        }
        Offer offer;
        offer.name = token();
        if (offer.name.empty()) {
            return fault();
        }
        for (;;) {
            skip_ows();
            if (at_end()) {
                return offer;
            }
            if (text_[pos_] == ',') {
                ++pos_;
                return offer;
            }
            if (text_[pos_] != ';') {
                return fault();
            }
            ++pos_;
            skip_ows();
            OfferParam param;
            param.name = token();
            if (param.name.empty()) {
                return fault();
            }
            skip_ows();
            if (!at_end() && text_[pos_] == '=') {
                ++pos_;
                skip_ows();
                auto value = param_value();
                if (!value) {
                    return fault();
                }
                param.value = std::move(*value);
            }
            offer.params.push_back(std::move(param));
        }
    }

  private:
    bool at_end() const { return pos_ >= text_.size(); }
    void skip_ows() {
        while (!at_end() && is_ows(text_[pos_])) {
            ++pos_;
        }
    }
    std::string_view token() {
        const std::size_t start = pos_;
        while (!at_end() && is_token_char(static_cast<std::uint8_t>(text_[pos_]))) {
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }
    // A token or a quoted-string (RFC 9110 §5.6.4), unquoted.
    std::optional<std::string> param_value() {
        if (at_end() || text_[pos_] != '"') {
            auto t = token();
            if (t.empty()) {
                return std::nullopt;
            }
            return std::string(t);
        }
        ++pos_;
        std::string out;
        while (!at_end()) {
            const char c = text_[pos_++];
            if (c == '"') {
                return out;
            }
            if (c == '\\') {
                if (at_end()) {
                    return std::nullopt;
                }
                out.push_back(text_[pos_++]);
                continue;
            }
            out.push_back(c);
        }
        return std::nullopt;  // no closing quote
    }
    std::optional<Offer> fault() {
        failed_ = true;
        return std::nullopt;
    }

    std::string_view text_;  // borrowed from the caller's header value
    std::size_t pos_ = 0;
    bool failed_ = false;
};

// RFC 7692 §7.1.2: 1*DIGIT with a value from 8 to 15; a leading zero is not a plain
// integer and is refused.
std::optional<std::uint8_t> window_bits(const std::string& value) {
    if (value.empty() || value.size() > 2 || value[0] == '0') {
        return std::nullopt;
    }
    unsigned n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n < kMinDeflateWindowBits || n > kMaxDeflateWindowBits) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(n);
}

// The agreement for one offer, or nothing when it must be declined (RFC 7692 §7.1:
// unknown or repeated parameters and invalid values decline the offer).
std::optional<DeflateAgreement> agree(const Offer& offer) {
    if (!ascii_equal_ignore_case(offer.name, "permessage-deflate")) {
        return std::nullopt;
    }
    DeflateAgreement agreement;
    bool seen_server_takeover = false;
    bool seen_client_takeover = false;
    bool seen_server_window = false;
    bool seen_client_window = false;
    auto once = [](bool& seen) { return !std::exchange(seen, true); };
    for (const auto& param : offer.params) {
        if (ascii_equal_ignore_case(param.name, "server_no_context_takeover")) {
            if (!once(seen_server_takeover) || param.value) {
                return std::nullopt;
            }
        } else if (ascii_equal_ignore_case(param.name, "client_no_context_takeover")) {
            if (!once(seen_client_takeover) || param.value) {
                return std::nullopt;
            }
        } else if (ascii_equal_ignore_case(param.name, "server_max_window_bits")) {
            if (!once(seen_server_window) || !param.value) {
                return std::nullopt;
            }
            auto bits = window_bits(*param.value);
            if (!bits) {
                return std::nullopt;
            }
            agreement.server_max_window_bits = *bits;
            agreement.announce_server_window = true;
        } else if (ascii_equal_ignore_case(param.name, "client_max_window_bits")) {
            // Without a value the client only says it understands the parameter; with one
            // it bounds its own window, which the 15-bit inflater always covers.
            if (!once(seen_client_window) || (param.value && !window_bits(*param.value))) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    return agreement;
}

}  // namespace

std::string DeflateAgreement::response_value() const {
    std::string value =
        "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
    if (announce_server_window) {
        value += "; server_max_window_bits=";
        value += std::to_string(server_max_window_bits);
    }
    return value;
}

std::optional<DeflateAgreement> negotiate_per_message_deflate(
    std::span<const std::string_view> header_values) {
    for (std::string_view value : header_values) {
        OfferParser parser(value);
        while (auto offer = parser.next()) {
            if (auto agreement = agree(*offer)) {
                return agreement;
            }
        }
    }
    return std::nullopt;
}

}  // namespace velmor::websocket
