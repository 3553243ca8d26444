#pragma once
// The seam under the native desktop driver: what the tree reader, the resolver
// and the action executor ask of the operating system, and nothing more. The
// logic above it is the same on every system; a back end (AT-SPI2 and X11 on
// Linux, scriptable fakes in tests) answers these calls.
//
// Element handles are opaque to the logic: a back end subclasses
// BackendElement and hands out shared pointers. Calls may block while the
// target application answers; a back end bounds each call with its own
// timeout and reports it as AXResult::timedOut.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/DesktopModel.h"
#include "support/MonotonicClock.h"

namespace kestrane::platform {

// The back end's own result codes, printed in messages as "AXError <n>".
namespace AXResult {
inline constexpr int success = 0;
inline constexpr int failure = -25200;
inline constexpr int illegalArgument = -25201;
inline constexpr int invalidElement = -25202;
inline constexpr int timedOut = -25204;  // the application did not answer in time
inline constexpr int attributeUnsupported = -25205;
inline constexpr int actionUnsupported = -25206;
inline constexpr int notImplemented = -25208;
inline constexpr int apiDisabled = -25211;
inline constexpr int noValue = -25212;
}  // namespace AXResult

class BackendElement {
  public:
    virtual ~BackendElement() = default;
};
using ElementRef = std::shared_ptr<BackendElement>;

struct AXPoint {
    double x = 0;
    double y = 0;
};
struct AXSize {
    double width = 0;
    double height = 0;
};
// A number keeps whether it was integral, so 1 prints "1" and 0.5 "0.5".
struct AXNumber {
    double value = 0;
    bool integral = true;
};

using AXValue =
    std::variant<std::string, AXNumber, bool, std::vector<ElementRef>, AXPoint, AXSize, ElementRef>;

// One attribute read: a value, or an error code (noValue when the attribute
// exists but is empty or absent).
struct AttributeRead {
    std::optional<AXValue> value;
    int error = AXResult::success;

    [[nodiscard]] static AttributeRead of(AXValue value) { return {std::move(value), AXResult::success}; }
    [[nodiscard]] static AttributeRead failed(int error) { return {std::nullopt, error}; }
};

class AccessibilityBackend {
  public:
    virtual ~AccessibilityBackend() = default;

