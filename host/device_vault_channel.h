// The channel "zarnith_pult/device_vault": read and write protected entries by name.
#pragma once

#include <memory>

#include "host/device_vault.h"
#include "toolkit/method_channel.h"

namespace velmora::host {

inline constexpr const char* kDeviceVaultChannel = "zarnith_pult/device_vault";

std::unique_ptr<toolkit::MethodChannel> createDeviceVaultChannel(toolkit::BinaryMessenger* messenger,
                                                                 DeviceVaultStore store = DeviceVaultStore::system());

}  // namespace velmora::host
