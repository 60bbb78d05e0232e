/*
 * Opens an owner-signed packet, then matches the decoded grant against the caller's values.
 */
#include "security/memory_enrollment.h"

namespace velmora::security {

Status VerifyMemoryEnrollment(const Signed& packet, const std::string& owner, const std::string& network,
                              const std::string& source, const std::string& target, const std::string& targetKey,
                              std::int64_t now) {
    Grant g;
    VM_TRY(openSigned(packet, owner, g));
    // The window is half-open: with NotBefore 90 and Expires 110, a now of 90 or 109 passes and
    // 110 is refused.
    const bool ok = g.Version == 1 && g.Kind == "grant" && g.Network == network && g.ID == "peer-" + target &&
                    g.Subject == target && g.SubjectKey == targetKey && g.Target == source && g.Revision != 0 &&
                    g.NotBefore <= now && now < g.Expires;
    if (!ok) return reject("memory_enrollment_required");
    return {};
}

}  // namespace velmora::security
