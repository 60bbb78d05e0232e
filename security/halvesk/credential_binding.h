// Pinning the credential reference of a protected profile, once, together with its ledger; and
// reading the pinned reference back.
#pragma once

#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "security/halvesk/credentials.h"
#include "security/policy.h"

namespace velmora::halvesk {

// The two ledger entries the binding runs its commit under. Each runs apply once, while the
// journal is open and locked, and returns apply's result.
class CredentialLedger {
public:
    using Apply = std::function<Status()>;
    virtual ~CredentialLedger() = default;
    // Creates the ledger folder for this policy (identity and policy rows), then runs apply.
    virtual Status withFreshLedger(const std::string& dir, ByteView journalKey, const security::LocalPolicy& policy,
                                   const Apply& apply) = 0;
    // Opens the existing ledger with this key, requires it to agree with the policy and to
    // hold no action without an outcome, then runs apply.
    virtual Status withAuditedLedger(const std::string& dir, ByteView journalKey,
                                     const security::LocalPolicy& policy, const Apply& apply) = 0;
};

// Checks the profile, refuses plain credentials, computes the reference of these credentials
// and commits it under the ledger: a fresh ledger when the ledger folder is missing, else an
// audit of the existing one. A repeated binding with the same credentials writes nothing.
Status BindProtectedCredentials(const std::string& directory, const Credentials& credentials,
                                CredentialLedger& ledger);

// Writes credentials.ref.json when it is missing; otherwise it must equal wanted, else
// "protected_credentials_reference_conflict".
Status commitCredentialReference(const std::string& directory, const CredentialReference& wanted);

// Publishes a finished temporary file under path by a hard link, which never replaces an
// existing file, then removes the temporary name. OS codes.
Status commitCredentialFile(const std::string& temporary, const std::string& path);

// The pinned reference, checked against the profile and its policy. Codes of the profile walk,
// "protected_credentials_plaintext_conflict", "protected_credentials_reference_missing" and
// "protected_credentials_reference_invalid".
Result<CredentialReference> ReadProtectedReference(const std::string& directory);

}  // namespace velmora::halvesk
