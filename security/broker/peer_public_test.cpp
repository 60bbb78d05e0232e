/*
 * Runs PeerPublic against two profiles written by the fixture: an issuer that holds the owner key
 * and a joiner that trusts it. Tests mostly pair the issuer with "device-b", then change the
 * policy or the record files and look the key up again. The refusal code shows how far a lookup
 * got: "peer_not_enrolled" comes from the network and local grant checks,
 * "peer_key_not_locally_proven" from the join records after the archive gave no key. Record files
 * are renamed to 32 equal characters because the archive is searched in name order.
 */
#include "security/broker/peer_public.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "security/broker/join_records.h"
#include "security/broker/pairing_fixture.h"
#include "security/halvesk/private_file.h"

namespace velmora::broker {
namespace {

using security::LocalGrant;
using security::NetworkPolicy;
using testing::TestProfile;

const std::string kNet = "network-7";

class PeerPublicTest : public ::testing::Test {
protected:
    TestProfile issuer{"device-a"};
    TestProfile joiner{"device-b"};

    // Both policies name the issuer's owner key for the network, so a grant signed by that owner
    // can be checked on either device. The joiner has no owner key of its own.
    void SetUp() override {
        issuer.writePolicy(issuer.basePolicy(kNet, testing::publicText(issuer.owner)));
        joiner.hasOwner = false;
        joiner.writePolicy(joiner.basePolicy(kNet, testing::publicText(issuer.owner)));
    }

    std::string joinerKey() const { return testing::publicText(joiner.deviceKey); }
    std::string issuerKey() const { return testing::publicText(issuer.deviceKey); }
    Result<std::string> lookup(TestProfile& at, const std::string& peer, const std::string& network = kNet) {
        return PeerPublic(at.context(), network, peer);
    }
    std::string invitationPath(const std::string& id) { return issuer.path("invitations/" + id + ".json"); }

    // The network must already be in the policy, since at() throws otherwise, while Grants[key]
    // creates a missing grant for edit to fill. The revision raised here is the policy's; the
    // grant's own Revision, which must match the archived grant, changes only if edit changes it.
    void editGrant(TestProfile& at, const std::string& network, const std::string& key,
                   const std::function<void(LocalGrant&)>& edit) {
        LocalPolicy p = at.policy();
        edit(p.Networks.at(network).Grants[key]);
        p.Revision += 1;
        at.writePolicy(p);
    }

