#pragma once
// Reads one application's accessibility tree into the shared element tree,
// numbering every element "@<snapshot id>:e<n>" depth first from 1 and giving
// each an ElementLocator that finds and checks the same element later.
// Elements below the root that say they are not showing are left out with
// their subtrees; the others keep their index in their parent's list. An
// element is disabled when it says so, or when its window tells its state
// and the window or an element between them says it is disabled and greys
// it: an element that carries its toolkit's enabled mark ("AXMarksEnabled")
// is greyed only by a container that greys marked elements too
// ("AXGreysMarked"); GTK 4 greys a container's children without marking
// them, and marks no element ENABLED. A text shown masked is a secure field
// like one that says it is. Also holds the small reading routines that
// verification reuses.
//
// The reader only reads; it keeps no state between calls and takes no lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/DesktopModel.h"
#include "core/DriverInputs.h"
#include "core/ElementLocator.h"
#include "core/ElementTree.h"
#include "platform/AccessibilityBackend.h"
#include "support/Time.h"

namespace kestrane::platform {

// The reads of one capture or one verification. After a call that timed out,
// every further read of the session answers absent without asking the
// application again: a stopped application costs one timeout, not one per
// attribute.
class ReadSession {
  public:
    explicit ReadSession(AccessibilityBackend& backend) : backend_(backend) {}

    [[nodiscard]] AttributeRead copyAttribute(const ElementRef& element, std::string_view attribute);
    // Typed reads: absent on an error or a value of another type.
    [[nodiscard]] std::optional<std::string> string(const ElementRef& element, std::string_view attribute);
    [[nodiscard]] std::optional<bool> boolean(const ElementRef& element, std::string_view attribute);
    [[nodiscard]] std::optional<std::vector<ElementRef>> elements(const ElementRef& element,
                                                                  std::string_view attribute);
    [[nodiscard]] std::optional<AXPoint> position(const ElementRef& element);
    [[nodiscard]] std::optional<AXSize> size(const ElementRef& element);
    // Both in one read; absent unless both are there.
    [[nodiscard]] std::optional<WindowBounds> bounds(const ElementRef& element);
    // 0 on an error; null for a child that cannot be read.
    [[nodiscard]] int64_t childCount(const ElementRef& element);
    [[nodiscard]] ElementRef childAt(const ElementRef& element, int64_t index);
    // Empty on any error.
    [[nodiscard]] std::vector<std::string> actionNames(const ElementRef& element);
    [[nodiscard]] std::optional<uint32_t> windowNumber(const ElementRef& window);
    // "w-<number>", else "w-title-<hash of AXTitle>", else "w-default".
    [[nodiscard]] std::string windowIdentifier(const ElementRef& window);
    // Steps through "AXChildren" one index at a time; an empty path is the
    // root. Absent when a list cannot be read or an index is out of range.
    [[nodiscard]] ElementRef resolveElementByPath(const ElementRef& root, const std::vector<int64_t>& path);

    [[nodiscard]] bool timedOut() const { return timedOut_; }

  private:
    AccessibilityBackend& backend_;
    bool timedOut_ = false;
};

// How the elements inside one window are judged to be on screen. Most
// toolkits mark each element SHOWING ("AXShowing"); some (GTK 4.8) mark only
// the window itself, and there an element counts when it is VISIBLE
// ("AXVisible") with a non-empty extent inside the window (one whose extent
// cannot be read, a stack page, counts, and its children are judged in
// turn). Which of the two
// holds is read from the window's children the first time an element says
// it is not showing, and kept.
class ShownRule {
  public:
    ShownRule() = default;  // SHOWING alone: no window to judge by
    explicit ShownRule(ElementRef window) : window_(std::move(window)) {}

    // Whether `element` is on screen. An element that cannot tell whether it
    // is showing counts as showing.
    [[nodiscard]] bool shows(ReadSession& session, const ElementRef& element) const;

