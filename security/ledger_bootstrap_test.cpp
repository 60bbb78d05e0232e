/*
 * Runs the ledger functions and the engine's account operations on real files in scratch folders.
 * LedgerTest creates, breaks and audits a ledger directly, while AccountMoveTest puts an engine
 * over a policy file and a fresh ledger and rewrites that file to change the live policy. Refusals
 * are told apart by their code, and row counts, folder listings and callback counters show what
 * was or was not written. A journal has to be closed before the same ledger is opened again, so
 * the order of steps inside a test matters.
 */
#include "security/ledger_bootstrap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "security/engine.h"
#include "security/journal_test_support.h"
#include "security/testsupport/engine_fixture.h"

namespace velmora::security {
namespace {

namespace stdfs = std::filesystem;
using journaltest::ScratchDir;
using testsupport::Fixture;
using testsupport::kJournalKey;

const LedgerApply kNothing = [] { return Status{}; };

// Sorted because directory_iterator gives no fixed order. It throws when the folder is missing, so
// call it only on one that exists.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class LedgerTest : public ::testing::Test {
protected:
    ScratchDir dir;
    Fixture f;
    std::string ledger() const { return dir / "ledger"; }
    std::size_t rows() const { return journaltest::lines(journaltest::readFile(ledger() + "/actions.log")).size(); }

    // A ledger with one attempt and no outcome.
    void leaveAttemptOpen() {
        // j closes when it leaves scope, which frees the ledger for the test's next open. A failed
        // ASSERT here ends only this helper, not the test that called it.
        auto j = openJournal(ledger(), kJournalKey);
        ASSERT_TRUE(j.ok());
        ASSERT_TRUE((*j)->append(journaltest::attempt(actionKey("net-1", "console-1", "cmd-1"))).ok());
    }
};

TEST_F(LedgerTest, AFreshLedgerHoldsTheIdentityAndPolicyRowsAndIsLockedDuringApply) {
    int ran = 0;
    ASSERT_TRUE(WithFreshLedger(ledger(), kJournalKey, f.p, [&] {
                    ++ran;
                    // The ledger is already under its final name here, and the outer call still
                    // holds its lock.
                    EXPECT_EQ(openJournal(ledger(), kJournalKey).code(), "journal_in_use");
                    return Status{};
                }).ok());
    EXPECT_EQ(ran, 1);
    // A single entry shows that the temporary sibling was renamed, not copied and left behind.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"ledger"});
    EXPECT_EQ(entries(ledger()), (std::vector<std::string>{"actions.log", "state.lock"}));
    EXPECT_EQ(stdfs::status(ledger()).permissions() & stdfs::perms::all, stdfs::perms::owner_all);

    auto j = openJournal(ledger(), kJournalKey);
    ASSERT_TRUE(j.ok());
    const JournalState& s = (*j)->state();
    EXPECT_EQ(s.seq, 2u);
    EXPECT_EQ(s.device, f.p.Device);
    EXPECT_EQ(s.keyID, f.p.DeviceKey);
    EXPECT_EQ(s.revision, f.p.Revision);
    EXPECT_EQ(s.policyHash, policyHash(f.p));
    // The audits below open the same ledger and would find it in use without this close.
    ASSERT_TRUE((*j)->Close().ok());
    EXPECT_TRUE(WithAuditedLedger(ledger(), kJournalKey, f.p, kNothing).ok());
    // initialOnly passes because the journal has just its identity and policy rows and no action.
    EXPECT_TRUE(auditLedgerBound(ledger(), kJournalKey, f.p, kNothing, true).ok());
}

TEST_F(LedgerTest, AFreshLedgerIsRefusedBeforeAnythingIsTouched) {
    EXPECT_EQ(WithFreshLedger(ledger(), Bytes(16, 1), f.p, kNothing).code(), "fresh_ledger_context");
    EXPECT_EQ(WithFreshLedger(ledger(), kJournalKey, f.p, nullptr).code(), "fresh_ledger_context");
    LocalPolicy bad = f.p;
    // The policy is validated before any folder is made, so the code is the policy's own and the
    // listing below stays empty.
    bad.Version = 2;
    EXPECT_EQ(WithFreshLedger(ledger(), kJournalKey, bad, kNothing).code(), "invalid_local_policy");
    EXPECT_TRUE(entries(dir.path()).empty());
    // The missing parent gives ENOENT, which passes the check for an existing target; it is
    // mkdtemp that then fails.
    EXPECT_EQ(WithFreshLedger(dir / "missing/ledger", kJournalKey, f.p, kNothing).code(), "fresh_ledger_existing");

    // Even an empty folder counts as an existing ledger, and it must be left as it was.
    stdfs::create_directory(ledger());
    EXPECT_EQ(WithFreshLedger(ledger(), kJournalKey, f.p, kNothing).code(), "fresh_ledger_existing");
    EXPECT_TRUE(entries(ledger()).empty());
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"ledger"});
}

