// Encrypted state records ("*.enc"): AES-256-GCM under the state key, a fresh nonce per write,
// and the record's kind label and binding fields as additional data.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/gcm.h"
#include "base/json/record.h"
#include "security/halvesk/private_file.h"

namespace velmora::halvesk {

struct Credentials;

// The stored JSON form: standard base64 of the 12-byte nonce and of ciphertext plus tag.
struct MemoryVault {
    std::string Nonce;
    std::string Data;
};
VM_JSON_RECORD(MemoryVault, VM_FIELD("nonce", Nonce), VM_FIELD("data", Data))

// The 24-byte label the state key is derived under.
inline constexpr std::string_view kStateKeyLabel = "velmora-device-state-v1:";
static_assert(kStateKeyLabel.size() == 24);

// HMAC-SHA256 of the label under the credentials' 32-byte journal key, as an AES-256-GCM
// cipher. The journal key's decoding error is returned.
Result<Gcm> stateCipher(const Credentials& credentials);
Result<Gcm> stateCipher(std::string_view journalKey);

// A record's additional data: its kind label (ending in "|") followed by its binding fields
// joined by "|".
std::string stateAad(std::string_view label, std::initializer_list<std::string_view> fields);

// Seals plaintext and writes the MemoryVault object with privateJSON.
Status sealStateRecord(const std::string& path, const Gcm& cipher, std::string_view aad, ByteView plaintext);
// Reads the MemoryVault with readPrivate and opens it. readPrivate's codes pass through; a
// nonce that is not 12 bytes or data that is not base64 gives "state_record_invalid"; a record
// that fails authentication (tampered, other key, other additional data) "state_record_auth".
Result<SecureBytes> openStateRecord(const std::string& path, const Gcm& cipher, std::string_view aad);

template <class T>
Status writeStateRecord(const std::string& path, const Gcm& cipher, std::string_view aad, const T& value) {
    std::string text = json::canonical(value);
    Status s = sealStateRecord(path, cipher, aad, asBytes(text));
    wipe(text);
    return s;
}

// openStateRecord, then the strict reader over the plaintext.
template <class T>
Status readStateRecord(const std::string& path, const Gcm& cipher, std::string_view aad, T& out) {
    auto plain = openStateRecord(path, cipher, aad);
    if (!plain) return plain.error();
    return strictSecret(asText(plain->view()), out, kPrivateFileMax, kPrivateFileTokens);
}

// The raw stored form: the 12-byte nonce directly followed by the sealed bytes.
Bytes sealRaw(const Gcm& cipher, std::string_view aad, ByteView plaintext);
std::optional<SecureBytes> openRaw(const Gcm& cipher, std::string_view aad, ByteView raw);

}  // namespace velmora::halvesk
