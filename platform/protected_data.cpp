/*
 * Seals data for the current user with AES-GCM under a key kept in a file. forCurrentUser prepares
 * the folders from the configuration folder down, then hands over to withKeyFolder, which reads
 * the key, or creates it on first use, and builds the cipher that protect and unprotect share. A
 * folder or key file that fails its checks gives one refusal code, while a blob that does not open
 * gives an empty optional.
 */
#include "platform/protected_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto/random.h"
#include "base/fs/file.h"
#include "platform/private_folder.h"
#include "platform/user_folders.h"

namespace velmora::platform {
namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kKeySize = 32;
const char* const kUnavailable = "protection_key_unavailable";

// The mode test covers every group and other bit: 0644 & 077 is 044 and is refused, 0600 & 077 is
// 0 and passes. The text copy is wiped because it holds the raw key too.
std::optional<SecureBytes> readKey(const std::string& path) {
    struct stat st {};
    std::optional<std::string> text = fs::readRegularFile(path, kKeySize, &st);
    if (!text) {
        return std::nullopt;
    }
    SecureBytes key(asBytes(*text));
    wipe(*text);
    if (key.size() != kKeySize || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return std::nullopt;
    }
    return key;
}

// Creates the key without ever replacing one: a twin is linked into place, so when two
// processes race the second one reads the first one's key.
bool createKey(const std::string& folder, const std::string& path) {
    std::string twin = fs::joinPath(folder, "user.key." + std::to_string(::getpid()) + ".new");
    ::unlink(twin.c_str());
    fs::Fd fd = fs::openNoFollow(twin, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) {
        return false;
    }
    SecureBytes key(randomBytes(kKeySize));
    // Synced before the link, so that after a crash user.key does not name a half-written key.
    bool written = fs::writeAll(fd.get(), key.view()) && fs::fsyncFd(fd.get());
    fd.reset();
    // EEXIST counts as success because another key is already in place, so the caller must read
    // the file back.
    bool linked = written && (::link(twin.c_str(), path.c_str()) == 0 || errno == EEXIST);
    ::unlink(twin.c_str());
    return linked && fs::fsyncDir(folder);
}

}  // namespace

Result<DataProtector> DataProtector::forCurrentUser() {
    std::optional<std::string> config = userConfigDir();
    if (!config || !ensureFolder(*config)) {
        return reject(kUnavailable);
    }
    std::string velmora = fs::joinPath(*config, "velmora");
    if (!ensurePrivateFolder(velmora)) {
        return reject(kUnavailable);
    }
    return withKeyFolder(fs::joinPath(velmora, "protected-data"));
}

Result<DataProtector> DataProtector::withKeyFolder(const std::string& keyFolder) {
    if (!ensurePrivateFolder(keyFolder)) {
        return reject(kUnavailable);
    }
    std::string path = fs::joinPath(keyFolder, "user.key");
    std::optional<SecureBytes> key = readKey(path);
    if (!key) {
        struct stat st {};
        // Only a path with nothing on it leads to a new key. A key that readKey refused is left
        // alone, since blobs made under it would not open with another.
        if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT || !createKey(keyFolder, path)) {
            return reject(kUnavailable);
        }
        key = readKey(path);
        if (!key) {
            return reject(kUnavailable);
        }
    }
    VM_TRY_ASSIGN(Gcm g, gcm(key->view()));
    return DataProtector(std::move(g));
}

Bytes DataProtector::protect(ByteView plaintext, ByteView entropy) const {
    Bytes nonce = randomBytes(Gcm::kNonceSize);
    Bytes sealed = gcm_.seal(nonce, plaintext, entropy);
    Bytes blob;
    blob.reserve(1 + nonce.size() + sealed.size());
    blob.push_back(kVersion);
    blob.insert(blob.end(), nonce.begin(), nonce.end());
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    return blob;
}

std::optional<Bytes> DataProtector::unprotect(ByteView blob, ByteView entropy) const {
    // The size test comes first because blob[0] and both subspans need the bytes: 1 + 12 + 16 = 29
    // at least, the size of a blob of empty plaintext.
    if (blob.size() < kOverhead || blob[0] != kVersion) {
        return std::nullopt;
    }
    return gcm_.open(blob.subspan(1, Gcm::kNonceSize), blob.subspan(1 + Gcm::kNonceSize), entropy);
}

}  // namespace velmora::platform
