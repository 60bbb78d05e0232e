// The ledger's guarded entries outside the engine's command road: creating a profile's ledger for
// its first policy, and auditing an existing one against the policy before the caller's commit.
// The engine's two account-owner operations (UnusedInstallationPolicy, CommitUnusedAccountPolicy)
// are declared with the engine and defined beside these.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "security/journal.h"
#include "security/policy.h"
#include "security/upgrade_records.h"

namespace velmora::security {

using LedgerApply = std::function<Status()>;

struct LedgerAudit {
    std::uint64_t Sequence = 0;   // rows in the journal
    std::int64_t Unresolved = 0;  // attempts without outcome not covered by an upgrade record
    std::int64_t ArchivedUnknown = 0;
    bool Ready = false;  // Unresolved is 0
};

// Creates the ledger folder dir holding the identity and policy rows of policy, then runs apply
// with the journal open and locked, and returns apply's result. The rows are written in a fresh
// folder beside dir and moved into place only once they are durable, so a failure leaves either
// no dir or a complete one. Codes: "fresh_ledger_context" (no apply, key not 32 bytes),
// "fresh_ledger_existing" (dir exists or cannot be made), and those of the policy and the journal.
// io writes the rows (tests fail it).
Status WithFreshLedger(const std::string& dir, ByteView key, const LocalPolicy& policy, const LedgerApply& apply,
                       const JournalIO& io = durableJournalIO());

// Opens the existing ledger, requires it to agree with policy and to hold no attempt without
// outcome, then runs apply with the journal open. Codes: "audit_callback_required",
// "audit_existing_ledger_required", "audit_policy_disagreement", "audit_unresolved_actions", and
// those of the policy and the journal.
Status WithAuditedLedger(const std::string& dir, ByteView key, const LocalPolicy& policy, const LedgerApply& apply);

// The audit behind WithAuditedLedger. Without apply it only reports, counting the attempts that
// upgrade records in dir account for (archived checks them); initialOnly requires a journal of
// exactly its two first rows ("audit_initial_only").
velmora::Result<LedgerAudit> auditLedgerBound(const std::string& dir, ByteView key, const LocalPolicy& policy,
                                              const LedgerApply& apply, bool initialOnly,
                                              const ArchivedRequestCheck& archived = {});

// The existing ledger in dir, open, when it agrees with policy's device, key, revision and hash.
velmora::Result<std::unique_ptr<Journal>> openAuditedJournal(const std::string& dir, ByteView key,
                                                             const LocalPolicy& policy);

// "network-" followed by a canonical decimal account id from 1 to 2^53 - 1.
bool accountNetworkKey(const std::string& key);

}  // namespace velmora::security
