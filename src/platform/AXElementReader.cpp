#include "platform/AXElementReader.h"

#include <algorithm>
#include <array>

#include "core/DriverError.h"
#include "core/KestraneIdentity.h"
#include "support/Numbers.h"
#include "support/Text.h"

namespace kestrane::platform {

namespace {

constexpr double kLocatorLifetimeSeconds = 900;
// An application younger than this that shows only its shell is taken to be
// still coming up rather than without accessibility.
constexpr double kStillStartingSeconds = 15;

constexpr std::array<std::string_view, 13> kCredentialKeywords = {
    "password",   "passcode",        "secret",          "token",   "ssn",
    "api_key",    "apikey",          "api-key",         "api key", "pin",
    "credential", "social security", "social_security",
};

std::string dashesAndUnderscoresToSpaces(std::string text) {
    std::replace(text.begin(), text.end(), '-', ' ');
    std::replace(text.begin(), text.end(), '_', ' ');
    return text;
}

std::string numberText(const AXNumber& number) {
    if (number.integral) {
        if (const auto whole = truncateToInt64(number.value)) return std::to_string(*whole);
    }
    return formatJsonDouble(number.value);
}

// Whether `keyword` stands in `text` as a word of its own: no letter or digit
// (nor any byte of a non-ASCII character) right before or after it.
bool containsWord(std::string_view text, std::string_view keyword) {
    const auto isWordByte = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
    };
    for (size_t at = text.find(keyword); at != std::string_view::npos; at = text.find(keyword, at + 1)) {
        const size_t end = at + keyword.size();
        const bool startsWord = at == 0 || !isWordByte(static_cast<unsigned char>(text[at - 1]));
        const bool endsWord = end == text.size() || !isWordByte(static_cast<unsigned char>(text[end]));
        if (startsWord && endsWord) return true;
    }
    return false;
}

bool isAbsentOrEmpty(const std::optional<std::string>& text) {
    return !text || text->empty();
}

}  // namespace

// ----- ReadSession -----

AttributeRead ReadSession::copyAttribute(const ElementRef& element, std::string_view attribute) {
    if (timedOut_ || !element) return AttributeRead::failed(AXResult::timedOut);
    AttributeRead read = backend_.copyAttribute(element, attribute);
    if (read.error == AXResult::timedOut) timedOut_ = true;
    return read;
}

std::optional<std::string> ReadSession::string(const ElementRef& element, std::string_view attribute) {
    AttributeRead read = copyAttribute(element, attribute);
    if (!read.value) return std::nullopt;
    if (auto* text = std::get_if<std::string>(&*read.value)) return std::move(*text);
    return std::nullopt;
}

std::optional<bool> ReadSession::boolean(const ElementRef& element, std::string_view attribute) {
    AttributeRead read = copyAttribute(element, attribute);
    if (!read.value) return std::nullopt;
    if (const auto* flag = std::get_if<bool>(&*read.value)) return *flag;
    if (const auto* number = std::get_if<AXNumber>(&*read.value)) return number->value != 0;
    return std::nullopt;
}

std::optional<std::vector<ElementRef>> ReadSession::elements(const ElementRef& element,
                                                             std::string_view attribute) {
    AttributeRead read = copyAttribute(element, attribute);
    if (!read.value) return std::nullopt;
    if (auto* list = std::get_if<std::vector<ElementRef>>(&*read.value)) return std::move(*list);
    return std::nullopt;
}

std::optional<AXPoint> ReadSession::position(const ElementRef& element) {
    AttributeRead read = copyAttribute(element, "AXPosition");
    if (!read.value) return std::nullopt;
    if (const auto* point = std::get_if<AXPoint>(&*read.value)) return *point;
    return std::nullopt;
}

std::optional<AXSize> ReadSession::size(const ElementRef& element) {
    AttributeRead read = copyAttribute(element, "AXSize");
    if (!read.value) return std::nullopt;
    if (const auto* size = std::get_if<AXSize>(&*read.value)) return *size;
    return std::nullopt;
}

std::optional<WindowBounds> ReadSession::bounds(const ElementRef& element) {
    if (timedOut_ || !element) return std::nullopt;
    const AccessibilityBackend::FrameRead read = backend_.frame(element);
    if (read.error == AXResult::timedOut) timedOut_ = true;
    if (!read.position || !read.size) return std::nullopt;
    return WindowBounds{read.position->x, read.position->y, read.size->width, read.size->height};
}

