/*
 * Creates a folder with mode 0700 or accepts an existing one, then confirms through lstat that it
 * is a directory and not a symbolic link.
 */
#include "platform/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::platform {
namespace {

bool makeAndStat(const std::string& path, struct stat& st) {
    if (path.empty()) {
        return false;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool ensureFolder(const std::string& path) {
    struct stat st {};
    return makeAndStat(path, st);
}

bool ensurePrivateFolder(const std::string& path) {
    struct stat st {};
    // Group and other bits must all be clear: 0700 passes, 0750 fails.
    return makeAndStat(path, st) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace velmora::platform
