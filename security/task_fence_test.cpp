/*
 * Exercises the task fence at three depths. The form and hash tests call the functions directly.
 * The TaskFenceChange and TaskFenceLife tests send commands through a LeaseWorld engine and
 * compare refusal codes, and the FenceRows tests give hand-built rows straight to the journal. An
 * empty code in the tables stands for success. Times follow the world's clock, which starts at
 * 5000, so a first lease of 30 ends at 5030.
 */
#include "security/task_fence.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include "security/lease_test_support.h"

namespace velmora::security {
namespace {

using leasetest::changeJSON;
using leasetest::envelopeJSON;
using leasetest::fence;
using leasetest::LeaseWorld;
using leasetest::text;

using FenceEdit = std::function<void(TaskFence&)>;

TaskFence fenceWith(const FenceEdit& edit, const std::string& attempt = "attempt-1") {
    TaskFence t = fence(attempt);
    edit(t);
    return t;
}

List<std::string> numberedActions(int count) {
    List<std::string> out = List<std::string>::present();
    for (int i = 0; i < count; ++i) {
        char name[32];
        // Zero padding keeps number order and byte order alike: agent.a002 comes before
        // agent.a010, whereas unpadded agent.a10 would sort before agent.a2 and fail the order
        // rule instead of the count rule.
        std::snprintf(name, sizeof name, "agent.a%03d", i);
        out.push_back(name);
    }
    return out;
}

// Each case changes one field of a valid fence, so a refusal points to the rule for that field.
TEST(TaskFenceForm, OnlyOrderedDistinctUnreservedListsAndLowercaseHashes) {
    struct Case {
        const char* name;
        FenceEdit edit;
        bool ok;
    };
    // 128 actions pass and 129 fail, which fixes the length limit for actions. Zeta may precede
    // alpha because its first byte is 90 and that of alpha is 97. agent.text.stop passes since it
    // lacks the security. prefix that taskFenceOK looks for.
    const Case cases[] = {
        {"good", [](TaskFence&) {}, true},
        {"version 2", [](TaskFence& t) { t.Version = 2; }, false},
        {"task not an identifier", [](TaskFence& t) { t.Task = "task:1"; }, false},
        {"empty conversation", [](TaskFence& t) { t.Conversation = ""; }, false},
        {"empty checkpoint hash", [](TaskFence& t) { t.CheckpointHash = ""; }, false},
        {"uppercase goal hash",
         [](TaskFence& t) {
             // The cast to unsigned char is needed because toupper is undefined for negative
             // values other than EOF.
             for (auto& ch : t.GoalHash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         },
         false},
        {"uppercase runtime hash", [](TaskFence& t) { t.RuntimeHash[0] = 'A'; t.RuntimeHash[1] = 'B'; }, false},
        {"actions out of order", [](TaskFence& t) { t.Actions = {"agent.run", "agent.other"}; }, false},
        {"a duplicate action", [](TaskFence& t) { t.Actions = {"agent.run", "agent.run"}; }, false},
        {"no actions", [](TaskFence& t) { t.Actions = List<std::string>::present(); }, false},
        {"actions absent", [](TaskFence& t) { t.Actions = {}; }, false},
        {"128 ascending actions", [](TaskFence& t) { t.Actions = numberedActions(128); }, true},
        {"129 ascending actions", [](TaskFence& t) { t.Actions = numberedActions(129); }, false},
        {"a reserved action", [](TaskFence& t) { t.Actions = {"agent.run", "security.writer.read"}; }, false},
        {"the result read", [](TaskFence& t) { t.Actions = {"agent.run", "security.result.read"}; }, false},
        {"the text stop is not reserved here", [](TaskFence& t) { t.Actions = {"agent.run", "agent.text.stop"}; },
         true},
        {"resources out of order", [](TaskFence& t) { t.Resources = {"project-2", "project-1"}; }, false},
        {"resource not an identifier", [](TaskFence& t) { t.Resources = {"project 1"}; }, false},
        {"byte order, not case order", [](TaskFence& t) { t.Resources = {"Zeta", "alpha"}; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(taskFenceOK(fenceWith(c.edit)), c.ok);
    }
}

// The expected JSON is written out by hand, so a change in field names, field order or number
// format breaks this test even if the functions still agree with each other.
TEST(TaskFenceHashes, AreTheHashesOfTheirExactTexts) {
    const TaskFence t = fence();
    const std::string goal = Hash(std::string("goal"));
    const std::string checkpoint = Hash(std::string("checkpoint 1"));
    auto fenceText = [&](const std::string& attempt, const std::string& provider, const std::string& runtime,
                         const std::string& point) {
        // Each raw string ends after an opening quote and the next begins with the closing one, so
        // the inserted values stand between quotes.
        return R"({"version":1,"task":"task-1","conversation":"conv-1","goal_hash":")" + goal + R"(","attempt":")" +
               attempt + R"(","provider":")" + provider + R"(","runtime_hash":")" + runtime +
               R"(","checkpoint_hash":")" + point + R"(","actions":["agent.run"],"resources":["project-1","project-2"]})";
    };
    const std::string fenceHash = Hash(fenceText("attempt-1", "prov-1", leasetest::kRuntime, checkpoint));
    EXPECT_EQ(taskFenceHash(t), fenceHash);
    // Emptied fields stay in the hashed text as empty strings; leaving the keys out would give
    // another root.
    EXPECT_EQ(taskRootHash(t), Hash(fenceText("", "", "", "")));
    EXPECT_EQ(taskAttemptIdentity(t, Writer{"console-1", 3, 9999}), Hash("[\"" + fenceHash + "\",\"console-1\",3]"));
    // The lease's expiry is not part of the attempt.
    EXPECT_EQ(taskAttemptIdentity(t, Writer{"console-1", 3, 1}), taskAttemptIdentity(t, Writer{"console-1", 3, 2}));

    // The root ignores what may change between attempts, and nothing else.
    const TaskFence next = fenceWith(
        [](TaskFence& f) {
            f.Provider = "prov-2";
            f.RuntimeHash = Hash(std::string("other runtime"));
            f.CheckpointHash = Hash(std::string("checkpoint 2"));
        },
        "attempt-2");
    EXPECT_EQ(taskRootHash(next), taskRootHash(t));
    EXPECT_NE(taskFenceHash(next), taskFenceHash(t));
    EXPECT_NE(taskRootHash(fenceWith([](TaskFence& t2) { t2.GoalHash = Hash(std::string("other goal")); })),
              taskRootHash(t));
    EXPECT_NE(taskRootHash(fenceWith([](TaskFence& t2) { t2.Resources = {"project-1"}; })), taskRootHash(t));
}

TEST(TaskFenceChange, TheBindingAnAcquireOrReleaseMustCarry) {
    struct Case {
        const char* name;
        const char* network;
        const char* action;
        std::int64_t version;
        std::optional<TaskFence> task;
        std::function<void(LeaseWorld&)> arrange;
        const char* code;
    };
    auto none = [](LeaseWorld&) {};
    const std::optional<TaskFence> noTask;
    // net-task has fencing on and net-1 has it off. The expected codes depend on the order of
    // tests in checkTaskChange, which returns the first refusal: the fence over project-2 alone is
    // valid and pinned, and so gets as far as the test of the command's resource.
    const Case cases[] = {
        {"a bound acquire", "net-task", "security.writer.acquire", 2, fence(), none, ""},
        {"unfenced network, version 2", "net-1", "security.writer.acquire", 2, noTask, none, "task_fencing_disabled"},
        {"unfenced network, a task", "net-1", "security.writer.acquire", 1, fence(), none, "task_fencing_disabled"},
        {"unfenced network, version 2 release", "net-1", "security.writer.release", 2, noTask, none,
         "task_fencing_disabled"},
        {"version 1", "net-task", "security.writer.acquire", 1, noTask, none, "task_binding_required"},
        {"version 1 with a task", "net-task", "security.writer.acquire", 1, fence(), none, "task_binding_required"},
        {"version 2 without a task", "net-task", "security.writer.acquire", 2, noTask, none, "invalid_task_binding"},
        {"an invalid fence", "net-task", "security.writer.acquire", 2,
         fenceWith([](TaskFence& t) { t.Actions = {"agent.run", "agent.other"}; }), none, "invalid_task_binding"},
        {"another runtime", "net-task", "security.writer.acquire", 2,
         fenceWith([](TaskFence& t) { t.RuntimeHash = Hash(std::string("x")); }), none, "task_runtime_not_pinned"},
        {"an unknown provider", "net-task", "security.writer.acquire", 2,
         fenceWith([](TaskFence& t) { t.Provider = "prov-9"; }), none, "task_runtime_not_pinned"},
        {"the command's resource outside the fence", "net-task", "security.writer.acquire", 2,
         fenceWith([](TaskFence& t) { t.Resources = {"project-2"}; }), none, "task_resource_not_declared"},
        {"an action without a handler", "net-task", "security.writer.acquire", 2,
         fenceWith([](TaskFence& t) { t.Actions = {"agent.missing", "agent.run"}; }), none,
         "task_action_not_granted"},
        {"an action the local grant lacks", "net-task", "security.writer.acquire", 2,
         fenceWith([](TaskFence& t) { t.Actions = {"agent.other", "agent.run"}; }),
         [](LeaseWorld& w) {
             // security.writer.acquire stays in the list so that the lease command itself remains
             // granted and agent.other is what is lacking.
             w.live.Networks["net-task"].Grants["grant-1"].Actions = {"agent.run", "security.writer.acquire"};
         },
         "task_action_not_granted"},
        {"an action the owner grant lacks", "net-task", "security.writer.acquire", 2,
         fenceWith([](TaskFence& t) { t.Actions = {"agent.other", "agent.run"}; }),
         [](LeaseWorld& w) {
             w.tweak = [](Grant& g, Command&) { g.Actions = {"agent.run", "security.writer.acquire"}; };
         },
         "task_action_not_granted"},
        {"a resource the local grant lacks", "net-task", "security.writer.acquire", 2, fence(),
         [](LeaseWorld& w) { w.live.Networks["net-task"].Grants["grant-1"].Resources = {"project-1"}; },
         "task_resource_not_granted"},
        {"a resource the owner grant lacks", "net-task", "security.writer.acquire", 2, fence(),
         [](LeaseWorld& w) { w.tweak = [](Grant& g, Command&) { g.Resources = {"project-1"}; }; },
         "task_resource_not_granted"},
        {"a release with version 1", "net-task", "security.writer.release", 1, noTask, none,
         "task_binding_required"},
        {"a release with a task", "net-task", "security.writer.release", 2, fence(), none, "invalid_task_release"},
        // Past the fence rules; the lease rules then refuse releasing the zero lease.
        {"a release with version 2 and no task", "net-task", "security.writer.release", 2, noTask, none,
         "writer_release_denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case means no earlier lease affects the next; arrange edits it
        // before the engine opens.
        LeaseWorld w;
        c.arrange(w);
        w.open();
        const bool release = std::string(c.action) == "security.writer.release";
        // Both commands name the zero lease as the current one, since nothing has been acquired.
        // An acquire asks for 30 under epoch 1; a release asks for 0 under epoch 0.
        const std::string payload = changeJSON(c.version, Writer{}, release ? 0 : 30, c.task);
        auto got = w.run(w.one, c.network, "lease-1", c.action, release ? 0 : 1, payload);
        EXPECT_EQ(got.code(), c.code);
        // The accepted case carries a task, so the dereference holds; its receipt shows epoch 1
        // and expiry 5000 + 30 = 5030 together with the fence.
        if (got.ok()) {
            EXPECT_EQ(toText(*w.body(*got).Outcome.Payload),
                      json::canonical(TaskWriterCommit{Writer{"console-1", 1, 5030}, *c.task}));
        }
    }
}

// One task through two attempts and a release, with the effects of each.
TEST(TaskFenceLife, AttemptsEffectsAndTheReplay) {
    // Timeline: console-1 holds epoch 1 from 5000 and renews at 5010 to 5040; console-2 takes
    // epoch 2 at 5040, ending at 5070; console-1 takes epoch 3 at 5070 and releases at 5080, which
    // moves the lease to epoch 4. The steps build on one another, so moving one changes the codes
    // expected later.
    LeaseWorld w;
    w.open();
    const TaskFence first = fence("attempt-1");
    ASSERT_TRUE(w.acquire(w.one, "net-task", "lease-1", 1, 30, first).ok());
    EXPECT_EQ(w.e->journal().state().taskNetworks.count("net-task"), 1u);

    // An effect: the handler gets the envelope's input only.
    const std::string effect = envelopeJSON(first, "a");
    Request run1 = w.request(w.one, "net-task", "run-1", "agent.run", 1, effect);
    auto done = w.e->Execute(run1, asBytes(effect));
    ASSERT_TRUE(done.ok()) << done.code();
    ASSERT_EQ(w.inputs.size(), 1u);
    EXPECT_EQ(w.inputs[0], "a");
    EXPECT_EQ(w.body(*done).RequestHash, requestHash(run1));
    const auto& effects = w.e->journal().state().taskEffects;
    // The key holds network, task and command id; the subject is absent, which matters once
    // another subject takes over.
    ASSERT_EQ(effects.count("net-task:task-1:run-1"), 1u);
    EXPECT_EQ(effects.at("net-task:task-1:run-1").FenceHash, taskFenceHash(first));
    // The same request again is answered from the journal.
    auto repeat = w.e->Execute(run1, asBytes(effect));
    ASSERT_TRUE(repeat.ok());
    EXPECT_EQ(json::canonical(*repeat), json::canonical(*done));
    EXPECT_EQ(w.inputs.size(), 1u);

    // Payloads an effect may not have.
    struct Case {
        const char* name;
        const char* action;
        std::string payload;
        const char* code;
    };
    const std::string fh = taskFenceHash(first);
    // Base64 turns 49074 bytes into 49074 / 3 * 4 = 65432 characters, which with the rest of the
    // envelope fills the payload limit exactly. One byte more needs a further group of four
    // characters, 65436, and goes over. Both inputs are below kMaxTaskEffectInput, so the refusal
    // comes from the payload limit, as its code shows.
    const std::string largest = envelopeJSON(first, std::string(49074, 'x'));
    // The bad envelopes share one code because verifyTaskEffect tests them in a single condition.
    // agent.other carries a good envelope and is refused earlier, by the fence's action list.
    const Case cases[] = {
        {"empty input", "agent.run", envelopeJSON(first, ""), "task_effect_binding_mismatch"},
        {"an unknown key", "agent.run", R"({"version":1,"fence_hash":")" + fh + R"(","input":"YQ==","more":1})",
         "task_effect_binding_mismatch"},
        {"version 2", "agent.run", R"({"version":2,"fence_hash":")" + fh + R"(","input":"YQ=="})",
         "task_effect_binding_mismatch"},
        {"another fence", "agent.run", envelopeJSON(fence("attempt-9"), "a"), "task_effect_binding_mismatch"},
        {"a bare payload", "agent.run", R"({"prompt":"go"})", "task_effect_binding_mismatch"},
        {"an action outside the fence", "agent.other", envelopeJSON(first, "a"), "task_effect_outside_set"},
        {"the largest input that fits", "agent.run", largest, ""},
        {"one byte more than fits", "agent.run", envelopeJSON(first, std::string(49075, 'x')), "invalid_context"},
        {"a reserved action needs no envelope", "security.writer.read", R"({"version":1})", ""},
    };
    EXPECT_EQ(largest.size(), kMaxEnginePayload);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new id per probe keeps a payload from being answered from, or clashing with, an
        // earlier row.
        EXPECT_EQ(w.run(w.one, "net-task", "probe-" + std::to_string(++n), c.action, 1, c.payload).code(), c.code);
    }

    // While live, a renewal must repeat the fence exactly.
    w.now = 5010;
    const TaskFence moved = fenceWith([](TaskFence& t) { t.CheckpointHash = Hash(std::string("checkpoint 2")); },
                                      "attempt-1");
    // 5010 is before the expiry 5030, so the fence is compared and the moved checkpoint refused;
    // the refused command leaves the lease as it was for the renewal that follows.
    EXPECT_EQ(w.acquire(w.one, "net-task", "lease-2", 1, 30, moved).code(), "live_task_binding_changed");
    ASSERT_TRUE(w.acquire(w.one, "net-task", "lease-3", 1, 30, first).ok());
    // The renewal keeps epoch 1 and counts from the clock: 5010 + 30 = 5040.
    EXPECT_EQ(text(w.lease("net-task")), text(Writer{"console-1", 1, 5040}));

    // After the lease lapses another subject starts a new attempt; the checkpoint may move.
    w.now = 5040;
    // At 5040 the lease is over, since live means now below Expires; the fence may change as long
    // as the root stays.
    const TaskFence second = fenceWith([](TaskFence& t) { t.CheckpointHash = Hash(std::string("checkpoint 2")); },
                                       "attempt-2");
    ASSERT_TRUE(w.acquire(w.two, "net-task", "lease-4", 2, 30, second).ok());
    // The task already has an effect with this command id.
    EXPECT_EQ(w.run(w.two, "net-task", "run-1", "agent.run", 2, envelopeJSON(second, "b")).code(),
              "task_effect_already_recorded");
    ASSERT_TRUE(w.run(w.two, "net-task", "run-2", "agent.run", 2, envelopeJSON(second, "b")).ok());
    // An effect bound to the previous attempt's fence.
    EXPECT_EQ(w.run(w.two, "net-task", "run-3", "agent.run", 2, envelopeJSON(first, "b")).code(),
              "task_effect_binding_mismatch");

    // The next attempt after the lapse.
    w.now = 5070;
    // The root is tested before the attempt, and a refused acquire records nothing, so attempt-3
    // is still free for lease-8.
    EXPECT_EQ(w.acquire(w.one, "net-task", "lease-5", 3, 30,
                        fenceWith([](TaskFence& t) { t.GoalHash = Hash(std::string("other goal")); }, "attempt-3"))
                  .code(),
              "task_root_changed");
    // attempt-2 is on record with console-2 and epoch 2, so console-1 at epoch 3 gives another
    // identity.
    EXPECT_EQ(w.acquire(w.one, "net-task", "lease-6", 3, 30, second).code(), "task_attempt_reused");
    // The same subject does not help: attempt-1 was recorded under epoch 1.
    EXPECT_EQ(w.acquire(w.one, "net-task", "lease-7", 3, 30, first).code(), "task_attempt_reused");
    const TaskFence third = fence("attempt-3");
    ASSERT_TRUE(w.acquire(w.one, "net-task", "lease-8", 3, 30, third).ok());

    // A release carries no fence.
    w.now = 5080;
    // The last argument is the change's version: a fenced network wants 2 even for a release.
    EXPECT_EQ(w.release(w.one, "net-task", "lease-9", 3, 1).code(), "task_binding_required");
    EXPECT_EQ(w.run(w.one, "net-task", "lease-10", "security.writer.release", 3, changeJSON(2, w.lease("net-task"), 0, third))
                  .code(),
              "invalid_task_release");
    ASSERT_TRUE(w.release(w.one, "net-task", "lease-11", 3, 2).ok());
    // A release leaves no subject and no expiry and moves the epoch from 3 to 4.
    EXPECT_EQ(text(w.lease("net-task")), text(Writer{"", 4, 0}));
    EXPECT_FALSE(w.e->journal().state().writers.at("net-task").Task.has_value());
    EXPECT_EQ(w.run(w.one, "net-task", "run-4", "agent.run", 4, envelopeJSON(third, "c")).code(), "writer_denied");

    // The journal alone rebuilds the lease, the roots, the attempts and the effects.
    const JournalState& before = w.e->journal().state();
    EXPECT_EQ(before.taskRoots.size(), 1u);
    // These are attempt-1, attempt-2 and attempt-3; the renewal wrote the same key again.
    EXPECT_EQ(before.taskAttempts.size(), 3u);
    EXPECT_EQ(before.taskEffects.size(), 3u);  // run-1, the largest input, run-2
    // Turned into text ahead of open(), because before refers into the journal of the engine in
    // use now.
    const std::string state = leasetest::leaseState(before);
    w.open();
    EXPECT_EQ(leasetest::leaseState(w.e->journal().state()), state);
    // After the replay attempt-2 is still known, although the lease was released and the epoch has
    // moved on.
    EXPECT_EQ(w.acquire(w.two, "net-task", "lease-12", 5, 30, second).code(), "task_attempt_reused");

    // A network that once had a fenced lease stays fenced.
    w.live.Revision = 4;
    // The current row has lost its fence through the release, so the refusals below cannot come
    // from that row.
    w.live.Networks["net-task"].TaskFencing = false;
    EXPECT_EQ(w.run(w.one, "net-task", "read-1", "security.writer.read", 0, R"({"version":1})").code(),
              "task_fencing_policy_changed");
    EXPECT_EQ(w.acquire(w.one, "net-task", "lease-13", 5, 30).code(), "task_fencing_policy_changed");
}

TEST(TaskFenceLife, ALeaseTakenBeforeFencingWasSwitchedOnCannotCarryOn) {
    LeaseWorld w;
    w.open();
    ASSERT_TRUE(w.acquire(w.one, "net-1", "lease-1", 1, 30).ok());
    w.live.Revision = 4;
    w.live.Networks["net-1"].TaskFencing = true;
    // The pin is needed for lease-3 to reach the live-lease test; without it the answer would be
    // task_runtime_not_pinned.
    w.live.Networks["net-1"].TaskProviders = {{"prov-1", leasetest::kRuntime}};
    w.now = 5001;
    w.tweak = [](Grant&, Command& c) { c.Expires = 5030; };
    // Neither a plain payload nor a proper envelope helps while the stored lease has no fence.
    EXPECT_EQ(w.run(w.one, "net-1", "run-1", "agent.run", 1, "plain").code(), "task_binding_required");
    EXPECT_EQ(w.run(w.one, "net-1", "run-2", "agent.run", 1, envelopeJSON(fence(), "a")).code(),
              "task_binding_required");
    EXPECT_EQ(w.acquire(w.one, "net-1", "lease-2", 1, 30).code(), "task_binding_required");
    // A well-formed fence cannot be added midway: 5001 is before 5030 and the live lease has none
    // to match.
    EXPECT_EQ(w.acquire(w.one, "net-1", "lease-3", 1, 30, fence()).code(), "live_task_binding_changed");
    // Once it has ended, a bound lease starts the task.
    w.now = 5030;
    w.tweak = nullptr;
    // Epoch 2 at 5030, the moment of expiry, counts as a new lease.
    EXPECT_TRUE(w.acquire(w.one, "net-1", "lease-4", 2, 30, fence()).ok());
}

// ---- the journal's rules for fenced rows ----

using FenceRows = leasetest::JournalRows;

TEST_F(FenceRows, AFencedWriterRowMustMatchItsReceiptAndTheTasksHistory) {
    const TaskFence t = fence();
    const Writer held{"console-1", 1, 5030};
    // This row is the shared starting point; the cases are staged against it and not appended, so
    // none of them changes what the next one sees.
    ASSERT_TRUE(j->append(writerRow("console-1", "lease-1", Writer{}, held, 5000, {}, t)).ok());
    const Writer renewed{"console-1", 1, 5040};
    const TaskFence moved = fenceWith([](TaskFence& t2) { t2.CheckpointHash = Hash(std::string("checkpoint 2")); });
    struct Case {
        const char* name;
        JournalRecord row;
        const char* code;
    };
    // Rows with epoch 1 count as renewals and held rows with epoch 2 as takeovers. A takeover
    // skips the comparison with the current fence, which is why a new goal reaches
    // task_root_changed and the old attempt task_attempt_reused. The release passes without a
    // fence because its subject is empty.
    const Case cases[] = {
        {"a renewal with the same fence", writerRow("console-1", "lease-2", held, renewed, 5010, {}, t), ""},
        {"a renewal with another fence", writerRow("console-1", "lease-2", held, renewed, 5010, {}, moved),
         "live_task_binding_changed"},
        {"a renewal without its fence", writerRow("console-1", "lease-2", held, renewed, 5010),
         "task_binding_required"},
        {"a receipt that shows the bare lease",
         writerRow("console-1", "lease-2", held, renewed, 5010,
                   [](Receipt& b) { b.Outcome.Payload = toBytes(json::canonical(Writer{"console-1", 1, 5040})); }, t),
         "invalid_task_writer_receipt"},
        {"a receipt that shows another fence",
         writerRow("console-1", "lease-2", held, renewed, 5010,
                   [&moved, &renewed](Receipt& b) {
                       b.Outcome.Payload = toBytes(json::canonical(TaskWriterCommit{renewed, moved}));
                   },
                   t),
         "invalid_task_writer_receipt"},
        {"an invalid fence",
         writerRow("console-1", "lease-2", held, renewed, 5010, {},
                   fenceWith([](TaskFence& t2) { t2.Resources = {"project-2", "project-1"}; })),
         "invalid_task_binding"},
        {"a takeover that changes the task's root",
         writerRow("console-2", "lease-2", held, {"console-2", 2, 5060}, 5030, {},
                   fenceWith([](TaskFence& t2) { t2.GoalHash = Hash(std::string("other goal")); }, "attempt-2")),
         "task_root_changed"},
        {"a takeover that reuses the attempt",
         writerRow("console-2", "lease-2", held, {"console-2", 2, 5060}, 5030, {}, t), "task_attempt_reused"},
        {"a takeover with a new attempt",
         writerRow("console-2", "lease-2", held, {"console-2", 2, 5060}, 5030, {}, fence("attempt-2")), ""},
        {"an unbound takeover after a bound lease",
         writerRow("console-2", "lease-2", held, {"console-2", 2, 5060}, 5030), "task_binding_required"},
        {"an unbound release", writerRow("console-1", "lease-2", held, {"", 2, 0}, 5020), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(j->stage(c.row).code(), c.code);
    }
}

TEST_F(FenceRows, AnAttemptOnAFencedNetworkMustRecordItsEffect) {
    const TaskFence t = fence();
    ASSERT_TRUE(j->append(writerRow("console-1", "lease-1", Writer{}, {"console-1", 1, 5030}, 5000, {}, t)).ok());
    // Request hash and row digest are both the hash of run-1, set here and in attempt below, and
    // must stay equal for the good case to pass.
    const TaskEffectKey good{"net-1", "task-1", "run-1", "console-1", Hash(std::string("run-1")), taskFenceHash(t)};
    auto attempt = [](const std::string& id, const std::optional<TaskEffectKey>& k) {
        JournalRecord r = journaltest::attempt(id, Hash(std::string("run-1")));
        r.TaskEffect = k;
        return r;
    };
    auto key = [&good](const std::function<void(TaskEffectKey&)>& e) {
        TaskEffectKey k = good;
        e(k);
        return k;
    };
    struct Case {
        const char* name;
        JournalRecord row;
        const char* code;
    };
    // Where a changed field is also part of the row id, the case changes both, so the id still
    // matches and the field's own rule refuses: console-2 is not the holder, net-2 has no lease,
    // and run 1 fails isID. net-10 shows that the prefix match stops at the colon after net-1.
    const Case cases[] = {
        {"the effect", attempt("net-1:console-1:run-1", good), ""},
        {"no effect on the fenced network", attempt("net-1:console-1:run-1", std::nullopt),
         "task_effect_binding_required"},
        {"no effect on another network", attempt("net-10:console-1:run-1", std::nullopt), ""},
        {"another subject", attempt("net-1:console-2:run-1", key([](auto& k) { k.Subject = "console-2"; })),
         "invalid_task_effect_record"},
        {"another task", attempt("net-1:console-1:run-1", key([](auto& k) { k.Task = "task-2"; })),
         "invalid_task_effect_record"},
        {"another fence", attempt("net-1:console-1:run-1", key([](auto& k) { k.FenceHash = Hash(std::string("f")); })),
         "invalid_task_effect_record"},
        {"another request", attempt("net-1:console-1:run-1", key([](auto& k) { k.RequestHash = Hash(std::string("r")); })),
         "invalid_task_effect_record"},
        {"a row of another action", attempt("net-1:console-1:run-2", good), "invalid_task_effect_record"},
        {"a network without a fence",
         attempt("net-2:console-1:run-1", key([](auto& k) { k.Network = "net-2"; })), "invalid_task_effect_record"},
        {"an id that is not an identifier",
         attempt("net-1:console-1:run 1", key([](auto& k) { k.ID = "run 1"; })), "invalid_task_effect_record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(j->stage(c.row).code(), c.code);
    }
    // Staging the good row above recorded nothing, so the same effect can be appended here.
    ASSERT_TRUE(j->append(attempt("net-1:console-1:run-1", good)).ok());
    EXPECT_EQ(j->state().taskEffects.count("net-1:task-1:run-1"), 1u);
}

}  // namespace
}  // namespace velmora::security