int64_t ReadSession::childCount(const ElementRef& element) {
    if (timedOut_ || !element) return 0;
    const auto count = backend_.childCount(element);
    if (const int* error = std::get_if<int>(&count)) {
        if (*error == AXResult::timedOut) timedOut_ = true;
        return 0;
    }
    return std::max<int64_t>(0, std::get<int64_t>(count));
}

ElementRef ReadSession::childAt(const ElementRef& element, int64_t index) {
    if (timedOut_ || !element) return nullptr;
    auto child = backend_.childAt(element, index);
    if (const int* error = std::get_if<int>(&child)) {
        if (*error == AXResult::timedOut) timedOut_ = true;
        return nullptr;
    }
    return std::get<ElementRef>(std::move(child));
}

std::vector<std::string> ReadSession::actionNames(const ElementRef& element) {
    if (timedOut_ || !element) return {};
    auto names = backend_.actionNames(element);
    if (const int* error = std::get_if<int>(&names)) {
        if (*error == AXResult::timedOut) timedOut_ = true;
        return {};
    }
    return std::get<std::vector<std::string>>(std::move(names));
}

std::optional<uint32_t> ReadSession::windowNumber(const ElementRef& window) {
    if (timedOut_ || !window) return std::nullopt;
    return backend_.windowNumber(window);
}

std::string ReadSession::windowIdentifier(const ElementRef& window) {
    if (const auto number = windowNumber(window); number && *number != 0) {
        return "w-" + std::to_string(*number);
    }
    const std::optional<std::string> title = string(window, "AXTitle");
    if (title && !title->empty()) {
        return "w-title-" + AXElementReader::computeTitleHash(title).value_or("unknown");
    }
    return "w-default";
}

ElementRef ReadSession::resolveElementByPath(const ElementRef& root, const std::vector<int64_t>& path) {
    ElementRef current = root;
    for (const int64_t index : path) {
        if (index < 0 || index >= childCount(current)) return nullptr;
        current = childAt(current, index);
        if (!current) return nullptr;
    }
    return current;
}

// ----- AXElementReader -----

bool AXElementReader::isSecureField(const std::optional<std::string>& role,
                                    const std::optional<std::string>& subrole,
                                    const std::optional<std::string>& identifier,
                                    const std::optional<std::string>& desc,
                                    const std::optional<std::string>& title,
                                    const std::optional<std::string>& roleDesc) {
    if (role == "AXSecureTextField" || subrole == "AXSecureTextField") return true;
    return credentialKeyword(identifier, desc, title, roleDesc).has_value();
}

std::optional<std::string_view> AXElementReader::credentialKeyword(const std::optional<std::string>& identifier,
                                                                   const std::optional<std::string>& desc,
                                                                   const std::optional<std::string>& title,
                                                                   const std::optional<std::string>& roleDesc) {
    std::string haystack;
    for (const auto* part : {&identifier, &desc, &title}) {
        if (!*part) continue;
        if (!haystack.empty()) haystack += ' ';
        haystack += Text::toLower(**part);
    }
    const std::string normalized = dashesAndUnderscoresToSpaces(haystack);
    // A role description is the toolkit's own words for the kind of control
    // ("spin button", "password text"): a keyword counts there only as a
    // word of its own, or every spin button would hold a "pin".
    const std::string kind = roleDesc ? Text::toLower(*roleDesc) : std::string();
    const std::string kindWords = dashesAndUnderscoresToSpaces(kind);
    for (const std::string_view keyword : kCredentialKeywords) {
        const std::string spaced = dashesAndUnderscoresToSpaces(std::string(keyword));
        if (normalized.find(spaced) != std::string::npos || haystack.find(keyword) != std::string::npos ||
            containsWord(kindWords, spaced) || containsWord(kind, keyword)) {
            return keyword;
        }
    }
    return std::nullopt;
}

std::optional<std::string> AXElementReader::computeTitleHash(const std::optional<std::string>& title) {
    if (isAbsentOrEmpty(title)) return std::nullopt;
    return djb2TitleHash(*title);
}

void ShownRule::decide(ReadSession& session) const {
    byExtent_ = false;
    if (!window_) return;
    const int64_t count = session.childCount(window_);
    bool anyVisible = false;
    for (int64_t i = 0; i < count && !session.timedOut(); ++i) {
        const ElementRef child = session.childAt(window_, i);
        if (!child) continue;
        if (session.boolean(child, "AXShowing") != false) return;
        if (session.boolean(child, "AXVisible") == true) anyVisible = true;
    }
    if (!anyVisible) return;
    byExtent_ = true;
    frame_ = session.bounds(window_);
}

