/*
 * Exercises Pairing directly between two device profiles: an issuer that holds the network owner's
 * key and a joiner that does not. The usual path is to invite, build a MACed request from the
 * link, enroll, and then compare the reply with the issuer's policy file, invitation file and
 * cached policy. Tests move time by writing to the issuer's clock. Order matters within a test,
 * because a successful enrollment spends its invitation and each policy change raises the policy
 * revision by one.
 */
#include "security/broker/pairing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "security/broker/join_records.h"
#include "security/broker/pairing_fixture.h"
#include "security/memory_enrollment.h"

namespace velmora::broker {
namespace {

using security::kMaxSafeInteger;
using security::LocalGrant;
using security::NetworkPolicy;

using testing::TestProfile;

const std::string kNet = "network-7";

// HMAC-SHA256 of body under the decoded secret, computed by Python's hmac module.
std::string pythonMac(const std::string& secret, const std::string& body) {
    // Both arguments stand in single quotes in a shell command, which works because base64 text
    // contains no quote; other input would break the command. The secret must be valid base64, or
    // Python exits with an error and the pclose check fails.
    const std::string cmd =
        "python3 -c 'import base64,hashlib,hmac,sys; "
        "print(base64.b64encode(hmac.new(base64.b64decode(sys.argv[1], validate=True), sys.argv[2].encode(), "
        "hashlib.sha256).digest()).decode())' '" +
        secret + "' '" + body + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    // An empty result cannot equal a real MAC, so a failed start still fails the caller's
    // comparison.
    if (p == nullptr) return {};
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    // The output is read to its end first, so the child is not left writing to a closed pipe; a
    // zero status then means Python finished without an error.
    EXPECT_EQ(::pclose(p), 0) << cmd;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Both policies name the issuer's owner key for the network, but the joiner is marked as having no
// owner credential. That makes the issuer the one side able to sign grants. Each test gets new
// profiles, with the policy at revision 1.
class PairingTest : public ::testing::Test {
protected:
    TestProfile issuer{"device-a"};
    TestProfile joiner{"device-b"};

    void SetUp() override {
        ASSERT_FALSE(issuer.dir.empty());
        ASSERT_FALSE(joiner.dir.empty());
        issuer.writePolicy(issuer.basePolicy(kNet, testing::publicText(issuer.owner)));
        joiner.hasOwner = false;
        joiner.writePolicy(joiner.basePolicy(kNet, testing::publicText(issuer.owner)));
    }

    // The returned invitation comes from the link, which does not say whether it is a memory one.
    // Callers must remember the family and pass the same flag to enroll.
    Invitation invite(bool memory = false, const std::string& network = kNet) {
        auto reply = testing::replyJson(memory ? issuer.pairing().memoryPairing(testing::wire("peer.memory.invite", network))
                                               : issuer.pairing().controlPairing(
                                                     testing::wire("peer.control.invite", network)));
        EXPECT_EQ(reply.value("allowed", false), true) << reply.dump();
        return testing::readLink(reply.value("link", ""));
    }

    // The key is the joiner's whatever peer name is given, so a request for "device-c" differs
    // from one for "device-b" in the name alone and still has a valid MAC.
    PairPacket request(const Invitation& inv, const std::string& peer = "device-b") {
        return testing::packetFor(testing::pairRequest(inv, peer, testing::publicText(joiner.deviceKey)), inv.Secret);
    }

    // The flag sets both the operation name and the method called, so a mismatch with the
    // invitation's family is tested by passing the other flag.
    Reply enroll(const PairPacket& packet, bool memory = false, const std::string& network = kNet) {
        Wire w = testing::wire(memory ? "peer.memory.enroll" : "peer.control.enroll", network);
        w.Pair = packet;
        return memory ? issuer.pairing().memoryPairing(w) : issuer.pairing().controlPairing(w);
    }

    // Gives an empty string when the reply has no code, as opposed to a refusal.
    std::string code(const Reply& r) { return testing::replyJson(r).value("code", ""); }

    Reply revoke(const std::string& peer) {
        Wire w = testing::wire("peer.control.revoke", kNet);
        w.Peer = peer;
        return issuer.pairing().controlPairing(w);
    }

    std::string invitationFile(const Invitation& inv) {
        return testing::readText(issuer.path("invitations/" + inv.ID + ".json"));
    }
};

TEST_F(PairingTest, TwoProfilesPairAndTheNewGrantVerifiesUnderTheOwnerKey) {
    const std::int64_t t0 = *issuer.now;
    auto invited = testing::replyJson(issuer.pairing().controlPairing(testing::wire("peer.control.invite", kNet)));
    ASSERT_EQ(invited.value("allowed", false), true) << invited.dump();
    EXPECT_EQ(invited.value("expires", 0), t0 + 600);
    const std::string link = invited.value("link", "");
    Invitation inv = testing::readLink(link);
    EXPECT_EQ(inv.Version, 1);
    EXPECT_EQ(inv.ID.size(), 32u);
    EXPECT_EQ(Decode(inv.Secret, 32).ok(), true);
    EXPECT_EQ(inv.Network, kNet);
    EXPECT_EQ(inv.Target, "device-a");
    EXPECT_EQ(inv.OwnerKey, testing::publicText(issuer.owner));
    EXPECT_EQ(inv.DeviceKey, testing::publicText(issuer.deviceKey));
    EXPECT_EQ(inv.Expires, t0 + 600);
    // Equality with the link's content holds for a control invitation; a memory one has an extra
    // member in its file.
    EXPECT_EQ(invitationFile(inv), json::canonical(inv)) << "the file holds the fresh invitation";

    // The joiner builds its request on its own side; its MAC agrees with Python's hmac.
    const std::string joinerKey = testing::publicText(joiner.deviceKey);
    PairPacket req = request(inv);
    EXPECT_EQ(req.Mac, pythonMac(inv.Secret, req.Body));

    *issuer.now += 42;
    Reply reply = enroll(req);
    auto answer = testing::replyJson(reply);
    ASSERT_EQ(answer.value("allowed", false), true) << answer.dump();
    PairPacket resp;
    ASSERT_TRUE(json::Strict(answer["pair"].dump(), resp).ok());
    EXPECT_EQ(resp.Mac, pythonMac(inv.Secret, resp.Body));

    // The joiner checks the response against its own joining state.
    JoinState state;
    state.Invitation = inv;
    state.Request = req;
    // The issuer's clock was moved on by 42 seconds before enrolling, so the joiner's time is
    // given the same 42.
    auto record = verifyJoinResponse(state, resp, "device-b", joinerKey, *joiner.now + 42);
    ASSERT_TRUE(record.ok()) << record.code();
    // The 14 characters are the opening brace, the quoted name of 12 and the colon.
    EXPECT_EQ(json::canonical(*record).substr(0, 14), "{\"device_key\":") << "members in ascending order";

    security::Grant g;
    // Fills g from the signed content once the signature holds, so the checks below are about what
    // the owner signed and not about the local policy entry.
    ASSERT_TRUE(security::openSigned(record->Grant, testing::publicText(issuer.owner), g).ok());
    EXPECT_EQ(g.Network, kNet);
    EXPECT_EQ(g.ID, "peer-device-b");
    EXPECT_EQ(g.Revision, 1u);
    EXPECT_EQ(g.Subject, "device-b");
    EXPECT_EQ(g.SubjectKey, joinerKey);
    EXPECT_EQ(g.Target, "device-a");
    EXPECT_EQ(std::vector<std::string>(g.Actions.begin(), g.Actions.end()), PermissionActions());
    EXPECT_EQ(std::vector<std::string>(g.Resources.begin(), g.Resources.end()), std::vector<std::string>{"ai-workspace"});
    // The grant starts five seconds before the enrollment, here at t0 + 37, so a device whose
    // clock runs slightly behind can use it at once.
    EXPECT_EQ(g.NotBefore, t0 + 42 - 5);
    // The largest safe integer means the grant does not run out in practice; it is ended by a
    // revocation.
    EXPECT_EQ(static_cast<std::uint64_t>(g.Expires), kMaxSafeInteger);
    // Under another owner key the grant does not verify.
    EXPECT_EQ(security::VerifyMemoryEnrollment(record->Grant, testing::publicText(joiner.owner), kNet, "device-a",
                                               "device-b", joinerKey, t0 + 42)
                  .code(),
              "bad_signature");

    // The issuer's policy: one revision up, the enabled local grant, cached.
    LocalPolicy p = issuer.policy();
    // The policy and the grant count separately: the policy goes from 1 to 2, while a peer's first
    // grant starts at 1.
    EXPECT_EQ(p.Revision, 2u);
    const LocalGrant& local = p.Networks.at(kNet).Grants.at("peer-device-b");
    EXPECT_TRUE(local.Enabled);
    EXPECT_EQ(local.Revision, 1u);
    EXPECT_EQ(local.Subject, "device-b");
    EXPECT_EQ(local.NotBefore, g.NotBefore);
    EXPECT_EQ(json::canonical(issuer.cached), json::canonical(p));

    // The invitation is used: request hash, response and both policies recorded.
    Invitation used;
    ASSERT_TRUE(json::Strict(invitationFile(inv), used).ok());
    // The hash covers the decoded body, not its base64 text, and ties the used invitation to this
    // one request.
    EXPECT_EQ(used.RequestHash, Hash(toText(Decode(req.Body, -1).value())));
    ASSERT_TRUE(used.Response.has_value());
    EXPECT_EQ(json::canonical(*used.Response), json::canonical(resp));
    ASSERT_TRUE(used.NewPolicy.has_value());
    // Keeping the whole new policy beside the response lets a repeated request finish an
    // enrollment whose policy write failed.
    EXPECT_EQ(json::canonical(*used.NewPolicy), json::canonical(p));
    EXPECT_FALSE(used.OldPolicyHash.empty());

    // A replay gives the identical answer and changes nothing.
    const std::string policyBefore = testing::readText(issuer.path("policy.json"));
    const std::string invitationBefore = invitationFile(inv);
    *issuer.now += 3600;  // long after expiry: a used invitation still answers its own request
    EXPECT_EQ(enroll(req).text(), reply.text());
    EXPECT_EQ(testing::readText(issuer.path("policy.json")), policyBefore);
    EXPECT_EQ(invitationFile(inv), invitationBefore);

    // Another request for the used invitation is refused.
    EXPECT_EQ(code(enroll(request(inv, "device-c"))), "invitation_already_used");
    EXPECT_EQ(testing::readText(issuer.path("policy.json")), policyBefore);
}

TEST_F(PairingTest, RefusedRequestsChangeNothing) {
    // One invitation serves all the cases below, which works because a refusal must leave it
    // unspent.
    Invitation inv = invite();
    const std::string policyBefore = testing::readText(issuer.path("policy.json"));
    const std::string fileBefore = invitationFile(inv);

    PairPacket wrongMac = request(inv);
    // Swaps the fourth character for a different base64 letter: an 'A' becomes 'B', anything else
    // becomes 'A'. Length and alphabet stay valid, so the MAC's value is what is wrong.
    wrongMac.Mac[3] = wrongMac.Mac[3] == 'A' ? 'B' : 'A';
    PairPacket shortMac = request(inv);
    // A 32-byte MAC is 44 base64 characters ending in one '=', so this removes the padding and
    // leaves the digest characters whole.
    shortMac.Mac.pop_back();
    PairPacket otherSecret = testing::packetFor(
        testing::pairRequest(inv, "device-b", testing::publicText(joiner.deviceKey)), base64Encode(randomBytes(32)));
    // The invitation's target is device-a, so this peer asks to be paired with itself.
    PairRequest selfReq = testing::pairRequest(inv, "device-a", testing::publicText(joiner.deviceKey));
    PairRequest otherTarget = testing::pairRequest(inv, "device-b", testing::publicText(joiner.deviceKey));
    otherTarget.Target = "device-z";
    // An Ed25519 public key has 32 bytes; this one is a byte short but otherwise proper base64.
    PairRequest badKey = testing::pairRequest(inv, "device-b", base64Encode(randomBytes(31)));
    PairRequest badKind = testing::pairRequest(inv, "device-b", testing::publicText(joiner.deviceKey));
    badKind.Kind = "pair-response";
    PairRequest unknown = testing::pairRequest(inv, "device-b", testing::publicText(joiner.deviceKey));
    // Has the length of a real ID but names no stored invitation. The secret is kept with the
    // invitation, so the lookup has to come before the MAC check.
    unknown.Invitation = std::string(32, 'f');
    // The MACs of this packet and the next two are worthless, yet the expected code is
    // pair_request_invalid: the body is judged before the MAC.
    PairPacket notBase64{"not base64!", "x"};
    PairPacket extraMember{base64Encode(std::string("{\"version\":1,\"kind\":\"pair-request\",\"extra\":1}")), ""};
    // The limit applies to the decoded body, and 4097 bytes is one past it.
    PairPacket oversize{base64Encode(std::string(4097, ' ')), ""};

    struct Case {
        const char* name;
        PairPacket packet;
        const char* code;
    } cases[] = {
        {"wrong mac", wrongMac, "pair_mac_denied"},
        {"short mac", shortMac, "pair_mac_denied"},
        {"mac under another secret", otherSecret, "pair_mac_denied"},
        {"peer is the issuer", testing::packetFor(selfReq, inv.Secret), "pair_binding_denied"},
        {"other target", testing::packetFor(otherTarget, inv.Secret), "pair_binding_denied"},
        {"key of 31 bytes", testing::packetFor(badKey, inv.Secret), "invalid_encoding"},
        {"wrong kind", testing::packetFor(badKind, inv.Secret), "pair_request_invalid"},
        {"unknown invitation", testing::packetFor(unknown, inv.Secret), "invitation_unavailable"},
        {"body not base64", notBase64, "pair_request_invalid"},
        {"undeclared member", extraMember, "pair_request_invalid"},
        {"over 4096 bytes", oversize, "pair_request_invalid"},
    };
    // Both files are compared after each case, so a change is reported with the case that made it.
    for (const auto& c : cases) {
        EXPECT_EQ(code(enroll(c.packet)), c.code) << c.name;
        EXPECT_EQ(testing::readText(issuer.path("policy.json")), policyBefore) << c.name;
        EXPECT_EQ(invitationFile(inv), fileBefore) << c.name;
    }

    Wire noPacket = testing::wire("peer.control.enroll", kNet);
    EXPECT_EQ(code(issuer.pairing().controlPairing(noPacket)), "missing_pair_packet");
    // After all that the invitation is still fresh and usable.
    EXPECT_EQ(testing::replyJson(enroll(request(inv))).value("allowed", false), true);
}

TEST_F(PairingTest, AnInvitationExpiresAtItsExpiresSecond) {
    // Both invitations are made at the same clock second and so share one expiry. Made at T, the
    // first is refused at T + 600 and the second, with the clock set back, is accepted at T + 599:
    // Expires is the first second that no longer counts.
    Invitation late = invite();
    Invitation inTime = invite();
    *issuer.now = late.Expires;
    EXPECT_EQ(code(enroll(request(late))), "invitation_expired");
    EXPECT_EQ(issuer.policy().Revision, 1u);
    *issuer.now = inTime.Expires - 1;
    EXPECT_EQ(testing::replyJson(enroll(request(inTime))).value("allowed", false), true);
}

TEST_F(PairingTest, RevokeThenReEnrolReachesGrantRevisionThree) {
    ASSERT_EQ(testing::replyJson(enroll(request(invite()))).value("allowed", false), true);
    // A new invitation does not replace an enabled grant; the peer has to be revoked first.
    EXPECT_EQ(code(enroll(request(invite()))), "peer_already_enrolled_requires_review");

    ASSERT_EQ(testing::replyJson(revoke("device-b")).value("allowed", false), true);
    LocalPolicy revoked = issuer.policy();
    EXPECT_EQ(revoked.Revision, 3u);
    // Revocation keeps the entry, disabled and one revision up. The count can therefore go on from
    // there, and a later grant gets a higher revision than the one revoked.
    EXPECT_FALSE(revoked.Networks.at(kNet).Grants.at("peer-device-b").Enabled);
    EXPECT_EQ(revoked.Networks.at(kNet).Grants.at("peer-device-b").Revision, 2u);
    EXPECT_EQ(json::canonical(issuer.cached), json::canonical(revoked));

    // A second revocation succeeds without writing; this device and unknown peers are refused.
    const std::string policyBefore = testing::readText(issuer.path("policy.json"));
    EXPECT_EQ(testing::replyJson(revoke("device-b")).value("allowed", false), true);
    EXPECT_EQ(testing::readText(issuer.path("policy.json")), policyBefore);
    // Revoking the issuer's own device is refused as a matter of ownership, while the name with a
    // space below fails on its form before enrollment is looked at.
    EXPECT_EQ(code(revoke("device-a")), "pair_owner_required");
    EXPECT_EQ(code(revoke("device-x")), "peer_not_enrolled");
    EXPECT_EQ(code(revoke("bad peer")), "invalid_peer");

    Invitation again = invite();
    auto answer = testing::replyJson(enroll(request(again)));
    ASSERT_EQ(answer.value("allowed", false), true) << answer.dump();
    LocalPolicy p = issuer.policy();
    // The policy was written three times: enrollment made it 2, revocation 3 and this enrollment
    // 4. The refused enrollment and the repeated revocation added nothing.
    EXPECT_EQ(p.Revision, 4u);
    EXPECT_TRUE(p.Networks.at(kNet).Grants.at("peer-device-b").Enabled);
    EXPECT_EQ(p.Networks.at(kNet).Grants.at("peer-device-b").Revision, 3u);

    PairPacket resp;
    ASSERT_TRUE(json::Strict(answer["pair"].dump(), resp).ok());
    JoinState state;
    state.Invitation = again;
    auto record = verifyJoinResponse(state, resp, "device-b", testing::publicText(joiner.deviceKey), *issuer.now);
    ASSERT_TRUE(record.ok()) << record.code();
    security::Grant g;
    ASSERT_TRUE(security::openSigned(record->Grant, testing::publicText(issuer.owner), g).ok());
    // The signed grant carries the same revision as the local entry: 1 at first, 2 when revoked, 3
    // now.
    EXPECT_EQ(g.Revision, 3u);
}

TEST_F(PairingTest, ARepeatCompletesAnEnrollmentWhosePolicyWriteWasLost) {
    Invitation inv = invite();
    PairPacket req = request(inv);
    // A folder in the place of the policy's temporary twin makes the policy write fail.
    const std::string twin = issuer.path("policy.json.new");
    ASSERT_EQ(::mkdir(twin.c_str(), 0700), 0);
    // The invitation is recorded before the policy is written. The failure therefore leaves the
    // old policy in force, with the response and the new policy already stored for a repeat.
    EXPECT_EQ(code(enroll(req)), "internal_error");
    EXPECT_EQ(issuer.policy().Revision, 1u);
    Invitation recorded;
    ASSERT_TRUE(json::Strict(invitationFile(inv), recorded).ok());
    ASSERT_TRUE(recorded.Response.has_value());

    ASSERT_EQ(::rmdir(twin.c_str()), 0);
    // The repeat writes the recorded policy and returns the recorded response, so the peer gets
    // the grant that was signed the first time and no second one is made.
    auto answer = testing::replyJson(enroll(req));
    ASSERT_EQ(answer.value("allowed", false), true) << answer.dump();
    // Parsing and dumping both sides evens out formatting, so the contents are compared.
    EXPECT_EQ(answer["pair"].dump(), json::Json::parse(json::canonical(*recorded.Response)).dump());
    EXPECT_EQ(testing::readText(issuer.path("policy.json")), json::canonical(*recorded.NewPolicy));
    EXPECT_EQ(json::canonical(issuer.cached), json::canonical(*recorded.NewPolicy));
}

TEST_F(PairingTest, AfterAnUnrelatedPolicyChangeOnlyAMemoryEnrollmentIsReplayed) {
    Invitation memory = invite(true);
    Invitation control = invite(false);
    PairPacket memReq = request(memory, "device-b");
    PairPacket ctlReq = request(control, "device-c");
    // Memory is enrolled first, so the control enrollment after it already makes the policy differ
    // from the one recorded with the memory invitation.
    Reply memFirst = enroll(memReq, true);
    ASSERT_EQ(testing::replyJson(memFirst).value("allowed", false), true) << memFirst.text();
    ASSERT_EQ(testing::replyJson(enroll(ctlReq)).value("allowed", false), true);

    LocalPolicy p = issuer.policy();
    // Copies an existing grant under a new name, which keeps the policy well formed and leaves
    // both peers' grants untouched. The revision goes from 3 to 4.
    p.Networks.at(kNet).Grants["other"] = p.Networks.at("installation-0123456789abcdef0123456789abcdef").Grants.at("local-owner");
    p.Revision += 1;
    issuer.writePolicy(p);

    // The memory request is still answered because its own grant is as it was left, whereas the
    // control request is refused once another part of the policy has changed.
    EXPECT_EQ(enroll(memReq, true).text(), memFirst.text());
    EXPECT_EQ(code(enroll(ctlReq)), "pairing_policy_changed_requires_review");

    // Once the memory grant itself changes, the memory request is no longer replayed either.
    ASSERT_EQ(testing::replyJson(revoke("device-b")).value("allowed", false), true);
    // Replaying here would hand out the answer for a grant that has since been revoked.
    EXPECT_EQ(code(enroll(memReq, true)), "pairing_policy_changed_requires_review");
}

TEST_F(PairingTest, TheFamilyAndTheNetworkMustMatchTheInvitation) {
    LocalPolicy p = issuer.policy();
    // The copy includes the owner key, so the issuer owns network-8 as well and the refusal below
    // comes from the invitation naming another network.
    p.Networks["network-8"] = p.Networks.at(kNet);
    issuer.writePolicy(p);

    Invitation memory = invite(true);
    Invitation control = invite(false);
    EXPECT_EQ(code(enroll(request(memory), false)), "pair_scope_denied");
    EXPECT_EQ(code(enroll(request(control), true)), "pair_scope_denied");
    EXPECT_EQ(code(enroll(request(control), false, "network-8")), "pair_scope_denied");

    // A memory enrollment writes the memory grant.
    ASSERT_EQ(testing::replyJson(enroll(request(memory), true)).value("allowed", false), true);
    const LocalPolicy after = issuer.policy();
    const LocalGrant& g = after.Networks.at(kNet).Grants.at("peer-device-b");
    // A memory grant is limited to one action on one resource, unlike the control grant with its
    // full list of permission actions.
    EXPECT_EQ(std::vector<std::string>(g.Actions.begin(), g.Actions.end()), std::vector<std::string>{"memory.sync"});
    EXPECT_EQ(std::vector<std::string>(g.Resources.begin(), g.Resources.end()), std::vector<std::string>{"memory"});
}

TEST_F(PairingTest, OnlyTheOwnerOfAnAccountNetworkPairs) {
    const std::string installation = "installation-0123456789abcdef0123456789abcdef";
    EXPECT_EQ(testing::replyJson(issuer.pairing().memoryPairing(testing::wire("peer.memory.status", kNet))).dump(),
              "{\"allowed\":true}");
    // The memory family rejects a network that is not an account network before it asks about
    // ownership; the control family reports the same network as not owned.
    EXPECT_EQ(code(issuer.pairing().memoryPairing(testing::wire("peer.memory.status", installation))),
              "pair_scope_denied");
    EXPECT_EQ(code(issuer.pairing().controlPairing(testing::wire("peer.control.status", installation))),
              "pair_owner_required");
    // A network absent from the policy gets the same code as one owned by somebody else.
    EXPECT_EQ(code(issuer.pairing().controlPairing(testing::wire("peer.control.status", "network-9"))),
              "pair_owner_required");

    // The joiner holds no owner credential: every operation on the account network is refused.
    for (const char* op : {"peer.control.status", "peer.control.invite", "peer.control.enroll", "peer.control.revoke"})
        EXPECT_EQ(code(joiner.pairing().controlPairing(testing::wire(op, kNet))), "pair_owner_required") << op;
    // The enroll requests carry no packet and the revoke requests no peer, yet the code is about
    // ownership, so that check comes before the arguments are looked at.
    for (const char* op : {"peer.memory.status", "peer.memory.invite", "peer.memory.enroll", "peer.memory.revoke"})
        EXPECT_EQ(code(joiner.pairing().memoryPairing(testing::wire(op, kNet))), "pair_owner_required") << op;
    EXPECT_EQ(code(joiner.pairing().memoryPairing(testing::wire("peer.memory.status", installation))),
              "pair_scope_denied");
    // The refused invite must not even create the folder.
    EXPECT_FALSE(std::filesystem::exists(joiner.path("invitations")));

    // An unreadable policy is refused by the control family as not owned.
    testing::writeText(issuer.path("policy.json"), "{");
    EXPECT_EQ(code(issuer.pairing().controlPairing(testing::wire("peer.control.status", kNet))),
              "pair_owner_required");
    // The memory family passes the parse error on, so the same broken file gives a different code
    // in each family.
    EXPECT_EQ(code(issuer.pairing().memoryPairing(testing::wire("peer.memory.status", kNet))), "invalid_json");
}

TEST_F(PairingTest, ALinkNeverCarriesMemoryOnly) {
    auto reply = testing::replyJson(issuer.pairing().memoryPairing(testing::wire("peer.memory.invite", kNet)));
    const std::string link = reply.value("link", "");
    Invitation inv = testing::readLink(link);
    auto raw = base64UrlDecode(link.substr(kPairLinkPrefix.size()));
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(asText(*raw).find("memory_only"), std::string_view::npos);
    // The link and the file differ in the memory_only member, so the issuer's file is what decides
    // the family at enrollment.
    EXPECT_EQ(toText(*raw), json::canonical(Invitation{inv}));
    EXPECT_NE(invitationFile(inv).find("\"memory_only\":true"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(issuer.path("invitations").c_str(), &st), 0);
    // The mask drops the file type bits; the folder holds invitation secrets, so group and others
    // get no access.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PairMAC, IsHmacOfTheBodyTextUnderTheDecodedSecret) {
    const std::string secret = base64Encode(std::string(32, '\x01'));
    const std::string body = base64Encode(std::string("{\"kind\":\"pair-request\"}"));
    // The MAC is taken over the base64 text as sent, not over the decoded JSON, so the receiver
    // can check it without encoding anything again.
    auto mac = pairMAC(secret, body);
    ASSERT_TRUE(mac.ok());
    EXPECT_EQ(*mac, pythonMac(secret, body));
    // A secret one byte short and one that is not base64 give the same code, since length and
    // alphabet are checked in one decoding step.
    EXPECT_EQ(pairMAC(base64Encode(std::string(31, '\x01')), body).code(), "invalid_encoding");
    EXPECT_EQ(pairMAC("not base64", body).code(), "invalid_encoding");
}

TEST(AccountNetwork, IsNetworkAndACanonicalSafeInteger) {
    // The upper bound is 2^53 - 1, the largest integer that JSON readers using doubles keep exact;
    // 2^53 is refused. Signs and leading zeros are refused too, so a number has one spelling and
    // network-1 cannot appear again as network-01 under another policy key.
    for (const char* ok : {"network-1", "network-42", "network-9007199254740991"}) EXPECT_TRUE(accountNetwork(ok)) << ok;
    for (const char* bad : {"network-0", "network-01", "network-", "network--1", "network-+1", "network-9007199254740992",
                            "network-1a", "networks-1", "installation-1"})
        EXPECT_FALSE(accountNetwork(bad)) << bad;
}

}  // namespace
}  // namespace velmora::broker
