// Secure random bytes.
#pragma once

#include "base/bytes.h"

namespace velmora {

Bytes randomBytes(std::size_t n);

// Frees the crypto library's state of the calling thread (its random generator and error
// queue). A worker thread that others wait for calls it before it signals that it is done, so
// nothing of it is left when the process ends.
void releaseThreadCryptoState();

}  // namespace velmora