bool ShownRule::shows(ReadSession& session, const ElementRef& element) const {
    if (session.boolean(element, "AXShowing") != false) return true;
    if (!byExtent_) decide(session);
    if (!*byExtent_ || session.boolean(element, "AXVisible") != true) return false;
    // An element without a readable extent (a stack page) is judged by what
    // it holds; an unmapped one answers an empty extent.
    const std::optional<WindowBounds> extent = session.bounds(element);
    if (!extent) return true;
    if (extent->isEmpty()) return false;
    return !frame_ || frame_->intersects(*extent);
}

std::optional<std::string> AXElementReader::valueText(const AXValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (const auto* number = std::get_if<AXNumber>(&value)) return numberText(*number);
    if (const auto* flag = std::get_if<bool>(&value)) return std::string(*flag ? "1" : "0");
    return std::nullopt;
}

std::optional<std::string> AXElementReader::truncate(const std::optional<std::string>& text,
                                                     int64_t maxLength) {
    if (!text) return std::nullopt;
    const size_t limit = maxLength < 0 ? 0 : static_cast<size_t>(maxLength);
    if (Text::graphemeCount(*text) <= limit) return text;
    return Text::graphemePrefix(*text, limit);
}

ElementRef AXElementReader::findWindowElement(ReadSession& session, const ElementRef& appElement,
                                              const std::string& windowId) {
    const auto windows = session.elements(appElement, "AXWindows");
    if (!windows) return nullptr;
    for (const ElementRef& window : *windows) {
        if (session.windowIdentifier(window) == windowId) return window;
    }
    return nullptr;
}

struct AXElementReader::Walk {
    ReadSession session;
    const ResolvedApp& app;
    const std::string& snapshotId;
    int64_t maxDepth;
    int64_t maxElements;
    int64_t maxStringLength;
    bool includeBounds;
    bool skeleton;
    double now;
    int64_t counter = 0;
    std::map<std::string, ElementRef> elementMap;
    std::vector<ElementLocator> locators;
};

// True when a whole-application capture that nothing cut short holds only
// the application and empty windows: what an application whose toolkit keeps
// its accessibility tree off (Chromium, Qt) shows, and one that has no
// window. Direct children are never left out of the tree, so the count
// tells whether anything lay below them.
bool AXElementReader::showsOnlyItsShell(const Walk& walk, const UIElementNode& tree) {
    if (walk.session.timedOut() || walk.maxDepth < 2 || walk.counter >= walk.maxElements) return false;
    return walk.counter == 1 + static_cast<int64_t>(tree.children.size()) &&
           std::all_of(tree.children.begin(), tree.children.end(),
                       [](const UIElementNode& child) { return child.role == "AXWindow"; });
}

std::string AXElementReader::shellOnlyReason(Walk& walk, const ElementRef& appElement) {
    const ResolvedApp& app = walk.app;
    const std::string subject =
        "Application '" + app.name + "' (PID " + std::to_string(app.pid) +
        ") shows nothing below its application node and windows over the accessibility "
        "bus: ";
    const double age = walk.now - app.processStartTime;
    if (app.processStartTime > 0 && age >= 0 && age < kStillStartingSeconds) {
        return subject + "it started " + std::to_string(static_cast<int64_t>(age)) +
               " seconds ago and is still starting (its windows fill in as it comes up). Next: retry in a "
               "moment.";
    }
    // Only the switch of the application's own toolkit is named: advice to
    // restart with another toolkit's switch changes nothing.
    const std::string toolkit = walk.session.string(appElement, "AXToolkit").value_or("");
    const std::string lower = Text::toLower(toolkit);
    const std::string cannot =
        " which " + std::string(KestraneIdentity::command) + " cannot change while it runs.";
    if (lower.find("qt") != std::string::npos) {
        return subject +
               "it has no window open, or it keeps its accessibility switched off (Qt does unless told)," +
               cannot +
               " Next: quit it and start it again with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 in its "
               "environment.";
    }
    if (lower.find("chrom") != std::string::npos || lower.find("electron") != std::string::npos) {
        return subject +
               "it has no window open, or it keeps its accessibility switched off (Chromium does "
               "unless told)," +
               cannot +
               " Next: quit it and start it again with --force-renderer-accessibility "
               "on its command line.";
    }
    if (lower.find("gtk") != std::string::npos) {
        return subject +
               "it has no window with anything in it open (GTK keeps its accessibility on, so no "
               "switch is missing). Next: open one of its windows, then take a new snapshot.";
    }
    return subject + "it has no window open, or its toolkit (" + (toolkit.empty() ? "unknown" : toolkit) +
           ") keeps its accessibility switched off," + cannot +
           " Next: open one of its windows; if that does "
           "not help, start it again with its toolkit's accessibility switched on.";
}

