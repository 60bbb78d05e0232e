// The channel "zarnith_pult/owner_runtime": where the broker program and its profile lie.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "toolkit/method_channel.h"

namespace velmora::host {

inline constexpr const char* kOwnerRuntimeChannel = "zarnith_pult/owner_runtime";

struct OwnerRuntimeLocations {
    std::function<std::string()> executableDirectory;                // empty when unknown
    std::function<std::optional<std::string>()> localAppData;        // nothing when unknown
    static OwnerRuntimeLocations system();
};

// The platform name of this build, e.g. "linux-amd64".
std::string ownerRuntimePlatform();

std::unique_ptr<toolkit::MethodChannel> createOwnerRuntimeChannel(toolkit::BinaryMessenger* messenger,
                                                                  OwnerRuntimeLocations locations = OwnerRuntimeLocations::system());

}  // namespace velmora::host
