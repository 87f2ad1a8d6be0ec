#include "h1/request_parser.hpp"

#include <optional>

#include "common/utf8.hpp"
#include "h1/header_parse_state.hpp"
#include "h1/request_line.hpp"
#include "h1/request_target.hpp"

namespace velmor::h1 {

namespace {

constexpr std::uint16_t kBadRequest = 400;
constexpr std::uint16_t kUriTooLong = 414;
constexpr std::uint16_t kHeaderFieldsTooLarge = 431;
constexpr std::uint16_t kVersionNotSupported = 505;

// The steps below record why a head is not served in the outcome itself: every answer is
// that one object, filled in place and returned as it is, so the parsed request is never
// moved on its way out.

void refuse(HeadParseOutcome& outcome, std::uint16_t status) {
    outcome.result.emplace<HeadRefusal>(HeadRefusal{status});
}

void end_connection(HeadParseOutcome& outcome, VelmorError error) {
    outcome.result.emplace<VelmorError>(std::move(error));
}

// The request line: its length and line end, its three parts, the version. The parts
// when the head goes on; otherwise nothing, with the outcome decided.
std::optional<ParsedRequestLine> take_request_line(const Bytes& head, HeadLines& lines,
                                                   const HeadLimits& limits,
                                                   HeadParseOutcome& outcome) {
    // A head always has a first line (possibly empty).
    HeadLine request_line = lines.next().value_or(HeadLine{});
    if (limits.request_line != 0 && request_line.text.size() > limits.request_line) {
        refuse(outcome, kUriTooLong);
        return std::nullopt;
    }
    if (request_line.bare_lf) {
        refuse(outcome, kBadRequest);
        return std::nullopt;
    }
    auto parsed_line = parse_request_line(head, request_line.text);
    if (!parsed_line) {
        end_connection(outcome, std::move(parsed_line.error()));
        return std::nullopt;
    }
    switch (check_version(parsed_line->version)) {
        case VersionVerdict::Http11:
            break;
        case VersionVerdict::Unsupported:
            refuse(outcome, kVersionNotSupported);
            return std::nullopt;
        case VersionVerdict::Invalid:
            refuse(outcome, kBadRequest);
            return std::nullopt;
    }
    return std::move(*parsed_line);
}

// Every header line after the request line, into `state`, under the field limits. False
// when one was refused, with the outcome decided.
bool take_header_lines(const Bytes& head, HeadLines& lines, const HeadLimits& limits,
                       HeaderParseState& state, HeadParseOutcome& outcome) {
    while (auto line = lines.next()) {
        if (line->bare_lf) {
            refuse(outcome, kBadRequest);
            return false;
        }
        if (line->text.empty()) {
            continue;
        }
        ++state.field_count;
        if (limits.fields != 0 && state.field_count > limits.fields) {
            refuse(outcome, kHeaderFieldsTooLarge);
            return false;
        }
        if (limits.field_size != 0 && line->text.size() > limits.field_size) {
            refuse(outcome, kHeaderFieldsTooLarge);
            return false;
        }
        if (!state.push_header(head, line->text)) {
            refuse(outcome, kBadRequest);
            return false;
        }
    }
    return true;
}

// The target against the Host field, giving the request's path (and `scheme` when an
// absolute URI names one). Nothing when the head is refused or ends the connection, with
// the outcome decided.
std::optional<Bytes> resolve_target(const Bytes& head, ByteSpan target, HeaderParseState& state,
                                    Bytes& scheme, HeadParseOutcome& outcome) {
    auto form =
        parse_request_target(head.slice_ref(target), state.host_index, state.headers, scheme);
    if (!form) {
        if (form.error().is_http1(Http1ErrorKind::AuthorityConflictsWithHost)) {
            refuse(outcome, kBadRequest);
        } else {
            end_connection(outcome, std::move(form.error()));
        }
        return std::nullopt;
    }
    Bytes path_and_query;
    switch (form->kind) {
        case TargetForm::Kind::Asterisk:
            if (!state.host_index) {
                refuse(outcome, kBadRequest);
                return std::nullopt;
            }
            path_and_query = Bytes::from_static("*");
            break;
        case TargetForm::Kind::Origin:
            if (!state.host_index) {
                refuse(outcome, kBadRequest);
                return std::nullopt;
            }
            if (!is_valid_utf8(form->path_and_query.span())) {
                end_connection(outcome, Http1ErrorKind::TargetNotUtf8);
                return std::nullopt;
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
    return path_and_query;
}

// The request the connection serves, from what the checks gathered.
void fill_request(ParsedRequest& request, HeaderParseState& state, ParsedRequestLine& line,
                  Bytes&& scheme, Bytes&& path_and_query) {
    request.kind = classify_request(state, line.method);
    request.connection_close = state.connection_close;
    request.body_framing = state.body_framing;
    request.expect_continue = state.expect_continue;
    request.head.meta = std::move(state.meta);
    request.head.trailers_allowed = state.te_trailers;
    request.head.headers = std::move(state.headers);
    request.head.method = std::move(line.method);
    request.head.target.scheme = std::move(scheme);
    request.head.target.path = std::move(path_and_query);
    request.head.version = HttpVersion::Http11;
}

}  // namespace

HeadParseOutcome parse_request_head(const Bytes& head, const HeadLimits& limits) {
    HeadParseOutcome outcome;
    HeadLines lines(head.span());
    std::optional<ParsedRequestLine> request_line = take_request_line(head, lines, limits, outcome);
    if (!request_line) {
        return outcome;
    }
    HeaderParseState state;
    if (!take_header_lines(head, lines, limits, state, outcome)) {
        return outcome;
    }
    // A refusal or error decided from the target still comes after the 100.
    outcome.send_continue = state.expect_continue && state.body_framing.has_body();
    Bytes scheme = Bytes::from_static("http");
    std::optional<Bytes> path_and_query =
        resolve_target(head, request_line->target, state, scheme, outcome);
    if (!path_and_query) {
        return outcome;
    }
    fill_request(*outcome.request(), state, *request_line, std::move(scheme),
                 std::move(*path_and_query));
    return outcome;
}

}  // namespace velmor::h1
