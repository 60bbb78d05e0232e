/*
 * Exercises the file helpers on a real file system: replacing, bounded reading, refusal of links,
 * folders and pipes, and locking. Each test gets its own temporary folder, made in SetUp() and
 * removed with its contents in TearDown(), so files left by one test cannot affect another.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/fs/file.h"

namespace velmora::fs {
namespace {

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp() replaces the X characters in place.
        char tmpl[] = "/tmp/velmora-fs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(FileTest, ReplaceThenRead) {
    std::string path = joinPath(dir_, "state.json");
    ASSERT_TRUE(replaceFile(path, asBytes("one")));
    // The second call also proves that the first left no twin behind, as an exclusive create would
    // then fail.
    ASSERT_TRUE(replaceFile(path, asBytes("two")));
    struct stat st {};
    auto text = readRegularFile(path, 100, &st);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "two");
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_FALSE(readRegularFile(path, 2));  // over the limit
}

TEST_F(FileTest, LeftoverTwinRefusesReplace) {
    std::string path = joinPath(dir_, "state.json");
    // The suffix ".x" lets this call create the ".tmp" file itself as its target, going through
    // its own twin "state.json.tmp.x".
    ASSERT_TRUE(replaceFile(path + ".tmp", asBytes("stale"), 0600, ".x"));
    EXPECT_FALSE(replaceFile(path, asBytes("new")));
    EXPECT_TRUE(std::filesystem::exists(path + ".tmp"));  // someone else's twin is not removed
}

TEST_F(FileTest, SymlinkIsNotFollowed) {
    std::string target = joinPath(dir_, "target");
    std::string link = joinPath(dir_, "link");
    ASSERT_TRUE(replaceFile(target, asBytes("secret")));
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(readRegularFile(link, 100));
    EXPECT_FALSE(readRegularFile(dir_, 100));  // a folder is not a regular file
}

TEST_F(FileTest, FifoDoesNotBlockTheRead) {
    std::string fifo = joinPath(dir_, "pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Nobody has the pipe open for writing, so a blocking open would hang the test here.
    EXPECT_FALSE(readRegularFile(fifo, 100));
}

TEST_F(FileTest, ReadsLargeFilesWhole) {
    std::string path = joinPath(dir_, "big");
    std::string data(200000, 'x');
    // One odd byte far into the data reveals chunks that are lost or misplaced while the read
    // buffer grows from 8192 to 262144 bytes.
    data[123456] = 'y';
    ASSERT_TRUE(replaceFile(path, asBytes(data)));
    auto text = readRegularFile(path, data.size());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, data);
}

TEST_F(FileTest, LockIsExclusiveInProcessAndAcross) {
    std::string path = joinPath(dir_, "state.lock");
    auto first = FileLock::tryLock(path);
    ASSERT_TRUE(first);
    EXPECT_FALSE(FileLock::tryLock(path));  // same process, second open
    pid_t pid = fork();
    // The child opens the file anew and exits with 0 when the lock is refused. _exit() skips the
    // rest of the test, including TearDown(), which would delete the folder under the parent.
    if (pid == 0) _exit(FileLock::tryLock(path) ? 1 : 0);
    int status = 0;
    // The wait must precede the unlock: the child inherited a copy of the locked descriptor, and
    // closing the parent's copy frees the lock only once the child's is gone too.
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    first->unlock();
    EXPECT_TRUE(FileLock::tryLock(path));
}

}  // namespace
}  // namespace velmora::fs