TEST_F(LedgerTest, AFreshLedgerThatFailsHalfWayLeavesNothingAndTheNextOneSucceeds) {
    // The second row never reaches stable storage.
    int syncs = 0;
    JournalIO io = durableJournalIO();
    // The counter goes up before the comparison: the first call sees 1 and syncs, the second sees
    // 2 and fails without syncing.
    io.sync = [&syncs](int fd) { return ++syncs < 2 && fs::fsyncFd(fd); };
    int ran = 0;
    auto count = [&ran] {
        ++ran;
        return Status{};
    };
    // The failure comes before the rename, so the callback does not run and the guard removes the
    // temporary folder.
    EXPECT_EQ(WithFreshLedger(ledger(), kJournalKey, f.p, count, io).code(), "journal_commit_failed");
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(entries(dir.path()).empty());
    // Uses the default io, so the failing sync above plays no part here.
    EXPECT_TRUE(WithFreshLedger(ledger(), kJournalKey, f.p, count).ok());
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(WithAuditedLedger(ledger(), kJournalKey, f.p, count).ok());
    EXPECT_EQ(ran, 2);
}

TEST_F(LedgerTest, ACallbackErrorIsReturnedAndTheLedgerStaysForTheAudit) {
    auto stopped = [] { return Status(reject("reference_write_failed")); };
    // The callback runs after the move, so its error cannot take the ledger back; the next line
    // relies on finding it there.
    EXPECT_EQ(WithFreshLedger(ledger(), kJournalKey, f.p, stopped).code(), "reference_write_failed");
    EXPECT_EQ(WithAuditedLedger(ledger(), kJournalKey, f.p, stopped).code(), "reference_write_failed");
    // The journal was closed after each callback.
    EXPECT_TRUE(WithAuditedLedger(ledger(), kJournalKey, f.p, kNothing).ok());
}

