#pragma once
// The lasting description of one user-interface element. Its canonical target
// string is a persisted contract: tickets written by one process are verified
// by another, so it must be produced byte for byte the same everywhere.

#include "support/JsonFwd.h"
#include "support/Time.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

enum class ElementRootKind { application, window };

[[nodiscard]] std::string_view toString(ElementRootKind kind);
[[nodiscard]] std::optional<ElementRootKind> elementRootKindFromString(std::string_view text);

struct ElementLocator {
    std::string refId;
    int32_t targetPid = 0;
    std::optional<std::string> bundleId;
    double processStartTime = 0;
    std::optional<std::string> windowId;
    ElementRootKind rootKind = ElementRootKind::application;
    std::vector<int64_t> pathIndices;
    std::string role;
    std::optional<std::string> subrole;
    std::optional<std::string> identifier;
    std::optional<std::string> titleHash;
    bool isSecure = false;
    double createdAt = 0;
    double expiresAt = 0;
    // The element's visible label as the capture read it, for a person to
    // read (ticket targets). Not part of the canonical target string and never
    // compared with the live element: the title hash binds the title.
    std::optional<std::string> label;

    // The label a capture keeps for an element: its title when that holds
    // more than white space, else its description likewise, else none.
    [[nodiscard]] static std::optional<std::string> visibleLabel(const std::optional<std::string>& title,
                                                                 const std::optional<std::string>& desc);

    // The fourteen fields before the label; an absent rootKind is `window` when windowId is
    // present, else `application`.
    static ElementLocator make(std::string refId, int32_t targetPid, std::optional<std::string> bundleId,
                               double processStartTime, std::optional<std::string> windowId,
                               std::optional<ElementRootKind> rootKind, std::vector<int64_t> pathIndices,
                               std::string role, std::optional<std::string> subrole,
                               std::optional<std::string> identifier, std::optional<std::string> titleHash,
                               bool isSecure, double createdAt, double expiresAt);

    // bundleId|windowId|path|role|subrole|identifier|titleHash (absent = empty).
    [[nodiscard]] std::string canonicalTargetString() const;
    // Strictly after expiresAt; a NaN expiry never expires.
    [[nodiscard]] bool isExpired(const Clock& clock = SystemClock::instance()) const;
    [[nodiscard]] ElementLocator withExpiresAt(double expiresAt) const;

    // Field-by-field; doubles compare numerically (NaN != NaN).
    friend bool operator==(const ElementLocator& a, const ElementLocator& b);
};

// JSON form: keys are the field names; absent optionals omitted.
[[nodiscard]] Json toJson(const ElementLocator& locator);
// Tolerant decoding as the format allows (defaults for missing keys; a
// missing createdAt/expiresAt read from `clock`). Throws std::invalid_argument
// on a missing required key or a wrong type.
[[nodiscard]] ElementLocator elementLocatorFromJson(const Json& json,
                                                    const Clock& clock = SystemClock::instance());

// Digests that bind an approval to its target and arguments.
// Arguments: "" for an empty map, else SHA-256 of "k=v&k=v" with keys in NFC
// scalar order (byte tie-break).
[[nodiscard]] std::string computeArgumentsDigest(const std::map<std::string, std::string>& arguments);
// djb2 over the UTF-8 bytes (seed 5381, h * 33 + byte, wrapping at 2^64) as 16
// lower-case hexadecimal digits: the title hash of element locators, alike
// under every driver.
[[nodiscard]] std::string djb2TitleHash(std::string_view title);

// SHA-256 of canonicalTargetString().
[[nodiscard]] std::string computeTargetDigest(const ElementLocator& locator);

}  // namespace kestrane
