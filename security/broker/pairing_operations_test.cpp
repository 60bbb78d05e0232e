/*
 * Drives the pairing operations through an assembled Server: each step sends one JSON request
 * line, parses the reply and, where the policy matters, reads the cached copy under the broker
 * lock. PairingProfile connects the server's profile operations to a real ServerPairing. The first
 * test is one long sequence whose steps build on the policy left by earlier ones, and the second
 * repeats the setup without the owner credential.
 */
#include "security/broker/pairing_operations.h"

#include <gtest/gtest.h>

#include "security/broker/pairing_fixture.h"
#include "security/broker/server_fixture.h"

namespace velmora::broker {
namespace {

// Profile operations whose pairing part is the real one.
class PairingProfile final : public ProfileOperations {
public:
    // The Profile factory passes in the server being assembled, and pairing_ keeps a reference to
    // it, so this object must not be used after that server is gone.
    explicit PairingProfile(Server& s) : pairing_(s) {}
    Reply ownerStatus() override { return Reply::refusal(kDenied); }
    Outcome dispatch(const security::Command&, ByteView) override { return {"failed", "adapter_unavailable", {}}; }
    Result<Reply> providerDevice(const Wire&) override { return reject(kDenied); }
    Result<Reply> providerOwner(const Wire&) override { return reject(kDenied); }
    Reply memoryPairing(const Wire& w) override { return pairing_.memoryPairing(w); }
    Reply controlPairing(const Wire& w) override { return pairing_.controlPairing(w); }
    Result<Reply> accountOwner(const Wire&) override { return reject(kDenied); }
    Result<std::string> peerPublic(const std::string& n, const std::string& p) override {
        return pairing_.peerPublic(n, p);
    }
    Result<InvitationLink> invite(const std::string& n) override { return pairing_.invite(n); }
    Result<PairPacket> enroll(const PairPacket& packet) override { return pairing_.enroll(packet); }
    Status revokePeer(const std::string& n, const std::string& p) override { return pairing_.revokePeer(n, p); }
    Result<Object> openDesktop(const security::Signed&, const std::string&) override { return reject(kDenied); }
    Result<security::Signed> signSession(const Object&, const LocalPolicy&, const std::string&, ByteView,
                                         std::int64_t) override {
        return reject(kDenied);
    }

private:
    static constexpr const char* kDenied = "operation_denied";
    ServerPairing pairing_;
};

json::Json ask(Server& s, const std::string& line) { return json::Json::parse(testing::roundTrip(s, line)); }

TEST(ServerPairing, InviteEnrolLookUpAndRevokeThroughTheRequestServer) {
    testing::ServerFixture fx;
    LocalPolicy policy = fx.requests.policy();
    security::NetworkPolicy account;
    account.OwnerKey = testing::publicText(fx.requests.owner);
    account.Grants.setPresent(true);
    policy.Networks["network-7"] = account;
    // The file and the policy handed to assemble start out equal, so later differences come from
    // the requests alone.
    testing::writeFile(fs::joinPath(fx.directory, "policy.json"), json::canonical(policy));
    Providers p = fx.fakes();
    p.Profile = [](Server& s) { return std::make_unique<PairingProfile>(s); };
    auto opened = Server::assemble(fx.directory, policy, fx.keys(), std::move(p));
    ASSERT_TRUE(opened.ok()) << opened.code();
    Server& server = **opened;

    auto invited = ask(server, R"({"op":"peer.control.invite","network":"network-7"})");
    ASSERT_EQ(invited.value("allowed", false), true) << invited.dump();
    // An invitation lasts 600 seconds, so one made at 1,700,000,000 expires at 1,700,000,600.
    EXPECT_EQ(invited.value("expires", 0), 1'700'000'000 + 600);
    Invitation inv = testing::readLink(invited.value("link", ""));
    EXPECT_EQ(inv.Target, "device-1");

    // The private half is dropped at once: the request is proved by a MAC under the invitation's
    // secret, not by a signature of the peer.
    const std::string peerKey = testing::publicText(Ed25519Key::generate());
    PairPacket packet = testing::packetFor(testing::pairRequest(inv, "phone-1", peerKey), inv.Secret);
    const std::string enrol = R"({"op":"peer.control.enroll","network":"network-7","pair":)" + json::canonical(packet) + "}";
    auto enrolled = ask(server, enrol);
    ASSERT_EQ(enrolled.value("allowed", false), true) << enrolled.dump();
    // Sending the same line again must return the same answer; the revision check below would read
    // 3 if the repeat had written the policy again.
    EXPECT_EQ(ask(server, enrol).dump(), enrolled.dump());
    {
        // The block ends the lock before the next request, because pairing operations run under
        // the same broker lock.
        std::lock_guard lock(server.brokerLock());
        EXPECT_EQ(server.policyLocked().Revision, 2u);
        EXPECT_TRUE(server.policyLocked().Networks.at("network-7").Grants.at("peer-phone-1").Enabled);
    }

    const std::string lookup = R"({"op":"peer.public","network":"network-7","peer":"phone-1"})";
    auto found = ask(server, lookup);
    EXPECT_EQ(found.value("public_key", ""), peerKey) << found.dump();

    auto revoked = ask(server, R"({"op":"peer.control.revoke","network":"network-7","peer":"phone-1"})");
    EXPECT_EQ(revoked.value("allowed", false), true) << revoked.dump();
    // Revoking disables the grant, and a lookup then answers as for a peer that was never
    // enrolled.
    EXPECT_EQ(ask(server, lookup).value("code", ""), "peer_not_enrolled");
    {
        std::lock_guard lock(server.brokerLock());
        // Enrollment took the revision from 1 to 2, the revocation from 2 to 3.
        EXPECT_EQ(server.policyLocked().Revision, 3u);
    }

    // The unscoped forms: a control invitation and an enrollment without the network check.
    auto plain = ask(server, R"({"op":"peer.invite","network":"network-7"})");
    ASSERT_EQ(plain.value("allowed", false), true) << plain.dump();
    Invitation second = testing::readLink(plain.value("link", ""));
    // The first invitation is spent, so coming back after a revocation takes a new one, though the
    // peer may keep its name and key.
    PairPacket again = testing::packetFor(testing::pairRequest(second, "phone-1", peerKey), second.Secret);
    auto reenrolled = ask(server, R"({"op":"peer.enroll","pair":)" + json::canonical(again) + "}");
    EXPECT_EQ(reenrolled.value("allowed", false), true) << reenrolled.dump();
    EXPECT_EQ(ask(server, lookup).value("public_key", ""), peerKey);
}

TEST(ServerPairing, ABrokerWithoutAnOwnerCredentialOwnsNoNetwork) {
    testing::ServerFixture fx;
    LocalPolicy policy = fx.requests.policy();
    security::NetworkPolicy account;
    account.OwnerKey = testing::publicText(fx.requests.owner);
    account.Grants.setPresent(true);
    policy.Networks["network-7"] = account;
    testing::writeFile(fs::joinPath(fx.directory, "policy.json"), json::canonical(policy));
    Providers p = fx.fakes();
    p.Profile = [](Server& s) { return std::make_unique<PairingProfile>(s); };
    halvesk::Credentials keys = fx.keys();
    // The policy still names the owner's public key for network-7, but without the private
    // credential pairingContext sets no signer, and both pairing families refuse the network.
    keys.Owner.clear();
    auto opened = Server::assemble(fx.directory, policy, keys, std::move(p));
    ASSERT_TRUE(opened.ok()) << opened.code();
    EXPECT_EQ(ask(**opened, R"({"op":"peer.control.invite","network":"network-7"})").value("code", ""),
              "pair_owner_required");
    EXPECT_EQ(ask(**opened, R"({"op":"peer.memory.status","network":"network-7"})").value("code", ""),
              "pair_owner_required");
}

}  // namespace
}  // namespace velmora::broker
