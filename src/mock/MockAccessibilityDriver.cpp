#include "mock/MockAccessibilityDriver.h"

#include <algorithm>
#include <utility>

#include "core/DriverError.h"
#include "support/Text.h"

namespace kestrane {

namespace {

constexpr const char* kBackgroundReason = "Active interaction mode is 'background'.";

// The element at `path` below `root` (the root for the empty path), or nullptr.
MockElementRef findNode(const MockElementRef& root, const std::vector<int64_t>& path) {
    MockElementRef node = root;
    for (int64_t index : path) {
        if (!node || index < 0 || static_cast<uint64_t>(index) >= node->children.size()) return nullptr;
        node = node->children[static_cast<size_t>(index)];
    }
    return node;
}

// Depth-first, an element before its children; the root included.
MockElementRef findById(const MockElementRef& node, const std::string& id) {
    if (!node) return nullptr;
    if (node->id == id) return node;
    for (const auto& child : node->children) {
        if (auto found = findById(child, id)) return found;
    }
    return nullptr;
}

// The parent holding the first element with `id` and its index: an element's
// direct children are looked at before descending into each child in order.
// The node itself is never matched, so a root cannot be found this way.
std::pair<MockElementRef, size_t> findParentOf(const MockElementRef& node, const std::string& id) {
    if (!node) return {nullptr, 0};
    for (size_t i = 0; i < node->children.size(); ++i) {
        if (node->children[i] && node->children[i]->id == id) return {node, i};
    }
    for (const auto& child : node->children) {
        auto found = findParentOf(child, id);
        if (found.first) return found;
    }
    return {nullptr, 0};
}

std::string describePath(const std::vector<int64_t>& path) {
    std::string out = "[";
    for (size_t i = 0; i < path.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(path[i]);
    }
    return out + "]";
}

ActionExecutionResult confirmed(std::string action, std::optional<std::string> refId, std::string message) {
    return ActionExecutionResult{
        .outcome = ActionOutcomeStatus::confirmed,
        .action = std::move(action),
        .targetRefId = std::move(refId),
        .message = std::move(message),
        .isRetryable = false,
        .sideEffectState = "confirmed",
        .durationMs = 0,
        .metadata = {},
    };
}

}  // namespace

struct MockAccessibilityDriver::WalkContext {
    const MockApp& app;
    const MockWindow& window;
    const SnapshotOptions& options;
    std::string snapshotId;
    int64_t counter = 0;
    std::vector<ElementLocator> locators;
};

MockAccessibilityDriver::MockAccessibilityDriver(const Clock& clock)
    : clock_(clock), apps_(MockDefaultWorld::buildApps()) {}

// ----- Settings -----

bool MockAccessibilityDriver::allowPhysicalKeyboard() const {
    return allowPhysicalKeyboard_.load();
}

void MockAccessibilityDriver::setAllowPhysicalKeyboard(bool value) {
    allowPhysicalKeyboard_.store(value);
}

DesktopInteractionMode MockAccessibilityDriver::interactionMode() const {
    return interactionMode_.load();
}

void MockAccessibilityDriver::setInteractionMode(DesktopInteractionMode mode) {
    interactionMode_.store(mode);
}

std::shared_ptr<HandoverConsentStore> MockAccessibilityDriver::handoverConsentStore() const {
    std::lock_guard lock(settingsMutex_);
    return handoverConsentStore_;
}

void MockAccessibilityDriver::setHandoverConsentStore(std::shared_ptr<HandoverConsentStore> store) {
    std::lock_guard lock(settingsMutex_);
    handoverConsentStore_ = std::move(store);
}

std::string MockAccessibilityDriver::activeSessionId() const {
    std::lock_guard lock(settingsMutex_);
    return activeSessionId_;
}

void MockAccessibilityDriver::setActiveSessionId(const std::string& sessionId) {
    std::lock_guard lock(settingsMutex_);
    activeSessionId_ = sessionId;
}

std::optional<std::string> MockAccessibilityDriver::simulatedHandoverInterruptionReason() const {
    std::lock_guard lock(settingsMutex_);
    return simulatedHandoverInterruptionReason_;
}

void MockAccessibilityDriver::setSimulatedHandoverInterruptionReason(std::optional<std::string> reason) {
    std::lock_guard lock(settingsMutex_);
    simulatedHandoverInterruptionReason_ = std::move(reason);
}

std::optional<std::string> MockAccessibilityDriver::simulatedUserInputActiveReason() const {
    std::lock_guard lock(settingsMutex_);
    return simulatedUserInputActiveReason_;
}

void MockAccessibilityDriver::setSimulatedUserInputActiveReason(std::optional<std::string> reason) {
    std::lock_guard lock(settingsMutex_);
    simulatedUserInputActiveReason_ = std::move(reason);
}

std::function<void()> MockAccessibilityDriver::onBeforePerformClick() const {
    std::lock_guard lock(settingsMutex_);
    return onBeforePerformClick_;
}

void MockAccessibilityDriver::setOnBeforePerformClick(std::function<void()> hook) {
    std::lock_guard lock(settingsMutex_);
    onBeforePerformClick_ = std::move(hook);
}

std::vector<RecordedAction> MockAccessibilityDriver::recordedActions() const {
    std::lock_guard lock(mutex_);
    return recordedActions_;
}

std::map<std::string, ElementLocator> MockAccessibilityDriver::activeLocators() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, ElementLocator> out;
    for (const auto& [refId, sequence] : retainedOrder_) out.emplace(refId, retainedLocators_.at(sequence));
    return out;
}

