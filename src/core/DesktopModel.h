#pragma once
// What a platform driver sees on the desktop before any element tree is read:
// running applications, top-level windows and the rectangle type shared by
// windows and elements. Coordinates are in the reporting driver's own space.

#include <cstdint>
#include <optional>
#include <string>

#include "support/JsonFwd.h"

namespace kestrane {

// One running application. Texts compare by canonical equivalence.
struct AppInfo {
    int32_t pid = 0;
    std::string name;
    std::optional<std::string> bundleId;
    bool isActive = false;
    bool isHidden = false;

    friend bool operator==(const AppInfo& a, const AppInfo& b);
};

// An axis-aligned rectangle. Nothing is normalised: negative, zero and
// non-finite extents are stored as given. Fields compare numerically (0 equals
// -0; a NaN field makes the value unequal even to itself).
struct WindowBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    static const WindowBounds zero;

    [[nodiscard]] double minX() const { return x; }
    [[nodiscard]] double minY() const { return y; }
    [[nodiscard]] double maxX() const { return x + width; }
    [[nodiscard]] double maxY() const { return y + height; }
    [[nodiscard]] double centerX() const { return x + width * 0.5; }
    [[nodiscard]] double centerY() const { return y + height * 0.5; }
    // width <= 0 or height <= 0 (ordered comparisons: a NaN extent alone is not empty).
    [[nodiscard]] bool isEmpty() const { return width <= 0 || height <= 0; }
    // Inside or on any of the four edges; any NaN makes the answer false.
    [[nodiscard]] bool contains(double px, double py) const;
    // The two rectangles share area: touching edges do not count, a NaN never
    // separates. Symmetric.
    [[nodiscard]] bool intersects(const WindowBounds& other) const;

    friend bool operator==(const WindowBounds& a, const WindowBounds& b) = default;
};

inline constexpr WindowBounds WindowBounds::zero{0, 0, 0, 0};

// One top-level window. Texts compare by canonical equivalence.
struct WindowInfo {
    std::string id;
    std::string title;
    std::string appName;
    int32_t pid = 0;
    WindowBounds bounds;
    bool isFocused = false;
    bool isAccessible = false;

    friend bool operator==(const WindowInfo& a, const WindowInfo& b);
};

// A resolved application query: what the driver will act on. Exact equality.
struct ResolvedApp {
    int32_t pid = 0;
    std::string name;
    std::optional<std::string> bundleId;
    double processStartTime = 0;  // seconds; copied into the locators made for this app
    bool isActive = false;
    bool isHidden = false;

    // The listing record; processStartTime is dropped.
    [[nodiscard]] AppInfo toAppInfo() const { return AppInfo{pid, name, bundleId, isActive, isHidden}; }

    friend bool operator==(const ResolvedApp& a, const ResolvedApp& b) = default;
};

// JSON forms: keys are the field names (camelCase); "bundleId" only when
// present. Readers require every other key and throw JsonDecodeError.
[[nodiscard]] Json toJson(const AppInfo& app);
[[nodiscard]] AppInfo appInfoFromJson(const Json& json);
[[nodiscard]] Json toJson(const WindowBounds& bounds);
[[nodiscard]] WindowBounds windowBoundsFromJson(const Json& json);
[[nodiscard]] Json toJson(const WindowInfo& window);
[[nodiscard]] WindowInfo windowInfoFromJson(const Json& json);
[[nodiscard]] Json toJson(const ResolvedApp& app);
[[nodiscard]] ResolvedApp resolvedAppFromJson(const Json& json);

}  // namespace kestrane
