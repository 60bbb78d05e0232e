// The broker status object that "status" and the dispatch owner read "status" answer, and the
// capability block: a fixed region of the program's read-only data holding a JSON object of
// protocol versions between two markers, read afresh each time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "security/broker/reply.h"
#include "security/policy.h"

namespace velmora::broker {

inline constexpr std::size_t kCapabilityRegionSize = 423;
inline constexpr std::string_view kCapabilityBegin = "QLV_OWNER_CAPS_V1_BEGIN|";
inline constexpr std::string_view kCapabilityEnd = "|QLV_OWNER_CAPS_V1_END";

using Protocols = std::map<std::string, std::int64_t>;

// The region as the program stores it: 423 bytes, markers included.
std::string_view capabilityRegion();
// The protocols of a region, with or without its markers; empty when its JSON does not parse as
// an object of integers.
Protocols readProtocols(std::string_view region);
// The protocols of the program's own capability block.
Protocols UpdateProtocols();

// What the status reports of the server beyond its policy; this build sets neither.
struct StatusSwitches {
    bool memoryRuntime = false;
    bool nativeTaskAdmission = false;
};

// The status object over the server's policy, keys sorted, without "allowed". protocols
// replaces fixed entries of the same name and adds the others.
Reply ownerStatus(const security::LocalPolicy& policy, const Protocols& protocols,
                  StatusSwitches switches = {});
// The same with the program's capability block.
Reply ownerStatus(const security::LocalPolicy& policy, StatusSwitches switches = {});

}  // namespace velmora::broker
