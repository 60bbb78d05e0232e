/*
 * Splits an absolute URL into its parts and refuses the whole text if one part breaks the syntax.
 * parseUrl takes the scheme off the front, then the fragment and the query off the back, then the
 * authority, and what remains is the path. Each part goes through a check of its own, and percent
 * escapes are verified but left undecoded.
 */
#include "base/text/url.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "base/text/utf8.h"

namespace velmora {
namespace {

bool alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool unreserved(char c) { return alpha(c) || digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool subDelim(char c) {
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}
// The cast is needed where char is signed: the byte 0xC3 would be negative there and compare below
// 0x80.
bool nonAscii(char c) { return static_cast<unsigned char>(c) >= 0x80; }  // the whole text is valid UTF-8

// Every character is unreserved, a sub-delimiter, non-ASCII, one of extra, or a percent escape.
bool components(std::string_view s, std::string_view extra) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both hex digits must lie inside the text. For "%4" the size is 2, so 0 + 2 >= 2
            // refuses it before s[2] is read; "%41" has size 3 and goes on.
            if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
            i += 2;
            continue;
        }
        if (!unreserved(c) && !subDelim(c) && !nonAscii(c) && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// At most five digits reach strtol, so the number can't overflow before it is compared with 65535.
// An empty port is accepted.
bool validPort(std::string_view p) {
    if (p.size() > 5) return false;
    for (char c : p)
        if (!digit(c)) return false;
    return p.empty() || std::strtol(std::string(p).c_str(), nullptr, 10) <= 65535;
}

bool authority(std::string_view a, Url& u) {
    if (auto at = a.find('@'); at != std::string_view::npos) {
        u.hasUserInfo = true;
        u.userInfo = a.substr(0, at);
        if (!components(u.userInfo, ":")) return false;
        a.remove_prefix(at + 1);
    }
    std::string_view port;
    bool hasPort = false;
    // Brackets are handled before the search for a port, because the colons inside an IPv6 literal
    // would otherwise be taken for the port separator.
    if (!a.empty() && a.front() == '[') {
        auto close = a.find(']');
        if (close == std::string_view::npos) return false;
        std::string literal(a.substr(1, close - 1));
        in6_addr addr{};
        if (inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return false;
        u.host = literal;
        std::string_view rest = a.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            hasPort = true;
            port = rest.substr(1);
        }
    } else {
        auto colon = a.find(':');
        u.host = a.substr(0, colon);
        if (!components(u.host, "")) return false;
        if (colon != std::string_view::npos) {
            hasPort = true;
            port = a.substr(colon + 1);
        }
    }
    if (hasPort && !validPort(port)) return false;
    u.port = port;
    return true;
}

}  // namespace

std::optional<Url> parseUrl(std::string_view text) {
    // Must come first: the later checks let through any byte from 0x80 up and rely on the text
    // being valid UTF-8.
    if (!validUtf8(text)) return std::nullopt;
    Url u;
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !alpha(text[0])) return std::nullopt;
    for (char c : text.substr(0, colon)) {
        if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        u.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    std::string_view rest = text.substr(colon + 1);

    // The fragment goes before the query because it may itself contain "?" and "/". In "s:a#b?c"
    // the fragment is "b?c" and there is no query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        u.hasFragment = true;
        u.fragment = rest.substr(hash + 1);
        if (!components(u.fragment, ":@/?")) return std::nullopt;
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.hasQuery = true;
        u.query = rest.substr(q + 1);
        if (!components(u.query, ":@/?")) return std::nullopt;
        rest = rest.substr(0, q);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        u.hasAuthority = true;
        if (!authority(rest.substr(0, slash), u)) return std::nullopt;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    if (!components(rest, ":@/")) return std::nullopt;
    u.path = rest;
    return u;
}

}  // namespace velmora
