#pragma once
// The broker context: who a brokered turn belongs to and what it may do, read
// from the file named by ORVANTO_MCP_BROKER_CONTEXT.

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/AnyCodable.h"
#include "core/Error.h"
#include "core/MCPToolFilter.h"
#include "support/Environment.h"
#include "support/JsonFwd.h"

namespace kestrane {

// ---------------------------------------------------------------------------
// Effective policy

// The tool policy granted to one turn. The budget is never below 1: the
// constructor raises a smaller value to 1.
class EffectivePolicy final : public MCPToolFilter {
  public:
    using ToolArguments = AnyCodableMap;
    using Tools = std::map<std::string, ToolArguments, std::less<>>;

    static constexpr int64_t kDefaultBudget = 32;

    // The default policy: kill switch off, budget 32, no allowlist, no tools.
    EffectivePolicy() = default;
    EffectivePolicy(bool killSwitchEngaged, int64_t perTurnCallBudget, std::vector<std::string> allowlist,
                    Tools tools = {});

    [[nodiscard]] bool killSwitchEngaged() const { return killSwitchEngaged_; }
    [[nodiscard]] int64_t perTurnCallBudget() const { return perTurnCallBudget_; }
    [[nodiscard]] const std::vector<std::string>& allowlist() const { return allowlist_; }
    [[nodiscard]] const Tools& tools() const { return tools_; }
    [[nodiscard]] std::set<std::string> allowedTools() const;
    // The argument map of one tool, or nullptr.
    [[nodiscard]] const ToolArguments* operator[](std::string_view toolName) const;

    // False whenever the kill-switch flag is set; otherwise the exact name, or
    // its "desktop_"-prefixed, bare or dashed variant, must be on the allowlist
    // (the prefixed or bare variant may also name an entry of `tools`).
    // Comparisons are exact; nothing is trimmed. The budget plays no part.
    [[nodiscard]] bool isToolAllowed(std::string_view toolName) const override;

    friend bool operator==(const EffectivePolicy& a, const EffectivePolicy& b);

  private:
    bool killSwitchEngaged_ = false;
    int64_t perTurnCallBudget_ = kDefaultBudget;
    std::vector<std::string> allowlist_;
    Tools tools_;
};

// Written with the snake_case member names.
[[nodiscard]] Json toJson(const EffectivePolicy& policy);
// The tolerant reader: never fails. A value that is not an object gives the
// default policy; members are read under snake_case or camelCase names with
// loose types.
[[nodiscard]] EffectivePolicy effectivePolicyFromJson(const Json& json);

// ---------------------------------------------------------------------------
// Errors

class BrokerError : public Error {
  public:
    enum class Case { brokerUnavailable, brokerUnattributable };
    // Whether the description ends in the general guidance (fix or unset the
    // context file) or the reason already names the step that fits it.
    enum class NextStep { guidance, inReason };

    [[nodiscard]] static BrokerError unavailable(std::string reason, NextStep nextStep = NextStep::guidance);
    [[nodiscard]] static BrokerError unattributable(std::vector<std::string> fields, std::string detail);

    [[nodiscard]] Case errorCase() const { return case_; }
    [[nodiscard]] const std::string& reason() const { return reason_; }               // brokerUnavailable
    [[nodiscard]] NextStep nextStep() const { return nextStep_; }                     // brokerUnavailable
    [[nodiscard]] const std::vector<std::string>& fields() const { return fields_; }  // brokerUnattributable
    [[nodiscard]] const std::string& detail() const { return detail_; }               // brokerUnattributable

    // "mcp_broker_unavailable" or "mcp_broker_unattributable".
    [[nodiscard]] std::string_view reasonCode() const;
    [[nodiscard]] const std::string& errorDescription() const { return description_; }
    [[nodiscard]] const char* what() const noexcept override { return description_.c_str(); }
    // No boundary shows this family as itself: it is reported as an internal
    // error with what(). The code names the case; the exit status is 1.
    [[nodiscard]] ErrorFamily family() const noexcept override { return ErrorFamily::broker; }
    [[nodiscard]] std::string_view codeText() const override { return reasonCode(); }
    [[nodiscard]] std::string messageText() const override { return description_; }
    [[nodiscard]] int32_t exitCode() const override { return 1; }
    // Every description ends with its step: the general guidance, or the
    // one the reason names.
    [[nodiscard]] bool hasOwnStep() const noexcept override { return true; }

    friend bool operator==(const BrokerError& a, const BrokerError& b) {
        return a.case_ == b.case_ && a.reason_ == b.reason_ && a.nextStep_ == b.nextStep_ &&
               a.fields_ == b.fields_ && a.detail_ == b.detail_;
    }

  private:
    BrokerError(Case c, std::string reason, NextStep nextStep, std::vector<std::string> fields,
                std::string detail);

