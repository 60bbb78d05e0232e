// The executor role documents: a device's own request for a role, signed with the device key,
// and the owner's consent to such a request or to its withdrawal, signed with the owner key.
// executorRoleScope only checks; it keeps no state.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json/value.h"
#include "base/result.h"

namespace velmora::broker {

inline constexpr std::string_view kExecutorRoleRequest = "executor-role-request-v1";
inline constexpr std::string_view kExecutorRoleConsent = "executor-role-consent-v1";
inline constexpr std::int64_t kExecutorRequestLife = 300;
inline constexpr std::int64_t kExecutorConsentLife = 60;

// document: the JSON object; network: the request record's; device and deviceKey: this
// installation's from the live policy; owner: the consent variant; now: Unix seconds. The first
// failing step decides the code: "executor_role_fields", "executor_role_scope",
// "executor_role_expiry", "executor_role_operation", "executor_role_owner",
// "executor_role_installation".
Status executorRoleScope(const json::Json& document, std::string_view network, std::string_view device,
                         std::string_view deviceKey, bool owner, std::int64_t now);

}  // namespace velmora::broker
