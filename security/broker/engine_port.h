// How the server holds its authorization engine: the engine's own handler, outcome and receipt
// types, the context a server builds an engine from, and the factory seam through which tests put
// a recording engine in the real one's place.
#pragma once

#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "security/engine.h"
#include "security/envelope.h"

namespace velmora::broker {

using security::Handler;
using security::HandlerTable;
using security::Outcome;
using security::SignedResult;
using UnixClock = security::EngineClock;

class CommandEngine {
public:
    virtual ~CommandEngine() = default;
    // Verifies, journals, runs the action's handler and signs the receipt.
    virtual SignedResult Execute(const security::Request& request, ByteView payload) = 0;
    // The receipt of a command already decided, read through the result path.
    virtual SignedResult Result(const security::Request& request, ByteView payload) = 0;
    // Zeroes the device key and closes the journal.
    virtual void Close() = 0;
};

struct EngineContext {
    std::string Ledger;      // folder of the journal
    SecureBytes JournalKey;  // 32 bytes
    SecureBytes DeviceKey;   // 64 bytes: seed, then public key
    security::PolicySource Source;
    UnixClock Clock;
    HandlerTable Handlers;
};

using EngineFactory = std::function<velmora::Result<std::unique_ptr<CommandEngine>>(EngineContext)>;

}  // namespace velmora::broker
