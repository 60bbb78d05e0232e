/*
 * Checks which profile folders open, what the engine is given, and how a server closes and rereads
 * its policy. The Open cases go through the two public ways in on a folder on disk, with engine
 * and memory services faked by Opened, and mostly compare error codes. The remaining cases use
 * ServerFixture, which calls assemble directly and so skips the credential file checks. A context
 * captured in Opened is the sign that an open got as far as the engine.
 */
#include "security/broker/server.h"

#include <gtest/gtest.h>

#include <set>

#include "security/broker/server_fixture.h"
#include "security/halvesk/credential_binding.h"
#include "security/halvesk/profile_fixture.h"

namespace velmora::broker {
namespace {

using halvesk::kCredentialsFile;
using halvesk::kReferenceFile;

// What the engine factory was given, and the calls made on close.
struct Opened {
    testing::CallLog log;
    // Stays empty until the factory succeeds, so a test can show that a refused open made no
    // engine.
    std::optional<EngineContext> context;
    bool failEngine = false;

    Providers providers() {
        Providers p = defaultProviders([this](EngineContext c) -> velmora::Result<std::unique_ptr<CommandEngine>> {
            if (failEngine) return reject("journal_in_use");
            // Copied before the move below, so the test can inspect the context while the fake
            // engine owns its own.
            context = c;
            return std::unique_ptr<CommandEngine>(std::make_unique<testing::FakeEngine>(std::move(c), log));
        });
        p.Memory = [this](Server&) { return std::make_unique<testing::FakeMemory>(log); };
        return p;
    }
};

class Open : public halvesk::testing::ProfileTest {
protected:
    Opened opened;

