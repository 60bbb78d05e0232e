/*
 * Reads JSON text without building a tree. parseObject uses Scanner to check the grammar and
 * splits an object into decoded names and views of the raw values, which lastMember, kindOf and
 * decodeString then work on. The views point into the caller's text, which must outlive them.
 * Scanner does not look at the encoding of bytes inside strings, so validUtf8 is a separate check
 * that callers have to make themselves.
 */
#include "cmd/service-tools/raw_json.h"

#include <cstdint>

namespace velmora::service_tools {

bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // Only the second byte ever has a narrower range than 80 to BF. These bounds apply to it
        // alone, and the later bytes are tested against the full range.
        unsigned char lo = 0x80, hi = 0xbf;
        // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            // After E0, a second byte below A0 would encode a value that fits into two bytes.
            if (c == 0xe0) lo = 0xa0;
            // ED followed by A0 or more would encode the surrogates U+D800 to U+DFFF, which UTF-8
            // does not allow.
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            // After F0, a second byte below 90 would be overlong. After F4, one above 8F would go
            // beyond U+10FFFF.
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid, and this check also keeps the loop
        // below within bounds.
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) return false;
        }
        i += len;
    }
    return true;
}

// Folds ASCII letters only and ignores the locale. Other bytes must match exactly.
bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A scanner over one text. Values are skipped without recursion, so nesting depth costs no
// stack.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    std::size_t pos() const { return i_; }
    bool atEnd() const { return i_ == s_.size(); }
    bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++i_;
        return true;
    }
    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    // On success the position is just past the closing quote. On failure it stays where the scan
    // stopped, so callers give up and do not try something else from there.
    bool string() {
        if (!take('"')) return false;
        while (i_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++i_ >= s_.size()) return false;
                const char e = s_[i_];
                if (e == 'u') {
                    // The position is on the "u", so five bytes are needed: the letter itself and
                    // four hex digits.
                    if (s_.size() - i_ < 5) return false;
                    for (std::size_t k = 1; k <= 4; ++k)
                        if (!isHex(s_[i_ + k])) return false;
                    i_ += 5;
                } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                           e == 't') {
                    ++i_;
                } else {
                    return false;
                }
                continue;
            }
            ++i_;
        }
        return false;
    }

    bool value() {
        // Holds the brackets still open, innermost last. For [1,{"a":2}] it grows to "[" and "{",
        // then "}" and "]" empty it again and the scan succeeds.
        std::vector<char> open;
        for (;;) {
            space();
            if (i_ >= s_.size()) return false;
            const char c = s_[i_];
            if (c == '{' || c == '[') {
                ++i_;
                space();
                // An empty container is complete at once and is not pushed. It goes straight on to
                // the closing loop like a number or a string.
                if (!take(c == '{' ? '}' : ']')) {
                    open.push_back(c);
                    // The name and colon are consumed here and after each comma in an object, so
                    // the outer loop starts at a value every time.
                    if (c == '{' && !memberName()) return false;
                    continue;
                }
            } else if (c == '"') {
                if (!string()) return false;
            } else if (c == '-' || isDigit(c)) {
                if (!number()) return false;
            } else if (!literal("true") && !literal("false") && !literal("null")) {
                return false;
            }
            // One value is complete: close what it completes.
            for (;;) {
                // The position is then right behind the value. What follows it is left for the
                // caller to judge.
                if (open.empty()) return true;
                space();
                const bool inObject = open.back() == '{';
                if (take(',')) {
                    if (inObject && !memberName()) return false;
                    // Back to the outer loop for the next value. A trailing comma, as in [1,],
                    // fails there because "]" does not start one.
                    break;
                }
                if (!take(inObject ? '}' : ']')) return false;
                open.pop_back();
            }
        }
    }

    // A member name and its colon.
    bool memberName() {
        space();
        if (!string()) return false;
        space();
        return take(':');
    }