  private:
    // By extent when none of the window's children says it is showing and
    // one says it is visible.
    void decide(ReadSession& session) const;

    ElementRef window_;
    mutable std::optional<bool> byExtent_;
    mutable std::optional<WindowBounds> frame_;
};

struct CaptureResult {
    SnapshotResult snapshot;
    std::vector<ElementLocator> locators;
    std::map<std::string, ElementRef> elementMap;
};

class AXElementReader {
  public:
    static constexpr std::string_view redactedValue = "[PROTECTED_SECURE_FIELD]";

    // `clock` gives the locators' createdAt and expiresAt. Both outlive the reader.
    AXElementReader(AccessibilityBackend& backend, const Clock& clock) : backend_(backend), clock_(clock) {}

    // Throws DriverError windowNotFound when options.targetWindowId names no
    // window of the application, internalError when no root node results,
    // unsupportedOperation ("snapshot") when a whole-application capture finds
    // nothing below the application node and its windows (its accessibility
    // is switched off, or it has no window).
    // Every unreadable attribute counts as absent.
    [[nodiscard]] CaptureResult captureSnapshot(const ResolvedApp& app, const SnapshotOptions& options,
                                                const std::string& snapshotId);

    // Secure by role or subrole "AXSecureTextField", or by a credential
    // keyword inside identifier, description or title, or standing as a
    // word of its own in the role description.
    [[nodiscard]] static bool isSecureField(const std::optional<std::string>& role,
                                            const std::optional<std::string>& subrole,
                                            const std::optional<std::string>& identifier,
                                            const std::optional<std::string>& desc,
                                            const std::optional<std::string>& title,
                                            const std::optional<std::string>& roleDesc);
    // The credential keyword that makes an element secure by its words, as
    // isSecureField finds it; absent when none does.
    [[nodiscard]] static std::optional<std::string_view> credentialKeyword(
        const std::optional<std::string>& identifier, const std::optional<std::string>& desc,
        const std::optional<std::string>& title, const std::optional<std::string>& roleDesc);
    // A value as a snapshot shows it before truncation: text as it is, a
    // number in its shortest form ("50", "0.5"), a flag as "1" or "0";
    // absent for any other kind.
    [[nodiscard]] static std::optional<std::string> valueText(const AXValue& value);
    // Absent for an absent or empty title.
    [[nodiscard]] static std::optional<std::string> computeTitleHash(const std::optional<std::string>& title);
    // The first maxLength grapheme clusters.
    [[nodiscard]] static std::optional<std::string> truncate(const std::optional<std::string>& text,
                                                             int64_t maxLength);
    // The first of the application's "AXWindows" whose identifier is
    // `windowId`; null when none.
    [[nodiscard]] static ElementRef findWindowElement(ReadSession& session, const ElementRef& appElement,
                                                      const std::string& windowId);

  private:
    struct Walk;
    [[nodiscard]] static bool showsOnlyItsShell(const Walk& walk, const UIElementNode& tree);
    // Why an application shows only its shell, and the one next step that
    // fits it: still starting, or its own toolkit's switch.
    [[nodiscard]] static std::string shellOnlyReason(Walk& walk, const ElementRef& appElement);
    // What the window and the elements above an element say of it, in the
    // order a disabled container raises it.
    enum class Greying {
        untold,    // no window above tells its state: each element has its own
        none,      // the window says it is enabled, and nothing between is disabled
        unmarked,  // a disabled container above greys what carries no enabled mark
        all,       // a disabled container above greys everything it holds
    };
    std::optional<UIElementNode> walkElement(Walk& walk, const ElementRef& element,
                                             const std::optional<std::string>& inheritedWindowId,
                                             const std::vector<int64_t>& path, int64_t depth,
                                             const ShownRule& shown, Greying greying);

    AccessibilityBackend& backend_;
    const Clock& clock_;
};

}  // namespace kestrane::platform
