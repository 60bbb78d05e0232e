/*
 * Turns JSON values into one fixed text form by appending to a string the caller owns. A generic
 * value enters at writeValue, which picks a writer by type and calls itself for the contents of
 * arrays and objects; member names and string values both pass through writeString. No writer
 * clears the output, so callers can build a larger text from several calls. The typed codecs in
 * record.h call the same string and number writers, which keeps both routes byte for byte alike.
 */
#include "base/json/canonical.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/text/utf8.h"

namespace velmora::json {

// Unescaped bytes are copied in runs: start marks the first byte not yet copied and i the scan
// position. Each escape flushes the run before it and then moves start past the replaced bytes,
// otherwise they would appear twice.
void writeString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0, start = 0;
    auto flush = [&](std::size_t upto) { out.append(s.data() + start, upto - start); };
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t len = utf8SequenceLength(s, i);
            if (len == 0) {
                flush(i);
                out += "\\ufffd";
                start = ++i;
                continue;
            }
            // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
            if (len == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
                flush(i);
                out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
                start = i += 3;
                continue;
            }
            // A valid sequence stays in the pending run and is copied unchanged by a later flush.
            i += len;
            continue;
        }
        const char* esc = nullptr;
        switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\b': esc = "\\b"; break;
            case '\t': esc = "\\t"; break;
            case '\n': esc = "\\n"; break;
            case '\f': esc = "\\f"; break;
            case '\r': esc = "\\r"; break;
            case '<': esc = "\\u003c"; break;
            case '>': esc = "\\u003e"; break;
            case '&': esc = "\\u0026"; break;
            default: break;
        }
        if (esc != nullptr) {
            flush(i);
            out += esc;
            start = ++i;
        } else if (c < 0x20) {
            flush(i);
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
            start = ++i;
        } else {
            ++i;
        }
    }
    flush(i);
    out += '"';
}

void writeInteger(std::string& out, long long v) {
    // The longest result, -9223372036854775808, has 20 characters. to_chars adds no terminator, so
    // the length comes from r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void writeUnsigned(std::string& out, unsigned long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void writeFloat(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Negative zero is written as 0: the reader takes "-0" for the integer 0, so this keeps a
    // value's text the same through a read and a write.
    if (v == 0) {
        out += '0';
        return;
    }
    char buf[64];
    double a = std::fabs(v);
    bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    // Without a precision argument to_chars gives the shortest digits that read back to the same
    // double. The format is forced because the 1e-6 and 1e21 limits must decide the form, not the
    // text length.
    auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
    std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    if (exp) {
        // e-07 -> e-7, as the shortest exponent form is written.
        std::size_t n = text.size();
        // For 1e-07 the tail is e-07, so 1e- and then 7 are appended. 1e-10 and 1e+21 fail the
        // test and are kept whole.
        if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
            out.append(text.substr(0, n - 2));
            out += text[n - 1];
            return;
        }
    }
    out.append(text);
}

void writeValue(std::string& out, const Json& v, KeyOrder order) {
    switch (v.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: writeInteger(out, v.get<long long>()); break;
        case Json::value_t::number_unsigned: writeUnsigned(out, v.get<unsigned long long>()); break;
        case Json::value_t::number_float: writeFloat(out, v.get<double>()); break;
        case Json::value_t::string: writeString(out, v.get_ref<const std::string&>()); break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                writeValue(out, e, order);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            const auto& obj = v.get_ref<const Json::object_t&>();
            // Sorting pointers leaves v untouched and copies no member. Names compare by byte, so
            // B comes before a.
            std::vector<const Json::object_t::value_type*> members;
            members.reserve(obj.size());
            for (const auto& m : obj) members.push_back(&m);
            if (order == KeyOrder::Sorted) {
                std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
            }
            bool first = true;
            for (const auto* m : members) {
                if (!first) out += ',';
                first = false;
                writeString(out, m->first);
                out += ':';
                // The order is passed down, so Sorted applies to nested objects as well.
                writeValue(out, m->second, order);
            }
            out += '}';
            break;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: out += "null"; break;
    }
}

std::string canonicalValue(const Json& v, KeyOrder order) {
    std::string out;
    writeValue(out, v, order);
    return out;
}

}  // namespace velmora::json