private:
    bool literal(std::string_view word) {
        // The character after the word is not examined: "truex" passes here, and the caller then
        // fails on the "x".
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    bool number() {
        take('-');
        // Nothing more is read after a leading zero, so "012" ends after the 0 and the caller
        // meets a digit where a comma or bracket belongs.
        if (take('0')) {
        } else if (i_ < s_.size() && isDigit(s_[i_])) {
            while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
        } else {
            return false;
        }
        if (take('.')) {
            if (!(i_ < s_.size() && isDigit(s_[i_]))) return false;
            while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
        }
        if (peek('e') || peek('E')) {
            ++i_;
            if (!take('+')) take('-');
            if (!(i_ < s_.size() && isDigit(s_[i_]))) return false;
            while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
        }
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// Splits the code point into groups of six bits from the low end. U+00E9 gives C3 A9: 0xe9 >> 6 is
// 3, and the low six bits are 0x29.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// The text must start with four hex digits, which Scanner has checked before decodeString gets
// here. The last branch takes whatever is left to be A to F.
std::uint32_t hex4(std::string_view s) {
    std::uint32_t v = 0;
    for (char c : s.substr(0, 4)) {
        v <<= 4;
        if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
        else v |= static_cast<std::uint32_t>(c - 'A' + 10);
    }
    return v;
}

}  // namespace

std::optional<std::vector<RawMember>> parseObject(std::string_view text) {
    Scanner sc(text);
    sc.space();
    if (!sc.take('{')) return std::nullopt;
    std::vector<RawMember> members;
    sc.space();
    if (!sc.take('}')) {
        for (;;) {
            sc.space();
            const std::size_t nameStart = sc.pos();
            if (!sc.string()) return std::nullopt;
            // The scanner has just accepted exactly this range, quotes included, so decoding
            // succeeds and the name can be dereferenced below.
            auto name = decodeString(text.substr(nameStart, sc.pos() - nameStart));
            sc.space();
            if (!sc.take(':')) return std::nullopt;
            sc.space();
            const std::size_t valueStart = sc.pos();
            if (!sc.value()) return std::nullopt;
            members.push_back({std::move(*name), text.substr(valueStart, sc.pos() - valueStart)});
            sc.space();
            if (sc.take(',')) continue;
            if (sc.take('}')) break;
            return std::nullopt;
        }
    }
    // Only whitespace may follow the closing brace, so a second value after the object makes the
    // whole text fail.
    sc.space();
    if (!sc.atEnd()) return std::nullopt;
    return members;
}

// Searches from the back so that the last duplicate wins. Names differing only in ASCII case count
// as duplicates, so a later "OK" replaces an earlier "ok".
std::optional<std::string_view> lastMember(const std::vector<RawMember>& members, std::string_view name) {
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (sameNameIgnoringCase(it->name, name)) return it->value;
    return std::nullopt;
}

// Looks at the first byte alone and relies on the value having passed the scanner with no space in
// front. Empty text falls through to Number.
Kind kindOf(std::string_view raw) {
    switch (raw.empty() ? '\0' : raw.front()) {
        case '{': return Kind::Object;
        case '[': return Kind::Array;
        case '"': return Kind::String;
        case 't':
        case 'f': return Kind::Boolean;
        case 'n': return Kind::Null;
        default: return Kind::Number;
    }
}

std::optional<std::string> decodeString(std::string_view raw) {
    Scanner sc(raw);
    // The text must be one string with nothing around it. That guarantees both quotes, so the
    // subtractions of 2 below cannot wrap.
    if (!sc.string() || !sc.atEnd()) return std::nullopt;
    std::string out;
    out.reserve(raw.size() - 2);
    const std::string_view body = raw.substr(1, raw.size() - 2);
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // The next byte exists because the scanner rejects a string whose last backslash has
        // nothing after it.
        const char e = body[++i];
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t cp = hex4(body.substr(i + 1));
                // Stops on the last of the four digits, and the loop's own increment then moves
                // past it.
                i += 4;
                if (cp >= 0xd800 && cp <= 0xdbff) {
                    // A high surrogate counts only with a low one right after it.
                    if (body.substr(i + 1, 2) == "\\u") {
                        const std::uint32_t low = hex4(body.substr(i + 3));
                        if (low >= 0xdc00 && low <= 0xdfff) {
                            // Joins the two ten-bit halves: D83D and DE00 give 0x10000 + 0xF400 +
                            // 0x200 = U+1F600.
                            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                            i += 6;
                        } else {
                            cp = 0xfffd;
                        }
                    } else {
                        cp = 0xfffd;
                    }
                } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                    // A low surrogate with no high one before it has no UTF-8 form, so U+FFFD
                    // stands in for it.
                    cp = 0xfffd;
                }
                appendUtf8(out, cp);
                break;
            }
            default: out += e; break;  // '"', '\\' and '/'
        }
    }
    return out;
}

}  // namespace velmora::service_tools
