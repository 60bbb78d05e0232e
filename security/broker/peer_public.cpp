#include "security/broker/peer_public.h"

#include <dirent.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/crypto/base64.h"
#include "base/fs/file.h"
#include "base/json/strict.h"
#include "security/broker/join_records.h"
#include "security/halvesk/private_file.h"
#include "security/memory_enrollment.h"

namespace velmora::broker {
namespace {

// The entry names of a folder, sorted; nothing when it cannot be listed. Stops counting past limit.
std::optional<std::vector<std::string>> listFolder(const std::string& dir, std::size_t limit) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(std::move(name));
        if (names.size() > limit) break;
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The key an enrolment recorded in inv proves for peer: the response must be this device's own
// answer for the network and peer, and its grant the owner's grant of the local grant's revision
// that names the peer with that key and this device as its target.
std::optional<std::string> enrolledKey(const Invitation& inv, const LocalPolicy& policy, const std::string& network,
                                       const std::string& peer, const std::string& ownerKey,
                                       std::uint64_t revision, std::int64_t now) {
    if (inv.Network != network || !inv.Response) return std::nullopt;
    auto body = Decode(inv.Response->Body, -1);
    JoinResponse r;
    if (!body || !json::Strict(asText(*body), r)) return std::nullopt;
    if (r.Version != 1 || r.Kind != "pair-response" || r.Network != network || r.Peer != peer ||
        r.Target != policy.Device)
        return std::nullopt;
    auto grantBody = Decode(r.Grant.Body, -1);
    security::Grant g;
    if (!grantBody || !json::Strict(asText(*grantBody), g) || g.Revision != revision) return std::nullopt;
    if (!security::VerifyMemoryEnrollment(r.Grant, ownerKey, network, policy.Device, peer, r.PublicKey, now))
        return std::nullopt;
    return r.PublicKey;
}

}  // namespace

Result<std::string> PeerPublic(const ProfileContext& profile, const std::string& network, const std::string& peer) {
    VM_TRY_ASSIGN(LocalPolicy policy, profile.LivePolicy());
    const std::int64_t now = profile.Now();
    auto net = policy.Networks.find(network);
    if (net == policy.Networks.end()) return reject("peer_not_enrolled");
    auto local = net->second.Grants.find("peer-" + peer);
    if (local == net->second.Grants.end() || !local->second.Enabled || local->second.Subject != peer ||
        local->second.NotBefore > now || local->second.Expires <= now)
        return reject("peer_not_enrolled");

    const std::string dir = fs::joinPath(profile.Directory, kInvitationsDir);
    if (auto names = listFolder(dir, kMaxInvitationRecords)) {
        if (names->size() > kMaxInvitationRecords) return reject("enrollment_archive_too_large");
        for (const auto& name : *names) {
            Invitation inv;
            if (!halvesk::readPrivate(fs::joinPath(dir, name), inv)) continue;
            if (auto key = enrolledKey(inv, policy, network, peer, net->second.OwnerKey, local->second.Revision, now))
                return *key;
        }
    }

    VM_TRY_ASSIGN(JoinResponse record, JoinRecords(profile).joinedPeerRecord(network, peer));
    return record.DeviceKey;
}

}  // namespace velmora::broker