void MockAccessibilityDriver::retainLocatorsLocked(const std::vector<ElementLocator>& locators) {
    for (const ElementLocator& locator : locators) {
        const uint64_t sequence = nextRetainedSequence_++;
        auto [slot, inserted] = retainedOrder_.try_emplace(locator.refId, sequence);
        if (!inserted) {
            retainedLocators_.erase(slot->second);
            slot->second = sequence;
        }
        retainedLocators_.emplace(sequence, locator);
    }
    const double now = clock_.now();
    for (auto it = retainedLocators_.begin(); it != retainedLocators_.end();) {
        const bool expired = it->second.expiresAt < now;
        const bool beyondLimit = retainedLocators_.size() > kRetainedLocators;
        if (!expired && !beyondLimit) {
            ++it;
            continue;
        }
        retainedOrder_.erase(it->second.refId);
        it = retainedLocators_.erase(it);
    }
}

// ----- Reading the world -----

DriverPermissionStatus MockAccessibilityDriver::checkPermissions(bool promptIfNeeded) {
    bool granted = false;
    {
        std::lock_guard lock(mutex_);
        granted = isSimulatedPermissionGranted_;
    }
    return DriverPermissionStatus{
        .state = granted ? DriverPermissionStatus::State::granted : DriverPermissionStatus::State::denied,
        .isGranted = granted,
        .canPrompt = promptIfNeeded && !granted,
        .platform = "mock",
        .osVersion = "1.0",
        .architecture = "arm64",
        .guidance =
            granted ? std::string("Permission granted.")
                    : std::string("UNVERIFIED: Permissions unverified or denied. Next: run without --mock "
                                  "on a Mac, then turn on accessibility control if macOS asks."),
    };
}

std::vector<AppInfo> MockAccessibilityDriver::listApplications() {
    std::lock_guard lock(mutex_);
    std::vector<AppInfo> out;
    out.reserve(apps_.size());
    for (const auto& app : apps_) out.push_back(app->toAppInfo());
    return out;
}

