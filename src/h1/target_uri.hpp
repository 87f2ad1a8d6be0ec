#pragma once
// The URI parser for the two request-target forms that are not a path: absolute-form
// (RFC 9112 §3.2.2) and authority-form (RFC 9112 §3.2.3). It only splits and checks the
// syntax; it keeps the scheme, the authority and the path-and-query apart as slices of its
// input, and never decodes percent-escapes.

#include <optional>
#include <string_view>

namespace velmor::h1 {

struct TargetUri {
    // Absent for authority-form. Never empty when present.
    std::optional<std::string_view> scheme;
    // userinfo@host:port as written (userinfo and port optional); for authority-form
    // exactly host:port. Empty only for an absolute-form URI of a scheme other than http
    // and https with an empty host ("file:///x").
    std::string_view authority;
    // Everything from the first "/" or "?" after the authority; empty when there is none.
    std::string_view path_and_query;
};

// Accepted forms:
// - scheme "://" authority path-abempty [ "?" query ]: the scheme per RFC 3986 §3.1; the
//   authority per RFC 3986 §3.2 (userinfo, an IP literal or reg-name host with
//   percent-escapes, a digit port); the host must not be empty for http and https
//   (RFC 9110 §4.2.1); the path and query hold no control byte and no DEL (bytes from
//   0x80 on are left to the caller's UTF-8 check).
// - uri-host ":" port with at least one port digit and no userinfo.
// Absolute URIs without an authority ("urn:x") are not request targets this server
// serves; they, and anything else, give nullopt.
std::optional<TargetUri> parse_target_uri(std::string_view target);

}  // namespace velmor::h1
