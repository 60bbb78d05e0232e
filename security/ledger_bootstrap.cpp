/*
 * Builds a new ledger in a temporary folder and renames it into place, audits an existing ledger
 * against a policy, and moves an unused installation profile to its account policy. The two With
 * functions keep the journal open while the caller's callback runs, so the ledger stays locked for
 * that step. An audit opens and compares the journal first, then counts actions without a receipt,
 * and only then calls back. The two Engine operations use the engine's own journal under its mutex
 * and weigh the expected hash, the recorded state and the live policy snapshot against each other.
 */
#include "security/ledger_bootstrap.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/crypto/hash.h"
#include "base/fs/file.h"
#include "base/json/strict.h"
#include "base/text/ids.h"
#include "security/engine.h"
#include "security/journal_rules.h"
#include "security/internal/private_path.h"

namespace velmora::security {
namespace {

// lstat looks at the name itself, so a symbolic link to a regular file is refused, as is a missing
// path.
bool regularNoFollow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// A folder the fresh ledger is built in; removed with what the journal wrote in it unless it was
// moved into place. The journal in it is closed first.
class FreshFolder {
public:
    explicit FreshFolder(std::string path) : path_(std::move(path)) {}
    // rmdir removes only an empty folder, so the two journal files have to go first.
    ~FreshFolder() {
        if (published_ || path_.empty()) return;
        ::unlink(fs::joinPath(path_, kJournalLogName).c_str());
        ::unlink(fs::joinPath(path_, kJournalLockName).c_str());
        ::rmdir(path_.c_str());
    }
    FreshFolder(const FreshFolder&) = delete;
    FreshFolder& operator=(const FreshFolder&) = delete;
    const std::string& path() const { return path_; }
    // Called once the rename has succeeded; from then on the destructor leaves the disk alone.
    void published() { published_ = true; }

private:
    std::string path_;
    bool published_ = false;
};

// Drops the result of Close so that the caller gets the error that stopped the work.
Status closeWith(Journal& j, Status s) {
    (void)j.Close();
    return s;
}

}  // namespace

bool accountNetworkKey(const std::string& key) {
    constexpr std::string_view prefix = "network-";
    if (!startsWith(key, prefix)) return false;
    std::string_view id = std::string_view(key).substr(prefix.size());
    // 2^53 - 1 has 16 digits, so a longer id cannot fit, and 16 digits cannot overflow n. Refusing
    // a leading zero gives each id one spelling and also turns away "network-0".
    if (id.empty() || id.size() > 16 || id[0] == '0') return false;
    std::uint64_t n = 0;
    for (char ch : id) {
        if (ch < '0' || ch > '9') return false;
        n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    // Needed beside the length check: 9007199254740992 has 16 digits too but is one past the
    // limit.
    return n >= 1 && n <= kMaxSafeInteger;
}

Status WithFreshLedger(const std::string& dir, ByteView key, const LocalPolicy& policy, const LedgerApply& apply,
                       const JournalIO& io) {
    if (!apply || key.size() != 32) return reject("fresh_ledger_context");
    VM_TRY(policy.Validate());
    // With a trailing slash the suffix added below would name a folder inside the target instead
    // of beside it.
    std::string target = dir;
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    struct stat st {};
    // Only ENOENT lets the work go on. lstat also finds a dangling link, and an error such as a
    // denied lookup does not prove that the name is free.
    if (target.empty() || ::lstat(target.c_str(), &st) == 0 || errno != ENOENT) return reject("fresh_ledger_existing");

    // Built beside its place, in the same folder, so the move is one rename.
    std::string tmpl = target + ".fresh-XXXXXX";
    // mkdtemp writes the name it chose into tmpl, so the guard must be made after this call.
    if (::mkdtemp(tmpl.data()) == nullptr) return reject("fresh_ledger_existing");
    FreshFolder fresh(tmpl);
    {
        // The mode is set through a descriptor opened without following links, so it lands on the
        // folder that was opened.
        fs::Fd fd = fs::openNoFollow(fresh.path(), O_RDONLY | O_DIRECTORY);
        if (!fd || !privatepath::restrictDescriptor(fd.get(), 0700)) return reject("fresh_ledger_existing");
    }
    JournalOptions options;
    options.io = io;
    VM_TRY_ASSIGN(std::unique_ptr<Journal> journal, openJournal(fresh.path(), key, std::move(options)));
    // A journal in a new folder has no rows yet; the policy call below brings seq to 2.
    if (journal->state().seq != 0) return closeWith(*journal, reject("fresh_ledger_existing"));
    // Both rows are on stable storage when policy returns.
    if (Status s = journal->policy(policy, policyHash(policy)); !s) return closeWith(*journal, s);

    // RENAME_NOREPLACE refuses a target that appeared after the lstat above, where a plain rename
    // could replace an empty folder. The journal stays open across the move, so the ledger is
    // already locked when its name appears.
    if (::renameat2(AT_FDCWD, fresh.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        return closeWith(*journal, err == EEXIST ? reject("fresh_ledger_existing") : privatepath::osError(err));
    }
    fresh.published();
    // The rename is a change to the parent folder, so that folder needs its own sync. From here on
    // a failure, the callback's included, leaves the ledger in place.
    if (!fs::fsyncDir(fs::parentOf(target))) return closeWith(*journal, privatepath::osError(errno));
    Status applied = apply();
    (void)journal->Close();
    return applied;
}

velmora::Result<std::unique_ptr<Journal>> openAuditedJournal(const std::string& dir, ByteView key,
                                                             const LocalPolicy& policy) {
    VM_TRY(policy.Validate());
    // Checked before openJournal, which creates these files when they are absent; an audit must
    // not turn an empty folder into a ledger.
    if (!regularNoFollow(fs::joinPath(dir, kJournalLockName)) || !regularNoFollow(fs::joinPath(dir, kJournalLogName)))
        return reject("audit_existing_ledger_required");
    JournalOptions options;
    options.rules = standardJournalRules();
    VM_TRY_ASSIGN(std::unique_ptr<Journal> journal, openJournal(dir, key, std::move(options)));
    const JournalState& s = journal->state();
    // The hash catches a policy that was edited but kept its revision number, such as one with an
    // extra network.
    if (s.device != policy.Device || s.keyID != policy.DeviceKey || s.revision != policy.Revision ||
        s.policyHash != policyHash(policy)) {
        (void)journal->Close();
        return reject("audit_policy_disagreement");
    }
    return journal;
}

velmora::Result<LedgerAudit> auditLedgerBound(const std::string& dir, ByteView key, const LocalPolicy& policy,
                                              const LedgerApply& apply, bool initialOnly,
                                              const ArchivedRequestCheck& archived) {
    VM_TRY_ASSIGN(std::unique_ptr<Journal> journal, openAuditedJournal(dir, key, policy));
    // Closes the journal on each return below, and after apply has run, so the callback works
    // under the lock.
    struct Closer {
        Journal& j;
        ~Closer() { (void)j.Close(); }
    } closer{*journal};
    const JournalState& s = journal->state();
    LedgerAudit audit;
    audit.Sequence = s.seq;
    if (initialOnly && (s.seq != 2 || !s.states.empty())) return reject("audit_initial_only");

    // Stays empty when apply is given, so an upgrade record cannot excuse an open attempt ahead of
    // a commit.
    std::set<std::string> covered;
    if (!apply) {
        ArchivedRequestCheck check = archived;
        // Calling an empty std::function throws, so a check that refuses takes its place.
        if (!check)
            check = [](const Request&, const LocalPolicy&, const Command&) -> velmora::Result<Verified> {
                return reject("archived_request_unavailable");
            };
        VM_TRY_ASSIGN(covered, readUpgradeUnknowns(dir, s, policy, check));
    }
    // With three actions, one holding a receipt and one of the others covered, ArchivedUnknown and
    // Unresolved both end at 1 and Ready is false.
    for (const auto& [id, action] : s.states) {
        if (action.Receipt) continue;
        if (covered.count(id) != 0)
            ++audit.ArchivedUnknown;
        else
            ++audit.Unresolved;
    }
    audit.Ready = audit.Unresolved == 0;
    if (apply) {
        if (audit.Unresolved > 0) return reject("audit_unresolved_actions");
        VM_TRY(apply());
    }
    return audit;
}

Status WithAuditedLedger(const std::string& dir, ByteView key, const LocalPolicy& policy, const LedgerApply& apply) {
    // auditLedgerBound takes an empty apply as a request for a report only, so it has to be
    // refused here.
    if (!apply) return reject("audit_callback_required");
    VM_TRY(auditLedgerBound(dir, key, policy, apply, false));
    return {};
}

Status Engine::UnusedInstallationPolicy(const std::string& expectedHash) {
    // Gives up at once when the mutex is taken, for example by a running command.
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return reject("account_owner_busy");
    if (closed_ || !journal_ || journal_->held()) return reject("account_owner_engine");
    const JournalState& s = journal_->state();
    if (s.seq != 2 || s.revision != 1 || s.policyHash != expectedHash || !s.states.empty() || !s.writers.empty())
        return reject("account_owner_installation_used");
    // The journal shows what was recorded and the snapshot what is live now; both must match the
    // expected hash.
    VM_TRY_ASSIGN(LocalPolicy p, snapshot());
    if (policyHash(p) != expectedHash) return reject("account_owner_policy_changed");
    return {};
}

// Writes the policy file first and the journal row last. A stop between them leaves the new file
// with seq 2, and a repeat then skips persist and adds the row. With seq 3 and the new file a
// repeat changes nothing; with seq 3 and the old file it is refused.
Status Engine::CommitUnusedAccountPolicy(const std::string& beforeHash, const LocalPolicy& next,
                                         const std::function<Status()>& persist) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return reject("account_owner_busy");
    if (closed_ || !journal_ || journal_->held() || !persist || !isHashID(beforeHash))
        return reject("account_owner_engine");

    // The new policy, as it will be read back from its file.
    if (next.Revision != 2 || next.Networks.size() != 2 || !next.Validate()) return reject("account_owner_policy");
    const std::string raw = json::canonical(next);
    const std::string nextHash = Hash(raw);
    LocalPolicy copy;
    if (!json::Strict(raw, copy)) return reject("account_owner_policy");

    std::string account, installation;
    bool scopeOK = true;
    for (const auto& [name, n] : copy.Networks) {
        std::string* slot = startsWith(name, "network-")        ? &account
                            : startsWith(name, "installation-") ? &installation
                                                                : nullptr;
        if (slot == nullptr) continue;
        // With exactly two networks, a second name of the same kind means that the other kind is
        // missing.
        if (!slot->empty()) scopeOK = false;
        *slot = name;
    }
    if (!scopeOK || account.empty() || installation.empty() || !accountNetworkKey(account))
        return reject("account_owner_scope");
    if (json::canonical(copy.Networks.at(installation)) != json::canonical(copy.Networks.at(account)))
        return reject("account_owner_grant_change");
    // Undoes the move on the copy: without the account network and back at revision 1, it must
    // hash to beforeHash. This proves that nothing else in the policy changed.
    copy.Networks.erase(account);
    copy.Revision = 1;
    if (policyHash(copy) != beforeHash) return reject("account_owner_policy_binding");

    const JournalState& s = journal_->state();
    if ((s.seq != 2 && s.seq != 3) || !s.states.empty() || !s.writers.empty() || !s.taskRoots.empty() ||
        !s.taskEffects.empty())
        return reject("account_owner_installation_used");
    if (s.device != next.Device || s.keyID != next.DeviceKey) return reject("account_owner_identity");
    const bool before = s.seq == 2 && s.revision == 1 && s.policyHash == beforeHash;
    const bool after = s.seq == 3 && s.revision == 2 && s.policyHash == nextHash;
    if (!before && !after) return reject("account_owner_journal_binding");

    VM_TRY_ASSIGN(LocalPolicy observed, snapshot());
    std::string observedHash = policyHash(observed);
    if (observedHash == beforeHash) {
        if (s.seq == 3) return reject("account_owner_policy_rollback");
        VM_TRY(persist());
        // Reads the policy again, since success from persist does not show that the live policy is
        // the one asked for.
        VM_TRY_ASSIGN(observed, snapshot());
        observedHash = policyHash(observed);
    }
    if (observedHash != nextHash) return reject("account_owner_policy_changed");
    return journal_->policy(next, nextHash);
}

}  // namespace velmora::security
