// What the server needs of the authorization engine: the handler it runs per broker action, the
// policy source and clock it is built with, and the two calls that run a signed command. The server
// is built against this port; the engine proper plugs in through EngineFactory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/json/record.h"
#include "base/result.h"
#include "security/broker/intent.h"
#include "security/envelope.h"

namespace velmora::broker {

// What a handler reports: "completed", "failed" or "unknown", a result code and optional bytes.
struct Outcome {
    std::string State;
    std::string Code;
    std::optional<Bytes> Payload;  // null when there are none
};
VM_JSON_RECORD(Outcome, VM_FIELD("state", State), VM_FIELD("code", Code), VM_FIELD("payload", Payload))

using Handler = std::function<Outcome(const security::Command&, ByteView payload)>;
using HandlerTable = std::map<std::string, Handler>;
using UnixClock = std::function<std::int64_t()>;
using SignedResult = velmora::Result<security::Signed>;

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
    std::string Ledger;     // folder of the journal
    SecureBytes JournalKey;  // 32 bytes
    SecureBytes DeviceKey;   // 64 bytes: seed, then public key
    PolicySource Source;
    UnixClock Clock;
    HandlerTable Handlers;
};

using EngineFactory = std::function<velmora::Result<std::unique_ptr<CommandEngine>>(EngineContext)>;

}  // namespace velmora::broker
