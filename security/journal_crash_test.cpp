// The journal against other processes: a lock held by another process, and a child appending in
// a loop that is killed with SIGKILL at many points.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "security/journal.h"
#include "security/journal_test_support.h"

namespace velmora::security {
namespace {

using namespace journaltest;

// A journal_child process with pipes to its standard input and output.
class Child {
public:
    Child(const std::string& mode, const std::string& folder) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string key = hexLower(kKey);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl(VELMORA_JOURNAL_CHILD, VELMORA_JOURNAL_CHILD, mode.c_str(), folder.c_str(), key.c_str(),
                    static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Child() {
        closeInput();
        if (stdout_ >= 0) ::close(stdout_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    // One line of output without its line feed; nothing at the end of output.
    std::optional<std::string> readLine() {
        for (;;) {
            if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return line;
            }
            char chunk[4096];
            ssize_t n = ::read(stdout_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    void closeInput() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    void kill() { ::kill(pid_, SIGKILL); }
    int wait() {
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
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
// the open must succeed, hold every row whose append returned success, and hold only whole rows.
TEST(JournalProcesses, KilledAppendersLoseNoAcknowledgedRow) {
    ScratchDir dir;
    std::mt19937 random(20260214);
    std::map<std::string, int> acknowledged;  // action key -> rows acknowledged (attempt, terminal)
    std::uint64_t lastAcknowledged = 0;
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
}

}  // namespace
}  // namespace velmora::security
