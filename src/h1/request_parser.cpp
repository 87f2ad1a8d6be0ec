#include "h1/request_parser.hpp"

#include "h1/header_parse_state.hpp"
#include "h1/request_line.hpp"
#include "h1/request_target.hpp"

namespace velmor::h1 {

namespace {

constexpr std::uint16_t kBadRequest = 400;
constexpr std::uint16_t kUriTooLong = 414;
constexpr std::uint16_t kHeaderFieldsTooLarge = 431;
constexpr std::uint16_t kVersionNotSupported = 505;

HeadParseOutcome refuse(std::uint16_t status, bool send_continue = false) {
    return {send_continue, HeadRefusal{status}};
}

HeadParseOutcome end_connection(VelmorError error, bool send_continue = false) {
    return {send_continue, std::move(error)};
}

}  // namespace

HeadParseOutcome parse_request_head(const Bytes& head, const HeadLimits& limits) {
    HeadLines lines(head.span());
    // A head always has a first line (possibly empty).
    HeadLine request_line = lines.next().value_or(HeadLine{});
    if (limits.request_line != 0 && request_line.text.size() > limits.request_line) {
        return refuse(kUriTooLong);
    }
    if (request_line.bare_lf) {
        return refuse(kBadRequest);
    }
    auto parsed_line = parse_request_line(head, request_line.text);
    if (!parsed_line) {
        return end_connection(std::move(parsed_line.error()));
    }
    switch (check_version(parsed_line->version.span())) {
        case VersionVerdict::Http11:
            break;
        case VersionVerdict::Unsupported:
            return refuse(kVersionNotSupported);
        case VersionVerdict::Invalid:
            return refuse(kBadRequest);
    }

    HeaderParseState state;
    while (auto line = lines.next()) {
        if (line->bare_lf) {
            return refuse(kBadRequest);
        }
        if (line->text.empty()) {
            continue;
        }
        ++state.field_count;
        if (limits.fields != 0 && state.field_count > limits.fields) {
            return refuse(kHeaderFieldsTooLarge);
        }
        if (limits.field_size != 0 && line->text.size() > limits.field_size) {
            return refuse(kHeaderFieldsTooLarge);
        }
        if (!state.push_header(head, line->text)) {
            return refuse(kBadRequest);
        }
    }

    const bool send_continue = state.expect_continue && state.body_framing.has_body();

    Bytes scheme = Bytes::from_static("http");
    auto form = parse_request_target(parsed_line->target, state.host_index, state.headers, scheme);
    if (!form) {
        if (form.error().is_http1(Http1ErrorKind::AuthorityConflictsWithHost)) {
            return refuse(kBadRequest, send_continue);
        }
        return end_connection(std::move(form.error()), send_continue);
    }
    Bytes path_and_query;
    switch (form->kind) {
        case TargetForm::Kind::Asterisk:
            if (!state.host_index) {
                return refuse(kBadRequest, send_continue);
            }
            path_and_query = Bytes::from_static("*");
            break;
        case TargetForm::Kind::Origin:
            if (!state.host_index) {
                return refuse(kBadRequest, send_continue);
            }
            if (!is_valid_utf8(form->path_and_query.span())) {
                return end_connection(Http1ErrorKind::TargetNotUtf8, send_continue);
            }
            path_and_query = std::move(form->path_and_query);
            break;
        case TargetForm::Kind::Uri:
            // Authority-form (CONNECT) and an absolute URI without a path both read as "/".
            if ((!form->has_scheme && !form->authority.empty()) || form->path_and_query.empty()) {
                path_and_query = Bytes::from_static("/");
            } else {
                path_and_query = std::move(form->path_and_query);
            }
            break;
    }

    ParsedRequest request;
    request.kind = classify_request(state, parsed_line->method);
    request.connection_close = state.connection_close;
    request.body_framing = state.body_framing;
    request.expect_continue = state.expect_continue;
    request.head.meta = std::move(state.meta);
    request.head.trailers_allowed = state.te_trailers;
    request.head.headers = std::move(state.headers);
    request.head.method = std::move(parsed_line->method);
    request.head.target = RequestTarget::origin(std::move(scheme), std::move(path_and_query));
    request.head.version = HttpVersion::Http11;
    return {send_continue, std::move(request)};
}

}  // namespace velmor::h1
