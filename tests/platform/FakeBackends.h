#pragma once
// Scriptable stand-ins for the two platform back ends: a tree of fake
// elements with attributes, actions and per-call failures, and a workspace of
// processes and window dictionaries. Every call is logged, so a test can show
// what was (and was not) asked of the application.

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/DriverError.h"
#include "platform/AccessibilityBackend.h"

namespace kestrane::platform::testing {

struct FakeElement final : BackendElement {
    std::string name;  // for the call log
    std::map<std::string, AXValue, std::less<>> attributes;
    std::map<std::string, int, std::less<>> failures;  // attribute -> error code
    std::vector<std::shared_ptr<FakeElement>> children;
    std::vector<std::string> actions;
    std::map<std::string, int, std::less<>> actionResults;  // action -> result code (default success)
    std::optional<uint32_t> windowNumber;
    int setResult = AXResult::success;    // of "AXValue" writes
    bool ignoresWrites = false;           // "AXValue" writes answer setResult and change nothing
    int focusResult = AXResult::success;  // of "AXFocused" writes
    std::vector<std::pair<std::string, AXValue>> written;
    // Answers for the next reads of an attribute, used up one by one before
    // `attributes` answers again (a state that changes while it is watched).
    std::map<std::string, std::deque<AXValue>, std::less<>> nextReads;
    // Answers for the next action-name reads, used up one by one before
    // `actions` answers again (Firefox answers none until its cache fills).
    std::deque<std::vector<std::string>> nextActions;
    // Run on each "AXValue" write the element takes, in place of storing it
    // (an application that clamps a number or cuts a text).
    std::function<void(FakeElement&, const AXValue&)> onWrite;

    static std::shared_ptr<FakeElement> make(std::string name, std::string role,
                                             std::map<std::string, AXValue, std::less<>> attributes = {}) {
        auto element = std::make_shared<FakeElement>();
        element->name = std::move(name);
        element->attributes = std::move(attributes);
        element->attributes["AXRole"] = std::move(role);
        return element;
    }
    std::shared_ptr<FakeElement> add(std::shared_ptr<FakeElement> child) {
        children.push_back(child);
        return child;
    }
};
using FakeRef = std::shared_ptr<FakeElement>;

class FakeAccessibility final : public AccessibilityBackend {
  public:
    bool available = true;
    std::map<int32_t, FakeRef> applications;
    std::vector<std::string> log;  // "<element>.<attribute>", "perform <element> <action>", "set ..."

