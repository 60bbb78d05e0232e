/*
 * Runs the binding against a real profile folder, with a fake ledger in place of the journal. Most
 * tests bind once to pin a reference, then change the credentials, the policy or the files and
 * expect a particular refusal code. The fake's counters show whether a refusal came before the
 * ledger was entered or from within it. Its fresh entry creates the ledger folder, so a second
 * binding in the same test takes the audited road.
 */
#include "security/halvesk/credential_binding.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "security/halvesk/profile_fixture.h"
#include "security/halvesk/state_record.h"
#include "security/internal/private_path.h"

namespace velmora::halvesk {
namespace {

using testing::Keys;
using testing::privateKeyText;
using testing::ProfileTest;
using testing::readAllText;
using testing::writeText;

// Stands in for the journal's ledger entries: records the calls, makes the folder on the fresh
// road and refuses the audit while an attempt is open.
class FakeLedger : public CredentialLedger {
public:
    Status withFreshLedger(const std::string& dir, ByteView key, const security::LocalPolicy& policy,
                           const Apply& apply) override {
        ++fresh;
        seen(dir, key, policy);
        // BindProtectedCredentials chooses its road by whether this folder exists, so without it a
        // repeated binding would count as fresh again.
        VM_TRY(privatepath::makePrivateDir(dir));
        return apply();
    }
    Status withAuditedLedger(const std::string& dir, ByteView key, const security::LocalPolicy& policy,
                             const Apply& apply) override {
        ++audited;
        seen(dir, key, policy);
        // Returning before apply is what keeps the reference unwritten when the audit fails.
        if (unresolved) return reject("audit_unresolved_actions");
        return apply();
    }

