// The credential binding's ledger entries, through the ledger bootstrap: a fresh ledger holds the
// identity and policy rows of this policy before the commit runs; an existing one must open with
// this key, agree with this policy and hold no attempt without its outcome.
#pragma once

#include "security/halvesk/credential_binding.h"

namespace velmora::halvesk {

class JournalLedger : public CredentialLedger {
public:
    // Codes "fresh_ledger_context", "fresh_ledger_existing", the policy's and the journal's.
    Status withFreshLedger(const std::string& dir, ByteView journalKey, const security::LocalPolicy& policy,
                           const Apply& apply) override;
    // Codes "audit_callback_required", "audit_existing_ledger_required", "audit_policy_disagreement",
    // "audit_unresolved_actions", the policy's and the journal's.
    Status withAuditedLedger(const std::string& dir, ByteView journalKey, const security::LocalPolicy& policy,
                             const Apply& apply) override;
};

// BindProtectedCredentials under the profile's own journal.
Status BindProtectedCredentials(const std::string& directory, const Credentials& credentials);

}  // namespace velmora::halvesk