CaptureResult AXElementReader::captureSnapshot(const ResolvedApp& app, const SnapshotOptions& options,
                                               const std::string& snapshotId) {
    Walk walk{
        .session = ReadSession(backend_),
        .app = app,
        .snapshotId = snapshotId,
        .maxDepth = std::clamp<int64_t>(options.maxDepth, 1, 50),
        .maxElements = options.maxElementCount,
        .maxStringLength = options.maxStringLength,
        .includeBounds = options.includeBounds,
        .skeleton = options.skeleton,
        .now = clock_.now(),
        .counter = 0,
        .elementMap = {},
        .locators = {},
    };
    const ElementRef appElement = backend_.applicationElement(app.pid);
    // Asks toolkits that build their tree lazily to build it; a refusal is
    // normal and changes nothing.
    (void)backend_.setAttribute(appElement, "AXEnhancedUserInterface", true);
    (void)backend_.setAttribute(appElement, "AXManualAccessibility", true);

    ElementRef root = appElement;
    std::optional<std::string> inheritedWindowId;
    if (options.targetWindowId) {
        root = findWindowElement(walk.session, appElement, *options.targetWindowId);
        if (!root) throw DriverError::windowNotFound(*options.targetWindowId);
        inheritedWindowId = options.targetWindowId;
    }
    std::optional<UIElementNode> tree =
        walkElement(walk, root, inheritedWindowId, {}, 0, ShownRule{}, Greying::untold);
    if (!tree) {
        throw DriverError::internalError("Failed to construct accessibility tree for application '" +
                                         app.name + "' (PID: " + std::to_string(app.pid) + ").");
    }
    if (!options.targetWindowId && showsOnlyItsShell(walk, *tree) && tree->role == "AXUnknown") {
        // Not even the application node answers: the process has no
        // registration on the bus.
        throw DriverError::unsupportedOperation(
            "snapshot",
            "Application '" + app.name + "' (PID " + std::to_string(app.pid) +
                ") is not on the accessibility bus (yet): it is still starting, its toolkit has no "
                "accessibility bridge (GTK 2, for one), or it keeps its accessibility switched off. Next: "
                "retry in a moment; a Qt application needs QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 in its "
                "environment and Chromium or an Electron application --force-renderer-accessibility on its "
                "command line, from its start.");
    }
    if (!options.targetWindowId && showsOnlyItsShell(walk, *tree)) {
        throw DriverError::unsupportedOperation("snapshot", shellOnlyReason(walk, appElement));
    }
    return CaptureResult{
        .snapshot = SnapshotResult{.snapshotId = snapshotId,
                                   .appName = app.name,
                                   .pid = app.pid,
                                   .elementCount = walk.counter,
                                   .tree = std::move(*tree),
                                   .diff = std::nullopt},
        .locators = std::move(walk.locators),
        .elementMap = std::move(walk.elementMap),
    };
}

