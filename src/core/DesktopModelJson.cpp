// The JSON form of AppInfo, WindowBounds, WindowInfo and ResolvedApp.

#include "core/DesktopModel.h"

#include "core/JsonDecoding.h"

namespace kestrane {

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
