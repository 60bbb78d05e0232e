/*
 * Tests opening and closing of profiles with a real broker server and a fake engine. The fixture
 * supplies providers, a credential loader and an opener, and the shared log records engine calls
 * so that closing can be counted. Plain profiles get a credentials file, protected ones are bound
 * first, and each refusal is recognised by its code.
 */
#include "security/halvesk/session/profile.h"

#include <gtest/gtest.h>

#include "security/broker/server_fixture.h"
#include "security/halvesk/journal_ledger.h"
#include "security/halvesk/profile_fixture.h"

namespace velmora::halvesk {
namespace {

using broker::testing::CallLog;
using broker::testing::FakeEngine;

// The engines write to log and the callbacks capture this, so a profile must be gone before the
// fixture is.
class ProfileOpening : public testing::ProfileTest {
protected:
    broker::Providers providers() {
        return broker::defaultProviders([this](broker::EngineContext c) -> Result<std::unique_ptr<broker::CommandEngine>> {
            return std::unique_ptr<broker::CommandEngine>(std::make_unique<FakeEngine>(std::move(c), log));
        });
    }
    ServerOpener opener() {
        return [this](const std::string& d, const Credentials& c) {
            return broker::Server::OpenWithCredentials(d, c, providers());
        };
    }
    CredentialLoader loader(const Credentials& c) {
        // Ignores the pinned reference and returns its own copy, which leaves it to openProtected
        // to notice credentials that do not match.
        return [c](const CredentialReference&) -> Result<Credentials> { return c; };
    }
    int closes() {
        int n = 0;
        for (const auto& call : log.take()) n += call == "engineClose";
        return n;
    }

    CallLog log;
};

TEST_F(ProfileOpening, PlainProfileServesAndClosesOnce) {
    ASSERT_TRUE(privateJSON(path(kCredentialsFile), keys_.credentials()));
    auto profile = OpenExisting(dir_, providers());
    ASSERT_TRUE(profile) << profile.code();
    auto reply = (*profile)->Call(Context(), R"({"op":"memory.status"})");
    ASSERT_TRUE(reply) << reply.code();
    // A refusal by the broker is still a successful call: it comes back as a reply line ending in
    // a newline, not as an error.
    EXPECT_EQ(*reply, "{\"allowed\":false,\"code\":\"memory_not_initialized\"}\n");
    (*profile)->Close();
    (*profile)->Close();
    EXPECT_EQ((*profile)->Call(Context(), R"({"op":"status"})").code(), "halvesk_closed");
    profile->reset();
    // Two explicit closes and the destructor's close add up to one engine close.
    EXPECT_EQ(closes(), 1);
}

TEST_F(ProfileOpening, StopMemoryRunsOnceOnClose) {
    ASSERT_TRUE(privateJSON(path(kCredentialsFile), keys_.credentials()));
    auto profile = OpenExisting(dir_, providers());
    ASSERT_TRUE(profile) << profile.code();
    int stops = 0;
    (*profile)->stopMemory = [&] { ++stops; };
    (*profile)->Close();
    (*profile)->Close();
    EXPECT_EQ(stops, 1);
}

TEST_F(ProfileOpening, ProtectedProfileIsNeverOpenedPlainly) {
    ASSERT_TRUE(BindProtectedCredentials(dir_, keys_.credentials()));
    // The right keys exist, yet the plain way in is refused because binding left a reference in
    // the folder.
    EXPECT_EQ(OpenExisting(dir_, providers()).code(), "protected_credentials_require_vault");
}

TEST_F(ProfileOpening, ProtectedProfileOpensWithItsOwnKeysOnly) {
    ASSERT_TRUE(BindProtectedCredentials(dir_, keys_.credentials()));
    auto profile = openProtected(dir_, loader(keys_.credentials()), opener());
    ASSERT_TRUE(profile) << profile.code();
    EXPECT_TRUE((*profile)->Call(Context(), R"({"op":"status"})"));
    profile->reset();

    Credentials otherJournal = keys_.credentials();
    // Changes the journal key alone, which is enough to make the computed reference differ from
    // the pinned one.
    otherJournal.Journal = base64Encode(randomBytes(32));
    EXPECT_EQ(openProtected(dir_, loader(otherJournal), opener()).code(), "protected_credentials_reference_conflict");
    EXPECT_EQ(openProtected(dir_, CredentialLoader(), opener()).code(), "protected_credentials_vault_missing");
    // The loader's own code must come through unchanged.
    EXPECT_EQ(openProtected(dir_, [](const CredentialReference&) -> Result<Credentials> {
        return reject("vault_locked");
    }, opener()).code(),
              "vault_locked");
}

TEST_F(ProfileOpening, UnboundProfileHasNoReferenceToOpenWith) {
    // The loader works here; the refusal comes earlier, from reading a reference that was never
    // written.
    EXPECT_EQ(openProtected(dir_, loader(keys_.credentials()), opener()).code(),
              "protected_credentials_reference_missing");
}

TEST_F(ProfileOpening, PendingTwinBlocksOpening) {
    ASSERT_TRUE(privateJSON(path(kCredentialsFile), keys_.credentials()));
    // The content does not matter: the name alone stops the folder walk, before the broker is
    // opened.
    testing::writeText(path("policy.json.new"), "{}");
    EXPECT_EQ(OpenExisting(dir_, providers()).code(), "owner_profile_pending");
}

TEST(AttachProfile, MissingServer) { EXPECT_EQ(attachProfile(nullptr).code(), "halvesk_missing"); }

}  // namespace
}  // namespace velmora::halvesk
