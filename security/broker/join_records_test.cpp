/*
 * Runs a pairing between two test profiles and checks what the joiner can later prove from its
 * saved files. SetUp leaves a genuine invitation, request and response, and the helpers turn these
 * into join states or a pinned enrollment. Tests then spoil one element at a time, in the files,
 * the policy, the packet or the folder, and expect the code of the check that should catch it.
 * Since joinedPeerRecord falls through to the pinned enrollment, a rejected join state shows up as
 * that route's code.
 */
#include "security/broker/join_records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "security/broker/pairing_fixture.h"
#include "security/halvesk/private_file.h"

namespace velmora::broker {
namespace {

using security::LocalGrant;
using security::NetworkPolicy;
using testing::TestProfile;

const std::string kNet = "network-7";

// The issuer enrols the joiner; the joiner keeps the exchange as its join state.
class JoinRecordsTest : public ::testing::Test {
protected:
    TestProfile issuer{"device-a"};
    TestProfile joiner{"device-b"};
    Invitation inv;
    PairPacket request;
    PairPacket response;

    // The invitation has to come first, because its secret authenticates the enroll request. The
    // joiner's policy carries the issuer's owner key, which is what makes the response's OwnerKey
    // current later on. A failed ASSERT here makes gtest skip the test body.
    void SetUp() override {
        issuer.writePolicy(issuer.basePolicy(kNet, testing::publicText(issuer.owner)));
        joiner.hasOwner = false;
        joiner.writePolicy(joiner.basePolicy(kNet, testing::publicText(issuer.owner)));
        auto link = testing::replyJson(issuer.pairing().memoryPairing(testing::wire("peer.memory.invite", kNet)));
        inv = testing::readLink(link.value("link", ""));
        request = testing::packetFor(testing::pairRequest(inv, "device-b", joinerKey()), inv.Secret);
        Wire w = testing::wire("peer.memory.enroll", kNet);
        w.Pair = request;
        auto answer = testing::replyJson(issuer.pairing().memoryPairing(w));
        ASSERT_EQ(answer.value("allowed", false), true) << answer.dump();
        ASSERT_TRUE(json::Strict(answer["pair"].dump(), response).ok());
    }

    std::string joinerKey() const { return testing::publicText(joiner.deviceKey); }
    std::string issuerKey() const { return testing::publicText(issuer.deviceKey); }
    JoinRecords records() { return JoinRecords(joiner.context()); }

    // Finished stays false, so these tests also show that an adopted exchange is usable before it
    // is finished.
    JoinState state(bool adopted = true) const {
        JoinState s;
        s.Invitation = inv;
        s.Request = request;
        s.Response = response;
        s.Adopted = adopted;
        return s;
    }

    // Asking for the folder also creates it. A failed ASSERT leaves only this helper, and the
    // calling test goes on, marked as failed.
    void writeState(std::string_view name, const JoinState& s) {
        auto dir = records().joinDirectory();
        ASSERT_TRUE(dir.ok()) << dir.code();
        ASSERT_TRUE(halvesk::privateJSON(fs::joinPath(*dir, name), s).ok());
    }

    // The pinned enrollment account joining would have left, with its pin and grant in the policy.
    PinnedEnrollment pin() {
        // The grant is taken from the issuer's genuine response, so the record passes Validate
        // unless a test changes it.
        auto body = Decode(response.Body, -1);
        JoinResponse r;
        EXPECT_TRUE(json::Strict(asText(body.value()), r).ok());
        PinnedEnrollment e;
        e.Version = 1;
        e.Network = kNet;
        e.Peer = "device-a";
        e.OwnerKey = testing::publicText(issuer.owner);
        e.PeerKey = issuerKey();
        e.Grant = r.Grant;
        return e;
    }

