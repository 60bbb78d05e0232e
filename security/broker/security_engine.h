// The authorization engine of this build behind the server's engine port.
#pragma once

#include <memory>

#include "security/broker/account_owner.h"
#include "security/broker/engine_port.h"

namespace velmora::security {
class Engine;
}

namespace velmora::broker {

// Where the engine a factory opened can be found by the profile operations that call it
// directly (the account owner); empty until the server opened it, and again once it closed.
struct OpenedEngine {
    security::Engine* Engine = nullptr;
};

// Opens the security engine over the context's ledger, keys, policy source, clock and handlers;
// with opened, the engine is also kept there.
EngineFactory securityEngineFactory(std::shared_ptr<OpenedEngine> opened = nullptr);

// The account owner's engine calls on the engine kept in opened; "account_owner_engine" while
// there is none.
std::shared_ptr<OwnerEngine> ownerEngine(std::shared_ptr<OpenedEngine> opened);

}  // namespace velmora::broker
