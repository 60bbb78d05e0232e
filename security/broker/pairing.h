// Pairing another device of the owner (the peer) into an account network: one-time invitations
// handed out as links, pair requests authenticated by the invitation's secret, the enabled peer
// grant an enrollment writes into the policy, and revocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/json/record.h"
#include "base/result.h"
#include "security/broker/engine_port.h"
#include "security/broker/intent.h"
#include "security/broker/reply.h"
#include "security/broker/wire.h"
#include "security/envelope.h"
#include "security/policy.h"

namespace velmora::broker {

inline constexpr std::int64_t kInvitationLife = 600;  // seconds
inline constexpr std::string_view kPairLinkPrefix = "zarnith://pair?data=";
inline constexpr std::string_view kInvitationsDir = "invitations";
inline constexpr std::size_t kMaxPairRequest = 4096;  // decoded bytes

// One invitation, stored as invitations/<id>.json; an enrollment fills the last four members at once.
struct Invitation {
    std::int64_t Version = 0;
    std::string ID;      // 32 lowercase hexadecimal digits
    std::string Secret;  // standard base64 of 32 random bytes: the key of pairMAC
    std::string Network;
    std::string Target;  // the issuing device
    std::string OwnerKey;
    std::string DeviceKey;  // the issuing device's public key
    std::int64_t Expires = 0;
    bool MemoryOnly = false;
    std::string RequestHash;  // Hash of the decoded body of the request that used it
    std::optional<PairPacket> Response;
    std::string OldPolicyHash;
    std::optional<LocalPolicy> NewPolicy;

    bool fresh() const { return RequestHash.empty(); }
};
VM_JSON_RECORD(Invitation, VM_FIELD("version", Version), VM_FIELD("id", ID), VM_FIELD("secret", Secret),
               VM_FIELD("network", Network), VM_FIELD("target", Target), VM_FIELD("owner_key", OwnerKey),
               VM_FIELD("device_key", DeviceKey), VM_FIELD("expires", Expires),
               VM_FIELD_OMIT("memory_only", MemoryOnly), VM_FIELD_OMIT("request_hash", RequestHash),
               VM_FIELD_OMIT("response", Response), VM_FIELD_OMIT("old_policy_hash", OldPolicyHash),
               VM_FIELD_OMIT("new_policy", NewPolicy))

// The body of a pair request packet.
struct PairRequest {
    std::int64_t Version = 0;
    std::string Kind;        // "pair-request"
    std::string Invitation;  // the invitation id
    std::string Network;
    std::string Target;
    std::string Peer;       // the joining device
    std::string PublicKey;  // its Ed25519 public key, base64 of 32 bytes
};
VM_JSON_RECORD(PairRequest, VM_FIELD("version", Version), VM_FIELD("kind", Kind),
               VM_FIELD("invitation", Invitation), VM_FIELD("network", Network), VM_FIELD("target", Target),
               VM_FIELD("peer", Peer), VM_FIELD("public_key", PublicKey))

// The body of a pair response packet, its members in ascending order of their names. Also the
// proof a joined device keeps of its enrollment.
struct JoinResponse {
    std::string DeviceKey;  // the enrolling device's public key
    security::Signed Grant;  // the owner-signed grant that enrols the peer at the enrolling device
    std::string Invitation;
    std::string Kind;  // "pair-response"
    std::string Network;
    std::string OwnerKey;
    std::string Peer;
    std::string PublicKey;  // the peer's public key
    std::string Target;     // the enrolling device
    std::int64_t Version = 0;
};
VM_JSON_RECORD(JoinResponse, VM_FIELD("device_key", DeviceKey), VM_FIELD("grant", Grant),
               VM_FIELD("invitation", Invitation), VM_FIELD("kind", Kind), VM_FIELD("network", Network),
               VM_FIELD("owner_key", OwnerKey), VM_FIELD("peer", Peer), VM_FIELD("public_key", PublicKey),
               VM_FIELD("target", Target), VM_FIELD("version", Version))

// What the profile's records are read against: its folder, the live policy (policy.json re-read
// and validated on every call) and the wall clock in Unix seconds.
struct ProfileContext {
    std::string Directory;
    PolicySource LivePolicy;
    UnixClock Now;
};

using RandomSource = std::function<Result<Bytes>(std::size_t)>;
// The operating system's secure source.
RandomSource systemRandom();

struct PairingContext {
    ProfileContext Profile;
    // The owner credential's key; one without a 32-byte public key owns no network.
    security::Signer Owner;
    // Makes a policy just written the server's cached one.
    std::function<void(const LocalPolicy&)> CachePolicy;
    RandomSource Random;
};

// "network-" and the decimal form of 1 to 2^53 - 1, no sign, no leading zero.
bool accountNetwork(std::string_view network);

// HMAC-SHA256 under the 32 bytes of secret over the body text as transmitted, as standard base64.
Result<std::string> pairMAC(const std::string& secret, const std::string& body);

// The invitation without memory_only, as JSON, after the link prefix in unpadded base64url.
std::string pairLink(const Invitation& invitation);

class Pairing {
public:
    explicit Pairing(PairingContext context) : c_(std::move(context)) {}

    // The "peer.memory." and "peer.control." families: complete replies, "allowed" included.
    Reply memoryPairing(const Wire& request);
    Reply controlPairing(const Wire& request);

    bool ownsPairingNetwork(const LocalPolicy& policy, const std::string& network) const;

    Result<Invitation> invite(const std::string& network, bool memoryOnly);
    // An empty network skips the check that the invitation and this broker's ownership cover it.
    Result<PairPacket> enroll(const PairPacket& packet, const std::string& network, bool memoryOnly);
    Status RevokePeer(const std::string& network, const std::string& peer);

private:
    Reply family(const Wire& request, const LocalPolicy& policy, bool memoryOnly);
    Result<PairPacket> replay(const Invitation& invitation, const PairRequest& request, const LocalPolicy& live,
                              bool memoryOnly);
    Status writePolicy(const LocalPolicy& policy);
    std::string path(std::string_view name) const;
    std::string invitationPath(const std::string& id) const;

    PairingContext c_;
};

}  // namespace velmora::broker
