#include "platform/AppResolver.h"

#include <errno.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/DriverError.h"
#include "platform/AXElementReader.h"
#include "support/Text.h"

namespace kestrane::platform {

namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    return Text::equalsCaseInsensitive(a, b);
}

bool present(const std::optional<std::string>& text) {
    return text && !text->empty();
}

std::string sortKey(const std::string& name) {
    return Text::nfc(Text::foldCase(name));
}

}  // namespace

bool AppResolver::isProcessAlive(int32_t pid) {
    if (pid <= 0) return false;
    if (workspace_.signalZero(pid) == ESRCH) return false;
    const auto app = workspace_.application(pid);
    return !app || !app->isTerminated;
}

double AppResolver::getProcessStartTime(int32_t pid) {
    const double start = workspace_.processStartTime(pid);
    if (start > 0) return start;
    if (const auto app = workspace_.application(pid); app && app->launchDate) return *app->launchDate;
    return 0;
}

std::vector<RunningAppFacts> AppResolver::liveRunningApplications() {
    std::map<int32_t, RunningAppFacts> table;
    std::vector<int32_t> order;
    std::set<int32_t> windowOwners;
    const auto remember = [&](RunningAppFacts facts) {
        const int32_t pid = facts.processIdentifier;
        if (table.find(pid) == table.end()) order.push_back(pid);
        table[pid] = std::move(facts);
    };

    for (const WindowFacts& window : workspace_.windowList(false).value_or(std::vector<WindowFacts>{})) {
        const std::optional<int32_t> pid = window.ownerPid;
        if (!pid || *pid <= 0) continue;
        const std::optional<int64_t> layer = window.layer;
        if (!layer || *layer == 0) windowOwners.insert(*pid);
        if (table.find(*pid) == table.end()) {
            if (auto facts = workspace_.application(*pid)) remember(std::move(*facts));
        }
    }
    for (const int32_t pid : workspace_.accessibilityRegistrations()) {
        if (pid < 1) continue;
        if (auto facts = workspace_.application(pid)) remember(std::move(*facts));
    }

    std::vector<RunningAppFacts> kept;
    for (const int32_t pid : order) {
        const RunningAppFacts& app = table[pid];
        if (pid <= 0 || app.isTerminated || !isProcessAlive(pid)) continue;
        const bool hasPolicy = app.activationPolicy != RunningAppFacts::ActivationPolicy::prohibited;
        if (hasPolicy || windowOwners.count(pid) > 0) kept.push_back(app);
    }
    return kept;
}

AppInfo AppResolver::toAppInfo(const RunningAppFacts& app) {
    return AppInfo{app.processIdentifier, app.localizedName.value_or("Unknown"), app.bundleIdentifier,
                   app.isActive, app.isHidden};
}

std::vector<AppInfo> AppResolver::listApplications() {
    std::vector<AppInfo> apps;
    for (const RunningAppFacts& app : liveRunningApplications()) {
        if (!present(app.localizedName) || app.processIdentifier <= 0) continue;
        apps.push_back(toAppInfo(app));
    }
    std::stable_sort(apps.begin(), apps.end(),
                     [](const AppInfo& a, const AppInfo& b) { return sortKey(a.name) < sortKey(b.name); });
    return apps;
}

