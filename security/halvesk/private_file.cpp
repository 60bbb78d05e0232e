/*
 * Reads and writes small private files so that a swapped entry is refused and a half-written one
 * does not replace the target. A read looks at the name first, then repeats the checks on the
 * opened descriptor and takes the bytes from that same descriptor. A write goes to a twin beside
 * the target, is flushed and closed, and is then renamed over it. A failure before the rename
 * leaves the target untouched.
 */
#include "security/halvesk/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/file.h"
#include "security/halvesk/profile_folder.h"
#include "security/internal/private_path.h"

namespace velmora::halvesk {

using privatepath::osError;

Result<SecureBytes> readPrivateBytes(const std::string& path) {
    // The status query only keeps pipes and devices from being opened; every decision is made
    // on the descriptor.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) return osError(errno);
    if (!S_ISREG(named.st_mode)) return reject("private_file_required");

    // The entry may change after the status query; O_NONBLOCK keeps a pipe put in its place from
    // blocking the open.
    fs::Fd fd = fs::openNoFollow(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return errno == ELOOP ? reject("private_file_required") : osError(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return osError(errno);
    if (!S_ISREG(st.st_mode) || st.st_dev != named.st_dev || st.st_ino != named.st_ino ||
        !privatepath::checkDescriptor(fd.get(), st).ok() || static_cast<std::uint64_t>(st.st_size) > kPrivateFileMax)
        return reject("private_file_required");

    // Read straight into one buffer, so no copy of the text is left behind.
    Bytes buf(kPrivateFileMax + 1);
    std::size_t have = 0;
    // The buffer has room for one byte over the limit, so a file that grew after fstat reaches
    // 262,145 and is refused, not cut short.
    while (have < buf.size()) {
        ssize_t n = ::read(fd.get(), buf.data() + have, buf.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            wipe(buf);
            return osError(err);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > kPrivateFileMax) {
        wipe(buf);
        return reject("private_file_required");
    }
    buf.resize(have);
    return SecureBytes(std::move(buf));
}

Status writePrivateTemporary(const std::string& temporary, ByteView data) {
    fs::Fd fd = fs::openNoFollow(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return osError(errno);
    // Permissions are narrowed before any data is written, and the data is flushed before a later
    // rename can expose it.
    if (!privatepath::restrictDescriptor(fd.get(), 0600) || !fs::writeAll(fd.get(), data) || !fs::fsyncFd(fd.get()))
        return osError(errno);
    if (::close(fd.release()) != 0) return osError(errno);
    return {};
}

Status replacePrivate(const std::string& temporary, const std::string& path) {
    struct stat st {};
    if (::lstat(temporary.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !privatepath::Check(temporary, st).ok())
        return osError(EACCES);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return osError(errno);
    if (!fs::fsyncDir(fs::parentOf(path))) return osError(errno);
    return {};
}

Status replacePrivateBytes(const std::string& path, ByteView data) {
    struct stat st {};
    // A failed status query is let through, so a missing target can be created.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return reject("private_regular_file_required");
    std::string temporary = path + std::string(kPendingSuffix);
    VM_TRY(writePrivateTemporary(temporary, data));
    return replacePrivate(temporary, path);
}

}  // namespace velmora::halvesk
