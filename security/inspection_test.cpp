#include "security/inspection.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "base/crypto/base64.h"
#include "base/crypto/hash.h"
#include "security/engine.h"
#include "security/testsupport/request_fixture.h"

namespace velmora::security {
namespace {

using testsupport::Fixture;
using testsupport::keyFrom;

// An original command of the fixture, asked about long after its window by an inspector subject
// of the same network, and the device's receipt answering the query.
struct InspectionWorld {
    Fixture f;  // the original: agent.run on net-1 by console-1
    Ed25519Key inspectorKey = keyFrom(0x55);
    Ed25519Key ownerKey = f.ownerKey;
    Ed25519Key deviceKey = f.deviceKey;
    Grant qg;
    Command qc;
    Request original = f.request();
    Outcome outcome{"completed", "done", toBytes("result")};

    InspectionWorld() {
        qg = f.g;
        qg.ID = "grant-9";
        qg.Subject = "console-9";
        qg.SubjectKey = base64Encode(inspectorKey.publicKey());
        qg.Actions = {"security.result.inspect", "security.result.read"};
        qg.NotBefore = 1000;
        qg.Expires = 900000;
        qc = f.c;
        qc.ID = "inspect-1";
        qc.Subject = "console-9";
        qc.GrantID = "grant-9";
        qc.Action = "security.result.inspect";
        qc.Issued = 500000;
        qc.Expires = 500030;
    }

    std::string payload() const { return json::canonical(RecoveryQuery{1, original}); }

    Request query(const std::string& body) {
        qc.PayloadHash = Hash(body);
        return Request{*SignWith(qg, keySigner(ownerKey)), *SignWith(qc, keySigner(inspectorKey))};
    }

    Signed receiptFor(const Request& q, const std::function<void(Receipt&)>& tweak = {}) {
        Receipt r{1, "receipt", qc.Network, qc.Target, qc.Subject, qc.ID, requestHash(q), 3, outcome};
        if (tweak) tweak(r);
        return *SignWith(r, keySigner(deviceKey));
    }

