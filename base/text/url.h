// Absolute URLs split by the generic syntax: scheme ":" ["//" authority] path ["?" query]
// ["#" fragment], authority = [userinfo "@"] host [":" port].
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct Url {
    std::string scheme;  // lower-cased
    bool hasAuthority = false;
    bool hasUserInfo = false;  // an "@" in the authority, even with nothing before it
    std::string userInfo;
    std::string host;  // as written; an IPv6 literal without its brackets
    std::string port;  // decimal digits, may be empty
    std::string path;
    bool hasQuery = false;  // a "?", even with nothing after it
    std::string query;
    bool hasFragment = false;  // a "#", even with nothing after it
    std::string fragment;
};

// Nothing unless text is a well-formed absolute URL: valid UTF-8 with no controls, spaces or
// characters outside the URL syntax (non-ASCII letters are allowed outside scheme and port),
// well-formed percent escapes, a port of at most 65535 and a valid IPv6 literal in brackets.
std::optional<Url> parseUrl(std::string_view text);

}  // namespace velmora
