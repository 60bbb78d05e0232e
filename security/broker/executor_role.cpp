/*
 * Checks a role document in stages that each rely on the one before. Member names come first, then
 * the values common to requests and consents, then the operation with its expiry, and last the tie
 * to this installation. The owner flag selects the expected kind, the longest lifetime and which
 * identity is compared at the end. Nothing is stored and the time comes in as an argument, so
 * equal input gives an equal result.
 */
#include "security/broker/executor_role.h"

#include <array>

#include "base/crypto/base64.h"
#include "base/text/ids.h"
#include "security/broker/provider_device.h"
#include "security/policy.h"

namespace velmora::broker {
namespace {

using provider::integer;
using provider::providerID;
using provider::text;

constexpr std::array<const char*, 14> kRequestMembers = {
    "kind",       "network",           "device",     "device_key",      "generation",    "role",   "permissions",
    "operation",  "expected_revision", "request_id", "consent_version", "consent_until", "issued", "expires"};
constexpr std::array<const char*, 2> kConsentMembers = {"request_hash", "approver"};
constexpr std::int64_t kConsentWindow = 86400;

// Equal size plus the presence of each listed name leaves no room for an unknown member: a request
// has exactly 14, a consent 16.
bool membersExact(const json::Json& d, bool owner) {
    const std::size_t want = kRequestMembers.size() + (owner ? kConsentMembers.size() : 0);
    if (!d.is_object() || d.size() != want) return false;
    for (const char* m : kRequestMembers)
        if (!d.contains(m)) return false;
    if (owner)
        for (const char* m : kConsentMembers)
            if (!d.contains(m)) return false;
    return true;
}

bool inRange(const std::optional<std::int64_t>& v, std::int64_t lo, std::int64_t hi) {
    return v && *v >= lo && *v <= hi;
}

bool scopeHolds(const json::Json& d, std::string_view network, bool owner, std::int64_t now) {
    const std::string_view kind = owner ? kExecutorRoleConsent : kExecutorRoleRequest;
    const std::int64_t life = owner ? kExecutorConsentLife : kExecutorRequestLife;
    constexpr auto kMax = static_cast<std::int64_t>(security::kMaxSafeInteger);

    if (text(d, "kind") != kind || text(d, "network") != network || !providerID(text(d, "device"))) return false;
    if (!Decode(text(d, "device_key"), 32)) return false;
    // The revision stops one below kMax, so the number after it still fits within kMax.
    if (!inRange(integer(d, "generation"), 1, kMax) || !inRange(integer(d, "expected_revision"), 0, kMax - 1) ||
        integer(d, "consent_version") != std::optional<std::int64_t>(1))
        return false;

    auto issued = integer(d, "issued");
    auto expires = integer(d, "expires");
    // A document expires at the second named in expires, not after it. A lifetime equal to life
    // passes: with life 300 and issued 1000, expires 1300 gives 1000 > 1000, which is false, while
    // 1301 is rejected.
    if (!issued || !expires || !(*issued <= now && now < *expires)) return false;
    // expires > now, so expires - life stays in range where expires - issued might not.
    if (*expires - life > *issued) return false;
    // Only the type is checked here, for revocations too; executorRoleScope dereferences this
    // member without a test of its own.
    if (!integer(d, "consent_until")) return false;

    const std::string role = text(d, "role");
    auto permissions = provider::texts(d, "permissions");
    if ((role != "ai" && role != "device") || !permissions) return false;
    // Each role has a single permission, and the list must hold that one alone, so a repeated
    // entry fails as well.
    const char* permission = role == "ai" ? "answer" : "native_receive";
    if (permissions->size() != 1 || (*permissions)[0] != permission) return false;
    return isIDChars(text(d, "request_id"), 16, 80);
}

}  // namespace

Status executorRoleScope(const json::Json& document, std::string_view network, std::string_view device,
                         std::string_view deviceKey, bool owner, std::int64_t now) {
    if (!membersExact(document, owner)) return reject("executor_role_fields");
    if (!scopeHolds(document, network, owner, now)) return reject("executor_role_scope");

    const std::string operation = text(document, "operation");
    if (operation == "register") {
        const std::int64_t until = *integer(document, "consent_until");
        if (!(now < until && until <= now + kConsentWindow)) return reject("executor_role_expiry");
    } else if (!(operation == "revoke" && owner)) {
        // Reached by unknown operations and by a revoke without the owner's consent; a device's
        // own request can only register.
        return reject("executor_role_operation");
    }

    if (owner) {
        const std::string hash = text(document, "request_hash");
        // A register consent points to its request by hash; a revoke keeps the member, since
        // membersExact counts it, but leaves it empty.
        const bool hashOK = operation == "register" ? provider::lowerHex64(hash) : hash.empty();
        // The approver is compared with this installation, not the document's device, which may be
        // another one.
        if (text(document, "approver") != device || !hashOK) return reject("executor_role_owner");
        return {};
    }
    if (text(document, "device") != device || text(document, "device_key") != deviceKey)
        return reject("executor_role_installation");
    return {};
}

}  // namespace velmora::broker
