/*
 * Tests the profile folder check against real folders, links, pipes, owners and modes.
 * ProfileWalkTest prepares a profile through the shared fixture, each test changes something in
 * it, and walk reduces the outcome to its code, with an empty string for success. The argument
 * rules are also tested alone, without touching the disk. The cases that give files to another
 * owner assert that chown succeeds, so they need a user who is allowed to do that.
 */
#include "security/halvesk/profile_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "security/halvesk/profile_fixture.h"

namespace velmora::halvesk {
namespace {

using testing::kNobody;
using testing::ProfileTest;
using testing::writeText;

// Most refused spellings name the same folder as the accepted one; they fail because the
// comparison is on bytes, not on what the path leads to. "/home/User/profile" is clean but differs
// in one letter.
TEST(ProfileArgument, ExactAbsolutePathsOnly) {
    struct Case {
        const char* supplied;
        bool ok;
    };
    const std::string abs = "/home/user/profile";
    const Case cases[] = {
        {"/home/user/profile", true},   {"/home/user/profile/", false}, {"/home/user/./profile", false},
        {"/home/user/x/../profile", false}, {"/home//user/profile", false}, {"home/user/profile", false},
        {"/home/User/profile", false},  {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(validProfileArgument(abs, c.supplied), c.ok) << c.supplied;
    // The root is the one path whose trailing slash survives cleaning.
    EXPECT_TRUE(validProfileArgument("/", "/"));
}

class ProfileWalkTest : public ProfileTest {
protected:
    std::string walk(const std::string& dir, const std::string& allowed = "") {
        return validateProfileDirectoryPending(dir, allowed).code();
    }
};

// Adds a private subfolder with an empty file, so success also covers a descent below the top
// folder.
TEST_F(ProfileWalkTest, FreshProfilePasses) {
    ASSERT_EQ(::mkdir(path("ledger").c_str(), 0700), 0);
    writeText(path("ledger") + "/actions.log", "");
    EXPECT_EQ(walk(dir_), "");
}

TEST_F(ProfileWalkTest, ArgumentAndLinksOnTheWay) {
    std::string viaLink = root_ + "/alias";
    ASSERT_EQ(::symlink(dir_.c_str(), viaLink.c_str()), 0);
    // The alias is spelled plainly, so the text rules let it through; it is refused because
    // realpath yields a different path.
    EXPECT_EQ(walk(viaLink), "owner_profile_path");

    std::string parentLink = root_ + "/parent-alias";
    ASSERT_EQ(::symlink(root_.c_str(), parentLink.c_str()), 0);
    // Here the last element is a real folder and the link sits above it, which a check of the last
    // element alone would not notice.
    EXPECT_EQ(walk(parentLink + "/profile"), "owner_profile_path");

    EXPECT_EQ(walk(dir_ + "/"), "owner_profile_path");
    EXPECT_EQ(walk(root_ + "/./profile"), "owner_profile_path");
    EXPECT_EQ(walk("profile"), "owner_profile_path");
    EXPECT_EQ(walk(root_ + "/missing"), "owner_profile_path");
}

TEST_F(ProfileWalkTest, EntriesThatBreakTheRule) {
    struct Case {
        const char* name;
        std::function<void(ProfileWalkTest&)> inject;
        const char* code;
    };
    // Each case makes one change to a fresh profile and names the code it must cause. The table
    // covers both files and folders, because the rules on owner, mode and pending names apply to
    // both.
    const std::vector<Case> cases = {
        {"symlink to a file",
         [](ProfileWalkTest& t) { ASSERT_EQ(::symlink(t.path(kPolicyFile).c_str(), t.path("alias").c_str()), 0); },
         "owner_profile_link"},
        {"symlink to a folder",
         [](ProfileWalkTest& t) { ASSERT_EQ(::symlink("/tmp", t.path("ledger").c_str()), 0); }, "owner_profile_link"},
        {"pipe", [](ProfileWalkTest& t) { ASSERT_EQ(::mkfifo(t.path("pipe").c_str(), 0600), 0); },
         "owner_profile_link"},
        {"hard link", [](ProfileWalkTest& t) { ASSERT_EQ(::link(t.path(kPolicyFile).c_str(), t.path("twin").c_str()), 0); },
         "owner_profile_link"},
        {"mode 0644 file", [](ProfileWalkTest& t) { ::chmod(t.path(kPolicyFile).c_str(), 0644); },
         "owner_profile_acl_broad"},
        {"mode 0755 folder", [](ProfileWalkTest& t) { ::mkdir(t.path("ledger").c_str(), 0755); ::chmod(t.path("ledger").c_str(), 0755); },
         "owner_profile_acl_broad"},
        {"mode 0750 profile", [](ProfileWalkTest& t) { ::chmod(t.dir_.c_str(), 0750); }, "owner_profile_acl_broad"},
        {"file of another owner",
         [](ProfileWalkTest& t) { ASSERT_EQ(::chown(t.path(kPolicyFile).c_str(), kNobody, -1), 0); },
         "owner_profile_acl_owner"},
        {"profile of another owner", [](ProfileWalkTest& t) { ASSERT_EQ(::chown(t.dir_.c_str(), kNobody, -1), 0); },
         "owner_profile_acl_owner"},
        {"leftover policy.json.new", [](ProfileWalkTest& t) { writeText(t.path("policy.json.new"), "{}"); },
         "owner_profile_pending"},
        {"pending folder", [](ProfileWalkTest& t) { ASSERT_EQ(::mkdir(t.path("invitations.new").c_str(), 0700), 0); },
         "owner_profile_pending"},
        {"deep in a subfolder",
         [](ProfileWalkTest& t) {
             // Both folders are private, so only the file's mode 0604, readable by others, can
             // cause the refusal. It shows that the walk reaches the third level.
             ASSERT_EQ(::mkdir(t.path("memory-v1").c_str(), 0700), 0);
             ASSERT_EQ(::mkdir(t.path("memory-v1/abc").c_str(), 0700), 0);
             writeText(t.path("memory-v1/abc/memory.log"), "", 0604);
         },
         "owner_profile_acl_broad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilds the profile before each injection; otherwise the damage of an earlier case
        // could decide the code of a later one.
        TearDown();
        SetUp();
        c.inject(*this);
        EXPECT_EQ(walk(dir_), c.code);
    }
}

TEST_F(ProfileWalkTest, AllowedPendingPathAndLexicalOrder) {
    writeText(path("policy.json.new"), "{}");
    EXPECT_EQ(walk(dir_, path("policy.json.new")), "");
    // Allowing one pending path does not excuse another: policy.json.new is still there and is not
    // the path that was allowed.
    EXPECT_EQ(walk(dir_, path("other.new")), "owner_profile_pending");

    // The first entry in byte order decides: "a-link" before "policy.json.new".
    ASSERT_EQ(::symlink("/tmp", path("a-link").c_str()), 0);
    EXPECT_EQ(walk(dir_), "owner_profile_link");
    ASSERT_EQ(::unlink(path("a-link").c_str()), 0);
    // The same link under a later name: "policy.json.new" now sorts before "z-link", so the
    // pending code wins.
    ASSERT_EQ(::symlink("/tmp", path("z-link").c_str()), 0);
    EXPECT_EQ(walk(dir_), "owner_profile_pending");
}

// A hundred thousand files are made much faster in memory than on disk.
class InventoryTest : public ProfileWalkTest {
    std::string tempBase() const override {
        struct stat st {};
        // Uses the memory file system only if it exists, is a folder and can be written; otherwise
        // the files go to /tmp.
        return ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                                                                       : "/tmp";
    }
};

TEST_F(InventoryTest, ExactlyTheLimitPasses) {
    // The folder itself and policy.json are two entries; fill up to exactly the limit.
    ASSERT_EQ(::mkdir(path("memory-v1").c_str(), 0700), 0);
    // The third entry is memory-v1 itself, so 100000 - 3 = 99997 files bring the total to exactly
    // 100000.
    const std::size_t fill = kMaxProfileEntries - 3;
    for (std::size_t i = 0; i < fill; ++i) {
        std::string p = path("memory-v1/e" + std::to_string(i));
        // O_EXCL fails on an existing name, so each pass is sure to add one new entry.
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_EQ(walk(dir_), "");
    // Placed in the top folder, so no single folder reaches the limit by itself; the count kept
    // across folders passes it at 100001.
    writeText(path("one-more"), "");
    EXPECT_EQ(walk(dir_), "owner_profile_inventory");
}

TEST_F(ProfileWalkTest, MakePrivateProfileRefusesAnExistingFolder) {
    EXPECT_EQ(makePrivateProfile(dir_).code(), "os_exists");
    struct stat st {};
    ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
    // The mask drops the file type bits but keeps the set-id and sticky bits, so those must be
    // clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace velmora::halvesk