ResolvedApp MockAccessibilityDriver::resolveApplication(const AppQuery& query) {
    std::lock_guard lock(mutex_);
    std::vector<MockAppRef> candidates;
    if (query.pid) {
        for (const auto& app : apps_) {
            if (app->pid == *query.pid) candidates.push_back(app);
        }
    } else if (query.bundleId) {
        for (const auto& app : apps_) {
            if (app->bundleId == *query.bundleId) candidates.push_back(app);
        }
    } else if (query.name) {
        const std::string wanted = Text::toLower(*query.name);
        for (const auto& app : apps_) {
            if (Text::toLower(app->name) == wanted) candidates.push_back(app);
        }
        if (candidates.empty()) {
            for (const auto& app : apps_) {
                if (Text::toLower(app->name).find(wanted) != std::string::npos) candidates.push_back(app);
            }
        }
    }
    if (candidates.size() == 1) return candidates.front()->toResolvedApp();
    if (candidates.empty()) throw DriverError::applicationNotFound(query);
    std::vector<AppInfo> infos;
    for (const auto& app : candidates) infos.push_back(app->toAppInfo());
    throw DriverError::ambiguousApplicationName(query, std::move(infos));
}

std::vector<WindowInfo> MockAccessibilityDriver::listWindows() {
    std::lock_guard lock(mutex_);
    std::vector<WindowInfo> out;
    for (const auto& app : apps_) {
        for (const auto& window : app->windows) out.push_back(window->toWindowInfo(app->name, app->pid));
    }
    return out;
}

MockAppRef MockAccessibilityDriver::firstAppLocked(int32_t pid) const {
    for (const auto& app : apps_) {
        if (app->pid == pid) return app;
    }
    return nullptr;
}

// ----- Snapshots -----

SnapshotCapture MockAccessibilityDriver::captureSnapshot(const ResolvedApp& app,
                                                         const SnapshotOptions& options) {
    std::lock_guard lock(mutex_);
    const MockAppRef mockApp = firstAppLocked(app.pid);
    if (!mockApp) throw DriverError::applicationNotFound(AppQuery::byPid(app.pid));

    // The number is used up here, also when a later step fails.
    const int64_t number = options.snapshotNumber ? *options.snapshotNumber : activeSnapshotIndex_++;
    const std::string snapshotId = "s" + std::to_string(number);

    MockWindowRef window;
    for (const auto& candidate : mockApp->windows) {
        if (!options.targetWindowId || candidate->id == *options.targetWindowId) {
            window = candidate;
            break;
        }
    }
    if (!window) throw DriverError::windowNotFound(options.targetWindowId.value_or("default"));

    WalkContext context{*mockApp, *window, options, snapshotId, 0, {}};
    std::optional<UIElementNode> root = visitLocked(context, window->rootElement, 0, {});
    if (!root) throw DriverError::internalError("Failed to build mock UI tree.");

    // Locators are published only once the walk produced a tree.
    retainLocatorsLocked(context.locators);

    SnapshotCapture capture;
    capture.snapshot.snapshotId = snapshotId;
    capture.snapshot.appName = mockApp->name;
    capture.snapshot.pid = mockApp->pid;
    capture.snapshot.elementCount = context.counter;
    capture.snapshot.tree = std::move(*root);
    capture.locators = std::move(context.locators);
    return capture;
}

std::optional<UIElementNode> MockAccessibilityDriver::visitLocked(WalkContext& context,
                                                                  const MockElementRef& element,
                                                                  int64_t depth,
                                                                  const std::vector<int64_t>& path) {
    const SnapshotOptions& options = context.options;
    if (!element || options.maxDepth < depth || context.counter >= options.maxElementCount)
        return std::nullopt;

    ++context.counter;
    const std::string refId = "@" + context.snapshotId + ":e" + std::to_string(context.counter);

    const double createdAt = clock_.now();
    const double expiresAt = clock_.now() + kLocatorLifetime;
    context.locators.push_back(ElementLocator::make(
        refId, context.app.pid, context.app.bundleId, context.app.processStartTime, context.window.id,
        std::nullopt, path, element->role, element->subrole, element->id, element->computeTitleHash(),
        element->isMasked(), createdAt, expiresAt));
    context.locators.back().label = ElementLocator::visibleLabel(element->title, element->desc);

    UIElementNode node = element->toUINode(refId, options.includeBounds);
    for (size_t i = 0; i < element->children.size(); ++i) {
        if (context.counter >= options.maxElementCount) break;
        std::vector<int64_t> childPath = path;
        childPath.push_back(static_cast<int64_t>(i));
        if (auto child = visitLocked(context, element->children[i], depth + 1, childPath)) {
            node.children.push_back(std::move(*child));
        }
    }

    // Skeleton pruning drops empty containers; their number and locator stay used.
    if (options.skeleton && depth >= 2 && element->actions.empty() && node.children.empty() &&
        element->title.value_or("").empty() &&
        (element->role == "AXGroup" || element->role == "AXGenericElement")) {
        return std::nullopt;
    }
    return node;
}

