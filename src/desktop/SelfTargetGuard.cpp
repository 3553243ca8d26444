#include "desktop/SelfTargetGuard.h"

#include "core/KestraneIdentity.h"
#include "core/RemoteError.h"
#include "support/Text.h"

namespace kestrane::SelfTargetGuard {
namespace {

using NameSet = std::set<std::string, std::less<>>;

std::string normalise(std::string_view text) {
    return Text::toLower(Text::trimWhitespaceAndNewlines(text));
}

// Lower-cased application id, package id and display name. Built once, on
// first use (function-local statics are initialised thread-safely).
const NameSet& protectedProcessNames() {
    static const NameSet names{
        Text::toLower(KestraneIdentity::appId),
        Text::toLower(KestraneIdentity::packageId),
        Text::toLower(KestraneIdentity::displayName),
    };
    return names;
}

bool isProtectedBundleId(const std::string& bundleId) {
    return protectedBundleIds().count(normalise(bundleId)) > 0;
}

}  // namespace

const NameSet& protectedBundleIds() {
    static const NameSet ids{
        Text::toLower(KestraneIdentity::appId),
        Text::toLower(KestraneIdentity::packageId),
    };
    return ids;
}

bool isSelfTarget(int32_t pid, const std::optional<std::string>& bundleId, int32_t selfPid) {
    if (pid == selfPid) return true;
    if (!bundleId) return false;
    return isProtectedBundleId(*bundleId);
}

bool isSelfTarget(const ElementLocator& locator, int32_t selfPid) {
    return isSelfTarget(locator.targetPid, locator.bundleId, selfPid);
}

bool isSelfTarget(const ResolvedApp& app, int32_t selfPid) {
    if (app.pid == selfPid) return true;
    if (app.bundleId) return isProtectedBundleId(*app.bundleId);
    return protectedProcessNames().count(normalise(app.name)) > 0;
}

void assertNotSelfTarget(int32_t pid, const std::optional<std::string>& bundleId, int32_t selfPid) {
    if (isSelfTarget(pid, bundleId, selfPid)) throw RemoteError::selfTargetForbidden();
}

void assertNotSelfTarget(const ElementLocator& locator, int32_t selfPid) {
    if (isSelfTarget(locator, selfPid)) throw RemoteError::selfTargetForbidden();
}

void assertNotSelfTarget(const ResolvedApp& app, int32_t selfPid) {
    if (isSelfTarget(app, selfPid)) throw RemoteError::selfTargetForbidden();
}

}  // namespace kestrane::SelfTargetGuard
