/*
 * Runs the line session against a real broker server whose profile is scripted, and checks what
 * passes, what is refused and with which code. Plain requests are steered through profile->status,
 * dispatch exchanges through profile->onDispatch. A gate holds a broker task in place while a test
 * lets a deadline pass, cancels the context or closes the session from another thread. Tests that
 * cause a failure often send one more status request, to show that the failure stayed within its
 * own exchange.
 */
#include "security/halvesk/session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "security/broker/server_fixture.h"
#include "security/halvesk/session/scripted_profile.h"
#include "security/halvesk/session/operations.h"

namespace velmora::halvesk {
namespace {

using broker::Conn;
using broker::LineReader;
using broker::Outcome;
using broker::Reply;
using broker::Server;
using broker::Wire;
using namespace std::chrono_literals;
using testing::Gate;
using testing::ScriptedProfile;

// Gives the JSON without a line feed; tests that care about line endings append their own.
std::string line(const Wire& w) { return json::canonical(w); }

Wire op(const std::string& name) {
    Wire w;
    w.Op = name;
    return w;
}

class SessionTest : public ::testing::Test {
protected:
    // The server owns the scripted profile and the fixture keeps a bare pointer to it, so that
    // tests can swap its handlers between calls. The 200 ms limit keeps the silent-broker test
    // short; tests that must not run into it build a session with one hour.
    void SetUp() override {
        auto p = fixture.fakes();
        p.Profile = [this](Server& s) {
            auto f = std::make_unique<ScriptedProfile>(s);
            profile = f.get();
            return f;
        };
        fixture.open(std::move(p));
        session = std::make_unique<Session>(*fixture.server, SessionOptions{200ms});
    }
    // Ends the session while the server and the gate still exist, since its destructor waits for
    // broker tasks that use both.
    void TearDown() override { session.reset(); }

    std::int64_t nowSeconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(fixture.now.time_since_epoch()).count();
    }
    // The envelope is built from the very intent sent beside it, and its time comes from the
    // fixture's clock, so the broker finds the two consistent. The refusal test breaks this match
    // on purpose.
    std::string dispatchLine(const std::string& id = "cmd-1") const {
        Wire w = op("dispatch");
        w.Intent = fixture.requests.intent(id);
        w.Envelope = fixture.requests.envelope(*w.Intent, nowSeconds());
        return line(w);
    }
    static std::string finishLine(const std::string& state = "dispatched") {
        Wire w = op("finish");
        w.State = state;
        return line(w);
    }