// ----- Verification -----

VerificationOutcome MockAccessibilityDriver::verifyElement(const ElementLocator& locator) {
    std::lock_guard lock(mutex_);
    return verifyLocked(locator);
}

VerificationOutcome MockAccessibilityDriver::verifyLocked(const ElementLocator& locator) const {
    using Status = VerificationOutcome::Status;
    const auto fail = [&](Status status, std::string reason) {
        return VerificationOutcome::make(status, locator.refId, std::move(reason), std::nullopt,
                                         std::nullopt);
    };
    const std::string pid = std::to_string(locator.targetPid);

    const MockAppRef app = firstAppLocked(locator.targetPid);
    if (!app) return fail(Status::processExited, "Target application PID " + pid + " is no longer running.");
    if (app->bundleId != locator.bundleId || app->processStartTime != locator.processStartTime) {
        return fail(Status::processRecycled,
                    "Target PID " + pid + " was recycled by a different process instance.");
    }

    MockWindowRef window;
    for (const auto& candidate : app->windows) {
        if (!locator.windowId || candidate->id == *locator.windowId) {
            window = candidate;
            break;
        }
    }
    if (!window) {
        return fail(Status::windowClosed,
                    "Target window " + locator.windowId.value_or("unknown") + " is closed.");
    }

    const MockElementRef element = findNode(window->rootElement, locator.pathIndices);
    if (!element) {
        return fail(Status::targetNotFound,
                    "Element not found at path " + describePath(locator.pathIndices) + ".");
    }
    if (element->role != locator.role || (locator.identifier && *locator.identifier != element->id)) {
        return fail(Status::targetChanged,
                    "Element attributes mutated (role: " + element->role + " vs " + locator.role + ").");
    }
    if (locator.titleHash) {
        const std::optional<std::string> live = element->computeTitleHash();
        if (live != locator.titleHash) {
            return fail(Status::targetChanged, "Element title mutated (hash: " + live.value_or("") +
                                                   " vs expected " + *locator.titleHash + ").");
        }
    }
    return VerificationOutcome::valid(locator.refId, locator.canonicalTargetString());
}

// ----- Actions -----

void MockAccessibilityDriver::checkSimulatedHandoverLocked(const std::string& action) const {
    if (interactionMode() != DesktopInteractionMode::handover) return;
    std::optional<std::string> userInput;
    std::optional<std::string> interruption;
    {
        std::lock_guard lock(settingsMutex_);
        userInput = simulatedUserInputActiveReason_;
        interruption = simulatedHandoverInterruptionReason_;
    }
    if (userInput) throw DriverError::userInputActive(action, *userInput);
    if (interruption) throw DriverError::handoverInterrupted(action, *interruption);
}

void MockAccessibilityDriver::recordLocked(RecordedAction action) {
    recordedActions_.push_back(std::move(action));
}

namespace {

void requireVerified(const VerificationOutcome& outcome) {
    if (!outcome.isVerified) throw DriverError::targetVerificationFailed(outcome.reason);
}

}  // namespace

