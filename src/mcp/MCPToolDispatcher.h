#pragma once
// Runs one allowed, audited tool call: a core desktop tool through its
// handler in the tool table (mcp/ToolTable.h), which reads the arguments,
// calls the desktop service and shapes its answer; every other name, after
// the grant-mutation guard, goes to the extension pack.
//
// The dispatcher never approves: "desktop_approve_ticket" is always refused,
// and a call that carries an approval ticket becomes ticket execution with
// the same arguments.
//
// Thread-safe: calls may run on several threads at once. The only state it
// keeps is the set of human takeovers its own "initiate" started, under a
// mutex that is never held while the service runs.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/CommanderContracts.h"
#include "core/DesktopAction.h"
#include "core/DesktopServiceProtocol.h"
#include "core/SessionLockRecord.h"
#include "governance/BrokerContext.h"
#include "support/Environment.h"
#include "support/JsonFwd.h"

namespace kestrane {

class MCPToolDispatcher {
  public:
    static constexpr std::string_view disableCommanderVariable = "KESTRANE_DISABLE_COMMANDER";

    // `environment` must outlive the dispatcher; it is read at every call that
    // reaches the extension pack.
    MCPToolDispatcher(std::shared_ptr<DesktopServiceProtocol> service,
                      std::shared_ptr<MCPExtensionToolPack> extensionPack,
                      std::optional<BrokerContext> brokerContext, const Environment& environment);

    MCPToolDispatcher(const MCPToolDispatcher&) = delete;
    MCPToolDispatcher& operator=(const MCPToolDispatcher&) = delete;

    // `toolName` is the engine's canonical name, `args` the arguments object
    // (anything else reads as no arguments). Returns the result map; throws
    // ServiceError, CommanderError, PermissionGrantError or whatever the
    // service or pack operation throws, unchanged.
    // `context` goes to the extension pack with the call.
    [[nodiscard]] Json dispatch(const std::string& toolName, const Json& args, const MCPCallContext& context = {});

    // ----- For the desktop tools' handlers -----

    [[nodiscard]] DesktopServiceProtocol& service() const { return *service_; }
    // One of the five actions, with or without an approval ticket, under this
    // dispatcher's broker context; the answer is written under `command`.
    [[nodiscard]] Json runAction(std::string_view command, DesktopActionRequest request,
                                 std::optional<std::string> sessionId, std::optional<std::string> ticket);
    struct HumanTakeoverRequest {
        bool initiate = true;  // false: release
        std::string sessionId;
        std::string operatorId;
        std::optional<std::string> reason;
        std::optional<std::string> checkpoint;
    };
    [[nodiscard]] Json humanTakeover(const HumanTakeoverRequest& request);

  private:
    // Whether `record` of `sessionId` is a human takeover this dispatcher's
    // own initiate returned (same takeover time, server instance and holder).
    [[nodiscard]] bool startedHere(std::string_view sessionId, const SessionLockRecord& record) const;

    struct TakeoverMark {
        std::optional<double> takeoverAt;
        std::optional<std::string> serverInstanceId;
        std::optional<std::string> lockedBy;
    };

    std::shared_ptr<DesktopServiceProtocol> service_;
    std::shared_ptr<MCPExtensionToolPack> extensionPack_;
    std::optional<BrokerContext> brokerContext_;
    const Environment& environment_;
    mutable std::mutex takeoverMutex_;
    std::map<std::string, TakeoverMark, std::less<>> ownTakeovers_;  // by session id
};

}  // namespace kestrane
