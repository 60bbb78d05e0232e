// The title bar follows the desktop's light or dark app theme.
#pragma once

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace velmora::host {

// The desktop's app-theme preference.
class ThemePreference {
public:
    virtual ~ThemePreference() = default;
    // True for a light app theme, false for dark; nothing when it cannot be read.
    virtual std::optional<bool> appsUseLightTheme() = 0;
    // Calls back when the desktop reports a change of its appearance settings.
    virtual void watch(std::function<void()> changed) = 0;
};

// Paints a window's title bar dark or light.
class TitleBarPainter {
public:
    virtual ~TitleBarPainter() = default;
    virtual void setDarkTitleBar(QWidget* window, bool dark) = 0;
};

// The freedesktop settings portal's "color-scheme" (1 = prefer dark) over the session bus.
std::unique_ptr<ThemePreference> makePortalThemePreference();
// Sets the window's _GTK_THEME_VARIANT property on X11 ("dark" or "light"); does nothing on
// other window systems.
std::unique_ptr<TitleBarPainter> makeX11TitleBarPainter();

// The rule: a dark app theme darkens the title bar; an unreadable preference changes nothing.
void applyTitleBarTheme(QWidget* window, ThemePreference& preference, TitleBarPainter& painter);

}  // namespace velmora::host
