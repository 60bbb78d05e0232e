/*
 * Answers requests for the owner key, either with a certificate for this installation or with a
 * signed owner document. providerOwner checks the request's shape, finds the network in the live
 * policy, fetches the key and compares it with that network's owner key, and only then hands over
 * to identity or sign. sign runs the shared document check with ownerKinds and OwnerRules, tests
 * the conversation and binding ids, and signs the re-encoded body. withProviderSigning puts these
 * operations and the device one in front of an existing set of profile operations.
 */
#include "security/broker/provider_owner.h"

#include "base/crypto/base64.h"
#include "base/text/ids.h"
#include "security/broker/executor_role.h"
#include "security/broker/pairing.h"
#include "security/broker/server.h"

namespace velmora::broker {
namespace {

using provider::integer;
using provider::text;

// These go to the shared document check, so that its refusals carry owner codes. They are matched
// by position, so their order matters.
constexpr provider::Codes kOwnerCodes{"provider_owner_frame", "provider_owner_scope", "provider_owner_kind",
                                      "provider_owner_fields"};
// In seconds, with the last one included: consent may run to now + 86400 but not to now + 86401.
constexpr std::int64_t kConsentWindow = 86400;

bool knownProvider(const std::string& p) { return p == "openai" || p == "anthropic" || p == "deepseek"; }

// A missing value fails like a value that is too low, so callers need no separate test for
// presence.
bool atLeast(const std::optional<std::int64_t>& v, std::int64_t lo) { return v && *v >= lo; }

// The owner documents' further rules. device and deviceKey are this installation's; ownerKey is
// the network's.
struct OwnerRules {
    // The references borrow from the arguments of sign, so a rules object must not outlive that
    // call.
    const LocalPolicy& policy;
    const std::string& network;
    const std::string& ownerKey;
    std::int64_t now;

    // A kind without a branch here passes with no further rules, so a kind added to ownerKinds()
    // needs its branch as well. The binding and conversation ids are left to sign, since several
    // kinds share them.
    Status operator()(const provider::Kind& kind, const provider::Document& d) const {
        if (kind.Name == "cloud-selection-v1") {
            if (!atLeast(integer(d, "expected_revision"), 0) || !provider::lowerHex64(text(d, "history_hash")) ||
                !provider::providerModel(text(d, "model")))
                return reject("provider_owner_selection");
            return {};
        }
        if (kind.Name == "provider-confirm-v1") {
            auto until = integer(d, "consent_until");
            const std::string requestID = text(d, "request_id");
            // Comparing with an optional makes a missing version unequal to 1. The consent end
            // must lie after now and at most a day ahead, and the request id needs at least 16
            // characters.
            if (integer(d, "version") != std::optional<std::int64_t>(1) || !atLeast(integer(d, "generation"), 1) ||
                !atLeast(integer(d, "expected_revision"), 0) || !until || !(now < *until && *until <= now + kConsentWindow) ||
                !provider::lowerHex64(text(d, "subject")) || !provider::providerID(text(d, "holder")) ||
                requestID.size() < 16 || !provider::providerID(requestID) || !provider::validRoutes(d, "routes"))
                return reject("provider_owner_consent");
            // Tested last and with its own code, so an unknown provider is reported only when the
            // rest of the consent holds.
            if (!knownProvider(text(d, "provider"))) return reject("provider_owner_provider");
            return {};
        }
        if (kind.Name == "cloud-conversation-v1") {
            if (!provider::providerModel(text(d, "model"))) return reject("provider_owner_model");
            return {};
        }
        // The executor role has a rule set of its own, and its refusal codes are passed on as they
        // are.
        if (kind.Name == kExecutorRoleConsent)
            return executorRoleScope(d, network, policy.Device, policy.DeviceKey, true, now);
        if (kind.Name == "provider-binding-policy-v2") {
            const std::string holder = text(d, "holder");
            const std::string holderKey = text(d, "holder_key");
            // The phone must be this device and the holder a different party: its id may not be
            // the device's, and its 32-byte key may be neither the device key nor the owner key.
            if (integer(d, "version") != std::optional<std::int64_t>(2) || text(d, "phone") != policy.Device ||
                !provider::providerID(holder) || holder == policy.Device || !Decode(holderKey, 32) ||
                holderKey == policy.DeviceKey || holderKey == ownerKey || !provider::validRoutes(d, "routes"))
                return reject("provider_owner_policy");
            if (!knownProvider(text(d, "provider"))) return reject("provider_owner_provider");
            return {};
        }
        return {};
    }
};

struct Certificate {
    std::string Device;
    std::string DeviceKey;
    std::int64_t Expires = 0;
    std::int64_t Issued = 0;
    std::string Kind;
    std::string Network;
};
// Declared in ascending order of the names, as the signed body stands.
VM_JSON_RECORD(Certificate, VM_FIELD("device", Device), VM_FIELD("device_key", DeviceKey),
               VM_FIELD("expires", Expires), VM_FIELD("issued", Issued), VM_FIELD("kind", Kind),
               VM_FIELD("network", Network))

Result<Reply> identity(const Wire& request, const LocalPolicy& policy, const security::Signer& owner,
                       const std::string& ownerKey, std::int64_t now) {
    // Even a single space counts as a value and is refused.
    if (!request.Value.empty()) return reject("provider_owner_fields");
    // The values fill the struct by position, and Expires comes before Issued. Both are plain
    // integers, so swapping them would still compile.
    Certificate c{policy.Device, policy.DeviceKey, now + kOwnerCertificateLife, now, "provider-control-v1",
                  request.Network};
    VM_TRY_ASSIGN(security::Signed certificate, security::SignWith(c, owner));
    Reply reply;
    reply.setRecord("certificate", certificate);
    reply.set("owner_key", ownerKey);
    reply.set("device", policy.Device);
    reply.set("device_key", policy.DeviceKey);
    reply.set("network", request.Network);
    reply.set("execution_authorized", false);
    return reply;
}

Result<Reply> sign(const Wire& request, const LocalPolicy& policy, const security::Signer& owner,
                   const std::string& ownerKey, std::int64_t now) {
    // Counts the raw bytes, outer whitespace included, before any parsing. Exactly the limit still
    // passes.
    if (request.Value.size() > provider::kMaxValueBytes) return reject("provider_owner_size");
    VM_TRY_ASSIGN(provider::Document document,
                  provider::checkDocument(request.Value, request.Network, now, ownerKinds(), kOwnerCodes,
                                          OwnerRules{policy, request.Network, ownerKey, now}));
    // Only some kinds have a conversation, so it is tested where present. The exact member set has
    // already been settled by checkDocument.
    if (provider::has(document, "conversation") && !provider::providerID(text(document, "conversation")))
        return reject("provider_owner_conversation");
    if (provider::has(document, "binding")) {
        const std::string binding = text(document, "binding");
        // The shared id pattern has no such minimum, hence the separate length test: 15 characters
        // are refused and 16 pass.
        if (binding.size() < 16 || !provider::providerID(binding)) return reject("provider_owner_binding");
    }
    // The signature covers the re-encoded document, so the spacing and member order of the request
    // do not reach it.
    VM_TRY_ASSIGN(security::Signed packet, security::signBytes(provider::signingBody(document), owner));
    Reply reply;
    reply.setRecord("packet", packet);
    reply.set("owner_key", ownerKey);
    reply.set("execution_authorized", false);
    return reply;
}

// Serves the provider signing operations; everything else goes to inner.
class ProviderSigning final : public ForwardingProfileOperations {
public:
    ProviderSigning(Server& server, std::unique_ptr<ProfileOperations> inner)
        : ForwardingProfileOperations(std::move(inner)), server_(server) {}

