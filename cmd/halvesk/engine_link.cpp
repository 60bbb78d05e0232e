#include "cmd/halvesk/engine_link.h"

#include "security/broker/account_memory.h"
#include "security/broker/account_owner.h"
#include "security/broker/security_engine.h"

namespace velmora::halvesk {

broker::EngineFactory journalEngine() { return broker::securityEngineFactory(); }

broker::Providers halveskProviders() {
    auto opened = std::make_shared<broker::OpenedEngine>();
    broker::Providers p = broker::defaultProviders(broker::securityEngineFactory(opened));
    p.Profile = [opened](broker::Server& s) {
        auto owner = broker::accountOwnerContext(s, broker::ownerEngine(opened), broker::memoryConfigurations(s));
        return broker::withAccountOwner(std::move(owner), broker::pendingProfileOperations());
    };
    return p;
}

}  // namespace velmora::halvesk
