/*
 * Turns bytes into base64 text and back for the standard and the URL alphabet. One encoder and one
 * symbol decoder serve both; the callers pick the alphabet and differ in the checks they put
 * around them. The padded forms strip '=' before the symbol decoder sees the text, and the strict
 * one also encodes its result again and compares. Refused text gives an empty optional or a reject
 * code, never partial bytes.
 */
#include "base/crypto/base64.h"

#include <array>

namespace velmora {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reverse lookup built at compile time: symbol to 0..63, and -1 for other characters. '=' also
// maps to -1, so padding left inside the text is refused.
constexpr std::array<std::int8_t, 256> table(const char* alphabet) {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kStdTable = table(kStd);
constexpr auto kUrlTable = table(kUrl);

std::string encode(ByteView b, const char* alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((b.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= b.size(); i += 3) {
        std::uint32_t v = std::uint32_t(b[i]) << 16 | std::uint32_t(b[i + 1]) << 8 | b[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = b.size() - i;
    // One byte is 8 bits and needs two symbols, the last one filled with four zero bits: "a"
    // (0x61) gives 24 and 16, which is "YQ".
    if (rest == 1) {
        std::uint32_t v = std::uint32_t(b[i]) << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = std::uint32_t(b[i]) << 16 | std::uint32_t(b[i + 1]) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        if (pad) out += '=';
    }
    return out;
}

// Decodes groups of symbols (no padding, no other characters). With strictBits the unused
// low bits of the last group must be zero.
std::optional<Bytes> decodeSymbols(std::string_view s, const std::array<std::int8_t, 256>& t, bool strictBits) {
    // A single symbol left over carries 6 bits, too few for a byte.
    if (s.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(s.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int v = t[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        // Older bits fall off the top of acc without harm, since at most 6 bits wait here for the
        // next byte.
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits & 0xff));
        }
    }
    // "QR" is 16 and 17: the first 8 bits give 'A' and the last four are 0001, so strict decoding
    // refuses it, while "QQ" leaves 0000.
    if (strictBits && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// Padded standard base64 with no stray characters.
std::optional<Bytes> decodePadded(std::string_view s, bool strictBits) {
    if (s.size() % 4 != 0) return std::nullopt;
    // At most two '=' are stripped; a third stays in the text and fails the table lookup.
    std::size_t pad = 0;
    while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
    return decodeSymbols(s.substr(0, s.size() - pad), kStdTable, strictBits);
}

}  // namespace

std::string base64Encode(ByteView b) { return encode(b, kStd, true); }
std::string base64UrlEncode(ByteView b) { return encode(b, kUrl, false); }

Result<Bytes> Decode(std::string_view text, long wanted) {
    if (text.size() > 0x40000) return reject("oversize");
    auto out = decodePadded(text, true);
    if (!out) return reject("invalid_encoding");
    // Key material passes through here: the re-encoded text and refused bytes are wiped.
    std::string again = base64Encode(*out);
    bool canonical = again == text;
    wipe(again);
    // A negative wanted accepts any length, while 0 demands an empty result.
    if (!canonical || (wanted >= 0 && out->size() != static_cast<std::size_t>(wanted))) {
        wipe(*out);
        return reject("invalid_encoding");
    }
    return std::move(*out);
}

std::optional<Bytes> base64DecodeLenient(std::string_view text) {
    if (text.find_first_of("\r\n") == std::string_view::npos) return decodePadded(text, false);
    // The breaks are removed before decodePadded, whose multiple-of-four check must count symbols
    // and padding only.
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') clean += c;
    return decodePadded(clean, false);
}

std::optional<Bytes> base64UrlDecode(std::string_view text) {
    if (text.find('=') != std::string_view::npos) return std::nullopt;
    return decodeSymbols(text, kUrlTable, true);
}

}  // namespace velmora
