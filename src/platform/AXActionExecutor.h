#pragma once
// Performs element actions and keyboard input on real applications.
//
// A click is the element's own press (or confirm) action, never a pointer
// event, and a value is written as the element's accessibility value: both
// are allowed in every interaction mode. Focus, typing and key presses move
// the shared desktop's focus or inject keys, so the interaction mode rules
// them: background refuses them; handover needs the launch's keyboard
// permission, an operator's grant, a quiet keyboard and mouse before the turn
// and re-checks grant, frontmost application and a person's key or click
// before every key; isolated needs the keyboard permission and re-checks only
// that the target stays frontmost. The target is activated at most once and
// never re-activated after an interruption; nothing delivered is undone.
//
// Holds no lock; every call blocks its caller while the target answers and
// for the pauses (35 ms settle after focusing, 120 ms after an activation,
// the typing interval after each character), all taken through the injected
// sleeper.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/DriverInputs.h"
#include "core/DriverResults.h"
#include "core/ElementLocator.h"
#include "core/InteractionMode.h"
#include "core/KeyCombo.h"
#include "core/PlatformAccessibilityDriver.h"
#include "platform/AXElementReader.h"
#include "platform/AccessibilityBackend.h"
#include "support/Environment.h"

namespace kestrane::platform {

// Everything the executor acts through; all outlive it.
struct ExecutorParts {
    AccessibilityBackend& accessibility;
    WorkspaceBackend& workspace;
    InputBackend& input;
    const MonotonicClock& clock;  // durations and the turn start
    Sleeper& sleeper;
    const Environment& environment;  // KESTRANE_HANDOVER_IDLE_MS, read at every use
};

class AXActionExecutor {
  public:
    static constexpr std::string_view idleOverrideVariable = "KESTRANE_HANDOVER_IDLE_MS";
    static constexpr double focusSettleSeconds = 0.035;
    static constexpr double activationSettleSeconds = 0.120;
    // How long a focus or a number asked for is read back before the
    // answer counts (Firefox applies both after answering).
    static constexpr double readBackSettleSeconds = 1.0;

    explicit AXActionExecutor(const ExecutorParts& parts)
        : accessibility_(parts.accessibility),
          workspace_(parts.workspace),
          input_(parts.input),
          clock_(parts.clock),
          sleeper_(parts.sleeper),
          environment_(parts.environment) {}

    bool allowPhysicalKeyboard = false;
    DesktopInteractionMode interactionMode = DesktopInteractionMode::background;
    std::shared_ptr<HandoverConsentStore> handoverConsentStore;
    std::string activeSessionId = "default";
    double humanQuietWindowSeconds = 0.8;