    // Whether accessibility control works at all (on Linux: the accessibility
    // bus answers). Never throws.
    [[nodiscard]] virtual bool isAvailable() = 0;
    // The element that stands for the application of `pid`. Never null; reads
    // on an element of a process without accessibility fail.
    [[nodiscard]] virtual ElementRef applicationElement(int32_t pid) = 0;
    // Besides the usual AX attributes, "AXShowing" (a bool) tells whether an
    // element is on screen now; a back end that cannot tell leaves it
    // unsupported, and the element counts as showing. "AXVisible" (a bool)
    // whether it is meant to be shown; "AXEditable" (a bool, for an element
    // with text only) whether its text takes changes; "AXToolkit" (text, on
    // the application element) the name of the application's toolkit;
    // "AXMasked" (a bool, for a single-line text only) whether it shows its
    // text masked, as a password field does; "AXParent" (an element) the
    // element that holds this one, noValue at the application.
    // "AXNumericValue" answers noValue for an element that has a value
    // apart from its text but gives no number for it (a date or time edit):
    // its "AXValue" is its text. "AXMinValue" and "AXMaxValue" are the ends
    // of the range as the application gives them, also for such an element.
    // "AXMarksEnabled" (a bool) whether the element itself carries the
    // toolkit's enabled mark: where it does, the toolkit marks each element
    // a disabled container disables, and the element's own "AXEnabled" is
    // the answer (GTK 4.8 marks only SENSITIVE, which "AXEnabled" also
    // counts, and leaves it on the children of a greyed container).
    // "AXGreysMarked" (a bool, asked of an element that says it is disabled)
    // whether that element greys also the elements inside it that carry the
    // mark (Firefox does not pass aria-disabled down).
    [[nodiscard]] virtual AttributeRead copyAttribute(const ElementRef& element,
                                                      std::string_view attribute) = 0;
    // The number of children, and one child by index, so a walk that stops
    // early asks only for the children it uses; an error code on failure.
    // These defaults read "AXChildren" whole.
    [[nodiscard]] virtual std::variant<int64_t, int> childCount(const ElementRef& element) {
        AttributeRead read = copyAttribute(element, "AXChildren");
        if (!read.value) return read.error;
        const auto* list = std::get_if<std::vector<ElementRef>>(&*read.value);
        if (!list) return AXResult::illegalArgument;
        return static_cast<int64_t>(list->size());
    }
    [[nodiscard]] virtual std::variant<ElementRef, int> childAt(const ElementRef& element, int64_t index) {
        AttributeRead read = copyAttribute(element, "AXChildren");
        if (!read.value) return read.error;
        auto* list = std::get_if<std::vector<ElementRef>>(&*read.value);
        if (!list || index < 0 || index >= static_cast<int64_t>(list->size())) return AXResult::illegalArgument;
        return std::move((*list)[static_cast<size_t>(index)]);
    }
    // Position and size together; the default reads "AXPosition" and "AXSize".
    struct FrameRead {
        std::optional<AXPoint> position;
        std::optional<AXSize> size;
        int error = AXResult::success;  // the first failure's code
    };
    [[nodiscard]] virtual FrameRead frame(const ElementRef& element) {
        FrameRead result;
        AttributeRead position = copyAttribute(element, "AXPosition");
        if (position.value) {
            if (const auto* point = std::get_if<AXPoint>(&*position.value)) result.position = *point;
        } else {
            result.error = position.error;
            if (position.error == AXResult::timedOut) return result;
        }
        AttributeRead size = copyAttribute(element, "AXSize");
        if (size.value) {
            if (const auto* extent = std::get_if<AXSize>(&*size.value)) result.size = *extent;
        } else if (result.error == AXResult::success) {
            result.error = size.error;
        }
        return result;
    }
    // A result code.
    [[nodiscard]] virtual int setAttribute(const ElementRef& element, std::string_view attribute,
                                           const AXValue& value) = 0;
    // The action names, or an error code.
    [[nodiscard]] virtual std::variant<std::vector<std::string>, int> actionNames(
        const ElementRef& element) = 0;
    [[nodiscard]] virtual int performAction(const ElementRef& element, std::string_view action) = 0;
    // Puts the text caret after the last character of an element with text
    // (a toolkit may select the whole text when the element gains focus, and
    // the first typed key would replace it). A result code; attributeUnsupported
    // for an element without text.
    [[nodiscard]] virtual int moveCaretToEnd(const ElementRef& element) = 0;
    // The desktop's window number of a window element, when it can be told.
    [[nodiscard]] virtual std::optional<uint32_t> windowNumber(const ElementRef& window) = 0;
};

// A process as the workspace knows it.
struct RunningAppFacts {
    enum class ActivationPolicy { regular, accessory, prohibited };

    int32_t processIdentifier = 0;
    std::optional<std::string> localizedName;
    std::optional<std::string> bundleIdentifier;
    bool isActive = false;
    bool isHidden = false;
    std::optional<double> launchDate;  // seconds since 1970
    bool isTerminated = false;
    ActivationPolicy activationPolicy = ActivationPolicy::prohibited;
};

// One top-level window as the window system reports it. A fact the system
// does not give stays absent.
struct WindowFacts {
    std::optional<int64_t> number;       // the window system's id
    std::optional<int64_t> layer;        // 0: a normal window; absent counts as normal
    std::optional<int32_t> ownerPid;
    std::optional<std::string> ownerName;  // the owning application's name
    std::string name;                    // the title; empty when untitled
    std::optional<WindowBounds> bounds;  // in screen coordinates
};

class WorkspaceBackend {
  public:
    virtual ~WorkspaceBackend() = default;

