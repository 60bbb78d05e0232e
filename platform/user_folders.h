// The per-user folders of this platform.
#pragma once

#include <optional>
#include <string>

namespace velmora::platform {

// The user's local application data: $XDG_DATA_HOME when absolute, else $HOME/.local/share.
std::optional<std::string> localAppDataDir();
// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else $HOME/.config.
std::optional<std::string> userConfigDir();
// The folder for objects of this login session (locks, sockets): $XDG_RUNTIME_DIR when absolute,
// else /tmp/velmora-runtime-<uid>. Not created here.
std::string sessionRuntimeDir();

// The value of an environment variable; nothing when unset or empty.
std::optional<std::string> environmentString(const char* name);

}  // namespace velmora::platform
