/*
 * Provides SHA-256 in one call or in pieces, HMAC-SHA256, hexadecimal text, and the wipe and
 * comparison helpers for secrets. The digests come from OpenSSL, and any failure there throws, so
 * a returned digest is always complete. Hash() is sha256() followed by hexLower(). Bad hexadecimal
 * input is reported by a return value instead.
 */
#include "base/crypto/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace velmora {

void wipe(void* p, std::size_t n) {
    // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
    // away.
    if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

std::string hexLower(ByteView b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(b.size() * 2, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) {
        // High half first: 0xaf becomes 'a' and then 'f'.
        out[2 * i] = digits[b[i] >> 4];
        out[2 * i + 1] = digits[b[i] & 0x0f];
    }
    return out;
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool hexDecode(std::string_view hex, Bytes& out) {
    if (hex.size() % 2 != 0) return false;
    // Decoding goes into a local buffer, so out keeps its old value when a later digit is bad.
    Bytes b(hex.size() / 2);
    for (std::size_t i = 0; i < b.size(); ++i) {
        int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // "4c" gives 4 << 4 | 12 = 76.
        b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    out = std::move(b);
    return true;
}

Digest sha256(ByteView b) {
    Digest d{};
    unsigned int len = 0;
    if (EVP_Digest(b.data(), b.size(), d.data(), &len, EVP_sha256(), nullptr) != 1 || len != d.size()) {
        throw std::runtime_error("sha256 failed");
    }
    return d;
}

std::string Hash(ByteView b) {
    Digest d = sha256(b);
    return hexLower(d);
}

struct Sha256::Impl {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    // impl_ is already built when this throws, so its destructor still frees the context.
    if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("sha256 init failed");
    }
}
// Defined here because unique_ptr needs the complete Impl to delete it.
Sha256::~Sha256() = default;

void Sha256::update(ByteView b) {
    if (EVP_DigestUpdate(impl_->ctx, b.data(), b.size()) != 1) throw std::runtime_error("sha256 update failed");
}

Digest Sha256::finish() {
    Digest d{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, d.data(), &len) != 1) throw std::runtime_error("sha256 final failed");
    // Starts a new hash, so the object can take another message after finish().
    EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
    return d;
}

Digest hmacSha256(ByteView key, ByteView message) {
    Digest d{};
    unsigned int len = 0;
    // Stands in for the pointer of an empty key, which may be null; the length passed is still 0.
    static const std::uint8_t empty = 0;
    if (HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), message.data(),
             message.size(), d.data(), &len) == nullptr ||
        len != d.size()) {
        throw std::runtime_error("hmac failed");
    }
    return d;
}

bool constantTimeEqual(ByteView a, ByteView b) {
    // Lengths are compared openly; only the contents are compared in constant time.
    return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace velmora
