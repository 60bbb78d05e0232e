// The owner-signed grant that enrols a device in a network's memory.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "security/envelope.h"

namespace velmora::security {

// Opens packet under owner (base64 of 32 bytes; openSigned's codes) and accepts the grant only
// when it names network, the id "peer-" + target, target with targetKey as its subject, source
// as its own target, a revision above 0 and a window holding now (Unix seconds); otherwise
// "memory_enrollment_required". Keeps no state.
Status VerifyMemoryEnrollment(const Signed& packet, const std::string& owner, const std::string& network,
                              const std::string& source, const std::string& target, const std::string& targetKey,
                              std::int64_t now);

}  // namespace velmora::security
