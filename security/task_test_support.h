// Shared pieces of the task preparation and task resource tests: a device policy with a
// task-fenced network ("net-task") and a managed one without fencing ("net-managed"), two
// subjects, a scripted resource source and memory store, and an engine built as the resource
// task-text engine or as a plain engine without a resource source.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/crypto/base64.h"
#include "base/crypto/hash.h"
#include "base/json/strict.h"
#include "security/engine.h"
#include "security/journal_test_support.h"
#include "security/task_fence.h"
#include "security/task_preparation.h"
#include "security/task_resources.h"
#include "security/task_text.h"
#include "security/testsupport/engine_fixture.h"
#include "security/writer_lease.h"

namespace velmora::security::tasktest {

using journaltest::ScratchDir;
using testsupport::kJournalKey;

// The fixture's fence, the policy's TaskProviders and provider() all take this one value, so the
// three agree on the runtime. A test of a runtime mismatch has to change one of them on its own.
inline const std::string kRuntime = Hash(std::string("runtime of prov-1"));
inline std::string version(const std::string& tag) { return Hash("version " + tag); }

// Apart from the attempt every field is fixed, so two calls with the same attempt give equal
// fences. The default arguments in TaskWorld depend on this: acquire(), readResources() and
// effectJSON() each build their own fence(). After leasing with fence("attempt-2"), pass that
// fence to the other calls too.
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

// A resource source whose answers the test scripts.
struct FakeResources {
    // Has one entry for each resource the default fence names. The source reads this map when it
    // answers, so a change made between two asks appears in the second.
    ResourceVersions versions{{"project-1", version("a1")}, {"project-2", version("b1")}};
    int asks = 0;
    // While this is set each ask is rejected with it, unless throws is set as well, which comes
    // first.
    std::optional<std::string> fail;  // the error it answers
    bool throws = false;
    std::vector<TaskFence> fences;  // what it was asked about
    // Called with the ask's number before it answers.
    std::function<void(int)> onAsk;

    // The callback keeps a pointer to this object, so the object must stay in place and outlive
    // the engine that holds it. An ask is counted and its fence stored before the answer is
    // chosen, so failed and throwing asks show up in both. onAsk runs before throws, fail and
    // versions are read, so what it changes already affects the same ask.
    TaskResourceSource source() {
        return [this](const Command&, const TaskFence& f) -> velmora::Result<ResourceVersions> {
            ++asks;
            fences.push_back(f);
            if (onAsk) onAsk(asks);
            if (throws) throw std::runtime_error("source broke");
            if (fail) return reject(*fail);
            return versions;
        };
    }
};

// Returns the same records whatever conversation, task or owner key is asked for, so a test sets
// up the records themselves and not the lookup.
struct FakeMemory : TaskTextMemory {
    std::string bound = "net-task";
    std::vector<TaskContinuationView> records;
    std::string network() const override { return bound; }
    velmora::Result<std::vector<TaskContinuationView>> continuations(const std::string&, const std::string&,
                                                                     const std::string&) const override {
        return records;
    }
};

using Subject = testsupport::TestSubject;

inline Outcome completed(const std::string& code = "done") { return Outcome{"completed", code, toBytes("result")}; }

// A test adjusts live, memory or resources, calls open() or openWithoutSource(), usually takes the
// lease with acquire(), and then sends commands. The callbacks given to the engine capture this,
// so a world must not be copied or moved while its engine lives. The engine is declared after the
// members those callbacks use and is therefore destroyed before them.
class TaskWorld {
public:
    ScratchDir dir;
    testsupport::Fixture f;
    Subject one{"console-1", "grant-1", testsupport::keyFrom(0x22)};
    Subject two{"console-2", "grant-2", testsupport::keyFrom(0x44)};
    LocalPolicy live;
    // Lies inside the grants' window of 1000 to 100000; request() also builds each command from
    // it.
    std::int64_t now = 5000;
    // Called on every clock reading with its number since open; may move now.
    std::function<void(int)> onClock;
    // Advances only while onClock is set, so a hook first set after open gets 1 on its first call.
    // policyReads works the same way with onPolicy.
    int clockReads = 0;
    // Called on every policy read with its number since open; may change live.
    std::function<void(int)> onPolicy;
    int policyReads = 0;
    FakeResources resources;
    std::shared_ptr<FakeMemory> memory = std::make_shared<FakeMemory>();
    Handler behaviour = [](const Command&, ByteView) { return completed(); };
    std::vector<std::string> inputs;  // what the handlers were given
    // Applied to the grant and command of every request before signing.
    std::function<void(Grant&, Command&)> tweak;
    std::unique_ptr<Engine> e;

