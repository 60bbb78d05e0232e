/*
 * Wraps the POSIX file calls for reading, durable replacement and locking. Descriptors are held in
 * Fd, so each early return closes them. replaceFile() chains the smaller helpers: write a twin,
 * sync it, rename it over the path, then sync the folder. readRegularFile() checks the opened
 * descriptor before handing it to readAll(). Failures come back as false, an empty optional or an
 * invalid Fd, not as exceptions of their own.
 */
#include "base/fs/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmora::fs {

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Fd openNoFollow(const std::string& path, int flags, mode_t mode) {
    int fd;
    // A signal can interrupt the open before it completes; that is no real failure, so it is tried
    // again.
    do {
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return Fd(fd);
}

bool writeAll(int fd, ByteView data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write() may take only part of the data, so the next round goes on from here.
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> readAll(int fd, std::size_t maxBytes) {
    // Reads straight into the result, so no copy of the contents stays behind in a buffer.
    std::string out;
    std::size_t used = 0;
    for (;;) {
        if (out.size() - used < 4096) {
            if (out.size() > maxBytes) {
                wipe(out);
                return std::nullopt;
            }
            // The buffer starts at 8192 bytes and then doubles. Growing by hand allows the old
            // buffer to be wiped, which a plain resize would free with the contents still in it.
            std::string bigger(std::max<std::size_t>(out.size() * 2, 8192), '\0');
            std::copy(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(used), bigger.begin());
            wipe(out);
            out.swap(bigger);
        }
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            wipe(out);
            return std::nullopt;
        }
        // A read of 0 bytes marks the end; a short read alone does not.
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (used > maxBytes) {
            wipe(out);
            return std::nullopt;
        }
    }
    wipe(out.data() + used, out.size() - used);
    out.resize(used);
    return out;
}

bool fsyncFd(int fd) {
    int r;
    do {
        r = ::fsync(fd);
    } while (r < 0 && errno == EINTR);
    return r == 0;
}

bool fsyncDir(const std::string& dir) {
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && fsyncFd(fd.get());
}

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    // "x" gives ".", "/x" gives "/" and "a/b" gives "a".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string joinPath(const std::string& dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    if (dir.back() == '/') return dir + std::string(name);
    return dir + "/" + std::string(name);
}

bool replaceFile(const std::string& path, ByteView data, mode_t mode, std::string_view tmpSuffix) {
    std::string tmp = path + std::string(tmpSuffix);
    // O_EXCL refuses an existing twin, and the return below comes before the unlink, so a file
    // this call did not create stays. The twin lies in the same folder because rename() cannot
    // cross file systems. The mode is still subject to the umask.
    Fd fd = openNoFollow(tmp, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (!fd) return false;
    // The contents must reach the disk before the rename; otherwise a crash could leave the new
    // name on incomplete data.
    bool ok = writeAll(fd.get(), data) && fsyncFd(fd.get());
    fd.reset();
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        // unlink() may change errno, and the caller should see the error of the step that failed.
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    // The new contents are already in place here, so false from this step means only that the
    // rename may not survive a crash.
    return fsyncDir(parentOf(path));
}

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes, struct stat* st) {
    // Non-blocking, so a FIFO planted at the path cannot stall the open; it fails the check below.
    Fd fd = openNoFollow(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::nullopt;
    struct stat s {};
    // Checks the open descriptor, not the path, so the file examined is the one read even if the
    // path is swapped meanwhile.
    if (::fstat(fd.get(), &s) != 0 || !S_ISREG(s.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(s.st_size) > maxBytes) return std::nullopt;
    if (st != nullptr) *st = s;
    // The limit is passed on because the file may have grown since fstat.
    return readAll(fd.get(), maxBytes);
}

std::optional<FileLock> FileLock::tryLock(const std::string& path) {
    Fd fd = openNoFollow(path, O_RDWR | O_CREAT, 0600);
    if (!fd) return std::nullopt;
    int r;
    do {
        r = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (r < 0 && errno == EINTR);
    if (r != 0) return std::nullopt;
    // The lock lasts as long as the descriptor, so the returned object must be kept while the lock
    // is needed.
    return FileLock(std::move(fd));
}

}  // namespace velmora::fs
