// Shared pieces of the lease, fence and evidence tests: a device policy with a managed network
// ("net-1"), a static one ("net-2") and a task-fenced one ("net-task"), two subjects, an engine
// with the lease and the fence installed, and builders of signed requests and payloads.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/crypto/base64.h"
#include "base/crypto/hash.h"
#include "base/json/strict.h"
#include "security/engine.h"
#include "security/journal_test_support.h"
#include "security/task_fence.h"
#include "security/testsupport/engine_fixture.h"
#include "security/writer_lease.h"

namespace velmora::security::leasetest {

using journaltest::ScratchDir;
using testsupport::kJournalKey;

// Used both by fence() and by the net-task policy's provider list, so a default fence names the
// runtime that policy holds for prov-1.
inline const std::string kRuntime = Hash(std::string("runtime of prov-1"));

// Attempt is the one field a caller can vary here. fence("attempt-2") keeps the task, conversation
// and goal but has another taskFenceHash, which is how tests get a rival attempt of the same task.
inline TaskFence fence(const std::string& attempt = "attempt-1") {
    TaskFence t;
    t.Version = 1;
    t.Task = "task-1";
    t.Conversation = "conv-1";
    t.GoalHash = Hash(std::string("goal"));
    t.Attempt = attempt;
    t.Provider = "prov-1";
    t.RuntimeHash = kRuntime;
    t.CheckpointHash = Hash(std::string("checkpoint 1"));
    t.Actions = {"agent.run"};
    t.Resources = {"project-1", "project-2"};
    return t;
}

// The version and the task are independent here: a bound change is version 2 with a task, a plain
// one version 1 without, and a test can also build a pair that does not fit.
inline std::string changeJSON(std::int64_t version, const Writer& expected, std::int64_t ttl,
                              const std::optional<TaskFence>& task = std::nullopt) {
    return json::canonical(WriterChange{version, expected, ttl, task});
}

// The envelope carries the fence's hash, not the fence, so the same input wrapped for attempt-1
// and for attempt-2 gives two different texts.
inline std::string envelopeJSON(const TaskFence& t, const std::string& input) {
    return json::canonical(TaskEffectEnvelope{1, taskFenceHash(t), toBytes(input), std::nullopt});
}

inline Outcome completed(const std::string& code = "done") { return Outcome{"completed", code, toBytes("result")}; }

// A network with no writer row yields a default Writer, the same value a first acquire must give
// as expected, so callers need no special case for it.
inline Writer leaseOf(const JournalState& s, const std::string& network) {
    auto it = s.writers.find(network);
    return it == s.writers.end() ? Writer{} : it->second.After;
}

inline std::string text(const Writer& w) { return json::canonical(w); }

// Everything the journal rebuilds for the lease and the fence, as one comparable text.
inline std::string leaseState(const JournalState& s) {
    // The kind at the start of each line keeps entries of different collections apart, and a state
    // without a receipt prints "-", so gaining a receipt changes the text.
    std::string out;
    for (const auto& [n, w] : s.writers) out += "writer " + n + " " + json::canonical(w) + "\n";
    for (const auto& [k, v] : s.taskRoots) out += "root " + k + " " + v + "\n";
    for (const auto& [k, v] : s.taskAttempts) out += "attempt " + k + " " + v + "\n";
    for (const auto& n : s.taskNetworks) out += "network " + n + "\n";
    for (const auto& [k, v] : s.taskEffects) out += "effect " + k + " " + json::canonical(v) + "\n";
    for (const auto& [k, v] : s.states)
        out += "state " + k + " " + v.Digest + " " + (v.Receipt ? json::canonical(*v.Receipt) : "-") + "\n";
    return out;
}

using Subject = testsupport::TestSubject;

// The surroundings of one engine, with its policy, clock and handlers reached through this object
// at call time. A test can therefore change live, now or behaviour between commands without
// reopening. Call open before run, acquire, release or lease, which use the engine. The engine's
// callbacks capture this, so the object must stay in place while the engine lives.
class LeaseWorld {
public:
    ScratchDir dir;
    testsupport::Fixture f;
    Subject one{"console-1", "grant-1", testsupport::keyFrom(0x22)};
    Subject two{"console-2", "grant-2", testsupport::keyFrom(0x44)};
    LocalPolicy live;
    std::int64_t now = 5000;
    // Called on every clock reading, with the reading's number since open.
    std::function<void(int)> onClock;
    int clockReads = 0;
    // Called on every policy read, with the read's number since open.
    std::function<void(int)> onPolicy;
    int policyReads = 0;
    Handler behaviour = [](const Command&, ByteView) { return completed(); };
    std::vector<std::string> inputs;  // what the handlers were given
    // Applied to the grant and command of every request before signing.
    std::function<void(Grant&, Command&)> tweak;
    // Declared last and so destroyed first: the engine goes before its ledger folder is removed
    // and before the members its callbacks use.
    std::unique_ptr<Engine> e;