    // One element action on the verified element: the action of the
    // request's kind below. Press has no element and is refused as
    // unsupportedOperation.
    // `shown` judges whether the element is on screen (the rule of its window).
    ActionExecutionResult performElementAction(const ElementRef& element, const ElementActionRequest& request,
                                               const ShownRule& shown = {});
    // A call that times out (an application that runs a modal dialog inside
    // the action answers only when it closes) answers attempted with an
    // unknown side effect and is never followed by another action.
    // "AXPress", else "AXConfirm", else "AXShowMenu" on an element whose only
    // action it is (a menu-bar item). An element that offers none is refused
    // with unsupportedInputMode naming the actions it does offer; one whose
    // action fails gives actionExecutionFailed. Never a pointer event.
    ActionExecutionResult performClick(const ElementRef& element, const ElementLocator& locator,
                                       const ShownRule& shown = {});
    // A disabled element, and a text the application does not mark editable
    // (or marks read-only), are refused (elementNotActionable) before
    // anything is written. An element with a numeric value (a spin button, a
    // slider) takes a number through that value, read back as a number:
    // confirmed only when the application holds the number sent; clamped,
    // rounded or refused, it is refused naming the number it holds; a text
    // that is no number is refused before the write. A text write is read
    // back: confirmed only when it reads as sent (numbers in the snapshot's
    // form); a value the application left as it was is refused with what was
    // read; one it changed to something else answers attempted with an
    // unknown side effect, naming the new and the old text; a value that
    // cannot be read answers attempted too, and a secure field (never read)
    // acknowledged. actionExecutionFailed with the result code when the write
    // fails.
    ActionExecutionResult performSetValue(const ElementRef& element, const ElementLocator& locator,
                                          const std::string& value, const ShownRule& shown = {});
    // Click, set-value, focus and type refuse an element that is not showing
    // before anything is sent (focus and type after their mode refusals).
    // Refused in background mode before any accessibility call; in handover
    // mode after the grant and quiet-window checks; a focus request the
    // toolkit turns down is confirmed when the element holds the focus
    // already, else refused (elementNotActionable, naming set-value as the
    // way to write); actionExecutionFailed when the focus write fails
    // otherwise; a write that times out answers attempted with an unknown
    // side effect, as a click does.
    ActionExecutionResult performFocus(const ElementRef& element, const ElementLocator& locator,
                                       const ShownRule& shown = {});
    // Types each grapheme cluster as its own checked step: in handover mode
    // grant, frontmost-and-active and a person's key or click since the turn
    // start; in isolated mode the target must stay frontmost. With
    // clearExisting the field must be editable (refused before anything is
    // sent otherwise) and read back empty before the first key: after
    // writing the empty value, else after select-all and delete keys (read
    // until it settles); one that still holds text gets no key of the text,
    // and the answer (attempted, side effect unknown) says what it holds now
    // and that the keys were sent. Without clearExisting only a field marked
    // read-only is refused; one not marked editable takes the keys, and the
    // answer says they were not read back. Keys go out only while the
    // keyboard focus is inside the target. An interruption throws at once;
    // the characters before it stay delivered.
    ActionExecutionResult performType(const ElementRef& element, const ElementLocator& locator,
                                      const std::string& text, const TypeOptions& options,
                                      const ShownRule& shown = {});
    // One key combination to the target application; blocked shortcuts are
    // refused before anything is activated, an unrecognized key after.
    ActionExecutionResult performPress(const KeyCombo& combo, const ResolvedApp& targetApp,
                                       const std::optional<WindowInfo>& targetWindow);

    // elementNotActionable when the element has text that it does not mark
    // editable, or marks read-only; an element that cannot tell passes. The
    // reason names the cause: marked read-only; a secure field (never read,
    // so the number road is closed to it); a spin box whose range holds one
    // number, shown as its text (Qt's spin box of 0 to 0), naming that
    // range; a spin box whose value is no number and apart from its text
    // (Qt's date and time edits); or a text not marked editable.
    void assertEditable(const ElementRef& element, const ElementLocator& locator, const std::string& action);
    // elementNotActionable "it is disabled" when the element says it is not
    // enabled (toolkits answer a disabled control's action with success), or
    // when its window tells its state and the window or an element between
    // them says it is disabled and greys it (disabledContainer); an element
    // that cannot tell passes.
    void assertEnabled(const ElementRef& element, const ElementLocator& locator, const std::string& action);
    // The checks of an action that need no input, run before a ticket is
    // made and again as the action runs: not disabled; a click only on an
    // element that offers the action performClick would choose (refused
    // before a ticket as the click would refuse it, unsupportedInputMode);
    // set-value only on what takes a value (a number field only a number,
    // not read-only; a text only editable); type with clearExisting only on
    // an editable text that is no number field, plain type on anything not
    // marked read-only.
    void assertCanTake(const ElementRef& element, const ElementActionRequest& request);

