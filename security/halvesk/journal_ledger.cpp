/*
 * Forwards both ledger entries unchanged to the ledger bootstrap and offers a binding call whose
 * caller need not supply a ledger.
 */
#include "security/halvesk/journal_ledger.h"

#include "security/ledger_bootstrap.h"

namespace velmora::halvesk {

Status JournalLedger::withFreshLedger(const std::string& dir, ByteView journalKey,
                                      const security::LocalPolicy& policy, const Apply& apply) {
    return security::WithFreshLedger(dir, journalKey, policy, apply);
}

Status JournalLedger::withAuditedLedger(const std::string& dir, ByteView journalKey,
                                        const security::LocalPolicy& policy, const Apply& apply) {
    return security::WithAuditedLedger(dir, journalKey, policy, apply);
}

Status BindProtectedCredentials(const std::string& directory, const Credentials& credentials) {
    // Passing the ledger selects the three-argument overload; the object declares no fields and
    // lives just for this call.
    JournalLedger ledger;
    return BindProtectedCredentials(directory, credentials, ledger);
}

}  // namespace velmora::halvesk
