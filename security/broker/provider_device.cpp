/*
 * Checks JSON provider documents and signs them with a key this device holds. A request passes
 * through its shape, the live policy, the shared document rules, the identity and id checks and
 * only then the key, so a refused document never causes the credential to be decoded. The rules in
 * the provider namespace take their kinds, codes and further checks as arguments, which lets other
 * document families reuse them. What gets signed is a body rebuilt from the parsed document, not
 * the text that arrived.
 */
#include "security/broker/provider_device.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/crypto/base64.h"
#include "base/json/canonical.h"
#include "base/json/strict.h"
#include "base/text/ids.h"
#include "security/broker/executor_role.h"
#include "security/broker/pairing.h"
#include "security/broker/server.h"

namespace velmora::broker {
namespace provider {

bool providerID(std::string_view s) { return isID(s); }

bool providerModel(std::string_view s) {
    if (s.empty() || s.size() > 160) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == ':' || c == '/' || c == '-';
    });
}

bool lowerHex64(std::string_view s) { return isHashID(s); }

// The unsigned case comes first because an unsigned value also counts as an integer, and reading
// it as signed would wrap. For example, 9223372036854775808 is one above INT64_MAX and gives
// nothing. A number written as 1.0 is not an integer here either.
std::optional<std::int64_t> integer(const Document& d, const char* name) {
    auto it = d.find(name);
    if (it == d.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

// An absent member, one of another type and a truly empty text all look the same to the caller, so
// rules that need a value must refuse the empty text.
std::string text(const Document& d, const char* name) {
    auto it = d.find(name);
    if (it == d.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// One element that is not a text discards the whole list, while an empty array gives an empty
// list, which is different from nothing.
std::optional<std::vector<std::string>> texts(const Document& d, const char* name) {
    auto it = d.find(name);
    if (it == d.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : *it) {
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

bool has(const Document& d, const char* name) { return d.contains(name); }

bool validRoutes(const Document& d, const char* name) {
    auto routes = texts(d, name);
    if (!routes || routes->empty() || routes->size() > 40) return false;
    std::set<std::string> seen;
    for (const auto& r : *routes)
        if (!providerID(r) || !seen.insert(r).second) return false;
    return true;
}

// Blanks the three permitted fields and compares the rest with a default record in canonical form,
// so the other fields need not be listed here.
bool onlyOpNetworkValue(const Wire& request) {
    Wire rest = request;
    rest.Op.clear();
    rest.Network.clear();
    rest.Value.clear();
    return json::canonical(rest) == json::canonical(Wire{});
}

// The order of the checks decides which code a document with several faults gets. The time window
// includes issued and excludes expires: with issued 100 and expires 160, times 100 to 159 pass and
// 160 is refused.
Result<Document> checkDocument(std::string_view value, std::string_view network, std::int64_t now,
                               const std::vector<Kind>& kinds, const Codes& codes, const FurtherRules& further) {
    auto tree = json::strictValue(value, json::kMaxBytes, json::kMaxNodes);
    if (!tree || !tree->is_object()) return reject(codes.Frame);
    const Document& d = *tree;

    auto issued = integer(d, "issued");
    auto expires = integer(d, "expires");
    if (!issued || !expires || !(*issued <= now && now < *expires) || text(d, "network") != network)
        return reject(codes.Scope);

    const std::string name = text(d, "kind");
    auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const Kind& k) { return k.Name == name; });
    if (kind == kinds.end() || name.empty()) return reject(codes.Kind);
    // The member set has not been checked yet, so these rules may meet missing or extra members
    // and must treat absence as a refusal of their own.
    if (further) VM_TRY(further(*kind, d));

    // expires > now, so expires - Life stays in range where expires - issued might not.
    bool fits = d.size() == kind->Members.size() && *expires - kind->Life <= *issued;
    // Names in an object are unique, so an equal count with every name known means the sets are
    // equal; a missing member could only be hidden by an unknown one, which fails here.
    for (const auto& [member, _] : d.items())
        fits = fits && std::find(kind->Members.begin(), kind->Members.end(), member) != kind->Members.end();
    // With a life of 60 and issued 100, expires 160 still fits because 160 - 60 <= 100, while 161
    // gives 101 and is refused.
    if (!fits) return reject(codes.Fields);
    return std::move(*tree);
}

// Documents that differ only in the order of their top-level members give the same bytes to sign.
// Members are inserted in sorted order and KeyOrder::Kept writes them that way; nested values are
// copied as they are.
std::string signingBody(const Document& document) {
    json::Json sorted = json::Json::object();
    std::vector<std::string> names;
    for (const auto& [member, _] : document.items()) names.push_back(member);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) sorted[n] = document.at(n);
    return json::canonicalValue(sorted, json::KeyOrder::Kept);
}

}  // namespace provider

namespace {

using provider::integer;
using provider::text;

constexpr provider::Codes kDeviceCodes{"provider_device_json", "provider_device_scope", "provider_device_kind",
                                       "provider_device_fields"};

// The text limit counts bytes, not characters, so 2400 two-byte UTF-8 characters already fill it.
// A missing text or hash reads as empty and is refused as well.
Status cloudTurnRules(const provider::Document& d) {
    auto revision = integer(d, "binding_revision");
    const std::string body = text(d, "text");
    if (!revision || *revision < 1 || !provider::lowerHex64(text(d, "history_hash")) || body.empty() ||
        body.size() > 4800)
        return reject("provider_device_input");
    return {};
}

std::int64_t unixSeconds(const WallClock& clock) {
    using namespace std::chrono;
    return duration_cast<seconds>(clock().time_since_epoch()).count();
}

// The 64-byte key (seed, then public half) of a credential as a signer; the decoded bytes are
// wiped when this returns, the signer keeps its own copy of the seed.
Result<security::Signer> credentialSigner(const std::string& credential) {
    VM_TRY_ASSIGN(Bytes raw, Decode(credential, 64));
    SecureBytes key(std::move(raw));
    return security::signerFromKey(key.view());
}

}  // namespace

// The list is built once and shared by reference. The order of member names is irrelevant, but
// each must appear only once, because checkDocument compares the count.
const std::vector<provider::Kind>& deviceKinds() {
    static const std::vector<provider::Kind> kinds = {
        {"cloud-turn-v1",
         {"kind", "network", "request_id", "conversation", "binding", "binding_revision", "history_hash", "text",
          "targets", "workspace", "issued", "expires"},
         60},
        {"cloud-cancel-v1", {"kind", "network", "run_id", "issued", "expires"}, 60},
        {"provider-attest-v1",
         {"kind", "network", "holder", "device", "connection", "request_id", "issued", "expires", "expected_revision"},
         300},
        {"provider-catalog-v1", {"kind", "network", "holder", "device", "connection", "request_id", "issued", "expires"},
         300},
        {"provider-connect-v1",
         {"kind", "network", "holder", "device", "connection", "request_id", "issued", "expires", "provider",
          "bootstrap", "sealed"},
         300},
        {"provider-disconnect-v1",
         {"kind", "network", "holder", "device", "connection", "request_id", "issued", "expires"},
         300},
        {kExecutorRoleRequest,
         {"kind", "network", "device", "device_key", "generation", "role", "permissions", "operation",
          "expected_revision", "request_id", "consent_version", "consent_until", "issued", "expires"},
         kExecutorRequestLife},
    };
    return kinds;
}

Result<Reply> providerDevice(const Wire& request, const ProviderInputs& inputs) {
    if (!provider::onlyOpNetworkValue(request) || request.Value.size() > provider::kMaxValueBytes ||
        !broker::accountNetwork(request.Network))
        return reject("provider_device_fields");
    VM_TRY_ASSIGN(LocalPolicy policy, inputs.LivePolicy());
    if (!policy.Networks.count(request.Network)) return reject("provider_device_network");

    // The clock is read once, so the time window and the executor role rules judge the document at
    // the same second.
    const std::int64_t now = inputs.Now();
    auto further = [&](const provider::Kind& kind, const provider::Document& d) -> Status {
        if (kind.Name == "cloud-turn-v1") return cloudTurnRules(d);
        if (kind.Name == "provider-attest-v1") {
            auto revision = integer(d, "expected_revision");
            // Zero is accepted here, unlike the binding revision of a cloud turn, which starts at
            // 1.
            if (!revision || *revision < 0) return reject("provider_device_revision");
        }
        if (kind.Name == kExecutorRoleRequest)
            return executorRoleScope(d, request.Network, policy.Device, policy.DeviceKey, false, now);
        return {};
    };
    VM_TRY_ASSIGN(provider::Document document,
                  provider::checkDocument(request.Value, request.Network, now, deviceKinds(), kDeviceCodes, further));

    // Only some kinds have a device member. The exact member set is already established, so
    // absence means that the kind has none, not that the sender left it out.
    if (provider::has(document, "device") && text(document, "device") != policy.Device)
        return reject("provider_device_identity");
    // The presence test is needed because an absent id would read as empty text and fail
    // providerID.
    for (const char* id : {"request_id", "connection", "holder", "conversation", "binding", "run_id"})
        if (provider::has(document, id) && !provider::providerID(text(document, id))) return reject("provider_device_id");

    VM_TRY_ASSIGN(security::Signer signer, inputs.Key());
    // A credential that does not match the policy's device key is refused before signing, since
    // its proof could not be verified with the key the policy names.
    if (base64Encode(signer.PublicKey) != policy.DeviceKey) return reject("provider_device_key");
    VM_TRY_ASSIGN(security::Signed proof, security::signBytes(provider::signingBody(document), signer));
    Reply reply;
    reply.setRecord("proof", proof);
    reply.set("execution_authorized", false);
    return reply;
}

// The functions hold a reference to the server, which must outlive them. Policy, credential and
// time are fetched on each call, so later changes are seen.
ProviderInputs deviceInputs(const Server& server) {
    ProviderInputs in;
    in.LivePolicy = [&server] { return server.livePolicy(); };
    in.Key = [&server] { return credentialSigner(server.credentials().Device); };
    in.Now = [&server] { return unixSeconds(server.clock()); };
    return in;
}

// Only the key source differs from the device inputs. providerDevice compares the signer with the
// policy's device key, so an owner key that differs from it is refused there.
ProviderInputs ownerInputs(const Server& server) {
    ProviderInputs in = deviceInputs(server);
    in.Key = [&server] { return credentialSigner(server.credentials().Owner); };
    return in;
}

}  // namespace velmora::broker
