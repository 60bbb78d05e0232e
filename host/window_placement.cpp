/*
 * Scales a logical rectangle from 96 DPI to the monitor's pixels, then shrinks and shifts it into
 * the work area.
 */
#include "host/window_placement.h"

#include <algorithm>

namespace velmora::host {

Rect placeWindow(int originX, int originY, int width, int height, double dpi, std::optional<Rect> workArea) {
    double scale = dpi / 96.0;
    Rect r{static_cast<int>(originX * scale), static_cast<int>(originY * scale), static_cast<int>(width * scale),
           static_cast<int>(height * scale)};
    if (workArea) {
        int left = workArea->x;
        int top = workArea->y;
        int right = workArea->x + workArea->width;
        int bottom = workArea->y + workArea->height;
        // Size is cut before position, which depends on it: 1320x900 at 10,10 in a 1024x768 area
        // becomes 1024x768 at 0,0.
        r.width = std::min(r.width, right - left);
        r.height = std::min(r.height, bottom - top);
        r.x = std::max(left, std::min(r.x, right - r.width));
        r.y = std::max(top, std::min(r.y, bottom - r.height));
    }
    return r;
}

}  // namespace velmora::host
