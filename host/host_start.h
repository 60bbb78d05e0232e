// Process start of Drevanto: build flavour, argument rules, the data folder's guard hash and
// the fixed texts of start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::host {

inline constexpr const char* kRemoteUiSwitch = "--remote-ui";
inline constexpr const char* kBackgroundNodeSwitch = "--background-node";
inline constexpr const char* kRemoteClientFlagFile = "pult-client.flag";

inline constexpr const char* kMessageCaption = "Zarnith";
inline constexpr const char* kFolderMessage = "Не удалось открыть папку приложения.";
inline constexpr const char* kNodeMessage = "Эта сборка — пульт сети. Локальный AI не запускается.";
inline constexpr const char* kGuardMessage =
    "Пульт уже запускается или Windows не позволила показать его окно. Выберите Zarnith на панели задач.";

inline constexpr const char* kRemoteTitle = "Zarnith Пульт";
inline constexpr const char* kDesktopTitle = "Velmora Network";

// The folder of the running executable (from /proc/self/exe); empty when unknown.
std::string executableDirectory();
// The running executable's own path; empty when unknown.
std::string processImagePath(long pid);

// The arguments less the program path; an argument that is not valid UTF-8 becomes "".
std::vector<std::string> argumentsUtf8(int argc, char** argv);

// The remote-console build is the one whose data folder holds the marker as a regular file
// (a folder or a symbolic link of that name does not count; the content is never read).
bool hasRemoteClientFlag(const std::string& executableDir);

struct StartupPlan {
    std::vector<std::string> arguments;  // the entry-point arguments
    bool background = false;             // --background-node: the window is never shown
    bool remote = false;                 // --remote-ui: the console's title
    bool refused = false;                // the remote-console build was asked for a node
};

// Applies the remote-console rules: refuse --background-node, append --remote-ui when missing.
StartupPlan planStartup(bool remoteBuild, std::vector<std::string> arguments);

// The full path of a folder, made absolute and lexically normalised (links are not resolved).
std::optional<std::string> fullPathName(const std::string& path);

// FNV-1a 64 over the UTF-16 units of the full path, each lower-cased (ASCII letters) first.
// The raw hash names the guard; controlProfileHash stores 0 as 1.
std::uint64_t rawProfileHash(std::string_view fullPath);
std::uint64_t controlProfileHash(std::string_view fullPath);

}  // namespace velmora::host
