// The proof a joined device keeps of its enrollment at another device: the joining exchange's state
// files and, failing those, the pinned account enrollment. Every record is rechecked against the
// live policy on each call and only verified records are returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/result.h"
#include "security/broker/pairing.h"
#include "security/envelope.h"
#include "security/policy.h"

namespace velmora::broker {

inline constexpr std::string_view kJoinDir = "peer-join-v1";
inline constexpr std::string_view kJoinPending = "pending.json";
inline constexpr std::string_view kAccountEnrollmentFile = "account-enrollment.json";

// One joining exchange: pending.json while under way, joined-<h>.json once finished.
struct JoinState {
    broker::Invitation Invitation;  // as the joiner received it
    PairPacket Request;
    std::optional<PairPacket> Response;
    std::string BaseHash;
    std::optional<LocalPolicy> Next;
    bool Adopted = false;
    bool Finished = false;
};
VM_JSON_RECORD(JoinState, VM_FIELD("invitation", Invitation), VM_FIELD("request", Request),
               VM_FIELD_OMIT("response", Response), VM_FIELD_OMIT("base_hash", BaseHash),
               VM_FIELD_OMIT("next", Next), VM_FIELD("adopted", Adopted), VM_FIELD("finished", Finished))

// How a device that joined through an account keeps its enrollment (account-enrollment.json).
struct PinnedEnrollment {
    std::int64_t Version = 0;
    std::string Network;
    std::string Peer;  // the device that enrolled this one
    std::string OwnerKey;
    std::string PeerKey;    // that device's public key
    security::Signed Grant;  // the owner-signed grant that enrols this device at that peer

    // device and key: this installation's id and public key. "pinned_enrollment_scope",
    // "pinned_enrollment_key" and the codes of VerifyMemoryEnrollment.
    Status Validate(const std::string& device, const std::string& key, std::int64_t now) const;
    // Hash of the record's JSON.
    std::string Digest() const;
};
VM_JSON_RECORD(PinnedEnrollment, VM_FIELD("version", Version), VM_FIELD("network", Network),
               VM_FIELD("peer", Peer), VM_FIELD("owner_key", OwnerKey), VM_FIELD("peer_key", PeerKey),
               VM_FIELD("grant", Grant))

// The name of the finished exchange with peer on network: "joined-" + Hash(network "|" peer) + ".json".
std::string joinedFileName(const std::string& network, const std::string& peer);

// Checks a pair response against the joining state it answers; device and key are this
// installation's id and public key. Codes "join_response_authentication_failed",
// "invalid_join_response", "join_response_binding_denied", pairMAC's and VerifyMemoryEnrollment's.
Result<JoinResponse> verifyJoinResponse(const JoinState& state, const PairPacket& packet, const std::string& device,
                                        const std::string& key, std::int64_t now);

class JoinRecords {
public:
    explicit JoinRecords(ProfileContext context) : c_(std::move(context)) {}

    // The private folder peer-join-v1, created on first use. "private_join_directory_required",
    // "unsafe_join_directory" or the folder's OS code.
    Result<std::string> joinDirectory() const;
    // The verified response with which peer enrolled this device on network, from the state files
    // or else the pinned enrollment.
    Result<JoinResponse> joinedPeerRecord(const std::string& network, const std::string& peer) const;
    // The pinned enrollment rebuilt as a response. "peer_key_not_locally_proven",
    // "pinned_enrollment_binding", the policy's and Validate's codes.
    Result<JoinResponse> restoredPeerRecord(const std::string& network, const std::string& peer) const;

private:
    ProfileContext c_;
};

}  // namespace velmora::broker
