// Task fencing: on a network whose policy sets task_fencing, every managed lease is bound to one
// attempt of one task (its TaskFence), every ordinary command is an effect of that fence carried in
// a TaskEffectEnvelope, and each effect is journalled once per task and command id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/bytes.h"
#include "base/json/record.h"
#include "base/result.h"
#include "security/engine.h"
#include "security/journal.h"
#include "security/journal_records.h"
#include "security/writer_lease.h"

namespace velmora::security {

inline constexpr std::size_t kMaxTaskEffectInput = 65536;

// The resource admission of an effect; checked by the resource-checking engine, not here.
struct ResourceEffectBinding {
    std::string PlanHash;
    Map<std::string> Versions;  // resource id to version hash
};
VM_JSON_RECORD(ResourceEffectBinding, VM_FIELD("plan_hash", PlanHash), VM_FIELD("versions", Versions))

// The payload of every ordinary command on a fenced network; the handler gets only Input.
struct TaskEffectEnvelope {
    std::int64_t Version = 0;
    std::string FenceHash;
    Bytes Input;
    std::optional<ResourceEffectBinding> Admission;
};
VM_JSON_RECORD(TaskEffectEnvelope, VM_FIELD("version", Version), VM_FIELD("fence_hash", FenceHash),
               VM_FIELD("input", Input), VM_FIELD_OMIT("admission", Admission))

// listOK, and each entry strictly below the next in byte order.
bool ordered(const List<std::string>& xs, bool actions);
bool taskFenceOK(const TaskFence& t);
// Hash of the fence's canonical JSON; every comparison of two fences compares these.
std::string taskFenceHash(const TaskFence& t);
// The fence hash with attempt, provider, runtime hash and checkpoint hash emptied: what stays
// fixed across the attempts of one task.
std::string taskRootHash(const TaskFence& t);
// Hash of [fence hash, lease subject, lease epoch]; the expiry is not part of it.
std::string taskAttemptIdentity(const TaskFence& t, const Writer& lease);

// The fence rules of a lease change, before any lease rule. old: the network's current transition,
// or none; handlers: the engine's actions; now: the engine clock.
Status checkTaskChange(const WriterChange& change, const WriterTransition* old, const Command& c,
                       const NetworkPolicy& n, const Request& request, const JournalState& s,
                       const std::set<std::string>& handlers, std::int64_t now);
// The fence rules of a "writer" row whose continuity and receipt have been checked.
Status checkTaskWriter(const JournalState& s, const WriterTransition& w, const Receipt& receipt);
// The task bookkeeping of a stored transition.
void recordTaskWriter(JournalState& s, const WriterTransition& w);

// An ordinary command on a fenced network: the network's fence, the grants of its actions and
// resources, the pinned runtime, and the payload's envelope.
Status verifyTaskEffect(const Command& c, const NetworkPolicy& n, const WriterTransition* stored,
                        const Request& request, ByteView payload, const std::set<std::string>& handlers);
// The rule of every attempt row: records its task effect, or refuses an attempt without one on a
// network whose current lease carries a fence.
velmora::Result<JournalChange> applyTaskEffect(const JournalState& s, const JournalRecord& r);

// The effect key an attempt of a verified command records under the network's current fence.
velmora::Result<TaskEffectKey> taskEffectKey(const WriterTransition& w, const Verified& v);
// The envelope's input bytes, read again strictly from the payload.
velmora::Result<Bytes> taskEffectInput(ByteView payload);

// Plugs the fence into an engine's extensions. handlers: the table the engine is built with.
void installTaskFence(EngineExtensions& ext, const HandlerTable& handlers);

}  // namespace velmora::security
