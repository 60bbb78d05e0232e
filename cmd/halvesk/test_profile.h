// A fresh private profile for trying Halvesk out and for tests: new device and owner keys, a
// first policy with one installation network whose local owner grant names this device, and
// either the keys pinned by a credential reference (protected) or in credentials.json (plain).
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "security/halvesk/credentials.h"
#include "security/policy.h"

namespace velmora::halvesk::testing {

struct TestProfile {
    Credentials Keys;
    security::LocalPolicy Policy;
    std::string Network;
};

// The credentials line exactly as the app writes it first, without its line feed.
std::string credentialsLine(const Credentials& keys);

// Creates directory (its parent must exist) with the policy of the given second.
Result<TestProfile> createTestProfile(const std::string& directory, bool protectedKeys, std::int64_t now);

}  // namespace velmora::halvesk::testing
