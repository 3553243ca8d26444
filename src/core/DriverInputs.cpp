#include "core/DriverInputs.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "support/Text.h"

namespace kestrane {

SnapshotOptions SnapshotOptions::make(bool skeleton, int64_t maxDepth, int64_t maxElementCount,
                                      int64_t maxStringLength, bool includeBounds,
                                      std::optional<std::string> targetWindowId) {
    SnapshotOptions o;
    o.skeleton = skeleton;
    o.maxDepth = std::min(std::max<int64_t>(maxDepth, 1), maxDepthCap);
    o.maxElementCount = std::min(std::max<int64_t>(maxElementCount, 1), maxElementsCap);
    o.maxStringLength = std::max<int64_t>(maxStringLength, 1);
    o.includeBounds = includeBounds;
    o.targetWindowId = std::move(targetWindowId);
    return o;
}

SnapshotOptions SnapshotOptions::withLimits(int64_t maxDepth, int64_t maxElements, bool includeBounds,
                                            bool skeletonOnly, int64_t maxStringLength,
                                            std::optional<std::string> targetWindowId) {
    return make(skeletonOnly, maxDepth, maxElements, maxStringLength, includeBounds,
                std::move(targetWindowId));
}

const SnapshotOptions& SnapshotOptions::defaults() {
    static const SnapshotOptions value = make(false, 12, 1000, 256, true, std::nullopt);
    return value;
}

const TypeOptions& TypeOptions::defaults() {
    static const TypeOptions value{false, 15, false};
    return value;
}

namespace {

// Optional single sign, one or more ASCII digits, nothing else, within int32.
std::optional<int32_t> parseDecimalInt32(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    // Magnitude limit: 2147483648 for a negative value, 2147483647 otherwise.
    const int64_t limit = negative ? int64_t{1} << 31 : std::numeric_limits<int32_t>::max();
    int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > limit) return std::nullopt;
    }
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

void appendQuoted(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%X}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void appendOptionalText(std::string& out, const std::optional<std::string>& value) {
    if (!value) {
        out += "nil";
        return;
    }
    out += "Optional(";
    appendQuoted(out, *value);
    out += ')';
}

}  // namespace

AppQuery AppQuery::fromString(std::string_view text) {
    std::string trimmed = Text::trimWhitespaceAndNewlines(text);
    if (!trimmed.empty()) {
        if (std::optional<int32_t> pid = parseDecimalInt32(trimmed)) return byPid(*pid);
    }
    // Only U+0020 blocks a bundle id; a tab or other separator does not.
    if (trimmed.find('.') != std::string::npos && trimmed.find(' ') == std::string::npos) {
        return byBundleId(std::move(trimmed));
    }
    return byName(std::move(trimmed));
}

std::string appQueryText(const AppQuery& query) {
    if (query.name) return *query.name;
    if (query.pid) return std::to_string(*query.pid);
    if (query.bundleId) return *query.bundleId;
    return {};
}

std::string describeStructurally(const AppQuery& query) {
    std::string out = "AppQuery(name: ";
    appendOptionalText(out, query.name);
    out += ", pid: ";
    out += query.pid ? "Optional(" + std::to_string(*query.pid) + ")" : std::string("nil");
    out += ", bundleId: ";
    appendOptionalText(out, query.bundleId);
    out += ')';
    return out;
}

}  // namespace kestrane

size_t std::hash<kestrane::AppQuery>::operator()(const kestrane::AppQuery& q) const noexcept {
    size_t h = 0x9e3779b97f4a7c15ULL;
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(q.name ? std::hash<std::string>{}(*q.name) : 1);
    mix(q.pid ? std::hash<int32_t>{}(*q.pid) : 2);
    mix(q.bundleId ? std::hash<std::string>{}(*q.bundleId) : 3);
    return h;
}
