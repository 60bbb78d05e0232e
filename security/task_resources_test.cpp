/*
 * Drives resource reads, the effect preflight, the view row rule and the engine builder through a
 * TaskWorld, which supplies the engine, clock, policy and a scripted source. Engine tests open the
 * world, take a fenced lease at epoch 1 and then act, in that order. Refusals are checked by their
 * code and often by the journal too, where no action state may remain. Several tests call open() a
 * second time and compare states(), which shows that replay accepts the rows the live engine
 * wrote.
 */
#include "security/task_resources.h"

#include <gtest/gtest.h>

#include "security/task_test_support.h"

namespace velmora::security {
namespace {

using namespace tasktest;

// holdLease needs open() first, because the lease is acquired through the engine. A failed
// ASSERT_TRUE inside it marks the test as failed but returns only from the helper, so the test
// body carries on.
class TaskResourcesTest : public ::testing::Test, public TaskWorld {
protected:
    // The fenced lease of subject one at epoch 1, for 30 seconds from now.
    void holdLease() { ASSERT_TRUE(acquire(one, "acq-1", 1, 30).ok()); }
};

TEST_F(TaskResourcesTest, TheLeaseHolderGetsASignedObservationOfTheVersions) {
    open();
    holdLease();
    // Counted after the lease is taken, so the later difference covers the read alone.
    const std::size_t before = rows();
    auto receipt = readResources(one, "res-1", 1);
    ASSERT_TRUE(receipt.ok()) << receipt.code();

    Receipt r = body(*receipt);
    EXPECT_EQ(r.Outcome.State, "completed");
    EXPECT_EQ(r.Outcome.Code, "task_resources_observed");
    auto o = observation<TaskResourceObservation>(*receipt);
    EXPECT_EQ(o.Version, 1);
    EXPECT_EQ(o.PlanHash, Hash(std::string("plan")));
    EXPECT_EQ(o.FenceHash, taskFenceHash(fence()));
    EXPECT_TRUE(sameLease(o.Writer, lease()));
    EXPECT_EQ(o.ObservedAt, now);
    // The observation holds a Map and the source a ResourceVersions, so the first is rebuilt as
    // the second before comparing.
    EXPECT_EQ(ResourceVersions(o.Versions.begin(), o.Versions.end()), resources.versions);
    EXPECT_FALSE(o.ReconciliationRequired);
    EXPECT_FALSE(o.ExecutionAuthorized);
    EXPECT_EQ(rows(), before + 1);
    // A view is no effect with an open outcome, so it must not put the network into
    // reconciliation.
    EXPECT_FALSE(e->journal().unresolved("net-task"));
    // The source saw a copy of the lease's fence.
    ASSERT_EQ(resources.fences.size(), 1u);
    EXPECT_EQ(taskFenceHash(resources.fences[0]), taskFenceHash(fence()));

    // Replay after reopen rebuilds the same view, and the repeat returns it unchanged.
    const std::string state = states();
    open();
    EXPECT_EQ(states(), state);
    auto again = readResources(one, "res-1", 1);
    ASSERT_TRUE(again.ok()) << again.code();
    // Comparing canonical encodings covers the whole signed receipt, signature included, so a
    // newly made receipt with other contents would show.
    EXPECT_EQ(json::canonical(*again), json::canonical(*receipt));
    // The count is still one from the first read: the repeat was answered from the stored action
    // state.
    EXPECT_EQ(resources.asks, 1);
}

TEST_F(TaskResourcesTest, ScopeRefusalsLeaveNoRow) {
    struct Case {
        const char* name;
        std::function<void(TaskWorld&)> setup;
        // A pointer to member, since each case builds its own TaskWorld and the subject can be
        // picked only once that world exists.
        const Subject TaskWorld::* who = &TaskWorld::one;
        std::uint64_t epoch = 1;
        // By default the query names the right fence, so a case changes just the part it is about.
        std::function<std::string()> payload = [] { return resourcesJSON(fence()); };
        std::string code;
    };
    const std::vector<Case> cases = {
        {"not a query", {}, &TaskWorld::one, 1, [] {
             // Cuts the closing brace and adds an unknown member before a new one. The text stays
             // valid JSON, so it is the strict reading of the record that refuses it.
             std::string q = resourcesJSON(fence());
             return q.substr(0, q.size() - 1) + R"(,"extra":1})";
         },
         "resource_query_invalid"},
        {"version 2", {}, &TaskWorld::one, 1,
         [] { return json::canonical(TaskResourceQuery{2, Hash(std::string("plan")), taskFenceHash(fence())}); },
         "resource_scope_mismatch"},
        {"plan not a hash", {}, &TaskWorld::one, 1, [] { return resourcesJSON(fence(), "plan"); },
         "resource_scope_mismatch"},
        {"fence of an earlier attempt", {}, &TaskWorld::one, 1, [] { return resourcesJSON(fence("attempt-0")); },
         "resource_scope_mismatch"},
        {"another subject", {}, &TaskWorld::two, 1, [] { return resourcesJSON(fence()); },
         "resource_writer_unavailable"},
        {"another epoch", {}, &TaskWorld::one, 2, [] { return resourcesJSON(fence()); },
         "resource_writer_unavailable"},
        {"lease ends a second before the command",
         [](TaskWorld& w) { w.tweak = [](Grant&, Command& c) { c.Expires += 1; }; }, &TaskWorld::one, 1,
         [] { return resourcesJSON(fence()); }, "resource_writer_unavailable"},
        {"runtime no longer pinned",
         [](TaskWorld& w) {
             w.live.Revision = 4;
             // The provider keeps its name and only its hash differs, which gets past the lookup
             // and fails on the comparison.
             w.live.Networks["net-task"].TaskProviders = {{"prov-1", Hash(std::string("new runtime"))}};
         },
         &TaskWorld::one, 1, [] { return resourcesJSON(fence()); }, "resource_runtime_changed"},
        {"fence action no longer granted",
         [](TaskWorld& w) {
             w.live.Revision = 4;
             // The read's own action stays granted, so the command itself is allowed and the
             // refusal concerns the fence's action.
             w.live.Networks["net-task"].Grants["grant-1"].Actions = {"security.task.resources"};
         },
         &TaskWorld::one, 1, [] { return resourcesJSON(fence()); }, "resource_action_not_granted"},
        {"fence resource no longer granted",
         [](TaskWorld& w) {
             w.live.Revision = 4;
             // project-1 stays granted, leaving project-2 as the one resource of the fence without
             // cover.
             w.live.Networks["net-task"].Grants["grant-1"].Resources = {"project-1"};
         },
         &TaskWorld::one, 1, [] { return resourcesJSON(fence()); }, "resource_scope_not_granted"},
        {"source answers a and c",
         [](TaskWorld& w) {
             // Swapping one key keeps the count at two, so the size test passes and the lookup of
             // project-2 has to catch it. The next case adds a third key and fails on the size.
             w.resources.versions.erase("project-2");
             w.resources.versions["project-3"] = version("c");
         },
         &TaskWorld::one, 1, [] { return resourcesJSON(fence()); }, "resource_readiness_incomplete"},
        {"source answers a, b and c", [](TaskWorld& w) { w.resources.versions["project-3"] = version("c"); },
         &TaskWorld::one, 1, [] { return resourcesJSON(fence()); }, "resource_readiness_incomplete"},
        {"source fails", [](TaskWorld& w) { w.resources.fail = "disk_gone"; }, &TaskWorld::one, 1,
         [] { return resourcesJSON(fence()); }, "resource_readiness_unavailable"},
        {"source throws", [](TaskWorld& w) { w.resources.throws = true; }, &TaskWorld::one, 1,
         [] { return resourcesJSON(fence()); }, "resource_readiness_unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case keeps changed policies, broken sources and used action IDs
        // from reaching the next one.
        TaskWorld w;
        w.open();
        ASSERT_TRUE(w.acquire(w.one, "acq-1", 1, 30).ok());
        // Runs after the lease is acquired, so the acquisition succeeds under the original setup
        // and only the read meets the change.
        if (c.setup) c.setup(w);
        const std::size_t before = w.rows();
        const std::string payload = c.payload();
        const Subject& who = w.*(c.who);
        auto got = w.run(who, "net-task", "res-1", "security.task.resources", c.epoch, payload);
        EXPECT_EQ(got.code(), c.code);
        // No state under the action key means the refusal was not recorded as an answer to that
        // ID.
        EXPECT_EQ(w.e->journal().state().states.count(actionKey("net-task", who.id, "res-1")), 0u);
        EXPECT_LE(w.rows(), before + 1);  // at most the policy row of a raised revision
        if (w.resources.throws) {
            // The engine stays usable after the source broke.
            w.resources.throws = false;
            EXPECT_TRUE(w.readResources(w.one, "res-2", 1).ok());
        }
    }
}

TEST_F(TaskResourcesTest, ALeaseEndingWithTheCommandStillServes) {
    open();
    holdLease();  // expires at now + 30, as the command does
    // The boundary of the lease check: with now at 100 both expire at 130, and 130 < 130 is false,
    // so the read passes. The refusal table holds the other side, a command that ends one second
    // later.
    EXPECT_TRUE(readResources(one, "res-1", 1).ok());
}

TEST_F(TaskResourcesTest, WhileReconcilingTheSourceIsNotAsked) {
    open();
    holdLease();
    // The "unknown" outcome is what leaves the network unresolved, which the read below depends
    // on.
    behaviour = [](const Command&, ByteView) { return Outcome{"unknown", "lost", std::nullopt}; };
    // The run still returns a receipt, though its outcome is unknown. It is planned against the
    // current versions so that the preflight lets it reach the handler.
    ASSERT_TRUE(run(one, "net-task", "run-1", "agent.run", 1, effectJSON(resources.versions)).ok());
    // Taken after the run, because the run's own preflight asks the source as well.
    const int asks = resources.asks;
    auto receipt = readResources(one, "res-1", 1);
    ASSERT_TRUE(receipt.ok()) << receipt.code();
    EXPECT_EQ(resources.asks, asks);
    auto o = observation<TaskResourceObservation>(*receipt);
    EXPECT_TRUE(o.ReconciliationRequired);
    EXPECT_TRUE(o.Versions.empty());
    const std::string state = states();
    // On replay the row rule works out again that the network is unresolved, and must accept the
    // empty map for that reason.
    open();
    EXPECT_EQ(states(), state);
}

TEST_F(TaskResourcesTest, WithoutASourceReadsAreUnavailable) {
    openWithoutSource();
    // Acquiring a lease needs no source, so the refusal below belongs to the read.
    holdLease();
    EXPECT_EQ(readResources(one, "res-1", 1).code(), "resource_readiness_unavailable");
}

TEST_F(TaskResourcesTest, EffectsMustBePlannedAgainstTheCurrentVersions) {
    open();
    holdLease();
    // Planned against the current versions: the handler gets the input.
    auto done = run(one, "net-task", "run-1", "agent.run", 1, effectJSON(resources.versions, "build"));
    ASSERT_TRUE(done.ok()) << done.code();
    EXPECT_EQ(body(*done).Outcome.Code, "done");
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0], "build");

