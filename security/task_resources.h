// The versions of a task's resources: signed observations of them for the lease holder
// ("security.task.resources", journalled as "task_resource_view" rows), and the resource
// task-text engine, which refuses every effect planned against versions that have moved on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/json/record.h"
#include "base/json/strict.h"
#include "base/result.h"
#include "security/engine.h"
#include "security/journal.h"
#include "security/journal_records.h"
#include "security/task_text.h"

namespace velmora::security {

// The payload of "security.task.resources".
struct TaskResourceQuery {
    std::int64_t Version = 0;
    std::string PlanHash;   // names the client's resource plan; recorded only
    std::string FenceHash;  // the fence hash of the network's current lease binding
};
VM_JSON_RECORD(TaskResourceQuery, VM_FIELD("version", Version), VM_FIELD("plan_hash", PlanHash),
               VM_FIELD("fence_hash", FenceHash))

// The outcome payload of a "task_resources_observed" receipt.
struct TaskResourceObservation {
    std::int64_t Version = 0;
    std::string PlanHash;
    std::string FenceHash;
    security::Writer Writer;  // the network's lease in the journal
    std::int64_t ObservedAt = 0;
    Map<std::string> Versions;  // {} when reconciliation is required
    bool ReconciliationRequired = false;
    bool ExecutionAuthorized = false;
};
VM_JSON_RECORD(TaskResourceObservation, VM_FIELD("version", Version), VM_FIELD("plan_hash", PlanHash),
               VM_FIELD("fence_hash", FenceHash), VM_FIELD("writer", Writer), VM_FIELD("observed_at", ObservedAt),
               VM_FIELD("versions", Versions), VM_FIELD("reconciliation_required", ReconciliationRequired),
               VM_FIELD("execution_authorized", ExecutionAuthorized))

// A value encoded and read back strictly: a copy that shares nothing with the original.
template <class T>
velmora::Result<T> strictCopy(const T& value) {
    return json::strictRead<T>(json::canonical(value));
}

// The receipt of a view row answers the row: this device, the journal's revision, the row's action
// key and digest.
bool viewReceiptAnswers(const JournalState& s, const JournalRecord& r, const Receipt& receipt);

// Asks the source once; an exception escaping it becomes "resource_readiness_unavailable".
velmora::Result<ResourceVersions> inspectTaskResources(const TaskResourceSource& source, const Command& c,
                                                       const TaskFence& fence);
// Uncertain: only the empty map. Otherwise exactly one version hash per resource of the fence.
bool resourceVersionsOK(const ResourceVersions& versions, const TaskFence& fence, bool uncertain);
bool resourceVersionsOK(const Map<std::string>& versions, const TaskFence& fence, bool uncertain);

// The scope of a resource read at now: the network's current fence and lease are the requester's,
// the runtime is still pinned and the grants cover the fence. A strict copy of the fence.
velmora::Result<TaskFence> resourceState(const Engine& e, const Verified& v, const LocalPolicy& p,
                                         const Request& r, const TaskResourceQuery& q, std::int64_t now);
// "security.task.resources", under the engine lock from Execute with its policy p and verification v.
SignedResult readTaskResources(Engine& e, const LocalPolicy& p, const Verified& v, const Request& r,
                               ByteView payload);
// The journal rule of "task_resource_view" rows, live and on replay.
velmora::Result<JournalChange> applyTaskResourceView(const JournalState& s, const JournalRecord& r);

// Every ordinary command's task-effect envelope must carry an admission whose versions are the
// resources' current ones. The source is the engine's.
Status resourcePreflight(const Engine& e, const Verified& v, ByteView payload);

// Plugs the resource reads and their journal rule into an engine's extensions.
void installTaskResources(EngineExtensions& ext);

// A task-text engine whose resource source is source and whose preflight adds the resource check
// after the task-text one. "resource_readiness_unavailable" without a source; otherwise the codes
// of NewTaskTextEngine.
velmora::Result<std::unique_ptr<Engine>> NewResourceTaskTextEngine(
    const std::string& folder, ByteView journalKey, ByteView deviceKey, PolicySource policy, EngineClock clock,
    const HandlerTable& handlers, std::shared_ptr<TaskTextMemory> memory, TaskTextProvider provider,
    TaskResourceSource source, EngineExtensions extensions = {});

}  // namespace velmora::security
