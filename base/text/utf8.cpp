/*
 * Classifies UTF-8 sequences by lead byte. The string check skips ASCII runs and advances by each
 * sequence's length, failing at the first 0.
 */
#include "base/text/utf8.h"

namespace velmora {

// Needs i < s.size(), because s[i] is read before any length test.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = at(i);
    if (c < 0x80) return 1;
    std::size_t n = s.size() - i;
    auto cont = [&](std::size_t k) { return (at(i + k) & 0xc0) == 0x80; };
    // Leads 0xc0 and 0xc1 could only encode values below 0x80, so they fall through to 0.
    if (c >= 0xc2 && c <= 0xdf) return n >= 2 && cont(1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        if (n < 3 || !cont(1) || !cont(2)) return 0;
        unsigned char c1 = at(i + 1);
        if (c == 0xe0 && c1 < 0xa0) return 0;  // overlong
        if (c == 0xed && c1 > 0x9f) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        unsigned char c1 = at(i + 1);
        if (c == 0xf0 && c1 < 0x90) return 0;
        // F4 90 would already be U+110000, one past the limit.
        if (c == 0xf4 && c1 > 0x8f) return 0;
        return 4;
    }
    return 0;
}

bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Fast path over ASCII runs.
        while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
        if (i == s.size()) break;
        std::size_t len = utf8SequenceLength(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

}  // namespace velmora
