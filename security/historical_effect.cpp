/*
 * Re-opens a signed grant and the signed command made under it, and returns the command if both
 * hold together. The grant is opened under root and checked against the caller's values first,
 * since the command is then measured against that grant. Times are compared only with each other
 * and with fixed bounds, so the answer for a request does not change as it ages.
 */
#include "security/historical_effect.h"

#include <algorithm>

#include "base/text/ids.h"

namespace velmora::security {
namespace {

constexpr std::int64_t kMaxTime = static_cast<std::int64_t>(kMaxSafeInteger);

bool contains(const List<std::string>& xs, const std::string& x) {
    return std::find(xs.begin(), xs.end(), x) != xs.end();
}

}  // namespace

Result<Command> historicalEffectCommand(const Request& r, const std::string& root, const std::string& network,
                                        const std::string& subject, const std::string& key) {
    Grant g;
    VM_TRY(openSigned(r.Grant, root, g));
    // SubjectKey must equal key, which ties the key that opens the command below to the one the
    // grant names.
    const bool grantOK = g.Version == 1 && g.Kind == "grant" && g.Network == network && g.Subject == subject &&
                         g.SubjectKey == key && isID(g.ID) && isID(g.Target) && g.Revision >= 1 &&
                         g.Revision <= kMaxSafeInteger && listOK(g.Actions, true) && listOK(g.Resources, false) &&
                         g.NotBefore > 0 && g.NotBefore < g.Expires && g.Expires <= kMaxTime;
    if (!grantOK) return reject("effect_grant_context");

    Command c;
    VM_TRY(openSigned(r.Command, key, c));
    // The bounds on Issued and Expires come before the subtraction, so it cannot overflow. A
    // command issued at 1000 may expire at 1060 but not at 1061.
    const bool commandOK = c.Version == 1 && c.Kind == "command" && c.Network == network && c.Subject == subject &&
                           c.Target == g.Target && isID(c.ID) && c.GrantID == g.ID && c.GrantRevision == g.Revision &&
                           isActionID(c.Action) && isID(c.Resource) && isHashID(c.PayloadHash) &&
                           c.Epoch <= kMaxSafeInteger && c.Issued > 0 && c.Issued < c.Expires &&
                           c.Expires <= kMaxTime && c.Expires - c.Issued <= 60 && c.Issued >= g.NotBefore &&
                           c.Expires <= g.Expires && contains(g.Actions, c.Action) &&
                           contains(g.Resources, c.Resource);
    if (!commandOK) return reject("effect_command_context");
    return c;
}

}  // namespace velmora::security
