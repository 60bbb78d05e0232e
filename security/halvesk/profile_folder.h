// The broker's profile folder: its names, its creation and the check of its whole tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::halvesk {

inline constexpr std::string_view kPolicyFile = "policy.json";
inline constexpr std::string_view kCredentialsFile = "credentials.json";
inline constexpr std::string_view kReferenceFile = "credentials.ref.json";
inline constexpr std::string_view kLedgerDir = "ledger";
// The temporary twin of a file being replaced is its name followed by this suffix.
inline constexpr std::string_view kPendingSuffix = ".new";

inline constexpr std::size_t kMaxProfileEntries = 100000;

// Creates the profile folder: mode 0700, owned by the user, nothing inherited from its parent.
// The mkdir error (the folder exists, the parent is missing) is returned as an OS code.
Status makePrivateProfile(const std::string& path);

// Whether the argument, exactly as supplied, is the absolute path written plainly: absolute,
// no empty, "." or ".." element, no trailing slash, and equal to absolute byte for byte.
bool validProfileArgument(const std::string& absolute, const std::string& supplied);

// Checks the folder argument and walks the whole tree without following links: every entry a
// plain folder or a single-linked regular file that passes the private-path check, and no
// entry ending in ".new" other than allowedPending (empty: none). Codes "owner_profile_path",
// "owner_profile_inventory", "owner_profile_link", "owner_profile_pending", the check's codes,
// and OS codes for unreadable entries.
Status validateProfileDirectoryPending(const std::string& directory, const std::string& allowedPending,
                                       std::size_t maxEntries = kMaxProfileEntries);

std::string profilePath(const std::string& directory, std::string_view name);

}  // namespace velmora::halvesk
