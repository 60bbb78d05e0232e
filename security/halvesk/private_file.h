// Private files of the profile: read through one no-follow descriptor and checked on that
// descriptor, written through an exclusive ".new" twin and moved over the target.
#pragma once

#include <cstddef>
#include <string>

#include "base/bytes.h"
#include "base/json/record.h"
#include "security/halvesk/secret_json.h"

namespace velmora::halvesk {

inline constexpr std::size_t kPrivateFileMax = 262144;
inline constexpr std::size_t kPrivateFileTokens = 4096;

// The whole file. A missing entry or a failed status query gives its OS code ("os_not_found"
// when it does not exist); a link, anything but a single-linked regular file, a file that fails
// the private-path check or one larger than 262,144 bytes gives "private_file_required".
Result<SecureBytes> readPrivateBytes(const std::string& path);

// readPrivateBytes, then the strict reader limited to 262,144 bytes and 4,096 tokens; the
// text and its generic tree are wiped afterwards.
template <class T>
Status readPrivate(const std::string& path, T& out) {
    auto raw = readPrivateBytes(path);
    if (!raw) return raw.error();
    return strictSecret(asText(raw->view()), out, kPrivateFileMax, kPrivateFileTokens);
}

// Creates temporary exclusively (mode 0600, no inherited ACL), writes data, fsyncs and closes
// it. The first failure is returned as an OS code and the file is left in place.
Status writePrivateTemporary(const std::string& temporary, ByteView data);

// Moves a finished temporary file over path and fsyncs the folder. The temporary file must be a
// regular file that passes the private-path check, else "os_permission_denied". A failed move
// leaves it in place.
Status replacePrivate(const std::string& temporary, const std::string& path);

// Replaces path with data through path + ".new". A target that exists and is not a regular file
// gives "private_regular_file_required".
Status replacePrivateBytes(const std::string& path, ByteView data);

// Replaces path with the canonical JSON of value.
template <class T>
Status privateJSON(const std::string& path, const T& value) {
    std::string text = json::canonical(value);
    Status s = replacePrivateBytes(path, asBytes(text));
    wipe(text);
    return s;
}

}  // namespace velmora::halvesk
