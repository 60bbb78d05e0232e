// The task-text engine: an engine with the lease, the task fence, task preparation and resource
// reads, its own "agent.text.generate" handler over a text provider, and a preflight that keeps
// every ordinary command to the network's fence and to the task's portable continuations in the
// memory store.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "security/engine.h"

namespace velmora::security {

// A verified continuation of a task as the memory store reports it.
struct TaskContinuationView {
    std::string ID;
    std::string Author;
    std::string Target;
    std::string RequestHash;
    std::string PayloadHash;
    bool ReceiptVerified = false;     // the effect's receipt is part of the record
    bool NeedsReceiverCheck = false;  // its outcome is unknown and must be asked of the receiver
};

// What the task-text engine reads of the memory store.
class TaskTextMemory {
public:
    virtual ~TaskTextMemory() = default;
    // The network the store is bound to.
    virtual std::string network() const = 0;
    // The verified continuations of one task of one conversation, checked with the owner key.
    virtual velmora::Result<std::vector<TaskContinuationView>> continuations(const std::string& conversation,
                                                                             const std::string& task,
                                                                             const std::string& ownerKey) const = 0;
};

// Proposes the text of an "agent.text.generate" command from its input.
using TaskTextPropose = std::function<Outcome(const Command&, ByteView input)>;
using TaskTextProposeWithContext = std::function<Outcome(const Command&, ByteView input, const TaskTextMemory&)>;

struct TaskTextProvider {
    std::string Provider;     // identifier
    std::string RuntimeHash;  // lowercase hex SHA-256
    TaskTextPropose Propose;
    TaskTextProposeWithContext ProposeWithContext;  // preferred when both are given
};

// The task-text preflight: the network has a current fence, the memory is bound to the command's
// network, no other command has recorded a continuation under this id and no continuation of the
// task waits for a receiver check. "task_binding_required", "task_text_provider_binding",
// "task_text_portable_effect_already_recorded", "task_text_portable_reconciliation_required",
// and the memory's codes.
Status taskTextPreflight(const Engine& e, const TaskTextMemory& memory, const Verified& v, ByteView payload);

// Builds the task-text engine. "invalid_task_text_provider" without memory, with a provider that
// is not an identifier, a runtime hash that is not a hash or no propose function;
// "reserved_task_text_handler" when handlers hold "agent.text.generate"; then newEngine's codes.
// The lease, the fence, task preparation and resource reads are installed over extensions; a
// preflight given there runs after the task-text preflight.
velmora::Result<std::unique_ptr<Engine>> NewTaskTextEngine(const std::string& folder, ByteView journalKey,
                                                           ByteView deviceKey, PolicySource policy,
                                                           EngineClock clock, const HandlerTable& handlers,
                                                           std::shared_ptr<TaskTextMemory> memory,
                                                           TaskTextProvider provider, EngineExtensions extensions = {});

}  // namespace velmora::security
