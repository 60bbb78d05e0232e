/*
 * Exercises the state records against files in the fixture's directory and in raw form. The tests
 * write through the same cipher and additional data, then change one input at a time, so that each
 * expected code points at a single cause. Damage to well-formed input has to surface as an
 * authentication failure, and malformed input as an invalid record.
 */
#include "security/halvesk/state_record.h"

#include "base/crypto/base64.h"
#include "base/crypto/random.h"
#include "security/halvesk/profile_fixture.h"

namespace velmora::halvesk {
namespace {

using testing::ProfileTest;
using testing::readAllText;
using testing::writeText;

struct Secret {
    std::string Name;
    std::string Token;
};
VM_JSON_RECORD(Secret, VM_FIELD("name", Name), VM_FIELD("token", Token))

constexpr std::string_view kLabel = "velmora-test-record-v1|";

class StateRecordTest : public ProfileTest {
protected:
    // Dereferences the result unchecked, so the fixture's credentials must hold a journal key that
    // decodes.
    Gcm cipher() const { return *stateCipher(keys_.credentials()); }
    std::string aad() const { return stateAad(kLabel, {"device-1", "origin"}); }
};

TEST_F(StateRecordTest, RoundTrip) {
    std::string p = path("account-owner.enc");
    ASSERT_TRUE(writeStateRecord(p, cipher(), aad(), Secret{"owner", "top-secret-token"}).ok());
    // Searches the stored text for the token, which shows that the plaintext does not reach the
    // file.
    EXPECT_EQ(readAllText(p).find("top-secret-token"), std::string::npos);
    Secret back;
    ASSERT_TRUE(readStateRecord(p, cipher(), aad(), back).ok());
    EXPECT_EQ(back.Name, "owner");
    EXPECT_EQ(back.Token, "top-secret-token");
    EXPECT_EQ(aad(), "velmora-test-record-v1|device-1|origin");
}

TEST_F(StateRecordTest, FreshNonceForEveryWrite) {
    std::string a = path("a.enc"), b = path("b.enc");
    // Plaintext, cipher and additional data are equal in both writes, so only the nonce can make
    // the stored data differ.
    ASSERT_TRUE(writeStateRecord(a, cipher(), aad(), Secret{"same", "same"}).ok());
    ASSERT_TRUE(writeStateRecord(b, cipher(), aad(), Secret{"same", "same"}).ok());
    MemoryVault va, vb;
    ASSERT_TRUE(readPrivate(a, va).ok());
    ASSERT_TRUE(readPrivate(b, vb).ok());
    EXPECT_NE(va.Nonce, vb.Nonce);
    EXPECT_NE(va.Data, vb.Data);
}

TEST_F(StateRecordTest, TamperingAndWrongContext) {
    std::string p = path("state.enc");
    ASSERT_TRUE(writeStateRecord(p, cipher(), aad(), Secret{"n", "t"}).ok());
    MemoryVault vault;
    ASSERT_TRUE(readPrivate(p, vault).ok());
    Secret out;

    // Any flipped bit of the sealed bytes, tag included.
    Bytes sealed = *Decode(vault.Data, -1);
    // The first, middle and last byte are each changed in a fresh copy. The tag follows the
    // ciphertext, so the last index falls in the tag.
    for (std::size_t i : {std::size_t(0), sealed.size() / 2, sealed.size() - 1}) {
        Bytes changed = sealed;
        changed[i] ^= 0x01;
        ASSERT_TRUE(privateJSON(path("tampered.enc"), MemoryVault{vault.Nonce, base64Encode(changed)}).ok());
        EXPECT_EQ(readStateRecord(path("tampered.enc"), cipher(), aad(), out).code(), "state_record_auth") << i;
    }
    Bytes nonce = *Decode(vault.Nonce, 12);
    // The nonce is still 12 bytes long, so it passes the length check and fails only when the
    // cipher opens the record.
    nonce[0] ^= 0x80;
    ASSERT_TRUE(privateJSON(path("nonce.enc"), MemoryVault{base64Encode(nonce), vault.Data}).ok());
    EXPECT_EQ(readStateRecord(path("nonce.enc"), cipher(), aad(), out).code(), "state_record_auth");

    // The file is intact from here on; first a binding field, then the label, then the key differs
    // from the one used for sealing.
    EXPECT_EQ(readStateRecord(p, cipher(), stateAad(kLabel, {"device-2", "origin"}), out).code(), "state_record_auth");
    EXPECT_EQ(readStateRecord(p, cipher(), stateAad("velmora-other-record-v1|", {"device-1", "origin"}), out).code(),
              "state_record_auth");
    Gcm other = *stateCipher(base64Encode(randomBytes(32)));
    EXPECT_EQ(readStateRecord(p, other, aad(), out).code(), "state_record_auth");

    // Eleven bytes is one short of the nonce size, so decoding refuses it before the cipher runs.
    ASSERT_TRUE(privateJSON(path("short.enc"), MemoryVault{base64Encode(Bytes(11, 1)), vault.Data}).ok());
    EXPECT_EQ(readStateRecord(path("short.enc"), cipher(), aad(), out).code(), "state_record_invalid");
    // Written as plain text because base64Encode could not produce this data value.
    writeText(path("loose.enc"), R"({"nonce":")" + vault.Nonce + R"(","data":"not base64!"})");
    EXPECT_EQ(readStateRecord(path("loose.enc"), cipher(), aad(), out).code(), "state_record_invalid");
    EXPECT_EQ(readStateRecord(path("missing.enc"), cipher(), aad(), out).code(), "os_not_found");
}

TEST_F(StateRecordTest, StateKeyNeedsAThirtyTwoByteJournalKey) {
    // Both keys are valid base64 of the wrong length: 31 bytes here, and three bytes for "AAAA"
    // below.
    EXPECT_EQ(stateCipher(base64Encode(randomBytes(31))).code(), "invalid_encoding");
    EXPECT_EQ(stateCipher("AAAA").code(), "invalid_encoding");
    // The state key is not the journal key itself.
    Gcm raw = *gcm(keys_.journal);
    Bytes sealed = sealRaw(raw, aad(), asBytes(std::string_view("x")));
    EXPECT_FALSE(openRaw(cipher(), aad(), sealed).has_value());
}

TEST_F(StateRecordTest, RawForm) {
    Bytes sealed = sealRaw(cipher(), aad(), asBytes(std::string_view("vault state")));
    // Nonce, the 11 characters of "vault state" and the tag add up to 39 bytes.
    ASSERT_EQ(sealed.size(), 12u + 11u + 16u);
    auto back = openRaw(cipher(), aad(), sealed);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(asText(back->view()), "vault state");
    // Index 5 lies within the leading nonce.
    sealed[5] ^= 1;
    EXPECT_FALSE(openRaw(cipher(), aad(), sealed).has_value());
    // One byte below the 28-byte minimum, so it is refused by size alone.
    EXPECT_FALSE(openRaw(cipher(), aad(), Bytes(27, 0)).has_value());
}

}  // namespace
}  // namespace velmora::halvesk
