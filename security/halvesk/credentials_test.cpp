/*
 * Checks the credential record from several sides: its identity against a policy's device key, the
 * reference derived from policy and credentials, and the strict reading of its text from a string
 * or the profile folder. The table tests start from a valid value, apply the case's change and
 * compare the code, where an empty code means accepted. Keys are random, so expected texts are
 * built from them. The folder tests take one file through successive states, so the order of their
 * steps matters.
 */
#include "security/halvesk/credentials.h"

#include <functional>

#include "base/crypto/hash.h"
#include "security/halvesk/profile_fixture.h"

namespace velmora::halvesk {
namespace {

using testing::Keys;
using testing::policyFor;
using testing::privateKeyText;
using testing::ProfileTest;
using testing::writeText;

// Removes the trailing '=' characters and nothing else, so the text still spells the same bytes
// but is no longer strict base64. A 64-byte key goes from 88 characters to 86, a 32-byte one from
// 44 to 43.
std::string withoutPadding(std::string s) {
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

// A 64-byte key whose public half belongs to another seed.
std::string mismatchedKey(const Ed25519Key& a, const Ed25519Key& b) {
    // The length is right at 32 + 32 bytes, so a length check passes and the refusal has to come
    // from comparing the public half with the seed's own.
    Bytes k(a.seed().begin(), a.seed().end());
    k.insert(k.end(), b.publicKey().begin(), b.publicKey().end());
    return base64Encode(k);
}

// In these cases a device text that does not decode to 64 bytes gives the invalid code, while a
// well-formed key that does not fit the policy key gives the mismatch code. Bad journal and owner
// values give the invalid code.
TEST(CredentialsIdentity, Codes) {
    Keys keys;
    Keys other;
    const std::string deviceKey = keys.devicePublic();
    struct Case {
        const char* name;
        std::function<void(Credentials&, std::string&)> change;
        const char* code;
    };
    // An owner may be empty, but one that is present must hold a full key. The 31-byte journal
    // encodes to 44 characters just as a 32-byte one does, so comparing text lengths would not
    // catch it.
    const std::vector<Case> cases = {
        {"valid", [](Credentials&, std::string&) {}, ""},
        {"empty owner", [](Credentials& c, std::string&) { c.Owner.clear(); }, ""},
        // The device is judged before the journal and owner keys are looked at.
        {"device of another policy",
         [&](Credentials& c, std::string&) {
             c.Device = privateKeyText(other.device);
             // Neither value can pass, so a check that began with the journal or owner would
             // answer protected_credentials_invalid instead.
             c.Journal = "bad";
             c.Owner = "bad";
         },
         "protected_credentials_device_mismatch"},
        {"policy key not base64", [](Credentials&, std::string& k) { k = "not-a-key"; },
         "protected_credentials_device_mismatch"},
        {"device halves disagree",
         [&](Credentials& c, std::string&) { c.Device = mismatchedKey(other.device, keys.device); },
         "protected_credentials_device_mismatch"},
        {"device 63 bytes", [](Credentials& c, std::string&) { c.Device = base64Encode(Bytes(63, 1)); },
         "protected_credentials_invalid"},
        {"device seed only",
         [&](Credentials& c, std::string&) { c.Device = base64Encode(keys.device.seed()); },
         "protected_credentials_invalid"},
        {"device without padding",
         [](Credentials& c, std::string&) { c.Device = withoutPadding(c.Device); }, "protected_credentials_invalid"},
        {"device with a stray character", [](Credentials& c, std::string&) { c.Device += "A"; },
         "protected_credentials_invalid"},
        {"journal 31 bytes", [](Credentials& c, std::string&) { c.Journal = base64Encode(Bytes(31, 2)); },
         "protected_credentials_invalid"},
        {"journal without padding",
         [](Credentials& c, std::string&) { c.Journal = withoutPadding(c.Journal); }, "protected_credentials_invalid"},
        {"owner 63 bytes", [](Credentials& c, std::string&) { c.Owner = base64Encode(Bytes(63, 3)); },
         "protected_credentials_invalid"},
        {"owner halves disagree",
         [&](Credentials& c, std::string&) { c.Owner = mismatchedKey(keys.owner, other.owner); },
         "protected_credentials_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Credentials creds = keys.credentials();
        // A copy, because a case may overwrite the policy key and the later cases need the real
        // one.
        std::string key = deviceKey;
        c.change(creds, key);
        EXPECT_EQ(creds.ValidateIdentity(key).code(), c.code);
    }
}

// The expected text is put together by hand in the order owner, device, journal with no spaces, so
// a change of field order or spacing in the canonical form shows up as a different digest.
TEST(CredentialsReference, DigestOfTheExactCredentialsText) {
    Keys keys;
    auto policy = policyFor(keys);
    Credentials creds = keys.credentials();
    auto ref = ReferenceForCredentials(policy, creds);
    ASSERT_TRUE(ref.ok()) << ref.code();
    std::string text = R"({"owner":")" + creds.Owner + R"(","device":")" + creds.Device + R"(","journal":")" +
                       creds.Journal + R"("})";
    EXPECT_EQ(ref->Digest, Hash(text));
    EXPECT_EQ(ref->Version, 1);
    EXPECT_EQ(ref->Kind, "os-vault-v1");
    EXPECT_EQ(ref->Device, "device-1");
    EXPECT_EQ(ref->DeviceKey, keys.devicePublic());
    EXPECT_EQ(json::canonical(*ref), R"({"version":1,"kind":"os-vault-v1","device":"device-1","device_key":")" +
                                         keys.devicePublic() + R"(","digest":")" + ref->Digest + R"("})");

    // An empty owner is written as an empty string, not left out.
    creds.Owner.clear();
    EXPECT_EQ(ReferenceForCredentials(policy, creds)->Digest,
              Hash(R"({"owner":"","device":")" + creds.Device + R"(","journal":")" + creds.Journal + R"("})"));

    // The same credentials were accepted just above, so the refusal comes from the policy's
    // revision 0 alone.
    policy.Revision = 0;
    EXPECT_EQ(ReferenceForCredentials(policy, creds).code(), "protected_credentials_policy");
}

