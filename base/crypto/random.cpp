/*
 * Draws random bytes from OpenSSL, throwing rather than returning an unfilled buffer, and drops
 * the library's per-thread state on request.
 */
#include "base/crypto/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace velmora {

Bytes randomBytes(std::size_t n) {
    Bytes b(n);
    if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("random failed");
    return b;
}

void releaseThreadCryptoState() { OPENSSL_thread_stop(); }

}  // namespace velmora