std::optional<UIElementNode> AXElementReader::walkElement(Walk& walk, const ElementRef& element,
                                                          const std::optional<std::string>& inheritedWindowId,
                                                          const std::vector<int64_t>& path, int64_t depth,
                                                          const ShownRule& shown, Greying greying) {
    if (depth > walk.maxDepth || walk.counter >= walk.maxElements) return std::nullopt;
    ReadSession& s = walk.session;
    // A closed menu, an unshown popover or a hidden page stays out with all
    // it holds: it takes no number, and nothing sent to it would be seen.
    if (depth > 0 && !shown.shows(s, element)) return std::nullopt;

    const std::optional<std::string> roleRead = s.string(element, "AXRole");
    const std::optional<std::string> subrole = s.string(element, "AXSubrole");
    const std::optional<std::string> identifier = s.string(element, "AXIdentifier");
    const std::optional<std::string> desc = s.string(element, "AXDescription");
    const std::optional<std::string> title = s.string(element, "AXTitle");
    const std::optional<std::string> roleDesc = s.string(element, "AXRoleDescription");
    const std::string role = roleRead.value_or("AXUnknown");

    const bool startsWindowContext = role == "AXWindow" && !inheritedWindowId;
    const std::optional<std::string> windowId =
        startsWindowContext ? std::optional<std::string>(s.windowIdentifier(element)) : inheritedWindowId;

    // A text the toolkit shows masked (GTK 4's hidden entry) is secure
    // whatever it is called.
    const bool isSecure = isSecureField(roleRead, subrole, identifier, desc, title, roleDesc) ||
                          (role == "AXTextField" && s.boolean(element, "AXMasked") == true);
    std::optional<std::string> value;
    if (isSecure) {
        value = std::string(redactedValue);  // the value itself is never read
    } else if (AttributeRead read = s.copyAttribute(element, "AXValue"); read.value) {
        value = valueText(*read.value);
        if (value && std::holds_alternative<std::string>(*read.value))
            value = truncate(value, walk.maxStringLength);
    }

    UIElementNode node;
    node.role = role;
    node.subrole = subrole;
    node.title = truncate(title, walk.maxStringLength);
    node.value = value;
    node.desc = truncate(desc, walk.maxStringLength);
    node.identifier = truncate(identifier, walk.maxStringLength);
    const std::optional<bool> enabled = s.boolean(element, "AXEnabled");
    // An element that carries its toolkit's enabled mark stands on its own
    // state, unless a container above greys marked elements too.
    const bool greyed = greying == Greying::all ||
                        (greying == Greying::unmarked && s.boolean(element, "AXMarksEnabled") != true);
    node.isEnabled = enabled.value_or(true) && !greyed;
    node.isFocused = s.boolean(element, "AXFocused").value_or(false);
    node.actions = s.actionNames(element);
    if (walk.includeBounds) node.bounds = s.bounds(element);

    walk.counter += 1;
    node.refId = "@" + walk.snapshotId + ":e" + std::to_string(walk.counter);
    walk.elementMap[node.refId] = element;
    walk.locators.push_back(ElementLocator{
        .refId = node.refId,
        .targetPid = walk.app.pid,
        .bundleId = walk.app.bundleId,
        .processStartTime = walk.app.processStartTime,
        .windowId = windowId,
        .rootKind = inheritedWindowId ? ElementRootKind::window : ElementRootKind::application,
        .pathIndices = path,
        .role = role,
        .subrole = subrole,
        .identifier = node.identifier,
        .titleHash = computeTitleHash(title),
        .isSecure = isSecure,
        .createdAt = walk.now,
        .expiresAt = walk.now + kLocatorLifetimeSeconds,
        .label = ElementLocator::visibleLabel(node.title, node.desc),
    });

    if (walk.counter < walk.maxElements && depth < walk.maxDepth) {
        // Each child is asked for only while the walk still takes elements.
        // A window sets the rule for everything inside it.
        std::optional<ShownRule> windowRule;
        if (role == "AXWindow") windowRule.emplace(element);
        const ShownRule& childRule = windowRule ? *windowRule : shown;
        // A window that tells its state starts the greying rule for what it
        // holds (a toolkit that marks no state leaves its elements to their
        // own state). A disabled window or element there greys what it
        // holds, all of it or the elements without an enabled mark of their
        // own (GTK 4 marks only the window or container it greys).
        const auto passedDown = [&] {
            return s.boolean(element, "AXGreysMarked") == true ? Greying::all : Greying::unmarked;
        };
        Greying below = greying;
        if (role == "AXWindow") {
            below = !enabled ? Greying::untold : *enabled ? Greying::none : passedDown();
        } else if (greying != Greying::untold && greying != Greying::all && enabled == false) {
            below = std::max(greying, passedDown());
        }
        const int64_t count = s.childCount(element);
        for (int64_t i = 0; i < count && walk.counter < walk.maxElements && !s.timedOut(); ++i) {
            const ElementRef child = s.childAt(element, i);
            if (!child) continue;
            std::vector<int64_t> childPath;
            if (!startsWindowContext) childPath = path;
            childPath.push_back(i);
            if (auto built = walkElement(walk, child, windowId, childPath, depth + 1, childRule, below)) {
                node.children.push_back(std::move(*built));
            }
        }
    }

    if (walk.skeleton && depth >= 2 && node.actions.empty() && node.children.empty() &&
        isAbsentOrEmpty(node.title) && isAbsentOrEmpty(node.value) &&
        (role == "AXGroup" || role == "AXGenericElement")) {
        return std::nullopt;  // keeps its number, locator and element-map entry
    }
    return node;
}

}  // namespace kestrane::platform