    [[nodiscard]] bool isAvailable() override { return available; }
    [[nodiscard]] ElementRef applicationElement(int32_t pid) override {
        if (const auto found = applications.find(pid); found != applications.end()) return found->second;
        return FakeElement::make("missing-" + std::to_string(pid), "");  // reads fail: see failures below
    }
    [[nodiscard]] AttributeRead copyAttribute(const ElementRef& element,
                                              std::string_view attribute) override {
        auto& e = fake(element);
        log.push_back(e.name + "." + std::string(attribute));
        if (e.name.starts_with("missing-")) return AttributeRead::failed(AXResult::apiDisabled);
        if (const auto failure = e.failures.find(attribute); failure != e.failures.end()) {
            return AttributeRead::failed(failure->second);
        }
        if (const auto next = e.nextReads.find(attribute); next != e.nextReads.end() && !next->second.empty()) {
            AXValue value = std::move(next->second.front());
            next->second.pop_front();
            return AttributeRead::of(std::move(value));
        }
        if (attribute == "AXChildren" || attribute == "AXWindows") {
            if (e.attributes.find(attribute) == e.attributes.end()) {
                std::vector<ElementRef> list;
                for (const auto& child : e.children) {
                    const auto role = child->attributes.find("AXRole");
                    if (attribute == "AXWindows" && (role == child->attributes.end() ||
                                                     std::get<std::string>(role->second) != "AXWindow")) {
                        continue;
                    }
                    list.push_back(child);
                }
                return AttributeRead::of(std::move(list));
            }
        }
        if (attribute == "AXParent" && e.attributes.find(attribute) == e.attributes.end()) {
            for (const auto& [pid, application] : applications) {
                if (ElementRef parent = parentOf(application, &e)) return AttributeRead::of(std::move(parent));
            }
            return AttributeRead::failed(AXResult::noValue);
        }
        const auto found = e.attributes.find(attribute);
        if (found == e.attributes.end()) return AttributeRead::failed(AXResult::noValue);
        return AttributeRead::of(found->second);
    }
    [[nodiscard]] int setAttribute(const ElementRef& element, std::string_view attribute,
                                   const AXValue& value) override {
        auto& e = fake(element);
        log.push_back("set " + e.name + "." + std::string(attribute));
        if (attribute == "AXFocused") {
            if (e.focusResult != AXResult::success) return e.focusResult;
            e.written.emplace_back(std::string(attribute), value);
            return AXResult::success;
        }
        if (attribute != "AXValue") return AXResult::attributeUnsupported;  // as the Linux back end
        if (e.setResult != AXResult::success) return e.setResult;
        e.written.emplace_back(std::string(attribute), value);
        if (e.ignoresWrites) return AXResult::success;
        if (e.onWrite) {
            e.onWrite(e, value);
            return AXResult::success;
        }
        if (attribute == "AXValue") e.attributes["AXValue"] = value;
        return AXResult::success;
    }
    [[nodiscard]] std::variant<ElementRef, int> childAt(const ElementRef& element, int64_t index) override {
        log.push_back("childAt " + fake(element).name + " " + std::to_string(index));
        return AccessibilityBackend::childAt(element, index);
    }
    [[nodiscard]] std::variant<std::vector<std::string>, int> actionNames(
        const ElementRef& element) override {
        auto& e = fake(element);
        log.push_back(e.name + ".actions");
        if (const auto failure = e.failures.find("actions"); failure != e.failures.end())
            return failure->second;
        if (!e.nextActions.empty()) {
            std::vector<std::string> names = std::move(e.nextActions.front());
            e.nextActions.pop_front();
            return names;
        }
        return e.actions;
    }
    [[nodiscard]] int performAction(const ElementRef& element, std::string_view action) override {
        auto& e = fake(element);
        log.push_back("perform " + e.name + " " + std::string(action));
        if (const auto result = e.actionResults.find(action); result != e.actionResults.end())
            return result->second;
        if (std::find(e.actions.begin(), e.actions.end(), action) == e.actions.end())
            return AXResult::actionUnsupported;
        return AXResult::success;
    }
    [[nodiscard]] int moveCaretToEnd(const ElementRef& element) override {
        auto& e = fake(element);
        log.push_back("caret " + e.name);
        return e.attributes.count("AXValue") > 0 ? AXResult::success : AXResult::attributeUnsupported;
    }
    [[nodiscard]] std::optional<uint32_t> windowNumber(const ElementRef& window) override {
        auto& e = fake(window);
        log.push_back(e.name + ".windowNumber");
        return e.windowNumber;
    }

    [[nodiscard]] size_t count(std::string_view entry) const {
        return static_cast<size_t>(std::count(log.begin(), log.end(), entry));
    }

  private:
    static FakeElement& fake(const ElementRef& element) { return static_cast<FakeElement&>(*element); }
    // The element under `root` whose child `child` is; null when none.
    static ElementRef parentOf(const FakeRef& root, const FakeElement* child) {
        for (const FakeRef& candidate : root->children) {
            if (candidate.get() == child) return root;
            if (ElementRef found = parentOf(candidate, child)) return found;
        }
        return nullptr;
    }
};

class FakeWorkspace final : public WorkspaceBackend {
  public:
    std::map<int32_t, RunningAppFacts> processes;
    std::vector<int32_t> registrations;
    std::optional<std::vector<WindowFacts>> windows = std::vector<WindowFacts>{};
    std::set<int32_t> onScreenHidden;  // window numbers left out of the on-screen list
    std::map<int32_t, double> startTimes;
    std::set<int32_t> permissionDenied;  // kill(pid, 0) fails with EPERM
    int32_t frontmost = 0;
    std::vector<int32_t> frontmostAfter;  // successive answers after the first
    std::vector<std::string> log;

    [[nodiscard]] std::optional<RunningAppFacts> application(int32_t pid) override {
        log.push_back("application " + std::to_string(pid));
        if (const auto found = processes.find(pid); found != processes.end()) return found->second;
        return std::nullopt;
    }
    [[nodiscard]] std::vector<int32_t> accessibilityRegistrations() override { return registrations; }
    [[nodiscard]] std::optional<std::vector<WindowFacts>> windowList(bool onScreenOnly) override {
        if (!windows || !onScreenOnly) return windows;
        std::vector<WindowFacts> shown;
        for (const WindowFacts& w : *windows) {
            if (w.number && onScreenHidden.count(static_cast<int32_t>(*w.number)) > 0) continue;
            shown.push_back(w);
        }
        return shown;
    }
    [[nodiscard]] int signalZero(int32_t pid) override {
        if (permissionDenied.count(pid) > 0) return EPERM;
        return processes.count(pid) > 0 ? 0 : ESRCH;
    }
    [[nodiscard]] double processStartTime(int32_t pid) override {
        const auto found = startTimes.find(pid);
        return found == startTimes.end() ? 0 : found->second;
    }
    [[nodiscard]] int32_t frontmostPid() override {
        const int32_t answer = frontmost;
        if (!frontmostAfter.empty()) {
            frontmost = frontmostAfter.front();
            frontmostAfter.erase(frontmostAfter.begin());
        }
        return answer;
    }
    // Logged; with `activationWorks` the application comes to the front and
    // is active.
    bool activate(int32_t pid, int options) override {
        log.push_back("activate " + std::to_string(pid) + " " + std::to_string(options));
        if (activationWorks) bringToFront(pid);
        return true;
    }
    bool activationWorks = true;
    // `pid` in front and the only active application.
    void bringToFront(int32_t pid) {
        frontmost = pid;
        for (auto& [p, facts] : processes) facts.isActive = p == pid;
    }
    [[nodiscard]] std::string osVersion() override { return "Debian GNU/Linux 12 (bookworm)"; }
    [[nodiscard]] std::string architecture() override { return "x86_64"; }

