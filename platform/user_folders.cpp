/*
 * Works out the per-user folders from environment variables, with fallbacks. A relative or empty
 * variable counts as unset, and no folder is created or checked here.
 */
#include "platform/user_folders.h"

#include <unistd.h>

#include <cstdlib>

namespace velmora::platform {
namespace {

std::optional<std::string> absoluteEnv(const char* name) {
    std::optional<std::string> v = environmentString(name);
    // environmentString gives nothing for an empty value, so front() has a character to read.
    if (v && v->front() == '/') {
        return v;
    }
    return std::nullopt;
}

std::optional<std::string> homeBased(const char* xdg, const char* rest) {
    if (std::optional<std::string> v = absoluteEnv(xdg)) {
        return v;
    }
    // rest brings its own leading slash: HOME=/home/u with "/.config" gives /home/u/.config.
    if (std::optional<std::string> home = absoluteEnv("HOME")) {
        return *home + rest;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> environmentString(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) {
        return std::nullopt;
    }
    return std::string(v);
}

std::optional<std::string> localAppDataDir() { return homeBased("XDG_DATA_HOME", "/.local/share"); }

std::optional<std::string> userConfigDir() { return homeBased("XDG_CONFIG_HOME", "/.config"); }

std::string sessionRuntimeDir() {
    if (std::optional<std::string> v = absoluteEnv("XDG_RUNTIME_DIR")) {
        return *v;
    }
    return "/tmp/velmora-runtime-" + std::to_string(::getuid());
}

}  // namespace velmora::platform
