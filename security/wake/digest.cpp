/*
 * Answers an HTTP Digest challenge with the value of an Authorization header. parseChallenge()
 * splits the challenge into a map by calling takeParameter() repeatedly, and refuses malformed or
 * repeated parameters. DigestAuthorization() then picks the algorithm and the qop form, computes
 * the hashes and writes the header in a fixed order. No state is kept between calls, and the nonce
 * count is constant, so a result suits the first request made with a nonce.
 */
#include <openssl/evp.h>

#include <cctype>
#include <map>
#include <string>

#include "base/crypto/hash.h"
#include "security/wake/amt.h"

namespace velmora::wake {

namespace {

constexpr std::size_t kMaxChallenge = 4096;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// name=value or name="value" at the start of s; advances s past it.
bool takeParameter(std::string_view& s, std::string& name, std::string& value) {
    std::size_t i = 0;
    if (i >= s.size() || !std::isalpha(static_cast<unsigned char>(s[i]))) return false;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (!(std::isalnum(c) || c == '_' || c == '-')) break;
        ++i;
    }
    // Lower case makes "Realm" and "realm" the same map key, so the pair is caught as a duplicate.
    name = lower(s.substr(0, i));
    if (i >= s.size() || s[i] != '=') return false;
    ++i;
    if (i < s.size() && s[i] == '"') {
        const std::size_t start = ++i;
        while (i < s.size() && s[i] != '"') {
            // Escapes are refused rather than decoded, so a value can be copied between quotes in
            // the answer unchanged.
            if (s[i] == '\\') return false;
            ++i;
        }
        if (i >= s.size()) return false;
        value.assign(s.substr(start, i - start));
        ++i;
    } else {
        const std::size_t start = i;
        while (i < s.size() && s[i] != ',' && !space(s[i])) ++i;
        if (i == start) return false;
        value.assign(s.substr(start, i - start));
    }
    // A quoted value can reach this point with a line break in it; echoed in the answer, it would
    // start a new header line.
    if (value.find_first_of("\r\n") != std::string::npos) return false;
    s.remove_prefix(i);
    return true;
}

bool parseChallenge(std::string_view challenge, std::map<std::string, std::string>& params) {
    if (challenge.size() > kMaxChallenge) return false;
    constexpr std::string_view scheme = "Digest ";
    if (challenge.substr(0, scheme.size()) != scheme) return false;
    std::string_view rest = trim(challenge.substr(scheme.size()));
    while (!rest.empty()) {
        std::string name;
        std::string value;
        if (!takeParameter(rest, name, value)) return false;
        if (!params.emplace(std::move(name), std::move(value)).second) return false;
        rest = trim(rest);
        if (rest.empty()) break;
        if (rest.front() != ',') return false;
        rest = trim(rest.substr(1));
        // The comma promised another parameter, so a trailing one is an error.
        if (rest.empty()) return false;
    }
    return true;
}

bool offersAuth(std::string_view qop) {
    while (true) {
        const auto comma = qop.find(',');
        // Whole items are compared, so "auth-int" alone does not match. For "auth-int, auth" the
        // first pass fails and the second trims " auth" and succeeds.
        if (trim(qop.substr(0, comma)) == "auth") return true;
        if (comma == std::string_view::npos) return false;
        qop.remove_prefix(comma + 1);
    }
}

std::string digestHex(const EVP_MD* md, std::string_view text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // An empty string signals failure; DigestAuthorization() tests for it before writing the
    // header.
    if (EVP_Digest(text.data(), text.size(), out, &n, md, nullptr) != 1) return {};
    return hexLower(ByteView(out, n));
}

std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const auto p : parts) {
        // The separator depends on earlier output, so the first part must not be empty or its
        // colon would be missing.
        if (!out.empty()) out.push_back(':');
        out.append(p);
    }
    return out;
}

}  // namespace

Result<std::string> DigestAuthorization(std::string_view challenge, std::string_view username,
                                        std::string_view password, std::string_view method,
                                        std::string_view uri, std::string_view cnonce) {
    std::map<std::string, std::string> p;
    if (!parseChallenge(challenge, p)) return ErrAMT;

    // Indexing the map adds an empty entry for a missing name, so absent and empty parameters are
    // treated alike here and below.
    std::string algorithm = upper(p["algorithm"]);
    if (algorithm.empty()) algorithm = "MD5";
    if (algorithm != "MD5" && algorithm != "SHA-256") return ErrAMT;
    // These references survive later insertions, because std::map does not move its elements.
    const std::string& realm = p["realm"];
    const std::string& nonce = p["nonce"];
    if (realm.empty() || nonce.empty()) return ErrAMT;
    const std::string& qop = p["qop"];
    const bool auth = !qop.empty();
    if (auth && !offersAuth(qop)) return ErrAMT;

    const EVP_MD* md = algorithm == "MD5" ? EVP_md5() : EVP_sha256();
    std::string secret = joined({username, realm, password});
    const std::string ha1 = digestHex(md, secret);
    // The joined text holds the password in clear, so it is wiped as soon as it has been hashed.
    wipe(secret);
    const std::string ha2 = digestHex(md, joined({method, uri}));
    constexpr std::string_view nc = "00000001";
    // With qop the count, the client nonce and "auth" enter the hash, and the same values must
    // appear in the header for the server to repeat the calculation. Without it the older
    // three-part form applies.
    const std::string response = auth ? digestHex(md, joined({ha1, nonce, nc, cnonce, "auth", ha2}))
                                      : digestHex(md, joined({ha1, nonce, ha2}));
    if (ha1.empty() || ha2.empty() || response.empty()) return ErrAMT;

    std::string h = "Digest ";
    auto quoted = [&h](std::string_view name, std::string_view value) {
        // "Digest " is 7 characters long, so the first parameter gets no comma before it.
        if (h.size() > 7) h += ", ";
        h.append(name).append("=\"").append(value).append("\"");
    };
    auto bare = [&h](std::string_view name, std::string_view value) {
        h.append(", ").append(name).append("=").append(value);
    };
    quoted("username", username);
    quoted("realm", realm);
    quoted("nonce", nonce);
    quoted("uri", uri);
    quoted("response", response);
    bare("algorithm", algorithm);
    if (auth) {
        bare("qop", "auth");
        bare("nc", nc);
        quoted("cnonce", cnonce);
    }
    if (!p["opaque"].empty()) quoted("opaque", p["opaque"]);
    return h;
}

}  // namespace velmora::wake