    void writePlain(const halvesk::Credentials& c) { halvesk::testing::writeText(path(kCredentialsFile), json::canonical(c)); }
    // A failed ASSERT leaves this helper but not the test that called it, so the test would go on
    // without a reference.
    void pinReference() {
        auto ref = halvesk::ReferenceForCredentials(policy_, keys_.credentials());
        ASSERT_TRUE(ref) << ref.code();
        ASSERT_TRUE(halvesk::commitCredentialReference(dir_, *ref));
    }
    // Returns the error code, which is empty on success. The server is a temporary here and is
    // closed again before the caller sees the code.
    std::string openPlain() { return Server::Open(dir_, opened.providers()).code(); }
    std::string openProtected(const halvesk::Credentials& c) {
        return Server::OpenWithCredentials(dir_, c, opened.providers()).code();
    }
};

TEST_F(Open, PlainProfileWiresTheEngine) {
    writePlain(keys_.credentials());
    auto server = Server::Open(dir_, opened.providers());
    ASSERT_TRUE(server) << server.code();
    ASSERT_TRUE(opened.context);
    const EngineContext& c = *opened.context;
    EXPECT_EQ(c.Ledger, dir_ + "/ledger");
    EXPECT_EQ(c.JournalKey.size(), 32u);
    EXPECT_EQ(c.DeviceKey.size(), 64u);
    std::vector<std::string> actions;
    for (const auto& [action, handler] : c.Handlers) actions.push_back(action);
    // The comparison depends on order as well as content, so the table must iterate in the order
    // of PermissionActions.
    EXPECT_EQ(actions, PermissionActions());
    auto live = c.Source();
    ASSERT_TRUE(live) << live.code();
    EXPECT_EQ(live->Device, "device-1");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // The two clock readings are taken at different moments and one is cut to whole seconds, hence
    // the tolerance.
    EXPECT_NEAR(static_cast<double>(c.Clock()), static_cast<double>(now), 2.0);
}

TEST_F(Open, ProtectedProfileWithItsPinnedKeys) {
    pinReference();
    auto server = Server::OpenWithCredentials(dir_, keys_.credentials(), opened.providers());
    ASSERT_TRUE(server) << server.code();
    EXPECT_EQ((*server)->policyLocked().Device, "device-1");
}

TEST_F(Open, CredentialFilesDecideTheMode) {
    writePlain(keys_.credentials());
    pinReference();
    // With both files present neither mode works, and each is stopped by a different check: the
    // plain open by the reference, the protected one by the plain keys.
    EXPECT_EQ(openPlain(), "protected_credentials_require_vault");
    EXPECT_EQ(openProtected(keys_.credentials()), "protected_credentials_plaintext_conflict");
}

TEST_F(Open, PendingReferenceBlocksBothModes) {
    writePlain(keys_.credentials());
    // The mere presence of the pending file counts; its content is not read.
    halvesk::testing::writeText(path(std::string(kReferenceFile) + ".new"), "{}");
    EXPECT_EQ(openPlain(), "protected_credentials_reference_pending");
    // Without this the protected open would fail earlier, on the plain keys, and not reach the
    // pending check.
    std::filesystem::remove(path(kCredentialsFile));
    EXPECT_EQ(openProtected(keys_.credentials()), "protected_credentials_reference_pending");
}

TEST_F(Open, ProtectedReferenceChecks) {
    EXPECT_EQ(openProtected(keys_.credentials()), "protected_credentials_reference_missing");
    // The field "extra" is unknown to the reference type, which strict parsing refuses.
    halvesk::testing::writeText(path(kReferenceFile), R"({"version":1,"kind":"os-vault-v1","extra":1})");
    EXPECT_EQ(openProtected(keys_.credentials()), "protected_credentials_reference_invalid");
    std::filesystem::remove(path(kReferenceFile));
    pinReference();
    halvesk::Credentials other = keys_.credentials();
    // Just the journal key differs, so the refusal must come from comparing references and not
    // from the device identity check.
    other.Journal = base64Encode(Bytes(32, 1));
    EXPECT_EQ(openProtected(other), "protected_credentials_reference_conflict");
    EXPECT_FALSE(opened.context) << "an engine was made for a refused open";
}

TEST_F(Open, PlainKeysOfAnotherDeviceAreRefused) {
    halvesk::Credentials other = keys_.credentials();
    // A well-formed key, so it fails for belonging to another device and not for its encoding. The
    // test leaves the exact code open.
    other.Device = halvesk::testing::privateKeyText(Ed25519Key::generate());
    writePlain(other);
    EXPECT_FALSE(openPlain().empty());
    EXPECT_FALSE(opened.context);
}

TEST_F(Open, EngineFailureHandsOutNoServer) {
    writePlain(keys_.credentials());
    opened.failEngine = true;
    // The factory's own code must come out of Open unchanged.
    EXPECT_EQ(openPlain(), "journal_in_use");
}

TEST_F(Open, InvalidPolicyFailsTheOpen) {
    writePlain(keys_.credentials());
    auto p = policy_;
    // The right side is evaluated first, so begin() still yields the valid network and not the new
    // entry. The copied content is valid, leaving the name as the sole fault.
    p.Networks["bad network!"] = p.Networks.begin()->second;
    ASSERT_TRUE(halvesk::privateJSON(path(halvesk::kPolicyFile), p));
    EXPECT_EQ(openPlain(), "invalid_local_policy");
}

TEST(Assemble, KeyLengths) {
    testing::ServerFixture fx;
    auto keys = fx.keys();
    // 32 bytes where 64 are required; the journal key below is one byte short of its 32.
    keys.Device = base64Encode(Bytes(32, 1));
    EXPECT_EQ(Server::assemble(fx.directory, fx.requests.policy(), keys, fx.fakes()).code(), "invalid_encoding");
    keys = fx.keys();
    keys.Journal = base64Encode(Bytes(31, 1));
    EXPECT_EQ(Server::assemble(fx.directory, fx.requests.policy(), keys, fx.fakes()).code(), "invalid_encoding");
}

TEST(Close, InOrderAndOnce) {
    testing::ServerFixture fx;
    fx.openFakes();
    fx.server->Close();
    EXPECT_EQ(fx.log.take(), (std::vector<std::string>{"cancelMaintenance", "closeTaskRuntimes", "engineClose", "closeStores"}));
    fx.server->Close();
    // Destroying the server calls Close a third time, which must add nothing to the log either.
    fx.server.reset();
    EXPECT_TRUE(fx.log.take().empty());
}

TEST(LivePolicy, ReadsTheFileAsItIsNow) {
    testing::ServerFixture fx;
    fx.openFakes();
    auto p = fx.requests.policy();
    p.Revision = 2;
    testing::writeFile(fs::joinPath(fx.directory, "policy.json"), json::canonical(p));
    auto live = fx.server->livePolicy();
    ASSERT_TRUE(live) << live.code();
    EXPECT_EQ(live->Revision, 2u);
    EXPECT_EQ(fx.server->policyLocked().Revision, 1u) << "the cached policy changes only when an operation sets it";

    // The file still parses, so the source returns it, while livePolicy also validates and refuses
    // the key.
    p.Networks.begin()->second.OwnerKey = "short";
    testing::writeFile(fs::joinPath(fx.directory, "policy.json"), json::canonical(p));
    EXPECT_EQ(fx.server->livePolicy().code(), "invalid_local_policy");
    EXPECT_TRUE(fx.server->policySource()()) << "the source does not validate";

    // The unknown field already fails the parse, so this time both readers report the same code.
    testing::writeFile(fs::joinPath(fx.directory, "policy.json"), R"({"version":1,"unknown":2})");
    EXPECT_EQ(fx.server->livePolicy().code(), "invalid_schema");
    EXPECT_EQ(fx.server->policySource()().code(), "invalid_schema");
}

}  // namespace
}  // namespace velmora::broker
