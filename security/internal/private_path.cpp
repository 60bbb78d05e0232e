#include "security/internal/private_path.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/fs/file.h"

namespace velmora::privatepath {
namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

// The kernel's xattr form of a POSIX ACL: a 4-byte version, then 8-byte entries
// {tag u16, perm u16, id u32}, little-endian.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                        kOther = 0x20;

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Only the three entries that mirror the mode may appear, and the group and other ones grant
// nothing.
Status judgeAcl(const std::vector<std::uint8_t>& x) {
    if (x.size() < 4 || (x.size() - 4) % 8 != 0 || le32(x.data()) != kAclVersion) return reject("owner_profile_acl");
    for (std::size_t off = 4; off < x.size(); off += 8) {
        std::uint16_t tag = le16(x.data() + off);
        std::uint16_t perm = le16(x.data() + off + 2);
        switch (tag) {
            case kUserObj: break;
            case kGroupObj:
            case kOther:
                if (perm != 0) return reject("owner_profile_acl_broad");
                break;
            case kUser:
            case kGroup:
            case kMask: return reject("owner_profile_acl_broad");
            default: return reject("owner_profile_acl_type");
        }
    }
    return {};
}

// Reads one ACL attribute through get(name, buffer, size); an absent attribute, or a file
// system without ACLs, passes.
template <class Get>
Status judgeAttribute(const char* name, Get get) {
    std::vector<std::uint8_t> buf(132);
    for (int tries = 0; tries < 4; ++tries) {
        ssize_t n = get(name, buf.data(), buf.size());
        if (n >= 0) {
            buf.resize(static_cast<std::size_t>(n));
            return judgeAcl(buf);
        }
        if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return {};
        if (errno != ERANGE) return reject("owner_profile_acl");
        ssize_t want = get(name, nullptr, 0);
        if (want < 0) return reject("owner_profile_acl");
        buf.resize(static_cast<std::size_t>(want) + 8);
    }
    return reject("owner_profile_acl");
}

template <class Get>
Status judge(const struct stat& st, Get get) {
    if (S_ISLNK(st.st_mode) || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return reject("owner_profile_link");
    // A second name for a file lets whoever holds it read or change the file outside the folder.
    if (S_ISREG(st.st_mode) && st.st_nlink != 1) return reject("owner_profile_link");
    if (st.st_uid != ::geteuid()) return reject("owner_profile_acl_owner");
    if ((st.st_mode & 077) != 0) return reject("owner_profile_acl_broad");
    VM_TRY(judgeAttribute(kAccessAcl, get));
    if (S_ISDIR(st.st_mode)) VM_TRY(judgeAttribute(kDefaultAcl, get));
    return {};
}

}  // namespace

Rejected osError(int err) {
    switch (err) {
        case ENOENT: return reject("os_not_found");
        case EEXIST: return reject("os_exists");
        case EACCES:
        case EPERM: return reject("os_permission_denied");
        default: return reject("os_error");
    }
}

bool isOsError(const Rejected& r) { return r.code.rfind("os_", 0) == 0; }
bool isNotFound(const Rejected& r) { return r.code == "os_not_found"; }

Status Check(const std::string& path, const struct stat& st) {
    return judge(st, [&](const char* name, void* buf, std::size_t size) {
        return ::lgetxattr(path.c_str(), name, buf, size);
    });
}

Status checkDescriptor(int fd, const struct stat& st) {
    return judge(st, [&](const char* name, void* buf, std::size_t size) { return ::fgetxattr(fd, name, buf, size); });
}

bool restrictDescriptor(int fd, mode_t mode) {
    for (const char* name : {kAccessAcl, kDefaultAcl}) {
        if (::fremovexattr(fd, name) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
            // Files carry no default ACL; some file systems answer that with EINVAL or EACCES.
            if (name == kDefaultAcl && (errno == EINVAL || errno == EACCES || errno == EPERM)) continue;
            return false;
        }
    }
    return ::fchmod(fd, mode) == 0;
}

Status makePrivateDir(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return osError(errno);
    fs::Fd fd = fs::openNoFollow(path, O_RDONLY | O_DIRECTORY);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return reject("owner_setup_acl");
    if (!restrictDescriptor(fd.get(), 0700)) return reject("owner_setup_acl");
    if (!fs::fsyncFd(fd.get()) || !fs::fsyncDir(fs::parentOf(path))) return osError(errno);
    return {};
}

}  // namespace velmora::privatepath