RunningAppFacts AppResolver::resolve(const AppQuery& query, const std::vector<RunningAppFacts>& apps) {
    const std::optional<std::string> name =
        query.name ? std::optional<std::string>(Text::trimSpacesAndTabs(*query.name)) : std::nullopt;
    const bool hasName = present(name);
    const bool hasBundleId = present(query.bundleId);
    // Names compare without regard to case, as bundle ids do.
    const auto nameMatches = [&](const RunningAppFacts& app) {
        return !hasName || (app.localizedName && sameIgnoringCase(*app.localizedName, *name));
    };
    const auto bundleMatches = [&](const RunningAppFacts& app) {
        return app.bundleIdentifier && sameIgnoringCase(*app.bundleIdentifier, *query.bundleId);
    };
    const auto ambiguous = [&](const std::vector<RunningAppFacts>& matches) {
        std::vector<AppInfo> candidates;
        for (const auto& app : matches) candidates.push_back(toAppInfo(app));
        return DriverError::ambiguousApplicationName(query, std::move(candidates));
    };

    if (query.pid) {
        const auto found = std::find_if(apps.begin(), apps.end(), [&](const RunningAppFacts& app) {
            return app.processIdentifier == *query.pid;
        });
        if (found == apps.end()) throw DriverError::applicationNotFound(query);
        if (hasBundleId && !bundleMatches(*found)) throw DriverError::applicationNotFound(query);
        if (!nameMatches(*found)) throw DriverError::applicationNotFound(query);
        return *found;
    }
    if (hasBundleId) {
        std::vector<RunningAppFacts> matches;
        std::copy_if(apps.begin(), apps.end(), std::back_inserter(matches), bundleMatches);
        if (matches.size() > 1) throw ambiguous(matches);
        if (matches.empty() || !nameMatches(matches.front())) throw DriverError::applicationNotFound(query);
        return matches.front();
    }
    if (!hasName) throw DriverError::applicationNotFound(query);
    std::vector<RunningAppFacts> exact;
    std::copy_if(apps.begin(), apps.end(), std::back_inserter(exact), [&](const RunningAppFacts& app) {
        return present(app.localizedName) && sameIgnoringCase(*app.localizedName, *name);
    });
    if (exact.size() > 1) throw ambiguous(exact);
    if (exact.size() == 1) return exact.front();
    const std::string needle = Text::toLower(*name);
    std::vector<RunningAppFacts> partial;
    std::copy_if(apps.begin(), apps.end(), std::back_inserter(partial), [&](const RunningAppFacts& app) {
        return present(app.localizedName) &&
               Text::toLower(*app.localizedName).find(needle) != std::string::npos;
    });
    if (partial.size() > 1) throw ambiguous(partial);
    if (partial.size() == 1) return partial.front();
    throw DriverError::applicationNotFound(query);
}

ResolvedApp AppResolver::resolveApplication(const AppQuery& query) {
    const RunningAppFacts app = resolve(query, liveRunningApplications());
    double start = getProcessStartTime(app.processIdentifier);
    if (!(start > 0)) start = app.launchDate.value_or(0);
    return ResolvedApp{app.processIdentifier, app.localizedName.value_or("Unknown"),
                       app.bundleIdentifier,  start,
                       app.isActive,          app.isHidden};
}

std::vector<WindowInfo> AppResolver::listWindows() {
    std::vector<WindowInfo> windows;
    for (const WindowFacts& window : workspace_.windowList(true).value_or(std::vector<WindowFacts>{})) {
        const std::optional<int64_t>& layer = window.layer;
        const std::optional<int32_t>& pid = window.ownerPid;
        const std::optional<std::string>& ownerName = window.ownerName;
        const std::optional<int64_t>& number = window.number;
        if (!layer || *layer != 0 || !pid || !ownerName || !number || !window.bounds) continue;
        const WindowBounds bounds = *window.bounds;
        if (std::abs(bounds.width) < 10 || std::abs(bounds.height) < 10) continue;

        // An untitled window takes the title of the accessibility window with
        // its own window number, never that of a sibling; else the owner name.
        std::string title = window.name;
        ReadSession session(accessibility_);
        const ElementRef appElement = accessibility_.applicationElement(*pid);
        const bool accessible = session.copyAttribute(appElement, "AXRole").value.has_value();
        if (accessible && title.empty()) {
            for (const ElementRef& candidate :
                 session.elements(appElement, "AXWindows").value_or(std::vector<ElementRef>{})) {
                if (session.windowNumber(candidate) !=
                    std::optional<uint32_t>(static_cast<uint32_t>(*number)))
                    continue;
                if (auto axTitle = session.string(candidate, "AXTitle"); axTitle && !axTitle->empty()) {
                    title = std::move(*axTitle);
                }
                break;
            }
        }
        if (title.empty()) title = *ownerName;
        windows.push_back(
            WindowInfo{"w-" + std::to_string(*number), title, *ownerName, *pid, bounds, false, accessible});
    }
    return windows;
}

}  // namespace kestrane::platform