ActionExecutionResult MockAccessibilityDriver::performElementAction(const ElementActionRequest& request) {
    const ElementLocator& locator = request.locator;
    const std::string action(toString(request.action));
    if (!targetsElement(request.action)) {
        throw DriverError::unsupportedOperation(action, "Action '" + action + "' has no element.");
    }
    const bool keyboard = inputOf(request.action) == DesktopInput::keyboard;
    if (keyboard && interactionMode() == DesktopInteractionMode::background) {
        throw DriverError::sharedInputRequiresHandover(action, kBackgroundReason);
    }
    requireVerified(verifyElement(locator));
    if (request.action == DesktopAction::click) {
        if (const auto hook = onBeforePerformClick()) hook();
    }

    // The world mutex is held from the lookup to the result.
    std::unique_lock lock(mutex_);
    if (keyboard) checkSimulatedHandoverLocked(action);

    // The window id is not consulted: the first window in which the path
    // resolves holds the element.
    MockElementRef element;
    if (const MockAppRef app = firstAppLocked(locator.targetPid)) {
        for (const auto& window : app->windows) {
            element = findNode(window->rootElement, locator.pathIndices);
            if (element) break;
        }
    }
    if (!element) throw DriverError::elementNotFound(locator.refId);

    // The action's effect on the element, the payload recorded for it and
    // its message.
    std::optional<std::string> payload;
    std::string message;
    switch (request.action) {
        case DesktopAction::click:
            if (element->onClick) element->onClick();
            message = "Clicked element ";
            break;
        case DesktopAction::setValue:
            element->value = request.text;
            if (element->onSetValue) element->onSetValue(request.text);
            payload = request.text;
            message = "Set value of element ";
            break;
        case DesktopAction::focus:
            element->isFocused = true;
            message = "Focused element ";
            break;
        case DesktopAction::type:
            element->isFocused = true;
            element->value =
                request.typing.clearExisting ? request.text : element->value.value_or("") + request.text;
            payload = request.text;
            message = "Typed text into element ";
            break;
        case DesktopAction::press:
            break;  // refused above
    }
    recordLocked(RecordedAction{.action = action, .refId = locator.refId, .payload = std::move(payload)});
    return confirmed(action, locator.refId, message + locator.refId);
}

ActionExecutionResult MockAccessibilityDriver::performPress(
    const KeyCombo& combo, const ResolvedApp& targetApp, const std::optional<WindowInfo>& /*targetWindow*/) {
    if (interactionMode() == DesktopInteractionMode::background) {
        throw DriverError::sharedInputRequiresHandover("press", kBackgroundReason);
    }
    if (combo.isDestructive()) throw DriverError::destructiveShortcutBlocked(combo.rawString);

    std::lock_guard lock(mutex_);
    checkSimulatedHandoverLocked("press");
    if (!firstAppLocked(targetApp.pid))
        throw DriverError::applicationNotFound(AppQuery::byPid(targetApp.pid));
    recordLocked(RecordedAction{.action = "press", .refId = std::nullopt, .payload = combo.key});
    return confirmed("press", std::nullopt, "Pressed combo: " + combo.rawString);
}

// ----- Scenario controls -----

void MockAccessibilityDriver::reset() {
    std::lock_guard lock(mutex_);
    apps_ = MockDefaultWorld::buildApps();
    recordedActions_.clear();
    retainedLocators_.clear();
    retainedOrder_.clear();
    isSimulatedPermissionGranted_ = true;
    simulatedCanPrompt_ = false;
    activeSnapshotIndex_ = 1;
}

void MockAccessibilityDriver::simulatePermission(bool isGranted) {
    std::lock_guard lock(mutex_);
    isSimulatedPermissionGranted_ = isGranted;
    simulatedCanPrompt_ = !isGranted;
}

void MockAccessibilityDriver::simulatePermissionChange(DriverPermissionStatus::State state) {
    simulatePermission(state == DriverPermissionStatus::State::granted);
}

