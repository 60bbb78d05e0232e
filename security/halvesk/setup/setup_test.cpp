/*
 * Checks first setup and account joining against a real temporary folder, from the pure plan up to
 * the files on disk. The refusal tests start from the fixture's valid line or enrollment, change
 * one thing and expect one exact code, often with proof that no folder was made. The others
 * inspect the planned policy, then run setup twice to see that a repeat confirms the profile, or
 * damage a finished profile to see which check notices. Expected codes depend on the order of
 * checks in setup.cpp, so reordering them there can break cases here.
 */
#include "security/halvesk/setup/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/crypto/base64.h"
#include "base/json/strict.h"
#include "security/halvesk/credential_binding.h"
#include "security/halvesk/setup/setup_fixture.h"

namespace velmora::halvesk {
namespace {

using testing::kAudience;
using testing::kCreated;
using testing::kInstallation;
using testing::SetupTest;

// One broken setup line: change edits a valid line in place, so the expected code can be traced to
// that edit alone.
struct ContextCase {
    const char* name;
    std::function<void(JoiningSetup&)> change;
    const char* code;
};

TEST_F(SetupTest, TheSetupLineIsCheckedBeforeAnything) {
    // The cases follow the order of the checks: context first, then credentials, then the policy.
    // The overlong address has 15 + 2033 + 1 = 2049 characters, one past the limit. The device id
    // with a space passes the first two stages and is refused only when the reference is computed.
    const ContextCase cases[] = {
        {"path without final slash", [](JoiningSetup& s) { s.Audience = "https://a.test/base"; }, "owner_setup_context"},
        {"no path", [](JoiningSetup& s) { s.Audience = "https://a.test"; }, "owner_setup_context"},
        {"query", [](JoiningSetup& s) { s.Audience = "https://a.test/?x=1"; }, "owner_setup_context"},
        {"empty query", [](JoiningSetup& s) { s.Audience = "https://a.test/?"; }, "owner_setup_context"},
        {"fragment", [](JoiningSetup& s) { s.Audience = "https://a.test/#"; }, "owner_setup_context"},
        {"user information", [](JoiningSetup& s) { s.Audience = "https://u@a.test/"; }, "owner_setup_context"},
        {"other scheme", [](JoiningSetup& s) { s.Audience = "http://a.test/"; }, "owner_setup_context"},
        {"too long",
         [](JoiningSetup& s) { s.Audience = "https://a.test/" + std::string(2048 - 15, 'x') + "/"; },
         "owner_setup_context"},
        {"version", [](JoiningSetup& s) { s.Version = 2; }, "owner_setup_context"},
        {"upper-case network",
         [](JoiningSetup& s) { s.Network = "installation-0123456789ABCDEF0123456789ABCDEF"; }, "owner_setup_context"},
        {"account network", [](JoiningSetup& s) { s.Network = "network-5"; }, "owner_setup_context"},
        {"created 1", [](JoiningSetup& s) { s.Created = 1; }, "owner_setup_context"},
        {"created past the end", [](JoiningSetup& s) { s.Created = kMaxCreated + 1; }, "owner_setup_context"},
        {"no owner key", [](JoiningSetup& s) { s.Credentials.Owner.clear(); }, "owner_setup_credentials"},
        {"short device key", [](JoiningSetup& s) { s.Credentials.Device = base64Encode(Bytes(32, 1)); },
         "owner_setup_credentials"},
        {"owner key of 32 bytes", [](JoiningSetup& s) { s.Credentials.Owner = base64Encode(Bytes(32, 1)); },
         "owner_setup_credentials"},
        {"device id refused by the policy", [](JoiningSetup& s) { s.Device = "device one"; },
         "protected_credentials_policy"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh valid line, so edits don't add up.
        JoiningSetup s = line();
        c.change(s);
        auto r = initializeProtectedJoining(dir_, nullptr, s, kCreated);
        EXPECT_EQ(r.code(), c.code) << c.name;
        // Every refusal here must come before the folder is made, since a leftover folder would
        // send the next call to confirmation instead of creation.
        EXPECT_FALSE(exists("")) << c.name << ": nothing may be created";
    }
}

// The accepted side of the limits that the previous test crosses.
TEST_F(SetupTest, EdgesOfTheRulesPass) {
    JoiningSetup s = line();
    s.Audience = "https://a.test/";
    s.Created = 2;
    auto plan = setupPolicy(s);
    ASSERT_TRUE(plan.ok()) << plan.code();
    // Created 2 is the smallest allowed value, and the grant starts one second earlier, at 1.
    EXPECT_EQ(plan->Policy.Networks.at(kInstallation).Grants.at("local-owner").NotBefore, 1);
    // 15 characters, 2032 fillers and the final slash make exactly 2048, the longest address
    // allowed.
    s.Audience = "https://a.test/" + std::string(2048 - 16, 'x') + "/";
    // The latest creation time must still leave room for the 365 days of the local owner's grant.
    s.Created = kMaxCreated;
    EXPECT_TRUE(setupPolicy(s).ok());
}

TEST_F(SetupTest, TheFirstPolicyGrantsTheDeviceItsOwnActions) {
    auto plan = setupPolicy(line());
    ASSERT_TRUE(plan.ok()) << plan.code();
    const security::LocalPolicy& p = plan->Policy;
    EXPECT_EQ(p.Revision, 1u);
    EXPECT_EQ(p.Device, "device-1");
    EXPECT_EQ(p.DeviceKey, keys_.devicePublic());
    ASSERT_EQ(p.Networks.size(), 1u);
    const auto& n = p.Networks.at(kInstallation);
    EXPECT_EQ(n.OwnerKey, base64Encode(keys_.owner.publicKey()));
    ASSERT_EQ(n.Grants.size(), 1u);
    const auto& g = n.Grants.at("local-owner");
    EXPECT_TRUE(g.Enabled);
    EXPECT_EQ(g.Subject, "device-1");
    // The action names are written out rather than taken from broker::PermissionActions, so a
    // change to that list shows up here as a change to what a new device may do. The comparison
    // also fixes their order.
    const std::vector<std::string> nine = {"account.session.browser", "account.session.cancel",
                                           "account.session.confirm", "account.session.switch",
                                           "agent.approval.answer",   "agent.model.set",
                                           "agent.project.select",    "agent.turn.start",
                                           "agent.turn.stop"};
    EXPECT_EQ(std::vector<std::string>(g.Actions.begin(), g.Actions.end()), nine);
    EXPECT_EQ(std::vector<std::string>(g.Resources.begin(), g.Resources.end()),
              std::vector<std::string>{"ai-workspace"});
    EXPECT_EQ(g.NotBefore, kCreated - 1);
    EXPECT_EQ(g.Expires, kCreated + 31536000);
    // setupPolicy doesn't set these two, so this holds the defaults of a new network in place.
    EXPECT_FALSE(n.ManagedWriter);
    EXPECT_FALSE(n.TaskFencing);
    EXPECT_TRUE(n.EnrollmentPins.empty());
    EXPECT_TRUE(p.Validate().ok());
    EXPECT_EQ(plan->Record.Reference.Device, "device-1");
    EXPECT_TRUE(plan->Record.EnrollmentHash.empty());
}

TEST_F(SetupTest, SetupCreatesTheBoundProfileAndARepeatConfirmsIt) {
    auto first = initializeProtectedJoining(dir_, nullptr, line(), kCreated);
    ASSERT_TRUE(first.ok()) << first.code();
    // createProfile writes the first three itself. The reference and the ledger come from the
    // calls it makes, so their presence shows that those ran too.
    for (auto name : {"setup.json", "policy.json", "session-origin.json", "credentials.ref.json", "ledger"})
        EXPECT_TRUE(exists(name)) << name;
    EXPECT_FALSE(exists("account-enrollment.json"));
    struct stat st {};
    ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Compares the exact text, which also fixes the stored form: no spaces and no further fields.
    EXPECT_EQ(testing::readAllText(path("session-origin.json")), "{\"audience\":\"" + kAudience + "\"}");

    SetupRecord stored;
    ASSERT_TRUE(json::Strict(testing::readAllText(path("setup.json")), stored).ok());
    // The reference is seen in three places that must agree: the returned value, setup.json and
    // the pinned reference read back below.
    EXPECT_EQ(stored.Reference, *first);
    EXPECT_EQ(stored.Network, kInstallation);
    auto pinned = ReadProtectedReference(dir_);
    ASSERT_TRUE(pinned.ok()) << pinned.code();
    EXPECT_EQ(*pinned, *first);

    const std::string policyBefore = testing::readAllText(path("policy.json"));
    auto second = initializeProtectedJoining(dir_, nullptr, line(), kCreated);
    ASSERT_TRUE(second.ok()) << second.code();
    EXPECT_EQ(*second, *first);
    // Confirmation must leave the policy text as it was.
    EXPECT_EQ(testing::readAllText(path("policy.json")), policyBefore);

    JoiningSetup later = line();
    // A single second is enough to refuse, because the setup record is compared as a whole,
    // Created included.
    later.Created += 1;
    EXPECT_EQ(initializeProtectedJoining(dir_, nullptr, later, kCreated).code(), "owner_setup_existing");
}

TEST_F(SetupTest, TheProfileArgumentAndItsParentMustBeSafe) {
    JoiningSetup s = line();
    // The first three paths are relative or not clean. The fourth is well formed, but its parent
    // is missing and can't be resolved.
    EXPECT_EQ(initializeProtectedJoining("p", nullptr, s, kCreated).code(), "owner_profile_path");
    EXPECT_EQ(initializeProtectedJoining(dir_ + "/", nullptr, s, kCreated).code(), "owner_profile_path");
    EXPECT_EQ(initializeProtectedJoining(root_ + "/./p", nullptr, s, kCreated).code(), "owner_profile_path");
    EXPECT_EQ(initializeProtectedJoining(root_ + "/missing/p", nullptr, s, kCreated).code(),
              "owner_profile_path");

    ASSERT_EQ(::mkdir((root_ + "/real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((root_ + "/real").c_str(), (root_ + "/link").c_str()), 0);
    // The parent is a private folder, but it is named through a link, so its resolved path differs
    // from the given one.
    EXPECT_EQ(initializeProtectedJoining(root_ + "/link/p", nullptr, s, kCreated).code(), "owner_profile_path");

    testing::writeText(root_ + "/file", "x");
    // The folder's own status query fails before the parent is looked at.
    EXPECT_EQ(initializeProtectedJoining(root_ + "/file/p", nullptr, s, kCreated).code(), "os_error");

    // Group and others can read this parent. The private-path check runs before the folder is
    // made, so the refusal must leave no p behind.
    ASSERT_EQ(::mkdir((root_ + "/shared").c_str(), 0755), 0);
    EXPECT_EQ(initializeProtectedJoining(root_ + "/shared/p", nullptr, s, kCreated).code(),
              "owner_profile_acl_broad");
    struct stat st {};
    EXPECT_NE(::lstat((root_ + "/shared/p").c_str(), &st), 0);
}

TEST_F(SetupTest, AnExistingProfileOfAnotherSetupIsRefused) {
    // Another installation's finished profile.
    testing::Keys other;
    // Only the credentials differ from line(); network, address and time are equal. The refusal
    // therefore rests on the reference inside the setup record.
    JoiningSetup foreign = line();
    foreign.Credentials = other.credentials();
    ASSERT_TRUE(initializeProtectedJoining(dir_, nullptr, foreign, kCreated).ok());
    EXPECT_EQ(initializeProtectedJoining(dir_, nullptr, line(), kCreated).code(), "owner_setup_existing");
}

TEST_F(SetupTest, AnInterruptedSetupIsNotResumed) {
    struct Case {
        const char* remove;
        const char* code;
    };
    // One case for each stage of confirmProfile, in its order. Removing one file leaves the
    // earlier stages passing, so the code names the stage that missed it.
    const Case cases[] = {{"setup.json", "owner_setup_existing"},
                          {"session-origin.json", "owner_setup_origin"},
                          {"credentials.ref.json", "owner_setup_incomplete"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(initializeProtectedJoining(dir_, nullptr, line(), kCreated).ok());
        ASSERT_EQ(::unlink(path(c.remove).c_str()), 0);
        EXPECT_EQ(initializeProtectedJoining(dir_, nullptr, line(), kCreated).code(), c.code) << c.remove;
        // Clears the damaged profile so that the next round creates a new one instead of
        // confirming this one.
        std::filesystem::remove_all(dir_);
    }

    ASSERT_TRUE(initializeProtectedJoining(dir_, nullptr, line(), kCreated).ok());
    // An unfinished replacement beside the reference is enough to refuse, although the profile's
    // own files are all intact.
    testing::writeText(path("credentials.ref.json.new"), "{}");
    EXPECT_EQ(initializeProtectedJoining(dir_, nullptr, line(), kCreated).code(), "owner_profile_pending");
}

TEST_F(SetupTest, AnAccountJoiningDevicePinsItsEnrollment) {
    broker::PinnedEnrollment e = enrollment();
    auto plan = joiningPolicy(&e, line(), kCreated);
    ASSERT_TRUE(plan.ok()) << plan.code();
    ASSERT_EQ(plan->Policy.Networks.size(), 2u);
    // The account network is part of the first policy, not a later update, so the revision stays
    // 1.
    EXPECT_EQ(plan->Policy.Revision, 1u);
    const auto& n = plan->Policy.Networks.at("network-42");
    EXPECT_EQ(n.OwnerKey, e.OwnerKey);
    EXPECT_EQ(n.EnrollmentPins.at("device-peer"), e.Digest());
    // The grant is named "peer-" plus the peer's id, hence the doubled word for the peer
    // "device-peer".
    const auto& g = n.Grants.at("peer-device-peer");
    EXPECT_EQ(g.Subject, "device-peer");
    EXPECT_EQ(std::vector<std::string>(g.Actions.begin(), g.Actions.end()),
              std::vector<std::string>{"memory.sync"});
    EXPECT_EQ(g.Expires, static_cast<std::int64_t>(security::kMaxSafeInteger));
    // The same digest stands in the policy's pin and in the setup record. Confirmation uses the
    // record's copy.
    EXPECT_EQ(plan->Record.EnrollmentHash, e.Digest());

    auto first = initializeProtectedJoining(dir_, &e, line(), kCreated);
    ASSERT_TRUE(first.ok()) << first.code();
    EXPECT_EQ(testing::readAllText(path("account-enrollment.json")), json::canonical(e));
    auto second = initializeProtectedJoining(dir_, &e, line(), kCreated);
    ASSERT_TRUE(second.ok()) << second.code();
    EXPECT_EQ(*second, *first);

    // The plain joining line against this profile differs in its enrollment hash.
    EXPECT_EQ(initializeProtectedJoining(dir_, nullptr, line(), kCreated).code(), "owner_setup_existing");
    // Puts a well-formed enrollment for another network in place of the stored one. setup.json,
    // the origin and the reference still match, so only the digest comparison can notice.
    ASSERT_TRUE(halvesk::privateJSON(path("account-enrollment.json"), enrollment("network-43")).ok());
    EXPECT_EQ(initializeProtectedJoining(dir_, &e, line(), kCreated).code(), "account_setup_enrollment_changed");
}

TEST_F(SetupTest, AnEnrollmentThatDoesNotFitCreatesNothing) {
    struct Case {
        const char* name;
        broker::PinnedEnrollment e;
        std::int64_t now;
        const char* code;
    };
    // The peer named here is the very device being set up, so it would enrol itself.
    broker::PinnedEnrollment self = enrollment("network-42", "device-1");
    broker::PinnedEnrollment badKey = enrollment();
    // "AAAA" is valid base64 but decodes to three bytes, too short for a public key.
    badKey.PeerKey = "AAAA";
    broker::PinnedEnrollment forged = enrollment();
    // The grant is still signed by the account's owner, but the enrollment now names this
    // installation's owner key, so the signature doesn't verify.
    forged.OwnerKey = base64Encode(keys_.owner.publicKey());
    // The first two enrollments pass their own validation and are refused later: one by the
    // network name check, one by the validation of the extended policy. In the last case now is
    // 1700086400, exactly the grant's Expires, so the end of the window is already outside it.
    const Case cases[] = {
        {"installation network", enrollment(kInstallation), kCreated, "account_setup_namespace"},
        {"long peer id", enrollment("network-42", std::string(96, 'p')), kCreated, "invalid_local_policy"},
        {"the device itself", self, kCreated, "pinned_enrollment_scope"},
        {"malformed peer key", badKey, kCreated, "pinned_enrollment_key"},
        {"another owner", forged, kCreated, "bad_signature"},
        {"expired grant", enrollment(), kCreated + 86400, "memory_enrollment_required"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(initializeProtectedJoining(dir_, &c.e, line(), c.now).code(), c.code) << c.name;
        // An enrollment is judged while the plan is computed, before the path is looked at, so no
        // folder may appear.
        EXPECT_FALSE(exists("")) << c.name;
    }
}

}  // namespace
}  // namespace velmora::halvesk
