// Durable journal appends beside SQLite's durable inserts (WAL, synchronous=FULL) of rows of the
// same size, both in scratch folders of the current directory, so on the same disk. The figure
// is the ratio of the two rates.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/crypto/base64.h"
#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "security/journal.h"

namespace {

using namespace velmora;
using namespace velmora::security;
namespace stdfs = std::filesystem;

const Bytes kKey(32, 0x5a);

// Owns a temporary folder under the working directory and deletes it with its contents on
// destruction, so objects with files open inside it are declared after it and destroyed first.
class Scratch {
public:
    Scratch() {
        std::string tmpl = (stdfs::current_path() / "velmora-journal-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in place, which is why tmpl is a writable string that
        // is copied to path_ only on success.
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~Scratch() {
        // The error_code overload reports a failed removal through ec instead of throwing from a
        // destructor.
        std::error_code ec;
        stdfs::remove_all(path_, ec);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

LocalPolicy benchPolicy() {
    LocalPolicy p;
    p.Version = 1;
    p.Device = "device-1";
    p.DeviceKey = base64Encode(Bytes(32, 7));
    p.Revision = 1;
    return p;
}

JournalRecord attemptRow(std::uint64_t n) {
    JournalRecord r;
    r.Kind = "attempt";
    // The offset keeps the number nine digits wide, so ids don't lengthen as n grows: 0 gives
    // cmd-100000000 and 42 gives cmd-100000042.
    r.ID = actionKey("net-1", "console-1", "cmd-" + std::to_string(100000000 + n));
    r.Digest = Hash(r.ID);
    return r;
}

std::unique_ptr<Journal> freshJournal(const std::string& folder) {
    auto j = openJournal(folder, kKey);
    // Pinning the policy here puts its rows in the log before callers start measuring attempts.
    if (!j || !(*j)->policy(benchPolicy(), Hash("policy"))) return nullptr;
    return std::move(*j);
}

// The length of one attempt line as the journal writes it.
std::size_t attemptLineSize() {
    Scratch dir;
    auto j = freshJournal(dir / "ledger");
    if (!j) return 0;
    // Taken after the policy rows, so the difference below is one attempt line; 0 signals failure
    // to the caller.
    auto before = stdfs::file_size(dir / "ledger/actions.log");
    if (!j->append(attemptRow(0))) return 0;
    return stdfs::file_size(dir / "ledger/actions.log") - before;
}

void BM_JournalDurableAppend(benchmark::State& state) {
    Scratch dir;
    int generation = 0;
    auto j = freshJournal(dir / "ledger-0");
    if (!j) {
        state.SkipWithError("journal did not open");
        return;
    }
    std::uint64_t n = 0;
    for (auto _ : state) {
        // A full journal refuses appends with "journal_held", so a new folder takes over with the
        // timer paused. n runs on across folders.
        if (j->state().seq >= kMaxJournalRows) {
            state.PauseTiming();
            j = freshJournal(dir / ("ledger-" + std::to_string(++generation)));
            state.ResumeTiming();
            if (!j) break;
        }
        if (Status s = j->append(attemptRow(n++)); !s) {
            state.SkipWithError(s.code().c_str());
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["row_bytes"] = static_cast<double>(attemptLineSize());
}
// Wall-clock time counts the wait for the disk flush, which CPU time would leave out of the rate.
BENCHMARK(BM_JournalDurableAppend)->UseRealTime()->Unit(benchmark::kMicrosecond);

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

void BM_SqliteDurableInsert(benchmark::State& state) {
    const std::size_t size = attemptLineSize();
    Scratch dir;
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    // The insert is prepared last, so a failure anywhere in this chain leaves no statement to
    // finalize, just the handle to close.
    if (size == 0 || sqlite3_open((dir / "rows.db").c_str(), &db) != SQLITE_OK ||
        !exec(db, "PRAGMA journal_mode=WAL") || !exec(db, "PRAGMA synchronous=FULL") ||
        !exec(db, "CREATE TABLE rows (id INTEGER PRIMARY KEY, line BLOB NOT NULL)") ||
        sqlite3_prepare_v2(db, "INSERT INTO rows (line) VALUES (?)", -1, &insert, nullptr) != SQLITE_OK) {
        state.SkipWithError("sqlite did not open");
        sqlite3_close(db);
        return;
    }
    const Bytes line = randomBytes(size);
    for (auto _ : state) {
        // SQLITE_STATIC makes SQLite use the buffer without copying it, so line must stay alive
        // and unchanged while bound. With no explicit transaction open, each step commits its own
        // row.
        sqlite3_bind_blob(insert, 1, line.data(), static_cast<int>(line.size()), SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) {
            state.SkipWithError(sqlite3_errmsg(db));
            break;
        }
        // A finished statement has to be reset before it accepts the next bind.
        sqlite3_reset(insert);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["row_bytes"] = static_cast<double>(size);
    // Finalizing comes first because sqlite3_close refuses a connection that still has statements.
    sqlite3_finalize(insert);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteDurableInsert)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
