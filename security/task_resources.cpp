/*
 * Serves signed observations of the resource versions a task depends on, and holds back effects
 * planned against different ones. A read passes resourceState, asks the source, then verifies
 * everything again under a fresh policy before it signs a receipt and appends a row;
 * applyTaskResourceView judges that row against the journal state. An effect goes through
 * resourcePreflight, which compares the versions it was planned with to the source's present
 * answer. Both paths start from the network's latest writer transition in the journal, whose fence
 * says which resources count.
 */
#include "security/task_resources.h"

#include <algorithm>

#include "base/text/ids.h"
#include "security/task_fence.h"
#include "security/writer_lease.h"

namespace velmora::security {
namespace {

bool contains(const List<std::string>& xs, const std::string& x) {
    return std::find(xs.begin(), xs.end(), x) != xs.end();
}

// The pointer aims into s.writers, so it lives no longer than that entry. Null means the network
// has no writer transition.
const WriterTransition* latest(const JournalState& s, const std::string& network) {
    auto it = s.writers.find(network);
    return it == s.writers.end() ? nullptr : &it->second;
}

template <class M>
bool versionsCover(const M& versions, const TaskFence& fence, bool uncertain) {
    if (uncertain) return versions.empty();
    // With equal sizes, finding each fence resource also rules out extra keys, provided the fence
    // names no resource twice. For a fence of project-1 and project-2, versions of project-1 and
    // project-3 pass the size test but fail on the lookup of project-2.
    if (versions.size() != fence.Resources.size()) return false;
    return std::all_of(fence.Resources.begin(), fence.Resources.end(), [&](const std::string& res) {
        auto it = versions.find(res);
        return it != versions.end() && isHashID(it->second);
    });
}

}  // namespace

bool viewReceiptAnswers(const JournalState& s, const JournalRecord& r, const Receipt& receipt) {
    // The action key is rebuilt from the receipt's own network, subject and ID, so a receipt
    // signed for one action cannot answer another action's row.
    return receipt.Version == 1 && receipt.Kind == "receipt" && receipt.Device == s.device &&
           receipt.PolicyRevision == s.revision && isID(receipt.Network) && isID(receipt.Subject) &&
           isID(receipt.ID) && actionKey(receipt.Network, receipt.Subject, receipt.ID) == r.ID &&
           receipt.RequestHash == r.Digest;
}

velmora::Result<ResourceVersions> inspectTaskResources(const TaskResourceSource& source, const Command& c,
                                                       const TaskFence& fence) {
    if (!source) return reject("resource_readiness_unavailable");
    try {
        // A refusal returned by the source keeps its own code here; both callers in this file
        // replace it with "resource_readiness_unavailable".
        return source(c, fence);
    } catch (...) {
        return reject("resource_readiness_unavailable");
    }
}

bool resourceVersionsOK(const ResourceVersions& versions, const TaskFence& fence, bool uncertain) {
    return versionsCover(versions, fence, uncertain);
}

bool resourceVersionsOK(const Map<std::string>& versions, const TaskFence& fence, bool uncertain) {
    // null is no map at all
    return !versions.isNull() && versionsCover(versions, fence, uncertain);
}

velmora::Result<TaskFence> resourceState(const Engine& e, const Verified& v, const LocalPolicy& p,
                                         const Request& r, const TaskResourceQuery& q, std::int64_t now) {
    const Command& c = v.Command;
    NetworkPolicy n;
    // A network the policy doesn't list leaves n at its defaults, and the checks below judge
    // those.
    if (auto it = p.Networks.find(c.Network); it != p.Networks.end()) n = it->second;
    const WriterTransition* stored = latest(e.journal().state(), c.Network);
    if (!n.TaskFencing || !stored || !stored->Task || q.Version != 1 || !isHashID(q.PlanHash))
        return reject("resource_scope_mismatch");
    const TaskFence& fence = *stored->Task;
    // Ties the query to the binding now in the journal: a hash taken from an earlier attempt's
    // fence is refused.
    if (q.FenceHash != taskFenceHash(fence)) return reject("resource_scope_mismatch");

    const Writer& lease = stored->After;
    // The lease must be live now and last at least as long as the command. A lease expiring at 130
    // serves at 129 but not at 130, and it covers a command expiring at 130 but not one expiring
    // at 131.
    if (lease.Subject != c.Subject || lease.Epoch != c.Epoch || now >= lease.Expires || lease.Expires < c.Expires)
        return reject("resource_writer_unavailable");
    auto pinned = n.TaskProviders.find(fence.Provider);
    if (pinned == n.TaskProviders.end() || pinned->second != fence.RuntimeHash) return reject("resource_runtime_changed");

    Grant owner;
    VM_TRY(openSigned(r.Grant, n.OwnerKey, owner));
    LocalGrant local;
    if (auto it = n.Grants.find(c.GrantID); it != n.Grants.end()) local = it->second;
    // Each action needs a handler in this engine, the owner's signed grant and the local grant;
    // one missing source of consent refuses the whole fence.
    for (const auto& a : fence.Actions)
        if (e.handlers().count(a) == 0 || !contains(owner.Actions, a) || !contains(local.Actions, a))
            return reject("resource_action_not_granted");
    for (const auto& res : fence.Resources)
        if (!contains(owner.Resources, res) || !contains(local.Resources, res))
            return reject("resource_scope_not_granted");

    // fence still refers into the journal's state, so the caller gets a detached copy that later
    // journal changes can't alter.
    auto copy = strictCopy(fence);
    if (!copy) return reject("resource_scope_invalid");
    return std::move(*copy);
}

SignedResult readTaskResources(Engine& e, const LocalPolicy& p, const Verified& v, const Request& r,
                               ByteView payload) {
    const Command& c = v.Command;
    TaskResourceQuery query;
    if (!json::Strict(asText(payload), query)) return reject("resource_query_invalid");
    // First pass, under the caller's policy: the source isn't asked for a requester whose scope
    // already fails.
    VM_TRY_ASSIGN(TaskFence fence, resourceState(e, v, p, r, query, e.now()));

    // What is read here is what the observation records.
    const bool uncertain = e.journal().unresolved(c.Network);
    // present() gives an empty map rather than a null one. resourceVersionsOK refuses null even
    // when uncertain is true, so the path that skips the source depends on this.
    Map<std::string> versions = Map<std::string>::present();
    if (!uncertain) {
        if (!e.resourceSource()) return reject("resource_readiness_unavailable");
        auto answer = inspectTaskResources(e.resourceSource(), c, fence);
        if (!answer) return reject("resource_readiness_unavailable");
        versions.insert(answer->begin(), answer->end());
    }
    if (!resourceVersionsOK(versions, fence, uncertain)) return reject("resource_readiness_incomplete");
    auto copied = strictCopy(versions);
    if (!copied) return reject("resource_readiness_invalid");

    // Policy and clock may have moved while the source was answering, so both are read again. The
    // journal is synced to the fresh policy first because the row rule wants the receipt's
    // revision to equal the journal's.
    VM_TRY_ASSIGN(LocalPolicy fresh, e.snapshot());
    VM_TRY(e.syncPolicy(fresh));
    const std::int64_t now = e.now();
    VM_TRY_ASSIGN(Verified again, e.verify(r, fresh, payload, now));
    // A policy that changed during the read ends it, so the answer doesn't mix a scope judged
    // under one policy with a receipt made under another.
    if (again.PolicyHash != v.PolicyHash) return reject("resource_policy_changed");
    // The lease is judged live at the reading that becomes observed_at, as the row's replay judges it.
    VM_TRY(resourceState(e, again, fresh, r, query, now));

    // resourceState has just found this network's transition in the same journal, so latest() is
    // not null below.
    const JournalState& s = e.journal().state();
    TaskResourceObservation observation{1,   query.PlanHash,      query.FenceHash, latest(s, c.Network)->After,
                                        now, std::move(*copied), uncertain,       false};
    VM_TRY_ASSIGN(Signed receipt,
                  e.receipt(v, fresh,
                            Outcome{"completed", "task_resources_observed", toBytes(json::canonical(observation))}));

    JournalRecord row;
    row.Kind = "task_resource_view";
    row.ID = actionKey(c);
    row.Digest = v.RequestHash;
    row.Receipt = receipt;
    // The receipt goes out only after the append succeeds; a refused row returns its error
    // instead.
    VM_TRY(e.journal().append(row));
    return receipt;
}

velmora::Result<JournalChange> applyTaskResourceView(const JournalState& s, const JournalRecord& r) {
    // A view row carries a receipt and nothing that would change a lease or record an effect.
    if (s.device.empty() || !r.Receipt || r.Writer || r.TaskEffect || !isHashID(r.Digest))
        return reject("invalid_resource_observation");
    if (s.states.count(r.ID) != 0) return reject("action_id_conflict");

    Receipt receipt;
    VM_TRY(openSigned(*r.Receipt, s.keyID, receipt));
    if (!viewReceiptAnswers(s, r, receipt) || receipt.Outcome.State != "completed" ||
        receipt.Outcome.Code != "task_resources_observed")
        return reject("invalid_resource_receipt");

    const WriterTransition* w = latest(s, receipt.Network);
    if (!w || !w->Task) return reject("invalid_resource_observation");
    TaskResourceObservation o;
    const std::string payload = receipt.Outcome.Payload ? toText(*receipt.Outcome.Payload) : std::string();
    if (!json::Strict(payload, o)) return reject("invalid_resource_observation");
    // Worked out from the journal state rather than taken from the observation, so replay must
    // reach the same answer as the live read did.
    const bool uncertain = unresolved(s, receipt.Network);
    // The observation time must fall within the lease, end excluded: for a transition at 100 and
    // an expiry of 130, times 100 to 129 pass.
    const bool ok = o.Version == 1 && !o.ExecutionAuthorized && isHashID(o.PlanHash) &&
                    o.FenceHash == taskFenceHash(*w->Task) && sameLease(o.Writer, w->After) &&
                    o.Writer.Subject == receipt.Subject && o.ObservedAt >= w->At && o.ObservedAt < o.Writer.Expires &&
                    o.ReconciliationRequired == uncertain && resourceVersionsOK(o.Versions, *w->Task, uncertain);
    if (!ok) return reject("invalid_resource_observation");

    // The change runs later on the state it is given, so it captures its values by copy and
    // doesn't depend on r still existing.
    return JournalChange([id = r.ID, digest = r.Digest, signedReceipt = *r.Receipt](JournalState& st) {
        st.states[id] = ActionState{digest, signedReceipt};
    });
}

Status resourcePreflight(const Engine& e, const Verified& v, ByteView payload) {
    const Command& c = v.Command;
    const WriterTransition* w = latest(e.journal().state(), c.Network);
    if (!w || !w->Task) return reject("resource_effect_binding_required");
    TaskEffectEnvelope envelope;
    // Passing false demands a full set of versions, so an effect can't use the empty map that a
    // read returns during reconciliation.
    if (!json::Strict(asText(payload), envelope) || !envelope.Admission || !isHashID(envelope.Admission->PlanHash) ||
        !resourceVersionsOK(envelope.Admission->Versions, *w->Task, false))
        return reject("resource_effect_binding_required");

    auto fence = strictCopy(*w->Task);
    if (!fence) return reject("resource_scope_invalid");
    auto current = inspectTaskResources(e.resourceSource(), c, *fence);
    if (!current || !resourceVersionsOK(*current, *fence, false)) return reject("resource_readiness_unavailable");
    // Both maps have been checked against the same fence, so at() finds each key. A resource
    // planned at one hash and now reported at another refuses the effect.
    for (const auto& [res, version] : envelope.Admission->Versions)
        if (current->at(res) != version) return reject("resource_artifact_changed");
    return {};
}

void installTaskResources(EngineExtensions& ext) {
    ext.readTaskResources = readTaskResources;
    ext.journalRules.taskResourceView = applyTaskResourceView;
}

velmora::Result<std::unique_ptr<Engine>> NewResourceTaskTextEngine(
    const std::string& folder, ByteView journalKey, ByteView deviceKey, PolicySource policy, EngineClock clock,
    const HandlerTable& handlers, std::shared_ptr<TaskTextMemory> memory, TaskTextProvider provider,
    TaskResourceSource source, EngineExtensions extensions) {
    // Refused before anything is built, so an engine from here has a source for its preflight to
    // ask.
    if (!source) return reject("resource_readiness_unavailable");
    extensions.resourceSource = std::move(source);
    // The task-text preflight runs first and its refusals stand unchanged.
    extensions.preflight = [before = std::move(extensions.preflight)](const Engine& e, const Verified& v,
                                                                       ByteView payload) -> Status {
        // An earlier refusal returns at once, and the source is then not asked at all.
        if (before) VM_TRY(before(e, v, payload));
        return resourcePreflight(e, v, payload);
    };
    return NewTaskTextEngine(folder, journalKey, deviceKey, std::move(policy), std::move(clock), handlers,
                             std::move(memory), std::move(provider), std::move(extensions));
}

}  // namespace velmora::security
