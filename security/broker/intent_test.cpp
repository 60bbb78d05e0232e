/*
 * Checks the intent's canonical JSON and its strict reading, the action table, the validity rules
 * and the wait for a command issued ahead of the clock. The validity tests start from an
 * acceptable intent and apply one row's change to a fresh copy, so a verdict can be put down to
 * that change. The waiting tests call waitForIssued with signed requests and a virtual clock that
 * moves only when the wait callback runs. A counting policy source shows which paths reach the
 * policy.
 */
#include "security/broker/intent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "base/json/strict.h"
#include "security/broker/signed_request_fixture.h"

namespace velmora::broker {
namespace {

using namespace std::chrono;

// Only the device id is set, as valid consults nothing else in the policy. The two intent helpers
// must name this id in Target, or the rows expected to pass would fail.
LocalPolicy device1() {
    LocalPolicy p;
    p.Device = "device-1";
    return p;
}

// A minimal accepted command: the "plain run" row passes it unchanged, with text, model,
// conversation and job all empty.
Intent runIntent() {
    Intent in;
    in.Type = "command";
    in.ID = "cmd-1";
    in.Network = "net-1";
    in.Sender = "console-1";
    in.Target = "device-1";
    in.Project = "project-1";
    in.Action = "run";
    return in;
}

// The accepted starting point for question answers. The hash is in lowercase because 64 capitals
// are refused, and RequestID may contain a colon. QuestionAnswer must stay set, since the helper
// that swaps AnswersJSON dereferences it.
Intent questionAnswer() {
    Intent in;
    in.QuestionAnswer = QuestionAnswer{1, "turn-1", std::string(64, 'a'), R"({"q1":{"answers":["yes"]}})"};
    in.Type = "question_answer";
    in.ID = "cmd-2";
    in.Network = "net-1";
    in.Sender = "console-1";
    in.Target = "device-1";
    in.Project = "project-1";
    in.Action = "question_answer";
    in.Conversation = "conv-1";
    in.Thread = "thread-1";
    in.Job = "job-1";
    in.RequestID = "req:1";
    return in;
}

TEST(Intent, CanonicalBytesMatchGolden) {
    Intent in = runIntent();
    in.Text = "a<b>&c \"q\"\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9";
    in.FullAccess = true;
    in.Attachments = {"x.png", "y.txt"};
    in.Model = "m";
    in.Effort = "high";
    in.AccountIdentity = "acct";
    in.Conversation = "conv";
    in.Thread = "thr";
    in.Job = "job";
    in.RequestID = "req";
    in.Decision = "accept";
    EXPECT_EQ(json::canonical(in),
              R"({"type":"command","id":"cmd-1","network":"net-1","sender":"console-1","target":"device-1",)"
              R"("project_id":"project-1","text":"a\u003cb\u003e\u0026c \"q\"\u2028\u2029)"
              "\xc3\xa9"
              R"(","action":"run","full_access":true,"attachments":["x.png","y.txt"],"model":"m","effort":"high",)"
              R"("account_identity":"acct","conversation_id":"conv","native_thread_id":"thr","job_id":"job",)"
              R"("request_id":"req","decision":"accept"})");
}

TEST(Intent, EmptyFieldsAndQuestionAnswerGolden) {
    Intent in;
    EXPECT_EQ(json::canonical(in),
              R"({"type":"","id":"","network":"","sender":"","target":"","project_id":"","text":"",)"
              R"("action":"","full_access":false,"attachments":null,"model":"","effort":"",)"
              R"("account_identity":"","conversation_id":"","native_thread_id":"","job_id":"",)"
              R"("request_id":"","decision":""})");
    in.QuestionAnswer = QuestionAnswer{1, "t", "h", R"({"q":{"answers":["a"]}})"};
    // present() makes a list that exists but has no elements, so the output changes from null to
    // [].
    in.Attachments = List<std::string>::present();
    EXPECT_EQ(json::canonical(in),
              R"({"question_answer":{"version":1,"turn_id":"t","question_set_hash":"h",)"
              R"("answers_json":"{\"q\":{\"answers\":[\"a\"]}}"},"type":"","id":"","network":"","sender":"",)"
              R"("target":"","project_id":"","text":"","action":"","full_access":false,"attachments":[],"model":"",)"
              R"("effort":"","account_identity":"","conversation_id":"","native_thread_id":"","job_id":"",)"
              R"("request_id":"","decision":""})");
}

