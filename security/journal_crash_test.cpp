// The journal against other processes: a lock held by another process, and a child appending in
// a loop that is killed with SIGKILL at many points.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "security/journal.h"
#include "security/journal_test_support.h"
#include "security/testsupport/child_process.h"

namespace velmora::security {
namespace {

using namespace journaltest;

// A journal_child process with pipes to its standard input and output.
class Child : public testsupport::ChildProcess {
public:
    Child(const std::string& mode, const std::string& folder)
        : ChildProcess(VELMORA_JOURNAL_CHILD, {mode, folder, hexLower(kKey)}) {}
};

TEST(JournalProcesses, AJournalOpenInAnotherProcessIsInUse) {
    ScratchDir dir;
    {
        Child holder("hold", dir.path());
        ASSERT_EQ(holder.readLine(), "ok");
        auto j = openJournal(dir.path(), kKey);
        EXPECT_EQ(j.code(), "journal_in_use");
        holder.closeInput();
        EXPECT_EQ(holder.wait(), 0);
    }
    auto j = openJournal(dir.path(), kKey);
    ASSERT_TRUE(j.ok()) << j.code();
    Child opener("open", dir.path());
    EXPECT_EQ(opener.readLine(), "journal_in_use");
    ASSERT_TRUE((*j)->Close());
    Child again("open", dir.path());
    EXPECT_EQ(again.readLine(), "ok 0");
}

// Each round a child reopens the journal, appends until it is killed, and the parent reopens:
// the open must succeed (or refuse a torn unacknowledged last row, see below), hold every row
// whose append returned success, and hold only whole rows.
TEST(JournalProcesses, KilledAppendersLoseNoAcknowledgedRow) {
    ScratchDir dir;
    std::mt19937 random(20260214);
    std::map<std::string, int> acknowledged;  // action key -> rows acknowledged (attempt, terminal)
    std::uint64_t lastAcknowledged = 0;
    int repaired = 0;  // rounds whose kill tore the row being written
    for (int round = 0; round < 60; ++round) {
        {
            Child child("append", dir.path());
            // Some rounds are killed while the child opens and replays, the others after a number of
            // acknowledged appends and a short random delay, which lands in a write or a flush.
            const int wanted = round % 6 == 0 ? 0 : static_cast<int>(random() % 12);
            for (int i = 0; i < wanted; ++i) {
                auto line = child.readLine();
                ASSERT_TRUE(line.has_value()) << "round " << round;
                auto space = line->find(' ');
                ASSERT_NE(space, std::string::npos) << *line;
                lastAcknowledged = std::stoull(line->substr(0, space));
                ++acknowledged[line->substr(space + 1)];
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
            child.kill();
            child.wait();
            // Acknowledgements that were already in the pipe count too.
            while (auto line = child.readLine()) {
                auto space = line->find(' ');
                ASSERT_NE(space, std::string::npos) << *line;
                lastAcknowledged = std::stoull(line->substr(0, space));
                ++acknowledged[line->substr(space + 1)];
            }
        }
        auto j = openJournal(dir.path(), kKey);
        if (j.code() == "journal_recovery_required") {
            // Only a torn, unacknowledged last row may be refused; cut it off as by hand.
            ASSERT_TRUE(cutTornTail(dir / "actions.log")) << "round " << round << ": refused a whole log";
            ++repaired;
            j = openJournal(dir.path(), kKey);
        }
        ASSERT_TRUE(j.ok()) << "round " << round << ": " << j.code();
        const JournalState& s = (*j)->state();
        ASSERT_GE(s.seq, lastAcknowledged) << "round " << round;
        for (const auto& [id, rows] : acknowledged) {
            auto it = s.states.find(id);
            ASSERT_NE(it, s.states.end()) << id;
            if (rows >= 2) {
                ASSERT_TRUE(it->second.Receipt.has_value()) << id;
            }
        }
        const std::string log = readFile(dir / "actions.log");
        ASSERT_TRUE(log.empty() || log.back() == '\n');
        ASSERT_EQ(lines(log).size(), s.seq);
    }
    EXPECT_GT(lastAcknowledged, 60u);
    EXPECT_LE(repaired, 10);
}

}  // namespace
}  // namespace velmora::security
