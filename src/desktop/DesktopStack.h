#pragma once
// The one place that assembles the desktop service and its stores. Every
// front end (the stdio MCP server, the Streamable HTTP stack behind `serve`,
// `connect` and the app broker, the desktop command line) describes what it
// wants in a DesktopStackOptions record and receives the built stack; none
// calls the service's constructor itself.
//
// Everything the front ends set differently is a named field below; a field
// left alone keeps the value every front end shares.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/InteractionMode.h"
#include "core/PlatformAccessibilityDriver.h"
#include "desktop/DesktopService.h"
#include "desktop/ReferenceStore.h"
#include "desktop/SessionLockManager.h"
#include "governance/ApprovalStore.h"
#include "support/Environment.h"
#include "support/Time.h"

namespace kestrane {

struct DesktopStack;

struct DesktopStackOptions {
    // The platform driver the service acts through. Required.
    std::shared_ptr<PlatformAccessibilityDriver> driver = nullptr;

    // What the service lets its callers do. Every front end requires approval
    // for each mutation; that is not an option.
    struct Interaction {
        DesktopInteractionMode mode = DesktopInteractionMode::background;
        // Forced off in background mode.
        bool allowPhysicalKeyboard = false;
        // The applications actions may target, as given (trimmed, empty ones
        // dropped); none: no limit.
        std::vector<std::string> allowedApps = {};
        // The session of a call that names none.
        std::string defaultSessionId = "default";
        // `type` makes its ticket from the element reference alone, before
        // typing is switched on (the command line: a person approves the text
        // first).
        bool ticketTypingBeforeInputChecks = false;
    } interaction = {};

    // Seconds.
    struct Lifetimes {
        // A new approval ticket's, from its creation.
        double approvalTickets = 900;
        // An element reference's, from its snapshot.
        double elementReferences = 900;
        // A session lock's (and a press locator's), from its last renewal.
        double sessionLocks = 900;
    } lifetimes = {};

    // Where the stores live; unset: the runtime directory of `host.uid`.
    // The element references, the session locks and the hand-over consents
    // share one directory, so every front end serving a user (the stdio
    // server, the command line, the remote stack) sees the session locks the
    // others take.
    struct Stores {
        // The approval tickets'; unset: "approvals" in the runtime directory.
        std::optional<std::string> approvalDirectory = {};
        // The element references', session locks' and hand-over consents'.
        std::optional<std::string> sessionDirectory = {};
        // Element references kept per session.
        int64_t referenceCapacity = ReferenceStoreConfiguration::defaultCapacity;
    } stores = {};

    struct Hooks {
        // Called once the stores stand and before the service is built, with
        // the stack so far (no service yet): the place to attach what decides
        // in the approval store (the approval window) or shares it (the
        // commander pack). What it throws ends the build and passes unchanged.
        std::function<void(const DesktopStack&)> storesBuilt = {};
    } hooks = {};

    // Where the defaults come from; unset: the process environment (TMPDIR),
    // the system clock, the real uid. The pointed-to objects must outlive the
    // stack.
    struct Host {
        const Environment* environment = nullptr;
        const Clock* clock = nullptr;
        // The owner the stores require of their files.
        std::optional<uid_t> uid = {};
    } host = {};
};

// The built stack. The service holds the stores too; the front ends keep what
// they hand on (the approval store to the window, the pack and the signed
// approvals; the session locks to the remote coordinator).
struct DesktopStack {
    std::shared_ptr<ApprovalStore> approvalStore;
    std::shared_ptr<ReferenceStore> referenceStore;
    std::shared_ptr<SessionLockManager> sessionLockManager;
    std::shared_ptr<DesktopService> service;  // null only inside the storesBuilt hook
};

// Builds, in this order: the approval store (which secures its directory, so
// it is the first file-system step), the reference store, the session lock
// manager, then calls the storesBuilt hook, then builds the service (which
// makes its consent store and hands the driver the keyboard permission,
// interaction mode and consent store). Throws std::invalid_argument without a
// driver, and what the stores, the hook and the service throw; nothing is
// kept of a failed build.
[[nodiscard]] DesktopStack buildDesktopStack(const DesktopStackOptions& options);

}  // namespace kestrane