    // The keysym of a key name ("return", "a", "left"), absent for any other.
    [[nodiscard]] static std::optional<uint32_t> mapKeyToVirtualKeyCode(std::string_view key);
    // Quit, close and force-quit shortcuts, also under further modifiers;
    // with command read as Control, ctrl+q and ctrl+w too.
    [[nodiscard]] static bool isBlockedShortcut(const KeyCombo& combo);
    // The InputModifier bits of a combination: command and control are
    // Control, option is Alt, shift is Shift, function adds nothing.
    [[nodiscard]] static uint32_t eventFlags(KeyModifier modifiers);
    // The pause after a typed character: NaN gives the 15 ms default, the
    // rest is clamped to 0 ... 4,294,967.295 ms; in whole microseconds.
    [[nodiscard]] static uint32_t typingIntervalMicroseconds(double typingIntervalMs);

    // KESTRANE_HANDOVER_IDLE_MS / 1000 when it is a number >= 0, else
    // humanQuietWindowSeconds. 0 turns the quiet-window checks off.
    [[nodiscard]] double effectiveHumanQuietWindowSeconds() const;
    // The smallest time since a key, button, move or scroll; the largest
    // finite double when none was seen.
    [[nodiscard]] double minimumPhysicalHIDIdleSeconds();
    // The same over keys and buttons only.
    [[nodiscard]] double minimumPhysicalKeyOrClickIdleSeconds();

  private:
    // The answer of an action call that ran out of time: attempted, side
    // effect "unknown", and the advice to look before acting again.
    [[nodiscard]] ActionExecutionResult unconfirmed(const std::string& action, const ElementLocator& locator,
                                                    double start, const std::string& what);
    // "AXValue", read once more after a settle when `wanted` says no.
    [[nodiscard]] AttributeRead readValueUntil(const ElementRef& element,
                                               const std::function<bool(const AttributeRead&)>& wanted);
    // `attribute` read until `answered` says the application has answered,
    // or for readBackSettleSeconds on the clock, a settle pause apart; a
    // read that timed out or found the element gone ends it at once.
    [[nodiscard]] AttributeRead readBackUntil(const ElementRef& element, std::string_view attribute,
                                              const std::function<bool(const AttributeRead&)>& answered);
    // Runs `look` until it says the application has answered, at most
    // kReadBackLooks times over readBackSettleSeconds on the clock, a settle
    // pause apart; whether it did.
    bool lookUntilAnswered(const std::function<bool()>& look);
    // `attribute` read until `wanted` says yes or, from the third read on,
    // it reads as the read before; at most six reads, a settle pause apart.
    [[nodiscard]] AttributeRead readValueUntilSettled(
        const ElementRef& element, std::string_view attribute,
        const std::function<bool(const AttributeRead&)>& wanted);
    [[nodiscard]] bool offersOnlyShowMenu(const ElementRef& element);
    // unsupportedInputMode, as performClick gives it, when the element
    // offers none of the actions a click chooses from; an element whose
    // actions cannot be read passes.
    void assertOffersClick(const ElementRef& element, const ElementLocator& locator);
    // Empties the field before typing; the answer of a typing that stops
    // there (the field kept text after the fallback keys), else nothing.
    [[nodiscard]] std::optional<ActionExecutionResult> clearBeforeTyping(const ElementRef& element,
                                                                         const ElementLocator& locator,
                                                                         double turnStart);
    // The number of "AXNumericValue" (or another number attribute); absent
    // when the element has none.
    [[nodiscard]] std::optional<double> readNumber(const ElementRef& element, std::string_view attribute);
    // Whether "AXReadOnly" reads true; false when it reads false or cannot be read.
    [[nodiscard]] bool isMarkedReadOnly(const ElementRef& element);
    // A flag or a text attribute; absent on an error or another type.
    [[nodiscard]] std::optional<bool> readFlag(const ElementRef& element, std::string_view attribute);
    [[nodiscard]] std::optional<std::string> readText(const ElementRef& element, std::string_view attribute);
    // Whether the element's value must not be read: its locator says it is
    // secure, or it shows its text masked now (a hidden entry that was empty
    // when it was captured gives no sign until it holds text).
    [[nodiscard]] bool isSecureNow(const ElementRef& element, const ElementLocator& locator);
    // Why an element counts as secure, for a refusal that it causes.
    [[nodiscard]] std::string secureFieldCause(const ElementRef& element);
    // The window, or else the element nearest to `element` between them
    // ("AXParent" upwards), that says it is disabled and greys `element`:
    // every such one greys an element without its toolkit's enabled mark
    // ("AXMarksEnabled"), and one that greys marked elements too
    // ("AXGreysMarked") greys all. Null when none, when no window is found
    // above it, or when the window does not tell its state.
    [[nodiscard]] ElementRef disabledContainer(const ElementRef& element);
    // Plain type: refused only on a field marked read-only.
    void assertTakesKeys(const ElementRef& element, const ElementLocator& locator);
    // " (it takes <min> to <max>)" when the range can be read, else empty.
    [[nodiscard]] std::string rangeText(const ElementRef& element);
    // The set-value checks before the write; the number to write when the
    // element takes its value as a number, else absent (a text write).
    [[nodiscard]] std::optional<double> assertCanTakeValue(const ElementRef& element,
                                                           const ElementLocator& locator,
                                                           const std::string& value);
    // type with clearExisting: only an editable text that is no number field.
    void assertCanClear(const ElementRef& element, const ElementLocator& locator);
    // set-value of a number field: writes the number, reads it back.
    [[nodiscard]] ActionExecutionResult setNumber(const ElementRef& element, const ElementLocator& locator,
                                                  double number);
    // elementNotActionable when the element says it is not showing (a
    // closed menu or popover, a hidden page): what is sent to it is lost.
    // Runs before any input, in every mode.
    void assertShowing(const ElementRef& element, const ElementLocator& locator, const std::string& action,
                       const ShownRule& shown);
    // Some toolkits answer a focus request with success and leave the focus
    // where it was; keys sent then would land in another control. Reads the
    // element's focus back until it says yes or the read-back settle time
    // has passed, and refuses when it still says no. An element that cannot
    // tell passes.
    void assertTookFocus(const ElementRef& element, const ElementLocator& locator, const std::string& action);
    // Throws the refusal of a click that found no action (`code`
    // actionUnsupported) or whose action failed with `code`.
    [[noreturn]] void refuseClick(const ElementRef& element, const ElementLocator& locator, int code);
    // True when the action left the focus where it was: nothing was in front
    // before, the target was, or the same application still is.
    [[nodiscard]] bool focusPreserved(int32_t beforePid, int32_t targetPid);
    [[nodiscard]] std::optional<std::string> applicationName(int32_t pid);
    [[nodiscard]] std::optional<RunningAppFacts> frontmostApplication();
    [[nodiscard]] double minimumIdle(std::initializer_list<PhysicalEvent> types);