TEST(Intent, StrictReadKeepsNullAndEmptyAttachmentsApart) {
    const std::string base = R"({"type":"command","id":"i","network":"n","sender":"s","target":"t",)"
                             R"("project_id":"p","text":"","action":"run","full_access":false,)";
    const std::string tail = R"(,"model":"","effort":"","account_identity":"","conversation_id":"",)"
                             R"("native_thread_id":"","job_id":"","request_id":"","decision":""})";
    // Both spellings must come back byte for byte. If reading folded null into [], encoding the
    // intent again would give other bytes than the sender hashed.
    for (const std::string attachments : {R"("attachments":null)", R"("attachments":[])"}) {
        const std::string text = base + attachments + tail;
        auto in = json::strictRead<Intent>(text);
        ASSERT_TRUE(in) << in.code();
        EXPECT_EQ(json::canonical(*in), text);
    }
    // The optional member may be absent but not null, and unknown names are refused. A repeated
    // key has its own code, so neither value silently wins.
    EXPECT_EQ(json::strictRead<Intent>(R"({"question_answer":null,"type":"x"})").code(), "invalid_schema");
    EXPECT_EQ(json::strictRead<Intent>(R"({"text":null})").code(), "invalid_schema");
    EXPECT_EQ(json::strictRead<Intent>(R"({"extra":""})").code(), "invalid_schema");
    EXPECT_EQ(json::strictRead<Intent>(R"({"id":"a","id":"b"})").code(), "duplicate_or_invalid_key");
}

TEST(Intent, ActionTables) {
    EXPECT_EQ(Actions().size(), 10u);
    EXPECT_EQ(brokerAction("question_answer"), "agent.approval.answer");
    EXPECT_EQ(brokerAction("Run"), std::nullopt);
    // Ten rows yield nine names, so two intent actions share one broker action and the duplicate
    // is dropped.
    EXPECT_EQ(PermissionActions(),
              (std::vector<std::string>{"account.session.browser", "account.session.cancel", "account.session.confirm",
                                        "account.session.switch", "agent.approval.answer", "agent.model.set",
                                        "agent.project.select", "agent.turn.start", "agent.turn.stop"}));
}

TEST(Intent, Validity) {
    struct Case {
        const char* name;
        std::function<void(Intent&)> change;
        bool ok;
    };
    // Text is limited in bytes, not characters: 20000 two-byte characters make exactly 40000 and
    // pass, and one more byte makes 40001 and fails. Type and action must also agree: command
    // covers run and account_confirm, but not stop.
    const std::vector<Case> cases = {
        {"plain run", [](Intent&) {}, true},
        {"40000 bytes, 5 attachments",
         [](Intent& in) {
             in.Text = std::string(40000, 'x');
             in.Attachments = {"1", "2", "3", "4", "5"};
         },
         true},
        {"40001 bytes", [](Intent& in) { in.Text = std::string(40001, 'x'); }, false},
        {"20000 two-byte characters",
         [](Intent& in) {
             for (int i = 0; i < 20000; ++i) in.Text += "\xc3\xa9";
         },
         true},
        {"20000 two-byte characters and one byte",
         [](Intent& in) {
             for (int i = 0; i < 20000; ++i) in.Text += "\xc3\xa9";
             in.Text += "x";
         },
         false},
        {"6 attachments", [](Intent& in) { in.Attachments = {"1", "2", "3", "4", "5", "6"}; }, false},
        {"stop/stop",
         [](Intent& in) {
             in.Type = "stop";
             in.Action = "stop";
         },
         true},
        {"approval/approval",
         [](Intent& in) {
             in.Type = "approval";
             in.Action = "approval";
         },
         true},
        {"command/stop", [](Intent& in) { in.Action = "stop"; }, false},
        {"stop/run", [](Intent& in) { in.Type = "stop"; }, false},
        {"command/account_confirm", [](Intent& in) { in.Action = "account_confirm"; }, true},
        {"unknown action", [](Intent& in) { in.Action = "format_disk"; }, false},
        {"other target", [](Intent& in) { in.Target = "device-2"; }, false},
        {"no network", [](Intent& in) { in.Network.clear(); }, false},
        {"run with question answer", [](Intent& in) { in.QuestionAnswer = questionAnswer().QuestionAnswer; }, false},
    };
    for (const auto& c : cases) {
        Intent in = runIntent();
        c.change(in);
        EXPECT_EQ(valid(device1(), in), c.ok) << c.name;
    }
}

