#include "core/DesktopModel.h"

#include "core/ModelEquality.h"

namespace kestrane {

bool operator==(const AppInfo& a, const AppInfo& b) {
    return a.pid == b.pid && modeleq::text(a.name, b.name) && modeleq::text(a.bundleId, b.bundleId) &&
           a.isActive == b.isActive && a.isHidden == b.isHidden;
}

bool operator==(const WindowInfo& a, const WindowInfo& b) {
    return modeleq::text(a.id, b.id) && modeleq::text(a.title, b.title) &&
           modeleq::text(a.appName, b.appName) && a.pid == b.pid && a.bounds == b.bounds &&
           a.isFocused == b.isFocused && a.isAccessible == b.isAccessible;
}

bool WindowBounds::contains(double px, double py) const {
    // Ordered comparisons in this order, so any NaN answers false.
    if (!(px >= x)) return false;
    if (!(px <= x + width)) return false;
    if (!(py >= y)) return false;
    return py <= y + height;
}

bool WindowBounds::intersects(const WindowBounds& other) const {
    // Strict separation tests; a test involving NaN is false and so never separates.
    if (other.x >= x + width) return false;
    if (x >= other.x + other.width) return false;
    if (other.y >= y + height) return false;
    if (y >= other.y + other.height) return false;
    return true;
}

}  // namespace kestrane
