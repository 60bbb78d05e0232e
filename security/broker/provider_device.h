// Provider documents signed with the device key ("provider.device.sign"), and the document rules
// that the owner-signed documents share: request shape, strict reading, time window, exact member
// set and longest life per kind. A signature for others never authorizes anything here: every
// success says "execution_authorized": false.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"
#include "security/broker/reply.h"
#include "security/broker/wire.h"
#include "security/envelope.h"
#include "security/policy.h"

namespace velmora::broker {

class Server;

namespace provider {

// A provider document: a JSON object whose members are interpreted only when a rule names them.
using Document = json::Json;

inline constexpr std::size_t kMaxValueBytes = 8192;

// ^[A-Za-z0-9_-]{1,100}$
bool providerID(std::string_view s);
// ^[A-Za-z0-9_.:/-]{1,160}$
bool providerModel(std::string_view s);
// ^[a-f0-9]{64}$
bool lowerHex64(std::string_view s);

// Member readers. integer: a JSON integer in the signed 64-bit range, else nothing. text: the
// text, or empty when absent or of another type. texts: a list of texts, else nothing.
std::optional<std::int64_t> integer(const Document& d, const char* name);
std::string text(const Document& d, const char* name);
std::optional<std::vector<std::string>> texts(const Document& d, const char* name);
bool has(const Document& d, const char* name);
// 1 to 40 distinct texts, each a providerID.
bool validRoutes(const Document& d, const char* name);

// Whether the request record carries nothing but op, network and value.
bool onlyOpNetworkValue(const Wire& request);

struct Kind {
    std::string_view Name;
    std::vector<std::string_view> Members;
    std::int64_t Life = 0;  // longest expires - issued, seconds
};

// The codes one family of documents answers the shared rules with.
struct Codes {
    const char* Frame;   // not strict JSON, or not an object
    const char* Scope;   // time window or network
    const char* Kind;    // unknown kind
    const char* Fields;  // member set or life
};

// The kind's further rules, run before the member set is checked.
using FurtherRules = std::function<Status(const Kind& kind, const Document& document)>;

// Strict reading, time window and network, kind with its further rules, member set and life, in
// that order; the document on success.
Result<Document> checkDocument(std::string_view value, std::string_view network, std::int64_t now,
                               const std::vector<Kind>& kinds, const Codes& codes, const FurtherRules& further);

// The signed body: the members in ascending byte order of their names, each value compact.
std::string signingBody(const Document& document);

}  // namespace provider

// What provider signing works from; each input is asked for only when its step comes.
struct ProviderInputs {
    std::function<Result<LocalPolicy>()> LivePolicy;
    // The held key as a signer; its public half is compared with the policy before signing.
    std::function<Result<security::Signer>()> Key;
    std::function<std::int64_t()> Now;  // Unix seconds
};

// The device kinds and their longest lives.
const std::vector<provider::Kind>& deviceKinds();

// "provider.device.sign": the reply fields {"proof", "execution_authorized": false}, or a refusal.
Result<Reply> providerDevice(const Wire& request, const ProviderInputs& inputs);

// The server's inputs: its live policy, its clock, and the device credential decoded to 64 bytes.
ProviderInputs deviceInputs(const Server& server);
ProviderInputs ownerInputs(const Server& server);

}  // namespace velmora::broker