TEST(Intent, QuestionAnswerValidity) {
    // The JSON is captured by value because the returned function runs later, in the loop, when
    // the argument string is gone.
    auto answers = [](const std::string& json) {
        return [json](Intent& in) { in.QuestionAnswer->AnswersJSON = json; };
    };
    // Builds q0 to q7 joined by commas. The nine-question row adds q9, a new key, so it is refused
    // for the count and not for a repeated name.
    std::string eight;
    for (int i = 0; i < 8; ++i) eight += std::string(i ? "," : "") + "\"q" + std::to_string(i) + R"(":{"answers":["a"]})";
    struct Case {
        const char* name;
        std::function<void(Intent&)> change;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"plain", [](Intent&) {}, true},
        {"full access", [](Intent& in) { in.FullAccess = true; }, false},
        {"attachment", [](Intent& in) { in.Attachments = {"a"}; }, false},
        {"empty attachment list", [](Intent& in) { in.Attachments = List<std::string>::present(); }, true},
        {"text", [](Intent& in) { in.Text = "x"; }, false},
        {"decision", [](Intent& in) { in.Decision = "accept"; }, false},
        {"capital hash", [](Intent& in) { in.QuestionAnswer->QuestionSetHash = std::string(64, 'A'); }, false},
        {"version 2", [](Intent& in) { in.QuestionAnswer->Version = 2; }, false},
        {"turn not an id", [](Intent& in) { in.QuestionAnswer->Turn = "t 1"; }, false},
        {"job not an id", [](Intent& in) { in.Job.clear(); }, false},
        {"request id 161 bytes", [](Intent& in) { in.RequestID = std::string(161, 'r'); }, false},
        {"type command", [](Intent& in) { in.Type = "command"; }, false},
        {"no question answer", [](Intent& in) { in.QuestionAnswer.reset(); }, false},
        {"eight questions", answers("{" + eight + "}"), true},
        {"nine questions", answers("{" + eight + R"(,"q9":{"answers":["a"]}})"), false},
        {"no questions", answers("{}"), false},
        {"two answers", answers(R"({"q":{"answers":["a","b"]}})"), false},
        {"only spaces", answers(R"({"q":{"answers":[" \t\u3000 "]}})"), false},
        {"other key", answers(R"({"q":{"answers":["a"],"note":"x"}})"), false},
        {"not json", answers(R"({"q":)"), false},
        {"8000-byte answer", answers(R"({"q":{"answers":[")" + std::string(8000, 'a') + R"("]}})"), true},
        {"8001-byte answer", answers(R"({"q":{"answers":[")" + std::string(8001, 'a') + R"("]}})"), false},
        {"161-byte key", answers(R"({")" + std::string(161, 'k') + R"(":{"answers":["a"]}})"), false},
        {"over 16000 bytes", answers(R"({"q":{"answers":["a"]}})" + std::string(16000, ' ')), false},
    };
    for (const auto& c : cases) {
        Intent in = questionAnswer();
        c.change(in);
        EXPECT_EQ(valid(device1(), in), c.ok) << c.name;
    }
}

// Virtual time: the clock stands still unless the wait moves it.
struct VirtualTime {
    system_clock::time_point now;
    std::vector<nanoseconds> waits;
    WallClock clock() {
        // Captures this, so the object must outlive the returned function and must not move; a
        // fixture member meets both conditions.
        return [this] { return now; };
    }
    Wait wait() {
        return [this](nanoseconds d) {
            waits.push_back(d);
            now += duration_cast<system_clock::duration>(d);
        };
    }
};

// Records waits and counts policy reads, so a test can tell an immediate verdict from one that
// needed verification first.
class WaitForIssued : public ::testing::Test {
protected:
    testing::SignedRequests fx;
    VirtualTime time;
    const std::int64_t t0 = 1'700'000'000;
    int policyReads = 0;

