// Secure random bytes.
#pragma once

#include "base/bytes.h"

namespace velmora {

Bytes randomBytes(std::size_t n);

}  // namespace velmora
