/*
 * Tests the evidence checks with receipts from a running engine and with variants signed again by
 * the device key. SetUp runs one task-bound acquire; the helpers derive recovery reads, receipts
 * and a continuation record from it, and the cases alter a piece and compare the returned code.
 * The tables in the first two tests hold results computed while the table is built, whereas the
 * last one holds edits that its loop applies to a fresh record.
 */
#include "security/lease_evidence.h"

#include <gtest/gtest.h>

#include "security/lease_test_support.h"

namespace velmora::security {
namespace {

using leasetest::LeaseWorld;

// A real task-bound acquire on "net-task" answered by the engine, and what a continuation
// record built from it presents.
class LeaseEvidence : public ::testing::Test {
protected:
    LeaseWorld w;
    std::string payload;
    Request acquire;
    Signed receipt;
    std::string root, actorKey, deviceKey;

    void SetUp() override {
        // The engine w.e does not exist until open has run, and Execute below needs it.
        w.open();
        // Version 2 with a fence is the form verifyContinuationLease demands. The default Writer
        // is the expected value because the network has no lease yet.
        payload = leasetest::changeJSON(2, Writer{}, 30, leasetest::fence());
        // The epoch, 1 here, has to come back in the committed writer, which is why commitEnding
        // below also uses 1.
        acquire = w.request(w.one, "net-task", "lease-1", "security.writer.acquire", 1, payload);
        auto got = w.e->Execute(acquire, asBytes(payload));
        ASSERT_TRUE(got.ok()) << got.code();
        receipt = *got;
        root = w.f.ownerPublic();
        actorKey = base64Encode(w.one.key.publicKey());
        deviceKey = w.live.DeviceKey;
    }

    // The payload of a recovery read of original.
    static std::string recoveryOf(const Request& original) {
        // verifyLeaseEvidence hashes the canonical RecoveryQuery, so the member order and spacing
        // written here must equal that output byte for byte.
        return R"({"version":1,"original":)" + json::canonical(original) + "}";
    }

    // The defaults give a read that the checks accept, so a case overrides just the argument it is
    // about. Without of, the read is of acquire.
    Request recovery(const std::string& id = "recover-1", const std::string& action = "security.result.read",
                     const std::string& resource = "project-1", const std::optional<Request>& of = std::nullopt) {
        return w.request(w.one, "net-task", id, action, 0, recoveryOf(of.value_or(acquire)), resource);
    }

    // A device receipt for the command id of a request; the outcome of the acquire unless given.
    Signed deviceReceipt(const Request& r, const std::string& id, const std::optional<Outcome>& outcome = {}) {
        // Starting from the engine's own receipt keeps the remaining fields valid. Signing again
        // with the device key keeps the signature good, so a refusal comes from the changed
        // content. The id is not taken from r: the caller must pass the one r was built with for
        // the receipt to match.
        Receipt body = w.body(receipt);
        body.ID = id;
        body.RequestHash = requestHash(r);
        if (outcome) body.Outcome = *outcome;
        return *SignWith(body, keySigner(w.f.deviceKey));
    }

    // The keys stay those of the device, the owner and console-1 whatever network or actor is
    // passed, so those two arguments can be varied alone.
    velmora::Result<Receipt> check(const Request& original, const std::string& bytes, const std::optional<Request>& via,
                                   const Signed& presented, const std::string& network = "net-task",
                                   const std::string& actor = "console-1") {
        return verifyLeaseEvidence(original, asBytes(bytes), via, presented, deviceKey, root, network, actor,
                                   actorKey);
    }

    // Task and Conversation repeat the values in leasetest::fence(), which the scope check
    // compares them with. LeaseVia stays empty, so the receipt has to answer acquire itself.
    ContinuationLease record() {
        ContinuationLease c;
        c.Version = 1;
        c.Task = "task-1";
        c.Conversation = "conv-1";
        c.ID = "cont-1";
        c.Stage = "intent";
        c.Author = "console-1";
        c.LeaseRequest = acquire;
        c.LeasePayload = payload;
        c.LeaseReceipt = receipt;
        return c;
    }

