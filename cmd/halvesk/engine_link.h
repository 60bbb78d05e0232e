// The broker as Halvesk opens it: the authorization engine over the profile's journal, and the
// profile, memory and power services of this build.
#pragma once

#include "security/broker/server.h"

namespace velmora::halvesk {

// Builds the engine over EngineContext's journal folder, keys, policy source, clock and handlers.
broker::EngineFactory journalEngine();

broker::Providers halveskProviders();

}  // namespace velmora::halvesk
