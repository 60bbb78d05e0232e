// The device vault's entry files: small secrets of the app, each protected for the current
// user under its entry name and replaced atomically.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/protected_data.h"

namespace velmora::host {

inline constexpr std::size_t kMaxVaultValue = 1048576;
inline constexpr std::size_t kMaxVaultFile = 1100000;

// zarnith-device-v1-<64 lower-case hex digits>.seed or .state
bool validVaultEntryName(const std::string& name);

class DeviceVaultStore {
public:
    // folder: the vault folder's parent chain is created on demand by resolve.
    DeviceVaultStore(std::function<std::optional<std::string>()> localAppData,
                     std::function<Result<platform::DataProtector>()> protector);
    static DeviceVaultStore system();

    // <local app data>/Drevanto/DeviceVault/<name>.dpapi; fails for a bad name or folder.
    std::optional<std::string> resolve(const std::string& name) const;

    enum class ReadStatus { Value, Absent, Failed };
    struct ReadOutcome {
        ReadStatus status = ReadStatus::Failed;
        std::string value;
    };
    ReadOutcome read(const std::string& file, const std::string& name) const;
    bool write(const std::string& file, const std::string& name, const std::string& value) const;

private:
    std::function<std::optional<std::string>()> localAppData_;
    std::function<Result<platform::DataProtector>()> protector_;
};

}  // namespace velmora::host
