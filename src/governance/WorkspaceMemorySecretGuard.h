#pragma once
// The error family of workspace memory, and the KEY-1 guard that keeps
// credentials out of workspace notes.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/Error.h"

namespace kestrane {

enum class WorkspaceMemoryErrorCode {
    secretRejected,      // "ERR_MEMORY_SECRET_REJECTED"
    invalidMemoryInput,  // "ERR_MEMORY_INVALID_INPUT"
    capacityExceeded,    // "ERR_MEMORY_CAPACITY_EXCEEDED"
    corruptStore,        // "ERR_MEMORY_CORRUPT_STORE"
};

[[nodiscard]] std::string_view toString(WorkspaceMemoryErrorCode code);
// Exact raw values only.
[[nodiscard]] std::optional<WorkspaceMemoryErrorCode> workspaceMemoryErrorCodeFromString(
    std::string_view text);

// The one error type of workspace memory. `ruleId` names the rule or step that
// failed; what() is "<code> (<ruleId>): <reason>".
class WorkspaceMemoryError : public Error {
  public:
    WorkspaceMemoryError(WorkspaceMemoryErrorCode code, std::string ruleId, std::string reason);

    [[nodiscard]] WorkspaceMemoryErrorCode code() const { return code_; }
    [[nodiscard]] std::string_view codeText() const override { return toString(code_); }
    [[nodiscard]] const std::string& ruleId() const { return ruleId_; }
    [[nodiscard]] const std::string& reason() const { return reason_; }
    [[nodiscard]] const char* what() const noexcept override { return what_.c_str(); }
    [[nodiscard]] ErrorFamily family() const noexcept override { return ErrorFamily::workspaceMemory; }
    [[nodiscard]] std::string messageText() const override { return reason_; }
    // 78: the memory store is configuration that must be mended first.
    [[nodiscard]] int32_t exitCode() const override { return 78; }

    friend bool operator==(const WorkspaceMemoryError& a, const WorkspaceMemoryError& b) {
        return a.code_ == b.code_ && a.ruleId_ == b.ruleId_ && a.reason_ == b.reason_;
    }

  private:
    WorkspaceMemoryErrorCode code_;
    std::string ruleId_;
    std::string reason_;
    std::string what_;
};

// Decides whether one key and value may be stored as a note. Stateless; any
// thread may call it. Refusals never repeat the value; only the
// forbidden-name rule repeats the (trimmed) key.
class WorkspaceMemorySecretGuard {
  public:
    static constexpr std::array<std::string_view, 11> forbiddenKeySubstrings = {
        "secret",     "token",   "pass",   "key",    "dsn",      "database_url",
        "credential", "private", "cookie", "bearer", "mnemonic",
    };
    // Published prefixes of API keys and tokens, lower case. A prefix counts
    // only with at least minCharactersAfterPrefix characters behind it.
    // clang-format off
    static constexpr std::array<std::string_view, 18> forbiddenValuePrefixes = {
        "sk-",                                 // AI-API secret keys
        "sk_live_", "pk_live_", "rk_live_",    // Stripe live secret, publishable, restricted keys
        "zvt_",                                // this system's session tokens ("zvt_sess_...")
        "orv_live_", "orv_tok_",               // product-family live keys and tokens
        "ghp_", "gho_", "ghu_", "ghs_",        // GitHub classic PAT, OAuth, user-to-server, server-to-server
        "github_pat_",                         // GitHub fine-grained PAT
        "xoxb-", "xoxp-", "xoxa-",             // Slack bot, user, workspace-app tokens
        "aiza",                                // Google API keys
        "akia", "asia",                        // AWS long-term and temporary access key ids
    };
    // clang-format on
    static constexpr std::array<std::string_view, 9> dbCredentialSchemes = {
        "postgres", "postgresql", "mongodb", "mongodb+srv", "redis", "rediss", "mysql", "amqp", "amqps",
    };
    static constexpr double entropyThresholdBitsPerByte = 4.25;
    static constexpr size_t minOpaqueTokenCharacters = 36;
    static constexpr size_t minCharactersAfterPrefix = 8;
    static constexpr size_t maxKeyCharacters = 96;
    static constexpr size_t maxValueBytes = 2048;

    // Returns when the pair may be stored; throws WorkspaceMemoryError at the
    // first rule that fails (all key rules before any value rule).
    static void validate(std::string_view key, std::string_view value);

    // Shannon entropy of the text's UTF-8 bytes, bits per byte (0 for empty).
    [[nodiscard]] static double shannonEntropy(std::string_view text);

    // Whether the (lower-cased, trimmed) text holds a URL or connection string
    // with embedded credentials: a user and password before "@", or a user
    // alone with one of the database schemes.
    [[nodiscard]] static bool containsCredentialURL(std::string_view lowered);
};

}  // namespace kestrane
