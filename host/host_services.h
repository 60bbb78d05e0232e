// Everything the host reaches outside itself, gathered so tests can swap any part.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/audio_input.h"
#include "host/desktop_services.h"
#include "host/device_vault.h"
#include "host/owner_runtime_channel.h"
#include "host/title_bar_theme.h"

namespace velmora::host {

enum class MessageIcon { Error, Information };

struct HostServices {
    std::shared_ptr<DesktopDialogs> dialogs;
    std::shared_ptr<ShellOpener> opener;
    AudioInputFactory audio;
    std::shared_ptr<ThemePreference> theme;
    std::shared_ptr<TitleBarPainter> titleBar;
    // A message box without an owner window, captioned "Zarnith".
    std::function<void(const std::string& text, MessageIcon icon)> messageBox;
    std::function<DeviceVaultStore()> vault;
    OwnerRuntimeLocations ownerRuntime;
    std::string tempFolder;

    // The real desktop: Qt dialogs and multimedia, the settings portal, X11 title bars.
    static HostServices system();
};

}  // namespace velmora::host