    Result<Reply> providerDevice(const Wire& request) override {
        // The broker:: prefix is needed: inside this class the bare name would find the member
        // function and hide the free one.
        return broker::providerDevice(request, deviceInputs(server_));
    }
    Result<Reply> providerOwner(const Wire& request) override {
        return broker::providerOwner(request, ownerInputs(server_));
    }

private:
    // Borrowed, so the server must outlive this object.
    Server& server_;
};

}  // namespace

const std::vector<provider::Kind>& ownerKinds() {
    // Each entry holds the name, the exact set of members and the longest life in seconds. A
    // document with a member more or fewer is refused.
    static const std::vector<provider::Kind> kinds = {
        {"cloud-selection-v1",
         {"kind", "network", "conversation", "binding", "model", "expected_revision", "history_hash", "issued",
          "expires"},
         60},
        {"provider-confirm-v1",
         {"version", "kind", "network", "binding", "holder", "provider", "subject", "generation", "expected_revision",
          "request_id", "issued", "expires", "routes", "consent_until"},
         60},
        {"cloud-conversation-v1", {"kind", "network", "conversation", "model", "issued", "expires"}, 60},
        {kExecutorRoleConsent,
         {"kind", "network", "device", "device_key", "generation", "role", "permissions", "operation",
          "expected_revision", "request_id", "consent_version", "consent_until", "issued", "expires", "request_hash",
          "approver"},
         kExecutorConsentLife},
        {"provider-binding-policy-v2",
         {"version", "kind", "network", "binding", "phone", "holder", "holder_key", "provider", "routes", "issued",
          "expires"},
         86400},
    };
    return kinds;
}

Result<Reply> providerOwner(const Wire& request, const ProviderInputs& inputs) {
    if (!provider::onlyOpNetworkValue(request) || !broker::accountNetwork(request.Network))
        return reject("provider_owner_fields");
    // The policy is read again on each request, so a network removed from it is refused from the
    // next request on.
    VM_TRY_ASSIGN(LocalPolicy policy, inputs.LivePolicy());
    auto network = policy.Networks.find(request.Network);
    if (network == policy.Networks.end()) return reject("provider_owner_network");
    const std::string ownerKey = network->second.OwnerKey;

    auto owner = inputs.Key();
    // The source's own code is dropped here in favour of one fixed code, unlike a policy failure,
    // which goes out unchanged.
    if (!owner) return reject("provider_owner_unavailable");
    // The held key may be a good key of another network's owner. Without this test it would sign
    // for a network that does not recognize it.
    if (base64Encode(owner->PublicKey) != ownerKey) return reject("provider_owner_root_mismatch");

    // The clock is read once, so the document checks, or the issue and expiry times of the
    // certificate, all rest on the same second.
    const std::int64_t now = inputs.Now();
    if (request.Op == "provider.owner.identity") return identity(request, policy, *owner, ownerKey, now);
    return sign(request, policy, *owner, ownerKey, now);
}

std::unique_ptr<ProfileOperations> withProviderSigning(Server& server, std::unique_ptr<ProfileOperations> inner) {
    // The new object takes over inner but only borrows the server.
    return std::make_unique<ProviderSigning>(server, std::move(inner));
}

}  // namespace velmora::broker
