/*
 * Turns an endpoint URL into its parts, or into nullopt at the first rule it breaks. parseEndpoint
 * works from the left: the scheme, the two slashes, then the authority up to the next slash and
 * the path from there on. It splits the authority into host and port and hands the host to
 * isPrivateAddress, which parses it as an IP literal. A host name therefore fails without a DNS
 * lookup.
 */
#include "security/wake/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdint>
#include <cstring>

namespace velmora::wake {

namespace {

bool privateV4(const std::uint8_t* a) {
    // The mask keeps the high four bits of the second byte: 172.31 gives 31 & 0xf0 = 16 and
    // matches, 172.32 gives 32 and does not.
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

}  // namespace

bool isPrivateAddress(std::string_view literal) {
    const std::string text(literal);
    if (text.find('%') != std::string::npos) return false;
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return privateV4(reinterpret_cast<const std::uint8_t*>(&v4.s_addr));
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    const std::uint8_t* b = v6.s6_addr;
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, sizeof mapped) == 0) return privateV4(b + 12);
    // Clearing the lowest bit lets both 0xfc and 0xfd match, which is fc00::/7.
    return (b[0] & 0xfe) == 0xfc;
}

std::optional<Endpoint> parseEndpoint(std::string_view url) {
    // scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), compared without letter case
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        const bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
        scheme.push_back(static_cast<char>(std::tolower(c)));
    }
    if (scheme != "https") return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    // No query and no fragment, not even empty ones.
    if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = rest.substr(slash);
    if (path != "/wsman") return std::nullopt;
    if (authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string_view host;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For [fd00::20]:16993, close is 9 and the host is the 8 characters between the brackets.
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (after.empty() || after.front() != ':') return std::nullopt;
        port = after.substr(1);
        // Brackets hold IPv6 literals only.
        if (host.find(':') == std::string_view::npos) return std::nullopt;
    } else {
        const auto c = authority.rfind(':');
        if (c == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
        // An unbracketed IPv6 literal is refused, since its last colon could belong to the
        // address.
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    // Compared as text, so an empty port or 016993 is refused.
    if (port != "16993") return std::nullopt;
    if (!isPrivateAddress(host)) return std::nullopt;
    return Endpoint{std::string(host), std::string(authority), std::string(port), std::string(path)};
}

}  // namespace velmora::wake
