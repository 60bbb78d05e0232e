// The row rules of the journal: each checks a record against the state before the row and stages
// its change.
#include "base/text/ids.h"
#include "security/journal.h"

namespace velmora::security {
namespace {

// Validates a journal row by its kind and hands back a function that will make the change, so a
// refused row leaves the state as it was. stage handles identity and policy itself, sends
// attempts, terminals and cancellations to their own methods, and passes four other kinds to rules
// held in rules_. An identity row has to come before policies, attempts and cancellations, which
// are refused while the device is empty. The returned functions capture copies from the record, so
// they do not depend on it when they run later.
JournalChange noChange() {
    return [](JournalState&) {};
}

bool payloadEmpty(const Outcome& o) { return !o.Payload || o.Payload->empty(); }

}  // namespace

Result<JournalChange> Journal::stage(const JournalRecord& r) const {
    const JournalState& s = state_;
    const std::string& kind = r.Kind;
    if (kind == "identity") {
        // The device can be set once: a non-empty one blocks a second identity, even one that
        // names the same device.
        if (!s.device.empty() || !isID(r.Device)) return reject("journal_identity_changed");
        return JournalChange([device = r.Device, key = r.DeviceKey](JournalState& st) {
            st.device = device;
            st.keyID = key;
        });
    }
    if (kind == "policy") {
        // Revisions must rise strictly but may skip: at revision 2, a row with 2 is refused and
        // one with 5 passes.
        if (s.device.empty() || r.Revision <= s.revision || !isHashID(r.PolicyHash)) return reject("policy_rollback");
        return JournalChange([revision = r.Revision, hash = r.PolicyHash](JournalState& st) {
            st.revision = revision;
            st.policyHash = hash;
        });
    }
    if (kind == "attempt") return stageAttempt(r);
    if (kind == "terminal") return stageTerminal(r);
    if (kind == "cancelled") return applyCancellation(r);

    const RowRule* rule = nullptr;
    if (kind == "writer") rule = &rules_.writer;
    if (kind == "writer_view") rule = &rules_.writerView;
    if (kind == "task_preparation_view") rule = &rules_.taskPreparationView;
    if (kind == "task_resource_view") rule = &rules_.taskResourceView;
    // The second test catches a known kind whose rule was not plugged in; calling an empty
    // std::function would throw.
    if (rule == nullptr || !*rule) return reject("invalid_journal_record");
    return (*rule)(s, r);
}

Result<JournalChange> Journal::stageAttempt(const JournalRecord& r) const {
    const JournalState& s = state_;
    if (s.device.empty() || r.ID.empty() || !isHashID(r.Digest)) return reject("invalid_journal");
    if (s.states.count(r.ID) != 0) return reject("duplicate_journal_attempt");
    VM_TRY_ASSIGN(JournalChange effect, stageTaskEffect(r));
    // The row being staged takes number s.seq + 1, so the first attempt after an identity and a
    // policy row records 3.
    return JournalChange([effect = std::move(effect), id = r.ID, digest = r.Digest, seq = s.seq + 1](JournalState& st) {
        effect(st);
        st.states[id] = ActionState{digest, std::nullopt};
        st.attempts[id] = seq;
    });
}

Result<JournalChange> Journal::stageTaskEffect(const JournalRecord& r) const {
    if (rules_.taskEffect) return rules_.taskEffect(state_, r);
    // Without the fence's rule no effect can be checked, and every network whose lease carries a
    // fence needs one.
    if (r.TaskEffect) return reject("invalid_task_effect_record");
    for (const auto& [network, w] : state_.writers) {
        if (!w.Task) continue;
        // The colon ends the network name, so a fence on net-1 does not catch net-10:s:c.
        std::string prefix = network + ":";
        if (r.ID.compare(0, prefix.size(), prefix) == 0) return reject("task_effect_binding_required");
    }
    return noChange();
}

Result<JournalChange> Journal::stageTerminal(const JournalRecord& r) const {
    auto it = state_.states.find(r.ID);
    if (it == state_.states.end() || it->second.Receipt || !r.Receipt || r.Digest != it->second.Digest)
        return reject("invalid_journal_terminal");
    return JournalChange([id = r.ID, digest = r.Digest, receipt = *r.Receipt, seq = state_.seq + 1](JournalState& st) {
        st.states[id] = ActionState{digest, receipt};
        st.lastTerminal = seq;
    });
}

Result<JournalChange> Journal::applyCancellation(const JournalRecord& r) const {
    const JournalState& s = state_;
    if (s.device.empty() || !r.Receipt || r.Writer || r.TaskEffect || !isHashID(r.Digest))
        return reject("invalid_cancellation_record");
    if (s.states.count(r.ID) != 0) return reject("cancellation_conflict");
    Receipt receipt;
    VM_TRY(openSigned(*r.Receipt, s.keyID, receipt));
    const Outcome& o = receipt.Outcome;
    // The receipt must agree with this journal's device and current revision, and with the row's
    // own id and digest.
    bool ok = receipt.Version == 1 && receipt.Kind == "receipt" && receipt.Device == s.device &&
              receipt.PolicyRevision == s.revision && isID(receipt.Network) && isID(receipt.Subject) &&
              isID(receipt.ID) && actionKey(receipt.Network, receipt.Subject, receipt.ID) == r.ID &&
              receipt.RequestHash == r.Digest && o.State == "failed" && o.Code == "cancelled_before_dispatch" &&
              payloadEmpty(o);
    if (!ok) return reject("invalid_cancellation_receipt");
    // Attempts and lastTerminal stay untouched, because this closes an action that had no attempt
    // row.
    return JournalChange([id = r.ID, digest = r.Digest, signedReceipt = *r.Receipt](JournalState& st) {
        st.states[id] = ActionState{digest, signedReceipt};
    });
}

}  // namespace velmora::security
