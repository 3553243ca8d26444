#pragma once
// The desktop service over a scriptable driver and real stores in a private
// temporary directory, with a manual clock. Two applications ("Editor" 4242
// and "Notes" 4343, one window each) and three stored references in session
// "default": "@s1:e1" a button, "@s1:e2" a text field, "@s1:e3" a secure field,
// all in the editor's window.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/RemoteError.h"
#include "desktop/DesktopService.h"
#include "desktop/DesktopServiceParts.h"
#include "desktop/DesktopTestSupport.h"
#include "desktop/FakeAccessibilityDriver.h"
#include "governance/ApprovalStore.h"
#include "support/Json.h"

namespace kestrane::testing {

inline constexpr int32_t kEditorPid = 4242;
inline constexpr int32_t kNotesPid = 4343;
inline constexpr int32_t kSelfPid = 777;
inline constexpr double kEditorStart = 1'690'000'000.5;

// The code of the ServiceError `body` throws; "" when it returns, "other: <what>"
// for any other exception.
template <typename Body>
std::string errorCode(Body&& body) {
    try {
        body();
    } catch (const ServiceError& error) {
        return std::string(error.code());
    } catch (const RemoteError& error) {
        return std::string(error.codeText());
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "";
}

// The ServiceError `body` throws; fails the test when it throws none.
template <typename Body>
ServiceError serviceError(Body&& body) {
    try {
        body();
    } catch (const ServiceError& error) {
        return error;
    }
    ADD_FAILURE() << "expected a ServiceError";
    return ServiceError::internalError("no error");
}

class DesktopServiceFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        runtime = dir / "runtime";
        references = std::make_shared<ReferenceStore>(ReferenceStoreConfiguration(runtime), clock, uid);
        approvals = std::make_shared<ApprovalStore>(
            ApprovalStore::Location::explicitDirectory(dir / "approvals"), 900, clock, uid);
        locks = std::make_shared<SessionLockManager>(
            runtime, 900, "test-instance", [] { return int32_t{4000}; }, [](int32_t) { return true; }, clock,
            uid);
        consent = std::make_shared<HandoverConsentStore>(runtime, clock, uid);

        driver->apps = {
            ResolvedApp{kEditorPid, "Editor", "com.example.editor", kEditorStart, true, false},
            ResolvedApp{kNotesPid, "Notes", "com.example.notes", 1'690'000'100.0, false, false},
        };
        driver->windows = {
            WindowInfo{"w-editor", "Document", "Editor", kEditorPid, {0, 0, 800, 600}, true, true},
            WindowInfo{"w-notes", "Notes", "Notes", kNotesPid, {0, 0, 400, 300}, false, true},
        };
        (void)references->save({button(), textField(), secureField()}, "default", kEditorPid,
                               "com.example.editor");
    }

    // Isolated mode, keyboard on, no approval, no allow-list.
    static DesktopServiceConfiguration openConfiguration() {
        DesktopServiceConfiguration config;
        config.requireApprovalForMutations = false;
        config.allowPhysicalKeyboard = true;
        config.interactionMode = DesktopInteractionMode::isolated;
        return config;
    }
    static DesktopServiceConfiguration approvalConfiguration() {
        DesktopServiceConfiguration config = openConfiguration();
        config.requireApprovalForMutations = true;
        return config;
    }

    DesktopService& build(DesktopServiceConfiguration config = openConfiguration()) {
        service = makeDesktopService({.driver = driver,
                                      .references = references,
                                      .approvals = approvals,
                                      .locks = locks,
                                      .consent = consent,
                                      .configuration = std::move(config),
                                      .clock = clock,
                                      .host = {.environment = &env, .uid = uid, .selfPid = kSelfPid}});
        return *service;
    }

    ElementLocator locator(const std::string& refId, std::vector<int64_t> path, const std::string& role,
                           const std::string& identifier, const std::string& titleHash,
                           bool secure = false) const {
        ElementLocator l = makeLocator(refId, clock.now(), clock.now() + 900, kEditorPid);
        l.processStartTime = kEditorStart;
        l.windowId = "w-editor";
        l.rootKind = ElementRootKind::window;
        l.pathIndices = std::move(path);
        l.role = role;
        l.identifier = identifier;
        l.titleHash = titleHash;
        l.isSecure = secure;
        return l;
    }
    ElementLocator button() const {
        return locator("@s1:e1", {0, 0}, "AXButton", "btn_ok", "00000000000000aa");
    }
    ElementLocator textField() const {
        return locator("@s1:e2", {1}, "AXTextField", "text_body", "00000000000000bb");
    }
    ElementLocator secureField() const {
        return locator("@s1:e3", {2}, "AXTextField", "field_secret", "00000000000000cc", true);
    }

    // The id of a pending ticket the action made, after a person approved it.
    std::string approved(const ServiceActionResult& result) {
        EXPECT_EQ(result.kind(), ServiceActionResult::Kind::approvalRequired);
        const ApprovalTicket* ticket = result.ticket();
        if (ticket == nullptr) return "";
        (void)approvals->approveTicket(ticket->ticketId, std::string("operator"));
        return ticket->ticketId;
    }

    TicketStatus ticketStatus(const std::string& ticketId) {
        return approvals->getTicket(ticketId).value().status;
    }

    // Rewrites a ticket's file as a person with access to the disk could.
    void editTicketFile(const std::string& ticketId, const std::function<void(Json&)>& edit) {
        const std::string path = approvals->ticketFilePath(ticketId);
        Json json = parseJson(readRaw(path).value());
        edit(json);
        writeRaw(path, writeJson(json));
    }

    TempDir dir;
    std::string runtime;
    ManualClock clock{1'700'000'000.0};
    MapEnvironment env;
    uid_t uid = ::getuid();
    std::shared_ptr<FakeAccessibilityDriver> driver = std::make_shared<FakeAccessibilityDriver>();
    std::shared_ptr<ReferenceStore> references;
    std::shared_ptr<ApprovalStore> approvals;
    std::shared_ptr<SessionLockManager> locks;
    std::shared_ptr<HandoverConsentStore> consent;
    std::unique_ptr<DesktopService> service;
};

}  // namespace kestrane::testing
