/*
 * Builds the set of services for the real desktop. Dialogs, opener, theme and title bar are made
 * once here; audio, vault and message box are functions that do their work when called.
 */
#include "host/host_services.h"

#include <QMessageBox>

#include "host/voice_channel.h"

namespace velmora::host {

HostServices HostServices::system() {
    HostServices s;
    s.dialogs = makeQtDialogs();
    s.opener = makeDesktopOpener();
    s.audio = [] { return makeQtAudioInput(); };
    s.theme = makePortalThemePreference();
    s.titleBar = makeX11TitleBarPainter();
    s.messageBox = [](const std::string& text, MessageIcon icon) {
        QMessageBox box(icon == MessageIcon::Error ? QMessageBox::Critical : QMessageBox::Information, "Zarnith",
                        QString::fromStdString(text));
        // Blocks until the user dismisses the box, and needs a running QApplication.
        box.exec();
    };
    s.vault = [] { return DeviceVaultStore::system(); };
    s.ownerRuntime = OwnerRuntimeLocations::system();
    s.tempFolder = temporaryFolder();
    return s;
}

}  // namespace velmora::host
