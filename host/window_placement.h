// Where the main window opens: the logical origin and size scaled by the monitor's DPI and
// kept inside its work area.
#pragma once

#include <optional>

namespace velmora::host {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

// Scaled values are truncated toward zero; without a work area they stand as scaled.
Rect placeWindow(int originX, int originY, int width, int height, double dpi, std::optional<Rect> workArea);

}  // namespace velmora::host
