/*
 * Takes a head through its request line, its header lines and then its target, leaving at the
 * first check that fails. HeadLines hands out the lines, HeaderParseState gathers what the header
 * lines say, and parse_request_target and classify_request then work from that gathered state. The
 * request is assembled last by moving pieces out of the state, so whatever reads the state has to
 * run before that.
 */
#include "h1/request_parser.hpp"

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

}  // namespace

HeadParseOutcome parse_request_head(const Bytes& head, const HeadLimits& limits) {
    // Every answer is this one object, filled in place and returned as it is, so the parsed
    // request is never moved on its way out.
    HeadParseOutcome outcome;
    // Replaces the variant's content but leaves send_continue alone, so a refusal after the header
    // lines keeps a 100 that is already due.
    auto refuse = [&outcome](std::uint16_t status) {
        outcome.result.emplace<HeadRefusal>(HeadRefusal{status});
    };
    auto end_connection = [&outcome](VelmorError error) {
        outcome.result.emplace<VelmorError>(std::move(error));
    };

    HeadLines lines(head.span());
    // A head always has a first line (possibly empty).
    HeadLine request_line = lines.next().value_or(HeadLine{});
    // A limit of 0 turns the check off, here and for the two field limits below. The size leaves
    // out the line end.
    if (limits.request_line != 0 && request_line.text.size() > limits.request_line) {
        refuse(kUriTooLong);
        return outcome;
    }
    if (request_line.bare_lf) {
        refuse(kBadRequest);
        return outcome;
    }
    auto parsed_line = parse_request_line(head, request_line.text);
    if (!parsed_line) {
        end_connection(std::move(parsed_line.error()));
        return outcome;
    }
    switch (check_version(parsed_line->version)) {
        case VersionVerdict::Http11:
            break;
        case VersionVerdict::Unsupported:
            refuse(kVersionNotSupported);
            return outcome;
        case VersionVerdict::Invalid:
            refuse(kBadRequest);
            return outcome;
    }

    HeaderParseState state;
    while (auto line = lines.next()) {
        if (line->bare_lf) {
            refuse(kBadRequest);
            return outcome;
        }
        // A complete head yields two empty lines at its end: the blank line itself and the empty
        // rest after the last LF. Neither counts as a field.
        if (line->text.empty()) {
            continue;
        }
        ++state.field_count;
        // The line is counted before it is stored: with a limit of 2, the third line makes the
        // count 3 and is refused without reaching push_header.
        if (limits.fields != 0 && state.field_count > limits.fields) {
            refuse(kHeaderFieldsTooLarge);
            return outcome;
        }
        if (limits.field_size != 0 && line->text.size() > limits.field_size) {
            refuse(kHeaderFieldsTooLarge);
            return outcome;
        }
        if (!state.push_header(head, line->text)) {
            refuse(kBadRequest);
            return outcome;
        }
    }

    // A refusal or error decided from the target still comes after the 100.
    outcome.send_continue = state.expect_continue && state.body_framing.has_body();

    // The default for targets that name no scheme; an absolute URI overwrites it through the
    // reference.
    Bytes scheme = Bytes::from_static("http");
    // This call may append a Host field to state.headers, so it must come before the headers are
    // moved into the request. The appended field does not set host_index, which is why the Uri
    // case below does not test it.
    auto form = parse_request_target(head.slice_ref(parsed_line->target), state.host_index,
                                     state.headers, scheme);
    if (!form) {
        if (form.error().is_http1(Http1ErrorKind::AuthorityConflictsWithHost)) {
            refuse(kBadRequest);
            return outcome;
        }
        end_connection(std::move(form.error()));
        return outcome;
    }
    Bytes path_and_query;
    switch (form->kind) {
        case TargetForm::Kind::Asterisk:
            if (!state.host_index) {
                refuse(kBadRequest);
                return outcome;
            }
            path_and_query = Bytes::from_static("*");
            break;
        case TargetForm::Kind::Origin:
            if (!state.host_index) {
                refuse(kBadRequest);
                return outcome;
            }
            // parse_request_target checks UTF-8 for the Uri form but not for a path, so the path
            // is checked here.
            if (!is_valid_utf8(form->path_and_query.span())) {
                end_connection(Http1ErrorKind::TargetNotUtf8);
                return outcome;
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

    // The pointer is not null: a default-constructed variant holds its first alternative,
    // ParsedRequest, and each use of refuse or end_connection above is followed by a return.
    ParsedRequest& request = *outcome.request();
    // Must run before state.meta and the method are moved out below, because the WebSocket branch
    // reads both.
    request.kind = classify_request(state, parsed_line->method);
    request.connection_close = state.connection_close;
    request.body_framing = state.body_framing;
    request.expect_continue = state.expect_continue;
    request.head.meta = std::move(state.meta);
    request.head.trailers_allowed = state.te_trailers;
    request.head.headers = std::move(state.headers);
    request.head.method = std::move(parsed_line->method);
    request.head.target.scheme = std::move(scheme);
    request.head.target.path = std::move(path_and_query);
    request.head.version = HttpVersion::Http11;
    return outcome;
}

}  // namespace velmor::h1
