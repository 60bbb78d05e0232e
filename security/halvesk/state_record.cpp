/*
 * Derives a state cipher from a journal key and uses it to seal and open records in two forms. The
 * file form travels through privateJSON and readPrivate as base64 text, while the raw form is one
 * byte string with the nonce in front. Both draw a random nonce per seal, and a record opens only
 * under the cipher and additional data it was sealed with.
 */
#include "security/halvesk/state_record.h"

#include "base/crypto/base64.h"
#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "security/halvesk/credentials.h"

namespace velmora::halvesk {

Result<Gcm> stateCipher(std::string_view journalKey) {
    auto decoded = Decode(journalKey, 32);
    if (!decoded) return decoded.error();
    SecureBytes key(std::move(*decoded));
    Digest derived = hmacSha256(key, asBytes(kStateKeyLabel));
    auto cipher = gcm(derived);
    // The digest must last until gcm has taken the key, so it is wiped here, on success and
    // failure alike.
    wipe(derived.data(), derived.size());
    return cipher;
}

Result<Gcm> stateCipher(const Credentials& credentials) { return stateCipher(credentials.Journal); }

std::string stateAad(std::string_view label, std::initializer_list<std::string_view> fields) {
    std::string out(label);
    bool first = true;
    for (auto f : fields) {
        if (!first) out += '|';
        first = false;
        out += f;
    }
    return out;
}

Status sealStateRecord(const std::string& path, const Gcm& cipher, std::string_view aad, ByteView plaintext) {
    Bytes nonce = randomBytes(Gcm::kNonceSize);
    MemoryVault vault{base64Encode(nonce), base64Encode(cipher.seal(nonce, plaintext, asBytes(aad)))};
    return privateJSON(path, vault);
}

Result<SecureBytes> openStateRecord(const std::string& path, const Gcm& cipher, std::string_view aad) {
    MemoryVault vault;
    VM_TRY(readPrivate(path, vault));
    auto nonce = Decode(vault.Nonce, static_cast<long>(Gcm::kNonceSize));
    // The sealed length varies with the plaintext, so unlike the nonce no exact size is asked for.
    auto sealed = Decode(vault.Data, -1);
    if (!nonce || !sealed) return reject("state_record_invalid");
    auto plain = cipher.open(*nonce, *sealed, asBytes(aad));
    if (!plain) return reject("state_record_auth");
    return SecureBytes(std::move(*plain));
}

Bytes sealRaw(const Gcm& cipher, std::string_view aad, ByteView plaintext) {
    Bytes out = randomBytes(Gcm::kNonceSize);
    Bytes sealed = cipher.seal(out, plaintext, asBytes(aad));
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

std::optional<SecureBytes> openRaw(const Gcm& cipher, std::string_view aad, ByteView raw) {
    // An empty plaintext gives the shortest valid form, 12 + 16 = 28 bytes. The check also keeps
    // first and subspan inside raw.
    if (raw.size() < Gcm::kNonceSize + Gcm::kTagSize) return std::nullopt;
    auto plain = cipher.open(raw.first(Gcm::kNonceSize), raw.subspan(Gcm::kNonceSize), asBytes(aad));
    if (!plain) return std::nullopt;
    return SecureBytes(std::move(*plain));
}

}  // namespace velmora::halvesk
