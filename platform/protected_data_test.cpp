/*
 * Tests DataProtector against real files in a temporary folder made for each test. The cases cover
 * the blob format and its binding to the entropy, the modes and reuse of the key file, and the
 * refusal of key files and folders that others could read or redirect.
 */
#include "platform/protected_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

namespace stdfs = std::filesystem;

class ProtectedDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep parallel runs apart; a folder left by an earlier run
        // under the same name is removed first.
        root = stdfs::temp_directory_path() / ("velmora-pd-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(root);
        stdfs::create_directories(root);
    }
    void TearDown() override { stdfs::remove_all(root); }
    stdfs::path root;
};

TEST_F(ProtectedDataTest, RoundTripsAndBindsTheEntropy) {
    auto p = DataProtector::withKeyFolder((root / "keys").string());
    ASSERT_TRUE(p.ok()) << p.code();
    Bytes blob = p->protect(asBytes("seed bytes"), asBytes("entry-a"));
    // 10 bytes of text and 29 of overhead make 39.
    EXPECT_EQ(blob.size(), 10 + DataProtector::kOverhead);
    EXPECT_EQ(toText(*p->unprotect(blob, asBytes("entry-a"))), "seed bytes");
    EXPECT_FALSE(p->unprotect(blob, asBytes("entry-b")).has_value());
    Bytes flipped = blob;
    // The last byte belongs to the tag, so this changes the tag and leaves the ciphertext as it
    // was.
    flipped.back() ^= 1;
    EXPECT_FALSE(p->unprotect(flipped, asBytes("entry-a")).has_value());
    // 20 bytes is less than the overhead of 29, so the length test refuses it before the cipher is
    // used.
    EXPECT_FALSE(p->unprotect(Bytes(blob.begin(), blob.begin() + 20), asBytes("entry-a")).has_value());
    // Two blobs of the same text differ (fresh nonce).
    EXPECT_NE(p->protect(asBytes("seed bytes"), asBytes("entry-a")), blob);
}

TEST_F(ProtectedDataTest, KeyIsPrivateAndKeptAcrossOpens) {
    std::string folder = (root / "keys").string();
    auto first = DataProtector::withKeyFolder(folder);
    ASSERT_TRUE(first.ok());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder + "/user.key").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    Bytes blob = first->protect(asBytes("x"), asBytes("e"));
    auto second = DataProtector::withKeyFolder(folder);
    ASSERT_TRUE(second.ok());
    // Opening the blob with the second instance shows that the key was read back, not made anew.
    EXPECT_TRUE(second->unprotect(blob, asBytes("e")).has_value());
    // Another key (another user's) cannot open it.
    auto other = DataProtector::withKeyFolder((root / "other").string());
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(other->unprotect(blob, asBytes("e")).has_value());
}

TEST_F(ProtectedDataTest, UnsafeKeyFilesAreRefused) {
    std::string folder = (root / "keys").string();
    ASSERT_TRUE(DataProtector::withKeyFolder(folder).ok());
    std::string key = folder + "/user.key";

    ::chmod(key.c_str(), 0644);
    EXPECT_EQ(DataProtector::withKeyFolder(folder).code(), "protection_key_unavailable");
    ::chmod(key.c_str(), 0600);

    ::truncate(key.c_str(), 16);
    // The shortened file still exists, so it is refused instead of being replaced by a new key.
    EXPECT_EQ(DataProtector::withKeyFolder(folder).code(), "protection_key_unavailable");

    stdfs::remove(key);
    // The target holds 32 bytes, so its length is not what gets the link refused.
    std::ofstream(root / "elsewhere") << std::string(32, 'k');
    stdfs::create_symlink(root / "elsewhere", key);
    EXPECT_EQ(DataProtector::withKeyFolder(folder).code(), "protection_key_unavailable");

    std::string open = (root / "open").string();
    stdfs::create_directories(open);
    ::chmod(open.c_str(), 0755);
    // An existing folder with mode 0755 is refused, not tightened to 0700.
    EXPECT_EQ(DataProtector::withKeyFolder(open).code(), "protection_key_unavailable");
}

}  // namespace
}  // namespace velmora::platform
