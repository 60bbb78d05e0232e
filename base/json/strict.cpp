/*
 * Parses JSON text in a single forward pass and refuses what a lenient reader might let through,
 * such as repeated names, trailing text or too many values. strictValue checks size and encoding,
 * then Walker descends through value, object and array. All its methods share one cursor and one
 * budget, and a failed step ends the walk with a reason code. The tree is returned only once the
 * whole input has been consumed.
 */
#include "base/json/strict.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "base/text/utf8.h"

namespace velmora::json {
namespace {

// Objects with more members than this check repeated names through a hash set.
constexpr std::size_t kLinearKeyCheck = 16;

// p_ points at the next unread byte and never passes end_, so each dereference needs an end check
// first. The walker holds pointers into the caller's text, which must outlive it, and it serves
// for one parse because neither cursor nor budget is reset.
class Walker {
public:
    Walker(std::string_view text, std::size_t budget)
        : p_(text.data()), end_(text.data() + text.size()), budget_(static_cast<long long>(budget)) {}

    Status top(Json& out) {
        // The root is charged here, and children are charged by their container before value()
        // runs, so each value is paid for exactly once.
        VM_TRY(enter(0));
        VM_TRY(value(0, out));
        skipWs();
        // Only whitespace may follow the root: {} followed by x is refused.
        if (p_ != end_) return reject("trailing_json");
        return {};
    }

private:
    const char* p_;
    const char* end_;
    long long budget_;

    static Rejected bad() { return reject("invalid_json"); }

    void skipWs() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // Entering a value costs one from the budget; depths 0 to 16 are allowed.
    Status enter(int depth) {
        // The budget drops before the test: a budget of 3 admits [1,2], one for the array and two
        // for its elements, and a fourth value brings it to -1. Refusing excess depth before
        // descending also bounds the recursion of value().
        if (--budget_ < 0 || depth > kMaxDepth) return reject("json_limits");
        return {};
    }

    // Reads the value whose entry was already counted.
    Status value(int depth, Json& out) {
        skipWs();
        if (p_ == end_) return bad();
        switch (*p_) {
            case '{': return object(depth, out);
            case '[': return array(depth, out);
            case '"': {
                std::string s;
                VM_TRY(string(s));
                out = std::move(s);
                return {};
            }
            case 't': return literal("true", Json(true), out);
            case 'f': return literal("false", Json(false), out);
            case 'n': return literal("null", Json(nullptr), out);
            // Any other first byte goes to number(), which refuses whatever does not start like a
            // number.
            default: return number(out);
        }
    }

    Status literal(std::string_view word, Json v, Json& out) {
        // The remaining length is tested first so that the comparison cannot read past the end. In
        // truex the x is left for the caller, which refuses it.
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return bad();
        p_ += word.size();
        out = std::move(v);
        return {};
    }

    Status array(int depth, Json& out) {
        ++p_;  // [
        out = Json::array();
        // The reference stays valid throughout the loop because out itself is not assigned again.
        auto& arr = out.get_ref<Json::array_t&>();
        bool first = true;
        for (;;) {
            skipWs();
            if (p_ == end_) return bad();
            if (*p_ == ']') {
                ++p_;
                return {};
            }
            if (*p_ == '}') return bad();
            // Charged before the comma is checked, so with the budget used up the answer is
            // json_limits even if the syntax is wrong too.
            VM_TRY(enter(depth + 1));
            if (!first) {
                if (*p_ != ',') return bad();
                // In [1,] the bracket after the comma reaches value(), which refuses it, so a
                // trailing comma is an error.
                ++p_;
            }
            first = false;
            // The element is added as null and filled in place, which avoids moving a finished
            // subtree. The array does not grow again until value() returns, so arr.back() stays
            // valid.
            arr.emplace_back();
            VM_TRY(value(depth + 1, arr.back()));
        }
    }

    // Affects only the choice of error code: {1:2} reports a bad key, while {x reports invalid
    // JSON.
    static bool beginsValue(char c) {
        return c == '{' || c == '[' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
    }

    Status object(int depth, Json& out) {
        ++p_;  // {
        out = Json::object();
        auto& obj = out.get_ref<Json::object_t&>();
        std::unordered_set<std::string> seen;
        bool first = true;
        for (;;) {
            skipWs();
            if (p_ == end_) return bad();
            if (*p_ == '}') {
                ++p_;
                return {};
            }
            if (*p_ == ']') return bad();
            if (!first) {
                if (*p_ != ',') return bad();
                ++p_;
                // After the comma a name is required, so {"a":1,} fails at the closing brace
                // below.
                skipWs();
                if (p_ == end_) return bad();
            }
            first = false;
            if (*p_ != '"') {
                if (beginsValue(*p_)) return reject("duplicate_or_invalid_key");
                return bad();
            }
            std::string key;
            VM_TRY(string(key));
            if (obj.size() < kLinearKeyCheck) {
                for (const auto& m : obj)
                    if (m.first == key) return reject("duplicate_or_invalid_key");
                if (obj.size() + 1 == kLinearKeyCheck) {
                    for (const auto& m : obj) seen.insert(m.first);
                    seen.insert(key);
                }
            } else if (!seen.insert(key).second) {
                return reject("duplicate_or_invalid_key");
            }
            VM_TRY(enter(depth + 1));
            skipWs();
            if (p_ == end_ || *p_ != ':') return bad();
            ++p_;
            // Added with a null value and then filled in place. Appending keeps the members in
            // input order, which the canonical writer relies on for KeyOrder::Kept.
            obj.emplace_back(std::move(key), Json());
            VM_TRY(value(depth + 1, obj.back().second));
        }
    }

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Advances the cursor only when all four digits are good: 00e9 gives 0xe9. On failure v may
    // hold a partial value and must not be used.
    bool hex4(unsigned& v) {
        if (end_ - p_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            int d = hexDigit(p_[i]);
            if (d < 0) return false;
            v = v << 4 | static_cast<unsigned>(d);
        }
        p_ += 4;
        return true;
    }

