#include "security/halvesk/journal_ledger.h"

#include <sys/stat.h>

#include "base/fs/file.h"
#include "security/envelope.h"
#include "security/internal/private_path.h"
#include "security/journal.h"

namespace velmora::halvesk {
namespace {

// Runs apply with the journal open, then closes it; apply's result is returned.
Status applyThenClose(security::Journal& journal, const CredentialLedger::Apply& apply) {
    Status s = apply();
    (void)journal.Close();
    return s;
}

bool regularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Status JournalLedger::withFreshLedger(const std::string& dir, ByteView journalKey,
                                      const security::LocalPolicy& policy, const Apply& apply) {
    if (!apply || journalKey.size() != 32) return reject("fresh_ledger_context");
    VM_TRY(policy.Validate());
    if (!privatepath::makePrivateDir(dir)) return reject("fresh_ledger_existing");
    VM_TRY_ASSIGN(auto journal, security::openJournal(dir, journalKey));
    if (journal->state().seq != 0) {
        (void)journal->Close();
        return reject("fresh_ledger_existing");
    }
    Status recorded = journal->policy(policy, security::policyHash(policy));
    if (!recorded) {
        (void)journal->Close();
        return recorded;
    }
    return applyThenClose(*journal, apply);
}

Status JournalLedger::withAuditedLedger(const std::string& dir, ByteView journalKey,
                                        const security::LocalPolicy& policy, const Apply& apply) {
    if (!apply) return reject("audit_callback_required");
    VM_TRY(policy.Validate());
    if (!regularFile(fs::joinPath(dir, security::kJournalLockName)) ||
        !regularFile(fs::joinPath(dir, security::kJournalLogName)))
        return reject("audit_existing_ledger_required");
    VM_TRY_ASSIGN(auto journal, security::openJournal(dir, journalKey));
    const auto& state = journal->state();
    if (state.device != policy.Device || state.keyID != policy.DeviceKey || state.revision != policy.Revision ||
        state.policyHash != security::policyHash(policy)) {
        (void)journal->Close();
        return reject("audit_policy_disagreement");
    }
    for (const auto& [key, action] : state.states) {
        if (!action.Receipt) {
            (void)journal->Close();
            return reject("audit_unresolved_actions");
        }
    }
    return applyThenClose(*journal, apply);
}

Status BindProtectedCredentials(const std::string& directory, const Credentials& credentials) {
    JournalLedger ledger;
    return BindProtectedCredentials(directory, credentials, ledger);
}

}  // namespace velmora::halvesk
