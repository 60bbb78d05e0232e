// Task preparation ("security.task.prepare"): before a client takes a fenced lease for a task, the
// device signs an observation that the proposed fence is in scope and granted, that its actions
// have handlers here, that the lease is free for it, and at which versions its resources stand.
// The observation is a completed receipt, journalled as a "task_preparation_view" row that
// resolves its action at once. Preparation changes no lease and runs no handler.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/json/record.h"
#include "base/result.h"
#include "security/engine.h"
#include "security/journal.h"
#include "security/journal_records.h"

namespace velmora::security {

// The payload of "security.task.prepare".
struct TaskPreparationQuery {
    std::int64_t Version = 0;
    TaskFence Fence;  // the proposed binding
};
VM_JSON_RECORD(TaskPreparationQuery, VM_FIELD("version", Version), VM_FIELD("fence", Fence))

// The outcome payload of a "task_preparation_observed" receipt.
struct TaskPreparationObservation {
    std::int64_t Version = 0;
    TaskFence Fence;
    security::Writer Writer;  // the network's lease in the journal; all empty when never taken
    std::int64_t ObservedAt = 0;
    Map<std::string> Versions;  // {} when reconciliation is required
    bool ReconciliationRequired = false;
    bool ExecutionAuthorized = false;
};
VM_JSON_RECORD(TaskPreparationObservation, VM_FIELD("version", Version), VM_FIELD("fence", Fence),
               VM_FIELD("writer", Writer), VM_FIELD("observed_at", ObservedAt), VM_FIELD("versions", Versions),
               VM_FIELD("reconciliation_required", ReconciliationRequired),
               VM_FIELD("execution_authorized", ExecutionAuthorized))

// The preparation check of fence f for the verified command under p, with the lease judged at now.
// "task_preparation_scope", "task_preparation_not_granted", "task_preparation_adapter_unavailable",
// "task_preparation_resource_denied", "task_preparation_writer_busy", and the grant's codes.
Status checkTaskPreparation(const Engine& e, const Verified& v, const LocalPolicy& p, const Request& r,
                            const TaskFence& f, std::int64_t now);
// "security.task.prepare", under the engine lock from Execute with its policy p and verification v.
SignedResult readTaskPreparation(Engine& e, const LocalPolicy& p, const Verified& v, const Request& r,
                                 ByteView payload);
// The journal rule of "task_preparation_view" rows, live and on replay.
velmora::Result<JournalChange> applyTaskPreparation(const JournalState& s, const JournalRecord& r);

// Plugs task preparation and its journal rule into an engine's extensions.
void installTaskPreparation(EngineExtensions& ext);

}  // namespace velmora::security
