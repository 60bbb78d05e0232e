// Pure Ed25519 (RFC 8032) over OpenSSL.
#pragma once

#include <array>
#include <optional>

#include "base/bytes.h"

namespace velmora {

using Ed25519Public = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// A private key made from its 32-byte seed; the seed is wiped when the key goes.
class Ed25519Key {
public:
    static std::optional<Ed25519Key> fromSeed(ByteView seed);
    static Ed25519Key generate();

    Ed25519Key(const Ed25519Key&) = default;
    Ed25519Key& operator=(const Ed25519Key&) = default;
    Ed25519Key(Ed25519Key&&) noexcept = default;
    Ed25519Key& operator=(Ed25519Key&&) noexcept = default;
    ~Ed25519Key() = default;

    const Ed25519Public& publicKey() const { return public_; }
    ByteView seed() const { return seed_.view(); }
    Ed25519Signature sign(ByteView message) const;
    // Zeroes the seed; the key signs nothing afterwards.
    void wipe() { seed_.clear(); }
    bool wiped() const { return seed_.empty(); }

private:
    Ed25519Key() = default;
    SecureBytes seed_;
    Ed25519Public public_{};
};

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

}  // namespace velmora
