/*
 * Binds credentials in a real profile folder and inspects the journal this leaves. A first binding
 * creates the ledger and writes the reference file; a later one audits the ledger already there.
 * Some tests delete the reference after the first binding, so that the next one meets an existing
 * ledger and has to write the reference again to succeed. Refused bindings are checked by their
 * code and by the reference still being absent.
 */
#include "security/halvesk/journal_ledger.h"

#include <unistd.h>

#include "base/crypto/hash.h"
#include "security/halvesk/profile_fixture.h"
#include "security/journal.h"

namespace velmora::halvesk {
namespace {

using testing::ProfileTest;
using testing::readAllText;

class JournalLedgerTest : public ProfileTest {
protected:
    std::string ledger() const { return path(kLedgerDir); }
    std::string ref() const { return path(kReferenceFile); }

    // Journals an attempt of a command, as the engine does before its handler runs.
    void journalAttempt() {
        auto journal = security::openJournal(ledger(), keys_.journal);
        ASSERT_TRUE(journal.ok()) << journal.code();
        // No outcome record is appended after it, which is what makes the action unresolved for
        // the audit.
        security::JournalRecord attempt;
        attempt.Kind = "attempt";
        attempt.ID = security::actionKey("installation-1", "console-1", "command-0000000001");
        attempt.Digest = Hash("request");
        ASSERT_TRUE((*journal)->append(attempt).ok());
        // A journal left open would make the next binding fail with journal_in_use instead.
        ASSERT_TRUE((*journal)->Close().ok());
    }
};

TEST_F(JournalLedgerTest, FirstBindingWritesTheIdentityAndPolicyRows) {
    ASSERT_TRUE(BindProtectedCredentials(dir_, keys_.credentials()).ok());
    auto journal = security::openJournal(ledger(), keys_.journal);
    ASSERT_TRUE(journal.ok()) << journal.code();
    // One identity row and one policy row; the binding journals nothing else.
    EXPECT_EQ((*journal)->state().seq, 2u);
    EXPECT_EQ((*journal)->state().device, "device-1");
    EXPECT_EQ((*journal)->state().keyID, keys_.devicePublic());
    EXPECT_EQ((*journal)->state().revision, 1u);
    EXPECT_EQ((*journal)->state().policyHash, security::policyHash(policy_));
    ASSERT_TRUE((*journal)->Close().ok());
    EXPECT_TRUE(ReadProtectedReference(dir_).ok());

    // The profile, ledger included, still passes the walk.
    EXPECT_TRUE(validateProfileDirectoryPending(dir_, "").ok());
}

TEST_F(JournalLedgerTest, RepeatedBindingAuditsTheLedgerAndWritesNothing) {
    ASSERT_TRUE(BindProtectedCredentials(dir_, keys_.credentials()).ok());
    std::string log = readAllText(ledger() + "/actions.log");
    std::string text = readAllText(ref());
    // The reference is still in place here, unlike in the tests below that unlink it first.
    ASSERT_TRUE(BindProtectedCredentials(dir_, keys_.credentials()).ok());
    EXPECT_EQ(readAllText(ledger() + "/actions.log"), log);
    EXPECT_EQ(readAllText(ref()), text);
}

TEST_F(JournalLedgerTest, AnUnresolvedAttemptBlocksBinding) {
    ASSERT_TRUE(BindProtectedCredentials(dir_, keys_.credentials()).ok());
    ::unlink(ref().c_str());
    journalAttempt();
    EXPECT_EQ(BindProtectedCredentials(dir_, keys_.credentials()).code(), "audit_unresolved_actions");
    EXPECT_NE(::access(ref().c_str(), F_OK), 0);
    // The audit closed the journal again.
    auto journal = security::openJournal(ledger(), keys_.journal);
    EXPECT_TRUE(journal.ok()) << journal.code();
}

TEST_F(JournalLedgerTest, LedgerMustBelongToThisPolicyAndKey) {
    ASSERT_TRUE(BindProtectedCredentials(dir_, keys_.credentials()).ok());
    ::unlink(ref().c_str());

    // Another journal key cannot open the rows.
    Credentials otherJournal = keys_.credentials();
    // Still a well-formed 32-byte key, so it gets past the form check and fails on authenticating
    // the existing rows.
    otherJournal.Journal = base64Encode(randomBytes(32));
    EXPECT_EQ(BindProtectedCredentials(dir_, otherJournal).code(), "journal_auth_failed");

    // A policy the journal never recorded.
    auto raised = policy_;
    raised.Revision = 2;
    // The binding reads the policy from the folder, so the ledger's recorded revision 1 now faces
    // revision 2.
    ASSERT_TRUE(privateJSON(path(kPolicyFile), raised).ok());
    EXPECT_EQ(BindProtectedCredentials(dir_, keys_.credentials()).code(), "audit_policy_disagreement");
    ASSERT_TRUE(privateJSON(path(kPolicyFile), policy_).ok());

    // Held by a serving broker.
    auto held = security::openJournal(ledger(), keys_.journal);
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(BindProtectedCredentials(dir_, keys_.credentials()).code(), "journal_in_use");
    ASSERT_TRUE((*held)->Close().ok());
    EXPECT_NE(::access(ref().c_str(), F_OK), 0);

    // With the original key and policy back and the journal released, binding succeeds, so the
    // refusals left the ledger usable.
    ASSERT_TRUE(BindProtectedCredentials(dir_, keys_.credentials()).ok());
}

TEST_F(JournalLedgerTest, AnEmptyLedgerFolderIsNoLedger) {
    ASSERT_EQ(::mkdir(ledger().c_str(), 0700), 0);
    // The folder's presence is enough to select the audited path, so an empty one is refused and
    // not filled as a fresh ledger.
    EXPECT_EQ(BindProtectedCredentials(dir_, keys_.credentials()).code(), "audit_existing_ledger_required");
    EXPECT_NE(::access(ref().c_str(), F_OK), 0);
}

TEST_F(JournalLedgerTest, EntryPreconditions) {
    JournalLedger l;
    auto apply = [] { return Status{}; };
    EXPECT_EQ(l.withFreshLedger(ledger(), Bytes(16, 1), policy_, apply).code(), "fresh_ledger_context");
    EXPECT_EQ(l.withFreshLedger(ledger(), keys_.journal, policy_, nullptr).code(), "fresh_ledger_context");
    // Both refusals come before the ledger folder is created.
    EXPECT_NE(::access(ledger().c_str(), F_OK), 0);
    // There is no ledger yet, so this code shows that the callback is judged before the ledger's
    // existence.
    EXPECT_EQ(l.withAuditedLedger(ledger(), keys_.journal, policy_, nullptr).code(), "audit_callback_required");
    ASSERT_TRUE(l.withFreshLedger(ledger(), keys_.journal, policy_, apply).ok());
    EXPECT_EQ(l.withFreshLedger(ledger(), keys_.journal, policy_, apply).code(), "fresh_ledger_existing");
    EXPECT_EQ(l.withAuditedLedger(ledger(), Bytes(16, 1), policy_, apply).code(), "invalid_journal_key");
    // A callback's error comes back as is, and the journal is closed after it.
    EXPECT_EQ(l.withAuditedLedger(ledger(), keys_.journal, policy_, [] { return Status(reject("callback")); }).code(),
              "callback");
    // Would answer journal_in_use if the failed callback above had left the journal open.
    EXPECT_TRUE(l.withAuditedLedger(ledger(), keys_.journal, policy_, apply).ok());
}

}  // namespace
}  // namespace velmora::halvesk
