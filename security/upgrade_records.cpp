/*
 * Turns the upgrade-unknown files of a folder into the set of journal action keys they stand for.
 * The folder reading sends each name with the record prefix through the single-file reader and
 * stops at the first refusal. That reader checks the file, then signature and body, then has the
 * request inside resolved to a journal attempt, whose sequence and digest must match the body and
 * the file name. Journal and policy are only read.
 */
#include "security/upgrade_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/crypto/base64.h"
#include "base/fs/file.h"
#include "base/json/strict.h"
#include "security/internal/private_path.h"

namespace velmora::security {
namespace {

Result<std::vector<std::string>> namesIn(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return privatepath::osError(errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; clearing errno first tells them apart,
    // and the value is saved before closedir can change it.
    errno = 0;
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    int err = errno;
    ::closedir(d);
    if (err != 0) return privatepath::osError(err);
    std::sort(names.begin(), names.end());
    return names;
}

// The record's bytes when the path is a regular file, not followed when a link, within the limit.
std::optional<std::string> readRecordFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxUpgradeUnknownBytes)
        return std::nullopt;
    // The path may name another file by now, so device and inode must equal those lstat saw.
    // O_NONBLOCK keeps the open from waiting on a FIFO.
    fs::Fd fd = fs::openNoFollow(path, O_RDONLY | O_NONBLOCK);
    struct stat opened {};
    if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
        opened.st_dev != st.st_dev)
        return std::nullopt;
    return fs::readAll(fd.get(), kMaxUpgradeUnknownBytes);
}

std::string baseName(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<std::set<std::string>> readUpgradeUnknowns(const std::string& folder, const JournalState& j,
                                                  const LocalPolicy& p, const ArchivedRequestCheck& archived) {
    VM_TRY_ASSIGN(std::vector<std::string> names, namesIn(folder));
    std::set<std::string> keys;
    for (const auto& name : names) {
        if (name.rfind(kUpgradeUnknownPrefix, 0) != 0) continue;
        // Tested before the next record is read: with 1,024 keys collected, one more prefixed name
        // is refused whatever its content.
        if (keys.size() >= kMaxUpgradeUnknowns) return reject("upgrade_unknown_limit");
        VM_TRY_ASSIGN(std::string key, readUpgradeUnknown(fs::joinPath(folder, name), j, p, archived));
        keys.insert(std::move(key));
    }
    return keys;
}

Result<std::string> readUpgradeUnknown(const std::string& path, const JournalState& j, const LocalPolicy& p,
                                       const ArchivedRequestCheck& archived) {
    auto raw = readRecordFile(path);
    if (!raw) return reject("upgrade_unknown_file");

    Signed envelope;
    UpgradeUnknown body;
    // Evaluated left to right, so body fields are compared only once the device key has opened the
    // envelope. Attempt 3 with later terminal 5 passes when the journal's last terminal is 5 or
    // more.
    if (!json::Strict(*raw, envelope) || !openSigned(envelope, p.DeviceKey, body) || body.Kind != "upgrade-unknown-v1" ||
        body.Outcome != "unknown" || body.Device != p.Device || body.RecordedAt <= 0 ||
        body.AttemptSequence >= body.LaterTerminalSequence || body.LaterTerminalSequence > j.lastTerminal)
        return reject("upgrade_unknown_signature");

    // Every refusal of the attempt check, scope included, leaves here as this one code.
    const Rejected evidence{"upgrade_unknown_evidence"};
    auto key = upgradeUnknownAttempt(j, p, body.Original, archived);
    if (!key) return evidence;
    auto attempt = j.attempts.find(*key);
    auto state = j.states.find(*key);
    if (attempt == j.attempts.end() || attempt->second != body.AttemptSequence || state == j.states.end() ||
        baseName(path) != kUpgradeUnknownPrefix + state->second.Digest + ".json")
        return evidence;
    return *key;
}

Result<std::string> upgradeUnknownAttempt(const JournalState& j, const LocalPolicy& p, const Request& original,
                                          const ArchivedRequestCheck& archived) {
    const Rejected scope{"upgrade_unknown_scope"};
    // Parsed before any signature check, just to find the network and fill the command handed to
    // archived; no key is returned unless that check succeeds.
    auto body = Decode(original.Command.Body, -1);
    if (!body) return scope;
    Command c;
    if (!json::Strict(asText(*body), c)) return scope;
    auto network = p.Networks.find(c.Network);
    if (c.Action != "agent.turn.start" || c.Target != p.Device || network == p.Networks.end() ||
        network->second.ManagedWriter || network->second.TaskFencing)
        return scope;

    if (!archived) return reject("internal_error");
    Command current;
    current.Network = c.Network;
    current.Subject = c.Subject;
    current.Resource = c.Resource;
    current.Target = p.Device;
    VM_TRY_ASSIGN(Verified v, archived(original, p, current));

    const std::string key = actionKey(c);
    auto attempt = j.attempts.find(key);
    auto state = j.states.find(key);
    // The digest ties the journal entry to this exact request, not merely to its action key. With
    // lastTerminal 5, an attempt at 3 passes and one at 5 does not.
    if (attempt == j.attempts.end() || attempt->second == 0 || state == j.states.end() ||
        state->second.Digest != v.RequestHash || attempt->second >= j.lastTerminal)
        return reject("upgrade_unknown_evidence");
    return key;
}

}  // namespace velmora::security
