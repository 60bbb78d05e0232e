/*
 * Finds and proves the record with which another device enrolled this one. Lookup tries the
 * pending exchange, then the finished one, then the enrollment pinned in the policy. A join state
 * must pass verifyJoinResponse and a pinned record must match the policy and pass Validate, so
 * both routes end in a check of the owner-signed grant.
 */
#include "security/broker/join_records.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/crypto/base64.h"
#include "base/crypto/hash.h"
#include "base/fs/file.h"
#include "base/json/strict.h"
#include "base/text/ids.h"
#include "security/halvesk/private_file.h"
#include "security/internal/private_path.h"
#include "security/memory_enrollment.h"

namespace velmora::broker {

using security::kMaxSafeInteger;
using security::LocalGrant;
using security::NetworkPolicy;

// The grant check does not receive PeerKey, which is only decoded here. What ties that key to the
// record is the digest pinned in the policy.
Status PinnedEnrollment::Validate(const std::string& device, const std::string& key, std::int64_t now) const {
    if (Version != 1 || !isID(Network) || !isID(Peer) || Peer == device) return reject("pinned_enrollment_scope");
    if (!Decode(OwnerKey, 32) || !Decode(PeerKey, 32) || !Decode(key, 32)) return reject("pinned_enrollment_key");
    return security::VerifyMemoryEnrollment(Grant, OwnerKey, Network, Peer, device, key, now);
}

// Covers the whole record, so a change to its JSON layout would break the match with pins already
// stored in policies.
std::string PinnedEnrollment::Digest() const { return Hash(json::canonical(*this)); }

std::string joinedFileName(const std::string& network, const std::string& peer) {
    return "joined-" + Hash(network + "|" + peer) + ".json";
}

Result<JoinResponse> verifyJoinResponse(const JoinState& state, const PairPacket& packet, const std::string& device,
                                        const std::string& key, std::int64_t now) {
    const Invitation& inv = state.Invitation;
    // The MAC is taken over the base64 text of the body, not the decoded bytes, and is compared
    // before anything is parsed.
    VM_TRY_ASSIGN(std::string expected, pairMAC(inv.Secret, packet.Body));
    auto given = Decode(packet.Mac, 32);
    auto wanted = Decode(expected, 32);
    if (!given || !wanted || !constantTimeEqual(*given, *wanted)) return reject("join_response_authentication_failed");

    auto body = Decode(packet.Body, -1);
    JoinResponse r;
    if (!body || !json::Strict(asText(*body), r)) return reject("invalid_join_response");
    // A correct MAC is not enough: the response must also name this invitation, both devices and
    // their keys, or an answer made for another join could pass.
    if (r.Version != 1 || r.Kind != "pair-response" || r.Invitation != inv.ID || r.Network != inv.Network ||
        r.Target != inv.Target || r.Peer != device || r.PublicKey != key || r.OwnerKey != inv.OwnerKey ||
        r.DeviceKey != inv.DeviceKey)
        return reject("join_response_binding_denied");
    VM_TRY(security::VerifyMemoryEnrollment(r.Grant, inv.OwnerKey, inv.Network, inv.Target, device, key, now));
    return r;
}

Result<std::string> JoinRecords::joinDirectory() const {
    const std::string dir = fs::joinPath(c_.Directory, kJoinDir);
    Status made = privatepath::makePrivateDir(dir);
    if (!made && made.code() != "os_exists") return made.error();

    // lstat does not follow a link in the last component; links higher up are left to the realpath
    // comparison below.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !privatepath::Check(dir, st))
        return reject("private_join_directory_required");

    std::error_code ec;
    // Normalising is purely textual, so the result differs from realpath when a link is on the
    // way. Trailing slashes are trimmed because realpath returns none.
    std::string absolute = std::filesystem::absolute(dir, ec).lexically_normal().string();
    if (ec) return reject("unsafe_join_directory");
    while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
    char resolved[PATH_MAX];
    if (::realpath(dir.c_str(), resolved) == nullptr || absolute != resolved) return reject("unsafe_join_directory");
    return dir;
}

Result<JoinResponse> JoinRecords::joinedPeerRecord(const std::string& network, const std::string& peer) const {
    VM_TRY_ASSIGN(std::string dir, joinDirectory());
    const std::string candidates[] = {fs::joinPath(dir, kJoinPending),
                                      fs::joinPath(dir, joinedFileName(network, peer))};
    VM_TRY_ASSIGN(LocalPolicy policy, c_.LivePolicy());
    auto net = policy.Networks.find(network);
    const std::string ownerKey = net == policy.Networks.end() ? std::string() : net->second.OwnerKey;

    for (const auto& path : candidates) {
        JoinState state;
        // A candidate that fails this or a later check is skipped and its code dropped, so an
        // unfinished pending exchange does not hide a finished one.
        if (!halvesk::readPrivate(path, state)) continue;
        if (!state.Adopted || !state.Response || state.Invitation.Network != network ||
            state.Invitation.Target != peer)
            continue;
        auto record = verifyJoinResponse(state, *state.Response, policy.Device, policy.DeviceKey, c_.Now());
        if (!record) continue;
        // The owner key must still be the current one. If the policy lacks the network, ownerKey
        // is empty and no candidate matches.
        if (!ownerKey.empty() && record->OwnerKey == ownerKey) return record;
    }
    return restoredPeerRecord(network, peer);
}

Result<JoinResponse> JoinRecords::restoredPeerRecord(const std::string& network, const std::string& peer) const {
    PinnedEnrollment e;
    if (!halvesk::readPrivate(fs::joinPath(c_.Directory, kAccountEnrollmentFile), e))
        return reject("peer_key_not_locally_proven");
    VM_TRY_ASSIGN(LocalPolicy policy, c_.LivePolicy());

    bool bound = e.Network == network && e.Peer == peer;
    auto net = policy.Networks.find(network);
    if (bound && net != policy.Networks.end()) {
        const NetworkPolicy& np = net->second;
        auto pin = np.EnrollmentPins.find(peer);
        auto grant = np.Grants.find("peer-" + peer);
        // Removing the pin or disabling the peer grant in the policy is enough to stop the record
        // from being used.
        bound = e.OwnerKey == np.OwnerKey && pin != np.EnrollmentPins.end() && pin->second == e.Digest() &&
                grant != np.Grants.end() && grant->second.Enabled && grant->second.Subject == peer;
    } else {
        bound = false;
    }
    if (!bound) return reject("pinned_enrollment_binding");
    VM_TRY(e.Validate(policy.Device, policy.DeviceKey, c_.Now()));

    // Invitation stays empty, as the pinned record holds none.
    JoinResponse r;
    r.Version = 1;
    r.Kind = "pair-response";
    r.Network = network;
    r.Target = peer;
    r.Peer = policy.Device;
    r.PublicKey = policy.DeviceKey;
    r.OwnerKey = e.OwnerKey;
    r.DeviceKey = e.PeerKey;
    r.Grant = e.Grant;
    return r;
}

}  // namespace velmora::broker
