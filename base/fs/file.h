// Files through descriptors: no-follow opens, durable writes, atomic replace, advisory locks.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace velmora::fs {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// open(2) with O_NOFOLLOW | O_CLOEXEC added; errno is kept on failure.
Fd openNoFollow(const std::string& path, int flags, mode_t mode = 0600);

// Writes all bytes, retrying short writes and EINTR.
bool writeAll(int fd, ByteView data);
// Reads the whole descriptor from its current offset; nothing when it holds more than maxBytes.
std::optional<std::string> readAll(int fd, std::size_t maxBytes);

bool fsyncFd(int fd);
// fsync of a folder, so a rename or a new entry in it is durable.
bool fsyncDir(const std::string& dir);

std::string parentOf(const std::string& path);
std::string joinPath(const std::string& dir, std::string_view name);

// Writes data to path + tmpSuffix (created exclusively, mode), fsyncs it, renames it over path and
// fsyncs the folder. The twin is removed when any step before the rename fails.
bool replaceFile(const std::string& path, ByteView data, mode_t mode = 0600, std::string_view tmpSuffix = ".tmp");

// Reads a regular file through one no-follow descriptor; nothing when it is missing, not a
// regular file, a link, or larger than maxBytes. st receives fstat of the descriptor.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes, struct stat* st = nullptr);

// An exclusive flock(2) on an open file description: a second lock of the same file, from this
// process or another, is refused until the first is released.
class FileLock {
public:
    // Opens (creating with mode 0600 when missing) and locks without waiting; nothing when
    // held elsewhere or when the file cannot be opened (errno tells which).
    static std::optional<FileLock> tryLock(const std::string& path);
    int fd() const { return fd_.get(); }
    void unlock() { fd_.reset(); }

private:
    explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

}  // namespace velmora::fs