TEST(CredentialsReference, ValidatePolicy) {
    Keys keys;
    const auto policy = policyFor(keys);
    // One good reference is built from real keys and copied for each case. The refusals share one
    // code, so the case name in the trace is what tells them apart.
    const CredentialReference good = *ReferenceForCredentials(policy, keys.credentials());
    struct Case {
        const char* name;
        std::function<void(CredentialReference&)> change;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"valid", [](CredentialReference&) {}, true},
        {"upper-case digest",
         [](CredentialReference& r) {
             for (auto& ch : r.Digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         },
         false},
        {"short digest", [](CredentialReference& r) { r.Digest.pop_back(); }, false},
        {"digest not hex", [](CredentialReference& r) { r.Digest[0] = 'g'; }, false},
        {"version 2", [](CredentialReference& r) { r.Version = 2; }, false},
        {"other kind", [](CredentialReference& r) { r.Kind = "os-vault-v2"; }, false},
        {"other device", [](CredentialReference& r) { r.Device = "device-2"; }, false},
        {"other device key", [&](CredentialReference& r) { r.DeviceKey = Keys().devicePublic(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CredentialReference r = good;
        c.change(r);
        EXPECT_EQ(r.ValidatePolicy(policy).code(), c.ok ? "" : "protected_credentials_reference_invalid");
    }
}

TEST(CredentialsText, StrictRecord) {
    Keys keys;
    Credentials creds = keys.credentials();
    std::string line = json::canonical(creds);
    auto back = parseCredentials(line, 4096);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->Device, creds.Device);
    EXPECT_EQ(parseCredentials(R"({"owner":"","device":"","journal":"","extra":""})", 4096).code(), "invalid_schema");
    EXPECT_EQ(parseCredentials(R"({"owner":"","owner":""})", 4096).code(), "duplicate_or_invalid_key");
    // The record is 257 bytes long: 88 each for owner and device, 44 for journal and 37 of names
    // and punctuation. Over the byte limit the code is invalid_json, not json_limits.
    EXPECT_EQ(parseCredentials(line, 100).code(), "invalid_json");
}

TEST(CredentialsWipe, MovedAndWipedBuffers) {
    Keys keys;
    Credentials a = keys.credentials();
    Credentials b = std::move(a);
    EXPECT_TRUE(a.Owner.empty() && a.Device.empty() && a.Journal.empty());
    EXPECT_FALSE(b.Device.empty());
    std::string s = b.Device;
    const char* data = s.data();
    // Taken before the wipe, since the loop below must cover the buffer's whole capacity and the
    // string's size is 0 by then.
    std::size_t cap = s.capacity();
    wipeCredentialBytes(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.data(), data);  // wiped in place, not reallocated
    for (std::size_t i = 0; i < cap; ++i) EXPECT_EQ(data[i], 0) << i;
}

class PlainCredentialsTest : public ProfileTest {};

TEST_F(PlainCredentialsTest, ReadPrivatelyAndCheckedAgainstThePolicy) {
    ASSERT_TRUE(privateJSON(path(kCredentialsFile), keys_.credentials()).ok());
    auto creds = loadPlainCredentials(dir_, policy_);
    ASSERT_TRUE(creds.ok()) << creds.code();
    EXPECT_EQ(creds->Journal, keys_.credentials().Journal);

    // Keys of another device are refused when the profile opens.
    Keys other;
    Credentials foreign = keys_.credentials();
    foreign.Device = privateKeyText(other.device);
    ASSERT_TRUE(privateJSON(path(kCredentialsFile), foreign).ok());
    EXPECT_EQ(loadPlainCredentials(dir_, policy_).code(), "protected_credentials_device_mismatch");

    ::chmod(path(kCredentialsFile).c_str(), 0640);
    // The file still holds the foreign device key, so this code shows that the mode is judged
    // before the contents.
    EXPECT_EQ(loadPlainCredentials(dir_, policy_).code(), "private_file_required");
    ::unlink(path(kCredentialsFile).c_str());
    EXPECT_EQ(loadPlainCredentials(dir_, policy_).code(), "os_not_found");
    writeText(path(kCredentialsFile), R"({"owner":"","device":1})");
    EXPECT_EQ(loadPlainCredentials(dir_, policy_).code(), "invalid_schema");
}

TEST_F(PlainCredentialsTest, PolicyThroughThePrivateRead) {
    auto policy = readProfilePolicy(dir_);
    ASSERT_TRUE(policy.ok());
    EXPECT_EQ(json::canonical(*policy), json::canonical(policy_));
    EXPECT_TRUE(referenceFor(dir_, keys_.credentials()).ok());

    ::chmod(path(kPolicyFile).c_str(), 0644);
    EXPECT_EQ(readProfilePolicy(dir_).code(), "private_file_required");
    // readProfilePolicy passes on the file's own code, while referenceFor answers with the policy
    // code, both here and for the invalid policy below.
    EXPECT_EQ(referenceFor(dir_, keys_.credentials()).code(), "protected_credentials_policy");
    ::chmod(path(kPolicyFile).c_str(), 0600);
    auto invalid = policy_;
    invalid.Version = 2;
    ASSERT_TRUE(privateJSON(path(kPolicyFile), invalid).ok());
    EXPECT_EQ(referenceFor(dir_, keys_.credentials()).code(), "protected_credentials_policy");
}

TEST_F(PlainCredentialsTest, NoPlainCredentials) {
    EXPECT_TRUE(noPlainCredentials(dir_).ok());
    // The link points nowhere, so following it would look like an absent file; the entry itself
    // already counts as a conflict.
    ASSERT_EQ(::symlink("/nonexistent", path(kCredentialsFile).c_str()), 0);
    EXPECT_EQ(noPlainCredentials(dir_).code(), "protected_credentials_plaintext_conflict");
}

}  // namespace
}  // namespace velmora::halvesk
