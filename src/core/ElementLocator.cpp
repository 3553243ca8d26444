#include "core/ElementLocator.h"

#include <cinttypes>
#include <cstdio>

#include "core/DigestEngine.h"
#include "support/Text.h"

namespace kestrane {

std::string_view toString(ElementRootKind kind) {
    switch (kind) {
        case ElementRootKind::application:
            return "application";
        case ElementRootKind::window:
            return "window";
    }
    return "application";
}

std::optional<ElementRootKind> elementRootKindFromString(std::string_view text) {
    if (text == "application") return ElementRootKind::application;
    if (text == "window") return ElementRootKind::window;
    return std::nullopt;
}

ElementLocator ElementLocator::make(std::string refId, int32_t targetPid, std::optional<std::string> bundleId,
                                    double processStartTime, std::optional<std::string> windowId,
                                    std::optional<ElementRootKind> rootKind, std::vector<int64_t> pathIndices,
                                    std::string role, std::optional<std::string> subrole,
                                    std::optional<std::string> identifier,
                                    std::optional<std::string> titleHash, bool isSecure, double createdAt,
                                    double expiresAt) {
    ElementLocator locator;
    locator.rootKind = rootKind.value_or(windowId ? ElementRootKind::window : ElementRootKind::application);
    locator.refId = std::move(refId);
    locator.targetPid = targetPid;
    locator.bundleId = std::move(bundleId);
    locator.processStartTime = processStartTime;
    locator.windowId = std::move(windowId);
    locator.pathIndices = std::move(pathIndices);
    locator.role = std::move(role);
    locator.subrole = std::move(subrole);
    locator.identifier = std::move(identifier);
    locator.titleHash = std::move(titleHash);
    locator.isSecure = isSecure;
    locator.createdAt = createdAt;
    locator.expiresAt = expiresAt;
    return locator;
}

std::optional<std::string> ElementLocator::visibleLabel(const std::optional<std::string>& title,
                                                       const std::optional<std::string>& desc) {
    for (const std::optional<std::string>* text : {&title, &desc}) {
        if (*text && !Text::trimWhitespaceAndNewlines(**text).empty()) return **text;
    }
    return std::nullopt;
}

std::string ElementLocator::canonicalTargetString() const {
    // A stored contract: nothing is escaped, trimmed or folded, and an empty
    // optional reads the same as an absent one.
    std::string out;
    out += bundleId.value_or(std::string());
    out += '|';
    out += windowId.value_or(std::string());
    out += '|';
    for (size_t i = 0; i < pathIndices.size(); ++i) {
        if (i > 0) out += '/';
        out += std::to_string(pathIndices[i]);
    }
    out += '|';
    out += role;
    out += '|';
    out += subrole.value_or(std::string());
    out += '|';
    out += identifier.value_or(std::string());
    out += '|';
    out += titleHash.value_or(std::string());
    return out;
}

bool ElementLocator::isExpired(const Clock& clock) const {
    // A NaN expiry compares false and so never expires.
    return clock.now() > expiresAt;
}

ElementLocator ElementLocator::withExpiresAt(double newExpiresAt) const {
    ElementLocator copy = *this;
    copy.expiresAt = newExpiresAt;
    return copy;
}

bool operator==(const ElementLocator& a, const ElementLocator& b) {
    return a.refId == b.refId && a.targetPid == b.targetPid && a.bundleId == b.bundleId &&
           a.processStartTime == b.processStartTime && a.windowId == b.windowId && a.rootKind == b.rootKind &&
           a.pathIndices == b.pathIndices && a.role == b.role && a.subrole == b.subrole &&
           a.identifier == b.identifier && a.titleHash == b.titleHash && a.isSecure == b.isSecure &&
           a.createdAt == b.createdAt && a.expiresAt == b.expiresAt && a.label == b.label;
}

std::string computeArgumentsDigest(const std::map<std::string, std::string>& arguments) {
    if (arguments.empty()) return {};
    std::vector<std::string> keys;
    keys.reserve(arguments.size());
    for (const auto& entry : arguments) keys.push_back(entry.first);
    Text::sortNfc(keys);

    std::string joined;
    for (const std::string& key : keys) {
        if (&key != &keys.front()) joined += '&';
        joined += key;
        joined += '=';
        joined += arguments.at(key);
    }
    return DigestEngine::sha256(joined);
}

std::string djb2TitleHash(std::string_view title) {
    uint64_t h = 5381;
    for (char c : title) h = h * 33 + static_cast<unsigned char>(c);  // wraps modulo 2^64
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016" PRIx64, h);
    return buffer;
}

std::string computeTargetDigest(const ElementLocator& locator) {
    return DigestEngine::sha256(locator.canonicalTargetString());
}

}  // namespace kestrane