    broker::testing::ServerFixture fixture;
    ScriptedProfile* profile = nullptr;
    // What a scripted broker task waits on. It outlives the session, whose end waits for every
    // broker task, so a task that is still waking from it never finds it gone.
    Gate gate;
    std::unique_ptr<Session> session;
    Context ctx;
};

TEST_F(SessionTest, StatusReplyComesBackExactlyAsTheBrokerWroteIt) {
    auto r = session->Call(ctx, R"({"op":"status"})");
    ASSERT_TRUE(r) << r.code();
    EXPECT_EQ(*r, "{\"device\":\"device-1\"}\n");
}

TEST_F(SessionTest, EveryTableOperationReachesTheBroker) {
    const auto routed = Server::routedOperations();
    for (std::string_view name : operationTable()) {
        EXPECT_NE(std::find(routed.begin(), routed.end(), name), routed.end()) << name;
        // The request carries nothing but its name. Whatever the broker answers is accepted, as
        // long as it is a full line without a session code in it.
        auto r = session->Call(ctx, line(op(std::string(name))));
        ASSERT_TRUE(r) << name << ": " << r.code();
        EXPECT_EQ(r->back(), '\n');
        EXPECT_EQ(r->find("halvesk_"), std::string::npos) << *r;
    }
}

TEST_F(SessionTest, OperationsOutsideTheTableAreRefusedBeforeTheBroker) {
    // These lines pass the strict reader, so the expected code can come from the table check
    // alone. The last two names show that an empty name and a different letter case do not match.
    for (const char* name : {"dispatch", "dispatch.owner", "finish", "result", "desktop.prepare", "desktop.open",
                             "desktop.result", "wake.signal", "vault.read", "session.proof", "", "STATUS"}) {
        EXPECT_EQ(session->Call(ctx, line(op(name))).code(), "halvesk_operation") << name;
    }
    EXPECT_TRUE(fixture.log.take().empty()) << "nothing reached the broker";
}

TEST_F(SessionTest, LineSizeAndStrictReading) {
    std::string exact = R"({"op":"status"})";
    // The request takes 15 bytes, so 262128 spaces and the line feed bring it to exactly 262144.
    // The padding is white space, which JSON allows after a value.
    exact.append(kMaxRequestLine - exact.size() - 1, ' ');
    exact += '\n';
    ASSERT_EQ(exact.size(), kMaxRequestLine);
    EXPECT_TRUE(session->Call(ctx, exact));

    struct Case {
        std::string line;
        std::string code;
    };
    // The second case adds one space to the full line, 262145 bytes, and fails on size. A lone
    // line feed is one byte long, so it passes the size check and is refused by the reader
    // instead.
    const Case cases[] = {
        {"", "halvesk_size"},
        {exact.substr(0, exact.size() - 1) + " \n", "halvesk_size"},
        {"\n", "invalid_json"},
        {"not json\n", "invalid_json"},
        {R"({"op":"status","op":"status"})", "duplicate_or_invalid_key"},
        {R"({"op":"status"} {})", "trailing_json"},
        {R"({"op":"status","extra":1})", "invalid_schema"},
        {R"(["status"])", "invalid_schema"},
    };
    // The code must be the reader's own, because Call hands it on unchanged. The message is cut to
    // 60 characters, as one case is over 262144 bytes long.
    for (const auto& c : cases) EXPECT_EQ(session->Call(ctx, c.line).code(), c.code) << c.line.substr(0, 60);
}

TEST_F(SessionTest, ReplySizeLimit) {
    // {"pad":"…"} and its line feed: 11 bytes around the text.
    for (auto [pad, ok] : {std::pair{kMaxReplyLine - 11, true}, std::pair{kMaxReplyLine - 10, false},
                           std::pair{kMaxReplyLine + 4096, false}}) {
        // With 524277 characters the line is 524288 bytes and passes; one more makes 524289 and is
        // refused. The third size also overruns the reader's buffer and must give the same code.
        // The init capture copies pad, since a structured binding cannot be captured by its plain
        // name before C++20.
        profile->status = [pad = pad] { return Reply().set("pad", std::string(pad, 'x')); };
        auto r = session->Call(ctx, R"({"op":"status"})");
        if (ok) {
            ASSERT_TRUE(r) << r.code();
            EXPECT_EQ(r->size(), kMaxReplyLine);
        } else {
            EXPECT_EQ(r.code(), "halvesk_response") << pad;
        }
    }
    profile->status = [] { return Reply().set("device", "device-1"); };
    EXPECT_TRUE(session->Call(ctx, R"({"op":"status"})")) << "the session stays usable";
}

TEST_F(SessionTest, SilentBrokerRunsIntoTheDeadlineAndTheSessionGoesOn) {
    // The broker task stays in the gate beyond the session's 200 ms, so the read fails while the
    // task is still running. Call returns without waiting for it.
    profile->status = [&] {
        gate.wait();
        return Reply().set("late", true);
    };
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(session->Call(ctx, R"({"op":"status"})").code(), "halvesk_response");
    // Just the lower bound is checked, since a busy machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
    gate.release();
    profile->status = [] { return Reply().set("device", "device-1"); };
    // This call has a pipe of its own, so the late reply of the first task cannot turn up here.
    auto r = session->Call(ctx, R"({"op":"status"})");
    ASSERT_TRUE(r) << r.code();
    EXPECT_EQ(*r, "{\"device\":\"device-1\"}\n");
}

TEST_F(SessionTest, ContextDeadlineEarlierThanTheSessionsWins) {
    // With an hour on the session's side, the context's 100 ms is the one limit that can end the
    // call.
    session = std::make_unique<Session>(*fixture.server, SessionOptions{std::chrono::hours(1)});
    profile->status = [&] {
        gate.wait();
        return Reply();
    };
    auto timed = Context::cancellable(std::chrono::steady_clock::now() + 100ms);
    EXPECT_EQ(session->Call(timed, R"({"op":"status"})").code(), "halvesk_response");
    gate.release();
    // The same context has now expired, so the call ends at the context check, before a pipe is
    // made, and carries the context's code rather than the session's.
    EXPECT_EQ(session->Call(timed, R"({"op":"status"})").code(), "context_deadline_exceeded");
}

TEST_F(SessionTest, CancellingTheContextEndsAPendingExchange) {
    session = std::make_unique<Session>(*fixture.server, SessionOptions{std::chrono::hours(1)});
    std::promise<void> entered;
    profile->status = [&] {
        // Tells the test that the broker is inside the handler, so the cancel meets an exchange
        // that is waiting for its reply. A promise can be set once, which fits: the second call
        // below ends before it reaches the broker.
        entered.set_value();
        gate.wait();
        return Reply();
    };
    auto c = Context::cancellable();
    auto pending = std::async(std::launch::async, [&] { return session->Call(c, R"({"op":"status"})"); });
    entered.get_future().wait();
    c.cancel();
    // Cancelling closes the session's end of the pipe, so the pending read fails and is reported
    // like any other missing reply.
    EXPECT_EQ(pending.get().code(), "halvesk_response");
    gate.release();
    EXPECT_EQ(session->Call(c, R"({"op":"status"})").code(), "context_cancelled");
}

TEST_F(SessionTest, ClosedSessionRefusesEverything) {
    session->Close();
    EXPECT_EQ(session->Call(ctx, R"({"op":"status"})").code(), "halvesk_closed");
    // The line has to be a valid dispatch, because Dispatch checks it before exchange looks at
    // closed_.
    EXPECT_EQ(session->Dispatch(ctx, dispatchLine(), [](std::string_view) -> Result<std::string> {
        return finishLine();
    }).code(),
              "halvesk_closed");
}

TEST_F(SessionTest, CloseWaitsForTheRunningExchange) {
    session = std::make_unique<Session>(*fixture.server, SessionOptions{std::chrono::hours(1)});
    std::promise<void> entered;
    profile->status = [&] {
        entered.set_value();
        gate.wait();
        return Reply().set("done", true);
    };
    auto pending = std::async(std::launch::async, [&] { return session->Call(ctx, R"({"op":"status"})"); });
    // Once the handler is entered, the exchange is known to hold the session's lock, so Close has
    // to queue behind it.
    entered.get_future().wait();
    std::atomic<bool> closed{false};
    auto closing = std::async(std::launch::async, [&] {
        session->Close();
        closed = true;
    });
    // A timeout is the wanted outcome: Close is still blocked after 50 ms.
    EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(closed);
    gate.release();
    closing.get();
    // The running exchange keeps its reply although Close was already waiting.
    EXPECT_EQ(pending.get().value(), "{\"done\":true}\n");
}

TEST_F(SessionTest, ConcurrentCallersAreServedOneExchangeAtATime) {
    std::atomic<int> inside{0}, most{0};
    profile->status = [&] {
        // Each handler raises inside on entry and lowers it before returning, so now is the number
        // of handlers running at once. The loop stores it in most if it is larger; a failed
        // exchange reloads seen and the comparison is made again.
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
        return Reply().set("device", "device-1");
    };
    std::vector<std::thread> callers;
    std::atomic<int> good{0};
    for (int t = 0; t < 6; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                auto r = session->Call(ctx, R"({"op":"status"})");
                if (r && *r == "{\"device\":\"device-1\"}\n") ++good;
            }
        });
    for (auto& c : callers) c.join();
    // Six threads with 25 calls each make 150 good replies, and most stays at 1 because exchange
    // holds its lock for the whole call.
    EXPECT_EQ(good, 150);
    EXPECT_EQ(most, 1);
}

