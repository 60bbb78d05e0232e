/*
 * Turns an entry name into a path in the vault folder and moves values between memory and the
 * protected files there. Callers run resolve first and hand its path, with the same name, to read
 * or write, which do not check the name again. The store keeps only its two functions and calls
 * them anew for each operation, so a changed environment is seen at once. Files are size-checked
 * on the way in, values on the way in and out.
 */
#include "host/device_vault.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "base/fs/file.h"
#include "platform/private_folder.h"
#include "platform/user_folders.h"

namespace velmora::host {

bool validVaultEntryName(const std::string& name) {
    // The character classes admit no slash, so an accepted name cannot lead out of the vault
    // folder.
    static const std::regex pattern("^zarnith-device-v1-[a-f0-9]{64}\\.(seed|state)$", std::regex::ECMAScript);
    return std::regex_match(name, pattern);
}

DeviceVaultStore::DeviceVaultStore(std::function<std::optional<std::string>()> localAppData,
                                   std::function<Result<platform::DataProtector>()> protector)
    : localAppData_(std::move(localAppData)), protector_(std::move(protector)) {}

DeviceVaultStore DeviceVaultStore::system() {
    return DeviceVaultStore([] { return platform::localAppDataDir(); },
                            [] { return platform::DataProtector::forCurrentUser(); });
}

std::optional<std::string> DeviceVaultStore::resolve(const std::string& name) const {
    if (!validVaultEntryName(name)) {
        return std::nullopt;
    }
    std::optional<std::string> local = localAppData_();
    // Folders are made from the outside in, also when the caller only wants to read.
    if (!local || !platform::ensureFolder(*local)) {
        return std::nullopt;
    }
    std::string drevanto = *local + "/Drevanto";
    std::string vault = drevanto + "/DeviceVault";
    if (!platform::ensureFolder(drevanto) || !platform::ensurePrivateFolder(vault)) {
        return std::nullopt;
    }
    return vault + "/" + name + ".dpapi";
}

DeviceVaultStore::ReadOutcome DeviceVaultStore::read(const std::string& file, const std::string& name) const {
    ReadOutcome out;
    fs::Fd fd = fs::openNoFollow(file, O_RDONLY);
    if (!fd) {
        // errno must be looked at right after the open. Only ENOENT means Absent; the other early
        // returns keep the default Failed.
        out.status = errno == ENOENT ? ReadStatus::Absent : ReadStatus::Failed;
        return out;
    }
    struct stat st {};
    // An empty file is damage, since even an empty value is stored as a non-empty blob. The file
    // limit leaves 1100000 - 1048576 = 51424 bytes for what protection adds.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
        static_cast<std::size_t>(st.st_size) > kMaxVaultFile) {
        return out;
    }
    std::optional<std::string> blob = fs::readAll(fd.get(), kMaxVaultFile);
    // A different length means the file changed between fstat and the read.
    if (!blob || blob->size() != static_cast<std::size_t>(st.st_size)) {
        return out;
    }
    Result<platform::DataProtector> protector = protector_();
    if (!protector) {
        return out;
    }
    // The name passed here must equal the one given to protect, or the blob does not open.
    std::optional<Bytes> plain = protector->unprotect(asBytes(*blob), asBytes(name));
    if (!plain) {
        return out;
    }
    if (plain->size() <= kMaxVaultValue) {
        out.status = ReadStatus::Value;
        out.value = toText(*plain);
    }
    // Wiped for an oversized value too, which stays Failed.
    wipe(*plain);
    return out;
}

bool DeviceVaultStore::write(const std::string& file, const std::string& name, const std::string& value) const {
    if (value.size() > kMaxVaultValue) {
        return false;
    }
    struct stat st {};
    // lstat looks at the link itself, so a link in the entry's place is refused rather than
    // followed.
    if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return false;
    }
    Result<platform::DataProtector> protector = protector_();
    if (!protector) {
        return false;
    }
    Bytes blob = protector->protect(asBytes(value), asBytes(name));
    // Writers of one entry take its lock, so a twin found under the lock was left by a
    // writer that died; it is removed rather than blocking the entry for good.
    fs::Fd lock = fs::openNoFollow(file + ".lock", O_RDWR | O_CREAT, 0600);
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0) {
        return false;
    }
    std::string twin = file + ".new";
    // ENOENT is the usual case: no twin was left. The suffix must match the one given to
    // replaceFile below.
    if (::unlink(twin.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    return fs::replaceFile(file, blob, 0600, ".new");
}

}  // namespace velmora::host
