/*
 * Matches identifiers by hand-written scans over the whole text, with no regex and no locale. The
 * plain kinds share one scan that takes the length bounds as arguments; hashes and dotted action
 * names have their own.
 */
#include "base/text/ids.h"

namespace velmora {
namespace {

bool idChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool lowerDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// Both bounds are inclusive, and the length is tested first, so an overlong text is refused
// without being scanned.
bool isIDChars(std::string_view s, std::size_t min, std::size_t max) {
    if (s.size() < min || s.size() > max) return false;
    for (char c : s)
        if (!idChar(c)) return false;
    return true;
}

bool isID(std::string_view s) { return isIDChars(s, 1, 100); }
bool isServiceToolID(std::string_view s) { return isIDChars(s, 8, 80); }

bool isHashID(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'))) return false;
    return true;
}

bool isActionID(std::string_view s) {
    int segments = 0;
    std::size_t i = 0;
    // Each turn consumes one segment: a lower-case letter, then letters or digits. The text may
    // end only right after a segment, so "a." steps past the dot, finds no letter at the top and
    // is refused.
    while (true) {
        if (i >= s.size() || !(s[i] >= 'a' && s[i] <= 'z')) return false;
        ++i;
        while (i < s.size() && lowerDigit(s[i])) ++i;
        ++segments;
        if (i == s.size()) break;
        if (s[i] != '.') return false;
        ++i;
    }
    // Counted once the whole text has matched: "memory" has one segment and fails, "memory.status"
    // has two and passes.
    return segments >= 2 && segments <= 6;
}

}  // namespace velmora
