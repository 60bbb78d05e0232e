/*
 * Opens a profile in one of two ways and closes it in a fixed order. OpenExisting serves a folder
 * without a credential reference, openProtected one whose loaded credentials match its reference,
 * and both end in attachProfile.
 */
#include "security/halvesk/session/profile.h"

#include <sys/stat.h>

#include <cerrno>

#include "security/halvesk/credential_binding.h"
#include "security/halvesk/profile_folder.h"

namespace velmora::halvesk {

// Dereferences the server at once, so it must not be null; attachProfile checks that first.
Profile::Profile(std::unique_ptr<broker::Server> server, SessionOptions options)
    : broker_(std::move(server)), session_(*broker_, options) {}

Profile::~Profile() { Close(); }

void Profile::Close() {
    std::call_once(once_, [this] {
        // The session and its broker tasks use the server, so they finish before it closes.
        session_.Close();
        session_.waitForBrokerTasks();
        if (stopMemory) stopMemory();
        broker_->Close();
    });
}

Result<std::unique_ptr<Profile>> attachProfile(std::unique_ptr<broker::Server> server, SessionOptions options) {
    if (!server) return reject("halvesk_missing");
    return std::make_unique<Profile>(std::move(server), options);
}

Result<std::unique_ptr<Profile>> OpenExisting(const std::string& directory, broker::Providers providers,
                                              SessionOptions options) {
    VM_TRY(validateProfileDirectoryPending(directory, ""));
    struct stat st {};
    const std::string reference = profilePath(directory, kReferenceFile);
    // Only a clear "no such file" counts as unprotected. Any other lstat failure also refuses,
    // since the reference might exist.
    if (::lstat(reference.c_str(), &st) == 0 || errno != ENOENT) return reject("protected_credentials_require_vault");
    VM_TRY_ASSIGN(auto server, broker::Server::Open(directory, std::move(providers)));
    return attachProfile(std::move(server), options);
}

Result<std::unique_ptr<Profile>> openProtected(const std::string& directory, const CredentialLoader& load,
                                               const ServerOpener& open, SessionOptions options) {
    if (!load) return reject("protected_credentials_vault_missing");
    VM_TRY_ASSIGN(CredentialReference pinned, ReadProtectedReference(directory));
    VM_TRY_ASSIGN(Credentials credentials, load(pinned));
    VM_TRY_ASSIGN(CredentialReference actual, referenceFor(directory, credentials));
    // Compared before open is called, so credentials that do not belong to this folder never reach
    // the broker.
    if (!(actual == pinned)) return reject("protected_credentials_reference_conflict");
    if (!open) return reject("halvesk_missing");
    VM_TRY_ASSIGN(auto server, open(directory, credentials));
    return attachProfile(std::move(server), options);
}

}  // namespace velmora::halvesk