void MockAccessibilityDriver::simulateUIChange(int32_t appPid, const std::vector<int64_t>& pathIndices,
                                               const std::string& newTitle) {
    std::lock_guard lock(mutex_);
    const MockAppRef app = firstAppLocked(appPid);
    if (!app || app->windows.empty()) return;
    if (const MockElementRef element = findNode(app->windows.front()->rootElement, pathIndices)) {
        element->title = newTitle;
    }
}

void MockAccessibilityDriver::simulateTitleChange(int32_t appPid, const std::string& elementId,
                                                  const std::string& newTitle) {
    std::lock_guard lock(mutex_);
    const MockAppRef app = firstAppLocked(appPid);
    if (!app) return;
    for (const auto& window : app->windows) {
        if (const MockElementRef element = findById(window->rootElement, elementId))
            element->title = newTitle;
    }
}

void MockAccessibilityDriver::simulateElementShift(int32_t appPid, const std::string& windowId,
                                                   const std::string& elementId, int64_t newIndex) {
    std::lock_guard lock(mutex_);
    const MockAppRef app = firstAppLocked(appPid);
    if (!app) return;
    for (const auto& window : app->windows) {
        if (window->id != windowId) continue;
        auto [parent, index] = findParentOf(window->rootElement, elementId);
        if (!parent) return;
        auto& siblings = parent->children;
        MockElementRef moved = siblings[index];
        siblings.erase(siblings.begin() + static_cast<std::ptrdiff_t>(index));
        const int64_t clamped = std::clamp<int64_t>(newIndex, 0, static_cast<int64_t>(siblings.size()));
        siblings.insert(siblings.begin() + clamped, std::move(moved));
        return;
    }
}

void MockAccessibilityDriver::simulateModalOpened(int32_t appPid, MockWindowRef modalWindow) {
    std::lock_guard lock(mutex_);
    if (const MockAppRef app = firstAppLocked(appPid))
        app->windows.insert(app->windows.begin(), std::move(modalWindow));
}

void MockAccessibilityDriver::simulateElementRemoved(int32_t appPid, const std::string& elementId) {
    std::lock_guard lock(mutex_);
    const MockAppRef app = firstAppLocked(appPid);
    if (!app) return;
    for (const auto& window : app->windows) {
        auto [parent, index] = findParentOf(window->rootElement, elementId);
        if (parent) parent->children.erase(parent->children.begin() + static_cast<std::ptrdiff_t>(index));
    }
}

void MockAccessibilityDriver::removeAppsLocked(int32_t pid) {
    std::erase_if(apps_, [pid](const MockAppRef& app) { return app->pid == pid; });
}

void MockAccessibilityDriver::simulateProcessExit(int32_t pid) {
    std::lock_guard lock(mutex_);
    removeAppsLocked(pid);
}

void MockAccessibilityDriver::simulateAppTerminated(int32_t pid) {
    std::lock_guard lock(mutex_);
    removeAppsLocked(pid);
}

void MockAccessibilityDriver::removeApp(int32_t pid) {
    std::lock_guard lock(mutex_);
    removeAppsLocked(pid);
}

void MockAccessibilityDriver::simulatePidRecycle(int32_t oldPid, MockAppRef newApp) {
    std::lock_guard lock(mutex_);
    removeAppsLocked(oldPid);
    if (newApp) apps_.push_back(std::move(newApp));
}

void MockAccessibilityDriver::addApp(MockAppRef app) {
    std::lock_guard lock(mutex_);
    if (app) apps_.push_back(std::move(app));
}

MockElementRef MockAccessibilityDriver::findSimulatedElement(const ElementLocator& locator) const {
    std::lock_guard lock(mutex_);
    const MockAppRef app = firstAppLocked(locator.targetPid);
    if (!app) return nullptr;
    for (const auto& window : app->windows) {
        if (locator.windowId && window->id != *locator.windowId) continue;
        if (auto element = findNode(window->rootElement, locator.pathIndices)) return element;
    }
    return nullptr;
}

}  // namespace kestrane
