/*
 * Exercises task preparation at two levels. TaskPreparationTest sends requests through Execute
 * with a controllable clock, policy and resource source, and checks the refusal code, the signed
 * observation and the journal rows left behind. Several of its tests reopen the engine and compare
 * states() to show that replay accepts what was written live. PreparationRowTest goes around the
 * engine and appends hand-made rows, to reach contradictions that readTaskPreparation would not
 * produce itself.
 */
#include "security/task_preparation.h"

#include <gtest/gtest.h>

#include "security/task_test_support.h"

namespace velmora::security {
namespace {

using namespace tasktest;

// The helpers live in TaskWorld and not in the fixture, so the table test below can also build a
// separate world for each of its cases.
class TaskPreparationTest : public ::testing::Test, public TaskWorld {};

TEST_F(TaskPreparationTest, AnObservationRecordsTheFenceTheLeaseAndTheVersionsAndResolvesItsAction) {
    open();
    // Counted after open(), so rows written while opening do not disturb the comparison below.
    const std::size_t before = rows();
    auto receipt = prepare(one, "prep-1");
    ASSERT_TRUE(receipt.ok()) << receipt.code();

    Receipt r = body(*receipt);
    EXPECT_EQ(r.Outcome.State, "completed");
    EXPECT_EQ(r.Outcome.Code, "task_preparation_observed");
    EXPECT_EQ(r.PolicyRevision, 3u);
    auto o = observation<TaskPreparationObservation>(*receipt);
    EXPECT_EQ(o.Version, 1);
    EXPECT_EQ(taskFenceHash(o.Fence), taskFenceHash(fence()));
    // No lease was ever taken here, so the observation carries a default Writer, and further down
    // the writers map must still be empty: observing a lease does not create one.
    EXPECT_TRUE(sameLease(o.Writer, Writer{}));
    EXPECT_EQ(o.ObservedAt, now);
    // Converted to the source's own map type, because the observation keeps its versions in the
    // JSON map type.
    EXPECT_EQ(ResourceVersions(o.Versions.begin(), o.Versions.end()), resources.versions);
    EXPECT_FALSE(o.ReconciliationRequired);
    EXPECT_FALSE(o.ExecutionAuthorized);
    // Keys of the outcome payload in the order of the record, maps sorted.
    EXPECT_EQ(toText(*r.Outcome.Payload), json::canonical(o));

    EXPECT_EQ(rows(), before + 1);
    const auto& state = e->journal().state().states.at("net-task:console-1:prep-1");
    EXPECT_TRUE(state.Receipt.has_value());
    // The row stores its receipt in the action's state, so the network is not left waiting for
    // reconciliation by the preparation itself.
    EXPECT_FALSE(e->journal().unresolved("net-task"));
    EXPECT_TRUE(e->journal().state().writers.empty());
    EXPECT_EQ(resources.asks, 1);
    EXPECT_TRUE(inputs.empty());

    // The same request again: the stored receipt, no second row, the source not asked again.
    auto again = e->Execute(request(one, "net-task", "prep-1", "security.task.prepare", 0, prepareJSON(fence())),
                            asBytes(prepareJSON(fence())));
    ASSERT_TRUE(again.ok()) << again.code();
    EXPECT_EQ(json::canonical(*again), json::canonical(*receipt));
    EXPECT_EQ(rows(), before + 1);
    // The count stays at 1, which shows that a repeated request is answered from the journal
    // before any resource inspection.
    EXPECT_EQ(resources.asks, 1);
    // Another request under the same id.
    EXPECT_EQ(prepare(one, "prep-1", fence("attempt-2")).code(), "action_id_conflict");
}

// Writes one row that observed no lease and one that observed a live lease, so replay has to
// rebuild the writer state between them to accept the second.
TEST_F(TaskPreparationTest, ReplayAfterReopenRebuildsTheSameViews) {
    open();
    ASSERT_TRUE(prepare(one, "prep-1").ok());
    ASSERT_TRUE(acquire(one, "acq-1", 1, 30).ok());
    // Moves the second observation past the lease's own transition while staying well inside its
    // term of 30.
    now += 1;
    auto second = prepare(one, "prep-2");
    ASSERT_TRUE(second.ok()) << second.code();
    const std::string before = states();
    // Reopening replays the ledger through applyTaskPreparation; a row the rule judged differently
    // the second time would show up as a failed open or as different states.
    open();
    EXPECT_EQ(states(), before);
    auto again = e->Execute(request(one, "net-task", "prep-2", "security.task.prepare", 0, prepareJSON(fence())),
                            asBytes(prepareJSON(fence())));
    ASSERT_TRUE(again.ok()) << again.code();
    EXPECT_EQ(json::canonical(*again), json::canonical(*second));
}

TEST_F(TaskPreparationTest, AnUnresolvedAttemptNeedsNoSourceAndIsRecordedAsReconciliation) {
    openWithoutSource();
    // Without an open attempt there is nothing to ask.
    EXPECT_EQ(prepare(one, "prep-1").code(), "resource_readiness_unavailable");

    ASSERT_TRUE(acquire(one, "acq-1", 1, 30).ok());
    // An outcome of "unknown" leaves the attempt unresolved, which is the condition that makes
    // readTaskPreparation skip the source. The same engine refused prep-1 above for lack of a
    // source and must now succeed.
    behaviour = [](const Command&, ByteView) { return Outcome{"unknown", "lost", std::nullopt}; };
    ASSERT_TRUE(run(one, "net-task", "run-1", "agent.run", 1, effectJSON(std::nullopt)).ok());
    ASSERT_TRUE(e->journal().unresolved("net-task"));

    auto receipt = prepare(one, "prep-2");
    ASSERT_TRUE(receipt.ok()) << receipt.code();
    auto o = observation<TaskPreparationObservation>(*receipt);
    EXPECT_TRUE(o.ReconciliationRequired);
    EXPECT_TRUE(o.Versions.empty());
    // Looks at the signed text itself, because an empty parsed map does not show that the key was
    // written out as {}.
    EXPECT_NE(toText(*body(*receipt).Outcome.Payload).find(R"("versions":{})"), std::string::npos);
    // The lease is still recorded in full while reconciling; the versions are the part left out.
    EXPECT_TRUE(sameLease(o.Writer, lease()));

    // Replay accepts the reconciliation row while the attempt is still open.
    const std::string before = states();
    openWithoutSource();
    EXPECT_EQ(states(), before);
}

// The counterpart of the previous test: here a working source exists, and it must still be left
// alone.
TEST_F(TaskPreparationTest, TheResourceEngineDoesNotAskItsSourceWhileReconciling) {
    open();
    ASSERT_TRUE(acquire(one, "acq-1", 1, 30).ok());
    behaviour = [](const Command&, ByteView) { return Outcome{"unknown", "lost", std::nullopt}; };
    ASSERT_TRUE(run(one, "net-task", "run-1", "agent.run", 1, effectJSON(resources.versions)).ok());
    // Taken after the run, since acquiring and running may have asked the source themselves.
    const int asks = resources.asks;
    auto receipt = prepare(one, "prep-1");
    ASSERT_TRUE(receipt.ok()) << receipt.code();
    EXPECT_EQ(resources.asks, asks);
    EXPECT_TRUE(observation<TaskPreparationObservation>(*receipt).ReconciliationRequired);
}

// Each case departs from a valid preparation and names the code it must get. The codes depend on
// the order of the checks in readTaskPreparation: query, scope, grants, handlers, granted
// resources, writer, then the source's answer.
TEST_F(TaskPreparationTest, RefusalsLeaveNoRow) {
    // The entries below are filled in by position, so the order of these fields matters. setup may
    // be empty; proposed builds the fence and payload turns it into the request body.
    struct Case {
        const char* name;
        std::function<void(TaskWorld&)> setup;
        std::string network = "net-task";
        std::function<TaskFence()> proposed = [] { return fence(); };
        std::function<std::string(const TaskFence&)> payload = prepareJSON;
        std::string resource = "project-1";
        std::string code;
    };
    const std::vector<Case> cases = {
        {"version 2", {}, "net-task", [] { return fence(); },
         [](const TaskFence& t) { return json::canonical(TaskPreparationQuery{2, t}); }, "project-1",
         "task_preparation_query"},
        {"unknown key", {}, "net-task", [] { return fence(); },
         [](const TaskFence& t) {
             // Drops the closing brace and appends one more key, giving well-formed JSON that the
             // strict reader must still refuse.
             std::string s = prepareJSON(t);
             return s.substr(0, s.size() - 1) + R"(,"extra":1})";
         },
         "project-1", "task_preparation_query"},
        {"resource outside the fence", {}, "net-task",
         [] {
             // The fence is valid by itself but leaves out project-1, the resource that the
             // command names.
             TaskFence t = fence();
             t.Resources = {"project-2"};
             return t;
         },
         prepareJSON, "project-1", "task_preparation_scope"},
        {"managed without fencing", {}, "net-managed", [] { return fence(); }, prepareJSON, "project-1",
         "task_preparation_scope"},
        {"runtime not pinned", {}, "net-task",
         [] {
             TaskFence t = fence();
             t.RuntimeHash = Hash(std::string("other runtime"));
             return t;
         },
         prepareJSON, "project-1", "task_preparation_scope"},
        {"invalid fence", {}, "net-task",
         [] {
             // A reserved action inside the fence makes the fence itself invalid, so the answer is
             // the scope code and not the one for a missing grant.
             TaskFence t = fence();
             t.Actions = {"security.writer.read"};
             return t;
         },
         prepareJSON, "project-1", "task_preparation_scope"},
        {"owner grant without result read",
         [](TaskWorld& w) {
             // Leaves out security.result.read, which is not an action of the fence but one of
             // kPreparedActions.
             w.tweak = [](Grant& g, Command&) {
                 g.Actions = {"agent.run", "security.task.prepare", "security.task.resources",
                              "security.writer.acquire"};
             };
         },
         "net-task", [] { return fence(); }, prepareJSON, "project-1", "task_preparation_not_granted"},
        {"local grant without a fence action",
         [](TaskWorld& w) {
             // The mirror of the case above: the owner's grant is complete, and the local one
             // lacks agent.run from the fence.
             w.live.Networks["net-task"].Grants["grant-1"].Actions = {
                 "security.result.read", "security.task.prepare", "security.task.resources",
                 "security.writer.acquire"};
         },
         "net-task", [] { return fence(); }, prepareJSON, "project-1", "task_preparation_not_granted"},
        {"fence action without handler", {}, "net-task",
         [] {
             // Grants are checked before handlers, so this case relies on both grants allowing
             // agent.other; otherwise it would get the not_granted code.
             TaskFence t = fence();
             t.Actions = {"agent.other", "agent.run"};
             return t;
         },
         prepareJSON, "project-1", "task_preparation_adapter_unavailable"},
        {"fence resource not granted",
         [](TaskWorld& w) { w.live.Networks["net-task"].Grants["grant-1"].Resources = {"project-1"}; }, "net-task",
         [] { return fence(); }, prepareJSON, "project-1", "task_preparation_resource_denied"},
        {"source answers one too many", [](TaskWorld& w) { w.resources.versions["project-3"] = version("c"); },
         "net-task", [] { return fence(); }, prepareJSON, "project-1", "task_preparation_versions"},
        {"source misses a resource", [](TaskWorld& w) { w.resources.versions.erase("project-2"); }, "net-task",
         [] { return fence(); }, prepareJSON, "project-1", "task_preparation_versions"},
        {"version not a hash", [](TaskWorld& w) { w.resources.versions["project-2"] = "ABC"; }, "net-task",
         [] { return fence(); }, prepareJSON, "project-1", "task_preparation_versions"},
        {"source fails", [](TaskWorld& w) { w.resources.fail = "disk_gone"; }, "net-task", [] { return fence(); },
         prepareJSON, "project-1", "resource_readiness_unavailable"},
        {"source throws", [](TaskWorld& w) { w.resources.throws = true; }, "net-task", [] { return fence(); },
         prepareJSON, "project-1", "resource_readiness_unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world per case keeps changed policies, sources and journals from leaking into the
        // next. The setup runs before open(), so its edits are in place when the engine starts.
        TaskWorld w;
        if (c.setup) c.setup(w);
        w.open();
        const std::size_t before = w.rows();
        const std::string payload = c.payload(c.proposed());
        auto got = w.e->Execute(w.request(w.one, c.network, "prep-1", "security.task.prepare", 0, payload, c.resource),
                                asBytes(payload));
        EXPECT_EQ(got.code(), c.code);
        EXPECT_EQ(w.rows(), before);
        // A refusal must not claim the action id either, so a client can correct the request and
        // send it again under prep-1.
        EXPECT_EQ(w.e->journal().state().states.count(actionKey(c.network, "console-1", "prep-1")), 0u);
        // Covers both ways a source can fail, by returning an error and by throwing; after either,
        // the next preparation has to succeed.
        if (w.resources.throws || w.resources.fail) {
            // A failing source leaves the engine usable.
            w.resources.throws = false;
            w.resources.fail.reset();
            EXPECT_TRUE(w.prepare(w.one, "prep-2").ok());
        }
    }
}

TEST_F(TaskPreparationTest, TheLeaseMustBeFreeOrTheRequestersWithTheSameFence) {
    open();
    ASSERT_TRUE(acquire(one, "acq-1", 1, 30).ok());
    EXPECT_TRUE(prepare(one, "prep-1").ok());

    // The same subject with another checkpoint has another fence hash, so even the lease's holder
    // is refused.
    TaskFence moved = fence();
    moved.CheckpointHash = Hash(std::string("checkpoint 2"));
    EXPECT_EQ(prepare(one, "prep-2", moved).code(), "task_preparation_writer_busy");
    // Here the fence matches and the subject does not; leaseFree requires both while the lease is
    // live.
    EXPECT_EQ(prepare(two, "prep-3").code(), "task_preparation_writer_busy");

    // Once it has expired, anyone may prepare any fence.
    now += 30;
    EXPECT_TRUE(prepare(two, "prep-4", moved).ok());
    // An expired lease no longer blocks, but it stays in the journal and is still reported as the
    // network's writer.
    EXPECT_TRUE(sameLease(observation<TaskPreparationObservation>(*prepare(two, "prep-5")).Writer, lease()));
}

// The clock steps back between the first check and the reading that becomes observed_at: the
// lease of another subject is expired at the first reading and live at observed_at. The second
// check judges it at observed_at, exactly as replay will, so no row is written that replay refuses.
TEST_F(TaskPreparationTest, TheSecondCheckJudgesTheLeaseAtObservedAt) {
    int staged = 0;  // preparation rows that reached the journal's rule
    // Installs the real rule behind a counter, to tell a refusal by the second check from a
    // refusal by the journal.
    openWithoutSource([&](EngineExtensions& ext) {
        ext.resourceSource = resources.source();
        ext.journalRules.taskPreparationView = [&staged](const JournalState& s, const JournalRecord& r) {
            ++staged;
            return applyTaskPreparation(s, r);
        };
    });
    ASSERT_TRUE(acquire(two, "acq-1", 1, 30).ok());
    const std::int64_t expires = lease().Expires;
    now = expires - 10;
    const Request r = request(one, "net-task", "prep-1", "security.task.prepare", 0, prepareJSON(fence()));
    // Readings: Execute's verification, the first check, observed_at, and any later one.
    int reads = 0;
    // Readings one and two return expires, where the lease counts as free. The third returns
    // expires - 1, where it is live and belongs to two, so the request from one must fail there.
    onClock = [&](int) {
        ++reads;
        now = reads == 3 ? expires - 1 : expires;
    };
    const std::size_t before = rows();
    EXPECT_EQ(e->Execute(r, asBytes(prepareJSON(fence()))).code(), "task_preparation_writer_busy");
    // Zero shows that the row was stopped before the append. Had the second check reused an
    // earlier reading, the row would have reached the rule with an observed_at it must refuse.
    EXPECT_EQ(staged, 0);
    EXPECT_EQ(rows(), before);
    EXPECT_FALSE(e->journal().held());

    // The journal stays appendable and replays.
    onClock = {};
    now = expires;
    EXPECT_TRUE(prepare(one, "prep-2").ok());
    EXPECT_EQ(staged, 1);
    const std::string state = states();
    open();
    EXPECT_EQ(states(), state);
}

TEST_F(TaskPreparationTest, APolicyRaisedBetweenTheTwoVerificationsIsRefused) {
    open();
    // The first policy read sees the old revision, so the first check passes; from the second read
    // on the policy is at revision 4 and its hash differs.
    onPolicy = [&](int n) {
        if (n >= 2) live.Revision = 4;
    };
    const std::size_t before = rows();
    EXPECT_EQ(prepare(one, "prep-1").code(), "task_preparation_policy_changed");
    // The journal followed the new revision, and nothing else was written.
    EXPECT_EQ(e->journal().state().revision, 4u);
    EXPECT_EQ(rows(), before + 1);
}

// Rows written by hand against a journal that holds the preparation rule.
class PreparationRowTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the journal goes before the directory that holds
    // its ledger.
    ScratchDir dir;
    testsupport::Fixture f;
    std::unique_ptr<Journal> j;

    void SetUp() override {
        JournalOptions options;
        // The rules are moved into the journal when it opens, so the preparation rule has to be
        // set before that call.
        options.rules = leaseJournalRules();
        options.rules.taskPreparationView = applyTaskPreparation;
        auto opened = openJournal(dir / "ledger", kJournalKey, std::move(options));
        ASSERT_TRUE(opened.ok()) << opened.code();
        j = std::move(*opened);
        // The policy goes in first because receipts are compared with the journal's state,
        // revision included; the receipts built below name revision 3.
        ASSERT_TRUE(j->policy(f.p, policyHash(f.p)).ok());
    }

    // An observation this journal accepts: it has no lease and no open attempt, so Writer and
    // ReconciliationRequired keep their defaults, and with no lease transition 5000 need only be
    // positive and within the maximum.
    static TaskPreparationObservation good() {
        TaskPreparationObservation o;
        o.Version = 1;
        o.Fence = fence();
        o.ObservedAt = 5000;
        o.Versions = {{"project-1", version("a")}, {"project-2", version("b")}};
        return o;
    }

    // The tweak runs before signing, so a changed receipt still has a valid signature and is
    // refused for the changed field. Digest and the receipt's request hash are built from the same
    // text and must agree.
    JournalRecord row(const TaskPreparationObservation& o, const std::function<void(Receipt&)>& tweak = {}) {
        Receipt body{1,    "receipt", "net-1", "device-1", "console-1", "prep-1", Hash(std::string("prep-1")),
                     3, Outcome{"completed", "task_preparation_observed", toBytes(json::canonical(o))}};
        if (tweak) tweak(body);
        JournalRecord r;
        r.Kind = "task_preparation_view";
        r.ID = actionKey("net-1", "console-1", "prep-1");
        r.Digest = Hash(std::string("prep-1"));
        r.Receipt = *SignWith(body, keySigner(f.deviceKey));
        return r;
    }
};

TEST_F(PreparationRowTest, ARowMustMatchTheJournal) {
    // The three hooks act at successive stages: on the observation before it is serialised, on the
    // receipt before it is signed, and on the finished row.
    struct Case {
        const char* name;
        std::function<void(TaskPreparationObservation&)> observation;
        std::function<void(Receipt&)> receipt;
        std::function<void(JournalRecord&)> record;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"no receipt", {}, {}, [](JournalRecord& r) { r.Receipt.reset(); }, "task_preparation_record"},
        {"digest not a hash", {}, {}, [](JournalRecord& r) { r.Digest = "x"; }, "task_preparation_record"},
        {"carries a writer", {}, {}, [](JournalRecord& r) { r.Writer = WriterTransition{}; },
         "task_preparation_record"},
        {"another outcome code", {}, [](Receipt& r) { r.Outcome.Code = "writer_observed"; }, {},
         "task_preparation_receipt"},
        {"another revision", {}, [](Receipt& r) { r.PolicyRevision = 2; }, {}, "task_preparation_receipt"},
        {"another request", {}, [](Receipt& r) { r.RequestHash = Hash(std::string("other")); }, {},
         "task_preparation_receipt"},
        {"signed by another key", {}, {},
         [&](JournalRecord& r) {
             // Signs the unchanged body again with the owner's key, so the signing key is the one
             // thing wrong with the row.
             Receipt body = *json::strictRead<Receipt>(asText(*Decode(r.Receipt->Body, -1)));
             r.Receipt = *SignWith(body, keySigner(f.ownerKey));
         },
         "bad_signature"},
        {"execution authorized", [](TaskPreparationObservation& o) { o.ExecutionAuthorized = true; }, {}, {},
         "task_preparation_observation"},
        {"claims reconciliation", [](TaskPreparationObservation& o) {
             // The versions are emptied as well, so the row agrees with itself and is refused
             // because the journal has no unresolved attempt.
             o.ReconciliationRequired = true;
             o.Versions = Map<std::string>::present();
         },
         {}, {}, "task_preparation_observation"},
        {"versions missing a resource", [](TaskPreparationObservation& o) { o.Versions.erase("project-2"); }, {}, {},
         "task_preparation_observation"},
        {"a lease the journal never had", [](TaskPreparationObservation& o) { o.Writer = Writer{"console-1", 1, 6000}; },
         {}, {}, "task_preparation_observation"},
        {"observed at zero", [](TaskPreparationObservation& o) { o.ObservedAt = 0; }, {}, {},
         "task_preparation_observation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaskPreparationObservation o = good();
        if (c.observation) c.observation(o);
        JournalRecord r = row(o, c.receipt);
        if (c.record) c.record(r);
        // All cases use the same journal and the same action id, so a refused row that left
        // anything behind would disturb the cases after it.
        EXPECT_EQ(j->append(r).code(), c.code);
        EXPECT_FALSE(j->held());
    }
    // Accepting the untouched row last shows that the refusals came from the changes and that none
    // of them used up the id. The second append is refused although the row is identical.
    ASSERT_TRUE(j->append(row(good())).ok());
    EXPECT_EQ(j->append(row(good())).code(), "action_id_conflict");
}

}  // namespace
}  // namespace velmora::security
