#include "cmd/halvesk/engine_link.h"

#include "security/broker/security_engine.h"

namespace velmora::halvesk {

broker::EngineFactory journalEngine() { return broker::securityEngineFactory(); }

// The broker's own providers: the engine over the journal and the profile operations of this
// build (status, dispatch, pairing, provider signing and the account owner).
broker::Providers halveskProviders() { return broker::defaultProviders(); }

}  // namespace velmora::halvesk