    struct Case {
        const char* name;
        // nullopt leaves the admission out of the envelope altogether, which differs from an
        // admission with too few versions.
        std::optional<ResourceVersions> admission;
        std::string code;
    };
    ResourceVersions moved = resources.versions;
    // "b0" is put through version(), so the map is complete and well formed. It passes the binding
    // check and fails only when compared with the source's current answer.
    moved["project-2"] = version("b0");
    const std::vector<Case> cases = {
        {"a version moved on", moved, "resource_artifact_changed"},
        {"no admission", std::nullopt, "resource_effect_binding_required"},
        {"only some resources", ResourceVersions{{"project-1", resources.versions.at("project-1")}},
         "resource_effect_binding_required"},
        {"a version that is no hash", ResourceVersions{{"project-1", "x"}, {"project-2", version("b1")}},
         "resource_effect_binding_required"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = rows();
        // A new ID for each case, run-x1 to run-x4, so no result can come from an action the
        // journal already knows.
        const std::string id = "run-x" + std::to_string(++n);
        EXPECT_EQ(run(one, "net-task", id, "agent.run", 1, effectJSON(c.admission)).code(), c.code);
        // Not even an attempt row is written: the first preflight refuses before the engine
        // records the command.
        EXPECT_EQ(rows(), before);
        EXPECT_EQ(e->journal().state().states.count("net-task:console-1:" + id), 0u);
    }
    // A source that fails the check.
    resources.fail = "disk_gone";
    // The versions are the right ones here, so the failing source is the only reason to refuse.
    EXPECT_EQ(run(one, "net-task", "run-y", "agent.run", 1, effectJSON(resources.versions)).code(),
              "resource_readiness_unavailable");
    // Still the one input of run-1; none of the refused commands reached the handler.
    EXPECT_EQ(inputs.size(), 1u);
}

// The second preflight, after the attempt row, finds a resource that moved: the command ends with a
// signed failed receipt and a terminal row, and the handler never runs.
TEST_F(TaskResourcesTest, AResourceChangedAfterTheAttemptFailsTheCommandWithAReceipt) {
    open();
    holdLease();
    // A copy, because the hook below changes resources.versions while the command is running.
    const ResourceVersions planned = resources.versions;
    const int asksBefore = resources.asks;
    resources.onAsk = [&](int ask) {
        // Opening and taking the lease ask nothing, so asksBefore is 0. Ask 1 is the preflight
        // before the attempt and still sees the planned version; ask 2 is the one after it, and
        // there project-1 has moved to "a2".
        if (ask == asksBefore + 2) resources.versions["project-1"] = version("a2");
    };
    const std::size_t before = rows();
    auto receipt = run(one, "net-task", "run-1", "agent.run", 1, effectJSON(planned));
    // The call succeeds even though the command failed: once the attempt is recorded, the refusal
    // comes back as a signed outcome and not as an error code.
    ASSERT_TRUE(receipt.ok()) << receipt.code();
    Receipt r = body(*receipt);
    EXPECT_EQ(r.Outcome.State, "failed");
    EXPECT_EQ(r.Outcome.Code, "resource_artifact_changed");
    EXPECT_TRUE(inputs.empty());
    EXPECT_EQ(rows(), before + 2);  // attempt and terminal
    const auto& state = e->journal().state().states.at("net-task:console-1:run-1");
    ASSERT_TRUE(state.Receipt.has_value());
    EXPECT_EQ(json::canonical(*state.Receipt), json::canonical(*receipt));
    // "failed" is a final outcome, unlike "unknown", so the network needs no reconciliation and
    // the next read may ask the source.
    EXPECT_FALSE(e->journal().unresolved("net-task"));

    const std::string replayed = states();
    open();
    EXPECT_EQ(states(), replayed);
}

TEST_F(TaskResourcesTest, TheTaskTextPreflightRunsFirst) {
    open();
    holdLease();
    // Without an admission too: the task-text preflight's code stands, not the resource one's.
    memory->bound = "net-other";
    EXPECT_EQ(run(one, "net-task", "run-1", "agent.run", 1, effectJSON(std::nullopt)).code(),
              "task_text_provider_binding");
    // The binding is put right again so that the next command gets as far as the check on the
    // remembered records.
    memory->bound = "net-task";
    TaskContinuationView pending;
    pending.ID = "run-0";
    // The pending record belongs to run-0, yet it stops run-2: the refusal is about the task's
    // memory and not about the command's own ID.
    pending.NeedsReceiverCheck = true;
    memory->records = {pending};
    EXPECT_EQ(run(one, "net-task", "run-2", "agent.run", 1, effectJSON(resources.versions)).code(),
              "task_text_portable_reconciliation_required");
    TaskContinuationView other;
    // This record has the same ID as the command but another author, so run-3 counts as already
    // recorded.
    other.ID = "run-3";
    other.Author = "console-2";
    memory->records = {other};
    EXPECT_EQ(run(one, "net-task", "run-3", "agent.run", 1, effectJSON(resources.versions)).code(),
              "task_text_portable_effect_already_recorded");
    EXPECT_TRUE(inputs.empty());
}

TEST_F(TaskResourcesTest, TheTextHandlerRunsTheProvider) {
    // The test adds the action in three places: the local grant here, the owner's grant through
    // tweak, and the fence of the lease. The policy is changed before open(), so no raised
    // revision is needed.
    live.Networks["net-task"].Grants["grant-1"].Actions.push_back("agent.text.generate");
    tweak = [](Grant& g, Command&) { g.Actions.push_back("agent.text.generate"); };
    open();
    TaskFence t = fence();
    t.Actions = {"agent.run", "agent.text.generate"};
    ASSERT_TRUE(acquire(one, "acq-1", 1, 30, t).ok());
    auto receipt = run(one, "net-task", "gen-1", "agent.text.generate", 1,
                       effectJSON(resources.versions, "write a poem", t));
    ASSERT_TRUE(receipt.ok()) << receipt.code();
    Receipt r = body(*receipt);
    EXPECT_EQ(r.Outcome.Code, "text_proposed");
    // The expected text is the input itself, so a match shows that the input travelled through the
    // provider into the receipt.
    EXPECT_EQ(toText(*r.Outcome.Payload), "write a poem");
}

// View rows checked against the journal of an engine that holds the fenced lease of console-1.
TEST_F(TaskResourcesTest, AViewRowMustMatchTheJournal) {
    open();
    holdLease();
    auto served = readResources(one, "res-1", 1);
    ASSERT_TRUE(served.ok()) << served.code();
    // A real served observation is the base, so each case departs from a valid one by its own
    // edit.
    const TaskResourceObservation good = observation<TaskResourceObservation>(*served);
    // Copied by value, as the cases use its times after further calls on the journal.
    const WriterTransition w = e->journal().state().writers.at("net-task");

    struct Case {
        const char* name;
        // The three edits are applied in this order: the observation before it is encoded into the
        // receipt, the receipt before it is signed, the record last. An empty one changes nothing.
        std::function<void(TaskResourceObservation&)> observation;
        std::function<void(Receipt&)> receipt;
        std::function<void(JournalRecord&)> record;
        std::string code;
    };
    // Where one edit would trip an earlier check, the case changes both sides. For console-2 the
    // receipt's subject and the row's ID agree, so the key check passes and the row fails because
    // the lease belongs to console-1.
    const std::vector<Case> cases = {
        {"as served", {}, {}, {}, ""},
        {"no receipt", {}, {}, [](JournalRecord& r) { r.Receipt.reset(); }, "invalid_resource_observation"},
        {"a known action", {}, [](Receipt& r) { r.ID = "res-1"; },
         [](JournalRecord& r) { r.ID = "net-task:console-1:res-1"; }, "action_id_conflict"},
        {"another outcome code", {}, [](Receipt& r) { r.Outcome.Code = "task_preparation_observed"; }, {},
         "invalid_resource_receipt"},
        {"another device", {}, [](Receipt& r) { r.Device = "device-2"; }, {}, "invalid_resource_receipt"},
        {"another fence", [](TaskResourceObservation& o) { o.FenceHash = taskFenceHash(fence("attempt-0")); }, {},
         {}, "invalid_resource_observation"},
        {"observed at the lease's end", [&](TaskResourceObservation& o) { o.ObservedAt = w.After.Expires; }, {}, {},
         "invalid_resource_observation"},
        {"observed before the lease's transition", [&](TaskResourceObservation& o) { o.ObservedAt = w.At - 1; }, {},
         {}, "invalid_resource_observation"},
        {"observed by another subject", {},
         [](Receipt& r) { r.Subject = "console-2"; },
         [](JournalRecord& r) { r.ID = "net-task:console-2:res-2"; }, "invalid_resource_observation"},
        {"claims reconciliation",
         [](TaskResourceObservation& o) {
             // The flag and the empty map agree with each other but not with the journal, where
             // nothing is unresolved.
             o.ReconciliationRequired = true;
             o.Versions = Map<std::string>::present();
         },
         {}, {}, "invalid_resource_observation"},
        {"versions missing a resource", [](TaskResourceObservation& o) { o.Versions.erase("project-2"); }, {}, {},
         "invalid_resource_observation"},
        {"execution authorized", [](TaskResourceObservation& o) { o.ExecutionAuthorized = true; }, {}, {},
         "invalid_resource_observation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaskResourceObservation o = good;
        if (c.observation) c.observation(o);
        // Uses the new ID res-2, because res-1 already has a state and would end each case in
        // "action_id_conflict". The request hash here equals the row's digest below, and the
        // revision must be the journal's.
        Receipt body{1, "receipt", "net-task", "device-1", "console-1", "res-2", Hash(std::string("res-2")), 3,
                     Outcome{"completed", "task_resources_observed", toBytes(json::canonical(o))}};
        if (c.receipt) c.receipt(body);
        JournalRecord r;
        r.Kind = "task_resource_view";
        r.ID = "net-task:console-1:res-2";
        r.Digest = Hash(std::string("res-2"));
        // Signed after the edits and with the device's real key, so the signature holds and the
        // contents are what gets judged.
        r.Receipt = *SignWith(body, keySigner(f.deviceKey));
        if (c.record) c.record(r);
        // stage() judges a row without adding it to the state. The cases rely on that: the first
        // one is accepted, and the later ones can still use res-2.
        EXPECT_EQ(e->journal().stage(r).code(), c.code);
    }
}

TEST(ResourceTaskTextEngine, BuildRefusals) {
    TaskWorld w;
    // Returns only the result's code, which is empty when the engine was built.
    auto build = [&](TaskResourceSource source, TaskTextProvider provider, HandlerTable handlers,
                     std::shared_ptr<TaskTextMemory> memory) {
        return NewResourceTaskTextEngine(w.ledger(), kJournalKey, testsupport::deviceKey64(w.f), w.policySource(),
                                         w.clock(), handlers, std::move(memory), std::move(provider),
                                         std::move(source))
            .code();
    };
    const HandlerTable handlers = w.table();
    // The other arguments are valid, so the empty source alone causes this refusal.
    EXPECT_EQ(build({}, TaskWorld::provider(), handlers, w.memory), "resource_readiness_unavailable");
    TaskTextProvider bad = TaskWorld::provider();
    bad.RuntimeHash = "ABC";
    EXPECT_EQ(build(w.resources.source(), bad, handlers, w.memory), "invalid_task_text_provider");
    // Reset to a good provider first, so that the missing Propose is the only fault and not the
    // bad hash from before.
    bad = TaskWorld::provider();
    bad.Propose = {};
    EXPECT_EQ(build(w.resources.source(), bad, handlers, w.memory), "invalid_task_text_provider");
    EXPECT_EQ(build(w.resources.source(), TaskWorld::provider(), handlers, nullptr), "invalid_task_text_provider");
    HandlerTable reserved = handlers;
    // The handler itself works under its own name; it is refused for taking the name kept for the
    // text handler.
    reserved["agent.text.generate"] = handlers.at("agent.run");
    EXPECT_EQ(build(w.resources.source(), TaskWorld::provider(), reserved, w.memory), "reserved_task_text_handler");
    // The same arguments without a fault build an engine, which shows that each refusal above came
    // from its one changed part.
    EXPECT_EQ(build(w.resources.source(), TaskWorld::provider(), handlers, w.memory), "");
}

TEST(ResourceVersions, MustCoverTheFenceExactly) {
    const TaskFence t = fence();
    const ResourceVersions both{{"project-1", version("a")}, {"project-2", version("b")}};
    EXPECT_TRUE(resourceVersionsOK(both, t, false));
    // A complete map is wrong while uncertain, since nothing may be claimed about versions then.
    EXPECT_FALSE(resourceVersionsOK(both, t, true));
    EXPECT_TRUE(resourceVersionsOK(ResourceVersions{}, t, true));
    EXPECT_FALSE(resourceVersionsOK(ResourceVersions{}, t, false));
    // Two entries for two resources, but project-3 stands where project-2 is needed.
    EXPECT_FALSE(resourceVersionsOK(ResourceVersions{{"project-1", version("a")}, {"project-3", version("c")}}, t,
                                    false));
    EXPECT_FALSE(resourceVersionsOK(ResourceVersions{{"project-1", version("a")}, {"project-2", "B"}}, t, false));
    // An absent (null) map is no map.
    EXPECT_FALSE(resourceVersionsOK(Map<std::string>{}, t, true));
    // Present but empty is accepted where null was not; readTaskResources starts from this value.
    EXPECT_TRUE(resourceVersionsOK(Map<std::string>::present(), t, true));
}

}  // namespace
}  // namespace velmora::security