// ---- dispatch exchanges ----

// The handler of the dispatched action: sends each scripted reply and records the raw line it
// reads after it.
struct ScriptedExchange {
    std::vector<std::string> replies;
    std::vector<std::string> received;

    // Replies and reads alternate, so a script of two replies expects two lines back. After the
    // last one the outcome is returned, and the broker makes the final receipt from it. If the
    // session closes the pipe early, the failed write or read ends the script.
    Outcome operator()(Server& s) {
        for (const auto& reply : replies) {
            if (!broker::sendLine(*s.activeLocked(), reply)) return {"unknown", "dispatcher_disconnected", {}};
            auto next = s.readerLocked()->readLine();
            if (!next) return {"unknown", "dispatch_unconfirmed", {}};
            received.push_back(*next);
        }
        return {"completed", "dispatch_acknowledged", {}};
    }
};

// This one is intermediate by its admitted flag. The owner answer has no such flag and depends on
// an admitted reply before it.
constexpr const char* kAdmitted = R"({"admitted":true,"code":"durable_dispatch_admitted","dispatch_owner_protocol":1})";
constexpr const char* kOwnerAnswer = R"({"dispatch_owner_protocol":1,"owner_response":{"device":"device-1"}})";

TEST_F(SessionTest, DispatchRelaysIntermediateRepliesUntilTheReceipt) {
    ScriptedExchange script{{kAdmitted, kOwnerAnswer}, {}};
    // Passed by reference, so that the lines the handler reads are recorded in this script and not
    // in a copy.
    profile->onDispatch = std::ref(script);
    std::vector<std::string> shown;
    Wire owner = op("dispatch.owner");
    owner.Owner = op("status");
    std::vector<std::string> answers = {line(owner) + "\r\n", finishLine() + "\n\n\n"};
    auto r = session->Dispatch(ctx, dispatchLine() + "\r\n\n", [&](std::string_view reply) -> Result<std::string> {
        shown.emplace_back(reply);
        // The reply is stored first, so the first call sees a size of 1 and returns answers[0],
        // the owner request; the second returns the finish line. The receipt that follows is final
        // and must not reach the callback.
        return answers[shown.size() - 1];
    });
    ASSERT_TRUE(r) << r.code();
    EXPECT_NE(r->find(R"("code":"dispatch_receipt")"), std::string::npos) << *r;
    EXPECT_EQ(shown, (std::vector<std::string>{std::string(kAdmitted) + "\n", std::string(kOwnerAnswer) + "\n"}));
    // Each line reaches the broker with exactly one line feed.
    EXPECT_EQ(script.received, (std::vector<std::string>{line(owner) + "\n", finishLine() + "\n"}));
}

