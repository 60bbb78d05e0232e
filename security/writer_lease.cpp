/*
 * Grants, renews, releases and reports a network's writer lease, with the journal state as the
 * source of the current one. A change is checked against that state, nextWriter works out the
 * resulting lease, and a signed receipt goes into an appended row. The apply functions then check
 * the row again from its own contents and return the update of the state, so a rule changed on one
 * side must be changed on the other too. Both request paths verify again under a fresh policy
 * snapshot before they sign.
 */
#include "security/writer_lease.h"

#include <set>

#include "base/crypto/base64.h"
#include "base/json/strict.h"
#include "base/text/ids.h"
#include "security/task_fence.h"

namespace velmora::security {
namespace {

// Times share the bound of epochs, the largest integer that JSON readers using doubles still hold
// exactly.
constexpr std::int64_t kMaxTime = static_cast<std::int64_t>(kMaxSafeInteger);

// Null means the network has no transition yet, which changeWriter passes to the task check as a
// case apart from a vacant lease.
const WriterTransition* latest(const JournalState& s, const std::string& network) {
    auto it = s.writers.find(network);
    return it == s.writers.end() ? nullptr : &it->second;
}

// The network's newest transition, or the zero one.
WriterTransition current(const JournalState& s, const std::string& network) {
    const WriterTransition* w = latest(s, network);
    return w ? *w : WriterTransition{};
}

std::set<std::string> handlerNames(const Engine& e) {
    std::set<std::string> names;
    for (const auto& [action, handler] : e.handlers()) names.insert(action);
    return names;
}

// Null both for an unknown network and for one without a managed writer. The result points into p
// and must not outlive it.
const NetworkPolicy* managed(const LocalPolicy& p, const std::string& network) {
    auto it = p.Networks.find(network);
    if (it == p.Networks.end() || !it->second.ManagedWriter) return nullptr;
    return &it->second;
}

// The receipt answers the row: this device, the journal's revision, the row's action and digest.
bool receiptAnswers(const JournalState& s, const JournalRecord& r, const Receipt& receipt) {
    // The key is rebuilt from the receipt's own network, subject and id, so a receipt for one
    // action cannot sit in the row of another.
    return receipt.Version == 1 && receipt.Kind == "receipt" && receipt.Device == s.device &&
           receipt.PolicyRevision == s.revision && isID(receipt.Network) && isID(receipt.Subject) &&
           isID(receipt.ID) && actionKey(receipt.Network, receipt.Subject, receipt.ID) == r.ID &&
           receipt.RequestHash == r.Digest;
}

std::string payloadText(const Outcome& o) { return o.Payload ? toText(*o.Payload) : std::string(); }

}  // namespace

bool writerOK(const Writer& w) {
    if (w.Epoch > kMaxSafeInteger) return false;
    // A vacant lease keeps its epoch, so the next acquire counts on from there.
    if (w.Subject.empty()) return w.Expires == 0;
    return isID(w.Subject) && w.Epoch >= 1 && w.Expires > 0 && w.Expires <= kMaxTime;
}

// Works from its arguments alone. With a lease of A at epoch 3 until 100 and a TTL of 30, A at 90
// naming epoch 3 gets 120, while B is refused as busy. At 100 the lease is over, and B naming
// epoch 4 gets epoch 4 until 130.
velmora::Result<Writer> nextWriter(const Writer& lease, const Command& c, const WriterChange& change,
                                   std::int64_t now) {
    if (c.Action == "security.writer.release") {
        if (change.TTL != 0 || lease.Subject != c.Subject || now >= lease.Expires || c.Epoch != lease.Epoch ||
            lease.Epoch >= kMaxSafeInteger)
            return reject("writer_release_denied");
        // Releasing epoch 3 leaves a vacant lease at 4, and the next acquire gets 5.
        return Writer{"", lease.Epoch + 1, 0};
    }
    // The TTL range is tested first, and the limit is written as a subtraction so that now + TTL
    // cannot overflow.
    if (change.TTL < kMinWriterTTL || change.TTL > kMaxWriterTTL || now > kMaxTime - change.TTL)
        return reject("invalid_writer_ttl");
    std::uint64_t epoch = lease.Epoch;
    // A former holder who returns after expiry also lands here and needs a new epoch. A vacant
    // lease expires at 0 and so counts as over.
    if (now >= lease.Expires) {
        if (lease.Epoch >= kMaxSafeInteger) return reject("writer_epoch_exhausted");
        epoch = lease.Epoch + 1;
    } else if (lease.Subject != c.Subject) {
        return reject("writer_busy");
    }
    if (c.Epoch != epoch) return reject("writer_epoch_mismatch");
    const std::int64_t until = now + change.TTL;
    // This can only stop a renewal: at 90 with a TTL of 30, a lease that already runs to 120 gains
    // nothing.
    if (lease.Expires >= until) return reject("writer_renewal_not_extended");
    return Writer{c.Subject, epoch, until};
}

// The writer row is appended last, so a refusal on the way records no change of lease.
SignedResult changeWriter(Engine& e, const LocalPolicy& p, const Verified& v, const Request& request,
                          ByteView payload) {
    const Command& c = v.Command;
    const NetworkPolicy* managedNetwork = managed(p, c.Network);
    if (!managedNetwork) return reject("managed_writer_disabled");
    const NetworkPolicy& n = *managedNetwork;
    WriterChange change;
    if (!json::Strict(asText(payload), change) || (change.Version != 1 && change.Version != 2))
        return reject("invalid_writer_change");

    const JournalState& s = e.journal().state();
    const bool known = latest(s, c.Network) != nullptr;
    // This is a copy, so old and lease keep the values that were checked even if the journal state
    // changes before the row is built.
    const WriterTransition old = current(s, c.Network);
    VM_TRY(checkTaskChange(change, known ? &old : nullptr, c, n, request, s, handlerNames(e), e.now()));

    const std::int64_t now = e.now();
    // A clock behind the last transition is refused here, as applyWriter would refuse the row.
    if (now < old.At || now < c.Issued || now >= c.Expires) return reject("writer_clock_or_request_changed");
    // Compare and swap: a requester whose view is out of date must read the lease again before
    // trying.
    if (!sameLease(change.Expected, old.After)) return reject("writer_compare_failed");
    // Unresolved work blocks releases as well as acquires.
    if (e.journal().unresolved(c.Network)) return reject("writer_reconciliation_required");

    const Writer& lease = old.After;
    const bool release = c.Action == "security.writer.release";
    VM_TRY_ASSIGN(Writer next, nextWriter(lease, c, change, now));
    const std::int64_t until = next.Expires;
    if (!release) {
        Grant owner;
        VM_TRY(openSigned(request.Grant, n.OwnerKey, owner));
        // Both the signed grant and the local one must last at least as long as the new lease.
        auto local = n.Grants.find(c.GrantID);
        if (owner.Expires < until || local == n.Grants.end() || local->second.Expires < until)
            return reject("writer_lease_outside_grant");
    }

    // The policy p may have changed since Execute took it; a different hash means the checks above
    // used an older one.
    VM_TRY_ASSIGN(LocalPolicy fresh, e.snapshot());
    VM_TRY(e.syncPolicy(fresh));
    VM_TRY_ASSIGN(Verified again, e.verify(request, fresh, payload, now));
    if (again.PolicyHash != v.PolicyHash) return reject("writer_policy_changed");

    // Every decision above was taken at now and must still hold.
    const std::int64_t finalNow = e.now();
    // A lease live at now may run out before the row is written, which would turn a renewal into a
    // takeover. With expiry 100, now 99 and finalNow 100, the change is refused.
    const bool wasLive = now < lease.Expires;
    if (finalNow < now || finalNow >= c.Expires || (!release && finalNow >= until) ||
        (wasLive && lease.Expires <= finalNow))
        return reject("writer_clock_or_request_changed");

    const std::string body = change.Task ? json::canonical(TaskWriterCommit{next, *change.Task}) : json::canonical(next);
    // applyWriter requires this exact state and code in the receipt.
    VM_TRY_ASSIGN(Signed receipt, e.receipt(v, fresh, Outcome{"completed", "writer_committed", toBytes(body)}));

    JournalRecord row;
    row.Kind = "writer";
    row.ID = actionKey(c);
    row.Digest = v.RequestHash;
    row.Receipt = receipt;
    // The transition carries now, not finalNow, because next.Expires was counted from it. With a
    // TTL of 5, a time one second later would leave 4 and fail the minimum in applyWriter.
    row.Writer = WriterTransition{c.Network, n.OwnerKey, lease, next, now, change.Task};
    VM_TRY(e.journal().append(row));
    return receipt;
}

SignedResult readWriter(Engine& e, const LocalPolicy& p, const Verified& v, const Request& request,
                        ByteView payload) {
    const Command& c = v.Command;
    if (!managed(p, c.Network)) return reject("managed_writer_disabled");
    WriterQuery query;
    if (!json::Strict(asText(payload), query) || query.Version != 1) return reject("invalid_writer_query");

    VM_TRY_ASSIGN(LocalPolicy fresh, e.snapshot());
    VM_TRY(e.syncPolicy(fresh));
    const std::int64_t now = e.now();
    VM_TRY_ASSIGN(Verified again, e.verify(request, fresh, payload, now));
    if (again.PolicyHash != v.PolicyHash) return reject("writer_policy_changed");

    // Taken after the policy sync, so the observation describes the state the row will be checked
    // against.
    const JournalState& s = e.journal().state();
    // The last field stays false: a read gives no right to act, and applyWriterView refuses a row
    // that says otherwise.
    WriterObservation observation{1, current(s, c.Network).After, now, unresolved(s, c.Network), false};
    VM_TRY_ASSIGN(Signed receipt, e.receipt(v, fresh,
                                            Outcome{"completed", "writer_observed",
                                                    toBytes(json::canonical(observation))}));
    JournalRecord row;
    row.Kind = "writer_view";
    row.ID = actionKey(c);
    row.Digest = v.RequestHash;
    row.Receipt = receipt;
    VM_TRY(e.journal().append(row));
    return receipt;
}

// Changes nothing itself: the state moves only when the returned change is run.
velmora::Result<JournalChange> applyWriter(const JournalState& s, const JournalRecord& r) {
    if (s.device.empty() || !r.Writer || !isID(r.Writer->Network) || !isHashID(r.Digest) || !r.Receipt ||
        !writerOK(r.Writer->Before) || !writerOK(r.Writer->After) || r.Writer->At < 1 || r.Writer->At > kMaxTime)
        return reject("invalid_writer_record");
    const WriterTransition& w = *r.Writer;
    VM_TRY(Decode(w.OwnerKey, 32));

    const WriterTransition cur = current(s, w.Network);
    // Rows form a chain: each starts from the lease the last one left, keeps its owner key and
    // does not go back in time. Equal times are accepted.
    if (!sameLease(w.Before, cur.After) || (!cur.OwnerKey.empty() && cur.OwnerKey != w.OwnerKey) || w.At < cur.At)
        return reject("writer_state_conflict");
    // An action id that already has a state cannot be recorded again.
    if (s.states.count(r.ID) != 0) return reject("action_id_conflict");

    Receipt receipt;
    VM_TRY(openSigned(*r.Receipt, s.keyID, receipt));
    if (!receiptAnswers(s, r, receipt) || receipt.Network != w.Network || receipt.Outcome.State != "completed" ||
        receipt.Outcome.Code != "writer_committed")
        return reject("invalid_writer_receipt");
    VM_TRY(checkTaskWriter(s, w, receipt));

    const Writer& before = w.Before;
    const Writer& after = w.After;
    if (!after.Subject.empty()) {
        // The TTL is not in the row, so its range is checked as the distance from At to the new
        // expiry.
        if (after.Subject != receipt.Subject || after.Expires < w.At + kMinWriterTTL ||
            after.Expires > w.At + kMaxWriterTTL)
            return reject("invalid_writer_lease");
        // A live lease of the same subject can only be renewed: same epoch, later end.
        if (before.Subject == receipt.Subject && w.At < before.Expires) {
            if (after.Epoch != before.Epoch || after.Expires <= before.Expires) return reject("invalid_writer_renewal");
        } else if (w.At < before.Expires || after.Epoch != before.Epoch + 1) {
            return reject("invalid_writer_takeover");
        }
    } else if (before.Subject != receipt.Subject || w.At >= before.Expires || after.Epoch != before.Epoch + 1) {
        return reject("invalid_writer_release");
    }

    // Captures copies, so the change does not depend on r still existing when it runs.
    return JournalChange([w, id = r.ID, digest = r.Digest, signedReceipt = *r.Receipt](JournalState& st) {
        st.writers[w.Network] = w;
        recordTaskWriter(st, w);
        st.states[id] = ActionState{digest, signedReceipt};
    });
}

// Checks a read against the state at its own place in the journal. The change records the action's
// receipt and leaves the lease alone.
velmora::Result<JournalChange> applyWriterView(const JournalState& s, const JournalRecord& r) {
    if (s.device.empty() || !isHashID(r.Digest) || !r.Receipt || r.Writer) return reject("invalid_writer_view");
    if (s.states.count(r.ID) != 0) return reject("action_id_conflict");
    Receipt receipt;
    VM_TRY(openSigned(*r.Receipt, s.keyID, receipt));
    if (!receiptAnswers(s, r, receipt) || receipt.Outcome.State != "completed" ||
        receipt.Outcome.Code != "writer_observed")
        return reject("invalid_writer_view");
    WriterObservation observation;
    const WriterTransition cur = current(s, receipt.Network);
    const bool ok = json::Strict(payloadText(receipt.Outcome), observation).ok() && observation.Version == 1 &&
                    !observation.ExecutionAuthorized && sameLease(observation.Writer, cur.After) &&
                    observation.ObservedAt >= 1 && observation.ObservedAt <= kMaxTime &&
                    observation.ObservedAt >= cur.At &&
                    observation.ReconciliationRequired == unresolved(s, receipt.Network);
    if (!ok) return reject("invalid_writer_view");
    return JournalChange([id = r.ID, digest = r.Digest, signedReceipt = *r.Receipt](JournalState& st) {
        st.states[id] = ActionState{digest, signedReceipt};
    });
}

JournalRules leaseJournalRules() {
    JournalRules rules;
    rules.writer = applyWriter;
    rules.writerView = applyWriterView;
    rules.taskEffect = applyTaskEffect;
    return rules;
}

// Sets only the two lease rules; other rules already in ext keep their values.
void installWriterLease(EngineExtensions& ext) {
    ext.changeWriter = changeWriter;
    ext.readWriter = readWriter;
    ext.journalRules.writer = applyWriter;
    ext.journalRules.writerView = applyWriterView;
}

}  // namespace velmora::security
