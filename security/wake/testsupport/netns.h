// Runs a test body in a child process inside a network namespace of its own, where loopback is
// up and carries the private addresses 10.77.0.1 and fd77::1. Nothing outside is reachable.
#pragma once

#include <functional>

namespace velmora::wake::testing {

inline constexpr const char* kNetnsV4 = "10.77.0.1";
inline constexpr const char* kNetnsV6 = "fd77::1";

enum class NetnsOutcome { passed, failed, unavailable };

// body runs in the child and returns true for a pass. The namespace goes with the child.
NetnsOutcome runInNetns(const std::function<bool()>& body);

}  // namespace velmora::wake::testing
