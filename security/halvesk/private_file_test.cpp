/*
 * Exercises the private write and read paths on real entries in a temporary profile. Most write
 * checks look at the disk as well as the code: the target keeps its old text after a refusal, and
 * the twin is gone after a success. The read cases each create one kind of entry and expect either
 * a refusal of the file itself or, once the file is accepted, a code from the strict JSON reader.
 */
#include "security/halvesk/private_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "security/halvesk/profile_fixture.h"

namespace velmora::halvesk {
namespace {

using testing::kNobody;
using testing::ProfileTest;
using testing::readAllText;
using testing::writeText;

// A small record of one string and one number, enough to show schema errors without a real profile
// record.
struct Note {
    std::string Text;
    std::int64_t Count = 0;
};
VM_JSON_RECORD(Note, VM_FIELD("text", Text), VM_FIELD("count", Count))

class PrivateFileTest : public ProfileTest {};

TEST_F(PrivateFileTest, ReplaceAndReadBack) {
    std::string p = path("note.json");
    ASSERT_TRUE(privateJSON(p, Note{"a<b", 1}).ok());
    // The second write finds an existing target, so this covers replacing as well as creating.
    ASSERT_TRUE(privateJSON(p, Note{"second", 2}).ok());
    EXPECT_EQ(readAllText(p), R"({"text":"second","count":2})");
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(::access((p + ".new").c_str(), F_OK), 0);

    Note back;
    ASSERT_TRUE(readPrivate(p, back).ok());
    EXPECT_EQ(back.Text, "second");
    EXPECT_EQ(back.Count, 2);
}

TEST_F(PrivateFileTest, LeftoverTwinBlocksTheNextWrite) {
    std::string p = path(kPolicyFile);
    std::string before = readAllText(p);
    writeText(p + ".new", "half");
    // The twin is opened with O_EXCL, so a leftover stops the write before the policy is touched
    // and is itself kept.
    EXPECT_EQ(privateJSON(p, policy_).code(), "os_exists");
    EXPECT_EQ(readAllText(p), before);
    EXPECT_EQ(readAllText(p + ".new"), "half");
}

TEST_F(PrivateFileTest, TargetMustBeARegularFile) {
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0700), 0);
    EXPECT_EQ(privateJSON(path("folder"), Note{}).code(), "private_regular_file_required");
    ASSERT_EQ(::symlink(path(kPolicyFile).c_str(), path("alias").c_str()), 0);
    EXPECT_EQ(privateJSON(path("alias"), Note{}).code(), "private_regular_file_required");
}

TEST_F(PrivateFileTest, ReplaceRefusesAnUncheckedTemporary) {
    std::string p = path("note.json");
    ASSERT_TRUE(privateJSON(p, Note{"kept", 1}).ok());
    writeText(p + ".new", R"({"text":"x","count":0})", 0644);
    EXPECT_EQ(replacePrivate(p + ".new", p).code(), "os_permission_denied");
    writeText(p + ".other", R"({"text":"x","count":0})");
    // Giving a file to another user takes root privileges on Linux, so the test has to run with
    // them.
    ASSERT_EQ(::chown((p + ".other").c_str(), kNobody, -1), 0);
    EXPECT_EQ(replacePrivate(p + ".other", p).code(), "os_permission_denied");
    // A missing temporary gives the same code, because a failed lstat is folded into EACCES.
    EXPECT_EQ(replacePrivate(p + ".missing", p).code(), "os_permission_denied");
    EXPECT_EQ(readAllText(p), R"({"text":"kept","count":1})");
}

TEST_F(PrivateFileTest, ReadRefusals) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* code;
    };
    const std::string target = path(kPolicyFile);
    // The two size cases straddle the limit: 262,143 letters and two quotes make 262,145 bytes and
    // the file is refused, while one letter fewer makes 262,144, is read in full and fails because
    // a string is not a Note object.
    const std::vector<Case> cases = {
        {"missing", [](const std::string&) {}, "os_not_found"},
        {"symlink", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); },
         "private_file_required"},
        // A pipe must be refused, not waited on.
        {"pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "private_file_required"},
        {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "private_file_required"},
        {"mode 0644", [](const std::string& p) { writeText(p, "{}", 0644); }, "private_file_required"},
        {"other owner",
         [](const std::string& p) {
             writeText(p, "{}");
             ASSERT_EQ(::chown(p.c_str(), kNobody, -1), 0);
         },
         "private_file_required"},
        {"hard link", [&](const std::string& p) { ASSERT_EQ(::link(target.c_str(), p.c_str()), 0); },
         "private_file_required"},
        {"262,145 bytes", [](const std::string& p) { writeText(p, "\"" + std::string(262143, 'a') + "\""); },
         "private_file_required"},
        {"262,144 bytes", [](const std::string& p) { writeText(p, "\"" + std::string(262142, 'a') + "\""); },
         "invalid_schema"},
        {"not json", [](const std::string& p) { writeText(p, "{"); }, "invalid_json"},
        {"undeclared field", [](const std::string& p) { writeText(p, R"({"text":"","extra":1})"); },
         "invalid_schema"},
        {"trailing data", [](const std::string& p) { writeText(p, R"({"text":""} {})"); }, "trailing_json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = path(std::string("case-") + c.name);
        c.make(p);
        Note out;
        EXPECT_EQ(readPrivate(p, out).code(), c.code);
    }
}

TEST_F(PrivateFileTest, TokenLimit) {
    // An array of 4,095 numbers is 4,096 values.
    std::string many;
    for (int i = 0; i < 4095; ++i) many += (i ? ",0" : "[0");
    many += "]";
    writeText(path("list.json"), many);
    json::List<int> xs;
    EXPECT_TRUE(readPrivate(path("list.json"), xs).ok());
    // Puts one more 0 in front, making 4,096 numbers and 4,097 values. The text is about 8 KB, so
    // the token limit and not the byte limit is what refuses it.
    writeText(path("list.json"), "[0," + many.substr(1));
    EXPECT_EQ(readPrivate(path("list.json"), xs).code(), "json_limits");
}

}  // namespace
}  // namespace velmora::halvesk
