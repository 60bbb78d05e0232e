/*
 * Creates a throwaway profile whose parts agree with each other. Fresh owner and device keys go
 * into the credentials, their public halves into a policy with a single network and grant, and the
 * policy is validated before anything is written to disk. The folder must be made before the files
 * in it, and the keys are then either bound by reference or stored beside the policy.
 */
#include "cmd/halvesk/test_profile.h"

#include "base/crypto/base64.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "security/broker/intent.h"
#include "security/halvesk/journal_ledger.h"
#include "security/halvesk/private_file.h"
#include "security/halvesk/profile_folder.h"

namespace velmora::halvesk::testing {
namespace {

// Encodes the 32-byte seed followed by the 32-byte public key, 64 bytes in all, which gives 88
// base64 characters. The joined copy is wiped because it contains the seed.
std::string privateKeyText(const Ed25519Key& key) {
    SecureBytes b(Bytes(key.seed().begin(), key.seed().end()));
    Bytes joined(b.view().begin(), b.view().end());
    joined.insert(joined.end(), key.publicKey().begin(), key.publicKey().end());
    std::string text = base64Encode(joined);
    wipe(joined);
    return text;
}

}  // namespace

std::string credentialsLine(const Credentials& keys) { return json::canonical(keys); }

Result<TestProfile> createTestProfile(const std::string& directory, bool protectedKeys, std::int64_t now) {
    Ed25519Key owner = Ed25519Key::generate();
    Ed25519Key device = Ed25519Key::generate();
    Bytes journal = randomBytes(32);
    TestProfile out;
    out.Keys = Credentials(privateKeyText(owner), privateKeyText(device), base64Encode(journal));
    wipe(journal);

    out.Network = "installation-" + hexLower(randomBytes(16));
    security::LocalPolicy& p = out.Policy;
    p.Version = 1;
    p.Device = "device-" + hexLower(randomBytes(8));
    p.DeviceKey = base64Encode(ByteView(device.publicKey()));
    p.Revision = 1;
    security::NetworkPolicy n;
    n.OwnerKey = base64Encode(ByteView(owner.publicKey()));
    security::LocalGrant g;
    g.Enabled = true;
    g.Revision = 1;
    g.Subject = p.Device;
    for (const auto& action : broker::PermissionActions()) g.Actions.push_back(action);
    g.Resources = {"ai-workspace"};
    // Starting one second early makes the grant valid at once; with now = 1000 it runs from 999 to
    // 31537000, which is 365 days after now.
    g.NotBefore = now - 1;
    g.Expires = now + 31536000;
    n.Grants["local-owner"] = g;
    p.Networks[out.Network] = n;
    // A failure up to here leaves no folder behind; a later one can leave a partly filled one.
    VM_TRY(p.Validate());

    VM_TRY(makePrivateProfile(directory));
    VM_TRY(privateJSON(profilePath(directory, kPolicyFile), p));
    if (protectedKeys) {
        VM_TRY(BindProtectedCredentials(directory, out.Keys));
    } else {
        VM_TRY(privateJSON(profilePath(directory, kCredentialsFile), out.Keys));
    }
    return out;
}

}  // namespace velmora::halvesk::testing