    // Starts a quarter of a second into t0, so a wait computed from whole seconds would show up as
    // a wrong length.
    void SetUp() override { time.now = system_clock::time_point(seconds(t0)) + milliseconds(250); }
    PolicySource source() {
        return [this]() -> Result<LocalPolicy> {
            ++policyReads;
            return fx.policy();
        };
    }
    Status run(std::int64_t issued) {
        Envelope e = fx.envelope(fx.intent(), issued);
        return waitForIssued(source(), time.clock(), time.wait(), e.Request, e.Payload);
    }
};

TEST_F(WaitForIssued, ThreeSecondsAheadWaitsUntilThatSecond) {
    ASSERT_TRUE(run(t0 + 3));
    ASSERT_EQ(time.waits.size(), 1u);
    // From t0 + 0.250 s to the start of second t0 + 3 is 2.750 s; the wait ends exactly when that
    // second begins.
    EXPECT_EQ(time.waits[0], milliseconds(2750));
    EXPECT_EQ(time.now, system_clock::time_point(seconds(t0 + 3)));
    EXPECT_EQ(policyReads, 1);
}

TEST_F(WaitForIssued, FiveSecondsAheadStillWaits) {
    ASSERT_TRUE(run(t0 + 5));
    ASSERT_EQ(time.waits.size(), 1u);
    // Five seconds ahead is still within the limit, and 5 - 0.250 leaves 4.750 s.
    EXPECT_EQ(time.waits[0], milliseconds(4750));
}

TEST_F(WaitForIssued, SixSecondsAheadIsRefusedAtOnce) {
    EXPECT_EQ(run(t0 + 6).code(), "command_denied");
    EXPECT_TRUE(time.waits.empty());
    // The refusal comes before the policy is read, so a far-off issue time costs no verification.
    EXPECT_EQ(policyReads, 0);
}

// The clock is already 250 ms into t0, so that second has begun and there is nothing to wait for.
// Success on this path does not mean the request was verified, as the policy was never read.
TEST_F(WaitForIssued, PastAndPresentAreNotDelayed) {
    EXPECT_TRUE(run(t0));
    EXPECT_TRUE(run(t0 - 20));
    EXPECT_TRUE(time.waits.empty());
    EXPECT_EQ(policyReads, 0);
}

TEST_F(WaitForIssued, AheadRequestIsVerifiedBeforeWaiting) {
    Envelope e = fx.envelope(fx.intent(), t0 + 2);
    e.Payload = base64Encode(std::string("{}"));
    EXPECT_EQ(waitForIssued(source(), time.clock(), time.wait(), e.Request, e.Payload).code(), "command_denied");
    // Rebuilt so that the earlier payload change is gone and the borrowed signature is the only
    // damage.
    e = fx.envelope(fx.intent(), t0 + 2);
    e.Request.Grant.Signature = fx.envelope(fx.intent("cmd-9"), t0 + 2).Request.Command.Signature;
    EXPECT_EQ(waitForIssued(source(), time.clock(), time.wait(), e.Request, e.Payload).code(), "bad_signature");
    EXPECT_TRUE(time.waits.empty());
}

TEST_F(WaitForIssued, ErrorsPassThrough) {
    Envelope e = fx.envelope(fx.intent(), t0 + 2);
    PolicySource broken = []() -> Result<LocalPolicy> { return reject("local_policy_unavailable"); };
    EXPECT_EQ(waitForIssued(broken, time.clock(), time.wait(), e.Request, e.Payload).code(),
              "local_policy_unavailable");
    e.Request.Command.Body = "not base64";
    EXPECT_EQ(waitForIssued(source(), time.clock(), time.wait(), e.Request, e.Payload).code(), "invalid_encoding");
    // An issue time of 1 lies far in the past and would pass at once, so this refusal shows that
    // the body is read strictly before its time is used.
    e.Request.Command.Body = base64Encode(std::string(R"({"issued":1,"x":2})"));
    EXPECT_EQ(waitForIssued(source(), time.clock(), time.wait(), e.Request, e.Payload).code(), "invalid_schema");
}

}  // namespace
}  // namespace velmora::broker
