/*
 * Decides whether a proposed task fence could be taken up now, and turns a positive answer into a
 * signed receipt and a journal row. readTaskPreparation checks the request, gathers resource
 * versions, then reloads the policy and checks again at one clock reading, which it signs as
 * observed_at. Appending the row runs applyTaskPreparation, which recomputes the judgement from
 * journal state and refuses a row that disagrees. Both paths share leaseFree, so a lease is judged
 * alike live and on replay.
 */
#include "security/task_preparation.h"

#include <algorithm>

#include "base/json/strict.h"
#include "base/text/ids.h"
#include "security/task_fence.h"
#include "security/task_resources.h"
#include "security/writer_lease.h"

namespace velmora::security {
namespace {

constexpr std::int64_t kMaxTime = static_cast<std::int64_t>(kMaxSafeInteger);

// The reserved actions a grant must allow for a task to be prepared, after the fence's own.
constexpr const char* kPreparedActions[] = {"security.writer.acquire", "security.result.read",
                                            "security.task.resources", "security.task.prepare"};

bool contains(const List<std::string>& xs, const std::string& x) {
    return std::find(xs.begin(), xs.end(), x) != xs.end();
}

// A live lease must be the requester's and carry the same fence; any other lease is free.
bool leaseFree(const WriterTransition* w, const std::string& subject, const TaskFence& f, std::int64_t at) {
    // Expiry is exclusive: with Expires 6000 a lease is live at 5999 and free at 6000.
    if (!w || at >= w->After.Expires) return true;
    // Task is tested before it is read, so a live lease taken without a fence blocks even its own
    // holder.
    return w->After.Subject == subject && w->Task && taskFenceHash(*w->Task) == taskFenceHash(f);
}

}  // namespace

Status checkTaskPreparation(const Engine& e, const Verified& v, const LocalPolicy& p, const Request& r,
                            const TaskFence& f, std::int64_t now) {
    const Command& c = v.Command;
    NetworkPolicy n;
    if (auto it = p.Networks.find(c.Network); it != p.Networks.end()) n = it->second;
    auto pinned = n.TaskProviders.find(f.Provider);
    // The end test must stay ahead of pinned->second, since a provider that is not pinned has no
    // entry to read.
    if (!n.ManagedWriter || !n.TaskFencing || !taskFenceOK(f) || pinned == n.TaskProviders.end() ||
        pinned->second != f.RuntimeHash || !contains(f.Resources, c.Resource))
        return reject("task_preparation_scope");

    Grant owner;
    VM_TRY(openSigned(r.Grant, n.OwnerKey, owner));
    LocalGrant local;
    if (auto it = n.Grants.find(c.GrantID); it != n.Grants.end()) local = it->second;

    // An action counts when both the owner's signed grant and the device's local grant list it;
    // either one can withhold it.
    auto granted = [&](const std::string& action) {
        return contains(owner.Actions, action) && contains(local.Actions, action);
    };
    for (const auto& a : f.Actions)
        if (!granted(a)) return reject("task_preparation_not_granted");
    for (const char* a : kPreparedActions)
        if (!granted(a)) return reject("task_preparation_not_granted");
    for (const auto& a : f.Actions)
        if (e.handlers().count(a) == 0) return reject("task_preparation_adapter_unavailable");
    for (const auto& res : f.Resources)
        if (!contains(owner.Resources, res) || !contains(local.Resources, res))
            return reject("task_preparation_resource_denied");

    const JournalState& s = e.journal().state();
    auto w = s.writers.find(c.Network);
    if (!leaseFree(w == s.writers.end() ? nullptr : &w->second, c.Subject, f, now))
        return reject("task_preparation_writer_busy");
    return {};
}

SignedResult readTaskPreparation(Engine& e, const LocalPolicy& p, const Verified& v, const Request& r,
                                 ByteView payload) {
    const Command& c = v.Command;
    TaskPreparationQuery query;
    if (!json::Strict(asText(payload), query) || query.Version != 1) return reject("task_preparation_query");
    const TaskFence& f = query.Fence;
    // This first check comes before the source is asked, so a request that is out of scope or not
    // granted causes no resource inspection.
    VM_TRY(checkTaskPreparation(e, v, p, r, f, e.now()));

    // What is read here is what the observation records.
    const bool uncertain = e.journal().unresolved(c.Network);
    Map<std::string> versions = Map<std::string>::present();
    if (!uncertain) {
        if (!e.resourceSource()) return reject("resource_readiness_unavailable");
        auto copy = strictCopy(f);
        if (!copy) return reject("task_preparation_fence");
        auto answer = inspectTaskResources(e.resourceSource(), c, *copy);
        if (!answer) return reject("resource_readiness_unavailable");
        Map<std::string> given = Map<std::string>::present();
        given.insert(answer->begin(), answer->end());
        auto fresh = strictCopy(given);
        if (!fresh) return reject("task_preparation_versions");
        versions = std::move(*fresh);
    }
    if (!resourceVersionsOK(versions, f, uncertain)) return reject("task_preparation_versions");

    // The policy can change while the source is being asked, so it is read again and the journal
    // brought up to it before the second check. That sync can add a row of its own even when the
    // request is then refused.
    VM_TRY_ASSIGN(LocalPolicy fresh, e.snapshot());
    VM_TRY(e.syncPolicy(fresh));
    const std::int64_t now = e.now();
    VM_TRY_ASSIGN(Verified again, e.verify(r, fresh, payload, now));
    // Equal policy hashes are what let the receipt below be built from v although the second check
    // ran on again.
    if (again.PolicyHash != v.PolicyHash) return reject("task_preparation_policy_changed");
    // Judged at the very reading that becomes observed_at, as the row's replay judges it.
    VM_TRY(checkTaskPreparation(e, again, fresh, r, f, now));

    const JournalState& s = e.journal().state();
    Writer lease;
    if (auto w = s.writers.find(c.Network); w != s.writers.end()) lease = w->second.After;
    TaskPreparationObservation observation{1, f, lease, now, std::move(versions), uncertain, false};
    VM_TRY_ASSIGN(Signed receipt,
                  e.receipt(v, fresh,
                            Outcome{"completed", "task_preparation_observed", toBytes(json::canonical(observation))}));

    JournalRecord row;
    row.Kind = "task_preparation_view";
    row.ID = actionKey(c);
    row.Digest = v.RequestHash;
    row.Receipt = receipt;
    // The receipt is returned after the append succeeds, so a client holds no observation that the
    // journal refused.
    VM_TRY(e.journal().append(row));
    return receipt;
}

velmora::Result<JournalChange> applyTaskPreparation(const JournalState& s, const JournalRecord& r) {
    if (s.device.empty() || !r.Receipt || r.Writer || r.TaskEffect || !isHashID(r.Digest))
        return reject("task_preparation_record");
    if (s.states.count(r.ID) != 0) return reject("action_id_conflict");

    Receipt receipt;
    VM_TRY(openSigned(*r.Receipt, s.keyID, receipt));
    if (!viewReceiptAnswers(s, r, receipt) || receipt.Outcome.State != "completed" ||
        receipt.Outcome.Code != "task_preparation_observed")
        return reject("task_preparation_receipt");

    TaskPreparationObservation o;
    const std::string payload = receipt.Outcome.Payload ? toText(*receipt.Outcome.Payload) : std::string();
    if (!json::Strict(payload, o)) return reject("task_preparation_observation");
    const WriterTransition* w = nullptr;
    if (auto it = s.writers.find(receipt.Network); it != s.writers.end()) w = &it->second;
    const Writer lease = w ? w->After : Writer{};
    // The time of the network's last lease transition: an observation that shows this lease cannot
    // be older than it. With no lease the bound is 0, and the separate test for a positive time
    // decides.
    const std::int64_t at = w ? w->At : 0;
    const bool uncertain = unresolved(s, receipt.Network);
    // The row's claims are compared with values recomputed from the state as it stands just before
    // the row, so replay has to apply rows in the order they were written.
    const bool ok = o.Version == 1 && !o.ExecutionAuthorized && taskFenceOK(o.Fence) && sameLease(o.Writer, lease) &&
                    writerOK(o.Writer) && o.ObservedAt > 0 && o.ObservedAt <= kMaxTime && o.ObservedAt >= at &&
                    o.ReconciliationRequired == uncertain && resourceVersionsOK(o.Versions, o.Fence, uncertain);
    if (!ok) return reject("task_preparation_observation");
    // Uses the recorded time and not the clock, so replay reaches the same verdict however much
    // later it runs.
    if (!leaseFree(w, receipt.Subject, o.Fence, o.ObservedAt)) return reject("task_preparation_writer_busy");

    // Nothing in the state has changed up to here. The closure holds copies of the row's fields,
    // so it does not depend on r outliving this call.
    return JournalChange([id = r.ID, digest = r.Digest, signedReceipt = *r.Receipt](JournalState& st) {
        st.states[id] = ActionState{digest, signedReceipt};
    });
}

void installTaskPreparation(EngineExtensions& ext) {
    ext.readTaskPreparation = readTaskPreparation;
    ext.journalRules.taskPreparationView = applyTaskPreparation;
}

}  // namespace velmora::security