    // Both the policy's grants and the requests use this list. "agent.other" is granted although
    // table() has no handler for it, and "agent.text.generate" is not listed.
    static inline const List<std::string> kActions{
        "agent.other",           "agent.run",           "security.result.read",    "security.task.prepare",
        "security.task.resources", "security.writer.acquire", "security.writer.read", "security.writer.release"};
    static inline const List<std::string> kResources{"project-1", "project-2"};

    TaskWorld() {
        live.Version = 1;
        live.Device = "device-1";
        live.DeviceKey = base64Encode(f.deviceKey.publicKey());
        live.Revision = 3;
        NetworkPolicy n;
        n.OwnerKey = f.ownerPublic();
        n.ManagedWriter = true;
        n.TaskFencing = true;
        n.TaskProviders = {{"prov-1", kRuntime}};
        for (const Subject* s : {&one, &two}) {
            LocalGrant l;
            l.Enabled = true;
            l.Revision = 1;
            l.Subject = s->id;
            l.Actions = kActions;
            l.Resources = kResources;
            l.NotBefore = 1000;
            l.Expires = 100000;
            n.Grants[s->grant] = l;
        }
        live.Networks["net-task"] = n;
        // Copied after the loop has filled the grants, so both subjects hold the same grants on
        // both networks and the two differ only in fencing and task providers.
        NetworkPolicy managed = n;
        managed.TaskFencing = false;
        managed.TaskProviders = {};
        live.Networks["net-managed"] = managed;
    }

    // The path stays the same for the life of the world, so opening again continues from the
    // journal the previous engine left.
    std::string ledger() const { return dir / "ledger"; }

    // The payload is stored before behaviour runs, so inputs also holds the calls whose behaviour
    // throws. behaviour is looked up at call time and can be swapped while the engine is open.
    HandlerTable table() {
        Handler h = [this](const Command& c, ByteView payload) {
            inputs.push_back(toText(payload));
            return behaviour(c, payload);
        };
        return {{"agent.run", h}};
    }

    // The hook runs before live is copied out, so a change it makes is already part of the policy
    // this read returns.
    PolicySource policySource() {
        return [this]() -> velmora::Result<LocalPolicy> {
            if (onPolicy) onPolicy(++policyReads);
            return live;
        };
    }
    EngineClock clock() {
        // now is read after the hook, so moving it there changes the very reading being taken.
        return [this] {
            if (onClock) onClock(++clockReads);
            return now;
        };
    }

    // Echoes its input as the outcome's payload, so a test can see from the receipt what the
    // provider was given. With ProposeWithContext left empty, the generate handler falls back to
    // this function.
    static TaskTextProvider provider() {
        return TaskTextProvider{"prov-1", kRuntime,
                                [](const Command&, ByteView input) {
                                    return Outcome{"completed", "text_proposed", Bytes(input.begin(), input.end())};
                                },
                                {}};
    }

    // The resource task-text engine over the fake source and memory.
    Engine& open() {
        // The old engine has to go before the new one is built on the same folder. The assignment
        // below would destroy it only after the new one had already opened the ledger.
        e.reset();
        clockReads = policyReads = 0;
        auto built = NewResourceTaskTextEngine(ledger(), kJournalKey, testsupport::deviceKey64(f), policySource(),
                                               clock(), table(), memory, provider(), resources.source());
        EXPECT_TRUE(built.ok()) << built.code();
        e = std::move(*built);
        return *e;
    }

    // An engine with the lease, the fence, preparation and resource reads, and no resource source
    // unless adjust gives one.
    Engine& openWithoutSource(const std::function<void(EngineExtensions&)>& adjust = {}) {
        e.reset();
        clockReads = policyReads = 0;
        HandlerTable handlers = table();
        EngineExtensions ext;
        installWriterLease(ext);
        installTaskFence(ext, handlers);
        installTaskPreparation(ext);
        installTaskResources(ext);
        // Runs after the installs, so adjust sees the extensions they filled in and can replace or
        // add to them before the engine takes them.
        if (adjust) adjust(ext);
        auto built = newEngine(ledger(), kJournalKey, testsupport::deviceKey64(f), policySource(), clock(), handlers,
                               false, std::move(ext));
        EXPECT_TRUE(built.ok()) << built.code();
        e = std::move(*built);
        return *e;
    }

    Request request(const Subject& s, const std::string& network, const std::string& id, const std::string& action,
                    std::uint64_t epoch, const std::string& payload, const std::string& resource = "project-1") {
        return testsupport::subjectRequest(f, s, kActions, kResources, network, id, action, epoch, payload, resource,
                                           now, tweak);
    }

