/*
 * Issues one-time invitations for a network the owner's key controls, turns an authenticated pair
 * request into an enabled grant for the peer, and disables such grants again. Requests enter
 * through memoryPairing or controlPairing, which check the network and its owner before family
 * picks the step. invite stores a record whose secret travels in the link; enroll reads that
 * record back, checks the request against it, then saves the used record and the new policy, in
 * that order. A repeat of a used request goes to replay, which answers from the record. State
 * between calls lives in the policy and invitation files.
 */
#include "security/broker/pairing.h"

#include <stdexcept>

#include "base/crypto/base64.h"
#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "base/fs/file.h"
#include "base/text/ids.h"
#include "security/halvesk/private_file.h"
#include "security/internal/private_path.h"

namespace velmora::broker {
namespace {

using security::kMaxSafeInteger;
using security::LocalGrant;
using security::NetworkPolicy;

constexpr const char* kPolicyFile = "policy.json";

// A reply code: operating-system failures never reach the app as such.
std::string replyCode(const Rejected& r) { return privatepath::isOsError(r) ? "internal_error" : r.code; }

// Both families store their grant under this one key, so an enabled memory grant blocks a control
// enrollment of the same peer in that network, and RevokePeer ends either kind.
std::string peerKey(const std::string& peer) { return "peer-" + peer; }

// Equality is that of the canonical JSON text: two grants match when they would be written alike.
bool grantsEqual(const LocalGrant& a, const LocalGrant& b) { return json::canonical(a) == json::canonical(b); }

}  // namespace

RandomSource systemRandom() {
    // Callers pass failures on as results, so an exception from randomBytes becomes a rejection
    // here.
    return [](std::size_t n) -> Result<Bytes> {
        try {
            return randomBytes(n);
        } catch (const std::exception&) {
            return reject("internal_error");
        }
    };
}

bool accountNetwork(std::string_view network) {
    constexpr std::string_view prefix = "network-";
    if (network.substr(0, prefix.size()) != prefix) return false;
    std::string_view digits = network.substr(prefix.size());
    // The length limit keeps the sum below from overflowing: sixteen digits reach at most
    // 9,999,999,999,999,999, far under the 64-bit limit. Refusing a leading zero leaves one
    // spelling per number, so network-7 passes and network-07 does not.
    if (digits.empty() || digits.size() > 16 || digits.front() == '0') return false;
    std::uint64_t v = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    // The limit, 9007199254740991, has sixteen digits itself, so network-9007199254740992 gets
    // through the loop and is refused only here.
    return v <= kMaxSafeInteger;
}

Result<std::string> pairMAC(const std::string& secret, const std::string& body) {
    // A secret that does not decode to 32 bytes ends here with Decode's error; enroll reports that
    // as a failed MAC.
    VM_TRY_ASSIGN(Bytes raw, Decode(secret, 32));
    SecureBytes key(std::move(raw));
    Digest tag = hmacSha256(key.view(), asBytes(body));
    return base64Encode(ByteView(tag));
}

std::string pairLink(const Invitation& invitation) {
    Invitation reduced = invitation;
    // A false flag is left out of the JSON. The stored record keeps the real value, and enroll
    // checks that one.
    reduced.MemoryOnly = false;
    std::string text = json::canonical(reduced);
    std::string link = std::string(kPairLinkPrefix) + base64UrlEncode(text);
    wipe(text);
    return link;
}

std::string Pairing::path(std::string_view name) const { return fs::joinPath(c_.Profile.Directory, name); }

// The id goes into the file name as it stands, which is why enroll checks its length and
// characters before calling this.
std::string Pairing::invitationPath(const std::string& id) const {
    return fs::joinPath(path(kInvitationsDir), id + ".json");
}

bool Pairing::ownsPairingNetwork(const LocalPolicy& policy, const std::string& network) const {
    auto it = policy.Networks.find(network);
    if (it == policy.Networks.end() || c_.Owner.PublicKey.size() != 32) return false;
    return base64Encode(ByteView(c_.Owner.PublicKey)) == it->second.OwnerKey;
}

Status Pairing::writePolicy(const LocalPolicy& policy) {
    // The file comes first: if writing it fails, the cached policy is left as it was.
    VM_TRY(halvesk::privateJSON(path(kPolicyFile), policy));
    if (c_.CachePolicy) c_.CachePolicy(policy);
    return {};
}

Reply Pairing::memoryPairing(const Wire& request) {
    if (!accountNetwork(request.Network)) return Reply::refusal("pair_scope_denied");
    auto policy = c_.Profile.LivePolicy();
    if (!policy) return Reply::refusal(replyCode(policy.error()));
    if (!ownsPairingNetwork(*policy, request.Network)) return Reply::refusal("pair_owner_required");
    return family(request, *policy, true);
}

Reply Pairing::controlPairing(const Wire& request) {
    auto policy = c_.Profile.LivePolicy();
    // An unreadable policy, a name that is not an account network and a foreign owner share one
    // code here, whereas memoryPairing tells them apart.
    if (!policy || !accountNetwork(request.Network) || !ownsPairingNetwork(*policy, request.Network))
        return Reply::refusal("pair_owner_required");
    return family(request, *policy, false);
}

Reply Pairing::family(const Wire& request, const LocalPolicy& policy, bool memoryOnly) {
    const std::string_view prefix = memoryOnly ? "peer.memory." : "peer.control.";
    // The rest of the name after the family prefix selects the step: peer.memory.invite gives
    // invite. An Op of the other family gives an empty string, which matches no step and ends in
    // operation_denied.
    const std::string_view op = std::string_view(request.Op).substr(0, prefix.size()) == prefix
                                    ? std::string_view(request.Op).substr(prefix.size())
                                    : std::string_view();
    if (op == "status") return Reply::allowed();
    if (op == "invite") {
        auto invitation = invite(request.Network, memoryOnly);
        if (!invitation) {
            const Rejected& r = invitation.error();
            // The caller has already found the network in the policy, but invite reads the policy
            // again. A network missing now has vanished between the two reads, so it is reported
            // as an internal error.
            return Reply::refusal(r.code == "network_denied" ? "internal_error" : replyCode(r));
        }
        return Reply::allowed().set("link", pairLink(*invitation)).set("expires", json::Json(invitation->Expires));
    }
    if (op == "enroll") {
        if (!request.Pair) return Reply::refusal("missing_pair_packet");
        auto response = enroll(*request.Pair, request.Network, memoryOnly);
        if (!response) return Reply::refusal(replyCode(response.error()));
        return Reply::allowed().setRecord("pair", *response);
    }
    if (op == "revoke") {
        if (request.Peer == policy.Device) return Reply::refusal("pair_owner_required");
        Status s = RevokePeer(request.Network, request.Peer);
        if (!s) return Reply::refusal(replyCode(s.error()));
        return Reply::allowed();
    }
    return Reply::refusal("operation_denied");
}

Result<Invitation> Pairing::invite(const std::string& network, bool memoryOnly) {
    VM_TRY_ASSIGN(LocalPolicy policy, c_.Profile.LivePolicy());
    auto it = policy.Networks.find(network);
    if (it == policy.Networks.end()) return reject("network_denied");
    if (!ownsPairingNetwork(policy, network)) return reject("native_owner_invite_required");

    VM_TRY_ASSIGN(Bytes id, c_.Random(16));
    VM_TRY_ASSIGN(Bytes secretRaw, c_.Random(32));
    SecureBytes secret(std::move(secretRaw));
    // The random source is supplied through the context, so its lengths are checked: 16 bytes give
    // the 32 hexadecimal digits enroll insists on, and 32 bytes the key length pairMAC needs.
    if (id.size() != 16 || secret.size() != 32) return reject("internal_error");

    Invitation inv;
    inv.Version = 1;
    inv.ID = hexLower(id);
    inv.Secret = base64Encode(secret.view());
    inv.Network = network;
    inv.Target = policy.Device;
    inv.OwnerKey = it->second.OwnerKey;
    inv.DeviceKey = policy.DeviceKey;
    // With the clock at 1,700,000,000 this is 1,700,000,600, and enroll refuses a first use from
    // that very second on.
    inv.Expires = c_.Profile.Now() + kInvitationLife;
    inv.MemoryOnly = memoryOnly;

    Status made = privatepath::makePrivateDir(path(kInvitationsDir));
    // The folder remains after the first invitation, so finding it there is no failure.
    if (!made && made.code() != "os_exists") return made.error();
    // The record is stored before the invitation is handed back, because enroll can only honour a
    // link whose record it can read.
    VM_TRY(halvesk::privateJSON(invitationPath(inv.ID), inv));
    return inv;
}

Result<PairPacket> Pairing::enroll(const PairPacket& packet, const std::string& network, bool memoryOnly) {
    // 1. The request body.
    auto decoded = Decode(packet.Body, -1);
    if (!decoded || decoded->size() > kMaxPairRequest) return reject("pair_request_invalid");
    const std::string body = toText(*decoded);
    PairRequest req;
    // The invitation id must be checked here, before it becomes part of a file path below.
    if (!json::Strict(body, req) || req.Version != 1 || req.Kind != "pair-request" ||
        !isIDChars(req.Invitation, 32, 32) || !isID(req.Peer))
        return reject("pair_request_invalid");

    // 2-5. The invitation it names, its MAC and its binding.
    Invitation inv;
    if (!halvesk::readPrivate(invitationPath(req.Invitation), inv))
        return reject("invitation_unavailable");
    // The MAC covers the base64 text as received, so it is computed from packet.Body and not from
    // the decoded body.
    auto expected = pairMAC(inv.Secret, packet.Body);
    if (!expected || expected->size() != packet.Mac.size() ||
        !constantTimeEqual(asBytes(*expected), asBytes(packet.Mac)))
        return reject("pair_mac_denied");
    if (req.Target != inv.Target || req.Network != inv.Network || req.Peer == inv.Target)
        return reject("pair_binding_denied");
    VM_TRY(Decode(req.PublicKey, 32));
    // The hash identifies this exact request: the same body sent again gives the same hash, and
    // that is how a repeat is recognised.
    const std::string requestHash = Hash(body);

    // 7-9. The live policy and the scope.
    VM_TRY_ASSIGN(LocalPolicy live, c_.Profile.LivePolicy());
    if (memoryOnly != inv.MemoryOnly) return reject("pair_scope_denied");
    if (!network.empty() && (network != inv.Network || !ownsPairingNetwork(live, network)))
        return reject("pair_scope_denied");

    // 10. A used invitation answers only repeats of its own request.
    if (!inv.fresh()) {
        // This branch comes before the expiry check, so a peer that lost the answer can still
        // fetch it after the invitation has expired.
        if (inv.RequestHash != requestHash) return reject("invitation_already_used");
        return replay(inv, req, live, memoryOnly);
    }

    // 11-13. A fresh invitation, the policy it was issued under and the peer's grant.
    const std::int64_t now = c_.Profile.Now();
    if (now >= inv.Expires) return reject("invitation_expired");
    auto net = live.Networks.find(inv.Network);
    // The response and grant are built from the invitation's values, so the live policy must still
    // name the same owner key, device and device key.
    if (net == live.Networks.end() || net->second.OwnerKey != inv.OwnerKey || live.Device != inv.Target ||
        live.DeviceKey != inv.DeviceKey)
        return reject("owner_policy_changed");
    const std::string key = peerKey(req.Peer);
    std::uint64_t revision = 1;
    if (auto g = net->second.Grants.find(key); g != net->second.Grants.end()) {
        if (g->second.Enabled) return reject("peer_already_enrolled_requires_review");
        // A disabled grant keeps its place in the count. Enrolled at revision 1 and revoked to 2,
        // the peer comes back at 3.
        revision = g->second.Revision + 1;
    }
    // Taken before the policy changes, so that replay can tell whether the new policy ever reached
    // the disk.
    const std::string oldPolicyHash = Hash(json::canonical(live));

    // 15. The local grant and its owner-signed twin.
    LocalGrant local;
    local.Enabled = true;
    local.Revision = revision;
    local.Subject = req.Peer;
    if (inv.MemoryOnly) {
        local.Actions = {"memory.sync"};
        local.Resources = {"memory"};
    } else {
        local.Actions = List<std::string>::present();
        for (const auto& a : PermissionActions()) local.Actions.push_back(a);
        local.Resources = {"ai-workspace"};
    }
    // At 1,700,000,000 the grant starts at 1,699,999,995, so a clock up to five seconds behind
    // already finds it begun.
    local.NotBefore = now - 5;
    // The largest permitted date stands for no practical end; the grant is ended by RevokePeer.
    local.Expires = static_cast<std::int64_t>(kMaxSafeInteger);

    security::Grant grant;
    grant.Version = 1;
    grant.Kind = "grant";
    grant.Network = inv.Network;
    grant.ID = key;
    grant.Revision = revision;
    grant.Subject = req.Peer;
    grant.SubjectKey = req.PublicKey;
    grant.Target = inv.Target;
    // Actions, resources, dates and revision are copied from the local grant, so the signed one
    // states the same terms.
    grant.Actions = local.Actions;
    grant.Resources = local.Resources;
    grant.NotBefore = local.NotBefore;
    grant.Expires = local.Expires;
    VM_TRY_ASSIGN(security::Signed signedGrant, security::SignWith(grant, c_.Owner));

    // 16. The response.
    JoinResponse resp;
    resp.DeviceKey = inv.DeviceKey;
    resp.Grant = signedGrant;
    resp.Invitation = inv.ID;
    resp.Kind = "pair-response";
    resp.Network = inv.Network;
    resp.OwnerKey = inv.OwnerKey;
    resp.Peer = req.Peer;
    resp.PublicKey = req.PublicKey;
    resp.Target = inv.Target;
    resp.Version = 1;
    PairPacket out;
    out.Body = base64Encode(json::canonical(resp));
    VM_TRY_ASSIGN(out.Mac, pairMAC(inv.Secret, out.Body));

    // 17. The next policy.
    LocalPolicy next = live;
    NetworkPolicy& np = next.Networks[inv.Network];
    np.Grants.setPresent(true);
    np.Grants[key] = local;
    next.Revision = live.Revision + 1;
    // Validation precedes both writes, so a policy that fails it leaves the invitation unused.
    VM_TRY(next.Validate());

    // 18-20. Invitation first, policy second: a lost policy write is completed by a repeat.
    inv.RequestHash = requestHash;
    inv.Response = out;
    inv.OldPolicyHash = oldPolicyHash;
    // The whole next policy is kept, so that replay can write it without building or signing
    // anything again.
    inv.NewPolicy = next;
    VM_TRY(halvesk::privateJSON(invitationPath(inv.ID), inv));
    VM_TRY(writePolicy(next));
    return out;
}

Result<PairPacket> Pairing::replay(const Invitation& inv, const PairRequest& req, const LocalPolicy& live,
                                   bool memoryOnly) {
    if (!inv.Response || !inv.NewPolicy) return reject("invitation_already_used");
    const std::string current = json::canonical(live);
    // Say enrollment took the policy from revision 5 to 6. If the live policy is still the old
    // one, the second write was lost and is made now; if it is already the new one, the stored
    // response is enough.
    if (Hash(current) == inv.OldPolicyHash) {
        VM_TRY(writePolicy(*inv.NewPolicy));
        return *inv.Response;
    }
    if (current == json::canonical(*inv.NewPolicy)) return *inv.Response;

    // The policy moved on since: only a memory grant that is still exactly as enrolled is replayed.
    const std::string key = peerKey(req.Peer);
    bool unchanged = false;
    if (memoryOnly && live.Device == inv.Target && live.DeviceKey == inv.DeviceKey) {
        auto net = live.Networks.find(inv.Network);
        if (net != live.Networks.end()) {
            auto g = net->second.Grants.find(key);
            // A revoked grant is disabled and fails here, so repeating an old request cannot bring
            // the peer back.
            if (g != net->second.Grants.end() && g->second.Enabled) {
                LocalGrant recorded;
                auto rn = inv.NewPolicy->Networks.find(inv.Network);
                if (rn != inv.NewPolicy->Networks.end())
                    if (auto rg = rn->second.Grants.find(key); rg != rn->second.Grants.end()) recorded = rg->second;
                unchanged = grantsEqual(g->second, recorded);
            }
        }
    }
    if (!unchanged) return reject("pairing_policy_changed_requires_review");
    return *inv.Response;
}

Status Pairing::RevokePeer(const std::string& network, const std::string& peer) {
    if (!isID(peer)) return reject("invalid_peer");
    VM_TRY_ASSIGN(LocalPolicy policy, c_.Profile.LivePolicy());
    auto net = policy.Networks.find(network);
    if (net == policy.Networks.end()) return reject("network_denied");
    auto g = net->second.Grants.find(peerKey(peer));
    if (g == net->second.Grants.end()) return reject("peer_not_enrolled");
    // Revoking twice succeeds without a write, so the revisions do not move.
    if (!g->second.Enabled) return {};
    // The grant is disabled and not erased, because a later enrollment continues from its
    // revision.
    g->second.Enabled = false;
    g->second.Revision += 1;
    policy.Revision += 1;
    return writePolicy(policy);
}

}  // namespace velmora::broker
