// The dispatch handler: the engine runs it for every broker action once the command's attempt is
// durable. Over the exchange's connection it checks the payload's intent against the command,
// answers "admitted", relays up to 32 owner reads scoped to the intent, and ends with the app's
// "finish" line or with whatever broke the exchange first.
#pragma once

#include <cstddef>
#include <functional>

#include "base/bytes.h"
#include "security/broker/engine_port.h"
#include "security/broker/intent.h"
#include "security/broker/reply.h"
#include "security/broker/wire.h"
#include "security/envelope.h"

namespace velmora::broker {

class Server;

inline constexpr std::size_t kMaxOwnerReads = 32;
inline constexpr std::int64_t kDispatchOwnerProtocol = 1;

// The status object the owner read "status" answers.
using StatusSource = std::function<Reply()>;

// Runs one dispatch exchange on the server's active connection and reader; under the broker and
// engine locks.
Outcome dispatchCommand(Server& server, const StatusSource& status, const security::Command& command,
                        ByteView payload);

// True when the record writes as a record with nothing set.
bool emptyOwnerWire(const Wire& wire);

// Answers one "dispatch.owner" line for the dispatched intent: the answer object, a refusal
// ({"allowed": false, "code"}) for anything it does not admit.
json::Json dispatchOwnerRead(Server& server, const StatusSource& status, const Wire& line, const Intent& intent);

}  // namespace velmora::broker
