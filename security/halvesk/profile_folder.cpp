/*
 * Accepts or refuses a profile folder. validateProfileDirectoryPending first requires a plainly
 * written absolute path that resolves to itself, then hands the folder to Walk. There visit judges
 * one entry and children lists a folder and calls visit for what it finds, so the two recurse down
 * the tree while sharing one entry count. The first refusal ends the walk and travels back up
 * unchanged. Folders below the top are opened through their parent's descriptor, not by their full
 * path.
 */
#include "security/halvesk/profile_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/fs/file.h"
#include "security/internal/private_path.h"

namespace velmora::halvesk {
namespace {

using privatepath::osError;

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Lexical cleaning of an absolute path: no empty, "." or ".." elements, no trailing slash.
std::string cleanAbsolute(std::string_view path) {
    // Used as a stack of views into path: for "/a//b/../c/" a and b are pushed, ".." pops b, c is
    // pushed, and the result is "/a/c".
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (part == "..") {
            // A ".." with nothing left to pop is dropped, so "/.." cleans to "/".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (auto p : parts) {
        out += '/';
        out += p;
    }
    return out.empty() ? "/" : out;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

class Walk {
public:
    Walk(const std::string& allowed, std::size_t limit) : allowed_(allowed), limit_(limit) {}

    // Visits the entry at path (st from a no-follow query) and, for a folder, its tree.
    Status visit(const std::string& path, const struct stat& st, int dirfd) {
        // The top folder counts as an entry too. With a limit of 3 the third entry passes and the
        // fourth is refused.
        if (++count_ > limit_) return reject("owner_profile_inventory");
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return reject("owner_profile_link");
        // Compares whole paths, so the allowance covers one entry in one folder and not the same
        // name elsewhere in the tree.
        if (endsWith(path, kPendingSuffix) && path != allowed_) return reject("owner_profile_pending");
        VM_TRY(privatepath::Check(path, st));
        if (!S_ISDIR(st.st_mode)) return {};
        return children(path, st, dirfd);
    }

private:
    Status children(const std::string& path, const struct stat& st, int parentfd) {
        int fd = parentfd < 0 ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                              : ::openat(parentfd, basename(path).c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // With these flags a link in the last element fails to open with one of these two codes,
        // so both are reported as a link.
        if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? reject("owner_profile_link") : osError(errno);
        fs::Fd dir(fd);
        struct stat opened {};
        if (::fstat(dir.get(), &opened) != 0) return osError(errno);
        // The entry may have been replaced between the stat and the open; the same device and
        // inode show that the folder opened is the one that was checked.
        if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return reject("owner_profile_link");

        // fdopendir takes over its descriptor and closedir closes it, so it gets a duplicate; dir
        // is still needed below for fstatat and openat.
        int listfd = ::dup(dir.get());
        if (listfd < 0) return osError(errno);
        std::unique_ptr<DIR, DirCloser> list(::fdopendir(listfd));
        if (!list) {
            ::close(listfd);
            return osError(errno);
        }
        std::vector<std::string> names;
        for (;;) {
            // readdir returns null both at the end and on failure, and only a changed errno tells
            // them apart.
            errno = 0;
            dirent* e = ::readdir(list.get());
            if (e == nullptr) {
                if (errno != 0) return osError(errno);
                break;
            }
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            // A folder this large cannot fit the inventory, whatever its entries are.
            if (names.size() >= limit_) return reject("owner_profile_inventory");
            names.emplace_back(name);
        }
        // Closed before the descent, so each level of nesting holds one descriptor open instead of
        // two.
        list.reset();
        // Sorting makes the reported code independent of the order in which the file system lists
        // names.
        std::sort(names.begin(), names.end());

        for (const auto& name : names) {
            std::string child = fs::joinPath(path, name);
            struct stat cst {};
            if (::fstatat(dir.get(), name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) return osError(errno);
            VM_TRY(visit(child, cst, dir.get()));
        }
        return {};
    }

    static std::string basename(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

    // Held by reference: the caller's string must outlive the walk.
    const std::string& allowed_;
    std::size_t limit_;
    std::size_t count_ = 0;
};

}  // namespace

Status makePrivateProfile(const std::string& path) { return privatepath::makePrivateDir(path); }

bool validProfileArgument(const std::string& absolute, const std::string& supplied) {
    if (supplied.empty() || supplied.front() != '/') return false;
    if (cleanAbsolute(supplied) != supplied) return false;
    return supplied == absolute;
}

Status validateProfileDirectoryPending(const std::string& directory, const std::string& allowedPending,
                                       std::size_t maxEntries) {
    std::string absolute;
    if (!directory.empty() && directory.front() == '/') {
        absolute = cleanAbsolute(directory);
    } else {
        char cwd[PATH_MAX];
        if (directory.empty() || ::getcwd(cwd, sizeof cwd) == nullptr) return reject("owner_profile_path");
        absolute = cleanAbsolute(std::string(cwd) + "/" + directory);
    }
    if (!validProfileArgument(absolute, directory)) return reject("owner_profile_path");

    // No link anywhere on the way: the resolved path is the path itself.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(absolute.c_str(), nullptr), &std::free);
    // A missing folder makes realpath return null and so gets the path code, not an OS code.
    if (!resolved || absolute != resolved.get()) return reject("owner_profile_path");

    struct stat st {};
    if (::lstat(absolute.c_str(), &st) != 0) return osError(errno);
    Walk walk(allowedPending, maxEntries);
    return walk.visit(absolute, st, -1);
}

std::string profilePath(const std::string& directory, std::string_view name) { return fs::joinPath(directory, name); }

}  // namespace velmora::halvesk
