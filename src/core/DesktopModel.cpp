#include "core/DesktopModel.h"

#include "core/JsonDecoding.h"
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

// ---- JSON ----

Json toJson(const AppInfo& app) {
    Json j = {{"pid", app.pid}, {"name", app.name}, {"isActive", app.isActive}, {"isHidden", app.isHidden}};
    jsonwrite::putOptional(j, "bundleId", app.bundleId);
    return j;
}

AppInfo appInfoFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "AppInfo");
    AppInfo app;
    app.pid = readInt32(json, "pid");
    app.name = readString(json, "name");
    app.bundleId = readOptionalString(json, "bundleId");
    app.isActive = readBool(json, "isActive");
    app.isHidden = readBool(json, "isHidden");
    return app;
}

Json toJson(const WindowBounds& bounds) {
    return Json{{"x", bounds.x}, {"y", bounds.y}, {"width", bounds.width}, {"height", bounds.height}};
}

WindowBounds windowBoundsFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "WindowBounds");
    return WindowBounds{readDouble(json, "x"), readDouble(json, "y"), readDouble(json, "width"),
                        readDouble(json, "height")};
}

Json toJson(const WindowInfo& window) {
    return Json{{"id", window.id},
                {"title", window.title},
                {"appName", window.appName},
                {"pid", window.pid},
                {"bounds", toJson(window.bounds)},
                {"isFocused", window.isFocused},
                {"isAccessible", window.isAccessible}};
}

WindowInfo windowInfoFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "WindowInfo");
    WindowInfo w;
    w.id = readString(json, "id");
    w.title = readString(json, "title");
    w.appName = readString(json, "appName");
    w.pid = readInt32(json, "pid");
    w.bounds = windowBoundsFromJson(requiredMember(json, "bounds"));
    w.isFocused = readBool(json, "isFocused");
    w.isAccessible = readBool(json, "isAccessible");
    return w;
}

Json toJson(const ResolvedApp& app) {
    Json j = {{"pid", app.pid},
              {"name", app.name},
              {"processStartTime", app.processStartTime},
              {"isActive", app.isActive},
              {"isHidden", app.isHidden}};
    jsonwrite::putOptional(j, "bundleId", app.bundleId);
    return j;
}

ResolvedApp resolvedAppFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "ResolvedApp");
    ResolvedApp app;
    app.pid = readInt32(json, "pid");
    app.name = readString(json, "name");
    app.bundleId = readOptionalString(json, "bundleId");
    app.processStartTime = readDouble(json, "processStartTime");
    app.isActive = readBool(json, "isActive");
    app.isHidden = readBool(json, "isHidden");
    return app;
}

}  // namespace kestrane
