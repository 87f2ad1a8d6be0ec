/*
 * Sorts a request target into its form and reconciles an absolute or authority target with the
 * Host field. It writes through two references: the scheme, and the header list when Host has to
 * be added. Syntax is left to parse_target_uri, whose text views are turned back into slices of
 * the target.
 */
#include "h1/request_target.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "h1/header_line.hpp"
#include "h1/target_uri.hpp"
#include "http/header_values.hpp"
#include "http/request_head.hpp"

namespace velmor::h1 {

namespace {

bool is_control(std::uint8_t c) {
    return c < 0x20 || c == 0x7F;
}

}  // namespace

Result<TargetForm> parse_request_target(const Bytes& target, std::optional<std::size_t> host_index,
                                        RequestHeaderList& headers, Bytes& scheme) {
    if (target == std::string_view("*")) {
        return TargetForm{TargetForm::Kind::Asterisk, false, {}, {}};
    }
    // The emptiness test guards target[0]. An empty target goes on to parse_target_uri, which
    // rejects it for having no host.
    if (!target.empty() && target[0] == '/') {
        if (std::any_of(target.begin(), target.end(), is_control)) {
            return fail(Http1ErrorKind::InvalidRequestLine);
        }
        return TargetForm{TargetForm::Kind::Origin, false, {}, target};
    }

    if (!is_valid_utf8(target.span())) {
        return fail(Http1ErrorKind::TargetNotUtf8);
    }
    auto uri = parse_target_uri(target.view());
    if (!uri) {
        return fail(Http1ErrorKind::InvalidAbsoluteTarget);
    }
    TargetForm form{TargetForm::Kind::Uri,
                    uri->scheme.has_value(),
                    target.slice_ref(as_bytes(uri->authority)),
                    {}};
    if (uri->scheme) {
        if (ascii_equal_ignore_case(*uri->scheme, "http")) {
            scheme = Bytes::from_static("http");
        } else if (ascii_equal_ignore_case(*uri->scheme, "https")) {
            scheme = Bytes::from_static("https");
        } else {
            // Another scheme keeps the letter case it was sent in.
            scheme = target.slice_ref(as_bytes(*uri->scheme));
        }
    }
    if (!uri->path_and_query.empty() && uri->path_and_query.front() == '?') {
        BytesMut rooted(uri->path_and_query.size() + 1);
        rooted.append("/");
        rooted.append(uri->path_and_query);
        form.path_and_query = rooted.split();
    } else {
        form.path_and_query = target.slice_ref(as_bytes(uri->path_and_query));
    }

    if (!form.authority.empty()) {
        if (host_index) {
            if (!ascii_equal_ignore_case(headers[*host_index].value.span(),
                                         form.authority.view())) {
                return fail(Http1ErrorKind::AuthorityConflictsWithHost);
            }
        } else {
            if (!std::all_of(form.authority.begin(), form.authority.end(), is_field_value_byte)) {
                return fail(Http1ErrorKind::InvalidAbsoluteAuthority);
            }
            // The authority is not moved from, because the caller still tests form.authority to
            // tell authority-form apart.
            headers.push_back(RequestHeader{{KnownRequestHeaderName::Host, {}}, form.authority});
        }
    }
    return form;
}

}  // namespace velmor::h1
