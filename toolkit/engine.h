// The engine that runs the application module, and the view controller that owns it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QLibrary>
#include <QWidget>

#include "toolkit/app_module.h"
#include "toolkit/binary_messenger.h"

class QEvent;
class QScreen;

namespace velmora::toolkit {

// The name of the toolkit's asset folder inside an installation's data folder.
inline constexpr const char* kAssetFolderName = "velmora_assets";

struct EngineProject {
    std::filesystem::path assetsPath;     // the toolkit's asset folder
    std::filesystem::path icuDataPath;    // the Unicode data file
    std::filesystem::path appModulePath;  // the application module
    std::vector<std::string> entrypointArguments;

    // The project of an installation whose data folder is `data`.
    static EngineProject fromDataFolder(const std::filesystem::path& data);
};

class Engine {
public:
    // Loads the application module; nothing when it cannot be loaded or has no entry.
    static std::unique_ptr<Engine> create(const EngineProject& project);
    ~Engine();

    BinaryMessenger* messenger() { return &messenger_; }
    EngineMessenger& engineMessenger() { return messenger_; }

    // Runs the module's entry with the view once control returns to the event loop.
    void run(QWidget* view);
    // Calls the module's stop hook once, if it has one and was started.
    void stop();
    // Asks the view to lay out again after the system's fonts changed.
    void reloadSystemFonts();
    bool started() const { return started_; }
    int entryResult() const { return entryResult_; }

private:
    Engine(const EngineProject& project, std::unique_ptr<QLibrary> library, AppEntryFunction entry,
           AppStopFunction stopHook);

    EngineProject project_;
    std::unique_ptr<QLibrary> library_;
    AppEntryFunction entry_;
    AppStopFunction stop_;
    EngineMessenger messenger_;
    std::unique_ptr<QObject> anchor_;
    QWidget* view_ = nullptr;
    bool started_ = false;
    bool stopped_ = false;
    int entryResult_ = 0;
};

// The widget the module draws into.
class View : public QWidget {
public:
    explicit View(QWidget* parent = nullptr);
};

class ViewController {
public:
    // Creates the engine and a view of the given logical size; engine() is null on failure.
    ViewController(int width, int height, const EngineProject& project);
    // Stops the module, then deletes the view and then the engine.
    ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    Engine* engine() { return engine_.get(); }
    View* view() { return view_.get(); }

    // Offers an event of the top-level window to the toolkit; true when it took it.
    bool handleTopLevelWindowEvent(QEvent* event);
    void forceRedraw();

private:
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<View> view_;
};

// The dots per inch of a screen in the coordinates windows are placed in; 96 means no scaling.
double screenDpi(const QScreen* screen);

}  // namespace velmora::toolkit
