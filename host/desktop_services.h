// What the desktop channel asks of the desktop: file dialogs and opening targets. Tests
// replace both with their own.
#pragma once

#include <memory>
#include <string>

class QWidget;

namespace velmora::host {

struct DialogOutcome {
    enum class Status { Chosen, Cancelled, CannotOpen, CannotRead };
    Status status = Status::Cancelled;
    std::string path;  // UTF-8, when chosen

    static DialogOutcome chosen(std::string p) { return {Status::Chosen, std::move(p)}; }
    static DialogOutcome cancelled() { return {Status::Cancelled, {}}; }
};

class DesktopDialogs {
public:
    virtual ~DesktopDialogs() = default;
    // A modal save dialog owned by the window: asks before overwriting, the folder must exist.
    virtual DialogOutcome chooseSaveDestination(QWidget* owner, const std::string& title,
                                                const std::string& suggestedName) = 0;
    // A modal open dialog for one existing file, or one folder when folders is set.
    virtual DialogOutcome chooseExisting(QWidget* owner, const std::string& title, bool folders) = 0;
};

class ShellOpener {
public:
    virtual ~ShellOpener() = default;
    // Opens a web address or a folder with the desktop's handler; false when nothing opened it.
    virtual bool openUrl(const std::string& address) = 0;
    virtual bool openDirectory(const std::string& folder) = 0;
    // Opens the desktop's microphone settings; false when there are none to open.
    virtual bool openMicrophoneSettings() = 0;
};

std::unique_ptr<DesktopDialogs> makeQtDialogs();
std::unique_ptr<ShellOpener> makeDesktopOpener();

}  // namespace velmora::host
