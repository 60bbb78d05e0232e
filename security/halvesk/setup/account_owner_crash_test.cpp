// The account owner stopped by SIGKILL after each durable step of prepare and commit, then
// reopened: the same requests resume to one completed binding at the next policy revision.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "security/halvesk/setup/owner_fixture.h"
#include "security/journal.h"

namespace velmora::halvesk {
namespace {

using json::Json;
using testing::kAccount;
using testing::kNameHash;
using testing::request;

class OwnerCrashTest : public testing::SetupTest {
protected:
    // A refusal by the session becomes an object with just the key session, so later lookups fall
    // back to their defaults and the dumped value shows the code.
    json::Json call(Profile& p, const Json& line) {
        auto r = p.Call(Context(), line.dump());
        return r ? Json::parse(*r) : Json{{"session", r.code()}};
    }

    // Runs prepare and commit in a child that dies at step stop.
    void runUntilKilled(const std::string& stop) {
        // The work is done in a forked child because SIGKILL cannot be caught: no destructor or
        // cleanup runs, and the parent finds just what had reached the files.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            testing::OwnerOptions o;
            o.step = [stop](std::string_view name) {
                if (name == stop) ::raise(SIGKILL);
            };
            auto p = testing::openOwner(dir_, keys_.credentials(), o);
            // Status 3 means that the owner did not open, and 4 below that both requests ended
            // without meeting the step. _exit skips the exit handlers the child inherited from the
            // test process.
            if (!p) ::_exit(3);
            Json prepared = call(**p, request("account.owner.prepare", "", kNameHash));
            // For a stop at record:prepared the child is dead before this request.
            call(**p, request("account.owner.commit", prepared.value("request_id", ""), kNameHash, kAccount));
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A normal exit with 3 or 4 fails here, so a misspelt step name cannot pass for a crash.
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
    }

    std::uint64_t journalRows() {
        auto j = security::openJournal(path("ledger"), keys_.journal);
        EXPECT_TRUE(j.ok()) << j.code();
        if (!j) return 0;
        // The journal's sequence number serves as its row count.
        std::uint64_t rows = (*j)->state().seq;
        (void)(*j)->Close();
        return rows;
    }

    std::uint64_t policyRevision() const {
        security::LocalPolicy p;
        EXPECT_TRUE(json::Strict(testing::readAllText(path("policy.json")), p).ok());
        return p.Revision;
    }
};

TEST_F(OwnerCrashTest, EveryStopResumesToOneCompletedBinding) {
    struct Case {
        const char* stop;
        const char* phase;  // found after the stop
        std::uint64_t revision;
    };
    // The revision rises to 2 as soon as the policy is written, while the record still says
    // committing. A resumed commit therefore meets both an old and an already moved policy under
    // the same phase.
    const Case cases[] = {
        {"record:prepared", "prepared", 1},   {"record:committing", "committing", 1},
        {"policy_written", "committing", 2},  {"policy_journalled", "committing", 2},
        {"record:completed", "completed", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stop);
        // Each stop starts from a newly made profile, so nothing carries over between cases.
        std::filesystem::remove_all(dir_);
        ASSERT_TRUE(initializeProtectedJoining(dir_, nullptr, line(), unixNow()).ok());
        runUntilKilled(c.stop);
        EXPECT_FALSE(exists("account-owner.enc.new"));
        EXPECT_EQ(policyRevision(), c.revision);
        {
            auto p = testing::openOwner(dir_, keys_.credentials());
            ASSERT_TRUE(p.ok()) << p.code();
            Json status = call(**p, request("account.owner.status"));
            EXPECT_EQ(status.value("phase", ""), c.phase) << status.dump();
            const std::string id = status.value("request_id", "");
            // The id comes from the reopened record, as the child's own reply died with it.
            Json done = call(**p, request("account.owner.commit", id, kNameHash, kAccount));
            EXPECT_EQ(done.value("phase", ""), "completed") << done.dump();
            EXPECT_EQ(done.value("network", ""), kAccount);
            // Repeating the completed commit must give the same reply, key for key.
            EXPECT_EQ(call(**p, request("account.owner.commit", id, kNameHash, kAccount)), done);
            Json active = call(**p, request("account.owner.activate", id, kNameHash, kAccount));
            EXPECT_EQ(active.value("memory_ready", false), true) << active.dump();
        }
        EXPECT_EQ(policyRevision(), 2u);
        // Both totals are the same for every stop: a resumed commit neither raises the revision
        // twice nor leaves an additional journal row. The owner has been closed by the end of the
        // block above before the journal is opened here.
        EXPECT_EQ(journalRows(), 3u);
    }
}

TEST_F(OwnerCrashTest, AStopAfterPrepareCanBeAbortedAndPreparedAgain) {
    ASSERT_TRUE(initializeProtectedJoining(dir_, nullptr, line(), unixNow()).ok());
    runUntilKilled("record:prepared");
    auto p = testing::openOwner(dir_, keys_.credentials());
    ASSERT_TRUE(p.ok()) << p.code();
    const std::string id = call(**p, request("account.owner.status")).value("request_id", "");
    EXPECT_EQ(call(**p, request("account.owner.abort", id, kNameHash)).value("phase", ""), "aborted");
    Json again = call(**p, request("account.owner.prepare", "", kNameHash));
    EXPECT_EQ(again.value("phase", ""), "prepared");
    // The aborted request is not revived; preparing again gives a new id.
    EXPECT_NE(again.value("request_id", ""), id);
}

}  // namespace
}  // namespace velmora::halvesk
