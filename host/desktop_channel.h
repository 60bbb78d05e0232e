// The channel "velmora/desktop": file dialogs owned by the main window, and opening web
// addresses and folders.
#pragma once

#include <memory>

#include <QPointer>
#include <QWidget>

#include "host/desktop_services.h"
#include "toolkit/method_channel.h"

namespace velmora::host {

inline constexpr const char* kDesktopChannel = "velmora/desktop";

// A suggested document name: 1 to 720 bytes of valid UTF-8 and 1 to 180 UTF-16 units, without
// \ / : * ? " < > | CR LF or NUL.
bool validDocumentName(const std::string& name);
// An address openUrl accepts: https://, or the loopback http://127.0.0.1: or http://127.0.0.1/.
bool allowedUrlTarget(const std::string& target);

std::unique_ptr<toolkit::MethodChannel> createDesktopChannel(toolkit::BinaryMessenger* messenger, QWidget* window,
                                                             std::shared_ptr<DesktopDialogs> dialogs,
                                                             std::shared_ptr<ShellOpener> opener);

}  // namespace velmora::host
