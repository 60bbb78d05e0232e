// Test fixture: a fresh private profile in a temporary folder with a valid policy, and the
// credentials of its device.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto/base64.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/random.h"
#include "security/halvesk/credentials.h"
#include "security/halvesk/private_file.h"
#include "security/halvesk/profile_folder.h"
#include "security/policy.h"

namespace velmora::halvesk::testing {

inline constexpr uid_t kNobody = 65534;

// Standard base64 of an Ed25519 private key: seed followed by public key.
inline std::string privateKeyText(const Ed25519Key& key) {
    // 32 + 32 bytes give 64, which encode to 88 characters ending in two '='.
    Bytes b(key.seed().begin(), key.seed().end());
    b.insert(b.end(), key.publicKey().begin(), key.publicKey().end());
    return base64Encode(b);
}

// Each object generates its own random keys, so two Keys stand for two unrelated devices.
struct Keys {
    Ed25519Key owner = Ed25519Key::generate();
    Ed25519Key device = Ed25519Key::generate();
    Bytes journal = randomBytes(32);

    Credentials credentials() const {
        return Credentials(privateKeyText(owner), privateKeyText(device), base64Encode(journal));
    }
    std::string devicePublic() const { return base64Encode(device.publicKey()); }
};

// Holds the public halves from keys, so credentials of the same Keys agree with it and those of
// another Keys do not.
inline security::LocalPolicy policyFor(const Keys& keys, std::uint64_t revision = 1) {
    security::LocalPolicy p;
    p.Version = 1;
    p.Device = "device-1";
    p.DeviceKey = keys.devicePublic();
    p.Revision = revision;
    security::NetworkPolicy n;
    n.OwnerKey = base64Encode(keys.owner.publicKey());
    n.Grants.setPresent(true);
    p.Networks["installation-1"] = n;
    return p;
}

// A file that cannot be opened gives an empty string and no test failure.
inline std::string readAllText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Overwrites in place, without the twin that privateJSON uses, so a test can plant contents and
// modes the private writer would not produce. A failed ASSERT returns from this helper alone; the
// calling test goes on.
inline void writeText(const std::string& path, const std::string& text, mode_t mode = 0600) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Set explicitly, because the mode given to open is masked by the umask and ignored for an
    // existing file.
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
}

class ProfileTest : public ::testing::Test {
public:
    void SetUp() override {
        std::string tmpl = tempBase() + "/velmora-profile-XXXXXX";
        // mkdtemp replaces the X characters in tmpl itself, so root_ must be taken after it.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        dir_ = root_ + "/profile";
        ASSERT_TRUE(makePrivateProfile(dir_).ok());
        policy_ = policyFor(keys_);
        // Checked before it is written, so a broken fixture fails here and not as an odd code
        // inside a test.
        ASSERT_TRUE(policy_.Validate().ok()) << policy_.Validate().code();
        ASSERT_TRUE(privateJSON(path(kPolicyFile), policy_).ok());
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Where the temporary profile lives.
    virtual std::string tempBase() const { return "/tmp"; }

    std::string path(std::string_view name) const { return profilePath(dir_, name); }

    std::string root_;
    std::string dir_;
    Keys keys_;
    security::LocalPolicy policy_;
};

}  // namespace velmora::halvesk::testing
