// The profile operations of this build over an open server: the status object, the dispatch
// handler, peer pairing, provider signing and the account owner. Desktop intents and session
// proofs are not served by this broker and stay refused.
#pragma once

#include <memory>

#include "security/broker/account_owner.h"
#include "security/broker/services.h"

namespace velmora::broker {

class Server;

// The status, dispatch and pairing operations alone; everything else is refused.
std::unique_ptr<ProfileOperations> coreProfileOperations(Server& server);

// The core operations with provider signing and, through engine, the account owner.
std::unique_ptr<ProfileOperations> brokerProfileOperations(Server& server, std::shared_ptr<OwnerEngine> engine);

}  // namespace velmora::broker
