/*
 * Pins one reference per profile and checks it again on later use. BindProtectedCredentials
 * validates the folder and the credentials first and only then enters the ledger, which calls back
 * into commitCredentialReference; that either publishes the reference through commitCredentialFile
 * or compares the stored one. ReadProtectedReference repeats the folder checks but needs no
 * credentials, as it holds the reference against the policy alone.
 */
#include "security/halvesk/credential_binding.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto/base64.h"
#include "base/fs/file.h"
#include "security/halvesk/private_file.h"
#include "security/halvesk/profile_folder.h"
#include "security/internal/private_path.h"

namespace velmora::halvesk {

using privatepath::osError;
using security::LocalPolicy;

Status commitCredentialFile(const std::string& temporary, const std::string& path) {
    if (::link(temporary.c_str(), path.c_str()) != 0) return osError(errno);
    // Between the link and this unlink the file has two names; afterwards its link count is back
    // to one. The directory sync comes last so that it covers both the new name and the removal.
    if (::unlink(temporary.c_str()) != 0) return osError(errno);
    if (!fs::fsyncDir(fs::parentOf(path))) return osError(errno);
    return {};
}

Status commitCredentialReference(const std::string& directory, const CredentialReference& wanted) {
    std::string path = profilePath(directory, kReferenceFile);
    auto raw = readPrivateBytes(path);
    if (!raw) {
        // Only a missing file leads to a write. Any other read error is returned, so an unreadable
        // reference is not taken for an absent one.
        if (!privatepath::isNotFound(raw.error())) return raw.error();
        std::string temporary = path + std::string(kPendingSuffix);
        VM_TRY(writePrivateTemporary(temporary, asBytes(json::canonical(wanted))));
        return commitCredentialFile(temporary, path);
    }
    CredentialReference stored;
    if (!json::strictJSONLimits(asText(raw->view()), stored, kPrivateFileMax, kPrivateFileTokens) ||
        !(stored == wanted))
        return reject("protected_credentials_reference_conflict");
    return {};
}

Status BindProtectedCredentials(const std::string& directory, const Credentials& credentials,
                                CredentialLedger& ledger) {
    VM_TRY(validateProfileDirectoryPending(directory, ""));
    VM_TRY(noPlainCredentials(directory));
    VM_TRY_ASSIGN(CredentialReference wanted, referenceFor(directory, credentials));
    auto policy = readProfilePolicy(directory);
    if (!policy) return reject("protected_credentials_policy");

    auto decoded = Decode(credentials.Journal, 32);
    if (!decoded) return decoded.error();
    SecureBytes journalKey(std::move(*decoded));

    // Runs inside the ledger call below, while directory and wanted, captured by reference, are
    // still alive.
    auto apply = [&] { return commitCredentialReference(directory, wanted); };
    std::string ledgerDir = profilePath(directory, kLedgerDir);
    struct stat st {};
    if (::lstat(ledgerDir.c_str(), &st) != 0) {
        if (errno != ENOENT) return osError(errno);
        return ledger.withFreshLedger(ledgerDir, journalKey, *policy, apply);
    }
    // A folder left by a binding that stopped before the reference was written also comes here;
    // apply then finds the reference missing and writes it.
    return ledger.withAuditedLedger(ledgerDir, journalKey, *policy, apply);
}

Result<CredentialReference> ReadProtectedReference(const std::string& directory) {
    VM_TRY(validateProfileDirectoryPending(directory, ""));
    VM_TRY(noPlainCredentials(directory));
    auto raw = readPrivateBytes(profilePath(directory, kReferenceFile));
    if (!raw) return reject("protected_credentials_reference_missing");
    CredentialReference reference;
    if (!json::strictJSONLimits(asText(raw->view()), reference, kPrivateFileMax, kPrivateFileTokens) ||
        reference.Version != 1 || reference.Kind != kReferenceKind)
        return reject("protected_credentials_reference_invalid");
    auto policy = readProfilePolicy(directory);
    if (!policy || !reference.ValidatePolicy(*policy)) return reject("protected_credentials_reference_invalid");
    return reference;
}

}  // namespace velmora::halvesk
