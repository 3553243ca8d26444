#include "desktop/SelfTargetGuard.h"

#include <mutex>
#include <set>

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

struct HelperProcesses {
    std::mutex lock;
    std::multiset<int32_t> pids;
};

HelperProcesses& helperProcesses() {
    static HelperProcesses helpers;
    return helpers;
}

bool isOwnProcess(int32_t pid, int32_t selfPid) {
    return pid == selfPid || isHelperProcess(pid);
}

bool isProtectedBundleId(const std::string& bundleId) {
    return protectedBundleIds().count(normalise(bundleId)) > 0;
}

}  // namespace

void registerHelperProcess(int32_t pid) {
    HelperProcesses& helpers = helperProcesses();
    std::lock_guard guard(helpers.lock);
    helpers.pids.insert(pid);
}

void unregisterHelperProcess(int32_t pid) {
    HelperProcesses& helpers = helperProcesses();
    std::lock_guard guard(helpers.lock);
    if (const auto found = helpers.pids.find(pid); found != helpers.pids.end()) helpers.pids.erase(found);
}

bool isHelperProcess(int32_t pid) {
    HelperProcesses& helpers = helperProcesses();
    std::lock_guard guard(helpers.lock);
    return helpers.pids.count(pid) > 0;
}

const NameSet& protectedBundleIds() {
    static const NameSet ids{
        Text::toLower(KestraneIdentity::appId),
        Text::toLower(KestraneIdentity::packageId),
    };
    return ids;
}

bool isSelfTarget(int32_t pid, const std::optional<std::string>& bundleId, int32_t selfPid) {
    if (isOwnProcess(pid, selfPid)) return true;
    if (!bundleId) return false;
    return isProtectedBundleId(*bundleId);
}

bool isSelfTarget(const ElementLocator& locator, int32_t selfPid) {
    return isSelfTarget(locator.targetPid, locator.bundleId, selfPid);
}

bool isSelfTarget(const ResolvedApp& app, int32_t selfPid) {
    if (isOwnProcess(app.pid, selfPid)) return true;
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
