/*
 * Loads the application module as a shared library, runs its entry function from the event loop
 * and shuts it down in a fixed order. ViewController creates the engine first and makes a view
 * only if that worked, then queues the entry, so the module receives a view that already has its
 * size. The flags started_ and stopped_ decide what may still happen: the entry runs at most once
 * and not after a stop, and the stop hook follows only an entry that has begun.
 */
#include "toolkit/engine.h"

#include <QEvent>
#include <QMetaObject>
#include <QPalette>
#include <QScreen>

namespace velmora::toolkit {

EngineProject EngineProject::fromDataFolder(const std::filesystem::path& data) {
    EngineProject p;
    p.assetsPath = data / kAssetFolderName;
    p.icuDataPath = data / "icudtl.dat";
    p.appModulePath = data / "app.so";
    return p;
}

std::unique_ptr<Engine> Engine::create(const EngineProject& project) {
    auto library = std::make_unique<QLibrary>(QString::fromStdString(project.appModulePath.string()));
    if (!library->load()) {
        return nullptr;
    }
    auto entry = reinterpret_cast<AppEntryFunction>(library->resolve(kAppEntrySymbol));
    if (!entry) {
        return nullptr;
    }
    // Unlike the entry, the stop hook is optional: a null pointer is stored and stop() tests for
    // it.
    auto stopHook = reinterpret_cast<AppStopFunction>(library->resolve(kAppStopSymbol));
    return std::unique_ptr<Engine>(new Engine(project, std::move(library), entry, stopHook));
}

Engine::Engine(const EngineProject& project, std::unique_ptr<QLibrary> library, AppEntryFunction entry,
               AppStopFunction stopHook)
    : project_(project),
      library_(std::move(library)),
      entry_(entry),
      stop_(stopHook),
      anchor_(std::make_unique<QObject>()) {}

Engine::~Engine() {
    stop();
    // The module stays mapped: objects it created may still be torn down by Qt.
}

void Engine::run(QWidget* view) {
    view_ = view;
    // With anchor_ as the context object, destroying the engine drops a call still queued, so the
    // captured this cannot dangle.
    QMetaObject::invokeMethod(
        anchor_.get(),
        [this] {
            if (started_ || stopped_) {
                return;
            }
            // Set before the entry runs, so a stop() made from inside the entry still reaches the
            // hook.
            started_ = true;
            AppModuleContext context;
            context.messenger = &messenger_;
            context.view = view_;
            context.arguments = project_.entrypointArguments;
            entryResult_ = entry_(&context);
        },
        Qt::QueuedConnection);
}

void Engine::stop() {
    if (stopped_) {
        return;
    }
    // Set before the hook, so a hook that leads back here returns at once.
    stopped_ = true;
    if (started_ && stop_) {
        stop_();
    }
}

void Engine::reloadSystemFonts() {
    if (view_) {
        view_->updateGeometry();
        view_->update();
    }
}

View::View(QWidget* parent) : QWidget(parent) {
    setObjectName("toolkitView");
    setAutoFillBackground(true);
    setFocusPolicy(Qt::StrongFocus);
}

ViewController::ViewController(int width, int height, const EngineProject& project)
    : engine_(Engine::create(project)) {
    if (!engine_) {
        return;
    }
    view_ = std::make_unique<View>();
    view_->resize(width, height);
    engine_->run(view_.get());
}

ViewController::~ViewController() {
    if (engine_) {
        // Stopping here lets the hook run while the view still exists; left to ~Engine, it would
        // run after the view is gone.
        engine_->stop();
    }
    view_.reset();
    engine_.reset();
}

bool ViewController::handleTopLevelWindowEvent(QEvent* event) {
    if (event->type() == QEvent::ApplicationFontChange && engine_) {
        engine_->reloadSystemFonts();
    }
    return false;  // the toolkit consumes no window events of its own
}

void ViewController::forceRedraw() {
    if (view_) {
        view_->update();
    }
}

double screenDpi(const QScreen* screen) {
    if (!screen) {
        return 96.0;
    }
    // Qt already maps the device pixel ratio; what is left is the logical DPI.
    return screen->logicalDotsPerInch();
}

}  // namespace velmora::toolkit
