// Test fixture: a private temporary parent folder, the keys of a new installation and its setup
// line, and an owner-signed enrollment by another device of the account.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto/base64.h"
#include "base/crypto/ed25519.h"
#include "security/envelope.h"
#include "security/halvesk/profile_fixture.h"
#include "security/halvesk/setup/setup.h"

namespace velmora::halvesk::testing {

inline constexpr std::int64_t kCreated = 1700000000;
inline const std::string kInstallation = "installation-0123456789abcdef0123456789abcdef";
inline const std::string kAudience = "https://accounts.example.test/";

// GoogleTest builds a new object for each test, so every test has its own folder and its own keys.
class SetupTest : public ::testing::Test {
public:
    void SetUp() override {
        // mkdtemp writes the final name into this string in place, so it can't be a constant.
        std::string tmpl = "/tmp/velmora-setup-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        // The profile folder is only named here. It must not exist yet, or the first setup would
        // try to confirm it.
        dir_ = root_ + "/p";
    }
    // The mode goes back to 0700 first, so a test that narrowed it doesn't stop the cleanup.
    void TearDown() override {
        ::chmod(root_.c_str(), 0700);
        std::filesystem::remove_all(root_);
    }

    // Within one test each call gives an equal line, which lets a repeated setup be confirmed.
    JoiningSetup line() const {
        JoiningSetup s;
        s.Version = 1;
        s.Device = "device-1";
        s.Network = kInstallation;
        s.Audience = kAudience;
        s.Created = kCreated;
        s.Credentials = keys_.credentials();
        return s;
    }

    // peer enrols this device in network under the owner's key.
    broker::PinnedEnrollment enrollment(const std::string& network = "network-42",
                                        const std::string& peer = "device-peer",
                                        std::int64_t at = kCreated) const {
        security::Grant g;
        g.Version = 1;
        g.Kind = "grant";
        g.Network = network;
        g.ID = "peer-device-1";
        g.Revision = 1;
        g.Subject = "device-1";
        g.SubjectKey = keys_.devicePublic();
        g.Target = peer;
        g.Actions = {"memory.sync"};
        g.Resources = {"memory"};
        // With the default time the grant runs from 1699999990 to 1700086400; the expiry test uses
        // that last second.
        g.NotBefore = at - 10;
        g.Expires = at + 86400;
        // The account's owner key signs, not this installation's own, and e.OwnerKey below must be
        // its public half for the signature to verify.
        auto signed_ = security::SignWith(g, security::keySigner(peerOwner_));
        EXPECT_TRUE(signed_.ok());
        broker::PinnedEnrollment e;
        e.Version = 1;
        e.Network = network;
        e.Peer = peer;
        e.OwnerKey = base64Encode(peerOwner_.publicKey());
        e.PeerKey = base64Encode(peerDevice_.publicKey());
        e.Grant = *signed_;
        return e;
    }

    std::string path(std::string_view name) const { return profilePath(dir_, name); }
    // lstat also counts a dangling link as existing. The tests pass an empty name to ask about the
    // profile folder itself.
    bool exists(std::string_view name) const {
        struct stat st {};
        return ::lstat(path(name).c_str(), &st) == 0;
    }

    std::string root_;
    std::string dir_;
    Keys keys_;
    Ed25519Key peerOwner_ = Ed25519Key::generate();
    Ed25519Key peerDevice_ = Ed25519Key::generate();
};

}  // namespace velmora::halvesk::testing
