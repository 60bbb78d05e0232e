// Evidence that a task's author held a network's managed writer lease on some device: the
// owner-signed acquire request, its payload, and the device receipt that answered it, or that
// answered a recovery read of it. Checked without the clock, the journal or the policy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "security/envelope.h"
#include "security/journal_records.h"

namespace velmora::security {

// Re-opens original (and via, when present) under root and key for network and actor; via must
// be a distinct "security.result.read" of original on the same target and resource, and payload
// the acquire's ("lease_recovery_binding"). The receipt must answer via when given, else original
// ("receipt_context_mismatch"); its outcome is not examined. Codes of historicalEffectCommand and
// VerifyReceipt pass through.
velmora::Result<Receipt> verifyLeaseEvidence(const Request& original, ByteView payload,
                                             const std::optional<Request>& via, const Signed& receipt,
                                             const std::string& pin, const std::string& root,
                                             const std::string& network, const std::string& actor,
                                             const std::string& key);

// The lease part of a task continuation record, as the continuation check reads it.
struct ContinuationLease {
    std::int64_t Version = 0;
    std::string Task;
    std::string Conversation;
    std::string ID;
    std::string Stage;  // "intent" or "result"
    std::string Author;
    Request LeaseRequest;
    std::string LeasePayload;
    std::optional<Request> LeaseVia;
    Signed LeaseReceipt;
};

// The continuation's proof that its author held a task-bound lease naming its task and
// conversation. pins: member id to its pinned public key (standard base64); ownerKey and network:
// the store's. Codes: "continuation_record_invalid", "continuation_receiver_not_pinned",
// "continuation_lease_invalid", "continuation_scope_mismatch",
// "continuation_lease_receipt_invalid", and those of verifyLeaseEvidence.
Status verifyContinuationLease(const ContinuationLease& record, const std::string& ownerKey,
                               const std::string& network, const std::map<std::string, std::string>& pins);

}  // namespace velmora::security