    void assertHandoverPreconditions(const std::string& action, int32_t targetPid,
                                     const std::optional<std::string>& targetBundleId,
                                     std::optional<std::string> targetAppName,
                                     const std::optional<std::string>& targetWindowId);
    void assertHandoverUninterrupted(const std::string& action, int32_t targetPid,
                                     const std::optional<std::string>& targetBundleId,
                                     const std::optional<std::string>& targetWindowId, double turnStart);
    void activateTargetOnceAndVerifyFrontmost(const std::string& action, int32_t targetPid,
                                              const std::optional<std::string>& targetWindowTitle,
                                              bool isHandover);
    // "Foreground focus moved to '<the application in front now>'; ...".
    [[nodiscard]] std::string focusMovedReason();
    // The frontmost check of handover mode: handoverInterrupted naming the
    // application now in front.
    void assertTargetStillFrontmostAndActive(const std::string& action, int32_t targetPid);
    // The checks that run before each typed character.
    void checkBeforeCharacter(const ElementLocator& locator, double turnStart);
    // The reason of a key that found the keyboard focus elsewhere.
    [[noreturn]] void throwTypingFocusLost(int32_t targetPid);

    AccessibilityBackend& accessibility_;
    WorkspaceBackend& workspace_;
    InputBackend& input_;
    const MonotonicClock& clock_;
    Sleeper& sleeper_;
    const Environment& environment_;
};

}  // namespace kestrane::platform
