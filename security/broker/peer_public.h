// The public key of another device of the owner (a peer) on a network, as this profile's pairing
// records prove it: an enabled, current local grant for the peer, then the owner-signed grant kept
// in an enrolment's invitation record, then the join records.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"
#include "security/broker/pairing.h"

namespace velmora::broker {

inline constexpr std::size_t kMaxInvitationRecords = 4096;

// The peer's key as standard base64 of 32 bytes. "peer_not_enrolled", "enrollment_archive_too_large",
// the policy's codes and those of the join records.
Result<std::string> PeerPublic(const ProfileContext& profile, const std::string& network, const std::string& peer);

}  // namespace velmora::broker