    // The application facts of `pid`, absent when no such process exists.
    [[nodiscard]] virtual std::optional<RunningAppFacts> application(int32_t pid) = 0;
    // Processes with an accessibility registration, in the registry's order.
    [[nodiscard]] virtual std::vector<int32_t> accessibilityRegistrations() = 0;
    // Top-level windows, front to back. `onScreenOnly` false also lists
    // windows that are not shown. Absent when the list cannot be read.
    [[nodiscard]] virtual std::optional<std::vector<WindowFacts>> windowList(bool onScreenOnly) = 0;
    // errno of kill(pid, 0), 0 when it succeeded.
    [[nodiscard]] virtual int signalZero(int32_t pid) = 0;
    // Seconds since 1970, 0 when unknown.
    [[nodiscard]] virtual double processStartTime(int32_t pid) = 0;
    // The pid of the application that has the input focus, 0 for none.
    [[nodiscard]] virtual int32_t frontmostPid() = 0;
    // Asks the application of `pid` to come to the front; `options` is
    // activationOptionsHandover or activationOptionsForce. Whether it came is
    // for the caller to read back; false when the request could not be made.
    virtual bool activate(int32_t pid, int options) = 0;
    [[nodiscard]] virtual std::string osVersion() = 0;
    [[nodiscard]] virtual std::string architecture() = 0;
};

inline constexpr int activationOptionsHandover = 1;  // bring the application's windows forward
inline constexpr int activationOptionsForce = 3;     // the same, also over other applications

// The physical events the human-input probes tell apart.
enum class PhysicalEvent { keyDown, leftMouseDown, rightMouseDown, otherMouseDown, mouseMoved, scrollWheel };

// Modifier keys held around a posted key, as a bit set.
namespace InputModifier {
inline constexpr uint32_t shift = 1;
inline constexpr uint32_t control = 4;
inline constexpr uint32_t alt = 8;
}  // namespace InputModifier

// What a posted key came to.
enum class InputPost {
    posted,
    notFocused,  // the keyboard focus is not in the target application: nothing was posted
    failed,      // the key events could not be made: nothing was posted
};

// Synthetic keys and the detection of a person's own input. Keys go to the
// keyboard focus, and only while it is inside the target application: the
// back end checks that immediately before each key-down.
class InputBackend {
  public:
    virtual ~InputBackend() = default;
    // A key-down and a key-up of `keysym` with `modifiers` (InputModifier
    // bits) held, back to back; both are made before either is posted.
    [[nodiscard]] virtual InputPost postKey(int32_t targetPid, uint32_t keysym, uint32_t modifiers) = 0;
    // One Unicode code point as the key that produces it (with Shift when the
    // keyboard needs it; a key bound for the occasion when it has none).
    [[nodiscard]] virtual InputPost postCodePoint(int32_t targetPid, char32_t codePoint) = 0;
    // Seconds since the person last caused an event of this type, on the
    // monotonic clock; absent when none was seen. Synthetic events, ours
    // included, are not counted.
    [[nodiscard]] virtual std::optional<double> secondsSinceLastPhysicalEvent(PhysicalEvent type) = 0;
    // Typing brackets: the code points about to be posted one by one, so a
    // back end that must prepare keys for some of them can prepare several
    // at once; and the end of that typing (also after an interruption), when
    // whatever was prepared is undone. Never throw.
    virtual void beginTyping(std::u32string_view /*upcoming*/) {}
    virtual void endTyping() {}
    // How long the watch behind those probes has run: input from before it
    // started was never seen. Unbounded for a back end that sees all input.
    [[nodiscard]] virtual double secondsWatched() { return std::numeric_limits<double>::infinity(); }
};

// Elapsed time for durations; never goes back.
using MonotonicClock = ::kestrane::MonotonicClock;

class SteadyClock final : public MonotonicClock {
  public:
    [[nodiscard]] double seconds() const override;
};

// The pauses between keys and after focus changes; injected so tests never sleep.
class Sleeper {
  public:
    virtual ~Sleeper() = default;
    virtual void sleep(double seconds) = 0;
};

class ThreadSleeper final : public Sleeper {
  public:
    void sleep(double seconds) override;
};

}  // namespace kestrane::platform
