// The managed writer lease: at most one subject may run a network's fenced actions, for a short
// time it renews, and every other change moves the epoch on. The lease lives in the action journal
// as "writer" rows and is changed and read only through the reserved writer actions.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/json/record.h"
#include "base/result.h"
#include "security/engine.h"
#include "security/journal.h"
#include "security/journal_records.h"
#include "security/policy.h"

namespace velmora::security {

inline constexpr std::int64_t kMinWriterTTL = 5;
inline constexpr std::int64_t kMaxWriterTTL = 60;

// The payload of "security.writer.acquire" and "security.writer.release".
struct WriterChange {
    std::int64_t Version = 0;  // 1: no task binding; 2: task binding
    Writer Expected;           // the lease as the requester last saw it
    std::int64_t TTL = 0;      // 5..60 for an acquire, 0 for a release
    std::optional<TaskFence> Task;
};
VM_JSON_RECORD(WriterChange, VM_FIELD("version", Version), VM_FIELD("expected", Expected), VM_FIELD("ttl", TTL),
               VM_FIELD_OMIT("task", Task))

// The payload of "security.writer.read".
struct WriterQuery {
    std::int64_t Version = 0;
};
VM_JSON_RECORD(WriterQuery, VM_FIELD("version", Version))

// The payload of a read receipt.
struct WriterObservation {
    std::int64_t Version = 0;
    security::Writer Writer;
    std::int64_t ObservedAt = 0;
    bool ReconciliationRequired = false;
    bool ExecutionAuthorized = false;
};
VM_JSON_RECORD(WriterObservation, VM_FIELD("version", Version), VM_FIELD("writer", Writer),
               VM_FIELD("observed_at", ObservedAt), VM_FIELD("reconciliation_required", ReconciliationRequired),
               VM_FIELD("execution_authorized", ExecutionAuthorized))

// The payload of an acquire receipt whose change carries a task.
struct TaskWriterCommit {
    security::Writer Writer;
    TaskFence Task;
};
VM_JSON_RECORD(TaskWriterCommit, VM_FIELD("writer", Writer), VM_FIELD("task", Task))

// A vacant lease (empty subject, expires 0, any epoch) or a held one (identifier subject, epoch
// at least 1, 0 < expires <= 2^53 - 1); the epoch never above 2^53 - 1.
bool writerOK(const Writer& w);
inline bool sameLease(const Writer& a, const Writer& b) {
    return a.Subject == b.Subject && a.Epoch == b.Epoch && a.Expires == b.Expires;
}

// The lease a change of lease by c at now leaves: a release, or an acquire that takes over a
// lease that is not live or renews the holder's. "writer_release_denied", "invalid_writer_ttl",
// "writer_epoch_exhausted", "writer_busy", "writer_epoch_mismatch", "writer_renewal_not_extended".
velmora::Result<Writer> nextWriter(const Writer& lease, const Command& c, const WriterChange& change,
                                   std::int64_t now);

// Acquire (takeover or renewal) and release of a managed lease; one "writer" row per change.
// Runs under the engine lock from Execute, with Execute's verification v and policy p.
SignedResult changeWriter(Engine& e, const LocalPolicy& p, const Verified& v, const Request& request,
                          ByteView payload);
// A signed read of a managed lease; one "writer_view" row.
SignedResult readWriter(Engine& e, const LocalPolicy& p, const Verified& v, const Request& request,
                        ByteView payload);

// The journal rules of "writer" and "writer_view" rows, on replay and inside every append.
velmora::Result<JournalChange> applyWriter(const JournalState& s, const JournalRecord& r);
velmora::Result<JournalChange> applyWriterView(const JournalState& s, const JournalRecord& r);

// The journal rules of the lease and the task fence, for anyone who opens a journal that may hold
// their rows.
JournalRules leaseJournalRules();

// Plugs the reserved writer actions and the lease's journal rules into an engine's extensions.
void installWriterLease(EngineExtensions& ext);

}  // namespace velmora::security