    // The digest is passed apart from the record so that a test can pin one that does not match.
    // The stored policy is loaded and edited, so an owner key written beforehand is kept.
    void pinInPolicy(const PinnedEnrollment& e, const std::string& digest, bool enabled = true) {
        EXPECT_TRUE(halvesk::privateJSON(joiner.path(kAccountEnrollmentFile), e).ok());
        LocalPolicy p = joiner.policy();
        NetworkPolicy& n = p.Networks.at(kNet);
        // Replaces the whole pin map, while the grant below is added to its map; after several
        // calls only the latest peer is pinned.
        n.EnrollmentPins = {{e.Peer, digest}};
        LocalGrant g;
        g.Enabled = enabled;
        g.Revision = 1;
        g.Subject = e.Peer;
        g.Actions = {"memory.sync"};
        g.Resources = {"memory"};
        g.NotBefore = *joiner.now - 1;
        g.Expires = static_cast<std::int64_t>(security::kMaxSafeInteger);
        n.Grants["peer-" + e.Peer] = g;
        joiner.writePolicy(p);
    }
};

TEST_F(JoinRecordsTest, TheAdoptedPendingStateProvesTheEnrollingDevice) {
    writeState(kJoinPending, state());
    auto record = records().joinedPeerRecord(kNet, "device-a");
    ASSERT_TRUE(record.ok()) << record.code();
    EXPECT_EQ(record->DeviceKey, issuerKey());
    EXPECT_EQ(record->Peer, "device-b");
    EXPECT_EQ(record->PublicKey, joinerKey());
    EXPECT_EQ(record->Target, "device-a");
    // The pinned route leaves Invitation empty, so this value shows that the record came from the
    // state file.
    EXPECT_EQ(record->Invitation, inv.ID);
    // Another peer or another network finds nothing.
    EXPECT_EQ(records().joinedPeerRecord(kNet, "device-z").code(), "peer_key_not_locally_proven");
    EXPECT_EQ(records().joinedPeerRecord("network-8", "device-a").code(), "peer_key_not_locally_proven");
}

TEST_F(JoinRecordsTest, AnUnusablePendingStateFallsThroughToTheJoinedFile) {
    JoinState noResponse = state();
    noResponse.Response.reset();
    // The second state has Adopted set, so the missing response alone rules it out. It stays in
    // pending.json, where the lookup after the loop has to step over it.
    for (const JoinState& pending : {state(false), noResponse}) {
        writeState(kJoinPending, pending);
        EXPECT_EQ(records().joinedPeerRecord(kNet, "device-a").code(), "peer_key_not_locally_proven");
    }
    writeState(joinedFileName(kNet, "device-a"), state());
    EXPECT_EQ(joinedFileName(kNet, "device-a"), "joined-" + Hash(std::string("network-7|device-a")) + ".json");
    auto record = records().joinedPeerRecord(kNet, "device-a");
    ASSERT_TRUE(record.ok()) << record.code();
    EXPECT_EQ(record->DeviceKey, issuerKey());
}

TEST_F(JoinRecordsTest, AResponseUnderAnOwnerKeyNoLongerCurrentFallsBackToThePinnedRecord) {
    writeState(joinedFileName(kNet, "device-a"), state());
    LocalPolicy p = joiner.policy();
    // The saved response still agrees with its own invitation; only the comparison with the
    // policy's current owner key rejects it. There is no pinned file, hence the final code.
    p.Networks.at(kNet).OwnerKey = testing::publicText(joiner.owner);
    joiner.writePolicy(p);
    EXPECT_EQ(records().joinedPeerRecord(kNet, "device-a").code(), "peer_key_not_locally_proven");
}

TEST_F(JoinRecordsTest, ThePinnedEnrollmentIsRebuiltAsAResponse) {
    PinnedEnrollment e = pin();
    pinInPolicy(e, e.Digest());
    // No state file is written, so joinedPeerRecord has to fall through and give the same result
    // as the direct call.
    for (auto record : {records().restoredPeerRecord(kNet, "device-a"), records().joinedPeerRecord(kNet, "device-a")}) {
        ASSERT_TRUE(record.ok()) << record.code();
        EXPECT_EQ(record->Version, 1);
        EXPECT_EQ(record->Kind, "pair-response");
        EXPECT_EQ(record->Invitation, "");
        EXPECT_EQ(record->Network, kNet);
        EXPECT_EQ(record->Target, "device-a");
        EXPECT_EQ(record->Peer, "device-b");
        EXPECT_EQ(record->PublicKey, joinerKey());
        EXPECT_EQ(record->OwnerKey, e.OwnerKey);
        EXPECT_EQ(record->DeviceKey, issuerKey());
        EXPECT_EQ(json::canonical(record->Grant), json::canonical(e.Grant));
    }
}

TEST_F(JoinRecordsTest, APinnedEnrollmentOutOfStepWithThePolicyIsRefused) {
    PinnedEnrollment e = pin();
    // Each step breaks one link: first the digest, then the grant's Enabled flag, then the
    // requested peer while the record itself is in step.
    pinInPolicy(e, Hash(std::string("another record")));
    EXPECT_EQ(records().restoredPeerRecord(kNet, "device-a").code(), "pinned_enrollment_binding");
    pinInPolicy(e, e.Digest(), false);
    EXPECT_EQ(records().restoredPeerRecord(kNet, "device-a").code(), "pinned_enrollment_binding");
    pinInPolicy(e, e.Digest());
    EXPECT_EQ(records().restoredPeerRecord(kNet, "device-q").code(), "pinned_enrollment_binding");

    // A record naming this device as the enrolling one is out of scope.
    PinnedEnrollment self = e;
    self.Peer = "device-b";
    // The pin and the grant are made for device-b too, so the binding check passes and Validate
    // gives the verdict.
    pinInPolicy(self, self.Digest());
    EXPECT_EQ(records().restoredPeerRecord(kNet, "device-b").code(), "pinned_enrollment_scope");

    // A grant the owner did not sign.
    PinnedEnrollment forged = e;
    forged.OwnerKey = testing::publicText(joiner.owner);
    LocalPolicy p = joiner.policy();
    p.Networks.at(kNet).OwnerKey = forged.OwnerKey;
    // Must be written before pinInPolicy, which loads the policy again. With owner key and digest
    // both matching, the binding holds and the signature check is left to refuse.
    joiner.writePolicy(p);
    pinInPolicy(forged, forged.Digest());
    EXPECT_EQ(records().restoredPeerRecord(kNet, "device-a").code(), "bad_signature");

    ASSERT_EQ(::unlink(joiner.path(kAccountEnrollmentFile).c_str()), 0);
    EXPECT_EQ(records().restoredPeerRecord(kNet, "device-a").code(), "peer_key_not_locally_proven");
}

TEST_F(JoinRecordsTest, VerifyJoinResponseChecksMacBindingAndGrant) {
    const std::int64_t now = *joiner.now;
    // Recomputes the MAC with the right secret, so an altered response gets past authentication
    // and reaches the check its row is about.
    auto remac = [&](const JoinResponse& r) {
        PairPacket p;
        p.Body = base64Encode(json::canonical(r));
        p.Mac = pairMAC(inv.Secret, p.Body).value();
        return p;
    };
    JoinResponse good;
    ASSERT_TRUE(json::Strict(asText(Decode(response.Body, -1).value()), good).ok());
    JoinResponse otherPeer = good;
    otherPeer.Peer = "device-c";
    JoinResponse otherKey = good;
    otherKey.DeviceKey = testing::publicText(joiner.owner);
    JoinResponse otherInvitation = good;
    otherInvitation.Invitation = std::string(32, 'e');
    JoinResponse foreignGrant = good;
    foreignGrant.Grant = security::SignWith(security::Grant{}, security::keySigner(joiner.owner)).value();

    PairPacket badMac = response;
    badMac.Mac = base64Encode(std::string(31, 'x'));
    PairPacket wrongMac = response;
    wrongMac.Mac = base64Encode(std::string(32, 'x'));
    PairPacket notJson;
    // Cut off after the comma but given a valid MAC, so the refusal comes from parsing.
    notJson.Body = base64Encode(std::string("{\"version\":1,"));
    notJson.Mac = pairMAC(inv.Secret, notJson.Body).value();

    struct Case {
        const char* name;
        PairPacket packet;
        const char* code;
    } cases[] = {
        {"genuine", response, ""},
        {"mac of 31 bytes", badMac, "join_response_authentication_failed"},
        {"wrong mac", wrongMac, "join_response_authentication_failed"},
        {"not json", notJson, "invalid_join_response"},
        {"other peer", remac(otherPeer), "join_response_binding_denied"},
        {"other device key", remac(otherKey), "join_response_binding_denied"},
        {"other invitation", remac(otherInvitation), "join_response_binding_denied"},
        {"grant of another signer", remac(foreignGrant), "bad_signature"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verifyJoinResponse(state(), c.packet, "device-b", joinerKey(), now).code(), c.code) << c.name;

    // The packet is genuine, but the key passed as this installation's own differs from the
    // response's PublicKey.
    EXPECT_EQ(verifyJoinResponse(state(), response, "device-b", testing::publicText(joiner.owner), now).code(),
              "join_response_binding_denied");
    // MAC and binding do not depend on time, so an hour earlier only the grant check can refuse.
    EXPECT_EQ(verifyJoinResponse(state(), response, "device-b", joinerKey(), now - 3600).code(),
              "memory_enrollment_required");
    JoinState badSecret = state();
    // pairMAC fails on this secret, and its code is passed on in place of the authentication code.
    badSecret.Invitation.Secret = "short";
    EXPECT_EQ(verifyJoinResponse(badSecret, response, "device-b", joinerKey(), now).code(), "invalid_encoding");
}

TEST_F(JoinRecordsTest, TheJoinFolderMustBePrivateAndReachedWithoutLinks) {
    auto dir = records().joinDirectory();
    ASSERT_TRUE(dir.ok()) << dir.code();
    EXPECT_EQ(*dir, joiner.path("peer-join-v1"));
    struct stat st {};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Group access alone is enough for refusal. joinedPeerRecord reports the same code because it
    // asks for the folder before it reads the policy or a record.
    ASSERT_EQ(::chmod(dir->c_str(), 0750), 0);
    EXPECT_EQ(records().joinDirectory().code(), "private_join_directory_required");
    EXPECT_EQ(records().joinedPeerRecord(kNet, "device-a").code(), "private_join_directory_required");
    ASSERT_EQ(::chmod(dir->c_str(), 0700), 0);

    // The profile reached through a link.
    const std::string link = joiner.dir + "-link";
    ASSERT_EQ(::symlink(joiner.dir.c_str(), link.c_str()), 0);
    ProfileContext viaLink = joiner.context();
    // The join folder itself is a real directory here, so the lstat check passes and only the
    // realpath comparison notices the link above it.
    viaLink.Directory = link;
    EXPECT_EQ(JoinRecords(viaLink).joinDirectory().code(), "unsafe_join_directory");
    ::unlink(link.c_str());

    // A file in the folder's place.
    ASSERT_EQ(::rmdir(dir->c_str()), 0);
    testing::writeText(*dir, "x");
    EXPECT_EQ(records().joinDirectory().code(), "private_join_directory_required");
}

}  // namespace
}  // namespace velmora::broker
