// Unknown-outcome upgrade records: device-signed files in the journal folder, each stating that
// one "agent.turn.start" attempt whose outcome was never confirmed is archived as "unknown". Read
// and checked here against the journal; nothing here writes them.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "base/json/record.h"
#include "base/result.h"
#include "security/envelope.h"
#include "security/journal.h"
#include "security/policy.h"

namespace velmora::security {

inline constexpr const char* kUpgradeUnknownPrefix = "upgrade-unknown-v1-";
inline constexpr std::size_t kMaxUpgradeUnknowns = 1024;
inline constexpr std::size_t kMaxUpgradeUnknownBytes = 262144;

// The signed body of a record file.
struct UpgradeUnknown {
    std::string Kind;     // "upgrade-unknown-v1"
    std::string Outcome;  // "unknown"
    std::string Device;
    std::uint64_t AttemptSequence = 0;
    std::uint64_t LaterTerminalSequence = 0;
    std::int64_t RecordedAt = 0;
    Request Original;
};
VM_JSON_RECORD(UpgradeUnknown, VM_FIELD("kind", Kind), VM_FIELD("outcome", Outcome), VM_FIELD("device", Device),
               VM_FIELD("attempt_sequence", AttemptSequence),
               VM_FIELD("later_terminal_sequence", LaterTerminalSequence), VM_FIELD("recorded_at", RecordedAt),
               VM_FIELD("original", Original))

// Re-verifies an original request long after its window against the command that refers to it
// (only its network, subject, resource and target are set); the original command and its request
// hash. The result-inspection check serves here.
using ArchivedRequestCheck =
    std::function<Result<Verified>(const Request& original, const LocalPolicy& p, const Command& current)>;

// The action keys of every valid record file in folder, read in name order; one bad record fails
// the whole reading. "upgrade_unknown_limit" past 1,024 records; listing errors as OS codes.
Result<std::set<std::string>> readUpgradeUnknowns(const std::string& folder, const JournalState& j,
                                                  const LocalPolicy& p, const ArchivedRequestCheck& archived);

// One record file: "upgrade_unknown_file", "upgrade_unknown_signature", "upgrade_unknown_evidence".
Result<std::string> readUpgradeUnknown(const std::string& path, const JournalState& j, const LocalPolicy& p,
                                       const ArchivedRequestCheck& archived);

// The attempt a record's request names: "upgrade_unknown_scope", "upgrade_unknown_evidence", or the
// archived check's refusal.
Result<std::string> upgradeUnknownAttempt(const JournalState& j, const LocalPolicy& p, const Request& original,
                                          const ArchivedRequestCheck& archived);

}  // namespace velmora::security
