#include "security/internal/private_path.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::privatepath {
namespace {

namespace stdfs = std::filesystem;

constexpr uid_t kNobody = 65534;

class PrivatePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmora-private-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { stdfs::remove_all(root_); }

    std::string file(const std::string& name, mode_t mode = 0600) {
        std::string p = root_ + "/" + name;
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::fchmod(fd, mode), 0);
        ::close(fd);
        return p;
    }

    std::string check(const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return "lstat failed";
        return Check(path, st).code();
    }

    std::string root_;
};

// An ACL in the kernel's xattr form.
std::vector<std::uint8_t> acl(std::initializer_list<std::array<std::uint32_t, 3>> entries) {
    std::vector<std::uint8_t> out{2, 0, 0, 0};
    for (auto [tag, perm, id] : entries) {
        out.push_back(static_cast<std::uint8_t>(tag));
        out.push_back(static_cast<std::uint8_t>(tag >> 8));
        out.push_back(static_cast<std::uint8_t>(perm));
        out.push_back(static_cast<std::uint8_t>(perm >> 8));
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
    }
    return out;
}

constexpr std::uint32_t kUndefined = 0xffffffff;

// Sets an ACL attribute; false when the file system keeps no ACLs.
bool setAcl(const std::string& path, const char* name, const std::vector<std::uint8_t>& value) {
    if (::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0) return true;
    EXPECT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << std::strerror(errno);
    return false;
}

TEST_F(PrivatePathTest, FileModesAndOwners) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> inject;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"plain", [](const std::string&) {}, ""},
        {"read_only", [](const std::string& p) { ::chmod(p.c_str(), 0400); }, ""},
        {"world_readable", [](const std::string& p) { ::chmod(p.c_str(), 0644); }, "owner_profile_acl_broad"},
        {"group_readable", [](const std::string& p) { ::chmod(p.c_str(), 0640); }, "owner_profile_acl_broad"},
        {"other_writable", [](const std::string& p) { ::chmod(p.c_str(), 0602); }, "owner_profile_acl_broad"},
        {"group_execute", [](const std::string& p) { ::chmod(p.c_str(), 0610); }, "owner_profile_acl_broad"},
        {"other_owner", [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), kNobody, -1), 0); },
         "owner_profile_acl_owner"},
        {"hard_linked", [this](const std::string& p) { ASSERT_EQ(::link(p.c_str(), (root_ + "/twin").c_str()), 0); },
         "owner_profile_link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = file(c.name);
        c.inject(p);
        EXPECT_EQ(check(p), c.code);
        ::unlink((root_ + "/twin").c_str());
    }
}

TEST_F(PrivatePathTest, LinksAndSpecialFiles) {
    std::string target = file("target");
    std::string link = root_ + "/link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(check(link), "owner_profile_link");

    std::string dirLink = root_ + "/dirlink";
    ASSERT_EQ(::symlink(root_.c_str(), dirLink.c_str()), 0);
    EXPECT_EQ(check(dirLink), "owner_profile_link");

    std::string fifo = root_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(check(fifo), "owner_profile_link");

    std::string sock = root_ + "/sock";
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
    ::chmod(sock.c_str(), 0600);
    EXPECT_EQ(check(sock), "owner_profile_link");
}

TEST_F(PrivatePathTest, Folders) {
    std::string d = root_ + "/d";
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    EXPECT_EQ(check(d), "");
    ::chmod(d.c_str(), 0750);
    EXPECT_EQ(check(d), "owner_profile_acl_broad");
    ::chmod(d.c_str(), 0701);
    EXPECT_EQ(check(d), "owner_profile_acl_broad");
    ::chmod(d.c_str(), 0700);
    ASSERT_EQ(::chown(d.c_str(), kNobody, -1), 0);
    EXPECT_EQ(check(d), "owner_profile_acl_owner");
}

TEST_F(PrivatePathTest, AclEntriesBeyondTheMode) {
    std::string p = file("acl");
    // A named user entry with a mask: the mode's group bits show the mask, here cleared, so only
    // the ACL itself reveals the grant.
    if (!setAcl(p, "system.posix_acl_access",
                acl({{0x01, 6, kUndefined}, {0x02, 4, kNobody}, {0x04, 0, kUndefined}, {0x10, 0, kUndefined},
                     {0x20, 0, kUndefined}})))
        GTEST_SKIP() << "no POSIX ACLs on this file system";
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(check(p), "owner_profile_acl_broad");

    // The same through a descriptor.
    int fd = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(checkDescriptor(fd, st).code(), "owner_profile_acl_broad");
    ::close(fd);

    std::string d = root_ + "/inherits";
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_TRUE(setAcl(d, "system.posix_acl_default",
                       acl({{0x01, 7, kUndefined}, {0x04, 0, kUndefined}, {0x20, 5, kUndefined}})));
    EXPECT_EQ(check(d), "owner_profile_acl_broad");
}

TEST_F(PrivatePathTest, MakePrivateDirStripsInheritedAcl) {
    std::string parent = root_ + "/parent";
    ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    bool acls = setAcl(parent, "system.posix_acl_default",
                       acl({{0x01, 7, kUndefined}, {0x02, 7, kNobody}, {0x04, 5, kUndefined},
                            {0x10, 7, kUndefined}, {0x20, 5, kUndefined}}));
    mode_t old = ::umask(0);
    Status made = makePrivateDir(parent + "/profile");
    ::umask(old);
    ASSERT_TRUE(made.ok()) << made.code();
    struct stat st {};
    ASSERT_EQ(::lstat((parent + "/profile").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(check(parent + "/profile"), "") << (acls ? "with an inherited ACL" : "");

    EXPECT_EQ(makePrivateDir(parent + "/profile").code(), "os_exists");
    EXPECT_EQ(makePrivateDir(parent + "/missing/profile").code(), "os_not_found");
}

TEST(OsErrorTest, Codes) {
    EXPECT_EQ(osError(ENOENT).code, "os_not_found");
    EXPECT_EQ(osError(EEXIST).code, "os_exists");
    EXPECT_EQ(osError(EACCES).code, "os_permission_denied");
    EXPECT_EQ(osError(EIO).code, "os_error");
    EXPECT_TRUE(isOsError(osError(EIO)));
    EXPECT_FALSE(isOsError(reject("owner_profile_link")));
}

}  // namespace
}  // namespace velmora::privatepath
