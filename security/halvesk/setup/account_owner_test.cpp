// The account owner's operations on a profile made by first setup, through the line session.
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "security/halvesk/setup/owner_fixture.h"

namespace velmora::halvesk {
namespace {

using json::Json;
using testing::kAccount;
using testing::kNameHash;
using testing::OwnerTest;
using testing::readAllText;
using testing::request;

// Has the right form for a name hash but belongs to another name, so it gets past the format check
// and fails on the binding.
const std::string kOtherName = Hash(std::string("someone-else"));

TEST_F(OwnerTest, AFreshProfileIsUnboundAndEligible) {
    Json r = call(request("account.owner.status"));
    // The whole object is compared, so an additional key fails as well as a missing one. An
    // unbound profile reports neither a request id nor a network.
    EXPECT_EQ(r, (Json{{"allowed", true},
                       {"audience", testing::kAudience},
                       {"device", "device-1"},
                       {"eligible", true},
                       {"execution_authorized", false},
                       {"phase", "unbound"}}));
}

TEST_F(OwnerTest, AnInstallationThatKeptStateIsNoLongerEligible) {
    for (const char* entry : {"invitations", "memory-v1", "peer-join-v1"}) {
        // An empty directory is enough to count as kept state. It is removed at the end of each
        // round, so every entry is tested alone.
        ASSERT_EQ(::mkdir(path(entry).c_str(), 0700), 0);
        // The default is the opposite of the expected value, so a reply without the key fails too.
        // Status still answers here, while prepare is refused.
        EXPECT_EQ(call(request("account.owner.status")).value("eligible", true), false) << entry;
        EXPECT_EQ(code(prepare()), "account_owner_installation_used") << entry;
        ASSERT_EQ(::rmdir(path(entry).c_str()), 0);
    }
    EXPECT_EQ(call(request("account.owner.status")).value("eligible", false), true);
}

TEST_F(OwnerTest, PrepareIsRepeatableAndPinsOneName) {
    Json first = prepare();
    ASSERT_EQ(first.value("allowed", false), true) << first.dump();
    const std::string id = first.value("request_id", "");
    EXPECT_TRUE(std::regex_match(id, std::regex("owner-[0-9a-f]{48}"))) << id;
    EXPECT_EQ(first.value("phase", ""), "prepared");
    // The default of ? tells a missing key from the empty network that a prepared record has to
    // report.
    EXPECT_EQ(first.value("network", "?"), "");
    EXPECT_EQ(first.value("name_hash", ""), kNameHash);
    // The same name gives back the same record with its id, which lets a caller repeat a prepare
    // whose reply was lost. A different name is refused until the record is aborted.
    EXPECT_EQ(prepare(), first);
    EXPECT_EQ(code(prepare(kOtherName)), "account_owner_already_prepared");
    EXPECT_EQ(call(request("account.owner.status")), first);

    Json aborted = call(request("account.owner.abort", id, kNameHash));
    EXPECT_EQ(aborted.value("phase", ""), "aborted");
    Json again = prepare(kOtherName);
    EXPECT_EQ(again.value("phase", ""), "prepared");
    EXPECT_NE(again.value("request_id", ""), id);
    // The aborted id no longer fits the record, which now belongs to the second request.
    EXPECT_EQ(code(call(request("account.owner.abort", id, kNameHash))), "account_owner_request_binding");
}

TEST_F(OwnerTest, TheRoadMovesThePolicyToTheAccountNetworkAndOpensItsMemory) {
    const std::string before = readAllText(path("policy.json"));
    const std::string id = prepare().value("request_id", "");
    // Activation needs a completed commit; a prepared record is not enough.
    EXPECT_EQ(code(activate(id)), "account_memory_owner_required");

    Json done = commit(id);
    ASSERT_EQ(done.value("allowed", false), true) << done.dump();
    EXPECT_EQ(done.value("phase", ""), "completed");
    EXPECT_EQ(done.value("network", ""), kAccount);
    security::LocalPolicy p = storedPolicy();
    EXPECT_EQ(p.Revision, 2u);
    ASSERT_EQ(p.Networks.size(), 2u);
    // The account network is a copy of the installation network, which stays in the policy. The
    // comparison with the policy read before the commit then shows that the shared content did not
    // change on the way.
    EXPECT_EQ(json::canonical(p.Networks.at(kAccount)), json::canonical(p.Networks.at(testing::kInstallation)));
    security::LocalPolicy old;
    ASSERT_TRUE(json::Strict(before, old).ok());
    EXPECT_EQ(json::canonical(p.Networks.at(kAccount)), json::canonical(old.Networks.at(testing::kInstallation)));

    // Repeats write nothing; another network or an abort is refused.
    const std::string after = readAllText(path("policy.json"));
    const std::string record = readAllText(path("account-owner.enc"));
    EXPECT_EQ(commit(id), done);
    // Equal bytes show that neither the sealed record nor the policy was written again.
    EXPECT_EQ(readAllText(path("account-owner.enc")), record);
    EXPECT_EQ(readAllText(path("policy.json")), after);
    EXPECT_EQ(code(commit(id, "network-78")), "account_owner_network_changed");
    EXPECT_EQ(code(call(request("account.owner.abort", id, kNameHash))), "account_owner_abort_denied");
    // After completion, preparing the same name reports the finished binding instead of starting a
    // new one.
    EXPECT_EQ(prepare(), done);
    EXPECT_EQ(code(prepare(kOtherName)), "account_owner_already_prepared");

    // The installation network is in the policy too, but memory opens just for the account network
    // that was committed.
    EXPECT_EQ(code(activate(id, testing::kInstallation)), "account_memory_owner_required");
    Json active = activate(id);
    ASSERT_EQ(active.value("memory_ready", false), true) << active.dump();
    const std::string agent = active.value("agent", "");
    EXPECT_TRUE(std::regex_match(agent, std::regex("agent-[0-9a-f]{32}"))) << agent;
    // A second activation finds the same agent, and the record stays as the commit left it.
    EXPECT_EQ(activate(id).value("agent", ""), agent);
    EXPECT_EQ(readAllText(path("account-owner.enc")), record);

    // The binding survives the server: reopened, it reports the same.
    open();
    EXPECT_EQ(call(request("account.owner.status")), done);
    EXPECT_EQ(activate(id).value("agent", ""), agent);
}

TEST_F(OwnerTest, RequestsCarryOnlyTheirFields) {
    const std::string id = prepare().value("request_id", "");
    struct Case {
        const char* name;
        Json line;
        const char* code;
    };
    // The request builder has no argument for a peer, so the field is added by hand.
    Json withPeer = request("account.owner.prepare", "", kNameHash);
    withPeer["peer"] = "device-2";
    // Each case breaks one rule, and the code shows which check answered. The upper-case hash has
    // the full 64 characters, so its letter case is what is refused. Network numbers must not be
    // 0, start with a zero or reach 2^53, which is 9007199254740992.
    const Case cases[] = {
        {"status with a key", request("account.owner.status", "k"), "account_owner_fields"},
        {"status with a network", request("account.owner.status", "", "", kAccount), "account_owner_fields"},
        {"prepare with a key", request("account.owner.prepare", id, kNameHash), "account_owner_fields"},
        {"prepare with a network", request("account.owner.prepare", "", kNameHash, kAccount),
         "account_owner_fields"},
        {"another field", withPeer, "account_owner_fields"},
        {"upper-case name hash", request("account.owner.commit", id, std::string(64, 'A'), kAccount),
         "account_owner_name_binding"},
        {"short name hash", request("account.owner.prepare", "", "abc"), "account_owner_name_binding"},
        {"another request id", request("account.owner.commit", "owner-x", kNameHash, kAccount),
         "account_owner_request_binding"},
        {"another name", request("account.owner.commit", id, kOtherName, kAccount),
         "account_owner_request_binding"},
        {"abort with a network", request("account.owner.abort", id, kNameHash, kAccount),
         "account_owner_abort_denied"},
        {"network-0", request("account.owner.commit", id, kNameHash, "network-0"), "account_owner_operation"},
        {"leading zero", request("account.owner.commit", id, kNameHash, "network-01"), "account_owner_operation"},
        {"2^53", request("account.owner.commit", id, kNameHash, "network-9007199254740992"),
         "account_owner_operation"},
        {"installation network", request("account.owner.commit", id, kNameHash, testing::kInstallation),
         "account_owner_operation"},
    };
    for (const auto& c : cases) EXPECT_EQ(code(call(c.line)), c.code) << c.name;
    // None of the refused requests moved the record out of its prepared phase.
    EXPECT_EQ(call(request("account.owner.status")).value("phase", ""), "prepared");
    // 2^53 - 1 is accepted, which puts the limit exactly between this number and the refused one
    // above.
    EXPECT_EQ(commit(id, "network-9007199254740991").value("phase", ""), "completed");
}

TEST_F(OwnerTest, WithoutARecordOnlyStatusAndPrepareAnswer) {
    // The ids are made up, but the requests are otherwise well formed, so the missing record is
    // what makes them fail.
    EXPECT_EQ(code(commit("owner-1")), "internal_error");
    EXPECT_EQ(code(activate("owner-1")), "internal_error");
    EXPECT_EQ(code(call(request("account.owner.abort", "owner-1", kNameHash))), "internal_error");
}

TEST_F(OwnerTest, TheRecordIsBoundToTheOrigin) {
    const std::string id = prepare().value("request_id", "");
    // This is a valid origin, just not the one the record was made for, so the record is what gets
    // refused.
    testing::writeText(path("session-origin.json"), "{\"audience\":\"https://other.example.test/\"}");
    EXPECT_EQ(code(call(request("account.owner.status"))), "account_owner_record_corrupt");
    EXPECT_EQ(code(commit(id)), "account_owner_record_corrupt");
    // An audience with a path is not accepted as an origin at all, which gives a different code
    // from a record that does not match.
    testing::writeText(path("session-origin.json"), "{\"audience\":\"https://other.example.test/x\"}");
    EXPECT_EQ(code(call(request("account.owner.status"))), "account_owner_origin");
    // The content is right again, but a file readable by group and others is refused.
    testing::writeText(path("session-origin.json"), "{\"audience\":\"" + testing::kAudience + "\"}", 0644);
    EXPECT_EQ(code(call(request("account.owner.status"))), "account_owner_origin");
    testing::writeText(path("session-origin.json"), "{\"audience\":\"" + testing::kAudience + "\"}");
    // With the original file back the same request id is reported, so the failed calls did not
    // damage the record.
    EXPECT_EQ(call(request("account.owner.status")).value("request_id", ""), id);

    // A record sealed for this profile does not open when its bytes change.
    std::string sealed = readAllText(path("account-owner.enc"));
    Json vault = Json::parse(sealed);
    std::string data = vault["data"];
    // Guarantees a real change: an A becomes B and anything else becomes A.
    data[0] = data[0] == 'A' ? 'B' : 'A';
    vault["data"] = data;
    testing::writeText(path("account-owner.enc"), vault.dump());
    EXPECT_EQ(code(call(request("account.owner.status"))), "account_owner_record_corrupt");
}

TEST_F(OwnerTest, ALeftoverTwinBlocksEveryOperation) {
    const std::string id = prepare().value("request_id", "");
    testing::writeText(path("account-owner.enc.new"), "{}");
    // The twin makes the state unclear, so even status is refused until it is gone. The lines are
    // otherwise valid at this point, so each refusal is due to the leftover file.
    for (const Json& line : {request("account.owner.status"), request("account.owner.prepare", "", kNameHash),
                             request("account.owner.commit", id, kNameHash, kAccount),
                             request("account.owner.abort", id, kNameHash),
                             request("account.owner.activate", id, kNameHash, kAccount)})
        EXPECT_EQ(code(call(line)), "account_owner_recovery_required") << line.dump();
    ASSERT_EQ(::unlink(path("account-owner.enc.new").c_str()), 0);
    // The prepared record came through the refusals intact and can still be committed.
    EXPECT_EQ(commit(id).value("phase", ""), "completed");
}

// A memory service that answers with a configuration of the test's choice.
class ScriptedMemory final : public broker::AccountMemory {
public:
    // The test sets these two between calls. openMemory returns a copy of the current config, so a
    // change shows at the next activation.
    broker::AccountMemoryConfig config;
    Status headsResult;
    int initialized = 0;
    Status initializeMemory(const std::string&) override {
        ++initialized;
        return {};
    }
    Result<broker::AccountMemoryConfig> openMemory(const std::string&) override { return config; }
    Status heads(const std::string&) override { return headsResult; }
};

TEST_F(OwnerTest, ActivateRequiresMemoryOwnedByThisDeviceAndOwner) {
    // The test keeps its own pointer to the object the server uses, so it can change the answers
    // without reopening.
    auto memory = std::make_shared<ScriptedMemory>();
    open({.step = {}, .memory = memory});
    const std::string id = prepare().value("request_id", "");
    ASSERT_EQ(commit(id).value("phase", ""), "completed");
    const security::LocalPolicy p = storedPolicy();
    // A writable configuration that pins this device to the policy's own device key and names the
    // owner key of the account network. The cases below each depart from it in one point.
    const broker::AccountMemoryConfig good{false, {{"device-1", p.DeviceKey}}, p.Networks.at(kAccount).OwnerKey,
                                           "agent-00112233445566778899aabbccddeeff"};
    struct Case {
        const char* name;
        std::function<void(broker::AccountMemoryConfig&, Status&)> change;
        const char* code;
    };
    const Case cases[] = {
        {"as configured", [](auto&, auto&) {}, "<allowed>"},
        {"read-only", [](auto& c, auto&) { c.ReadOnly = true; }, "account_memory_owner_changed"},
        {"pinned to another key", [](auto& c, auto&) { c.Pins["device-1"] = "AAAA"; },
         "account_memory_owner_changed"},
        {"not pinned", [](auto& c, auto&) { c.Pins.clear(); }, "account_memory_owner_changed"},
        {"another owner", [](auto& c, auto&) { c.OwnerKey = "AAAA"; }, "account_memory_owner_changed"},
        {"unusable store", [](auto&, auto& h) { h = reject("memory_unavailable"); }, "memory_unavailable"},
    };
    for (const auto& c : cases) {
        // Both answers are reset before the change is applied, so no case inherits the fault of
        // the one before.
        memory->config = good;
        memory->headsResult = {};
        c.change(memory->config, memory->headsResult);
        Json r = activate(id);
        // An allowed reply has no error code and shows up as <allowed>. The error from heads is
        // passed on as it is, while the wrong configurations share one code.
        EXPECT_EQ(code(r), c.code) << c.name;
    }
    EXPECT_EQ(activate(id).value("agent", ""), "");  // the last case stays refused
}

TEST_F(OwnerTest, AMovedPolicyIsNeitherFreshNorBound) {
    const std::string id = prepare().value("request_id", "");
    ASSERT_EQ(commit(id).value("phase", ""), "completed");
    // A second profile's view: the policy of another device under this record.
    security::LocalPolicy p = storedPolicy();
    // A newly generated key replaces the owner key of the account network alone. The policy keeps
    // its form and its revision, so the difference can be found only by comparing its content with
    // the record.
    p.Networks.at(kAccount).OwnerKey = base64Encode(Ed25519Key::generate().publicKey());
    ASSERT_TRUE(privateJSON(path("policy.json"), p).ok());
    // The record says completed, and a repeated commit would normally return the finished binding;
    // the changed owner key has to be noticed before that.
    EXPECT_EQ(code(commit(id)), "account_owner_network_changed");
    EXPECT_EQ(code(activate(id)), "account_owner_network_changed");
}

}  // namespace
}  // namespace velmora::halvesk
