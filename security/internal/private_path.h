// The private-path rule on Linux: an entry of a private folder is a plain folder or a regular
// file with one link, owned by the current user, with no group or other permission bits and no
// POSIX ACL entries beyond those of the mode.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/result.h"

namespace velmora::privatepath {

// Operating-system failures travel as these codes; a broker reply shows them as "internal_error".
// ENOENT -> "os_not_found", EEXIST -> "os_exists", EACCES/EPERM -> "os_permission_denied",
// anything else -> "os_error".
Rejected osError(int err);
bool isOsError(const Rejected& r);
bool isNotFound(const Rejected& r);
inline bool isNotFound(const Status& s) { return !s.ok() && isNotFound(s.error()); }

// The access check of one entry. st is the no-follow status of path (lstat or fstatat with
// AT_SYMLINK_NOFOLLOW); the ACL is read from path without following a final link. Codes:
//   "owner_profile_link"       a link, a hard-linked file, or neither folder nor regular file
//   "owner_profile_acl_owner"  owned by another user
//   "owner_profile_acl_broad"  group or other permission bits, or extra ACL entries
//   "owner_profile_acl_type"   an ACL entry of an unknown kind
//   "owner_profile_acl"        the ACL cannot be read or is malformed
Status Check(const std::string& path, const struct stat& st);
// The same check for an open descriptor; st is fstat of fd.
Status checkDescriptor(int fd, const struct stat& st);

// Creates one folder with mode 0700 and no ACL inherited from its parent. The mkdir error is
// returned as an OS code (the folder exists, the parent is missing, ...); a failure to strip an
// inherited ACL or to set the mode is "owner_setup_acl".
Status makePrivateDir(const std::string& path);

// Removes inherited ACLs from an open file or folder and sets its mode exactly; false on failure.
bool restrictDescriptor(int fd, mode_t mode);

}  // namespace velmora::privatepath
