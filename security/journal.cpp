#include "security/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "base/crypto/base64.h"
#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "base/json/strict.h"
#include "security/internal/private_path.h"

namespace velmora::security {
namespace {

using privatepath::osError;

const Rejected kRecovery{"journal_recovery_required"};

// The absolute, lexically clean form of folder, without a trailing slash.
Result<std::string> absoluteFolder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(folder, ec);
    if (ec) return osError(ec.value());
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Creates the missing folders of an absolute path with mode 0700; the parents of the folders it
// made are added to created, so their new entries can be made durable.
Status makeFolders(const std::string& abs, std::vector<std::string>& created) {
    std::size_t pos = 1;
    while (pos <= abs.size()) {
        std::size_t next = abs.find('/', pos);
        if (next == std::string::npos) next = abs.size();
        std::string prefix = abs.substr(0, next);
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            created.push_back(fs::parentOf(prefix));
        } else if (errno != EEXIST) {
            return osError(errno);
        }
        pos = next + 1;
    }
    return {};
}

Status checkResolved(const std::string& abs) {
    char* resolved = ::realpath(abs.c_str(), nullptr);
    if (resolved == nullptr) return reject("unsafe_journal_directory");
    std::string real(resolved);
    std::free(resolved);
    struct stat st {};
    if (real != abs || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return reject("unsafe_journal_directory");
    return {};
}

std::string aad(std::uint64_t sequence, const std::string& previous) {
    return json::canonical(RowAAD{sequence, previous});
}

}  // namespace

std::string actionKey(std::string_view network, std::string_view subject, std::string_view id) {
    std::string k;
    k.reserve(network.size() + subject.size() + id.size() + 2);
    k.append(network).append(":").append(subject).append(":").append(id);
    return k;
}

std::string actionKey(const Command& c) { return actionKey(c.Network, c.Subject, c.ID); }

bool unresolved(const JournalState& s, std::string_view network) {
    std::string prefix = std::string(network) + ":";
    for (auto it = s.states.lower_bound(prefix); it != s.states.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        if (!it->second.Receipt) return true;
    }
    return false;
}

JournalIO durableJournalIO() {
    JournalIO io;
    io.write = [](int fd, ByteView line) -> long {
        ssize_t n;
        do {
            n = ::write(fd, line.data(), line.size());
        } while (n < 0 && errno == EINTR);
        return static_cast<long>(n);
    };
    io.sync = [](int fd) { return fs::fsyncFd(fd); };
    io.syncDir = [](const std::string& dir) { return fs::fsyncDir(dir); };
    return io;
}

Status privateRegular(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return reject("unsafe_journal_path");
    }
    if (!S_ISREG(st.st_mode)) return reject("unsafe_journal_path");
    return {};
}

Result<fs::FileLock> lockFile(const std::string& path) {
    errno = 0;
    auto lock = fs::FileLock::tryLock(path);
    if (lock) return std::move(*lock);
    if (errno == EWOULDBLOCK) return reject("file_locked");
    return osError(errno == 0 ? EIO : errno);
}

void unlockFile(fs::FileLock& lock) { lock.unlock(); }

