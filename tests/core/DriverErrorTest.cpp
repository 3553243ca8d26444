#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/DriverError.h"
#include "core/JsonDecoding.h"
#include "support/Json.h"

namespace kestrane {
namespace {

using Kind = DriverError::Kind;

const std::vector<AppInfo> kTwoCandidates = {
    {1001, "MockEditor", std::string("com.orvanto.mock.editor"), true, false},
    {1002, "MockTerminal", std::nullopt, false, false},
};

struct MessageCase {
    DriverError error;
    std::string_view code;
    std::string_view message;
};

// Every case with its code and whole message.
std::vector<MessageCase> messageCases() {
    return {
        {DriverError::unverifiedPlatform("mock", ""), "UNVERIFIED", "UNVERIFIED: [mock] "},
        {DriverError::unsupportedOperation("drag", "Not here."), "UNSUPPORTED",
         "UNSUPPORTED: Operation 'drag' is unsupported. Not here."},
        {DriverError::applicationNotFound(AppQuery::byBundleId("com.orvanto.mock.editor")), "APP_NOT_FOUND",
         "APP_NOT_FOUND: Application matching query 'AppQuery(name: nil, pid: nil, bundleId: "
         "Optional(\"com.orvanto.mock.editor\"))' was not found or is not running."},
        {DriverError::ambiguousApplicationName(AppQuery::byName("Mock"), kTwoCandidates),
         "AMBIGUOUS_APP_NAME",
         "AMBIGUOUS_APP_NAME: Ambiguous application query 'AppQuery(name: Optional(\"Mock\"), pid: nil, "
         "bundleId: nil)'. Multiple candidates found: [MockEditor (PID: 1001, bundle: "
         "com.orvanto.mock.editor), "
         "MockTerminal (PID: 1002)]. Disambiguate using PID or bundle ID."},
        {DriverError::ambiguousApplicationName(AppQuery::byPid(7), {}), "AMBIGUOUS_APP_NAME",
         "AMBIGUOUS_APP_NAME: Ambiguous application query 'AppQuery(name: nil, pid: Optional(7), bundleId: "
         "nil)'. Multiple candidates found: []. Disambiguate using PID or bundle ID."},
        {DriverError::windowNotFound("win_1"), "WINDOW_NOT_FOUND",
         "WINDOW_NOT_FOUND: Window with id 'win_1' was not found."},
        {DriverError::elementNotFound("e12"), "ELEMENT_NOT_FOUND",
         "ELEMENT_NOT_FOUND: Element with reference ID 'e12' not found. Next: capture a fresh snapshot, then "
         "retry with a new ref."},
        {DriverError::elementNotActionable("e1", "press", "disabled"), "ELEMENT_NOT_ACTIONABLE",
         "ELEMENT_NOT_ACTIONABLE: Element 'e1' cannot perform action 'press': disabled"},
        {DriverError::targetVerificationFailed(""), "TARGET_VERIFICATION_FAILED",
         "TARGET_VERIFICATION_FAILED: "},
        {DriverError::permissionDenied("not trusted."), "PERMISSION_DENIED",
         "PERMISSION_DENIED: Accessibility permission denied: not trusted. Next: turn on the launching app "
         "in "
         "System Settings -> Privacy & Security -> Accessibility, then retry."},
        {DriverError::actionExecutionFailed("click", "gone"), "ACTION_FAILED",
         "ACTION_FAILED: Action 'click' failed: gone"},
        {DriverError::invalidKeyCombo("cmd+", "Malformed key combo: trailing '+' delimiter."),
         "INVALID_KEY_COMBO",
         "INVALID_KEY_COMBO: Invalid key combo 'cmd+': Malformed key combo: trailing '+' delimiter."},
        {DriverError::destructiveShortcutBlocked("cmd+q"), "DESTRUCTIVE_SHORTCUT_BLOCKED",
         "DESTRUCTIVE_SHORTCUT_BLOCKED: Shortcut 'cmd+q' stays blocked. Next: choose a shortcut that does "
         "not "
         "quit, close, or force-quit, then retry."},
        {DriverError::timeout("snapshot"), "TIMEOUT", "TIMEOUT: Operation 'snapshot' timed out."},
        {DriverError::internalError("boom"), "INTERNAL_ERROR", "INTERNAL_ERROR: boom"},
        {DriverError::unsupportedInputMode("type", "Use set-value."), "UNSUPPORTED_INPUT_MODE",
         "UNSUPPORTED_INPUT_MODE: Action 'type' cannot be performed using native accessibility. Use "
         "set-value."},
        // The hint names the modes in which typing is possible: plain `kestrane mcp`
        // starts in background mode with the keyboard off.
        {DriverError::pilotKeyboardDisabled("type", "Typing is off."), "PILOT_KEYBOARD_DISABLED",
         "PILOT_KEYBOARD_DISABLED: Keyboard input for 'type' is off on this launch. Typing is off. Next: "
         "start "
         "kestrane mcp --interaction-mode handover (or isolated), or pass --enable-keyboard. set-value "
         "writes "
         "the accessibility value without keystrokes."},
        {DriverError::sharedInputRequiresHandover("press", "Background mode."),
         "SHARED_INPUT_REQUIRES_HANDOVER",
         "SHARED_INPUT_REQUIRES_HANDOVER: Action 'press' requires foreground focus or shared keyboard input "
         "and "
         "is blocked in background mode. Background mode. Next: use set-value or click for background-safe "
         "work, grant short handover via 'kestrane handover --grant --app <App>' with '--interaction-mode "
         "handover', or run in an isolated user session/VM with '--interaction-mode isolated "
         "--confirm-isolated-session'."},
        {DriverError::handoverConsentRequired("type", "MockEditor", "No grant."), "HANDOVER_CONSENT_REQUIRED",
         "HANDOVER_CONSENT_REQUIRED: Action 'type' on 'MockEditor' requires an active operator handover "
         "grant. "
         "No grant. Next: run 'kestrane handover --grant --app MockEditor --ttl 120' and retry."},
        {DriverError::handoverInterrupted("type", "focus moved."), "HANDOVER_INTERRUPTED",
         "HANDOVER_INTERRUPTED: Shared-desktop handover for 'type' aborted immediately without re-stealing "
         "focus: focus moved. Outcome is unknown. Next: inspect the target app, run 'kestrane "
         "release-takeover' "
         "and re-grant handover if needed."},
        {DriverError::userInputActive("click", "keys pressed."), "USER_INPUT_ACTIVE",
         "USER_INPUT_ACTIVE: Refusing 'click' because live human keyboard or pointer activity was detected: "
         "keys "
         "pressed. Next: wait for the operator to finish typing or clicking, then retry."},
    };
}

TEST(DriverErrorMessage, EveryCaseHasItsCodeAndMessage) {
    for (const MessageCase& c : messageCases()) {
        SCOPED_TRACE(std::string(c.error.caseName()));
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.description(), c.message);
        EXPECT_EQ(std::string(c.error.what()), c.message);
        // The code is the part of the message before the first colon.
        EXPECT_EQ(c.error.description().substr(0, c.error.description().find(':')), c.code);
    }
}

TEST(DriverErrorMessage, SharedInputHintKeepsTheLiteralAppPlaceholder) {
    DriverError e = DriverError::sharedInputRequiresHandover("press", "MockEditor");
    EXPECT_NE(e.description().find("--app <App>'"), std::string::npos);
}

TEST(DriverErrorMessage, StructuralQueryRenderingEscapesQuotedTexts) {
    DriverError e =
        DriverError::applicationNotFound(AppQuery{std::string("a\"b\\c\nd\re\tf"), 1001, std::nullopt});
    EXPECT_EQ(
        e.description(),
        "APP_NOT_FOUND: Application matching query 'AppQuery(name: Optional(\"a\\\"b\\\\c\\nd\\re\\tf\"), "
        "pid: Optional(1001), bundleId: nil)' was not found or is not running.");
}

TEST(DriverErrorEquality, SameCaseAndPayload) {
    EXPECT_NE(DriverError::elementNotFound("r1"), DriverError::windowNotFound("r1"));
    EXPECT_EQ(DriverError::timeout("snapshot"), DriverError::timeout("snapshot"));
    EXPECT_NE(DriverError::timeout("snapshot"), DriverError::timeout("click"));
    EXPECT_NE(DriverError::invalidKeyCombo("a", "r"), DriverError::invalidKeyCombo("b", "r"));
    EXPECT_NE(DriverError::applicationNotFound(AppQuery::byName("x")),
              DriverError::applicationNotFound(AppQuery{std::string("x"), 1, std::nullopt}));
    std::vector<AppInfo> reversed(kTwoCandidates.rbegin(), kTwoCandidates.rend());
    EXPECT_NE(DriverError::ambiguousApplicationName(AppQuery::byName("M"), kTwoCandidates),
              DriverError::ambiguousApplicationName(AppQuery::byName("M"), reversed));
    EXPECT_EQ(DriverError::ambiguousApplicationName(AppQuery::byName("M"), kTwoCandidates),
              DriverError::ambiguousApplicationName(AppQuery::byName("M"), kTwoCandidates));
}

TEST(DriverErrorJson, EveryCaseRoundTripsUnderItsCaseName) {
    for (const MessageCase& c : messageCases()) {
        SCOPED_TRACE(std::string(c.error.caseName()));
        Json j = toJson(c.error);
        ASSERT_EQ(j.size(), 1u);
        EXPECT_TRUE(j.contains(std::string(c.error.caseName())));
        DriverError back = driverErrorFromJson(parseJson(writeJson(j)));
        EXPECT_EQ(back, c.error);
        EXPECT_EQ(back.description(), c.message);
        EXPECT_EQ(std::string(back.what()), c.message);
    }
}

TEST(DriverErrorJson, GoldenForms) {
    EXPECT_EQ(writeJson(toJson(DriverError::invalidKeyCombo("cmd+", "bad"))),
              R"({"invalidKeyCombo":{"_0":"cmd+","reason":"bad"}})");
    EXPECT_EQ(writeJson(toJson(DriverError::applicationNotFound(AppQuery::byPid(1001)))),
              R"({"applicationNotFound":{"query":{"pid":1001}}})");
    EXPECT_EQ(
        writeJson(toJson(DriverError::ambiguousApplicationName(AppQuery::byName("M"), {kTwoCandidates[1]}))),
        R"({"ambiguousApplicationName":{"candidates":[{"isActive":false,"isHidden":false,"name":)"
        R"("MockTerminal","pid":1002}],"query":{"name":"M"}}})");
}

TEST(DriverErrorJson, ReadingRules) {
    struct Case {
        std::string_view json;
        std::optional<JsonDecodeError::Kind> failure;  // absent: must decode
        std::string_view description = {};
    };
    const Case cases[] = {
        {R"({})", JsonDecodeError::Kind::typeMismatch, "Invalid number of keys found, expected one."},
        {R"({"timeout":{"operation":"a"},"internalError":{"message":"b"}})",
         JsonDecodeError::Kind::typeMismatch, "Invalid number of keys found, expected one."},
        {R"({"somethingElse":{}})", JsonDecodeError::Kind::typeMismatch,
         "Invalid number of keys found, expected one."},
        {R"({"windowNotFound":{"windowId":"win_1"},"note":1})", std::nullopt},
        {R"({"windowNotFound":{"windowId":"win_1","extra":true}})", std::nullopt},
        {R"({"elementNotActionable":{"refId":"r","action":"a"}})", JsonDecodeError::Kind::keyNotFound},
        {R"({"invalidKeyCombo":{"combo":"cmd+","reason":"r"}})", JsonDecodeError::Kind::keyNotFound},
        {R"({"timeout":{"operation":5}})", JsonDecodeError::Kind::typeMismatch},
        {R"({"timeout":"snapshot"})", JsonDecodeError::Kind::typeMismatch},
        {R"({"applicationNotFound":{"query":{"pid":2147483648}}})", JsonDecodeError::Kind::dataCorrupted},
        {R"({"ambiguousApplicationName":{"query":{},"candidates":[{"pid":1,"name":"x","isActive":true}]}})",
         JsonDecodeError::Kind::keyNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.json));
        Json j = parseJson(c.json);
        if (!c.failure) {
            EXPECT_EQ(driverErrorFromJson(j), DriverError::windowNotFound("win_1"));
            continue;
        }
        try {
            (void)driverErrorFromJson(j);
            ADD_FAILURE() << "decoded";
        } catch (const JsonDecodeError& e) {
            EXPECT_EQ(e.kind(), *c.failure);
            if (!c.description.empty()) {
                EXPECT_STREQ(e.what(), std::string(c.description).c_str());
            }
        }
    }
}

}  // namespace
}  // namespace kestrane
