#include "governance/AuditEvent.h"

#include "core/DigestEngine.h"
#include "core/ElementLocator.h"
#include "support/Numbers.h"
#include "support/Text.h"

namespace kestrane {

namespace {

constexpr std::pair<AuditEventType, std::string_view> kEventTypes[] = {
    {AuditEventType::toolRequested, "tool.requested"},
    {AuditEventType::toolApproved, "tool.approved"},
    {AuditEventType::toolCompleted, "tool.completed"},
    {AuditEventType::toolFailed, "tool.failed"},
};

}  // namespace

std::string_view toString(AuditEventType type) {
    for (const auto& [value, text] : kEventTypes) {
        if (value == type) return text;
    }
    return "tool.requested";
}

std::optional<AuditEventType> auditEventTypeFromString(std::string_view text) {
    for (const auto& [value, name] : kEventTypes) {
        if (name == text) return value;
    }
    return std::nullopt;
}

const std::string AuditEvent::genesisHash(64, '0');

std::string AuditEvent::computeEventHash(
    std::string_view eventId, uint64_t sequenceNumber, AuditEventType eventType,
    std::string_view timestampIso, std::string_view tenantId, std::string_view spaceId,
    std::string_view conversationId, std::string_view turnId, std::string_view runId,
    std::string_view agentId, std::string_view correlationId, std::string_view toolName,
    std::string_view action, const std::optional<std::string>& targetDigest,
    const std::optional<std::string>& argumentsDigest, std::string_view outcome,
    const std::optional<std::string>& errorCode, std::string_view previousEventHash) {
    const std::string sequence = std::to_string(sequenceNumber);
    const std::string_view parts[] = {
        eventId,
        sequence,
        toString(eventType),
        timestampIso,
        tenantId,
        spaceId,
        conversationId,
        turnId,
        runId,
        agentId,
        correlationId,
        toolName,
        action,
        targetDigest ? std::string_view(*targetDigest) : std::string_view(),
        argumentsDigest ? std::string_view(*argumentsDigest) : std::string_view(),
        outcome,
        errorCode ? std::string_view(*errorCode) : std::string_view(),
        previousEventHash,
    };
    std::string text;
    for (size_t i = 0; i < std::size(parts); ++i) {
        if (i > 0) text += '|';
        text += parts[i];
    }
    return DigestEngine::sha256(text);
}

std::string AuditEvent::computedHash() const {
    return computeEventHash(eventId, sequenceNumber, eventType, timestampIso, tenantId, spaceId,
                            conversationId, turnId, runId, agentId, correlationId, toolName, action,
                            targetDigest, argumentsDigest, outcome, errorCode, previousEventHash);
}

namespace AuditScrubbing {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr size_t kMaxVerbatimCharacters = 256;

constexpr std::string_view kSensitiveWords[] = {
    "text",    "value", "secret",  "token",   "password",   "passcode",    "credential", "ssn",
    "api_key", "auth",  "private", "title",   "desc",       "description", "label",      "window",
    "content", "input", "query",   "message", "checkpoint", "reason",
};

// A serialized element tree is never logged, whatever its key.
bool hasValueMarker(std::string_view text) {
    return text.find("UIElementNode") != std::string_view::npos ||
           text.find("\"children\":") != std::string_view::npos;
}

bool isVerbatimKey(std::string_view lowercasedKey) {
    return verbatimKeys().count(lowercasedKey) > 0;
}

bool isLoggableText(std::string_view lowercasedKey, std::string_view text) {
    // A text of no more bytes than the limit has no more characters either.
    return isVerbatimKey(lowercasedKey) && !hasValueMarker(text) &&
           (text.size() <= kMaxVerbatimCharacters || Text::graphemeCount(text) <= kMaxVerbatimCharacters);
}

}  // namespace

const std::set<std::string, std::less<>>& verbatimKeys() {
    static const std::set<std::string, std::less<>> keys = {
        "ref",
        "refid",
        "session",
        "session_id",
        "sessionid",
        "app",
        "action",
        "role",
        "skeleton",
        "headed",
        "max_depth",
        "maxdepth",
        "max_elements",
        "maxelements",
        "limit",
        "ticket_id",
        "ticketid",
        "approval_ticket",
        "approvalticket",
        "promptifneeded",
        "clear",
        "clearfirst",
        "clearexisting",
        "expected_role",
        "expectedrole",
        "operator_id",
        "operatorid",
        "combo",
        "identifier",
        "element_count",
        "elementcount",
        "status",
        "outcome",
        "error_code",
        "errorcode",
        "pid",
    };
    return keys;
}

bool isSensitiveKey(std::string_view lowercasedKey) {
    for (std::string_view word : kSensitiveWords) {
        if (lowercasedKey.find(word) != std::string_view::npos) return true;
    }
    return false;
}

std::string safeLogValue(std::string_view key, const AnyCodable& value) {
    const std::string k = Text::toLower(key);
    // The sensitive test comes first: a boolean under a sensitive key is
    // redacted like any other value.
    if (isSensitiveKey(k)) return std::string(kRedacted);
    if (const auto* flag = value.get<bool>()) return *flag ? "true" : "false";
    if (const auto* integer = value.get<int64_t>()) {
        return isVerbatimKey(k) ? std::to_string(*integer) : std::string(kRedacted);
    }
    if (const auto* number = value.get<double>()) {
        if (!isVerbatimKey(k)) return std::string(kRedacted);
        // A whole number is logged as an integer however it was held.
        if (const auto whole = wholeInt64(*number)) return std::to_string(*whole);
        return formatMessageNumber(*number);
    }
    if (const auto* text = value.get<std::string>()) {
        return isLoggableText(k, *text) ? *text : std::string(kRedacted);
    }
    return std::string(kRedacted);
}

std::string boundedField(std::string_view text) {
    if (text.size() <= kMaxFieldBytes) return std::string(text);
    size_t cut = kMaxFieldBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out(text.substr(0, cut));
    out += "\u2026";
    out += DigestEngine::sha256(text);
    return out;
}

std::map<std::string, std::string> scrubArgumentsToSafeStrings(const Arguments& arguments) {
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : arguments) out.emplace(key, safeLogValue(key, value));
    return out;
}

std::optional<std::string> argumentsDigest(const std::map<std::string, std::string>& scrubbed) {
    if (scrubbed.empty()) return std::nullopt;
    return computeArgumentsDigest(scrubbed);
}

std::optional<std::map<std::string, std::string>> sanitizedSummary(
    const std::optional<std::map<std::string, std::string>>& callerSummary,
    const std::map<std::string, std::string>& scrubbedArguments) {
    std::map<std::string, std::string> out;
    if (callerSummary) {
        for (const auto& [key, value] : *callerSummary) {
            const std::string k = Text::toLower(key);
            const bool keep = !isSensitiveKey(k) && isLoggableText(k, value);
            out.emplace(key, keep ? value : std::string(kRedacted));
        }
    }
    for (const auto& [key, value] : scrubbedArguments)
        out.emplace(key, value);  // emplace keeps a caller entry
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace AuditScrubbing

}  // namespace kestrane
