// The action journal: one folder with state.lock, whose lock is held while the journal is open,
// and actions.log, an append-only file of AES-256-GCM sealed rows linked by a SHA-256 chain. It is
// replayed completely on open and then only appended to.
//
// Every row is checked against the state before it is written: a row the state refuses is never
// written and leaves the journal appendable. The row's effect on the state is committed only once
// the line is on stable storage. A failed write or flush holds the journal until it is reopened.
// A Journal has no lock of its own: its owner serialises every call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/crypto/gcm.h"
#include "base/fs/file.h"
#include "base/result.h"
#include "security/envelope.h"
#include "security/journal_records.h"
#include "security/policy.h"

namespace velmora::security {

inline constexpr std::uint64_t kMaxJournalRows = 100000;
inline constexpr std::size_t kJournalLineBuffer = 0x80000;
inline constexpr const char* kJournalLockName = "state.lock";
inline constexpr const char* kJournalLogName = "actions.log";

// Network, subject and command id joined by colons.
std::string actionKey(const Command& c);
std::string actionKey(std::string_view network, std::string_view subject, std::string_view id);

struct ActionState {
    std::string Digest;              // the request hash of the action
    std::optional<Signed> Receipt;   // none while the action has only its attempt row
};

// What replaying the rows builds. Read by the engine and the lease, fence and task rules.
struct JournalState {
    std::string device;
    std::string keyID;  // device public key, standard base64
    std::uint64_t revision = 0;
    std::string policyHash;
    std::uint64_t seq = 0;
    std::string previous;
    std::map<std::string, ActionState> states;
    std::map<std::string, std::uint64_t> attempts;
    std::uint64_t lastTerminal = 0;
    std::map<std::string, WriterTransition> writers;
    std::map<std::string, std::string> taskRoots;
    std::map<std::string, std::string> taskAttempts;
    std::set<std::string> taskNetworks;
    std::map<std::string, TaskEffectKey> taskEffects;
};

// True when some action of network has an attempt and no receipt.
bool unresolved(const JournalState& s, std::string_view network);

// A checked row's effect, applied to the state once the row is durable. It cannot fail.
using JournalChange = std::function<void(JournalState&)>;
// Checks a row against the state as it stands before the row; the staged change, or the refusal.
using RowRule = std::function<Result<JournalChange>(const JournalState&, const JournalRecord&)>;

// Rules for the row kinds that the lease, the task fence and task preparation and resources own.
// A kind without its rule is refused with "invalid_journal_record". taskEffect runs on every
// attempt row after the attempt's own checks; without it an attempt that carries "task_effect" is
// refused with "invalid_task_effect_record", and one without it on a network whose current lease
// carries a fence with "task_effect_binding_required".
struct JournalRules {
    RowRule writer;               // "writer"
    RowRule writerView;           // "writer_view"
    RowRule taskPreparationView;  // "task_preparation_view"
    RowRule taskResourceView;     // "task_resource_view"
    RowRule taskEffect;           // part of "attempt"
};

// The durable-write steps, replaceable so tests can fail them.
struct JournalIO {
    // One write(2) of the whole line; the byte count written, or -1.
    std::function<long(int fd, ByteView line)> write;
    std::function<bool(int fd)> sync;
    std::function<bool(const std::string& dir)> syncDir;
};
JournalIO durableJournalIO();

struct JournalOptions {
    JournalRules rules;
    JournalIO io = durableJournalIO();
};

class Journal {
public:
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    ~Journal();

    // Checks, seals, writes and flushes one row, then commits its effect. "journal_held" when held,
    // closed or full (nothing written); "journal_commit_failed" when the write or the flush fails
    // (the journal is then held); a refusal of the row's rule leaves disk and state untouched.
    Status append(const JournalRecord& r);
    // Checks and commits one record without writing it (replay). Changes neither seq nor previous.
    Status apply(const JournalRecord& r);
    // Checks one record against the current state; its change is not applied.
    Result<JournalChange> stage(const JournalRecord& r) const;
    // The rule for "cancelled" rows.
    Result<JournalChange> applyCancellation(const JournalRecord& r) const;

    // Pins device identity and policy revision; appends identity and policy rows when needed.
    Status policy(const LocalPolicy& p, const std::string& policyHash);
    bool unresolved(std::string_view network) const { return security::unresolved(state_, network); }

    // Closes the log, releases the lock and zeroes the key; a second call does nothing.
    Status Close();

    const JournalState& state() const { return state_; }
    bool held() const { return poison_; }
    bool closed() const { return closed_; }
    const std::string& folder() const { return folder_; }

private:
    friend Result<std::unique_ptr<Journal>> openJournal(const std::string& folder, ByteView key,
                                                        JournalOptions options);
    Journal() = default;
    Status replay();
    Result<JournalChange> stageAttempt(const JournalRecord& r) const;
    Result<JournalChange> stageTerminal(const JournalRecord& r) const;
    Result<JournalChange> stageTaskEffect(const JournalRecord& r) const;

    std::string folder_;
    fs::Fd file_;
    std::optional<fs::FileLock> lock_;
    std::optional<Gcm> cipher_;  // holds the journal's own copy of the key
    JournalRules rules_;
    JournalIO io_;
    std::vector<std::string> unsyncedDirs_;  // folders whose new entries the first append makes durable
    JournalState state_;
    bool poison_ = false;
    bool closed_ = false;
};

// Opens, locks and replays a journal folder, creating it (mode 0700) when missing. Codes:
// "invalid_journal_key", "unsafe_journal_directory", "unsafe_journal_path", "journal_in_use",
// "journal_recovery_required", "journal_auth_failed", and operating-system codes ("os_*").
Result<std::unique_ptr<Journal>> openJournal(const std::string& folder, ByteView key, JournalOptions options = {});

// A path that is absent or names a regular file (not followed when a link); else "unsafe_journal_path".
Status privateRegular(const std::string& path);
// Opens path (creating it with mode 0600) and takes its exclusive lock without waiting: held per
// open file, so a second lock from this process is refused too. "file_locked" when held elsewhere,
// an operating-system code when the file cannot be opened.
Result<fs::FileLock> lockFile(const std::string& path);
void unlockFile(fs::FileLock& lock);

}  // namespace velmora::security