Result<std::unique_ptr<Journal>> openJournal(const std::string& folder, ByteView key, JournalOptions options) {
    if (key.size() != 32) return reject("invalid_journal_key");
    VM_TRY_ASSIGN(std::string abs, absoluteFolder(folder));
    std::vector<std::string> created;
    VM_TRY(makeFolders(abs, created));
    VM_TRY(checkResolved(abs));

    const std::string lockPath = fs::joinPath(abs, kJournalLockName);
    const std::string logPath = fs::joinPath(abs, kJournalLogName);
    VM_TRY(privateRegular(lockPath));
    VM_TRY(privateRegular(logPath));

    auto lock = lockFile(lockPath);
    if (!lock) return lock.code() == "file_locked" ? reject("journal_in_use") : lock.error();

    fs::Fd file = fs::openNoFollow(logPath, O_RDWR | O_APPEND | O_CREAT, 0600);
    if (!file) return osError(errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return osError(errno);
    if (!S_ISREG(st.st_mode)) return reject("unsafe_journal_path");

    std::unique_ptr<Journal> j(new Journal());
    j->folder_ = abs;
    j->file_ = std::move(file);
    j->lock_.emplace(std::move(*lock));
    j->cipher_.emplace(*gcm(key));
    j->rules_ = std::move(options.rules);
    j->io_ = std::move(options.io);
    if (!j->io_.write) j->io_.write = durableJournalIO().write;
    if (!j->io_.sync) j->io_.sync = durableJournalIO().sync;
    if (!j->io_.syncDir) j->io_.syncDir = durableJournalIO().syncDir;
    // A log that holds no row may not have a durable folder entry yet, nor may folders made here.
    if (st.st_size == 0) j->unsyncedDirs_.push_back(abs);
    for (auto it = created.rbegin(); it != created.rend(); ++it) j->unsyncedDirs_.push_back(*it);

    if (Status s = j->replay(); !s) {
        (void)j->Close();
        return s.error();
    }
    return j;
}

Status Journal::replay() {
    std::string pending;
    std::string chunk(65536, '\0');
    for (;;) {
        ssize_t n = ::read(file_.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return kRecovery;
        }
        if (n == 0) return pending.empty() ? Status{} : Status{kRecovery};
        pending.append(chunk.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
            std::string_view line(pending.data() + start, lf - start + 1);
            if (line.size() > kJournalLineBuffer || state_.seq >= kMaxJournalRows) return kRecovery;

            DiskRow row;
            if (!json::Strict(line, row)) return kRecovery;
            if (row.Sequence != state_.seq + 1 || row.Previous != state_.previous) return kRecovery;
            auto nonce = Decode(row.Nonce, static_cast<long>(Gcm::kNonceSize));
            auto sealed = Decode(row.Data, -1);
            if (!nonce || !sealed) return kRecovery;
            auto plain = cipher_->open(*nonce, *sealed, asBytes(aad(row.Sequence, row.Previous)));
            if (!plain) return reject("journal_auth_failed");
            JournalRecord record;
            if (!json::Strict(asText(*plain), record)) return kRecovery;
            if (!apply(record)) return kRecovery;
            state_.seq = row.Sequence;
            state_.previous = Hash(line);
        }
        pending.erase(0, start);
        if (pending.size() >= kJournalLineBuffer) return kRecovery;
    }
}

Status Journal::apply(const JournalRecord& r) {
    VM_TRY_ASSIGN(JournalChange change, stage(r));
    change(state_);
    return {};
}

Status Journal::append(const JournalRecord& r) {
    if (closed_ || poison_ || state_.seq >= kMaxJournalRows) return reject("journal_held");
    VM_TRY_ASSIGN(JournalChange change, stage(r));

    const std::string plain = json::canonical(r);
    // What replay could not read back is never written.
    if (!json::strictValue(plain)) return reject("journal_row_too_large");
    Bytes nonce;
    try {
        nonce = randomBytes(Gcm::kNonceSize);
    } catch (const std::exception&) {
        return reject("random_unavailable");
    }
    const std::uint64_t sequence = state_.seq + 1;
    Bytes sealed = cipher_->seal(nonce, asBytes(plain), asBytes(aad(sequence, state_.previous)));
    if (sealed.empty()) return reject("internal_error");
    std::string line = json::canonical(DiskRow{sequence, state_.previous, base64Encode(nonce), base64Encode(sealed)});
    line += '\n';
    if (line.size() > json::kMaxBytes) return reject("journal_row_too_large");

    long written = io_.write(file_.get(), asBytes(line));
    bool durable = written == static_cast<long>(line.size()) && io_.sync(file_.get());
    for (auto it = unsyncedDirs_.begin(); durable && it != unsyncedDirs_.end(); ++it) durable = io_.syncDir(*it);
    if (!durable) {
        poison_ = true;
        return reject("journal_commit_failed");
    }
    unsyncedDirs_.clear();

    change(state_);
    state_.seq = sequence;
    state_.previous = Hash(line);
    return {};
}

Status Journal::policy(const LocalPolicy& p, const std::string& policyHash) {
    if (state_.device.empty()) {
        JournalRecord identity;
        identity.Kind = "identity";
        identity.Device = p.Device;
        identity.DeviceKey = p.DeviceKey;
        VM_TRY(append(identity));
    }
    if (p.Device != state_.device || p.DeviceKey != state_.keyID) return reject("journal_identity_changed");
    if (p.Revision < state_.revision) return reject("policy_rollback");
    if (p.Revision == state_.revision) {
        if (policyHash != state_.policyHash) return reject("policy_rollback");
        return {};
    }
    JournalRecord row;
    row.Kind = "policy";
    row.Revision = p.Revision;
    row.PolicyHash = policyHash;
    return append(row);
}

Status Journal::Close() {
    if (closed_) return {};
    closed_ = true;
    int rc = 0, err = 0;
    if (file_) {
        rc = ::close(file_.release());
        err = errno;
    }
    if (lock_) {
        unlockFile(*lock_);
        lock_.reset();
    }
    cipher_.reset();
    if (rc != 0) return osError(err);
    return {};
}

Journal::~Journal() { (void)Close(); }

}  // namespace velmora::security
