#pragma once
// The records of the desktop commands, shared by every front end that drives
// the desktop service: what a front end reads from its own arguments (a
// command line, a tool call, a request) before it runs the command. Each case
// is a nested record; two records are equal when their fields are.

#include <cstdint>
#include <optional>
#include <string>

#include "core/DesktopAction.h"

namespace kestrane {

struct DesktopCommand {
    struct Status {
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct Doctor {
        friend bool operator==(const Doctor&, const Doctor&) = default;
    };
    struct Permissions {
        bool prompt = false;
        friend bool operator==(const Permissions&, const Permissions&) = default;
    };
    struct ListApps {
        friend bool operator==(const ListApps&, const ListApps&) = default;
    };
    struct ListWindows {
        friend bool operator==(const ListWindows&, const ListWindows&) = default;
    };
    struct Snapshot {
        std::string app = {};
        std::optional<int64_t> maxDepth = {};
        bool skeleton = false;
        std::optional<std::string> windowId = {};
        std::optional<std::string> session = {};
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };
    // One action on one element reference (core/DesktopAction.h), with the
    // request's own arguments.
    struct ElementAction {
        DesktopActionRequest request = {};
        std::optional<std::string> approvalTicket = {};
        std::optional<std::string> session = {};
        friend bool operator==(const ElementAction&, const ElementAction&) = default;
    };
    struct Press {
        std::string combo = {};
        std::string app = {};
        std::optional<std::string> windowId = {};
        std::optional<std::string> approvalTicket = {};
        friend bool operator==(const Press&, const Press&) = default;
    };
    struct Approve {
        std::string ticketId = {};
        std::optional<std::string> approvedBy = {};
        friend bool operator==(const Approve&, const Approve&) = default;
    };
    struct Reject {
        std::string ticketId = {};
        std::optional<std::string> reason = {};
        std::optional<std::string> rejectedBy = {};
        friend bool operator==(const Reject&, const Reject&) = default;
    };
    struct Ticket {
        std::string ticketId = {};
        friend bool operator==(const Ticket&, const Ticket&) = default;
    };
    struct Diff {
        std::string app = {};
        std::optional<std::string> session = {};
        friend bool operator==(const Diff&, const Diff&) = default;
    };
    struct Find {
        std::string app = {};
        std::optional<std::string> role = {};
        std::optional<std::string> text = {};
        std::optional<std::string> value = {};
        std::optional<std::string> identifier = {};
        std::optional<int64_t> limit = {};
        std::optional<std::string> session = {};
        friend bool operator==(const Find&, const Find&) = default;
    };
    struct Verify {
        std::string refId = {};
        std::optional<std::string> expectedRole = {};
        std::optional<std::string> expectedValue = {};
        std::optional<std::string> expectedDesc = {};
        std::optional<std::string> session = {};
        friend bool operator==(const Verify&, const Verify&) = default;
    };
    struct Takeover {
        std::string session = {};
        std::optional<std::string> operatorId = {};
        std::optional<std::string> reason = {};
        friend bool operator==(const Takeover&, const Takeover&) = default;
    };
    struct ReleaseTakeover {
        std::string session = {};
        std::optional<std::string> checkpoint = {};
        friend bool operator==(const ReleaseTakeover&, const ReleaseTakeover&) = default;
    };
    struct SessionStatus {
        std::string session = {};
        friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
    };
    struct Cleanup {
        friend bool operator==(const Cleanup&, const Cleanup&) = default;
    };
};

}  // namespace kestrane
