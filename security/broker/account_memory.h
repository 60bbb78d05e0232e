// The memory configuration of an account network (memory-v1/<Hash of network>/config.enc,
// sealed under the profile's state key): created for a network the live policy gives this
// device and owner, and loaded back. Activate's memory services over it until the memory store
// is part of this broker: a network's store holds no events yet, so its heads are empty.
#pragma once

#include <string>
#include <string_view>

#include "base/json/record.h"
#include "security/broker/account_owner.h"

namespace velmora::broker {

inline constexpr std::string_view kMemoryDir = "memory-v1";
inline constexpr std::string_view kMemoryConfigFile = "config.enc";
inline constexpr std::string_view kMemoryConfigLabel = "memory-config-v1|";

struct MemoryConfig {
    std::int64_t Version = 0;
    std::string Network;
    std::string Agent;  // "agent-" and 32 lowercase hexadecimal digits
    std::string OwnerKey;
    std::string DeviceKey;
    std::string ContentKey;  // standard base64 of 32 bytes
    json::Map<std::string> Pins;
    bool ReadOnly = false;
    json::List<std::string> MinimumHeads;
};
VM_JSON_RECORD(MemoryConfig, VM_FIELD("version", Version), VM_FIELD("network", Network), VM_FIELD("agent", Agent),
               VM_FIELD("owner_key", OwnerKey), VM_FIELD("device_key", DeviceKey),
               VM_FIELD("content_key", ContentKey), VM_FIELD("pins", Pins), VM_FIELD_OMIT("read_only", ReadOnly),
               VM_FIELD_OMIT("minimum_heads", MinimumHeads))

struct MemoryConfigContext {
    std::string Directory;
    std::function<const LocalPolicy&()> ServerPolicy;
    PolicySource LivePolicy;
    const halvesk::Credentials* Credentials = nullptr;
    RandomSource Random;
};

class MemoryConfigurations final : public AccountMemory {
public:
    explicit MemoryConfigurations(MemoryConfigContext context) : c_(std::move(context)) {}

    // The configuration; "memory_not_initialized" when there is none, "memory_vault_corrupt" when
    // it does not open or does not fit, "memory_trust_changed" when it names another network or
    // device key.
    Result<MemoryConfig> load(const std::string& network) const;

    // Codes of load, "memory_device_changed", "memory_network_denied", "memory_owner_required",
    // "unsafe_memory_directory", "private_memory_directory_required".
    Status initializeMemory(const std::string& network) override;
    Result<AccountMemoryConfig> openMemory(const std::string& network) override;
    Status heads(const std::string& network) override;

private:
    std::string folder(const std::string& network) const;
    Result<std::string> privateFolder(const std::string& path) const;

    MemoryConfigContext c_;
};

// The configurations of the server's profile.
std::shared_ptr<MemoryConfigurations> memoryConfigurations(Server& server);

}  // namespace velmora::broker
