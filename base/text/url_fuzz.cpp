// The URL parser on arbitrary bytes: it never crashes, and whatever it accepts puts back together
// into the same text (with the scheme in lower case).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text/url.h"

namespace {

std::string joined(const velmora::Url& u, bool emptyPortMark) {
    std::string s = u.scheme + ":";
    if (u.hasAuthority) {
        s += "//";
        if (u.hasUserInfo) s += u.userInfo + "@";
        s += u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
        if (!u.port.empty() || emptyPortMark) s += ":" + u.port;
    }
    s += u.path;
    if (u.hasQuery) s += "?" + u.query;
    if (u.hasFragment) s += "#" + u.fragment;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto u = velmora::parseUrl(text);
    if (!u) return 0;
    for (std::size_t i = 0; i < u->scheme.size(); ++i)
        if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
    if (joined(*u, false) != text && joined(*u, true) != text) std::abort();
    return 0;
}
