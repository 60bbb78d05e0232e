// Data protected for the current user: AES-256-GCM under a per-user key that lives in a
// private folder. A blob opens only with the same key and the same entropy (bound as the
// additional data), so it cannot be read by another user or moved to another name.
//
// Blob: version byte 1, a fresh 12-byte nonce, the ciphertext and the 16-byte tag.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/crypto/gcm.h"
#include "base/result.h"

namespace velmora::platform {

class DataProtector {
public:
    // The key of the current user, in <config>/velmora/protected-data/user.key.
    static Result<DataProtector> forCurrentUser();
    // The key in keyFolder/user.key: the folder is made private (0700) and a missing key is
    // created (32 random bytes, 0600). A key file that is a link, not the user's, readable by
    // others or not exactly 32 bytes is refused ("protection_key_unavailable").
    static Result<DataProtector> withKeyFolder(const std::string& keyFolder);

    Bytes protect(ByteView plaintext, ByteView entropy) const;
    // The plaintext, or nothing when the blob is malformed or was made under another key or entropy.
    std::optional<Bytes> unprotect(ByteView blob, ByteView entropy) const;

    static constexpr std::size_t kOverhead = 1 + Gcm::kNonceSize + Gcm::kTagSize;

private:
    explicit DataProtector(Gcm gcm) : gcm_(std::move(gcm)) {}
    Gcm gcm_;
};

}  // namespace velmora::platform
