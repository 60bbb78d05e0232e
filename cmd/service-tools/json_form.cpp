/*
 * Writes JSON text in one fixed form by two routes. appendJson walks a parsed value and sorts the
 * members of its objects, while appendCompact copies raw text in a single pass and leaves member
 * order alone. Both find the extra escapes through alwaysEscaped, so a string gets them whichever
 * route it takes. The append functions add to the caller's string without clearing it, which lets
 * a larger line be put together piece by piece.
 */
#include "cmd/service-tools/json_form.h"

#include <algorithm>
#include <vector>

namespace velmora::service_tools {
namespace {

// The escape for a byte sequence at s[i] that the form always escapes, or nullptr; len is set
// to the bytes it replaces.
const char* alwaysEscaped(std::string_view s, std::size_t i, std::size_t& len) {
    // The length is set even when nullptr is returned, but the callers use it only together with
    // an escape.
    len = 1;
    switch (s[i]) {
        case '<': return "\\u003c";
        case '>': return "\\u003e";
        case '&': return "\\u0026";
        default: break;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (s.size() - i >= 3 && static_cast<unsigned char>(s[i]) == 0xe2 &&
        static_cast<unsigned char>(s[i + 1]) == 0x80) {
        // The size check above has made sure that this third byte exists, so a sequence cut off at
        // the end of the text is not read past.
        const auto last = static_cast<unsigned char>(s[i + 2]);
        if (last == 0xa8 || last == 0xa9) {
            len = 3;
            return last == 0xa8 ? "\\u2028" : "\\u2029";
        }
    }
    return nullptr;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        if (const char* esc = alwaysEscaped(s, i, len)) {
            out += esc;
            i += len;
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xf];
                } else {
                    // Bytes of 0x80 and above are copied one at a time, which passes other
                    // multi-byte characters through unchanged.
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

void appendCompact(std::string& out, std::string_view raw) {
    bool inString = false;
    for (std::size_t i = 0; i < raw.size();) {
        const char c = raw[i];
        if (!inString) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++i;
                continue;
            }
            if (c == '"') inString = true;
            out += c;
            ++i;
            continue;
        }
        std::size_t len = 1;
        if (const char* esc = alwaysEscaped(raw, i, len)) {
            out += esc;
            i += len;
        } else if (c == '\\') {
            out.append(raw.substr(i, 2));  // an escape stays as written
            i += 2;
        } else {
            if (c == '"') inString = false;
            out += c;
            ++i;
        }
    }
}

void appendJson(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: {
            // The ordered Json type keeps members as inserted, so they are sorted here. Pointers
            // avoid copying the names and stay valid because v is not changed.
            std::vector<const std::string*> names;
            names.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) names.push_back(&it.key());
            std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
            out += '{';
            for (std::size_t k = 0; k < names.size(); ++k) {
                if (k) out += ',';
                appendString(out, *names[k]);
                out += ':';
                // Nested values recurse, so stack use grows with the nesting depth of v.
                appendJson(out, v.at(*names[k]));
            }
            out += '}';
            break;
        }
        case Json::value_t::array:
            out += '[';
            for (std::size_t k = 0; k < v.size(); ++k) {
                if (k) out += ',';
                appendJson(out, v[k]);
            }
            out += ']';
            break;
        case Json::value_t::string: appendString(out, v.get_ref<const std::string&>()); break;
        default: out += v.dump(); break;  // numbers, booleans, null
    }
}

std::string toJsonForm(const Json& v) {
    std::string out;
    appendJson(out, v);
    return out;
}

}  // namespace velmora::service_tools