    std::string owner() const { return base64Encode(f.ownerKey.publicKey()); }
    std::string device() const { return base64Encode(f.deviceKey.publicKey()); }
    std::string inspector() const { return base64Encode(inspectorKey.publicKey()); }
};

class InspectionTest : public ::testing::Test, public InspectionWorld {};

TEST_F(InspectionTest, AQuerySignedUnderTheOwnerGivesTheOriginalsView) {
    const std::string body = payload();
    const Request q = query(body);
    ASSERT_TRUE(inspectionQuery(q, asBytes(body), original, owner(), "net-1", "console-9", inspector()).ok());

    auto view = VerifyInspection(receiptFor(q), device(), owner(), q, asBytes(body), original);
    ASSERT_TRUE(view.ok()) << view.code();
    EXPECT_EQ(view->Version, 1);
    EXPECT_EQ(view->Network, "net-1");
    EXPECT_EQ(view->Receiver, "device-1");
    EXPECT_EQ(view->Inspector, "console-9");
    EXPECT_EQ(view->QueryID, "inspect-1");
    EXPECT_EQ(view->QueryHash, requestHash(q));
    EXPECT_EQ(view->OriginalSubject, "console-1");
    EXPECT_EQ(view->OriginalID, "cmd-1");
    EXPECT_EQ(view->OriginalHash, requestHash(original));
    EXPECT_EQ(view->State, "completed");
    EXPECT_EQ(view->Code, "done");
    EXPECT_EQ(view->PayloadHash, Hash(std::string("result")));
    EXPECT_EQ(view->PayloadSize, 6);
    EXPECT_TRUE(view->ReceiptVerified);
    EXPECT_FALSE(view->NeedsReceiverCheck);
    EXPECT_TRUE(view->ContextOnly);
    EXPECT_FALSE(view->CanRetry || view->CurrentStateVerified || view->ExecutionAuthorized ||
                 view->EffectHistoryComplete);
    EXPECT_EQ(json::canonical(*view).rfind(R"({"version":1,"network":"net-1","receiver":"device-1","inspector")", 0),
              0u);
}

TEST_F(InspectionTest, AnUnknownOutcomeNeedsAReceiverCheck) {
    outcome = Outcome{"unknown", "unconfirmed_previous_dispatch", std::nullopt};
    const std::string body = payload();
    const Request q = query(body);
    auto view = VerifyInspection(receiptFor(q), device(), owner(), q, asBytes(body), original);
    ASSERT_TRUE(view.ok()) << view.code();
    EXPECT_TRUE(view->NeedsReceiverCheck);
    EXPECT_EQ(view->PayloadHash, Hash(std::string()));
    EXPECT_EQ(view->PayloadSize, 0);
}

TEST_F(InspectionTest, TamperedOrForeignInspectionsAreRefused) {
    struct Case {
        const char* name;
        // Changes the world before the query is signed.
        std::function<void(InspectionWorld&)> before;
        // Changes the signed query, the payload, the receipt or the original afterwards.
        std::function<void(InspectionWorld&, Request&, std::string&, Signed&)> after;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"query command altered after signing", {},
         [](InspectionWorld&, Request& q, std::string&, Signed&) {
             std::string body = toText(*Decode(q.Command.Body, -1));
             body.replace(body.find("inspect-1"), 9, "inspect-2");
             q.Command.Body = base64Encode(body);
         },
         "bad_signature"},
        {"query grant of a foreign owner", [](InspectionWorld& t) { t.ownerKey = keyFrom(0x66); }, {},
         "bad_signature"},
        {"receipt of a foreign device", [](InspectionWorld& t) { t.deviceKey = keyFrom(0x77); }, {}, "bad_signature"},
        {"receipt answering another request", {},
         [](InspectionWorld&, Request&, std::string&, Signed& r) {
             Receipt body = *json::strictRead<Receipt>(asText(*Decode(r.Body, -1)));
             body.RequestHash = Hash(std::string("another"));
             r = *SignWith(body, keySigner(keyFrom(0x33)));
         },
         "receipt_context_mismatch"},
        {"not an inspect command", [](InspectionWorld& t) { t.qc.Action = "security.result.read"; }, {},
         "inspection_action_denied"},
        {"payload naming another original", {},
         [](InspectionWorld& t, Request&, std::string&, Signed&) {
             t.f.c.ID = "cmd-2";
             t.original = t.f.request();
         },
         "inspection_original_mismatch"},
        {"payload of 65,537 bytes", {},
         [](InspectionWorld&, Request&, std::string& p, Signed&) { p = std::string(65537, ' '); },
         "inspection_original_mismatch"},
        {"payload of version 2", {},
         [](InspectionWorld& t, Request&, std::string& p, Signed&) {
             p = json::canonical(RecoveryQuery{2, t.original});
         },
         "inspection_original_mismatch"},
        {"payload other than the signed bytes", {},
         [](InspectionWorld&, Request&, std::string& p, Signed&) { p = " " + p; }, "inspection_original_mismatch"},
        {"original with the query's id", [](InspectionWorld& t) { t.qc.ID = "cmd-1"; }, {},
         "recovery_original_denied"},
        {"outcome state out of shape", [](InspectionWorld& t) { t.outcome.State = "maybe"; }, {},
         "invalid_inspection_outcome"},
        {"outcome with an empty code", [](InspectionWorld& t) { t.outcome.Code = ""; }, {},
         "invalid_inspection_outcome"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InspectionWorld t;
        if (c.before) c.before(t);
        std::string body = t.payload();
        Request q = t.query(body);
        Signed receipt = t.receiptFor(q);
        if (c.after) c.after(t, q, body, receipt);
        auto view = VerifyInspection(receipt, t.device(), t.owner(), q, asBytes(body), t.original);
        EXPECT_EQ(view.code(), c.code);
    }
}

TEST_F(InspectionTest, AQueryMustComeFromTheNamedAuthorAndKey) {
    const std::string body = payload();
    const Request q = query(body);
    EXPECT_EQ(inspectionQuery(q, asBytes(body), original, owner(), "net-1", "console-1", inspector()).code(),
              "effect_grant_context");
    EXPECT_EQ(inspectionQuery(q, asBytes(body), original, owner(), "net-2", "console-9", inspector()).code(),
              "effect_grant_context");
    EXPECT_EQ(inspectionQuery(q, asBytes(body), original, base64Encode(keyFrom(0x66).publicKey()), "net-1",
                              "console-9", inspector())
                  .code(),
              "bad_signature");
    Fixture moved;
    moved.c.ID = "cmd-7";
    EXPECT_EQ(inspectionQuery(q, asBytes(body), moved.request(), owner(), "net-1", "console-9", inspector()).code(),
              "inspection_original_mismatch");
}

// The command that refers to an original: only its network, id, subject, target, action and
// resource count.
Command current(const std::string& action, const std::string& subject) {
    Command c;
    c.Network = "net-1";
    c.ID = "later-1";
    c.Subject = subject;
    c.Target = "device-1";
    c.Action = action;
    c.Resource = "project-1";
    return c;
}

TEST(ArchivedRequest, ReopensAnOriginalLongAfterItsWindow) {
    Fixture f;
    const Request r = f.request();
    auto v = archivedRequest(r, f.p, current("security.result.read", "console-1"));
    ASSERT_TRUE(v.ok()) << v.code();
    EXPECT_EQ(v->Command.ID, "cmd-1");
    EXPECT_EQ(v->RequestHash, requestHash(r));
    EXPECT_TRUE(v->PolicyHash.empty());
}

TEST(ArchivedRequest, Refusals) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> original;
        Command current;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"network not in the policy", {},
         [] {
             Command c = current("security.result.read", "console-1");
             c.Network = "net-9";
             return c;
         }(),
         "recovery_network_denied"},
        {"window of 61 seconds", [](Fixture& f) { f.c.Expires = f.c.Issued + 61; },
         current("security.result.read", "console-1"), "recovery_original_denied"},
        {"same id as the current command", [](Fixture& f) { f.c.ID = "later-1"; },
         current("security.result.read", "console-1"), "recovery_original_denied"},
        {"original is itself a result read",
         [](Fixture& f) {
             f.g.Actions = {"agent.run", "security.result.read"};
             f.c.Action = "security.result.read";
         },
         current("security.result.read", "console-1"), "recovery_original_denied"},
        {"another subject outside an inspection", {}, current("security.result.read", "console-2"),
         "recovery_original_denied"},
        {"another resource", {},
         [] {
             Command c = current("security.result.read", "console-1");
             c.Resource = "project-2";
             return c;
         }(),
         "recovery_original_denied"},
        {"another target", {},
         [] {
             Command c = current("security.result.read", "console-1");
             c.Target = "device-2";
             return c;
         }(),
         "recovery_original_denied"},
        {"an inspection from another subject passes", {}, current("security.result.inspect", "console-2"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.original) c.original(f);
        EXPECT_EQ(archivedRequest(f.request(), f.p, c.current).code(), c.code);
    }
}

}  // namespace
}  // namespace velmora::security