    SignedResult run(const Subject& s, const std::string& network, const std::string& id, const std::string& action,
                     std::uint64_t epoch, const std::string& payload, const std::string& resource = "project-1") {
        // The same payload goes into the signed request and to Execute. To send a mismatched
        // payload or repeat one exact request, call request() once and use e->Execute directly. An
        // engine must be open.
        return e->Execute(request(s, network, id, action, epoch, payload, resource), asBytes(payload));
    }

    // Gives the writer left by the network's last recorded change, or an empty Writer when the
    // journal has none.
    Writer lease(const std::string& network = "net-task") const {
        auto it = e->journal().state().writers.find(network);
        return it == e->journal().state().writers.end() ? Writer{} : it->second.After;
    }

    // Takes or renews the fenced lease of net-task.
    SignedResult acquire(const Subject& s, const std::string& id, std::uint64_t epoch, std::int64_t ttl,
                         const TaskFence& t = fence()) {
        // lease() is read at call time, so the change follows on from what the journal holds now:
        // an empty Writer the first time, the current one on renewal. A test of a stale lease
        // builds its own WriterChange and uses run().
        return run(s, "net-task", id, "security.writer.acquire", epoch,
                   json::canonical(WriterChange{2, lease(), ttl, t}));
    }

    static std::string prepareJSON(const TaskFence& t) { return json::canonical(TaskPreparationQuery{1, t}); }
    SignedResult prepare(const Subject& s, const std::string& id, const TaskFence& t = fence(),
                         std::uint64_t epoch = 0, const std::string& network = "net-task") {
        return run(s, network, id, "security.task.prepare", epoch, prepareJSON(t));
    }

    // Carries only the hash of the fence. The default plan hash equals the one effectJSON() puts
    // in its admission, so a read and a later effect refer to the same plan.
    static std::string resourcesJSON(const TaskFence& t, const std::string& plan = Hash(std::string("plan"))) {
        return json::canonical(TaskResourceQuery{1, plan, taskFenceHash(t)});
    }
    SignedResult readResources(const Subject& s, const std::string& id, std::uint64_t epoch,
                               const std::string& payload = resourcesJSON(fence())) {
        return run(s, "net-task", id, "security.task.resources", epoch, payload);
    }

    // A task effect of the fence, planned against versions (none: no admission).
    static std::string effectJSON(const std::optional<ResourceVersions>& versions, const std::string& input = "go",
                                  const TaskFence& t = fence()) {
        TaskEffectEnvelope envelope{1, taskFenceHash(t), toBytes(input), std::nullopt};
        // An empty map is not the same as no map: effectJSON(std::nullopt) leaves Admission unset,
        // while effectJSON(ResourceVersions{}) writes an admission with the plan hash and no
        // versions.
        if (versions) {
            ResourceEffectBinding admission;
            admission.PlanHash = Hash(std::string("plan"));
            admission.Versions.insert(versions->begin(), versions->end());
            envelope.Admission = admission;
        }
        return json::canonical(envelope);
    }

    Receipt body(const Signed& s) const {
        // The signature is opened with the key in live, so a test that changes live.DeviceKey
        // affects this helper too.
        auto raw = openSignedBytes(s, live.DeviceKey);
        EXPECT_TRUE(raw.ok()) << raw.code();
        return *json::strictRead<Receipt>(*raw);
    }
    template <class T>
    T observation(const Signed& s) const {
        Receipt r = body(s);
        EXPECT_TRUE(r.Outcome.Payload.has_value());
        // A payload that does not read strictly as T records a test failure and yields T{}, so the
        // test runs on with an empty value.
        auto o = json::strictRead<T>(asText(*r.Outcome.Payload));
        EXPECT_TRUE(o.ok()) << o.code();
        return o ? *o : T{};
    }

    // Counts the lines of the log on disk and not the engine's state, so comparing it before and
    // after a command shows whether anything was written.
    std::size_t rows() const { return journaltest::lines(journaltest::readFile(ledger() + "/actions.log")).size(); }

    // The action states the journal rebuilt, as one comparable text.
    std::string states() const {
        std::string out;
        // Each state gives one line of key, digest and receipt, with "-" where no receipt exists:
        // key k1 with digest d1 and no receipt gives "k1 d1 -". Comparing the text before and
        // after reopening shows whether the rebuild matches.
        for (const auto& [k, v] : e->journal().state().states)
            out += k + " " + v.Digest + " " + (v.Receipt ? json::canonical(*v.Receipt) : "-") + "\n";
        return out;
    }
};

}  // namespace velmora::security::tasktest
