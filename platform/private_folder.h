// Folders that only the current user may enter.
#pragma once

#include <string>

namespace velmora::platform {

// Creates the folder with mode 0700 when missing (its parent must exist), then checks that
// it is a real folder (not a link), owned by this user and closed to group and others.
bool ensurePrivateFolder(const std::string& path);

// Creates the folder with mode 0700 when missing and checks that it is a real folder, not a link.
bool ensureFolder(const std::string& path);

}  // namespace velmora::platform