    Case case_;
    std::string reason_;
    NextStep nextStep_;
    std::vector<std::string> fields_;
    std::string detail_;
    std::string description_;
};

// {"brokerUnavailable":{"reason":…}} or {"brokerUnattributable":{"fields":[…],"detail":…}}.
// The next-step flag is not part of the form: a decoded error ends in the
// general guidance.
[[nodiscard]] Json toJson(const BrokerError& error);
// Throws std::invalid_argument: "Invalid number of keys found, expected one."
// unless exactly one case key is present (unknown members are ignored), or a
// short reason for a missing or mistyped payload member.
[[nodiscard]] BrokerError brokerErrorFromJson(const Json& json);

// ---------------------------------------------------------------------------
// Context

// Test seam: runs between the path checks and the open of a context file.
struct BrokerContextLoadHooks {
    std::function<void()> beforeOpen;
};

struct BrokerContext {
    static constexpr std::string_view contextEnvironmentVariable = "ORVANTO_MCP_BROKER_CONTEXT";
    static constexpr int64_t defaultVersion = 1;
    // The largest context file read: a context is a dozen identifiers and a
    // policy, a few KiB; a file above this is refused before it is read.
    static constexpr size_t maxContextFileBytes = 1024 * 1024;

    std::string tenantId;
    std::string spaceId;
    std::string conversationId;
    std::string turnId;
    std::string runId;
    std::string agentId;
    std::string correlationId;
    std::string fencingToken;
    EffectivePolicy effectivePolicy;
    std::optional<std::string> capabilityId;
    std::optional<std::string> runnerId;
    std::optional<std::string> databaseUrl;
    int64_t version = defaultVersion;

    // Assigns every field, then runs the identity check (throws
    // brokerUnattributable).
    [[nodiscard]] static BrokerContext make(std::string tenantId, std::string spaceId,
                                            std::string conversationId, std::string turnId, std::string runId,
                                            std::string agentId, std::string correlationId,
                                            std::string fencingToken, EffectivePolicy effectivePolicy = {},
                                            std::optional<std::string> capabilityId = std::nullopt,
                                            std::optional<std::string> runnerId = std::nullopt,
                                            std::optional<std::string> databaseUrl = std::nullopt,
                                            int64_t version = defaultVersion);

    [[nodiscard]] int64_t perTurnCallBudget() const { return effectivePolicy.perTurnCallBudget(); }
    // The fencing token as a base-10 integer with an optional sign; nullopt
    // when empty, holding any other character, or overflowing.
    [[nodiscard]] std::optional<int64_t> fencingTokenInt() const;
    // First 32 hex digits of SHA-256 of space|conversation|turn|run|correlation|fencing.
    [[nodiscard]] std::string brokerId() const;
    // The identity as snake_case text values (capability and runner only when present).
    [[nodiscard]] AnyCodableMap admission() const;

    // Reads ORVANTO_MCP_BROKER_CONTEXT (trimmed) from `environment` and loads
    // that file. Throws BrokerError.
    [[nodiscard]] static BrokerContext loadFromEnvironment(const Environment& environment,
                                                           uint32_t expectedUid);
    // Loads a context file after the strict checks: not a link, a regular
    // file, owned by `expectedUid`, mode exactly 0600, and the same checks again
    // on the opened descriptor. A leading "~" is expanded with `environment`'s
    // HOME. Throws BrokerError.
    [[nodiscard]] static BrokerContext loadFromFile(
        const std::string& path, uint32_t expectedUid,
        const Environment& environment = ProcessEnvironment::instance(),
        const BrokerContextLoadHooks& hooks = {});
    // The tolerant parse of the file's bytes. Throws BrokerError.
    [[nodiscard]] static BrokerContext parse(std::string_view data);

    // Throws brokerUnattributable naming every identity field that is not in
    // canonical UUID form.
    static void validateAttributable(std::string_view conversationId, std::string_view turnId,
                                     std::string_view runId, std::string_view correlationId,
                                     const std::optional<std::string>& capabilityId);
    // 36 characters, "-" at 8, 13, 18 and 23, hexadecimal digits elsewhere.
    [[nodiscard]] static bool isValidCanonicalUUID(std::string_view text);

    // Writes the record's own JSON form (pretty, sorted keys) through a
    // temporary file in the same directory, then renames it over `path`.
    // Throws BrokerError; a failure to create the parent directory throws
    // SystemError.
    static void writeContextFile(const std::string& path, const BrokerContext& context);

    friend bool operator==(const BrokerContext&, const BrokerContext&) = default;
};

// The record's own JSON form (camelCase names; optional members only when present).
[[nodiscard]] Json toJson(const BrokerContext& context);
// The record's own strict decoding: every required member with its JSON type;
// no identity check. Throws std::invalid_argument.
[[nodiscard]] BrokerContext brokerContextFromJson(const Json& json);

// Standardises a path lexically: a leading "~" expanded with the
// environment's home, repeated "/" and "." components removed, ".." resolved
// against the components before it where there are some, no trailing "/".
// Symbolic links are not resolved.
[[nodiscard]] std::string standardizeContextPath(std::string_view path, const Environment& environment);

}  // namespace kestrane
