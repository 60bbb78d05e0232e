// The engine against a process killed with SIGKILL: between the attempt row and the terminal row,
// at random points of a run of commands, and in the account move after the policy file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "security/engine.h"
#include "security/journal_test_support.h"
#include "security/ledger_bootstrap.h"
#include "security/testsupport/child_process.h"
#include "security/testsupport/engine_fixture.h"

namespace velmora::security {
namespace {

using journaltest::ScratchDir;
using testsupport::ChildProcess;
using testsupport::Fixture;
using testsupport::kJournalKey;

bool killedBySigkill(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

class EngineCrash : public ::testing::Test {
protected:
    ScratchDir scratch;
    // Built from scratch, so it has to be declared after it. The random-kill test points it at a
    // new folder each round, and policyFile() and ledger() follow because they are worked out on
    // each call.
    std::string root = scratch.path();  // the profile folder
    Fixture f;
    // Ids the handler ran in this process only. What the child ran is known from the lines it
    // printed, and comparing the two shows a double run.
    std::set<std::string> ranHere;

    std::string policyFile() const { return root + "/policy.json"; }
    std::string ledger() const { return root + "/ledger"; }

    // Opens an engine in this process on whatever the child left behind. A failed open is recorded
    // and gives null, so callers assert the pointer before using it.
    std::unique_ptr<Engine> reopen() {
        HandlerTable t{{"agent.run", [this](const Command& c, ByteView) {
                            ranHere.insert(c.ID);
                            return Outcome{"completed", "done", std::nullopt};
                        }}};
        auto e = newEngine(ledger(), kJournalKey, testsupport::deviceKey64(f),
                           testsupport::fileSource(policyFile()), [] { return std::int64_t{5000}; }, t);
        EXPECT_TRUE(e.ok()) << e.code();
        return e ? std::move(*e) : nullptr;
    }

    // Checks the receipt against f.c and the hash of this very request, so the signature and the
    // link to the command are proven before a test looks at the outcome. A refused Execute is
    // recorded as a failure and returns an empty Receipt.
    Receipt execute(Engine& e, const std::string& id) {
        Request r = testsupport::requestFor(f, id, f.payload);
        auto signedReceipt = e.Execute(r, asBytes(f.payload));
        EXPECT_TRUE(signedReceipt.ok()) << signedReceipt.code();
        Receipt out;
        if (signedReceipt) {
            EXPECT_TRUE(VerifyReceipt(*signedReceipt, f.p.DeviceKey, f.c, requestHash(r), out).ok());
        }
        return out;
    }
};

TEST_F(EngineCrash, KilledWhileTheHandlerRunsTheCommandIsUnconfirmedAndNeverRunsAgain) {
    ASSERT_TRUE(testsupport::writePolicy(policyFile(), f.p));
    {
        ChildProcess child(VELMORA_ENGINE_CHILD, {root, "block", "cmd-1"});
        ASSERT_EQ(child.readLine(), "running");  // the attempt row is durable, the terminal row not written
        // The child has to be dead and reaped before reopen(), because a journal that another
        // engine still holds cannot be opened.
        child.kill();
        EXPECT_TRUE(killedBySigkill(child.wait()));
    }
    auto e = reopen();
    ASSERT_TRUE(e);
    // Asked twice, because the first answer must not settle or clear the open attempt in a way
    // that lets the second one dispatch.
    for (int i = 0; i < 2; ++i) {
        Receipt r = execute(*e, "cmd-1");
        EXPECT_EQ(r.Outcome.State, "unknown");
        EXPECT_EQ(r.Outcome.Code, "unconfirmed_previous_dispatch");
    }
    EXPECT_TRUE(ranHere.empty());
    // The attempt without a terminal row still counts as open on net-1, so work that needs an idle
    // network is refused.
    EXPECT_EQ(e->WithIdleMetadata("net-1", [] { return Status{}; }).code(), "metadata_unresolved_actions");
    // Other commands still run.
    EXPECT_EQ(execute(*e, "cmd-2").Outcome.State, "completed");
    // Closing gives the journal up, which the audit below needs in order to open the same ledger.
    ASSERT_TRUE(e->Close().ok());
    // And the profile's next binding refuses the ledger.
    EXPECT_EQ(WithAuditedLedger(ledger(), kJournalKey, f.p, [] { return Status{}; }).code(),
              "audit_unresolved_actions");
}

TEST_F(EngineCrash, KilledAtRandomPointsNoCommandRunsTwice) {
    // A fixed seed gives the same delays on every run, though scheduling still moves the exact
    // point of the kill.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        // Each round gets its own folder, since command ids start again at cmd-1 and an older
        // ledger would already know them.
        root = scratch / ("round-" + std::to_string(round));
        ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
        ranHere.clear();
        ASSERT_TRUE(testsupport::writePolicy(policyFile(), f.p));

        std::set<std::string> ranThere, done;
        {
            ChildProcess child(VELMORA_ENGINE_CHILD, {root, "loop"});
            // Waiting for the first line puts the kill after the child has started; the delay then
            // falls between 0 and 39999 microseconds.
            ASSERT_TRUE(child.readLine().has_value());
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
            child.kill();
            EXPECT_TRUE(killedBySigkill(child.wait()));
            for (const std::string& line : child.rest()) {
                // The number is what follows the prefix: "ran 7" becomes cmd-7, the same form as
                // the ids sent below.
                if (line.rfind("ran ", 0) == 0) ranThere.insert("cmd-" + line.substr(4));
                if (line.rfind("done ", 0) == 0) done.insert("cmd-" + line.substr(5));
            }
        }
        // A kill that tore the row being written leaves a refused log; repair it as by hand.
        if (openJournal(ledger(), kJournalKey).code() == "journal_recovery_required") {
            ASSERT_TRUE(journaltest::cutTornTail(ledger() + "/actions.log"));
        }
        auto e = reopen();
        ASSERT_TRUE(e);
        // Goes two past the reported runs, because the kill can fall between an attempt and its
        // report. With five reported, ids 1 to 7 are tried.
        const std::size_t reached = ranThere.size() + 2;
        for (std::size_t n = 1; n <= reached; ++n) {
            const std::string id = "cmd-" + std::to_string(n);
            Receipt r = execute(*e, id);
            // A command the child reported as done must have its terminal row on disk, so nothing
            // but "completed" will do.
            if (done.count(id) != 0) {
                EXPECT_EQ(r.Outcome.State, "completed") << id;
            }
            // A command that ran but was not reported done may be either completed or unknown, so
            // only the code of an unknown one is fixed.
            if (r.Outcome.State == "unknown") {
                EXPECT_EQ(r.Outcome.Code, "unconfirmed_previous_dispatch") << id;
            }
            EXPECT_FALSE(ranThere.count(id) != 0 && ranHere.count(id) != 0) << id << " ran twice";
        }
    }
}

TEST_F(EngineCrash, AnAccountMoveKilledAfterThePolicyFileIsFinishedByTheNextEngine) {
    LocalPolicy before = testsupport::installationPolicy(f);
    LocalPolicy next = testsupport::accountPolicy(f);
    ASSERT_TRUE(testsupport::writePolicy(policyFile(), before));
    // Records the old policy in the ledger first, so that the child's move starts from a known
    // revision.
    ASSERT_TRUE(WithFreshLedger(ledger(), kJournalKey, before, [] { return Status{}; }).ok());
    {
        ChildProcess child(VELMORA_ENGINE_CHILD, {root, "commit"});
        ASSERT_EQ(child.readLine(), "persisted");
        child.kill();
        EXPECT_TRUE(killedBySigkill(child.wait()));
    }
    auto e = reopen();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->journal().state().seq, 3u);  // the engine's own policy step recorded revision 2
    // Counts calls of the persist step. The move is already in the ledger, so repeating the commit
    // must succeed without writing the policy file again or adding a row.
    int persisted = 0;
    EXPECT_TRUE(e->CommitUnusedAccountPolicy(policyHash(before), next, [&persisted] {
                     ++persisted;
                     return Status{};
                 }).ok());
    EXPECT_EQ(persisted, 0);
    EXPECT_EQ(e->journal().state().seq, 3u);
    ASSERT_TRUE(e->Close().ok());
    // The audit is made against the new policy, which shows that ledger and policy file agree
    // after the interrupted move.
    EXPECT_TRUE(WithAuditedLedger(ledger(), kJournalKey, next, [] { return Status{}; }).ok());
}

}  // namespace
}  // namespace velmora::security
