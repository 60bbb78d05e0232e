/*
 * Checks a device policy from the outside in: LocalPolicy::Validate tests the device fields, then
 * hands each network to validateNetwork, which tests its grants through grantOK. The first failure
 * returns at once, so the order of the tests decides which code a policy with several faults gets.
 * Nothing is stored or changed.
 */
#include "security/policy.h"

#include <unordered_set>

#include "base/crypto/base64.h"
#include "base/text/ids.h"

namespace velmora::security {
namespace {

bool key32(const std::string& text) { return Decode(text, 32).ok(); }

// Enabled is not tested, so a switched-off grant must be well formed too. The tests on NotBefore
// come before the cast of Expires, which therefore never sees a negative number.
bool grantOK(const std::string& name, const LocalGrant& g) {
    return isID(name) && g.Revision >= 1 && g.Revision <= kMaxSafeInteger && isID(g.Subject) &&
           listOK(g.Actions, true) && listOK(g.Resources, false) && g.NotBefore > 0 && g.NotBefore < g.Expires &&
           static_cast<std::uint64_t>(g.Expires) <= kMaxSafeInteger;
}

Status validateNetwork(const std::string& name, const NetworkPolicy& n) {
    if (n.EnrollmentPins.size() > 128) return reject("invalid_enrollment_pins");
    for (const auto& [peer, pin] : n.EnrollmentPins)
        if (!isID(peer) || !isHashID(pin)) return reject("invalid_enrollment_pins");
    if (n.TaskFencing && (!n.ManagedWriter || n.TaskProviders.empty() || n.TaskProviders.size() > 16))
        return reject("invalid_task_policy");
    // Runs with TaskFencing off as well, so a malformed digest still fails the policy.
    for (const auto& [provider, digest] : n.TaskProviders)
        if (!isID(provider) || !isHashID(digest)) return reject("invalid_task_policy");
    if (!isID(name) || n.Grants.size() > 128 || !key32(n.OwnerKey)) return reject("invalid_local_policy");
    // listOK refuses an empty list, but here empty is allowed.
    if (!n.WriterActions.empty() && !listOK(n.WriterActions, true)) return reject("invalid_local_policy");
    for (const auto& [id, g] : n.Grants)
        if (!grantOK(id, g)) return reject("invalid_local_policy");
    return {};
}

}  // namespace

bool listOK(const List<std::string>& xs, bool actions) {
    if (xs.empty() || xs.size() > 128) return false;
    // Holds views into xs, not copies, so xs must stay unchanged during the loop.
    std::unordered_set<std::string_view> seen;
    for (const auto& x : xs) {
        if (!seen.insert(x).second) return false;
        if (actions ? !isActionID(x) : !isID(x)) return false;
    }
    return true;
}

Status LocalPolicy::Validate() const {
    if (Version != 1 || !isID(Device)) return reject("invalid_local_policy");
    if (Revision < 1 || Revision > kMaxSafeInteger) return reject("invalid_local_policy");
    if (Networks.empty() || Networks.size() > 32) return reject("invalid_local_policy");
    if (!key32(DeviceKey)) return reject("invalid_local_policy");
    for (const auto& [name, n] : Networks) VM_TRY(validateNetwork(name, n));
    return {};
}

}  // namespace velmora::security
