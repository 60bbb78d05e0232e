// A journal we wrote, read by a reader we did not build on: Python's cryptography package.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <utility>

#include "security/journal.h"
#include "security/journal_test_support.h"

namespace velmora::security {
namespace {

using namespace journaltest;

const std::string kReader = std::string(VELMORA_SOURCE_DIR) + "/security/testdata/journal_reader.py";

// Exit status and standard output of the reader on folder.
std::pair<int, std::string> readWithPython(const std::string& folder, const Bytes& key) {
    // Standard error is merged into the output, so a Python traceback or refusal message shows up
    // in the failed assertion.
    std::string command = "python3 '" + kReader + "' '" + folder + "' " + hexLower(key) + " 2>&1";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return {-1, out};
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The output is read to its end before pclose waits, so the child can't block on a full pipe.
    // An exit by signal is reported as -1.
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Writes a twelve-row log, two policy rows and five attempt and terminal pairs, and keeps the same
// records for comparison. The journal is destroyed when SetUp returns, so the tests work on a
// closed log.
class PythonReader : public ::testing::Test {
protected:
    void SetUp() override {
        auto j = openJournal(dir_.path(), kKey);
        ASSERT_TRUE(j.ok()) << j.code();
        ASSERT_TRUE((*j)->policy(policyOf(1), Hash("policy-1")));
        // policy() has already written these two rows itself, so they are listed as expected and
        // the append loop starts at index 2.
        expected_ = {identityRow("device-1", policyOf(1).DeviceKey), policyRow(1, Hash("policy-1"))};
        for (int i = 0; i < 5; ++i) {
            const std::string id = "net-1:console-1:cmd-" + std::to_string(i);
            expected_.push_back(attempt(id));
            expected_.push_back(terminal(id));
        }
        for (std::size_t i = 2; i < expected_.size(); ++i) ASSERT_TRUE((*j)->append(expected_[i]));
    }
    std::string log() const { return dir_ / "actions.log"; }

    ScratchDir dir_;
    std::vector<JournalRecord> expected_;
};

TEST_F(PythonReader, DecryptsAndChainChecksEveryRow) {
    auto [status, out] = readWithPython(dir_.path(), kKey);
    ASSERT_EQ(status, 0) << out;
    std::string want;
    // One canonical JSON line per record, compared as a whole, so a missing, extra or reordered
    // row fails too.
    for (const auto& r : expected_) want += json::canonical(r) + "\n";
    EXPECT_EQ(out, want);
}

TEST_F(PythonReader, SeesTamperingToo) {
    const std::string whole = readFile(log());
    auto rows = lines(whole);

    // Indexes 3 and 4 are the fourth and fifth rows. The fourth position now holds a row with
    // sequence 5, so the reader must stop at row 4.
    std::swap(rows[3], rows[4]);
    std::string swapped;
    for (const auto& r : rows) swapped += r;
    writeFile(log(), swapped);
    auto [status, out] = readWithPython(dir_.path(), kKey);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("row 4"), std::string::npos) << out;

    std::string changed = whole;
    // The search starts past the first two rows and finds the third row's data member. Its prefix
    // is 8 characters long, so adding 9 lands on the second base64 character. Swapping A and B
    // there keeps the base64 valid while changing a sealed byte, so authentication fails rather
    // than decoding.
    std::size_t data = changed.find("\"data\":\"", rows[0].size() + rows[1].size()) + 9;
    changed[data] = changed[data] == 'A' ? 'B' : 'A';
    writeFile(log(), changed);
    std::tie(status, out) = readWithPython(dir_.path(), kKey);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("row 3: authentication failed"), std::string::npos) << out;

    // With the original log restored, the key is the sole difference, and the first row already
    // fails.
    writeFile(log(), whole);
    std::tie(status, out) = readWithPython(dir_.path(), Bytes(32, 0x11));
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("row 1: authentication failed"), std::string::npos) << out;
}

}  // namespace
}  // namespace velmora::security
