// AES-256-GCM with a 12-byte nonce and a 16-byte tag.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "base/result.h"

namespace velmora {

class Gcm {
public:
    static constexpr std::size_t kNonceSize = 12;
    static constexpr std::size_t kTagSize = 16;

    // Ciphertext followed by the tag; an empty result when the nonce is not 12 bytes.
    Bytes seal(ByteView nonce, ByteView plaintext, ByteView aad) const;
    // The plaintext, or nothing when the tag does not verify.
    std::optional<Bytes> open(ByteView nonce, ByteView sealed, ByteView aad) const;

private:
    friend Result<Gcm> gcm(ByteView key);
    explicit Gcm(ByteView key) : key_(key) {}
    SecureBytes key_;
};

// The key must be exactly 32 bytes, else "invalid_channel_key".
Result<Gcm> gcm(ByteView key);

}  // namespace velmora
