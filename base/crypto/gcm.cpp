/*
 * Seals and opens messages with AES-256-GCM, one fresh OpenSSL context per call. gcm() is the only
 * way to build the object from a key, so the key length is settled before either method runs.
 * Sealed data is the ciphertext with the tag behind it, and open() splits it the same way. The
 * caller supplies the nonce and must not repeat it under one key, or GCM loses its protection.
 */
#include "base/crypto/gcm.h"

#include <openssl/evp.h>

#include <memory>

namespace velmora {
namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

Result<Gcm> gcm(ByteView key) {
    if (key.size() != 32) return reject("invalid_channel_key");
    return Gcm(key);
}

Bytes Gcm::seal(ByteView nonce, ByteView plaintext, ByteView aad) const {
    // OpenSSL gets only a pointer and reads 12 bytes from it, so the length must be checked here.
    if (nonce.size() != kNonceSize) return {};
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    Bytes out(plaintext.size() + kTagSize);
    int len = 0, total = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) != 1) return {};
    // A null output pointer marks the input as aad: authenticated but not encrypted.
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return {};
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
        return {};
    // Without plaintext, len may still hold the aad length from the call above, so it must not be
    // used as an offset.
    total = plaintext.empty() ? 0 : len;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) return {};
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plaintext.size()) != 1) return {};
    return out;
}

std::optional<Bytes> Gcm::open(ByteView nonce, ByteView sealed, ByteView aad) const {
    if (nonce.size() != kNonceSize || sealed.size() < kTagSize) return std::nullopt;
    // 22 sealed bytes leave 22 - 16 = 6 bytes of ciphertext.
    std::size_t n = sealed.size() - kTagSize;
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    Bytes out(n);
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) != 1)
        return std::nullopt;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return std::nullopt;
    if (n > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1)
        return std::nullopt;
    std::uint8_t tag[kTagSize];
    std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag);
    // The expected tag must be set before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1) return std::nullopt;
    std::uint8_t scratch[16];
    if (EVP_DecryptFinal_ex(ctx.get(), n > 0 ? out.data() + n : scratch, &len) != 1) {
        // The decrypted bytes are already in out before the tag is checked, so they are wiped when
        // it does not match.
        wipe(out);
        return std::nullopt;
    }
    return out;
}

}  // namespace velmora
