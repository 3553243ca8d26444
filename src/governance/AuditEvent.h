#pragma once
// One line of the audit log: a tool-call event chained to the one before it by
// the SHA-256 of its hashed fields.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/AnyCodable.h"
#include "support/JsonFwd.h"

namespace kestrane {

struct BrokerContext;

enum class AuditEventType { toolRequested, toolApproved, toolCompleted, toolFailed };

// "tool.requested", "tool.approved", "tool.completed", "tool.failed".
[[nodiscard]] std::string_view toString(AuditEventType type);
[[nodiscard]] std::optional<AuditEventType> auditEventTypeFromString(std::string_view text);

struct AuditEvent {
    // 64 "0" characters: the previous hash of the first event of a log.
    static const std::string genesisHash;

    std::string eventId;
    uint64_t sequenceNumber = 0;
    AuditEventType eventType = AuditEventType::toolRequested;
    double timestamp = 0;
    std::string timestampIso;
    std::string tenantId;
    std::string spaceId;
    std::string conversationId;
    std::string turnId;
    std::string runId;
    std::string agentId;
    std::string correlationId;
    std::optional<std::string> fencingToken;
    std::string toolName;
    std::string action;
    std::optional<std::string> refId;
    std::optional<std::string> targetDigest;
    std::optional<std::string> argumentsDigest;
    std::string outcome;
    std::optional<std::string> errorCode;
    std::optional<double> executionTimeMs;
    std::optional<std::map<std::string, std::string>> sanitizedSummary;
    std::string previousEventHash;
    std::string eventHash;

    // SHA-256 hex of the eighteen hashed parts joined by "|" (absent digests
    // and error code as empty parts; nothing escaped).
    [[nodiscard]] static std::string computeEventHash(
        std::string_view eventId, uint64_t sequenceNumber, AuditEventType eventType,
        std::string_view timestampIso, std::string_view tenantId, std::string_view spaceId,
        std::string_view conversationId, std::string_view turnId, std::string_view runId,
        std::string_view agentId, std::string_view correlationId, std::string_view toolName,
        std::string_view action, const std::optional<std::string>& targetDigest,
        const std::optional<std::string>& argumentsDigest, std::string_view outcome,
        const std::optional<std::string>& errorCode, std::string_view previousEventHash);
    // computeEventHash over this event's own fields.
    [[nodiscard]] std::string computedHash() const;

    friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// The line form: keys are the field names; the seven optional fields only
// when present.
[[nodiscard]] Json toJson(const AuditEvent& event);
// writeJson(toJson(event)), byte for byte, written directly. Throws
// JsonWriteError for a NaN or infinite number.
[[nodiscard]] std::string encodeAuditEvent(const AuditEvent& event);
// Strict: the seventeen required keys with their JSON types, a known event
// type, a non-negative integral sequence number. Unknown keys are ignored.
// Throws std::invalid_argument.
[[nodiscard]] AuditEvent auditEventFromJson(const Json& json);

// ---------------------------------------------------------------------------
// What of a tool call may reach the log

namespace AuditScrubbing {

using Arguments = AnyCodableMap;

// The longest caller-chosen name (tool name, reference id, argument key,
// target digest) a record keeps whole.
inline constexpr size_t kMaxFieldBytes = 1024;
// `text` when it has at most kMaxFieldBytes bytes; otherwise its first
// kMaxFieldBytes bytes (fewer when that would split a UTF-8 sequence), "…"
// and the SHA-256 of the whole text in hexadecimal. No real tool or element
// has such a name; the digest still tells two long names apart.
[[nodiscard]] std::string boundedField(std::string_view text);

// The 36 keys whose values may be logged (compared lower-cased, exactly).
[[nodiscard]] const std::set<std::string, std::less<>>& verbatimKeys();
// Whether a lower-cased key contains one of the sensitive words.
[[nodiscard]] bool isSensitiveKey(std::string_view lowercasedKey);
// The text logged for one argument: "[REDACTED]" unless the rules let the
// value through (booleans always; numbers and short marker-free texts under
// verbatim keys).
[[nodiscard]] std::string safeLogValue(std::string_view key, const AnyCodable& value);
// Same keys, each with its safe value.
[[nodiscard]] std::map<std::string, std::string> scrubArgumentsToSafeStrings(const Arguments& arguments);
// The digest of the scrubbed arguments; nullopt for absent or empty arguments.
[[nodiscard]] std::optional<std::string> argumentsDigest(const std::map<std::string, std::string>& scrubbed);
// The caller's summary (each entry kept only when safe) merged over the
// scrubbed arguments; nullopt when the result is empty.
[[nodiscard]] std::optional<std::map<std::string, std::string>> sanitizedSummary(
    const std::optional<std::map<std::string, std::string>>& callerSummary,
    const std::map<std::string, std::string>& scrubbedArguments);

}  // namespace AuditScrubbing

}  // namespace kestrane