    void addApp(int32_t pid, std::string name, bool registered = true, double start = 0) {
        RunningAppFacts facts;
        facts.processIdentifier = pid;
        facts.localizedName = std::move(name);
        facts.activationPolicy = registered ? RunningAppFacts::ActivationPolicy::regular
                                            : RunningAppFacts::ActivationPolicy::prohibited;
        processes[pid] = facts;
        if (registered) registrations.push_back(pid);
        if (start > 0) startTimes[pid] = start;
    }
};

class FakeMonotonicClock final : public MonotonicClock {
  public:
    mutable double now = 100;
    double step = 0.25;  // each reading moves the clock on
    [[nodiscard]] double seconds() const override {
        const double answer = now;
        now += step;
        return answer;
    }
};

// Posted keys and a person's input, scripted. `afterPost` runs after each
// posted key with the number posted so far, so a test can move the focus or
// revoke a grant between two characters.
class FakeInput final : public InputBackend {
  public:
    struct Key {
        int32_t pid = 0;
        uint32_t keysym = 0;
        uint32_t modifiers = 0;
    };
    std::u32string typed;       // code points posted
    std::vector<Key> keys;      // keys posted
    std::map<PhysicalEvent, double> idle;  // seconds since the person's last event; none when absent
    std::set<char32_t> failing;            // code points whose events cannot be made
    bool focused = true;                   // the keyboard focus is inside the target
    std::function<void(size_t posted)> afterPost;
    std::function<double()> watched;  // how long the watch has run; unbounded when unset
    std::vector<std::u32string> typingsBegun;  // what each beginTyping announced
    size_t typingsEnded = 0;
    size_t probes = 0;

    [[nodiscard]] InputPost postKey(int32_t pid, uint32_t keysym, uint32_t modifiers) override {
        if (!focused) return InputPost::notFocused;
        keys.push_back(Key{pid, keysym, modifiers});
        after();
        return InputPost::posted;
    }
    [[nodiscard]] InputPost postCodePoint(int32_t, char32_t codePoint) override {
        if (failing.count(codePoint) > 0) return InputPost::failed;
        if (!focused) return InputPost::notFocused;
        typed.push_back(codePoint);
        after();
        return InputPost::posted;
    }
    [[nodiscard]] std::optional<double> secondsSinceLastPhysicalEvent(PhysicalEvent type) override {
        ++probes;
        if (const auto found = idle.find(type); found != idle.end()) return found->second;
        return std::nullopt;
    }
    void beginTyping(std::u32string_view upcoming) override { typingsBegun.emplace_back(upcoming); }
    void endTyping() override { ++typingsEnded; }
    [[nodiscard]] double secondsWatched() override {
        return watched ? watched() : std::numeric_limits<double>::infinity();
    }

  private:
    void after() {
        if (afterPost) afterPost(typed.size() + keys.size());
    }
};

// Records each pause and moves the monotonic clock on by it.
class FakeSleeper final : public Sleeper {
  public:
    explicit FakeSleeper(FakeMonotonicClock* clock = nullptr) : clock_(clock) {}
    std::vector<double> pauses;
    void sleep(double seconds) override {
        pauses.push_back(seconds);
        if (clock_) clock_->now += seconds;
    }

  private:
    FakeMonotonicClock* clock_;
};

// The DriverError that `call` threw; a test failure when it threw none.
template <typename F>
DriverError driverErrorOf(F&& call) {
    try {
        call();
    } catch (const DriverError& error) {
        return error;
    }
    ADD_FAILURE() << "no DriverError";
    return DriverError::internalError("none");
}

}  // namespace kestrane::platform::testing