    // Goes into the local grants and also into the signed grant of each request, so the two agree
    // unless tweak or an edit of live makes them differ.
    static inline const List<std::string> kActions{"agent.other",         "agent.run",
                                                   "security.result.read", "security.writer.acquire",
                                                   "security.writer.read", "security.writer.release"};
    static inline const List<std::string> kResources{"project-1", "project-2"};

    LeaseWorld() {
        live.Version = 1;
        live.Device = "device-1";
        live.DeviceKey = base64Encode(f.deviceKey.publicKey());
        live.Revision = 3;
        NetworkPolicy managed;
        managed.OwnerKey = f.ownerPublic();
        managed.ManagedWriter = true;
        for (const Subject* s : {&one, &two}) {
            LocalGrant l;
            l.Enabled = true;
            l.Revision = 1;
            l.Subject = s->id;
            l.Actions = kActions;
            l.Resources = kResources;
            // The starting clock of 5000 lies inside this window, leaving room to move it either
            // way before the local grant itself stops applying.
            l.NotBefore = 1000;
            l.Expires = 100000;
            managed.Grants[s->grant] = l;
        }
        live.Networks["net-1"] = managed;
        // A copy, so the grants and owner key are the same as on net-1 and only the managed writer
        // is switched off.
        NetworkPolicy plain = managed;
        plain.ManagedWriter = false;
        live.Networks["net-2"] = plain;
        // Copied from managed, not plain, so the managed writer stays on beneath the task fencing.
        NetworkPolicy fenced = managed;
        fenced.TaskFencing = true;
        fenced.TaskProviders = {{"prov-1", kRuntime}};
        live.Networks["net-task"] = fenced;
    }

    std::string ledger() const { return dir / "ledger"; }

    // The payload is noted before behaviour runs, so inputs shows what reached a handler even when
    // behaviour then fails. Calling through the member lets a test replace behaviour after open.
    HandlerTable table() {
        Handler h = [this](const Command& c, ByteView payload) {
            inputs.push_back(toText(payload));
            return behaviour(c, payload);
        };
        return {{"agent.run", h}, {"agent.other", h}};
    }

    Engine& open() {
        // The old engine must let go of the ledger before newEngine opens it again. The folder
        // itself is kept, so a second open starts from the rows of the first.
        e.reset();
        clockReads = 0;
        policyReads = 0;
        HandlerTable handlers = table();
        EngineExtensions ext;
        // Both extensions have to be installed before the newEngine call, which takes ext by move.
        installWriterLease(ext);
        installTaskFence(ext, handlers);
        auto built = newEngine(
            ledger(), kJournalKey, testsupport::deviceKey64(f),
            [this]() -> velmora::Result<LocalPolicy> {
                // The hook runs before live is copied out, so a change it makes is seen by this
                // very read. The count advances only while a hook is set.
                if (onPolicy) onPolicy(++policyReads);
                return live;
            },
            [this] {
                // As with the policy, the hook may move now and this reading returns the moved
                // value.
                if (onClock) onClock(++clockReads);
                return now;
            },
            handlers, false, std::move(ext));
        EXPECT_TRUE(built.ok()) << built.code();
        e = std::move(*built);
        return *e;
    }

    // Builds and signs without executing. The command is stamped with the present value of now, so
    // set the clock first; a request kept while now advances grows old.
    Request request(const Subject& s, const std::string& network, const std::string& id, const std::string& action,
                    std::uint64_t epoch, const std::string& payload, const std::string& resource = "project-1") {
        return testsupport::subjectRequest(f, s, kActions, kResources, network, id, action, epoch, payload, resource,
                                           now, tweak);
    }

    // Signs a fresh request on each call. To send identical bytes twice, keep the result of
    // request and pass it to Execute.
    SignedResult run(const Subject& s, const std::string& network, const std::string& id, const std::string& action,
                     std::uint64_t epoch, const std::string& payload, const std::string& resource = "project-1") {
        return e->Execute(request(s, network, id, action, epoch, payload, resource), asBytes(payload));
    }

