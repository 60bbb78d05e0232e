// SHA-256, HMAC-SHA256 and hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace velmora {

using Digest = std::array<std::uint8_t, 32>;

std::string hexLower(ByteView b);
// Lower- or upper-case hexadecimal to bytes; false on odd length or a non-hex digit.
bool hexDecode(std::string_view hex, Bytes& out);

Digest sha256(ByteView b);
inline Digest sha256(std::string_view s) { return sha256(asBytes(s)); }

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string Hash(ByteView b);
inline std::string Hash(std::string_view s) { return Hash(asBytes(s)); }

// Incremental SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(ByteView b);
    void update(std::string_view s) { update(asBytes(s)); }
    Digest finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Digest hmacSha256(ByteView key, ByteView message);

// Compares in time independent of where the inputs differ.
bool constantTimeEqual(ByteView a, ByteView b);

}  // namespace velmora