TEST_F(SessionTest, DispatchRefusalIsFinalWithoutTheCallback) {
    Wire w = op("dispatch");
    w.Intent = fixture.requests.intent();
    w.Envelope = fixture.requests.envelope(*w.Intent, nowSeconds());
    // The payload no longer matches the intent, so the broker refuses at once. With admitted false
    // and no earlier admitted reply, the first reply ends the exchange.
    w.Envelope->Payload = base64Encode(std::string("{}"));
    bool called = false;
    auto r = session->Dispatch(ctx, line(w), [&](std::string_view) -> Result<std::string> {
        called = true;
        return finishLine();
    });
    ASSERT_TRUE(r) << r.code();
    EXPECT_EQ(*r, "{\"admitted\":false,\"code\":\"transport_intent_mismatch\"}\n");
    EXPECT_FALSE(called);
}

TEST_F(SessionTest, OwnerAnswerAsTheFirstReplyEndsTheExchange) {
    ScriptedExchange script{{kOwnerAnswer}, {}};
    profile->onDispatch = std::ref(script);
    bool called = false;
    auto r = session->Dispatch(ctx, dispatchLine(), [&](std::string_view) -> Result<std::string> {
        called = true;
        return finishLine();
    });
    ASSERT_TRUE(r) << r.code();
    // The same text is relayed to the callback in the test where an admitted reply comes first;
    // here it is handed back as the final reply.
    EXPECT_EQ(*r, std::string(kOwnerAnswer) + "\n");
    EXPECT_FALSE(called);
}

