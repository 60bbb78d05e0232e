/*
 * Makes Ed25519 keys from 32-byte seeds, signs with them and verifies signatures through OpenSSL.
 * A key object keeps only the seed and the public half; the OpenSSL key is rebuilt for each
 * signature and freed on return. Malformed input to fromSeed or ed25519Verify gives nothing or
 * false, while a failure to generate or sign throws.
 */
#include "base/crypto/ed25519.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "base/crypto/random.h"

namespace velmora {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxFree>;

}  // namespace

std::optional<Ed25519Key> Ed25519Key::fromSeed(ByteView seed) {
    if (seed.size() != 32) return std::nullopt;
    KeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!pkey) return std::nullopt;
    Ed25519Key key;
    // OpenSSL reads len as the room available and writes back the length used.
    std::size_t len = key.public_.size();
    if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_.data(), &len) != 1 || len != 32) return std::nullopt;
    // The seed is stored only after the public half is derived, so a returned key has both.
    key.seed_ = SecureBytes(seed);
    return key;
}

Ed25519Key Ed25519Key::generate() {
    SecureBytes seed(randomBytes(32));
    auto key = fromSeed(seed);
    if (!key) throw std::runtime_error("ed25519 keygen failed");
    return std::move(*key);
}

Ed25519Signature Ed25519Key::sign(ByteView message) const {
    // The seed is empty after wipe(), and also after the key was moved from.
    if (seed_.empty()) throw std::logic_error("ed25519 key wiped");
    KeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
    CtxPtr ctx(EVP_MD_CTX_new());
    Ed25519Signature sig{};
    std::size_t len = sig.size();
    // An empty view may hold a null pointer; this byte gives OpenSSL a real address to go with
    // length 0.
    static const std::uint8_t empty = 0;
    // The digest argument stays null because Ed25519 does its own hashing and takes the message in
    // one call.
    if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.empty() ? &empty : message.data(), message.size()) != 1 ||
        len != sig.size()) {
        throw std::runtime_error("ed25519 sign failed");
    }
    return sig;
}

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    KeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    CtxPtr ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    static const std::uint8_t empty = 0;
    // Only 1 means verified; a bad signature gives 0 and errors may be negative, so a plain truth
    // test would be wrong.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.empty() ? &empty : message.data(),
                            message.size()) == 1;
}

}  // namespace velmora
