#pragma once
// The arguments the desktop service hands to a platform driver: bounds on a
// snapshot capture, the application to act on, and typing options. Exact
// equality; the JSON keys are the field names.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/JsonFwd.h"

namespace kestrane {

struct SnapshotOptions {
    static constexpr int64_t maxDepthCap = 50;
    static constexpr int64_t maxElementsCap = 1000;

    bool skeleton = false;
    int64_t maxDepth = 12;
    int64_t maxElementCount = 1000;
    int64_t maxStringLength = 256;
    bool includeBounds = true;
    std::optional<std::string> targetWindowId;
    // The number this capture must carry, reserved by the caller (the desktop
    // service reserves it from the reference store for the session). When
    // present the driver names the snapshot "s<N>" and its references
    // "@s<N>:e<k>" with exactly this number and leaves its own count alone;
    // when absent (the service's internal looks, whose references are never
    // handed out) it numbers the capture itself. Never set by make, withLimits
    // or defaults.
    std::optional<int64_t> snapshotNumber;

    // Clamping construction: maxDepth into [1, maxDepthCap], maxElementCount
    // into [1, maxElementsCap], maxStringLength at least 1 (no upper bound).
    // The rest is stored unchanged (an empty window id stays empty).
    [[nodiscard]] static SnapshotOptions make(bool skeleton, int64_t maxDepth, int64_t maxElementCount,
                                              int64_t maxStringLength, bool includeBounds,
                                              std::optional<std::string> targetWindowId);
    // The same record with the other labels and order; clamps the same way.
    [[nodiscard]] static SnapshotOptions withLimits(int64_t maxDepth, int64_t maxElements, bool includeBounds,
                                                    bool skeletonOnly, int64_t maxStringLength,
                                                    std::optional<std::string> targetWindowId);
    // skeleton false, depth 12, 1000 elements, strings 256, bounds on, no window.
    [[nodiscard]] static const SnapshotOptions& defaults();

    [[nodiscard]] bool skeletonOnly() const { return skeleton; }
    [[nodiscard]] int64_t maxElements() const { return maxElementCount; }

    friend bool operator==(const SnapshotOptions& a, const SnapshotOptions& b) = default;
};

// Names the application to act on. The factories and fromString set exactly
// one field; the memberwise form and decoding accept any combination.
struct AppQuery {
    std::optional<std::string> name;
    std::optional<int32_t> pid;
    std::optional<std::string> bundleId;

    // The text is stored as given (never trimmed).
    [[nodiscard]] static AppQuery byName(std::string name) { return AppQuery{std::move(name), {}, {}}; }
    [[nodiscard]] static AppQuery byPid(int32_t pid) { return AppQuery{{}, pid, {}}; }
    [[nodiscard]] static AppQuery byBundleId(std::string id) { return AppQuery{{}, {}, std::move(id)}; }

    // The user's one-text application argument, trimmed of white space and
    // line breaks: a decimal int32 (optional sign, ASCII digits) is a pid; a
    // text with a "." and no U+0020 is a bundle id; anything else, the empty
    // text included, is a name.
    [[nodiscard]] static AppQuery fromString(std::string_view text);

    friend bool operator==(const AppQuery& a, const AppQuery& b) = default;
};

// The text that names the application a query asks for, for messages: the
// name, else the pid in decimal, else the bundle id, else "".
[[nodiscard]] std::string appQueryText(const AppQuery& query);

// The structural rendering used inside driver error messages:
// AppQuery(name: Optional("N"), pid: Optional(7), bundleId: nil). Texts are
// quoted with \" \\ \n \r \t escaped; other control characters as \u{XX}.
[[nodiscard]] std::string describeStructurally(const AppQuery& query);

struct TypeOptions {
    bool clearExisting = false;
    double typingIntervalMs = 15;
    bool pressReturnAfter = false;

    // clearExisting false, 15 ms, pressReturnAfter false.
    [[nodiscard]] static const TypeOptions& defaults();

    friend bool operator==(const TypeOptions& a, const TypeOptions& b) = default;
};

// JSON forms. Decoding applies no defaults and no clamps; a missing required
// key or a wrong type throws JsonDecodeError. SnapshotOptions writes
// targetWindowId and snapshotNumber only when present. AppQuery writes each key only
// when present (an empty query is {}), and reads every key as optional.
[[nodiscard]] Json toJson(const SnapshotOptions& options);
[[nodiscard]] SnapshotOptions snapshotOptionsFromJson(const Json& json);
[[nodiscard]] Json toJson(const AppQuery& query);
[[nodiscard]] AppQuery appQueryFromJson(const Json& json);
[[nodiscard]] Json toJson(const TypeOptions& options);
[[nodiscard]] TypeOptions typeOptionsFromJson(const Json& json);

}  // namespace kestrane

template <>
struct std::hash<kestrane::AppQuery> {
    size_t operator()(const kestrane::AppQuery& q) const noexcept;
};
