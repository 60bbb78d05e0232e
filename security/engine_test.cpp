/*
 * Drives an engine against a real journal in a scratch folder and compares receipts, refusal
 * codes, journal rows and handler runs. The policy source, the clock and the handler read fixture
 * members at the time of each call, so a test can change the policy, the time or the handler's
 * behaviour while the engine stays open. Journal extensions are different: they are handed over
 * when the engine is opened and must be set before that. Building an engine and verifying a
 * receipt are tested apart from the shared fixture, with their own keys and policies.
 */
#include "security/engine.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "security/journal_test_support.h"
#include "security/testsupport/engine_fixture.h"

namespace velmora::security {
namespace {

using journaltest::ScratchDir;
using testsupport::Fixture;
using testsupport::kJournalKey;
using testsupport::requestFor;

Outcome completed(const std::string& code = "done") { return Outcome{"completed", code, toBytes("result")}; }

// The canonical text covers body and signature, so equal strings mean the very same envelope and
// not merely an equal outcome.
std::string bytesOf(const Signed& s) { return json::canonical(s); }

class EngineTest : public ::testing::Test {
protected:
    ScratchDir dir;
    Fixture f;
    // Starts as a copy of f.p and so is declared after f. Tests change this one, while f.p keeps
    // the device key that receipts are verified with.
    LocalPolicy live = f.p;  // what the policy source serves
    std::int64_t now = 5000;
    int runs = 0;
    Handler behaviour = [](const Command&, ByteView) { return completed(); };
    EngineExtensions extensions;

    std::string ledger() const { return dir / "ledger"; }

    // The wrapper counts the run before calling behaviour, so a handler that throws is counted
    // too. It looks behaviour up on each call, which lets a test swap it under an open engine.
    HandlerTable table() {
        return {{"agent.run", [this](const Command& c, ByteView payload) {
                     ++runs;
                     return behaviour(c, payload);
                 }}};
    }

    std::unique_ptr<Engine> open() {
        auto e = newEngine(ledger(), kJournalKey, testsupport::deviceKey64(f), [this] { return velmora::Result(live); },
                           [this] { return now; }, table(), false, std::move(extensions));
        // The extensions were moved into the engine. Resetting them means a second open() in the
        // same test starts with the defaults, not with a moved-from value.
        extensions = {};
        EXPECT_TRUE(e.ok()) << e.code();
        return e ? std::move(*e) : nullptr;
    }

    // Reads the command out of the request itself, not out of f.c, so a receipt can still be
    // checked after the fixture has gone on to another command.
    Receipt receiptOf(const Signed& s, const Request& r) {
        Receipt out;
        auto c = json::strictRead<Command>(asText(*Decode(r.Command.Body, -1)));
        EXPECT_TRUE(VerifyReceipt(s, f.p.DeviceKey, *c, requestHash(r), out).ok());
        return out;
    }