    SignedResult acquire(const Subject& s, const std::string& network, const std::string& id, std::uint64_t epoch,
                         std::int64_t ttl, const std::optional<TaskFence>& task = std::nullopt,
                         std::optional<std::int64_t> version = std::nullopt) {
        // The expected writer is read from the journal at this moment, so the change names the
        // current lease. The version follows from the task, 2 with one and 1 without, unless the
        // caller forces another.
        const std::string payload = changeJSON(version.value_or(task ? 2 : 1), lease(network), ttl, task);
        return run(s, network, id, "security.writer.acquire", epoch, payload);
    }

    SignedResult release(const Subject& s, const std::string& network, const std::string& id, std::uint64_t epoch,
                         std::int64_t version = 1) {
        // A release has the same payload shape as an acquire, with a TTL of 0 and no fence, and
        // also names the current lease.
        return run(s, network, id, "security.writer.release", epoch, changeJSON(version, lease(network), 0));
    }

    Writer lease(const std::string& network = "net-1") const { return leaseOf(e->journal().state(), network); }

    // The signature is checked against the device key before the body is parsed, so reading a
    // receipt this way also shows that the device signed it.
    Receipt body(const Signed& s) const {
        auto raw = openSignedBytes(s, live.DeviceKey);
        EXPECT_TRUE(raw.ok()) << raw.code();
        return *json::strictRead<Receipt>(*raw);
    }

    // Counts what is on disk, not what the engine holds in memory. A last line without its newline
    // is not counted.
    std::size_t rows() const { return journaltest::lines(journaltest::readFile(ledger() + "/actions.log")).size(); }
};

// A journal with the lease and fence rules and the fixture policy, and rows signed by its device.
class JournalRows : public ::testing::Test {
protected:
    ScratchDir dir;
    testsupport::Fixture f;
    std::unique_ptr<Journal> j;

    void SetUp() override {
        JournalOptions options;
        // The rules travel inside options, which openJournal takes by move, so they must be set
        // before the journal is opened.
        options.rules = leaseJournalRules();
        auto opened = openJournal(dir / "ledger", testsupport::kJournalKey, std::move(options));
        ASSERT_TRUE(opened.ok()) << opened.code();
        j = std::move(*opened);
        // The policy is recorded here, ahead of the rows a test goes on to append.
        ASSERT_TRUE(j->policy(f.p, policyHash(f.p)).ok());
    }

    Signed sign(const Receipt& r) { return *SignWith(r, keySigner(f.deviceKey)); }

    // Hash(id) is used again as the Digest of the rows below, so row and receipt agree until a
    // test edits one of them.
    Receipt receiptFor(const std::string& subject, const std::string& id, const std::string& code,
                       const std::string& payload) {
        return Receipt{1, "receipt", "net-1", "device-1", subject, id, Hash(id), 3,
                       Outcome{"completed", code, toBytes(payload)}};
    }

    JournalRecord writerRow(const std::string& subject, const std::string& id, const Writer& before,
                            const Writer& after, std::int64_t at, const std::function<void(Receipt&)>& receipt = {},
                            const std::optional<TaskFence>& task = std::nullopt) {
        // The receipt's payload depends on the task: the writer together with its fence for a
        // bound lease, the bare writer otherwise.
        Receipt body = receiptFor(subject, id, "writer_committed",
                                  task ? json::canonical(TaskWriterCommit{after, *task}) : json::canonical(after));
        // The edit comes before signing, so an altered receipt still has a valid signature and the
        // journal has to judge its content.
        if (receipt) receipt(body);
        JournalRecord r;
        r.Kind = "writer";
        r.ID = actionKey("net-1", subject, id);
        r.Digest = Hash(id);
        r.Receipt = sign(body);
        // Uses the same after and task as the receipt's payload, so a disagreement between the two
        // has to come from the receipt hook or a later edit.
        r.Writer = WriterTransition{"net-1", f.ownerPublic(), before, after, at, task};
        return r;
    }

    // A view reports a lease without changing it, so the row has a receipt but no writer
    // transition. The subject is fixed to console-1 in both the receipt and the row's key.
    JournalRecord viewRow(const std::string& id, const WriterObservation& o,
                          const std::function<void(Receipt&)>& receipt = {}) {
        Receipt body = receiptFor("console-1", id, "writer_observed", json::canonical(o));
        if (receipt) receipt(body);
        JournalRecord r;
        r.Kind = "writer_view";
        r.ID = actionKey("net-1", "console-1", id);
        r.Digest = Hash(id);
        r.Receipt = sign(body);
        return r;
    }
};

}  // namespace velmora::security::leasetest
