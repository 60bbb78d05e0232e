// The owner credentials (owner, device and journal keys) and the credential reference that a
// protected profile pins: the device, its public key and the digest of the exact credentials.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/json/record.h"
#include "base/result.h"
#include "security/policy.h"

namespace velmora::halvesk {

inline constexpr std::string_view kReferenceKind = "os-vault-v1";

// Three standard base64 texts: owner and device Ed25519 private keys (seed then public key,
// 64 bytes; the owner key may be empty) and the 32-byte journal key. Wiped when they go.
struct Credentials {
    std::string Owner;
    std::string Device;
    std::string Journal;

    Credentials() = default;
    Credentials(std::string owner, std::string device, std::string journal)
        : Owner(std::move(owner)), Device(std::move(device)), Journal(std::move(journal)) {}
    Credentials(const Credentials&) = default;
    Credentials& operator=(const Credentials&);
    Credentials(Credentials&&) noexcept;
    Credentials& operator=(Credentials&&) noexcept;
    ~Credentials() { wipe(); }
    void wipe();

    // Checks the keys against the policy's device key (standard base64 of 32 bytes). Codes
    // "protected_credentials_invalid" and "protected_credentials_device_mismatch".
    Status ValidateIdentity(std::string_view deviceKey) const;
};
VM_JSON_RECORD(Credentials, VM_FIELD("owner", Owner), VM_FIELD("device", Device), VM_FIELD("journal", Journal))

// Zeroes the bytes in place (the spare capacity too) and empties the buffer.
void wipeCredentialBytes(std::string& s);
void wipeCredentialBytes(Bytes& b);

// A Credentials record read strictly from raw text (the credentials line or credentials.json);
// the generic tree is wiped. The caller wipes raw. Codes of the strict reader.
Result<Credentials> parseCredentials(std::string_view raw, std::size_t maxBytes);

struct CredentialReference {
    std::int64_t Version = 0;
    std::string Kind;
    std::string Device;
    std::string DeviceKey;
    std::string Digest;

    bool operator==(const CredentialReference&) const = default;
    // Whether a stored reference fits the policy; else "protected_credentials_reference_invalid".
    Status ValidatePolicy(const security::LocalPolicy& policy) const;
};
VM_JSON_RECORD(CredentialReference, VM_FIELD("version", Version), VM_FIELD("kind", Kind), VM_FIELD("device", Device),
               VM_FIELD("device_key", DeviceKey), VM_FIELD("digest", Digest))

// The reference these credentials produce under this policy. Codes
// "protected_credentials_policy" and those of ValidateIdentity.
Result<CredentialReference> ReferenceForCredentials(const security::LocalPolicy& policy,
                                                    const Credentials& credentials);

// policy.json of the profile, read privately and strictly; the reader's codes pass through.
Result<security::LocalPolicy> readProfilePolicy(const std::string& directory);

// ReferenceForCredentials against the profile's policy.json; a policy that cannot be read or is
// invalid gives "protected_credentials_policy".
Result<CredentialReference> referenceFor(const std::string& directory, const Credentials& credentials);

// Refuses a profile holding credentials.json: "protected_credentials_plaintext_conflict".
Status noPlainCredentials(const std::string& directory);

// The plain credentials of an unprotected profile: credentials.json read privately, checked
// against the policy's device key (a key of another device is refused here, at open) and
// wiped from every buffer but the record. Read errors pass through; a malformed record gives
// the strict reader's code.
Result<Credentials> loadPlainCredentials(const std::string& directory, const security::LocalPolicy& policy);

}  // namespace velmora::halvesk