    // The joiner's local grant for the device that enrolled it, as adopting the join writes it.
    void grantIssuerOnJoiner() {
        editGrant(joiner, kNet, "peer-device-a", [&](LocalGrant& g) {
            g.Enabled = true;
            g.Revision = 1;
            g.Subject = "device-a";
            g.Actions = {"memory.sync"};
            g.Resources = {"memory"};
            // The grant counts only when NotBefore <= now < Expires, so a start 5 seconds back and
            // the largest expiry keep it current for the whole test.
            g.NotBefore = *joiner.now - 5;
            g.Expires = static_cast<std::int64_t>(security::kMaxSafeInteger);
        });
    }
};

TEST_F(PeerPublicTest, AnEnrolledPeerIsFoundInTheInvitationsArchive) {
    testing::pairThrough(issuer, "device-b", joinerKey(), kNet, false);
    auto key = lookup(issuer, "device-b");
    ASSERT_TRUE(key.ok()) << key.code();
    EXPECT_EQ(*key, joinerKey());
    // Neither of these lookups reaches the archive: there is no "peer-device-c" grant, and
    // network-8 is not in the issuer's policy.
    EXPECT_EQ(lookup(issuer, "device-c").code(), "peer_not_enrolled");
    EXPECT_EQ(lookup(issuer, "device-b", "network-8").code(), "peer_not_enrolled");
}

TEST_F(PeerPublicTest, OnlyAnEnabledCurrentLocalGrantCounts) {
    testing::pairThrough(issuer, "device-b", joinerKey(), kNet, false);
    // The time cases sit on the first refused second at each end: NotBefore = now + 1 is still
    // ahead, and Expires = now is already over because the end is exclusive.
    const std::int64_t now = *issuer.now;
    struct Case {
        const char* name;
        std::function<void(LocalGrant&)> edit;
    } cases[] = {
        {"disabled", [](LocalGrant& g) { g.Enabled = false; }},
        {"not yet valid", [now](LocalGrant& g) { g.NotBefore = now + 1; }},
        {"expired", [now](LocalGrant& g) { g.Expires = now; }},
        {"other subject", [](LocalGrant& g) { g.Subject = "device-c"; }},
    };
    const LocalPolicy enrolled = issuer.policy();
    for (const auto& c : cases) {
        // Starting each case from the enrolled policy leaves exactly one field wrong, so an
        // earlier edit cannot cause the refusal.
        issuer.writePolicy(enrolled);
        editGrant(issuer, kNet, "peer-device-b", c.edit);
        EXPECT_EQ(lookup(issuer, "device-b").code(), "peer_not_enrolled") << c.name;
    }
    // Success after restoring the policy shows that the archived record was intact throughout and
    // that the grant edits alone caused the refusals.
    issuer.writePolicy(enrolled);
    EXPECT_TRUE(lookup(issuer, "device-b").ok());
}

TEST_F(PeerPublicTest, ARecordOfAnOlderGrantRevisionIsSkipped) {
    // Enrolling, revoking and enrolling again with another key leaves two records for the same
    // peer. Only the second carries the revision of the current local grant, which is what
    // enrolledKey compares.
    auto first = testing::pairThrough(issuer, "device-b", joinerKey(), kNet, false);
    Wire w = testing::wire("peer.control.revoke", kNet);
    w.Peer = "device-b";
    ASSERT_EQ(testing::replyJson(issuer.pairing().controlPairing(w)).value("allowed", false), true);
    const std::string newKey = testing::publicText(Ed25519Key::generate());
    auto second = testing::pairThrough(issuer, "device-b", newKey, kNet, false);

    // The older record sorts first and is passed over.
    const std::string older = invitationPath(std::string(32, '0'));
    ASSERT_EQ(::rename(invitationPath(first.invitation.ID).c_str(), older.c_str()), 0);
    auto key = lookup(issuer, "device-b");
    ASSERT_TRUE(key.ok()) << key.code();
    EXPECT_EQ(*key, newKey);

    // Without the current record, the join records decide.
    ASSERT_EQ(::unlink(invitationPath(second.invitation.ID).c_str()), 0);
    // The local grant is still valid, so the code comes from the join records and not from the
    // grant check. The older key must not come back as a fallback.
    EXPECT_EQ(lookup(issuer, "device-b").code(), "peer_key_not_locally_proven");
}

TEST_F(PeerPublicTest, ForeignOrInconsistentRecordsAreSkipped) {
    LocalPolicy p = issuer.policy();
    // Copying the whole network entry gives both networks the same owner key, so a mix-up between
    // them cannot be caught by a differing owner.
    p.Networks["network-8"] = p.Networks.at(kNet);
    issuer.writePolicy(p);
    // The peer is enrolled on network-8 only; network-7 holds a local grant of the same revision.
    auto other = testing::pairThrough(issuer, "device-b", joinerKey(), "network-8", false);
    const LocalGrant enrolled = issuer.policy().Networks.at("network-8").Grants.at("peer-device-b");
    // With this grant in place a network-7 lookup passes the local checks and has to judge the
    // archive records themselves.
    editGrant(issuer, kNet, "peer-device-b", [&](LocalGrant& g) { g = enrolled; });

    // A record claiming network-7 that carries network-8's response, signed by the same owner.
    Invitation relabelled;
    ASSERT_TRUE(halvesk::readPrivate(invitationPath(other.invitation.ID), relabelled).ok());
    // Only the outer network changes. The response inside still says network-8, so enrolledKey
    // drops the record when it compares r.Network.
    relabelled.Network = kNet;
    ASSERT_TRUE(halvesk::privateJSON(invitationPath(std::string(32, 'a')), relabelled).ok());

    // A record whose response names a key other than the grant's subject key.
    Invitation swapped = relabelled;
    swapped.Network = "network-8";
    JoinResponse r;
    ASSERT_TRUE(json::Strict(asText(Decode(swapped.Response->Body, -1).value()), r).ok());
    // The grant inside the response still names the joiner's key, so on network-8 this record gets
    // as far as VerifyMemoryEnrollment, which is given the new key and must refuse it.
    r.PublicKey = testing::publicText(Ed25519Key::generate());
    swapped.Response->Body = base64Encode(json::canonical(r));
    ASSERT_TRUE(halvesk::privateJSON(invitationPath(std::string(32, 'b')), swapped).ok());

    // Junk and unreadable entries.
    testing::writeText(invitationPath(std::string(32, 'c')), "{\"version\":");
    testing::writeText(invitationPath(std::string(32, 'd')), json::canonical(relabelled), 0644);

    EXPECT_EQ(lookup(issuer, "device-b").code(), "peer_key_not_locally_proven");
    // The genuine network-8 record still answers for network-8, past the inconsistent one.
    ASSERT_EQ(::unlink(invitationPath(other.invitation.ID).c_str()), 0);
    // The genuine record is written again under a name of 'e's so that it sorts after the 'b'
    // record. Under its original name it might have been read first, and the inconsistent one
    // never tried.
    ASSERT_TRUE(halvesk::privateJSON(invitationPath(std::string(32, 'e')), [&] {
                    Invitation genuine = relabelled;
                    genuine.Network = "network-8";
                    return genuine;
                }()).ok());
    auto key = lookup(issuer, "device-b", "network-8");
    ASSERT_TRUE(key.ok()) << key.code();
    EXPECT_EQ(*key, joinerKey());
}

TEST_F(PeerPublicTest, AtMost4096InvitationRecordsAreSearched) {
    auto x = testing::pairThrough(issuer, "device-b", joinerKey(), kNet, false);
    // The genuine record sorts last among 4096 entries.
    const std::string last = invitationPath(std::string(32, 'z'));
    ASSERT_EQ(::rename(invitationPath(x.invitation.ID).c_str(), last.c_str()), 0);
    // Plain writes: the junk needs no durability.
    auto junk = [&](const std::string& name) {
        // O_EXCL makes a repeated name fail, so the number of entries is exact. A fatal assertion
        // leaves only the lambda, which must therefore return void.
        int fd = ::open(invitationPath(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "{}", 2), 2);
        ::close(fd);
    };
    // 4095 zero-padded names plus the genuine record make 4096, exactly the limit. All of them
    // start with '0' and sort before the 'z' name, so the lookup has to pass every one.
    for (int i = 0; i < 4095; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "%032d", i);
        junk(name);
    }
    auto key = lookup(issuer, "device-b");
    ASSERT_TRUE(key.ok()) << key.code();
    EXPECT_EQ(*key, joinerKey());
    // This is entry 4097. The size is checked before any record is read, so the lookup is refused
    // although the genuine record is still there.
    junk("extra");
    EXPECT_EQ(lookup(issuer, "device-b").code(), "enrollment_archive_too_large");
}

TEST_F(PeerPublicTest, AJoinedDeviceFindsItsEnrollerInTheJoinState) {
    auto x = testing::pairThrough(issuer, "device-b", joinerKey(), kNet, true);
    grantIssuerOnJoiner();
    // Pairing left its invitation record with the issuer, so the joiner's grant passes but nothing
    // on the joiner proves the key yet.
    EXPECT_EQ(lookup(joiner, "device-a").code(), "peer_key_not_locally_proven");

    JoinState s;
    s.Invitation = x.invitation;
    s.Request = x.request;
    s.Response = x.response;
    s.Adopted = true;
    auto dir = JoinRecords(joiner.context()).joinDirectory();
    ASSERT_TRUE(dir.ok()) << dir.code();
    // The file name is derived from the network and the enroller. The key found this way is the
    // enroller's device key, not the joiner's key that the response carries as PublicKey.
    ASSERT_TRUE(halvesk::privateJSON(fs::joinPath(*dir, joinedFileName(kNet, "device-a")), s).ok());
    auto key = lookup(joiner, "device-a");
    ASSERT_TRUE(key.ok()) << key.code();
    EXPECT_EQ(*key, issuerKey());
}

// No join state is saved here, so the pinned enrollment is the only source for the key. It reuses
// the owner-signed grant from inside the response.
TEST_F(PeerPublicTest, AnAccountJoinedDeviceFindsItsEnrollerThroughThePinnedEnrollment) {
    auto x = testing::pairThrough(issuer, "device-b", joinerKey(), kNet, true);
    JoinResponse r;
    ASSERT_TRUE(json::Strict(asText(Decode(x.response.Body, -1).value()), r).ok());
    PinnedEnrollment e;
    e.Version = 1;
    e.Network = kNet;
    e.Peer = "device-a";
    e.OwnerKey = testing::publicText(issuer.owner);
    e.PeerKey = issuerKey();
    e.Grant = r.Grant;
    ASSERT_TRUE(halvesk::privateJSON(joiner.path(kAccountEnrollmentFile), e).ok());
    grantIssuerOnJoiner();
    // The policy is read after grantIssuerOnJoiner has written it; a copy taken earlier would drop
    // that grant when written back. The pin is the digest of the finished record, so later changes
    // to e would no longer match it.
    LocalPolicy p = joiner.policy();
    p.Networks.at(kNet).EnrollmentPins = {{"device-a", e.Digest()}};
    joiner.writePolicy(p);

    auto key = lookup(joiner, "device-a");
    ASSERT_TRUE(key.ok()) << key.code();
    EXPECT_EQ(*key, issuerKey());
}

}  // namespace
}  // namespace velmora::broker
