/*
 * Hosts the engine's view in a top-level window and ties the native channels to its life.
 * openWindow places and themes the window, then createContent builds the controller, the channels
 * on its messenger and the view. releaseContent undoes this and is shared by reopening, closing
 * and destruction. Window events go to the controller first. A marked control window can also be
 * brought forward for a second start.
 */
#include "host/host_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "host/desktop_channel.h"
#include "host/device_vault_channel.h"
#include "host/owner_runtime_channel.h"
#include "host/window_placement.h"

namespace velmora::host {

HostWindow::HostWindow(toolkit::EngineProject project, bool background, HostServices services)
    : background_(background), project_(std::move(project)), services_(std::move(services)) {
    setObjectName("hostWindow");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

HostWindow::~HostWindow() { releaseContent(); }

// Null until openWindow succeeds and again once the content is released, so callers must check it.
toolkit::EngineMessenger* HostWindow::messenger() {
    return controller_ && controller_->engine() ? &controller_->engine()->engineMessenger() : nullptr;
}

bool HostWindow::openWindow(const std::string& title, int x, int y, int width, int height) {
    // Drops the content of an earlier call, so the window can be opened again.
    releaseContent();
    QScreen* screen = QGuiApplication::screenAt(QPoint(x, y));
    // The requested point may lie on no screen; the primary screen then supplies the scale and
    // work area.
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    std::optional<Rect> work;
    if (screen) {
        QRect a = screen->availableGeometry();
        work = Rect{a.x(), a.y(), a.width(), a.height()};
    }
    Rect r = placeWindow(x, y, width, height, toolkit::screenDpi(screen), work);
    setWindowTitle(QString::fromStdString(title));
    setGeometry(r.x, r.y, r.width, r.height);
    (void)winId();  // the native window exists, still hidden
    applyTheme();
    if (services_.theme) {
        // The watcher may outlive the window. The guarded pointer turns null when the window is
        // destroyed, and the callback then does nothing.
        QPointer<HostWindow> self(this);
        services_.theme->watch([self] {
            if (self) {
                self->applyTheme();
            }
        });
    }
    return createContent();
}

void HostWindow::applyTheme() {
    if (services_.theme && services_.titleBar) {
        applyTitleBarTheme(this, *services_.theme, *services_.titleBar);
    }
}

// Builds everything that depends on the engine. The controller must come first, because the
// channels need its messenger. If the engine or the view is missing, the controller is dropped and
// no channel is made.
bool HostWindow::createContent() {
    controller_ = std::make_unique<toolkit::ViewController>(width(), height(), project_);
    if (!controller_->engine() || !controller_->view()) {
        controller_.reset();
        return false;
    }
    toolkit::BinaryMessenger* m = controller_->engine()->messenger();
    voice_ = std::make_unique<VoiceChannel>(m, services_.audio, services_.opener, services_.tempFolder);
    desktop_ = createDesktopChannel(m, this, services_.dialogs, services_.opener);
    // Without a vault function the system store is used, so the channel is there either way.
    vault_ = createDeviceVaultChannel(m, services_.vault ? services_.vault() : DeviceVaultStore::system());
    ownerRuntime_ = createOwnerRuntimeChannel(m, services_.ownerRuntime);

    QWidget* view = controller_->view();
    layout()->addWidget(view);
    if (isVisible() && !isMinimized() && isActiveWindow()) {
        view->setFocus();
    }
    // A background start builds the same content but leaves the window hidden.
    if (!background_) {
        showNormal();
    }
    controller_->forceRedraw();
    return true;
}

// May be called repeatedly, since resetting an empty pointer does nothing. The channels go before
// the controller whose messenger they were made with, and a recording is discarded while its
// channel still exists.
void HostWindow::releaseContent() {
    if (voice_) {
        voice_->discardRecording();
    }
    voice_.reset();
    desktop_.reset();
    vault_.reset();
    ownerRuntime_.reset();
    controller_.reset();
}

void HostWindow::markControlWindow(std::uint64_t profileHash) {
    setProperty(kControlProfileProperty, QVariant::fromValue<qulonglong>(profileHash));
    // activateFromSecondStart tests only that this property is set, not its value.
    setProperty(kControlWindowProperty, 1);
}

bool HostWindow::activateFromSecondStart() {
    if (!property(kControlWindowProperty).isValid()) {
        return false;
    }
    showNormal();
    raise();
    activateWindow();
    // Reports the state actually reached, so the caller can tell when the window did not come up.
    return isVisible() && !isMinimized();
}

bool HostWindow::event(QEvent* e) {
    // An event the controller has handled stops here and gets neither the cases below nor
    // QWidget's handling.
    if (controller_ && controller_->handleTopLevelWindowEvent(e)) {
        return true;
    }
    switch (e->type()) {
        case QEvent::ThemeChange:
            applyTheme();
            break;
        case QEvent::WindowActivate:
            if (controller_ && controller_->view() && isVisible() && !isMinimized()) {
                // Hands the keyboard to the view when the window becomes active, as the outer
                // widget has no use for it.
                controller_->view()->setFocus();
            }
            break;
        default:
            break;
    }
    return QWidget::event(e);
}

void HostWindow::closeEvent(QCloseEvent* e) {
    e->accept();
    // Closing only hides a widget, so the engine and channels are released here rather than
    // waiting for the destructor, whose second call finds nothing left.
    releaseContent();
    if (exitOnClose_) {
        QCoreApplication::quit();
    }
}

}  // namespace velmora::host
