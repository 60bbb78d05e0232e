/*
 * Checks credentials against a policy, reduces them to a reference and clears the buffers that
 * held them. referenceFor reads the policy and hands over to ReferenceForCredentials, which runs
 * ValidateIdentity before it hashes, so a reference is produced only for keys that fit the
 * policy's device. ValidatePolicy works from the other side, comparing a stored reference with the
 * policy without needing the keys. Loading and hashing both pass through plain text, which is
 * wiped before the result is returned.
 */
#include "security/halvesk/credentials.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/crypto/base64.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "security/halvesk/private_file.h"
#include "security/halvesk/profile_folder.h"
#include "security/halvesk/secret_json.h"

namespace velmora::halvesk {
namespace {

using security::LocalPolicy;

// A base64 Ed25519 private key whose second half is the public key of its first half.
bool consistentKey(const SecureBytes& key, ByteView wantedPublic = {}) {
    if (key.size() != 64) return false;
    auto derived = Ed25519Key::fromSeed(key.view().first(32));
    if (!derived) return false;
    ByteView pub = key.view().subspan(32);
    bool ok = constantTimeEqual(derived->publicKey(), pub);
    // With no wanted key this comparison is skipped, as for the owner key, which is checked only
    // against itself.
    if (!wantedPublic.empty()) ok = ok && constantTimeEqual(pub, wantedPublic);
    derived->wipe();
    return ok;
}

SecureBytes decodeSecret(std::string_view text, long wanted, bool& ok) {
    auto decoded = Decode(text, wanted);
    ok = decoded.ok();
    return ok ? SecureBytes(std::move(*decoded)) : SecureBytes();
}

}  // namespace

void wipeCredentialBytes(std::string& s) {
    if (s.capacity() == 0) return;
    // Growing to the existing capacity does not reallocate, so the wipe also reaches bytes left
    // behind by a longer earlier value.
    s.resize(s.capacity());
    velmora::wipe(s.data(), s.size());
    s.clear();
}

void wipeCredentialBytes(Bytes& b) {
    b.resize(b.capacity());
    velmora::wipe(b);
}

Credentials& Credentials::operator=(const Credentials& o) {
    if (this != &o) {
        // Assigning a longer text may reallocate and free the old buffer with the key still in it,
        // so the wipe comes first. The self-check keeps that wipe from destroying the source.
        wipe();
        Owner = o.Owner;
        Device = o.Device;
        Journal = o.Journal;
    }
    return *this;
}

Credentials::Credentials(Credentials&& o) noexcept
    : Owner(std::move(o.Owner)), Device(std::move(o.Device)), Journal(std::move(o.Journal)) {
    // A moved-from string may still hold its characters, for instance when a short text is stored
    // inside the object itself.
    o.wipe();
}

Credentials& Credentials::operator=(Credentials&& o) noexcept {
    if (this != &o) {
        wipe();
        Owner = std::move(o.Owner);
        Device = std::move(o.Device);
        Journal = std::move(o.Journal);
        o.wipe();
    }
    return *this;
}

void Credentials::wipe() {
    wipeCredentialBytes(Owner);
    wipeCredentialBytes(Device);
    wipeCredentialBytes(Journal);
}

Status Credentials::ValidateIdentity(std::string_view deviceKey) const {
    bool ok = false;
    SecureBytes device = decodeSecret(Device, 64, ok);
    if (!ok) return reject("protected_credentials_invalid");
    auto wantedPublic = Decode(deviceKey, 32);
    // A policy key that does not decode to 32 bytes is reported as a mismatch too.
    if (!wantedPublic || !consistentKey(device, *wantedPublic)) return reject("protected_credentials_device_mismatch");
    device.clear();

    SecureBytes journal = decodeSecret(Journal, 32, ok);
    journal.clear();
    if (!ok) return reject("protected_credentials_invalid");

    if (!Owner.empty()) {
        SecureBytes owner = decodeSecret(Owner, 64, ok);
        if (!ok || !consistentKey(owner)) return reject("protected_credentials_invalid");
    }
    return {};
}

Result<Credentials> parseCredentials(std::string_view raw, std::size_t maxBytes) {
    Credentials out;
    VM_TRY(strictSecret(raw, out, maxBytes, kPrivateFileTokens));
    return out;
}

Status CredentialReference::ValidatePolicy(const LocalPolicy& policy) const {
    Bytes digest;
    // Encoding the decoded digest again admits only lower-case hex: "AB" decodes to the same byte
    // as "ab" but comes back as "ab" and fails the comparison.
    bool ok = policy.Validate().ok() && Version == 1 && Kind == kReferenceKind && Device == policy.Device &&
              DeviceKey == policy.DeviceKey && Digest.size() == 64 && hexDecode(Digest, digest) &&
              digest.size() == 32 && hexLower(digest) == Digest;
    if (!ok) return reject("protected_credentials_reference_invalid");
    return {};
}

Result<CredentialReference> ReferenceForCredentials(const LocalPolicy& policy, const Credentials& credentials) {
    if (!policy.Validate()) return reject("protected_credentials_policy");
    VM_TRY(credentials.ValidateIdentity(policy.DeviceKey));
    // The owner field is hashed even when empty, so the same device and journal keys give
    // different digests with and without an owner.
    std::string text = json::canonical(credentials);
    std::string digest = Hash(text);
    wipeCredentialBytes(text);
    return CredentialReference{1, std::string(kReferenceKind), policy.Device, policy.DeviceKey, digest};
}

Result<LocalPolicy> readProfilePolicy(const std::string& directory) {
    LocalPolicy policy;
    VM_TRY(readPrivate(profilePath(directory, kPolicyFile), policy));
    return policy;
}

Result<CredentialReference> referenceFor(const std::string& directory, const Credentials& credentials) {
    auto policy = readProfilePolicy(directory);
    if (!policy || !policy->Validate()) return reject("protected_credentials_policy");
    return ReferenceForCredentials(*policy, credentials);
}

Status noPlainCredentials(const std::string& directory) {
    struct stat st {};
    std::string path = profilePath(directory, kCredentialsFile);
    // lstat does not follow links, so a dangling symbolic link under this name is refused too. So
    // is any error other than a missing file, because absence is then not proven.
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return reject("protected_credentials_plaintext_conflict");
    return {};
}

Result<Credentials> loadPlainCredentials(const std::string& directory, const LocalPolicy& policy) {
    auto raw = readPrivateBytes(profilePath(directory, kCredentialsFile));
    if (!raw) return raw.error();
    auto credentials = parseCredentials(asText(raw->view()), kPrivateFileMax);
    // Cleared before the parse result is looked at, so that a malformed file does not leave its
    // text in this buffer either.
    raw->clear();
    if (!credentials) return credentials.error();
    VM_TRY(credentials->ValidateIdentity(policy.DeviceKey));
    // Moving avoids a second copy of the keys.
    return std::move(*credentials);
}

}  // namespace velmora::halvesk
