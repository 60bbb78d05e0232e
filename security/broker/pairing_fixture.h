// Test fixture: broker profiles in temporary folders with a policy, a virtual clock, and the two
// sides of a pairing.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto/base64.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "base/fs/file.h"
#include "base/json/strict.h"
#include "security/broker/intent.h"
#include "security/broker/join_records.h"
#include "security/broker/pairing.h"
#include "security/broker/signed_request_fixture.h"
#include "security/halvesk/credentials.h"
#include "security/policy.h"

namespace velmora::broker::testing {

using security::LocalGrant;
using security::NetworkPolicy;

// Uses VELMORA_BINARY_DIR when it is set and not empty, otherwise /tmp. mkdtemp replaces the six X
// characters in the string itself, so the string returned is the real path; a failure gives an
// empty one.
inline std::string tempFolder() {
    const char* base = std::getenv("VELMORA_BINARY_DIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velmora-pairing-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    ::chmod(tmpl.c_str(), 0700);
    return tmpl;
}

// Reads at most 4,194,304 bytes. A failed read gives an empty string, so the caller's own check
// has to notice it.
inline std::string readText(const std::string& path) {
    auto t = fs::readRegularFile(path, 1 << 22);
    return t ? *t : std::string();
}

// ASSERT_TRUE returns from this function alone, so after a failed write the calling test carries
// on with the failure recorded.
inline void writeText(const std::string& path, const std::string& text, mode_t mode = 0600) {
    ASSERT_TRUE(fs::replaceFile(path, asBytes(text), mode)) << path;
    ::chmod(path.c_str(), mode);
}

// One broker profile: its folder, keys, policy file and clock.
struct TestProfile {
    std::string dir = tempFolder();
    std::string device;
    Ed25519Key deviceKey = Ed25519Key::generate();
    Ed25519Key owner = Ed25519Key::generate();
    bool hasOwner = true;
    // Shared with every context made from this profile, so moving the clock also moves it for a
    // Pairing that already exists.
    std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1'700'000'000);
    // The last policy handed to CachePolicy, for comparison with the one in the file.
    LocalPolicy cached;

    explicit TestProfile(std::string id) : device(std::move(id)) {}
    ~TestProfile() {
        std::error_code ec;
        // An empty dir means no folder was made. The error code form keeps a failed removal from
        // throwing out of the destructor.
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    std::string path(std::string_view name) const { return fs::joinPath(dir, name); }

    // A first policy: one installation network and, when owned, one account network whose owner
    // key is this profile's owner key.
    LocalPolicy basePolicy(const std::string& account, const std::string& ownerKey) const {
        LocalPolicy p;
        p.Version = 1;
        p.Device = device;
        p.DeviceKey = publicText(deviceKey);
        p.Revision = 1;
        NetworkPolicy n;
        n.OwnerKey = ownerKey;
        n.Grants.setPresent(true);
        LocalGrant g;
        g.Enabled = true;
        g.Revision = 1;
        g.Subject = device;
        g.Actions = List<std::string>::present();
        for (const auto& a : PermissionActions()) g.Actions.push_back(a);
        g.Resources = {"ai-workspace"};
        g.NotBefore = *now - 1;
        // 31,536,000 seconds are 365 days.
        g.Expires = *now + 31'536'000;
        n.Grants["local-owner"] = g;
        // This name does not start with network-, so accountNetwork refuses it and no pairing
        // request can be made for it.
        p.Networks["installation-0123456789abcdef0123456789abcdef"] = n;
        NetworkPolicy account_;
        account_.OwnerKey = ownerKey;
        // The account network starts with no grants, so a peer's first enrollment there gets
        // revision 1.
        account_.Grants.setPresent(true);
        p.Networks[account] = account_;
        return p;
    }

    void writePolicy(const LocalPolicy& p) {
        ASSERT_TRUE(p.Validate().ok()) << p.Validate().code();
        writeText(path("policy.json"), json::canonical(p));
    }
    // Reads the file and not the cached copy, so a test sees what was really written.
    LocalPolicy policy() const {
        LocalPolicy p;
        EXPECT_TRUE(json::Strict(readText(path("policy.json")), p).ok());
        return p;
    }

    ProfileContext context() {
        ProfileContext c;
        c.Directory = dir;
        // Captures the folder by value and reads the policy anew on each call, so a change a test
        // makes to the file counts at once.
        c.LivePolicy = [d = dir]() -> Result<LocalPolicy> {
            VM_TRY_ASSIGN(LocalPolicy p, halvesk::readProfilePolicy(d));
            VM_TRY(p.Validate());
            return p;
        };
        c.Now = [n = now] { return *n; };
        return c;
    }

    // Each call builds a new broker over the same folder, so what one leaves for the next passes
    // through the files. The cache callback holds this profile's address, so the profile must
    // outlive the Pairing and stay where it is.
    Pairing pairing() {
        PairingContext c;
        c.Profile = context();
        // Without an owner the signer stays at its default, which lets a test run a broker that
        // has no owner credential.
        if (hasOwner) c.Owner = security::keySigner(owner);
        c.CachePolicy = [this](const LocalPolicy& p) { cached = p; };
        c.Random = systemRandom();
        return Pairing(std::move(c));
    }
};

// The joining side: the pair request a device builds from a link.
inline Invitation readLink(const std::string& link) {
    Invitation inv;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // link begins with the prefix.
    EXPECT_EQ(link.rfind(std::string(kPairLinkPrefix), 0), 0u) << link;
    auto raw = base64UrlDecode(link.substr(kPairLinkPrefix.size()));
    EXPECT_TRUE(raw.has_value());
    if (raw) {
        EXPECT_TRUE(json::Strict(asText(*raw), inv).ok());
    }
    // MemoryOnly is false here even for a memory invitation, since pairLink leaves it out.
    return inv;
}

inline PairRequest pairRequest(const Invitation& inv, const std::string& peer, const std::string& publicKey) {
    PairRequest r;
    r.Version = 1;
    r.Kind = "pair-request";
    r.Invitation = inv.ID;
    r.Network = inv.Network;
    r.Target = inv.Target;
    r.Peer = peer;
    r.PublicKey = publicKey;
    return r;
}

inline PairPacket packetFor(const PairRequest& r, const std::string& secret) {
    PairPacket p;
    // The canonical form gives equal requests the same body, so building a packet twice still
    // counts as a repeat in enroll.
    p.Body = base64Encode(json::canonical(r));
    p.Mac = pairMAC(secret, p.Body).value();
    return p;
}

inline Wire wire(const std::string& op, const std::string& network) {
    Wire w;
    w.Op = op;
    w.Network = network;
    return w;
}

inline json::Json replyJson(const Reply& r) { return json::Json::parse(r.text()); }

// One whole exchange: the issuer invites, the joiner asks with key, the issuer enrols it.
struct Exchange {
    Invitation invitation;
    PairPacket request;
    PairPacket response;
};

inline Exchange pairThrough(TestProfile& issuer, const std::string& peer, const std::string& key,
                            const std::string& network, bool memory) {
    Exchange x;
    const std::string family = memory ? "peer.memory." : "peer.control.";
    // The invitation and the enrollment go to two separate Pairing objects, so the second must
    // find the invitation on disk.
    auto call = [&](const Wire& w) { return memory ? issuer.pairing().memoryPairing(w) : issuer.pairing().controlPairing(w); };
    auto invited = replyJson(call(wire(family + "invite", network)));
    EXPECT_EQ(invited.value("allowed", false), true) << invited.dump();
    x.invitation = readLink(invited.value("link", ""));
    // The request is kept in the result, so a test can send the same packet again and reach
    // replay.
    x.request = packetFor(pairRequest(x.invitation, peer, key), x.invitation.Secret);
    Wire w = wire(family + "enroll", network);
    w.Pair = x.request;
    auto answer = replyJson(call(w));
    EXPECT_EQ(answer.value("allowed", false), true) << answer.dump();
    // A refusal carries no pair member; the response then stays empty and the failure is already
    // recorded above.
    if (answer.contains("pair")) {
        EXPECT_TRUE(json::Strict(answer["pair"].dump(), x.response).ok());
    }
    return x;
}

}  // namespace velmora::broker::testing