TEST_F(LedgerTest, TheAuditRefusesALedgerThatDoesNotAgreeOrIsNotThere) {
    EXPECT_EQ(WithAuditedLedger(ledger(), kJournalKey, f.p, kNothing).code(), "audit_existing_ledger_required");
    // A folder without the two journal files gets the same code as no folder at all.
    stdfs::create_directory(ledger());
    EXPECT_EQ(WithAuditedLedger(ledger(), kJournalKey, f.p, kNothing).code(), "audit_existing_ledger_required");
    EXPECT_TRUE(entries(ledger()).empty());  // nothing was created
    stdfs::remove(ledger());
    ASSERT_TRUE(WithFreshLedger(ledger(), kJournalKey, f.p, kNothing).ok());

    EXPECT_EQ(WithAuditedLedger(ledger(), kJournalKey, f.p, nullptr).code(), "audit_callback_required");
    // A key of the wrong length and a wrong key of the right length get different codes. Both come
    // from the journal, after the file checks have passed.
    EXPECT_EQ(WithAuditedLedger(ledger(), Bytes(16, 1), f.p, kNothing).code(), "invalid_journal_key");
    EXPECT_EQ(WithAuditedLedger(ledger(), Bytes(32, 1), f.p, kNothing).code(), "journal_auth_failed");
    struct Case {
        const char* name;
        std::function<void(LocalPolicy&)> change;
    };
    // Each change must leave a valid policy, because validation runs before the comparison and
    // would give another code.
    const Case cases[] = {
        {"same revision, other policy", [](LocalPolicy& p) { p.Networks["net-3"] = p.Networks["net-1"]; }},
        {"newer revision", [](LocalPolicy& p) { p.Revision += 1; }},
        {"older revision", [](LocalPolicy& p) { p.Revision -= 1; }},
        {"other device", [](LocalPolicy& p) { p.Device = "device-2"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps the changes from adding up.
        LocalPolicy p = f.p;
        c.change(p);
        EXPECT_EQ(WithAuditedLedger(ledger(), kJournalKey, p, kNothing).code(), "audit_policy_disagreement");
    }
}

TEST_F(LedgerTest, AnOpenAttemptFailsTheAuditAndTheCallbackNeverRuns) {
    ASSERT_TRUE(WithFreshLedger(ledger(), kJournalKey, f.p, kNothing).ok());
    // Adds a third row, an action without a receipt.
    leaveAttemptOpen();
    // An upgrade record beside the journal changes nothing for the binding.
    journaltest::writeFile(ledger() + "/upgrade-unknown-v1-" + Hash("x") + ".json", "{}");
    int ran = 0;
    // With a callback the audit does not read upgrade records, so the attempt counts as unresolved
    // and the callback is not reached.
    EXPECT_EQ(WithAuditedLedger(ledger(), kJournalKey, f.p,
                                [&ran] {
                                    ++ran;
                                    return Status{};
                                })
                  .code(),
              "audit_unresolved_actions");
    EXPECT_EQ(ran, 0);
    // seq is 3 instead of 2, so this check fails before any attempt is counted.
    EXPECT_EQ(auditLedgerBound(ledger(), kJournalKey, f.p, kNothing, true).code(), "audit_initial_only");

    // The report below does read upgrade records, and this one holds only an empty object, so it
    // goes first.
    std::remove((ledger() + "/upgrade-unknown-v1-" + Hash("x") + ".json").c_str());
    // Without a callback an open attempt is not an error: the call succeeds and the counts carry
    // the finding.
    auto report = auditLedgerBound(ledger(), kJournalKey, f.p, nullptr, false);
    ASSERT_TRUE(report.ok()) << report.code();
    EXPECT_EQ(report->Sequence, 3u);
    EXPECT_EQ(report->Unresolved, 1);
    EXPECT_EQ(report->ArchivedUnknown, 0);
    EXPECT_FALSE(report->Ready);
}

TEST(AccountNetworkKey, AcceptsOnlyCanonicalAccountIds) {
    for (const char* good : {"network-1", "network-42", "network-9007199254740991"})
        EXPECT_TRUE(accountNetworkKey(good)) << good;
    // The names fail at different checks: the prefix, the empty id, the leading zero, a character
    // that is not a digit, 17 digits, and 16 digits that are one past the limit.
    for (const char* bad : {"network-", "network-0", "network-007", "network-1_0", "network-9007199254740992",
                            "network-+5", "network-12345678901234567", "installation-1", "network-1a"})
        EXPECT_FALSE(accountNetworkKey(bad)) << bad;
}

// An installation profile: policy file and fresh ledger, and an engine over them.
class AccountMoveTest : public ::testing::Test {
protected:
    ScratchDir dir;
    Fixture f;
    // Members are initialized in the order they are declared, so f must stay above the policies
    // and before above beforeHash.
    LocalPolicy before = testsupport::installationPolicy(f);
    LocalPolicy next = testsupport::accountPolicy(f);
    std::string beforeHash = policyHash(before);
    int persisted = 0;
    // Runs inside the command handler when set, which lets a test hold a command in progress.
    std::function<void()> insideHandler;

    std::string policyFile() const { return dir / "policy.json"; }
    std::string ledger() const { return dir / "ledger"; }
    std::size_t rows() const { return journaltest::lines(journaltest::readFile(ledger() + "/actions.log")).size(); }

    // The file and the journal start from the same policy, the state that both account operations
    // accept.
    void SetUp() override {
        ASSERT_TRUE(testsupport::writePolicy(policyFile(), before));
        ASSERT_TRUE(WithFreshLedger(ledger(), kJournalKey, before, kNothing).ok());
    }

    // The engine reads its policy from policyFile(), so a test changes the live policy by
    // rewriting that file. The handler captures the fixture, so the engine must not outlive it.
    std::unique_ptr<Engine> open() {
        HandlerTable t{{"agent.run", [this](const Command&, ByteView) {
                            if (insideHandler) insideHandler();
                            return Outcome{"completed", "done", std::nullopt};
                        }}};
        auto e = newEngine(ledger(), kJournalKey, testsupport::deviceKey64(f), testsupport::fileSource(policyFile()),
                           [] { return std::int64_t{5000}; }, t);
        EXPECT_TRUE(e.ok()) << e.code();
        // EXPECT_TRUE has recorded the failure by now but does not stop the test.
        return e ? std::move(*e) : nullptr;
    }

    // Writes p first and returns result afterwards. An error passed as result therefore acts out a
    // stop after the policy file was written but before the journal row. p is captured by value,
    // so the callback does not depend on the caller's object.
    std::function<Status()> persist(const LocalPolicy& p, Status result = {}) {
        return [this, p, result] {
            ++persisted;
            if (!testsupport::writePolicy(policyFile(), p)) return Status(reject("write_failed"));
            return result;
        };
    }
};

TEST_F(AccountMoveTest, AnUnusedInstallationMovesToItsAccountOnceAndARepeatWritesNothing) {
    auto e = open();
    EXPECT_TRUE(e->UnusedInstallationPolicy(beforeHash).ok());
    // The journal still records the old hash, so asking for the new one is refused at the journal
    // check, before the live policy is read.
    EXPECT_EQ(e->UnusedInstallationPolicy(policyHash(next)).code(), "account_owner_installation_used");
    ASSERT_TRUE(e->CommitUnusedAccountPolicy(beforeHash, next, persist(next)).ok());
    EXPECT_EQ(persisted, 1);
    EXPECT_EQ(rows(), 3u);
    EXPECT_EQ(e->journal().state().revision, 2u);
    EXPECT_EQ(e->journal().state().policyHash, policyHash(next));

    // The journal is at seq 3 and the file is already new, so persist is skipped and the policy
    // call adds no row.
    EXPECT_TRUE(e->CommitUnusedAccountPolicy(beforeHash, next, persist(next)).ok());
    EXPECT_EQ(persisted, 1);
    EXPECT_EQ(rows(), 3u);
    EXPECT_EQ(e->UnusedInstallationPolicy(beforeHash).code(), "account_owner_installation_used");

    // The policy file put back to the old policy after the journal recorded the new one.
    ASSERT_TRUE(testsupport::writePolicy(policyFile(), before));
    // The journal is ahead of the file here. Running persist again would hide that the file went
    // back, so the call is refused.
    EXPECT_EQ(e->CommitUnusedAccountPolicy(beforeHash, next, persist(next)).code(), "account_owner_policy_rollback");
}

TEST_F(AccountMoveTest, ACommitStoppedAfterThePolicyFileResumes) {
    {
        auto e = open();
        // The file is written and then persist reports an error, so the commit returns before its
        // journal row.
        EXPECT_EQ(e->CommitUnusedAccountPolicy(beforeHash, next, persist(next, reject("stopped"))).code(), "stopped");
        EXPECT_EQ(rows(), 2u);
        // Same engine: the file is already new, persist is skipped and the row is appended.
        ASSERT_TRUE(e->CommitUnusedAccountPolicy(beforeHash, next, persist(next)).ok());
        EXPECT_EQ(persisted, 1);
        EXPECT_EQ(rows(), 3u);
    }
    // A later profile with a stop in the same place: the reopened engine appends the row itself.
    ScratchDir other;
    ASSERT_TRUE(testsupport::writePolicy(other / "policy.json", before));
    ASSERT_TRUE(WithFreshLedger(other / "ledger", kJournalKey, before, kNothing).ok());
    // Sets up the same stop without an engine: the file is new while the journal still has two
    // rows.
    ASSERT_TRUE(testsupport::writePolicy(other / "policy.json", next));  // persist ran, then the stop
    auto e = newEngine(other / "ledger", kJournalKey, testsupport::deviceKey64(f),
                       testsupport::fileSource(other / "policy.json"), [] { return std::int64_t{5000}; }, {});
    ASSERT_TRUE(e.ok()) << e.code();
    // seq is 3 before any commit is called, so opening the engine added the row.
    EXPECT_EQ((*e)->journal().state().seq, 3u);
    // persist would write to the first profile's file; the unchanged count shows that it did not
    // run.
    EXPECT_TRUE((*e)->CommitUnusedAccountPolicy(beforeHash, next, persist(next)).ok());
    EXPECT_EQ(persisted, 1);
    EXPECT_EQ((*e)->journal().state().seq, 3u);
}

TEST_F(AccountMoveTest, TheNewPolicyMustBeTheOldOnePlusItsAccountNetwork) {
    auto e = open();
    auto withAccount = [this](const std::string& key) { return testsupport::accountPolicy(f, key); };
    struct Case {
        const char* name;
        LocalPolicy next;
        const char* code;
    };
    LocalPolicy rev3 = next;
    rev3.Revision = 3;
    LocalPolicy three = next;
    // Three networks fail the size check, which comes before the names are looked at.
    three.Networks["installation-other"] = three.Networks["installation-7f3a"];
    LocalPolicy twoAccounts = withAccount("network-42");
    // Taking the installation out keeps the count at two, so this policy passes the size check and
    // fails on its names.
    twoAccounts.Networks.erase("installation-7f3a");
    twoAccounts.Networks["network-43"] = twoAccounts.Networks["network-42"];
    // Using an installation name in place of the account key gives two installations and no
    // account.
    LocalPolicy twoInstallations = withAccount("installation-8");
    LocalPolicy moreGrants = next;
    // Only the account network gets the extra grant, so it no longer equals the installation
    // network.
    moreGrants.Networks["network-42"].Grants["grant-2"] = moreGrants.Networks["network-42"].Grants["grant-1"];
    LocalPolicy otherInstallation = next;
    // Both networks change in the same way, so they still equal each other; only the rebuilt old
    // policy gives the change away, as its hash differs from beforeHash.
    otherInstallation.Networks["network-42"].OwnerKey = f.subjectPublic();
    otherInstallation.Networks["installation-7f3a"].OwnerKey = f.subjectPublic();
    // The cases follow the order of the checks in the commit, and each policy passes the checks
    // before the one it is meant to fail.
    const Case cases[] = {
        {"revision 3", rev3, "account_owner_policy"},
        {"three networks", three, "account_owner_policy"},
        {"not an identifier", withAccount("network-+5"), "account_owner_policy"},
        {"empty id", withAccount("network-"), "account_owner_scope"},
        {"zero", withAccount("network-0"), "account_owner_scope"},
        {"leading zero", withAccount("network-007"), "account_owner_scope"},
        {"underscore", withAccount("network-1_0"), "account_owner_scope"},
        {"past 2^53 - 1", withAccount("network-9007199254740992"), "account_owner_scope"},
        {"two accounts", twoAccounts, "account_owner_scope"},
        {"two installations", twoInstallations, "account_owner_scope"},
        {"one grant more", moreGrants, "account_owner_grant_change"},
        {"installation changed too", otherInstallation, "account_owner_policy_binding"},
    };
    // One engine serves all cases because a refusal changes neither the file nor the journal, as
    // the counts after the loop confirm.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(e->CommitUnusedAccountPolicy(beforeHash, c.next, persist(c.next)).code(), c.code);
    }
    EXPECT_EQ(e->CommitUnusedAccountPolicy("ABC", next, persist(next)).code(), "account_owner_engine");
    EXPECT_EQ(e->CommitUnusedAccountPolicy(beforeHash, next, nullptr).code(), "account_owner_engine");
    EXPECT_EQ(persisted, 0);
    EXPECT_EQ(rows(), 2u);

    // The largest account id is accepted.
    LocalPolicy largest = withAccount("network-9007199254740991");
    EXPECT_TRUE(e->CommitUnusedAccountPolicy(beforeHash, largest, persist(largest)).ok());
}

TEST_F(AccountMoveTest, ALivePolicyThatIsNeitherOldNorNewIsRefused) {
    auto e = open();
    LocalPolicy elsewhere = next;
    // A valid policy that is neither the old nor the new one.
    elsewhere.Networks["network-42"].Grants["grant-1"].Expires = 90000;
    elsewhere.Networks["installation-7f3a"].Grants["grant-1"].Expires = 90000;
    // persist reports success but writes the other policy; reading it again shows the mismatch, so
    // no row is added.
    EXPECT_EQ(e->CommitUnusedAccountPolicy(beforeHash, next, persist(elsewhere)).code(),
              "account_owner_policy_changed");
    EXPECT_EQ(rows(), 2u);
    // The journal still matches beforeHash, so it is the live policy comparison that fails.
    EXPECT_EQ(e->UnusedInstallationPolicy(beforeHash).code(), "account_owner_policy_changed");
}

TEST_F(AccountMoveTest, AUsedInstallationOrAClosedEngineIsRefused) {
    auto e = open();
    testsupport::Fixture g;
    // The installation policy holds its network under this key, so the command is accepted and
    // leaves its mark in the journal.
    g.g.Network = g.c.Network = "installation-7f3a";
    Request r = testsupport::requestFor(g, "cmd-1", g.payload);
    auto receipt = e->Execute(r, asBytes(g.payload));
    ASSERT_TRUE(receipt.ok()) << receipt.code();
    // A finished command counts as use just as an open one would, because its action stays in the
    // journal state.
    EXPECT_EQ(e->UnusedInstallationPolicy(beforeHash).code(), "account_owner_installation_used");
    EXPECT_EQ(e->CommitUnusedAccountPolicy(beforeHash, next, persist(next)).code(), "account_owner_installation_used");
    EXPECT_EQ(persisted, 0);
    ASSERT_TRUE(e->Close().ok());
    // The closed engine is noticed before the journal state is read, so the code differs from the
    // one above.
    EXPECT_EQ(e->UnusedInstallationPolicy(beforeHash).code(), "account_owner_engine");
    EXPECT_EQ(e->CommitUnusedAccountPolicy(beforeHash, next, persist(next)).code(), "account_owner_engine");
}

TEST_F(AccountMoveTest, TheOwnerOperationsNeverWaitForARunningCommand) {
    auto e = open();
    // entered tells the test that the handler is running; release lets the handler finish.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    insideHandler = [&] {
        entered.set_value();
        released.wait();
    };
    testsupport::Fixture g;
    g.g.Network = g.c.Network = "installation-7f3a";
    Request r = testsupport::requestFor(g, "cmd-1", g.payload);
    // Execute does not return until the handler is released, so it needs a thread of its own.
    std::thread command([&] { (void)e->Execute(r, asBytes(g.payload)); });
    // Without this wait the calls below could run before the command holds the engine's mutex, and
    // the result would depend on timing.
    entered.get_future().wait();
    EXPECT_EQ(e->UnusedInstallationPolicy(beforeHash).code(), "account_owner_busy");
    EXPECT_EQ(e->CommitUnusedAccountPolicy(beforeHash, next, persist(next)).code(), "account_owner_busy");
    // Must come before join, which would otherwise wait forever for the blocked handler.
    release.set_value();
    command.join();
    EXPECT_EQ(persisted, 0);
}

}  // namespace
}  // namespace velmora::security
