// The owner key's two operations: "provider.owner.identity", a 24-hour certificate binding this
// installation's device id and key to the account network, and "provider.owner.sign", an owner
// document checked by the rules of its kind. Both answer only for a network whose owner key is
// the public half of the held owner credential, and neither authorizes anything itself.
#pragma once

#include <memory>
#include <vector>

#include "base/result.h"
#include "security/broker/provider_device.h"
#include "security/broker/reply.h"
#include "security/broker/services.h"
#include "security/broker/wire.h"

namespace velmora::broker {

class Server;

inline constexpr std::int64_t kOwnerCertificateLife = 86400;

const std::vector<provider::Kind>& ownerKinds();

// Either operation; any op other than "provider.owner.identity" is signing. The reply fields
// ("allowed" is the request server's), or a refusal. inputs.Key gives the owner key; any failure
// of it is "provider_owner_unavailable".
Result<Reply> providerOwner(const Wire& request, const ProviderInputs& inputs);

// The profile operations of inner, with the two provider signing operations served over the
// server's live policy, clock and credentials.
std::unique_ptr<ProfileOperations> withProviderSigning(Server& server, std::unique_ptr<ProfileOperations> inner);

}  // namespace velmora::broker
