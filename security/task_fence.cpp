/*
 * Binds writer leases to one attempt of one task and holds later commands to that binding.
 * checkTaskChange judges a lease command against policy, grants and clock; checkTaskWriter applies
 * the history rules again to the journal row, without policy or clock. recordTaskWriter then
 * stores the task's root and the attempt's identity in JournalState, where both checks look them
 * up. For ordinary commands verifyTaskEffect checks the envelope against the stored fence,
 * taskEffectKey names the effect and applyTaskEffect admits it to the journal.
 */
#include "security/task_fence.h"

#include <algorithm>

#include "base/crypto/hash.h"
#include "base/json/canonical.h"
#include "base/json/strict.h"
#include "base/text/ids.h"

namespace velmora::security {
namespace {

bool contains(const List<std::string>& xs, const std::string& x) {
    return std::find(xs.begin(), xs.end(), x) != xs.end();
}

const WriterTransition* latest(const JournalState& s, const std::string& network) {
    auto it = s.writers.find(network);
    return it == s.writers.end() ? nullptr : &it->second;
}

// Keys are built by nesting, as in net-1:task-1:attempt-1. Task and attempt have passed isID,
// which refuses a colon, so two different pairs under one network cannot give the same key.
std::string join(const std::string& a, const std::string& b) { return a + ":" + b; }

// The fence's actions and resources against the engine's handlers, the owner grant and the local
// grant the command names.
Status fenceGranted(const TaskFence& t, const NetworkPolicy& n, const Command& c, const Request& request,
                    const std::set<std::string>& handlers) {
    Grant owner;
    VM_TRY(openSigned(request.Grant, n.OwnerKey, owner));
    // An unknown grant id leaves the local grant empty, so the fence's first action is refused
    // below.
    LocalGrant local;
    if (auto it = n.Grants.find(c.GrantID); it != n.Grants.end()) local = it->second;
    for (const auto& a : t.Actions)
        if (handlers.count(a) == 0 || !contains(local.Actions, a) || !contains(owner.Actions, a))
            return reject("task_action_not_granted");
    for (const auto& r : t.Resources)
        if (!contains(local.Resources, r) || !contains(owner.Resources, r)) return reject("task_resource_not_granted");
    return {};
}

bool runtimePinned(const NetworkPolicy& n, const TaskFence& t) {
    auto it = n.TaskProviders.find(t.Provider);
    // An unlisted provider ends in the same refusal: both callers run taskFenceOK first, so
    // RuntimeHash is a well-formed hash and cannot equal the fallback.
    const std::string pinned = it == n.TaskProviders.end() ? std::string() : it->second;
    return pinned == t.RuntimeHash;
}

// The recorded identity of the fence's attempt differs from the one this lease would give it.
bool attemptReused(const JournalState& s, const std::string& network, const TaskFence& t, const Writer& lease) {
    // A renewal repeats fence, subject and epoch and so matches the stored identity; the same
    // attempt under a later epoch does not.
    auto it = s.taskAttempts.find(join(join(network, t.Task), t.Attempt));
    return it != s.taskAttempts.end() && it->second != taskAttemptIdentity(t, lease);
}

bool rootChanged(const JournalState& s, const std::string& network, const TaskFence& t) {
    auto it = s.taskRoots.find(join(network, t.Task));
    return it != s.taskRoots.end() && it->second != taskRootHash(t);
}

}  // namespace

bool ordered(const List<std::string>& xs, bool actions) {
    if (!listOK(xs, actions)) return false;
    // Strictly below also rules out duplicates: two entries agent.run fail at i = 1.
    for (std::size_t i = 1; i < xs.size(); ++i)
        if (!(xs[i - 1] < xs[i])) return false;
    return true;
}

bool taskFenceOK(const TaskFence& t) {
    if (t.Version != 1 || !isID(t.Task) || !isID(t.Conversation) || !isID(t.Attempt) || !isID(t.Provider)) return false;
    if (!isHashID(t.GoalHash) || !isHashID(t.RuntimeHash) || !isHashID(t.CheckpointHash)) return false;
    if (!ordered(t.Actions, true) || !ordered(t.Resources, false)) return false;
    // Both tests must hold to refuse an action, so a reserved name without the security. prefix
    // may still stand in a fence.
    return std::none_of(t.Actions.begin(), t.Actions.end(), [](const std::string& a) {
        return a.rfind("security.", 0) == 0 && isReservedAction(a);
    });
}

std::string taskFenceHash(const TaskFence& t) { return Hash(json::canonical(t)); }

std::string taskRootHash(const TaskFence& t) {
    // A serialised field added to TaskFence becomes part of the root, and so fixed for the task,
    // unless it is cleared here too.
    TaskFence root = t;
    root.Attempt.clear();
    root.Provider.clear();
    root.RuntimeHash.clear();
    root.CheckpointHash.clear();
    return taskFenceHash(root);
}

std::string taskAttemptIdentity(const TaskFence& t, const Writer& lease) {
    // The expiry is left out so that a renewal, which moves only the expiry, keeps the identity
    // stored for its attempt.
    std::string out = "[";
    json::writeString(out, taskFenceHash(t));
    out += ',';
    json::writeString(out, lease.Subject);
    out += ',';
    json::writeUnsigned(out, lease.Epoch);
    out += ']';
    return Hash(out);
}

Status checkTaskChange(const WriterChange& change, const WriterTransition* old, const Command& c,
                       const NetworkPolicy& n, const Request& request, const JournalState& s,
                       const std::set<std::string>& handlers, std::int64_t now) {
    if (!n.TaskFencing) {
        if (change.Version != 1 || change.Task) return reject("task_fencing_disabled");
        return {};
    }
    if (change.Version != 2) return reject("task_binding_required");
    if (c.Action == "security.writer.release") {
        // A released lease carries no fence.
        if (change.Task) return reject("invalid_task_release");
        return {};
    }
    // The form check comes first because the pin, the map keys and the hashes below rely on
    // well-formed ids and hashes.
    if (!change.Task || !taskFenceOK(*change.Task)) return reject("invalid_task_binding");
    const TaskFence& t = *change.Task;
    if (!runtimePinned(n, t)) return reject("task_runtime_not_pinned");
    if (!contains(t.Resources, c.Resource)) return reject("task_resource_not_declared");
    if (rootChanged(s, c.Network, t)) return reject("task_root_changed");
    // The lease is live until now reaches Expires: with Expires 5030 a new fence is refused at
    // 5029 and passes this test at 5030. A live lease without a fence is refused as well, so it
    // cannot gain one midway.
    if (old && now < old->After.Expires && (!old->Task || taskFenceHash(*old->Task) != taskFenceHash(t)))
        return reject("live_task_binding_changed");
    if (attemptReused(s, c.Network, t, Writer{c.Subject, c.Epoch, 0})) return reject("task_attempt_reused");
    return fenceGranted(t, n, c, request, handlers);
}

Status checkTaskWriter(const JournalState& s, const WriterTransition& w, const Receipt& receipt) {
    const WriterTransition* current = latest(s, w.Network);
    const std::string payload = receipt.Outcome.Payload ? toText(*receipt.Outcome.Payload) : std::string();
    if (w.Task) {
        const TaskFence& t = *w.Task;
        if (!taskFenceOK(t) || w.After.Subject.empty()) return reject("invalid_task_binding");
        const std::string fence = taskFenceHash(t);
        TaskWriterCommit commit;
        if (!json::Strict(payload, commit) || !sameLease(commit.Writer, w.After) || taskFenceHash(commit.Task) != fence)
            return reject("invalid_task_writer_receipt");
        if (rootChanged(s, w.Network, t)) return reject("task_root_changed");
        // With no clock here, a renewal is told by its epoch: a held lease at epoch 1 followed by
        // epoch 1 is a renewal, by epoch 2 a takeover, which may bring another fence.
        const bool renewal = current && !current->After.Subject.empty() && current->After.Epoch == w.After.Epoch;
        if (renewal && (!current->Task || taskFenceHash(*current->Task) != fence))
            return reject("live_task_binding_changed");
        if (attemptReused(s, w.Network, t, w.After)) return reject("task_attempt_reused");
        return {};
    }
    Writer lease;
    if (!json::Strict(payload, lease) || !sameLease(lease, w.After)) return reject("invalid_writer_receipt");
    // An empty subject marks a release, which may follow a fenced lease without carrying a fence.
    if (!w.After.Subject.empty() && current && current->Task) return reject("task_binding_required");
    return {};
}

void recordTaskWriter(JournalState& s, const WriterTransition& w) {
    // A release has no fence and leaves the earlier roots and attempts in place, so a used attempt
    // stays known.
    if (!w.Task) return;
    const TaskFence& t = *w.Task;
    s.taskNetworks.insert(w.Network);
    s.taskRoots[join(w.Network, t.Task)] = taskRootHash(t);
    s.taskAttempts[join(join(w.Network, t.Task), t.Attempt)] = taskAttemptIdentity(t, w.After);
}

Status verifyTaskEffect(const Command& c, const NetworkPolicy& n, const WriterTransition* stored,
                        const Request& request, ByteView payload, const std::set<std::string>& handlers) {
    if (!stored || !stored->Task || !taskFenceOK(*stored->Task)) return reject("task_binding_required");
    const TaskFence& t = *stored->Task;
    // Grants and the runtime pin are checked again for each effect, so a policy changed after the
    // lease was taken applies to the next command.
    VM_TRY(fenceGranted(t, n, c, request, handlers));
    if (!runtimePinned(n, t)) return reject("task_runtime_not_pinned");
    if (!contains(t.Actions, c.Action) || !contains(t.Resources, c.Resource)) return reject("task_effect_outside_set");
    TaskEffectEnvelope envelope;
    if (!json::Strict(asText(payload), envelope) || envelope.Version != 1 || envelope.FenceHash != taskFenceHash(t) ||
        envelope.Input.empty() || envelope.Input.size() > kMaxTaskEffectInput)
        return reject("task_effect_binding_mismatch");
    return {};
}

velmora::Result<JournalChange> applyTaskEffect(const JournalState& s, const JournalRecord& r) {
    if (!r.TaskEffect) {
        for (const auto& [network, w] : s.writers) {
            if (!w.Task) continue;
            // The colon keeps net-1 from matching a row of net-10.
            const std::string prefix = network + ":";
            if (r.ID.compare(0, prefix.size(), prefix) == 0) return reject("task_effect_binding_required");
        }
        return JournalChange([](JournalState&) {});
    }
    const TaskEffectKey& k = *r.TaskEffect;
    const WriterTransition* w = latest(s, k.Network);
    // The tests of w and its Task come first because the later ones dereference them.
    const bool ok = w && w->Task && k.Task == w->Task->Task && k.Subject == w->After.Subject &&
                    k.FenceHash == taskFenceHash(*w->Task) && isID(k.ID) && k.RequestHash == r.Digest &&
                    r.ID == actionKey(k.Network, k.Subject, k.ID);
    if (!ok) return reject("invalid_task_effect_record");
    // Keyed by task instead of subject, so a second writer of the same task cannot repeat a
    // command id used before the takeover.
    std::string key = actionKey(k.Network, k.Task, k.ID);
    if (s.taskEffects.count(key) != 0) return reject("task_effect_already_recorded");
    // The change owns copies of key and effect, as it runs after this function has returned.
    return JournalChange([key = std::move(key), k](JournalState& st) { st.taskEffects[key] = k; });
}

velmora::Result<TaskEffectKey> taskEffectKey(const WriterTransition& w, const Verified& v) {
    if (!w.Task) return reject("task_binding_required");
    const Command& c = v.Command;
    return TaskEffectKey{c.Network, w.Task->Task, c.ID, c.Subject, v.RequestHash, taskFenceHash(*w.Task)};
}

velmora::Result<Bytes> taskEffectInput(ByteView payload) {
    VM_TRY_ASSIGN(TaskEffectEnvelope envelope, json::strictRead<TaskEffectEnvelope>(asText(payload)));
    return std::move(envelope.Input);
}

void installTaskFence(EngineExtensions& ext, const HandlerTable& handlers) {
    // The closure keeps its own copy of the action names, so it does not depend on the table's
    // lifetime, and actions added later are not seen.
    std::set<std::string> names;
    for (const auto& [action, handler] : handlers) names.insert(action);
    ext.verifyTaskEffect = [names](const Request& r, const Command& c, const NetworkPolicy& n,
                                   const WriterTransition* w, ByteView payload) {
        return verifyTaskEffect(c, n, w, r, payload, names);
    };
    ext.taskEffectKey = taskEffectKey;
    ext.taskEffectInput = taskEffectInput;
    ext.journalRules.taskEffect = applyTaskEffect;
}

}  // namespace velmora::security