TEST_F(SessionTest, BadCallbackLinesLeaveTheResultUnknown) {
    // In order: an operation Call would take but an exchange does not, an empty line, an error
    // from the callback, cut-off JSON, one byte over the size limit, and an unknown key. Since the
    // dispatch was admitted before each of them, they share one code.
    const std::vector<std::function<Result<std::string>(std::string_view)>> callbacks = {
        [](std::string_view) -> Result<std::string> { return line(op("status")); },
        [](std::string_view) -> Result<std::string> { return std::string(); },
        [](std::string_view) -> Result<std::string> { return reject("end_of_input"); },
        [](std::string_view) -> Result<std::string> { return std::string("{\"op\":\"finish\""); },
        [](std::string_view) -> Result<std::string> { return std::string(kMaxRequestLine + 1, ' '); },
        [](std::string_view) -> Result<std::string> { return std::string(R"({"op":"finish","bogus":1})"); },
    };
    int id = 0;
    for (const auto& next : callbacks) {
        ScriptedExchange script{{kAdmitted}, {}};
        profile->onDispatch = std::ref(script);
        // Each round sends its own command id, such as cmd-1-aaaaaaaaaaaa, so that no round
        // repeats an earlier command.
        EXPECT_EQ(session->Dispatch(ctx, dispatchLine("cmd-" + std::to_string(++id) + "-aaaaaaaaaaaa"), next).code(),
                  "halvesk_result_unknown")
            << id;
    }
    EXPECT_TRUE(session->Call(ctx, R"({"op":"status"})")) << "the session stays usable";
}

TEST_F(SessionTest, DispatchRefusesWhatIsNotADispatch) {
    const Next next = [](std::string_view) -> Result<std::string> { return finishLine(); };
    // Even the line that is too long gives halvesk_operation here, where Call would answer
    // halvesk_size.
    for (const std::string& l : {std::string(), line(op("status")), std::string("not json"), finishLine(),
                                 std::string(kMaxRequestLine + 1, ' ')})
        EXPECT_EQ(session->Dispatch(ctx, l, next).code(), "halvesk_operation") << l.substr(0, 40);
    // The line is valid this time; the empty callback alone causes the refusal.
    EXPECT_EQ(session->Dispatch(ctx, dispatchLine(), Next()).code(), "halvesk_operation");
}

TEST_F(SessionTest, BrokerReplyThatIsNotJsonIsRefused) {
    ScriptedExchange script{{"not json at all"}, {}};
    profile->onDispatch = std::ref(script);
    // The text is refused before steering looks at it, and the callback is not asked.
    EXPECT_EQ(session->Dispatch(ctx, dispatchLine(), [](std::string_view) -> Result<std::string> {
        return finishLine();
    }).code(),
              "halvesk_response");
}

TEST_F(SessionTest, LenientSteeringOfDispatchReplies) {
    // Replies that do not decode into the two steering fields are final, returned as written.
    for (const char* reply : {R"([1,2])", R"({"admitted":"yes"})", R"({"admitted":true,"dispatch_owner_protocol":1.5})",
                              R"("text")"}) {
        // In the third reply the fraction spoils the whole decoding, so its admitted flag does not
        // count either.
        ScriptedExchange script{{reply}, {}};
        profile->onDispatch = std::ref(script);
        bool called = false;
        auto r = session->Dispatch(ctx, dispatchLine(), [&](std::string_view) -> Result<std::string> {
            called = true;
            return finishLine();
        });
        ASSERT_TRUE(r) << reply << ": " << r.code();
        EXPECT_EQ(*r, std::string(reply) + "\n");
        EXPECT_FALSE(called) << reply;
    }
    // Other keys are ignored; a null leaves the field unset.
    ScriptedExchange script{{R"({"admitted":true,"extra":{"x":[1]},"dispatch_owner_protocol":null})",
                             R"({"admitted":null,"dispatch_owner_protocol":1})"},
                            {}};
    profile->onDispatch = std::ref(script);
    int calls = 0;
    auto r = session->Dispatch(ctx, dispatchLine(), [&](std::string_view) -> Result<std::string> {
        ++calls;
        return finishLine();
    });
    ASSERT_TRUE(r) << r.code();
    // The first reply is intermediate by admitted alone, as its protocol is null. The second has a
    // null flag but protocol 1 after an admitted reply, so it is relayed too.
    EXPECT_EQ(calls, 2);
    EXPECT_NE(r->find("dispatch_receipt"), std::string::npos);
}

}  // namespace
}  // namespace velmora::halvesk