    // Counts the lines of the log on disk, one per row, so the tests see what was really written
    // and not what the engine holds in memory.
    std::size_t rows() const { return journaltest::lines(journaltest::readFile(ledger() + "/actions.log")).size(); }
};

TEST_F(EngineTest, ARepeatedCommandGetsTheStoredReceiptByteForByteAndRunsOnce) {
    auto e = open();
    Request r = requestFor(f, "cmd-1", f.payload);
    auto first = e->Execute(r, asBytes(f.payload));
    ASSERT_TRUE(first.ok()) << first.code();
    Receipt body = receiptOf(*first, r);
    EXPECT_EQ(body.Outcome.State, "completed");
    EXPECT_EQ(body.Outcome.Code, "done");
    EXPECT_EQ(body.Device, "device-1");
    EXPECT_EQ(body.PolicyRevision, 3u);
    EXPECT_EQ(rows(), 4u);  // identity, policy, attempt, terminal

    // The second call must add no row and start no run: the count stays at four and the handler at
    // one.
    auto again = e->Execute(r, asBytes(f.payload));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(bytesOf(*again), bytesOf(*first));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(rows(), 4u);

    // The journal, not the process, remembers it.
    ASSERT_TRUE(e->Close().ok());
    e = open();
    auto reopened = e->Execute(r, asBytes(f.payload));
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(bytesOf(*reopened), bytesOf(*first));
    EXPECT_EQ(runs, 1);
    // Result gives the same stored envelope as Execute, without being able to dispatch anything.
    auto result = e->Result(r, asBytes(f.payload));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(bytesOf(*result), bytesOf(*first));
}

TEST_F(EngineTest, AKnownCommandIdInAnotherRequestIsAConflict) {
    auto e = open();
    ASSERT_TRUE(e->Execute(requestFor(f, "cmd-1", f.payload), asBytes(f.payload)).ok());
    const std::string other = R"({"prompt":"something else"})";
    // Same id with another payload: the payload hash inside the command changes, and with it the
    // request hash that the journal compares.
    Request changed = requestFor(f, "cmd-1", other);
    EXPECT_EQ(e->Execute(changed, asBytes(other)).code(), "action_id_conflict");
    EXPECT_EQ(e->Result(changed, asBytes(other)).code(), "action_id_conflict");
    // Another grant envelope for the same command id conflicts too.
    f.g.Expires = 99999;
    // Command id and payload are as in the first call, but the request hash covers the grant
    // envelope as well, so this is still a different request.
    EXPECT_EQ(e->Execute(requestFor(f, "cmd-1", f.payload), asBytes(f.payload)).code(), "action_id_conflict");
    EXPECT_EQ(runs, 1);
}

TEST_F(EngineTest, AnUnknownOutcomeStaysOpenAndItsRepeatIsUnconfirmed) {
    struct Case {
        const char* name;
        Handler handler;
        const char* code;
    };
    // These cases cover a handler that says it does not know, one that throws, and one whose
    // outcome breaks the rules. In none of them can the engine claim a result, so each must end as
    // unknown.
    const Case cases[] = {
        {"unknown", [](const Command&, ByteView) { return Outcome{"unknown", "lost_contact", std::nullopt}; },
         "lost_contact"},
        {"throws", [](const Command&, ByteView) -> Outcome { throw std::runtime_error("adapter broke"); },
         "adapter_panic"},
        {"throws non-exception", [](const Command&, ByteView) -> Outcome { throw 7; }, "adapter_panic"},
        {"empty code", [](const Command&, ByteView) { return Outcome{"completed", "", std::nullopt}; },
         "invalid_adapter_outcome"},
        {"bad state", [](const Command&, ByteView) { return Outcome{"done", "ok", std::nullopt}; },
         "invalid_adapter_outcome"},
        {"payload too large",
         [](const Command&, ByteView) { return Outcome{"completed", "ok", Bytes(kMaxEnginePayload + 1, 1)}; },
         "invalid_adapter_outcome"},
    };
    auto e = open();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        behaviour = c.handler;
        // Reset for each case, so the check for one run below covers the first call and its repeat
        // together.
        runs = 0;
        Request r = requestFor(f, "cmd-" + std::to_string(++n), f.payload);
        // Taken afresh for each case, because earlier cases leave their own attempt rows in the
        // same journal.
        const std::size_t before = rows();
        auto first = e->Execute(r, asBytes(f.payload));
        ASSERT_TRUE(first.ok()) << first.code();
        Receipt body = receiptOf(*first, r);
        EXPECT_EQ(body.Outcome.State, "unknown");
        // The first receipt names the particular reason. It is not stored, so the repeat below can
        // only say that the earlier dispatch is unconfirmed.
        EXPECT_EQ(body.Outcome.Code, c.code);
        // An outcome turned into unknown must not carry the handler's payload along, as in the
        // case that is one byte over the limit.
        EXPECT_TRUE(!body.Outcome.Payload || body.Outcome.Payload->empty());
        EXPECT_EQ(rows(), before + 1);  // the attempt only

        auto repeat = e->Execute(r, asBytes(f.payload));
        ASSERT_TRUE(repeat.ok());
        Receipt again = receiptOf(*repeat, r);
        EXPECT_EQ(again.Outcome.State, "unknown");
        EXPECT_EQ(again.Outcome.Code, "unconfirmed_previous_dispatch");
        EXPECT_EQ(rows(), before + 1);
        EXPECT_EQ(runs, 1);
        auto result = e->Result(r, asBytes(f.payload));
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(receiptOf(*result, r).Outcome.Code, "unconfirmed_previous_dispatch");
    }
    // The engine carries on after a handler that threw.
    behaviour = [](const Command&, ByteView) { return completed(); };
    // Open attempts belong to their own command ids, so a new id is still dispatched.
    auto next = e->Execute(requestFor(f, "cmd-next", f.payload), asBytes(f.payload));
    ASSERT_TRUE(next.ok());
}

TEST_F(EngineTest, AGrantRevokedBetweenTheRowsFailsTheCommandWithoutRunningIt) {
    // The policy changes the moment the attempt row is written.
    int writes = 0;
    // Wraps the durable write and counts rows: 1 is the identity, 2 the policy, 3 the attempt. The
    // policy changes after the third write, so the engine meets it between the attempt and the
    // handler.
    extensions.journalIO.write = [this, &writes](int fd, ByteView line) -> long {
        long n = durableJournalIO().write(fd, line);
        if (++writes == 3) {
            // The revision has to rise along with the change; the same revision with other content
            // would be refused as a rollback.
            live.Revision = 4;
            live.Networks["net-1"].Grants["grant-1"].Enabled = false;
        }
        return n;
    };
    auto e = open();
    Request r = requestFor(f, "cmd-1", f.payload);
    auto first = e->Execute(r, asBytes(f.payload));
    ASSERT_TRUE(first.ok()) << first.code();
    Receipt body = receiptOf(*first, r);
    EXPECT_EQ(body.Outcome.State, "failed");
    EXPECT_EQ(body.Outcome.Code, "local_grant_denied");
    EXPECT_EQ(body.PolicyRevision, 3u);  // the policy the attempt was admitted under
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(rows(), 5u);  // identity, policy 3, attempt, policy 4, terminal
    // A repeat is verified first: refused while the grant stays off, answered from the journal
    // once it is back.
    EXPECT_EQ(e->Execute(r, asBytes(f.payload)).code(), "local_grant_denied");
    // Turning the grant back on is again a change of policy and so needs a further revision.
    live.Revision = 5;
    live.Networks["net-1"].Grants["grant-1"].Enabled = true;
    auto repeat = e->Execute(r, asBytes(f.payload));
    ASSERT_TRUE(repeat.ok());
    // The stored receipt comes back unchanged, still failed and still naming revision 3, although
    // the policy now stands at 5.
    EXPECT_EQ(bytesOf(*repeat), bytesOf(*first));
    EXPECT_EQ(runs, 0);
}

TEST_F(EngineTest, RefusalsBeforeTheAttemptWriteNothingAndRunNothing) {
    // An action must be allowed by the local grant and by the signed one. Both are widened here so
    // that the later cases get past the grant checks and reach the refusal they are meant for.
    for (auto* l : {&live.Networks["net-1"].Grants["grant-1"], &live.Networks["net-2"].Grants["grant-1"]})
        l->Actions = {"agent.run", "security.result.read", "security.writer.acquire"};
    f.g.Actions = {"agent.run", "security.result.read", "security.writer.acquire"};
    auto e = open();
    // A counter of its own, because live goes back to its old revision after each case while the
    // next one needs a number not used before.
    std::uint64_t revision = live.Revision;
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* code;
    };
    const Case cases[] = {
        {"lower policy revision", [this] { live.Revision = 2; }, "policy_rollback"},
        {"same revision, other policy",
         [this, &e] {
             // Takes the revision the journal has already recorded and then alters the content,
             // which must be refused even though the number has not gone down.
             live.Revision = e->journal().state().revision;
             live.Networks["net-3"] = live.Networks["net-1"];
         },
         "policy_rollback"},
        {"policy unreadable", [this] { live.Version = 0; }, "invalid_local_policy"},
        {"grant off", [this] { live.Networks["net-1"].Grants["grant-1"].Enabled = false; }, "local_grant_denied"},
        {"expired", [this] { now = 5030; }, "command_denied"},
        {"no handler", [this] { f.c.Action = "security.writer.acquire"; }, "adapter_unavailable"},
        {"result path", [this] { f.c.Action = "security.result.read"; }, "recovery_requires_result_path"},
        {"other device key", [this] { live.DeviceKey = f.ownerPublic(); }, "device_signer_mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases change the fixture, the policy or the clock, so all three are put back at the
        // end of the round.
        Fixture saved = f;
        LocalPolicy savedPolicy = live;
        // Every change of the policy comes with a higher revision.
        live.Revision = ++revision;
        // Runs after the raise above, so that the rollback cases can replace the new revision with
        // their own.
        c.change();
        auto got = e->Execute(requestFor(f, "cmd-x", f.payload), asBytes(f.payload));
        EXPECT_EQ(got.code(), c.code);
        // Looks at the command states and not at the row count, since taking in a higher policy
        // revision adds a row of its own.
        EXPECT_TRUE(e->journal().state().states.empty());
        EXPECT_EQ(runs, 0);
        f = saved;
        live = savedPolicy;
        now = 5000;
    }
}

TEST_F(EngineTest, PayloadLimitAndStopRequestsComeBeforeTheLockAndTheClosedCheck) {
    auto e = open();
    // The limit is inclusive: exactly kMaxEnginePayload bytes are accepted and one more is
    // refused.
    const std::string big(kMaxEnginePayload, 'a');
    auto exact = e->Execute(requestFor(f, "cmd-big", big), asBytes(big));
    ASSERT_TRUE(exact.ok()) << exact.code();
    const std::string over(kMaxEnginePayload + 1, 'a');
    EXPECT_EQ(e->Execute(requestFor(f, "cmd-over", over), asBytes(over)).code(), "invalid_context");
    f.c.Action = "agent.text.stop";
    Request stop = requestFor(f, "cmd-stop", f.payload);
    EXPECT_EQ(e->Execute(stop, asBytes(f.payload)).code(), "task_text_stop_unsupported");

    ASSERT_TRUE(e->Close().ok());
    // A second Close is allowed and succeeds too.
    EXPECT_TRUE(e->Close().ok());
    // The same two refusals as before closing. Had the closed check come first, both would now say
    // engine_closed.
    EXPECT_EQ(e->Execute(requestFor(f, "cmd-over", over), asBytes(over)).code(), "invalid_context");
    EXPECT_EQ(e->Execute(stop, asBytes(f.payload)).code(), "task_text_stop_unsupported");
    f.c.Action = "agent.run";
    Request r = requestFor(f, "cmd-1", f.payload);
    // An ordinary request passes the early checks and so gets as far as the closed engine.
    EXPECT_EQ(e->Execute(r, asBytes(f.payload)).code(), "engine_closed");
    EXPECT_EQ(e->Result(r, asBytes(f.payload)).code(), "engine_closed");
    EXPECT_EQ(e->WithIdleMetadata("net-1", [] { return Status{}; }).code(), "metadata_unavailable");
    // Closing released the journal.
    EXPECT_TRUE(openJournal(ledger(), kJournalKey).ok());
}

TEST_F(EngineTest, TheHandlerGetsTheCommandAndTheCallersPayloadBytes) {
    std::string seen;
    behaviour = [&seen](const Command& c, ByteView payload) {
        // Joins id and payload so that one comparison shows both reached the handler unchanged.
        seen = c.ID + " " + toText(payload);
        return completed();
    };
    auto e = open();
    ASSERT_TRUE(e->Execute(requestFor(f, "cmd-7", f.payload), asBytes(f.payload)).ok());
    EXPECT_EQ(seen, "cmd-7 " + f.payload);
}

TEST_F(EngineTest, ResultReadsOnlyWhatTheJournalKnows) {
    auto e = open();
    Request r = requestFor(f, "cmd-1", f.payload);
    EXPECT_EQ(e->Result(r, asBytes(f.payload)).code(), "result_unavailable");
    // Only the identity and policy rows from opening are there; asking for an unknown result
    // leaves no attempt behind.
    EXPECT_EQ(rows(), 2u);
    EXPECT_EQ(runs, 0);
}

TEST_F(EngineTest, IdleMetadataRunsOnlyOnANetworkWithoutOpenAttempts) {
    auto e = open();
    int called = 0;
    auto fn = [&called] {
        ++called;
        return Status{};
    };
    EXPECT_TRUE(e->WithIdleMetadata("net-1", fn).ok());
    // A malformed network id and a missing callback are both refused without calling anything.
    EXPECT_EQ(e->WithIdleMetadata("net 1", fn).code(), "metadata_unavailable");
    EXPECT_EQ(e->WithIdleMetadata("net-1", nullptr).code(), "metadata_unavailable");
    // Leaves an attempt open on net-1. Only that network is blocked by it; net-2 stays idle.
    behaviour = [](const Command&, ByteView) { return Outcome{"unknown", "lost", std::nullopt}; };
    ASSERT_TRUE(e->Execute(requestFor(f, "cmd-1", f.payload), asBytes(f.payload)).ok());
    EXPECT_EQ(e->WithIdleMetadata("net-1", fn).code(), "metadata_unresolved_actions");
    EXPECT_TRUE(e->WithIdleMetadata("net-2", fn).ok());
    // The callback's own error comes back as it is, so a caller can tell it from a refusal by the
    // engine.
    EXPECT_EQ(e->WithIdleMetadata("net-2", [] { return Status(reject("callback_failed")); }).code(),
              "callback_failed");
    // Only the two accepted calls with fn count, the first on net-1 and the one on net-2.
    EXPECT_EQ(called, 2);
}

TEST(EngineBuild, RefusesABadContextHandlerTableOrKey) {
    ScratchDir dir;
    Fixture f;
    SecureBytes key = testsupport::deviceKey64(f);
    PolicySource source = [&f] { return velmora::Result(f.p); };
    EngineClock clock = [] { return std::int64_t{5000}; };
    Handler h = [](const Command&, ByteView) { return completed(); };
    // An empty key or source stands for the good one, so each call spells out just what it breaks.
    // Only the code is returned: a successfully built engine is destroyed at once and releases the
    // journal, and its code is the empty string.
    auto build = [&](const HandlerTable& t, ByteView k = {}, PolicySource s = {}, bool taskText = false) {
        return newEngine(dir / "ledger", kJournalKey, k.empty() ? key.view() : k, s ? s : source, clock, t,
                         taskText)
            .code();
    };
    // Called directly, because build() would replace an empty source with the good one.
    EXPECT_EQ(newEngine(dir / "ledger", kJournalKey, key, nullptr, clock, {}).code(), "invalid_engine_context");
    EXPECT_EQ(newEngine(dir / "ledger", kJournalKey, key, source, nullptr, {}).code(), "invalid_engine_context");
    // The text action is refused here only because taskText is off; the same name is accepted
    // below with the flag on.
    for (const char* bad : {"agent.text.generate", "Agent.run", "security.writer.acquire", "security.result.inspect",
                            "agent.text.stop", "agent"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(build({{bad, h}}), "invalid_handler");
    }
    EXPECT_EQ(build({{"agent.run", nullptr}}), "invalid_handler");
    EXPECT_EQ(build({{"agent.text.generate", h}}, {}, {}, true), "");
    EXPECT_EQ(build({{"security.result.read", h}}), "");

    // One byte short, 63 instead of 64.
    Bytes shortKey(key.view().begin(), key.view().end() - 1);
    EXPECT_EQ(build({}, shortKey), "invalid_signer");
    Bytes wrongHalf(key.view().begin(), key.view().end());
    // The last byte lies in the public half, so the seed now signs under a key that differs from
    // the stated one.
    wrongHalf.back() ^= 1;
    EXPECT_EQ(build({}, wrongHalf), "invalid_signer");
    // The source's own code "gone" is not passed on; the engine reports its own.
    EXPECT_EQ(build({}, {}, [] { return velmora::Result<LocalPolicy>(reject("gone")); }), "local_policy_unavailable");
    Fixture other;
    // A well-formed key, but not the one whose private half the engine holds.
    other.p.DeviceKey = other.ownerPublic();
    EXPECT_EQ(build({}, {}, [&other] { return velmora::Result(other.p); }), "device_signer_mismatch");
    // A built engine holds the journal.
    auto e = newEngine(dir / "ledger", kJournalKey, key, source, clock, {});
    ASSERT_TRUE(e.ok());
    // The engine e is still alive here, so a second one on the same ledger is refused.
    EXPECT_EQ(build({}), "journal_in_use");
}

TEST(VerifyReceiptTest, ChecksTheReceiptAnswersTheCommand) {
    Fixture f;
    // Signing directly with the device key allows bodies the engine would not issue, so the
    // context checks are tested behind a valid signature.
    Signer device = keySigner(f.deviceKey);
    Request r = f.request();
    const std::string hash = requestHash(r);
    // Agrees with f.c and the request hash in every field, so each case below breaks one thing at
    // a time.
    Receipt good{1, "receipt", "net-1", "device-1", "console-1", "cmd-1", hash, 3, completed()};
    struct Case {
        const char* name;
        std::function<void(Receipt&)> change;
        const char* code;
    };
    // Context fields must match the command, but the outcome is not judged: a state of "x" with an
    // empty code still verifies, so callers have to check it themselves.
    const Case cases[] = {
        {"good", [](Receipt&) {}, ""},
        {"revision 0", [](Receipt& b) { b.PolicyRevision = 0; }, "receipt_context_mismatch"},
        {"other device", [](Receipt& b) { b.Device = "device-2"; }, "receipt_context_mismatch"},
        {"other hash", [](Receipt& b) { b.RequestHash = Hash("x"); }, "receipt_context_mismatch"},
        {"other id", [](Receipt& b) { b.ID = "cmd-2"; }, "receipt_context_mismatch"},
        {"version 2", [](Receipt& b) { b.Version = 2; }, "receipt_context_mismatch"},
        {"outcome not examined", [](Receipt& b) { b.Outcome = Outcome{"x", "", std::nullopt}; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receipt body = good;
        c.change(body);
        Receipt out;
        EXPECT_EQ(VerifyReceipt(*SignWith(body, device), f.p.DeviceKey, f.c, hash, out).code(), c.code);
        // The output is filled even when the context is refused, so a caller must look at the
        // status before using it.
        EXPECT_EQ(out.ID, body.ID);  // decoded in both cases
        EXPECT_EQ(out.PolicyRevision, body.PolicyRevision);
        EXPECT_EQ(out.Outcome.State, body.Outcome.State);
    }
    Receipt out;
    EXPECT_EQ(VerifyReceipt(*SignWith(good, device), f.ownerPublic(), f.c, hash, out).code(), "bad_signature");
}

}  // namespace
}  // namespace velmora::security
