/*
 * Checks stored lease evidence by re-opening the signed requests and the device receipt against
 * keys the caller supplies. verifyContinuationLease takes the author's and the receiver's keys
 * from pins, decodes the lease payload, and hands request, payload and receipt to
 * verifyLeaseEvidence; it then judges the outcome in the receipt that comes back. The first
 * failing check decides the code returned, so reordering the checks changes what callers see.
 */
#include "security/lease_evidence.h"

#include <algorithm>

#include "base/crypto/base64.h"
#include "base/crypto/hash.h"
#include "base/json/strict.h"
#include "base/text/ids.h"
#include "security/engine.h"
#include "security/historical_effect.h"
#include "security/inspection.h"
#include "security/task_fence.h"
#include "security/writer_lease.h"

namespace velmora::security {
namespace {

// A member without a pin yields an empty string, not an error; for the receiver, the 32-byte
// decode in verifyContinuationLease turns that into its own code.
std::string pinned(const std::map<std::string, std::string>& pins, const std::string& member) {
    auto it = pins.find(member);
    return it == pins.end() ? std::string() : it->second;
}

}  // namespace

velmora::Result<Receipt> verifyLeaseEvidence(const Request& original, ByteView payload,
                                             const std::optional<Request>& via, const Signed& receipt,
                                             const std::string& pin, const std::string& root,
                                             const std::string& network, const std::string& actor,
                                             const std::string& key) {
    VM_TRY_ASSIGN(Command c, historicalEffectCommand(original, root, network, actor, key));
    Receipt out;
    // The payload goes unchecked on this path; verifyContinuationLease compares its hash with the
    // command's before calling.
    if (!via) {
        VM_TRY(VerifyReceipt(receipt, pin, c, requestHash(original), out));
        return out;
    }
    VM_TRY_ASSIGN(Command q, historicalEffectCommand(*via, root, network, actor, key));
    // Rebuilt from original in canonical form, so q.PayloadHash matches only when via was signed
    // over this very request.
    const std::string query = json::canonical(RecoveryQuery{1, original});
    if (q.Action != "security.result.read" || q.Target != c.Target || q.Resource != c.Resource || q.ID == c.ID ||
        q.PayloadHash != Hash(query) || c.PayloadHash != Hash(payload))
        return reject("lease_recovery_binding");
    VM_TRY(VerifyReceipt(receipt, pin, q, requestHash(*via), out));
    return out;
}

Status verifyContinuationLease(const ContinuationLease& record, const std::string& ownerKey,
                               const std::string& network, const std::map<std::string, std::string>& pins) {
    if (record.Version != 1 || !isID(record.Task) || !isID(record.ID) ||
        (record.Stage != "intent" && record.Stage != "result"))
        return reject("continuation_record_invalid");
    const std::string authorKey = pinned(pins, record.Author);
    VM_TRY_ASSIGN(Command c, historicalEffectCommand(record.LeaseRequest, ownerKey, network, record.Author, authorKey));
    // The receiver is the signed command's target, so its pin can be looked up only once the
    // request has been opened.
    const std::string receiver = pinned(pins, c.Target);
    if (!Decode(receiver, 32)) return reject("continuation_receiver_not_pinned");

    // json::Strict fills change midway through the condition, so the tests of its fields must stay
    // after it, and change.Task must be tested before it is dereferenced.
    WriterChange change;
    const bool leaseOK = c.Action == "security.writer.acquire" && Hash(record.LeasePayload) == c.PayloadHash &&
                         json::Strict(record.LeasePayload, change).ok() && change.Version == 2 && change.Task &&
                         taskFenceOK(*change.Task) && change.TTL >= kMinWriterTTL &&
                         change.TTL <= kMaxWriterTTL && writerOK(change.Expected);
    if (!leaseOK) return reject("continuation_lease_invalid");
    const TaskFence& fence = *change.Task;
    if (fence.Task != record.Task || fence.Conversation != record.Conversation ||
        std::find(fence.Resources.begin(), fence.Resources.end(), c.Resource) == fence.Resources.end())
        return reject("continuation_scope_mismatch");

    VM_TRY_ASSIGN(Receipt receipt, verifyLeaseEvidence(record.LeaseRequest, asBytes(record.LeasePayload),
                                                       record.LeaseVia, record.LeaseReceipt, receiver, ownerKey,
                                                       network, record.Author, authorKey));
    const Outcome& o = receipt.Outcome;
    TaskWriterCommit commit;
    // A lease committed at time t ends at t + TTL, so t in [Issued, Expires) gives this half-open
    // window. With Issued 5000, Expires 5030 and TTL 30, an end of 5030 to 5059 passes.
    const bool receiptOK = receipt.PolicyRevision <= kMaxSafeInteger && o.State == "completed" &&
                           o.Code == "writer_committed" && o.Payload &&
                           json::Strict(asText(*o.Payload), commit).ok() && writerOK(commit.Writer) &&
                           commit.Writer.Subject == record.Author && commit.Writer.Epoch == c.Epoch &&
                           taskFenceHash(commit.Task) == taskFenceHash(fence) &&
                           commit.Writer.Expires >= c.Issued + change.TTL &&
                           commit.Writer.Expires < c.Expires + change.TTL;
    if (!receiptOK) return reject("continuation_lease_receipt_invalid");
    return {};
}

}  // namespace velmora::security
