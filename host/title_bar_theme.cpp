/*
 * Reads the desktop's colour scheme from the settings portal over the session bus and writes it to
 * an X11 window as a theme hint. applyTitleBarTheme joins the two through their interfaces: it
 * reads the preference once and, if there is one, hands the painter its negation. A watch reports
 * later changes through a callback that carries no value, so whoever receives it has to read the
 * preference again.
 */
#include "host/title_bar_theme.h"

#include <xcb/xcb.h>

#include <cstring>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QObject>
#include <QWidget>

namespace velmora::host {
namespace {

const char* const kPortalService = "org.freedesktop.portal.Desktop";
const char* const kPortalPath = "/org/freedesktop/portal/desktop";
const char* const kSettingsInterface = "org.freedesktop.portal.Settings";

// A QObject because QtDBus delivers signals to slots. Other settings use the same signal, so the
// key is filtered here, and an unset callback is skipped instead of throwing.
class PortalWatcher : public QObject {
    Q_OBJECT
public:
    std::function<void()> changed;
public slots:
    void settingChanged(const QString& ns, const QString& key, const QDBusVariant&) {
        if (ns == "org.freedesktop.appearance" && key == "color-scheme" && changed) {
            changed();
        }
    }
};

class PortalThemePreference : public ThemePreference {
public:
    std::optional<bool> appsUseLightTheme() override {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            return std::nullopt;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, "Read");
        call << QString("org.freedesktop.appearance") << QString("color-scheme");
        // Blocks the calling thread for at most 1000 ms. A timeout comes back as an error message
        // and so ends in nullopt too.
        QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            return std::nullopt;
        }
        // The value arrives wrapped in one or two variants.
        QVariant v = reply.arguments().front();
        // Each pass peels one layer: a variant in a variant holding 1 takes two passes, and the 1
        // then yields false below.
        while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>()) {
            v = v.value<QDBusVariant>().variant();
        }
        bool ok = false;
        uint scheme = v.toUInt(&ok);
        if (!ok) {
            return std::nullopt;
        }
        return scheme != 1;  // 1 = prefer dark; 0 (no preference) and 2 are light
    }

    void watch(std::function<void()> changed) override {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            return;
        }
        // A second watch replaces the first watcher, whose destruction also ends its D-Bus
        // connection.
        watcher_ = std::make_unique<PortalWatcher>();
        watcher_->changed = std::move(changed);
        bus.connect(kPortalService, kPortalPath, kSettingsInterface, "SettingChanged", watcher_.get(),
                    SLOT(settingChanged(QString, QString, QDBusVariant)));
    }

private:
    std::unique_ptr<PortalWatcher> watcher_;
};

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    // The 0 lets the server create a missing atom, so XCB_ATOM_NONE means the request failed. The
    // reply is heap memory that must be freed here.
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    if (!r) {
        return XCB_ATOM_NONE;
    }
    xcb_atom_t a = r->atom;
    std::free(r);
    return a;
}

class X11TitleBarPainter : public TitleBarPainter {
public:
    void setDarkTitleBar(QWidget* window, bool dark) override {
        auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (!x11 || !window) {
            return;
        }
        xcb_connection_t* c = x11->connection();
        xcb_atom_t variant = internAtom(c, "_GTK_THEME_VARIANT");
        xcb_atom_t utf8 = internAtom(c, "UTF8_STRING");
        if (variant == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE) {
            return;
        }
        const char* value = dark ? "dark" : "light";
        // Format 8 counts the length in bytes, 4 for dark and 5 for light, without the terminator.
        // winId creates the native window if there is none yet.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()), variant, utf8, 8,
                            static_cast<uint32_t>(std::strlen(value)), value);
        // The property change has no reply to wait for, so without a flush it could stay in the
        // client's buffer.
        xcb_flush(c);
    }
};

}  // namespace

std::unique_ptr<ThemePreference> makePortalThemePreference() { return std::make_unique<PortalThemePreference>(); }

std::unique_ptr<TitleBarPainter> makeX11TitleBarPainter() { return std::make_unique<X11TitleBarPainter>(); }

void applyTitleBarTheme(QWidget* window, ThemePreference& preference, TitleBarPainter& painter) {
    std::optional<bool> light = preference.appsUseLightTheme();
    if (!light) {
        return;
    }
    painter.setDarkTitleBar(window, !*light);
}

}  // namespace velmora::host

#include "title_bar_theme.moc"