    // console-1 is the record's author and device-1 the target its lease request names. The map is
    // returned by value, so a case can erase or replace a pin freely.
    std::map<std::string, std::string> pins() const { return {{"console-1", actorKey}, {"device-1", deviceKey}}; }
};

TEST_F(LeaseEvidence, TheAcquiresOwnReceipt) {
    auto got = check(acquire, payload, std::nullopt, receipt);
    ASSERT_TRUE(got.ok()) << got.code();
    EXPECT_EQ(got->Outcome.Code, "writer_committed");
    EXPECT_EQ(got->ID, "lease-1");
    // Without a recovery read the payload is not looked at here.
    EXPECT_TRUE(check(acquire, "anything", std::nullopt, receipt).ok());
    // Nothing here reads the clock: the evidence holds long after the command expired.
    w.now = 90000;
    EXPECT_TRUE(check(acquire, payload, std::nullopt, receipt).ok());

    // A second genuine receipt from the same device, so the first case below fails on its context
    // and not on its signature. The clock now stands at 90000, still inside the local grants,
    // which run to 100000.
    auto read = w.run(w.one, "net-task", "read-1", "security.writer.read", 0, R"({"version":1})");
    ASSERT_TRUE(read.ok());
    struct Case {
        const char* name;
        velmora::Result<Receipt> got;
        const char* code;
    };
    // The signature case calls verifyLeaseEvidence directly because check has no parameter for the
    // pin; it passes the owner's key where the device's belongs.
    const Case cases[] = {
        {"a receipt for another command", check(acquire, payload, std::nullopt, *read), "receipt_context_mismatch"},
        {"another device's signature",
         verifyLeaseEvidence(acquire, asBytes(payload), std::nullopt, receipt, root, root, "net-task", "console-1",
                             actorKey),
         "bad_signature"},
        {"another network", check(acquire, payload, std::nullopt, receipt, "net-1"), "effect_grant_context"},
        {"another actor", check(acquire, payload, std::nullopt, receipt, "net-task", "console-2"),
         "effect_grant_context"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got.code(), c.code);
    }
}

TEST_F(LeaseEvidence, ARecoveryReadOfTheAcquire) {
    const Request via = recovery();
    auto good = check(acquire, payload, via, deviceReceipt(via, "recover-1"));
    ASSERT_TRUE(good.ok()) << good.code();
    EXPECT_EQ(good->ID, "recover-1");

    // Each of these reads departs from via in one respect and is later presented with a device
    // receipt made for it, so the binding check has to refuse it before the receipt is looked at.
    const Request sameID = recovery("lease-1");
    const Request otherResource = recovery("recover-1", "security.result.read", "project-2");
    const Request otherAction = recovery("recover-1", "agent.run");
    // The payload and epoch are those of acquire, but the id is lease-2, so the canonical request
    // differs and so does the hash of a read of it.
    Request other = w.request(w.one, "net-task", "lease-2", "security.writer.acquire", 1, payload);
    const Request ofAnother = recovery("recover-1", "security.result.read", "project-1", other);
    // The change is made before signing, so the read is properly signed for net-1 and fails on its
    // context; editing the finished request would spoil the signature instead.
    w.tweak = [](Grant& g, Command& c) {
        g.Network = "net-1";
        c.Network = "net-1";
    };
    const Request elsewhere = recovery();
    // Cleared so that requests built later are signed as asked.
    w.tweak = nullptr;
    struct Case {
        const char* name;
        velmora::Result<Receipt> got;
        const char* code;
    };
    // The space added to the payload leaves its JSON meaning alone but changes its hash, which is
    // what the binding compares.
    const Case cases[] = {
        {"the acquire's command id", check(acquire, payload, sameID, deviceReceipt(sameID, "lease-1")),
         "lease_recovery_binding"},
        {"another resource", check(acquire, payload, otherResource, deviceReceipt(otherResource, "recover-1")),
         "lease_recovery_binding"},
        {"another action", check(acquire, payload, otherAction, deviceReceipt(otherAction, "recover-1")),
         "lease_recovery_binding"},
        {"a read of another request", check(acquire, payload, ofAnother, deviceReceipt(ofAnother, "recover-1")),
         "lease_recovery_binding"},
        {"a payload that is not the acquire's", check(acquire, payload + " ", via, deviceReceipt(via, "recover-1")),
         "lease_recovery_binding"},
        {"the acquire's receipt with a recovery read", check(acquire, payload, via, receipt),
         "receipt_context_mismatch"},
        {"a read on another network", check(acquire, payload, elsewhere, deviceReceipt(elsewhere, "recover-1")),
         "effect_grant_context"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got.code(), c.code);
    }
}

TEST_F(LeaseEvidence, AContinuationProvesItsAuthorsBoundLease) {
    // Success shows as an empty code; the table below marks its accepted cases the same way.
    EXPECT_EQ(verifyContinuationLease(record(), root, "net-task", pins()).code(), "");
    const Request via = recovery();
    ContinuationLease recovered = record();
    // Once LeaseVia is set the receipt must answer the read, so LeaseReceipt is replaced with it;
    // the acquire's own receipt would give receipt_context_mismatch.
    recovered.LeaseVia = via;
    recovered.LeaseReceipt = deviceReceipt(via, "recover-1");
    EXPECT_EQ(verifyContinuationLease(recovered, root, "net-task", pins()).code(), "");

    // An unbound lease of another network, answered by the engine too.
    const std::string unbound = leasetest::changeJSON(1, Writer{}, 30);
    // It serves twice: its receipt is the one for another command in the table, and the whole
    // lease makes up the last record of this test.
    Request plain = w.request(w.one, "net-1", "lease-9", "security.writer.acquire", 1, unbound);
    auto plainReceipt = w.e->Execute(plain, asBytes(unbound));
    ASSERT_TRUE(plainReceipt.ok()) << plainReceipt.code();

    // The acquire was issued at 5000 for 30 s and expires at 5030: its lease may end in [5030, 5060).
    auto commitEnding = [](std::int64_t expires) {
        // Subject, epoch and fence match the record, leaving the end of the lease as the one thing
        // that decides the case.
        return Outcome{"completed", "writer_committed",
                       toBytes(json::canonical(
                           TaskWriterCommit{Writer{"console-1", 1, expires}, leasetest::fence()}))};
    };
    using Edit = std::function<void(ContinuationLease&, std::map<std::string, std::string>&)>;
    struct Case {
        const char* name;
        Edit edit;
        const char* code;
    };
    const Case cases[] = {
        {"stage unknown", [](auto& c, auto&) { c.Stage = "done"; }, "continuation_record_invalid"},
        {"version 2", [](auto& c, auto&) { c.Version = 2; }, "continuation_record_invalid"},
        {"id not an identifier", [](auto& c, auto&) { c.ID = "cont 1"; }, "continuation_record_invalid"},
        {"the receiver not pinned", [](auto&, auto& p) { p.erase("device-1"); }, "continuation_receiver_not_pinned"},
        {"the receiver pinned badly", [](auto&, auto& p) { p["device-1"] = base64Encode(Bytes(31, 1)); },
         "continuation_receiver_not_pinned"},
        {"another task", [](auto& c, auto&) { c.Task = "task-2"; }, "continuation_scope_mismatch"},
        {"another conversation", [](auto& c, auto&) { c.Conversation = "conv-2"; }, "continuation_scope_mismatch"},
        {"a payload that was not signed", [](auto& c, auto&) { c.LeasePayload += " "; },
         "continuation_lease_invalid"},
        {"a receipt that is not a commit",
         [&](auto& c, auto&) {
             // The id and request hash still match acquire, so VerifyReceipt passes and the
             // refusal comes from the outcome.
             c.LeaseReceipt = deviceReceipt(acquire, "lease-1", Outcome{"failed", "writer_busy", std::nullopt});
         },
         "continuation_lease_receipt_invalid"},
        {"a lease ending at issued + ttl", [&](auto& c, auto&) {
             c.LeaseReceipt = deviceReceipt(acquire, "lease-1", commitEnding(5030));
         }, ""},
        {"a lease ending a second earlier", [&](auto& c, auto&) {
             // 5029 is one below 5000 + 30, while 5030 in the case above meets the inclusive lower
             // bound exactly.
             c.LeaseReceipt = deviceReceipt(acquire, "lease-1", commitEnding(5029));
         }, "continuation_lease_receipt_invalid"},
        {"a lease ending a second before expires + ttl", [&](auto& c, auto&) {
             c.LeaseReceipt = deviceReceipt(acquire, "lease-1", commitEnding(5059));
         }, ""},
        {"a lease ending at expires + ttl", [&](auto& c, auto&) {
             // The upper bound is strict: 5030 + 30 = 5060 is refused, where 5059 was accepted.
             c.LeaseReceipt = deviceReceipt(acquire, "lease-1", commitEnding(5060));
         }, "continuation_lease_receipt_invalid"},
        {"a commit of another fence",
         [&](auto& c, auto&) {
             // This fence differs from the signed one in Attempt alone, so it is the comparison of
             // fence hashes that catches it.
             c.LeaseReceipt = deviceReceipt(
                 acquire, "lease-1",
                 Outcome{"completed", "writer_committed",
                         toBytes(json::canonical(TaskWriterCommit{Writer{"console-1", 1, 5030},
                                                                  leasetest::fence("attempt-2")}))});
         },
         "continuation_lease_receipt_invalid"},
        {"a receipt for another command", [&](auto& c, auto&) { c.LeaseReceipt = *plainReceipt; },
         "receipt_context_mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContinuationLease r = record();
        // Record and pins are built anew for each case, so an erased pin or a swapped receipt does
        // not reach the next one.
        auto p = pins();
        c.edit(r, p);
        EXPECT_EQ(verifyContinuationLease(r, root, "net-task", p).code(), c.code);
    }
    // The unbound lease's own record reaches the lease checks on its network.
    ContinuationLease onNet1 = record();
    onNet1.LeaseRequest = plain;
    onNet1.LeasePayload = unbound;
    onNet1.LeaseReceipt = *plainReceipt;
    // The payload is version 1 without a fence, so it is refused before the task scope or the
    // receipt is examined. The network passed is net-1 because the request was signed for it.
    EXPECT_EQ(verifyContinuationLease(onNet1, root, "net-1", pins()).code(), "continuation_lease_invalid");
}

}  // namespace
}  // namespace velmora::security