    int fresh = 0;
    int audited = 0;
    bool unresolved = false;
    std::string lastDir;
    Bytes lastKey;
    std::uint64_t lastRevision = 0;

private:
    void seen(const std::string& d, ByteView k, const security::LocalPolicy& p) {
        lastDir = d;
        // The bytes are copied because the view points into the caller's key buffer, which is gone
        // once the binding returns.
        lastKey.assign(k.begin(), k.end());
        lastRevision = p.Revision;
    }
};

class BindingTest : public ProfileTest {
protected:
    std::string ref() const { return path(kReferenceFile); }
    // One ledger serves the whole test, so its counts add up over all the bindings made there.
    FakeLedger ledger_;
};

TEST_F(BindingTest, FirstBindingMakesTheLedgerAndPinsTheReference) {
    ASSERT_TRUE(BindProtectedCredentials(dir_, keys_.credentials(), ledger_).ok());
    EXPECT_EQ(ledger_.fresh, 1);
    EXPECT_EQ(ledger_.audited, 0);
    EXPECT_EQ(ledger_.lastDir, path(kLedgerDir));
    EXPECT_EQ(ledger_.lastKey, keys_.journal);
    EXPECT_EQ(ledger_.lastRevision, 1u);

    auto wanted = ReferenceForCredentials(policy_, keys_.credentials());
    EXPECT_EQ(readAllText(ref()), json::canonical(*wanted));
    struct stat st {};
    ASSERT_EQ(::lstat(ref().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The hard link raises the count to 2 and removing the temporary name brings it back to 1, so
    // this shows that the publishing was finished.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_NE(::access((ref() + ".new").c_str(), F_OK), 0);

    auto read = ReadProtectedReference(dir_);
    ASSERT_TRUE(read.ok()) << read.code();
    EXPECT_EQ(*read, *wanted);
}

TEST_F(BindingTest, BindingTwiceIsANoOpThatStillAudits) {
    ASSERT_TRUE(BindProtectedCredentials(dir_, keys_.credentials(), ledger_).ok());
    struct stat before {};
    ASSERT_EQ(::lstat(ref().c_str(), &before), 0);
    std::string text = readAllText(ref());

    ASSERT_TRUE(BindProtectedCredentials(dir_, keys_.credentials(), ledger_).ok());
    EXPECT_EQ(ledger_.audited, 1);
    struct stat after {};
    ASSERT_EQ(::lstat(ref().c_str(), &after), 0);
    // The same inode means that the file was not replaced, and the unchanged time that it was not
    // rewritten in place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(readAllText(ref()), text);
}

TEST_F(BindingTest, OtherKeysConflictWithThePinnedReference) {
    ASSERT_TRUE(BindProtectedCredentials(dir_, keys_.credentials(), ledger_).ok());
    std::string text = readAllText(ref());

    // Each variation below passes ValidateIdentity, since the device key still fits the policy.
    // The refusal comes only from the changed digest, inside the audited ledger call.
    Credentials journalOnly = keys_.credentials();
    journalOnly.Journal = base64Encode(randomBytes(32));
    EXPECT_EQ(BindProtectedCredentials(dir_, journalOnly, ledger_).code(), "protected_credentials_reference_conflict");

    Credentials otherOwner = keys_.credentials();
    // A fresh key pair is consistent in itself, and the owner key is not compared with the policy.
    otherOwner.Owner = privateKeyText(Ed25519Key::generate());
    EXPECT_EQ(BindProtectedCredentials(dir_, otherOwner, ledger_).code(), "protected_credentials_reference_conflict");

    Credentials noOwner = keys_.credentials();
    // An empty owner is allowed, but it still changes the canonical text that is hashed.
    noOwner.Owner.clear();
    EXPECT_EQ(BindProtectedCredentials(dir_, noOwner, ledger_).code(), "protected_credentials_reference_conflict");
    EXPECT_EQ(readAllText(ref()), text);

    // A stored reference that does not read strictly is a conflict too.
    ::unlink(ref().c_str());
    // Without its last character the JSON object is left unclosed, so the strict reader fails
    // before any field is compared.
    writeText(ref(), text.substr(0, text.size() - 1));
    EXPECT_EQ(BindProtectedCredentials(dir_, keys_.credentials(), ledger_).code(),
              "protected_credentials_reference_conflict");
}

TEST_F(BindingTest, AnotherDevicesKeysAreRefusedBeforeTheLedger) {
    Credentials foreign = keys_.credentials();
    // The new pair is well formed, which gives the mismatch code rather than the one for invalid
    // credentials. The check runs while the wanted reference is computed, ahead of either ledger
    // entry.
    foreign.Device = privateKeyText(Ed25519Key::generate());
    EXPECT_EQ(BindProtectedCredentials(dir_, foreign, ledger_).code(), "protected_credentials_device_mismatch");
    EXPECT_EQ(ledger_.fresh + ledger_.audited, 0);
}

TEST_F(BindingTest, AnUnresolvedAttemptBlocksBinding) {
    // The folder is made by hand, without a reference in it, to send the very first binding down
    // the audited road.
    ASSERT_TRUE(privatepath::makePrivateDir(path(kLedgerDir)).ok());
    ledger_.unresolved = true;
    EXPECT_EQ(BindProtectedCredentials(dir_, keys_.credentials(), ledger_).code(), "audit_unresolved_actions");
    EXPECT_EQ(ledger_.audited, 1);
    EXPECT_NE(::access(ref().c_str(), F_OK), 0);
}

TEST_F(BindingTest, PlainCredentialsBlockEveryProtectedUse) {
    ASSERT_TRUE(BindProtectedCredentials(dir_, keys_.credentials(), ledger_).ok());
    // The plain file is added after a successful binding, so an already pinned reference does not
    // excuse it, neither for binding nor for reading.
    ASSERT_TRUE(privateJSON(path(kCredentialsFile), keys_.credentials()).ok());
    EXPECT_EQ(BindProtectedCredentials(dir_, keys_.credentials(), ledger_).code(),
              "protected_credentials_plaintext_conflict");
    EXPECT_EQ(ReadProtectedReference(dir_).code(), "protected_credentials_plaintext_conflict");
}

TEST_F(BindingTest, TheProfileIsWalkedFirst) {
    // This is the temporary name that commitCredentialReference itself uses, as an interrupted
    // binding would leave it.
    writeText(ref() + ".new", "{}");
    EXPECT_EQ(BindProtectedCredentials(dir_, keys_.credentials(), ledger_).code(), "owner_profile_pending");
    EXPECT_EQ(ReadProtectedReference(dir_).code(), "owner_profile_pending");
    ::unlink((ref() + ".new").c_str());

    writeText(path("policy.json.new"), "{}");
    EXPECT_EQ(BindProtectedCredentials(dir_, keys_.credentials(), ledger_).code(), "owner_profile_pending");
    ::unlink(path("policy.json.new").c_str());

    // The alias leads to the same valid profile, so it is the symbolic link itself that is
    // refused.
    std::string alias = root_ + "/alias";
    ASSERT_EQ(::symlink(dir_.c_str(), alias.c_str()), 0);
    EXPECT_EQ(BindProtectedCredentials(alias, keys_.credentials(), ledger_).code(), "owner_profile_path");

    ::chmod(path(kPolicyFile).c_str(), 0644);
    EXPECT_EQ(BindProtectedCredentials(dir_, keys_.credentials(), ledger_).code(), "owner_profile_acl_broad");
    // Covers every binding attempted in this test: none of them got as far as the ledger.
    EXPECT_EQ(ledger_.fresh + ledger_.audited, 0);
}

TEST_F(BindingTest, ReadProtectedReferenceRefusals) {
    EXPECT_EQ(ReadProtectedReference(dir_).code(), "protected_credentials_reference_missing");
    ASSERT_TRUE(BindProtectedCredentials(dir_, keys_.credentials(), ledger_).ok());
    std::string text = readAllText(ref());
    CredentialReference stored = *ReferenceForCredentials(policy_, keys_.credentials());

    auto rewrite = [&](const CredentialReference& r) {
        ::unlink(ref().c_str());
        writeText(ref(), json::canonical(r));
    };
    CredentialReference upper = stored;
    // Upper-case digits decode to the same 32 bytes, so only the comparison with the re-encoded
    // lower-case text catches them.
    for (auto& ch : upper.Digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    rewrite(upper);
    EXPECT_EQ(ReadProtectedReference(dir_).code(), "protected_credentials_reference_invalid");
    CredentialReference kind = stored;
    kind.Kind = "plain";
    rewrite(kind);
    EXPECT_EQ(ReadProtectedReference(dir_).code(), "protected_credentials_reference_invalid");
    // Putting the original reference back shows that the refusals came from the edited fields and
    // not from the rewriting.
    rewrite(stored);
    EXPECT_TRUE(ReadProtectedReference(dir_).ok());

    // The policy moved to another device: the pinned reference no longer fits.
    auto moved = policy_;
    // The device key stays the same; the differing device name alone is enough for ValidatePolicy
    // to refuse.
    moved.Device = "device-2";
    ASSERT_TRUE(privateJSON(path(kPolicyFile), moved).ok());
    EXPECT_EQ(ReadProtectedReference(dir_).code(), "protected_credentials_reference_invalid");
    ASSERT_TRUE(privateJSON(path(kPolicyFile), policy_).ok());

    ::chmod(ref().c_str(), 0604);
    // Mode 0604 lets others read the file. The profile walk reports this before the reference is
    // opened, hence a profile code and not a reference code.
    EXPECT_EQ(ReadProtectedReference(dir_).code(), "owner_profile_acl_broad");
}

TEST_F(BindingTest, PublishingNeverReplacesAFile) {
    writeText(ref(), "first");
    writeText(path("reference.tmp"), "second");
    // The link fails because the target exists, and the function returns before its unlink. Both
    // files therefore keep their names and contents.
    EXPECT_EQ(commitCredentialFile(path("reference.tmp"), ref()).code(), "os_exists");
    EXPECT_EQ(readAllText(ref()), "first");
    EXPECT_EQ(readAllText(path("reference.tmp")), "second");

    // A second binder that finds the temporary file of the first fails instead of interleaving.
    ::unlink(ref().c_str());
    writeText(ref() + ".new", "");
    CredentialReference wanted = *ReferenceForCredentials(policy_, keys_.credentials());
    // Called directly, because BindProtectedCredentials would already stop at the pending file
    // with "owner_profile_pending" and never reach the temporary write.
    EXPECT_EQ(commitCredentialReference(dir_, wanted).code(), "os_exists");
    EXPECT_NE(::access(ref().c_str(), F_OK), 0);
}

TEST_F(BindingTest, NoSecretLeftInTheClear) {
    Credentials creds = keys_.credentials();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(BindProtectedCredentials(dir_, creds, ledger_).ok());
    ASSERT_TRUE(ReadProtectedReference(dir_).ok());
    Gcm cipher = *stateCipher(creds);
    // Adds a file that was made from the owner key, so the search below also covers sealed state
    // and not just the reference.
    ASSERT_TRUE(sealStateRecord(path("account-owner.enc"), cipher, "velmora-test-v1|", asBytes(creds.Owner)).ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // The raw bytes are searched for as well as the base64 texts, since a key written in binary
    // would not match its encoded form.
    const std::string owner(asText(keys_.owner.seed()));
    const std::string device(asText(keys_.device.seed()));
    const std::string journal(asText(keys_.journal));
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
        if (!e.is_regular_file()) continue;
        std::string content = readAllText(e.path());
        // An empty entry would be found at offset 0 of every file, so the fixture has to supply
        // all three keys, the optional owner key included.
        for (const std::string& secret : {creds.Owner, creds.Device, creds.Journal, owner, device, journal})
            EXPECT_EQ(content.find(secret), std::string::npos) << e.path();
    }
}

}  // namespace
}  // namespace velmora::halvesk
