// The main window: one toolkit view filling it, the four platform channels on the engine's
// messenger, and a fixed order of tear-down.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QWidget>

#include "host/host_services.h"
#include "host/voice_channel.h"
#include "toolkit/engine.h"
#include "toolkit/method_channel.h"

namespace velmora::host {

inline constexpr const char* kControlWindowProperty = "Zarnith.ControlWindow.v1";
inline constexpr const char* kControlProfileProperty = "Zarnith.ControlProfile.v1";

class HostWindow : public QWidget {
public:
    HostWindow(toolkit::EngineProject project, bool background, HostServices services);
    ~HostWindow() override;

    // Places the window (origin and size in logical pixels, scaled by the monitor's DPI and
    // kept in its work area), applies the title-bar theme and creates the content; false when
    // the engine or the view could not be created.
    bool openWindow(const std::string& title, int x, int y, int width, int height);
    void setExitOnClose(bool exit) { exitOnClose_ = exit; }

    // Marks the window as the remote console's for the data folder's hash.
    void markControlWindow(std::uint64_t profileHash);
    // Restores the marked window and brings it forward; true when it is shown.
    bool activateFromSecondStart();

    toolkit::ViewController* viewController() { return controller_.get(); }
    toolkit::EngineMessenger* messenger();
    VoiceChannel* voiceChannel() { return voice_.get(); }
    bool contentReleased() const { return !controller_ && !voice_ && !desktop_ && !vault_ && !ownerRuntime_; }

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    bool createContent();
    void releaseContent();
    void applyTheme();

    bool background_;
    bool exitOnClose_ = false;
    toolkit::EngineProject project_;
    HostServices services_;
    std::unique_ptr<VoiceChannel> voice_;
    std::unique_ptr<toolkit::MethodChannel> desktop_;
    std::unique_ptr<toolkit::MethodChannel> vault_;
    std::unique_ptr<toolkit::MethodChannel> ownerRuntime_;
    std::unique_ptr<toolkit::ViewController> controller_;
};

}  // namespace velmora::host
