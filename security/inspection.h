// Result inspection: a signed "security.result.inspect" query names an earlier request, and the
// answering device's receipt for the query reports what became of it. These checks re-open the
// original long after its window closed, check a query before it is used, and turn a complete
// inspection into the verified, context-only view of the original's outcome. All are pure.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/json/record.h"
#include "base/result.h"
#include "security/envelope.h"
#include "security/policy.h"

namespace velmora::security {

inline constexpr std::size_t kMaxInspectionPayload = 65536;

// The payload of an inspection query and of a result read: the request asked about.
struct RecoveryQuery {
    std::int64_t Version = 0;
    Request Original;
};
VM_JSON_RECORD(RecoveryQuery, VM_FIELD("version", Version), VM_FIELD("original", Original))

// What an inspection verifiably says about the original command. It authorises nothing.
struct InspectionView {
    std::int64_t Version = 0;
    std::string Network;
    std::string Receiver;   // the device that answered: the query's target
    std::string Inspector;  // the query's subject
    std::string QueryID;
    std::string QueryHash;
    std::string OriginalSubject;
    std::string OriginalID;
    std::string OriginalHash;
    std::string State;  // "completed", "failed" or "unknown"
    std::string Code;
    std::string PayloadHash;
    std::int64_t PayloadSize = 0;
    bool ReceiptVerified = false;
    bool NeedsReceiverCheck = false;
    bool ContextOnly = false;
    bool CanRetry = false;
    bool CurrentStateVerified = false;
    bool ExecutionAuthorized = false;
    bool EffectHistoryComplete = false;
};
VM_JSON_RECORD(InspectionView, VM_FIELD("version", Version), VM_FIELD("network", Network),
               VM_FIELD("receiver", Receiver), VM_FIELD("inspector", Inspector), VM_FIELD("query_id", QueryID),
               VM_FIELD("query_hash", QueryHash), VM_FIELD("original_subject", OriginalSubject),
               VM_FIELD("original_id", OriginalID), VM_FIELD("original_hash", OriginalHash),
               VM_FIELD("state", State), VM_FIELD("code", Code), VM_FIELD("payload_hash", PayloadHash),
               VM_FIELD("payload_size", PayloadSize), VM_FIELD("receipt_verified", ReceiptVerified),
               VM_FIELD("needs_receiver_check", NeedsReceiverCheck), VM_FIELD("context_only", ContextOnly),
               VM_FIELD("can_retry", CanRetry), VM_FIELD("current_state_verified", CurrentStateVerified),
               VM_FIELD("execution_authorized", ExecutionAuthorized),
               VM_FIELD("effect_history_complete", EffectHistoryComplete))

// Re-opens original r under p's owner key for the network of current, the command that refers to
// it (only its network, id, subject, target, action and resource count). Windows are checked
// against each other, never against the clock. The original command and its request hash, with
// no policy hash. "recovery_network_denied", "recovery_original_denied", openSigned's codes.
Result<Verified> archivedRequest(const Request& r, const LocalPolicy& p, const Command& current);

// Checks an inspection query of original: signed under root for network by author with key, an
// inspect command whose payload is exactly the RecoveryQuery of original, and an original that
// re-opens against it. "inspection_action_denied", "inspection_original_mismatch", and the codes
// of historicalEffectCommand and archivedRequest.
Status inspectionQuery(const Request& query, ByteView payload, const Request& original, const std::string& root,
                       const std::string& network, const std::string& author, const std::string& key);

// Checks a complete inspection: the query under ownerRoot, the original against it, and the
// answering device's receipt (receiverKey) for the query. "inspection_action_denied",
// "inspection_original_mismatch", "invalid_inspection_outcome", and the codes of openSigned,
// historicalEffectCommand, archivedRequest and VerifyReceipt.
Result<InspectionView> VerifyInspection(const Signed& receipt, const std::string& receiverKey,
                                        const std::string& ownerRoot, const Request& query, ByteView payload,
                                        const Request& original);

}  // namespace velmora::security