    // Splits the code point into groups of six bits, lowest last. For 0xe9 the two bytes are 0xc0
    // | 3 = 0xc3 and 0x80 | 0x29 = 0xa9.
    static void appendUtf8(std::string& s, unsigned cp) {
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xc0 | cp >> 6);
            s += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xe0 | cp >> 12);
            s += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            s += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            s += static_cast<char>(0xf0 | cp >> 18);
            s += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
            s += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            s += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    // A string token; the text is already known to be valid UTF-8. Lone surrogate escapes
    // read as U+FFFD.
    Status string(std::string& s) {
        ++p_;  // "
        for (;;) {
            // Plain text is appended as one run. The cast to unsigned in the loop matters where
            // char is signed: bytes from 0x80 up would be negative and look like control
            // characters.
            const char* run = p_;
            while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
            s.append(run, p_);
            if (p_ == end_) return bad();
            char c = *p_;
            if (c == '"') {
                ++p_;
                return {};
            }
            if (c != '\\') return bad();  // raw control character
            ++p_;
            if (p_ == end_) return bad();
            char e = *p_++;
            switch (e) {
                case '"': s += '"'; break;
                case '\\': s += '\\'; break;
                case '/': s += '/'; break;
                case 'b': s += '\b'; break;
                case 'f': s += '\f'; break;
                case 'n': s += '\n'; break;
                case 'r': s += '\r'; break;
                case 't': s += '\t'; break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(cp)) return bad();
                    if (cp >= 0xd800 && cp < 0xdc00) {
                        unsigned lo = 0;
                        const char* save = p_;
                        if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                            p_ += 2;
                            if (hex4(lo) && lo >= 0xdc00 && lo < 0xe000) {
                                cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                            } else {
                                p_ = save;
                                cp = 0xfffd;
                            }
                        } else {
                            cp = 0xfffd;
                        }
                    } else if (cp >= 0xdc00 && cp < 0xe000) {
                        cp = 0xfffd;
                    }
                    appendUtf8(s, cp);
                    break;
                }
                default: return bad();
            }
        }
    }

    Status number(Json& out) {
        const char* start = p_;
        bool integral = true;
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_) return bad();
        if (*p_ == '0') {
            // Nothing more is taken after a leading zero, so in 01 the 1 is left over and the
            // caller refuses it.
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            return bad();
        }
        if (p_ != end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ == end_ || !(*p_ >= '0' && *p_ <= '9')) return bad();
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !(*p_ >= '0' && *p_ <= '9')) return bad();
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (integral) {
            // The sign decides how the integer is held, signed or unsigned, and the integer codec
            // in record.h depends on that split.
            if (*start == '-') {
                long long v = 0;
                auto r = std::from_chars(start, p_, v);
                if (r.ec == std::errc() && r.ptr == p_) {
                    out = static_cast<std::int64_t>(v);
                    return {};
                }
            } else {
                unsigned long long v = 0;
                auto r = std::from_chars(start, p_, v);
                // An integer out of range, such as 18446744073709551616, fails this test and falls
                // through to floating point.
                if (r.ec == std::errc() && r.ptr == p_) {
                    out = static_cast<std::uint64_t>(v);
                    return {};
                }
            }
        }
        // Fractions, exponents and integers out of 64-bit range are held as floating point,
        // which no integer field accepts.
        std::string text(start, p_);
        // strtod needs a terminated string, hence the copy. An exponent too large for a double, as
        // in 1e999, yields infinity, which writeFloat writes as null.
        out = std::strtod(text.c_str(), nullptr);
        return {};
    }
};

}  // namespace

Result<Json> strictValue(std::string_view raw, std::size_t maxBytes, std::size_t maxNodes) {
    // The cheap length test runs before the UTF-8 scan. The scan must precede the walk, because
    // string() copies bytes from 0x80 up without checking them.
    if (raw.size() > maxBytes || !validUtf8(raw)) return reject("invalid_json");
    Json out;
    Walker w(raw, maxNodes);
    VM_TRY(w.top(out));
    return out;
}

}  // namespace velmora::json
