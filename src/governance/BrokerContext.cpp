#include "governance/BrokerContext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "core/CaseEnvelopeJson.h"
#include "core/DigestEngine.h"
#include "core/KestraneIdentity.h"
#include "support/Files.h"
#include "support/Numbers.h"
#include "support/Random.h"
#include "support/Text.h"

namespace kestrane {

// ===========================================================================
// Effective policy

EffectivePolicy::EffectivePolicy(bool killSwitchEngaged, int64_t perTurnCallBudget,
                                 std::vector<std::string> allowlist, Tools tools)
    : killSwitchEngaged_(killSwitchEngaged),
      perTurnCallBudget_(perTurnCallBudget < 1 ? 1 : perTurnCallBudget),
      allowlist_(std::move(allowlist)),
      tools_(std::move(tools)) {}

std::set<std::string> EffectivePolicy::allowedTools() const {
    return {allowlist_.begin(), allowlist_.end()};
}

const EffectivePolicy::ToolArguments* EffectivePolicy::operator[](std::string_view toolName) const {
    auto it = tools_.find(toolName);
    return it == tools_.end() ? nullptr : &it->second;
}

bool EffectivePolicy::isToolAllowed(std::string_view name) const {
    if (killSwitchEngaged_) return false;
    auto listed = [this](std::string_view candidate) {
        for (const auto& entry : allowlist_) {
            if (entry == candidate) return true;
        }
        return false;
    };
    auto hasTool = [this](std::string_view candidate) { return tools_.find(candidate) != tools_.end(); };

    if (listed(name) || hasTool(name)) return true;

    constexpr std::string_view prefix = "desktop_";
    const bool hasPrefix = Text::startsWith(name, prefix);
    const std::string prefixed = hasPrefix ? std::string(name) : std::string(prefix) + std::string(name);
    const std::string bare = hasPrefix ? std::string(name.substr(prefix.size())) : std::string(name);
    std::string dashed = bare;
    for (char& c : dashed) {
        if (c == '_') c = '-';
    }
    if (listed(prefixed) || listed(bare) || listed(dashed)) return true;
    return hasTool(prefixed) || hasTool(bare);
}

bool operator==(const EffectivePolicy& a, const EffectivePolicy& b) {
    return a.killSwitchEngaged_ == b.killSwitchEngaged_ && a.perTurnCallBudget_ == b.perTurnCallBudget_ &&
           a.allowlist_ == b.allowlist_ && a.tools_ == b.tools_;
}

Json toJson(const EffectivePolicy& policy) {
    Json tools = Json::object();
    for (const auto& [name, arguments] : policy.tools()) {
        Json args = Json::object();
        for (const auto& [key, value] : arguments) args[key] = value.toJson();
        tools[name] = std::move(args);
    }
    Json out = Json::object();
    out["kill_switch_engaged"] = policy.killSwitchEngaged();
    out["per_turn_call_budget"] = policy.perTurnCallBudget();
    out["allowlist"] = policy.allowlist();
    out["tools"] = std::move(tools);
    return out;
}

namespace {

const Json* member(const Json& object, std::string_view name) {
    auto it = object.find(std::string(name));
    return it == object.end() ? nullptr : &*it;
}

// Loose boolean: a boolean is itself; a number is true when not zero (so 0.5
// is true and -0.0 false); the texts "true" and "false"; nothing else.
std::optional<bool> looseBool(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return *jsonDouble(*value) != 0.0;
    if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        if (text == "true") return true;
        if (text == "false") return false;
    }
    return std::nullopt;
}

// Loose integer: an integer is itself; a boolean is 1 or 0; any other number is
// truncated toward zero, clamped to the int64 range (a budget of 1e300 means
// "unlimited", not undefined behaviour); a text is a signed decimal integer.
std::optional<int64_t> looseInt(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (auto integer = jsonInt64(*value)) return integer;
    if (value->is_number()) {
        return clampToInt64(*jsonDouble(*value), INT64_MIN, INT64_MAX, 0);
    }
    if (value->is_string()) return parseInt64(value->get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<std::vector<std::string>> textArray(const Json* value) {
    if (value == nullptr || !value->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& element : *value) {
        if (!element.is_string()) return std::nullopt;
        out.push_back(element.get<std::string>());
    }
    return out;
}

// An object whose members are all objects, read as tool name -> arguments.
std::optional<EffectivePolicy::Tools> toolsMap(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    EffectivePolicy::Tools tools;
    for (const auto& [name, arguments] : value.items()) {
        if (!arguments.is_object()) return std::nullopt;
        EffectivePolicy::ToolArguments args;
        for (const auto& [key, argument] : arguments.items())
            args.emplace(key, AnyCodable::fromJson(argument));
        tools.emplace(name, std::move(args));
    }
    return tools;
}

}  // namespace

EffectivePolicy effectivePolicyFromJson(const Json& json) {
    if (!json.is_object()) return EffectivePolicy{};

    bool kill = false;
    if (auto flag = looseBool(member(json, "kill_switch_engaged"))) {
        kill = *flag;
    } else if (auto camel = looseBool(member(json, "killSwitchEngaged"))) {
        kill = *camel;
    }

    int64_t budget = EffectivePolicy::kDefaultBudget;
    if (auto value = looseInt(member(json, "per_turn_call_budget"))) {
        budget = *value;
    } else if (auto camel = looseInt(member(json, "perTurnCallBudget"))) {
        budget = *camel;
    }

    std::vector<std::string> allowlist;
    for (std::string_view name : {"allowlist", "allowed_tools", "allowedTools"}) {
        if (auto names = textArray(member(json, name))) {
            allowlist = std::move(*names);
            break;
        }
    }

    EffectivePolicy::Tools tools;
    const Json* toolsMember = member(json, "tools");
    if (auto nested = toolsMember ? toolsMap(*toolsMember) : std::nullopt) {
        tools = std::move(*nested);
    } else if (auto whole = toolsMap(json)) {
        tools = std::move(*whole);
    }

    if (allowlist.empty()) {
        for (const auto& [name, arguments] : tools) allowlist.push_back(name);
    }
    return EffectivePolicy(kill, budget, std::move(allowlist), std::move(tools));
}

// ===========================================================================
// Errors

namespace {

std::string guidance() {
    std::string text = "Next: fix the file named by ";
    text += BrokerContext::contextEnvironmentVariable;
    text += " so this user owns it and its mode is 0600, or unset ";
    text += BrokerContext::contextEnvironmentVariable;
    text += ". ";
    text += KestraneIdentity::displayName;
    text += " starts without a broker file. An invalid file stops startup.";
    return text;
}

}  // namespace

BrokerError::BrokerError(Case c, std::string reason, NextStep nextStep, std::vector<std::string> fields,
                         std::string detail)
    : case_(c),
      reason_(std::move(reason)),
      nextStep_(nextStep),
      fields_(std::move(fields)),
      detail_(std::move(detail)) {
    if (case_ == Case::brokerUnavailable) {
        // A reason that names its own next step keeps it; the guidance would
        // send the person to a step that does not fit.
        description_ = nextStep_ == NextStep::inReason
                           ? "[mcp_broker_unavailable] Broker unavailable: " + reason_
                           : "[mcp_broker_unavailable] Broker unavailable: " + reason_ + ". " + guidance();
    } else {
        description_ = "[mcp_broker_unattributable] Broker unattributable on fields [" +
                       Text::join(fields_, ", ") + "]: " + detail_ + ". " + guidance();
    }
}

BrokerError BrokerError::unavailable(std::string reason, NextStep nextStep) {
    return BrokerError(Case::brokerUnavailable, std::move(reason), nextStep, {}, {});
}

BrokerError BrokerError::unattributable(std::vector<std::string> fields, std::string detail) {
    return BrokerError(Case::brokerUnattributable, {}, NextStep::guidance, std::move(fields), std::move(detail));
}

std::string_view BrokerError::reasonCode() const {
    return case_ == Case::brokerUnavailable ? "mcp_broker_unavailable" : "mcp_broker_unattributable";
}

Json toJson(const BrokerError& error) {
    if (error.errorCase() == BrokerError::Case::brokerUnavailable) {
        return wrapCase("brokerUnavailable", Json{{"reason", error.reason()}});
    }
    return wrapCase("brokerUnattributable", Json{{"fields", error.fields()}, {"detail", error.detail()}});
}

BrokerError brokerErrorFromJson(const Json& json) {
    if (!json.is_object()) throw std::invalid_argument("Expected an object for BrokerError.");
    const auto caseNamed = [](std::string_view name) -> std::optional<BrokerError::Case> {
        if (name == "brokerUnavailable") return BrokerError::Case::brokerUnavailable;
        if (name == "brokerUnattributable") return BrokerError::Case::brokerUnattributable;
        return std::nullopt;
    };
    const auto single = findSingleCase(json, caseNamed);
    if (!single) throw std::invalid_argument(kCaseKeyCountMessage);
    auto text = [](const Json& payload, std::string_view key) {
        const Json* value = payload.is_object() ? member(payload, key) : nullptr;
        if (value == nullptr || !value->is_string()) {
            throw std::invalid_argument("Missing or mistyped member \"" + std::string(key) + "\".");
        }
        return value->get<std::string>();
    };
    const Json& payload = *single->payload;
    if (single->found == BrokerError::Case::brokerUnavailable) {
        return BrokerError::unavailable(text(payload, "reason"));
    }
    const Json* fields = payload.is_object() ? member(payload, "fields") : nullptr;
    auto names = textArray(fields);
    if (!names) throw std::invalid_argument("Missing or mistyped member \"fields\".");
    return BrokerError::unattributable(std::move(*names), text(payload, "detail"));
}

// ===========================================================================
// Context

bool BrokerContext::isValidCanonicalUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

void BrokerContext::validateAttributable(std::string_view conversationId, std::string_view turnId,
                                         std::string_view runId, std::string_view correlationId,
                                         const std::optional<std::string>& capabilityId) {
    std::vector<std::string> failed;
    if (!isValidCanonicalUUID(conversationId)) failed.emplace_back("conversation_id");
    if (!isValidCanonicalUUID(turnId)) failed.emplace_back("turn_id");
    if (!isValidCanonicalUUID(runId)) failed.emplace_back("run_id");
    if (!isValidCanonicalUUID(correlationId)) failed.emplace_back("correlation_id");
    if (capabilityId && !isValidCanonicalUUID(*capabilityId)) failed.emplace_back("capability_id");
    if (failed.empty()) return;
    std::string detail =
        "Canonical UUID check failed for " + Text::join(failed, ", ") +
        " \u2014 the broker context holds the conversation/evidence uuid form; the dispatch/runner "
        "form is text shaped run_<32 hex> and is what the board shows in current_dispatch.run_id";
    throw BrokerError::unattributable(std::move(failed), std::move(detail));
}

BrokerContext BrokerContext::make(std::string tenantId, std::string spaceId, std::string conversationId,
                                  std::string turnId, std::string runId, std::string agentId,
                                  std::string correlationId, std::string fencingToken,
                                  EffectivePolicy effectivePolicy, std::optional<std::string> capabilityId,
                                  std::optional<std::string> runnerId, std::optional<std::string> databaseUrl,
                                  int64_t version) {
    BrokerContext context;
    context.tenantId = std::move(tenantId);
    context.spaceId = std::move(spaceId);
    context.conversationId = std::move(conversationId);
    context.turnId = std::move(turnId);
    context.runId = std::move(runId);
    context.agentId = std::move(agentId);
    context.correlationId = std::move(correlationId);
    context.fencingToken = std::move(fencingToken);
    context.effectivePolicy = std::move(effectivePolicy);
    context.capabilityId = std::move(capabilityId);
    context.runnerId = std::move(runnerId);
    context.databaseUrl = std::move(databaseUrl);
    context.version = version;
    validateAttributable(context.conversationId, context.turnId, context.runId, context.correlationId,
                         context.capabilityId);
    return context;
}

std::optional<int64_t> BrokerContext::fencingTokenInt() const {
    return parseInt64(fencingToken);
}

std::string BrokerContext::brokerId() const {
    const std::string text = spaceId + "|" + conversationId + "|" + turnId + "|" + runId + "|" +
                             correlationId + "|" + fencingToken;
    return DigestEngine::sha256(text).substr(0, 32);
}

AnyCodableMap BrokerContext::admission() const {
    AnyCodableMap out{
        {"tenant_id", AnyCodable(tenantId)},
        {"space_id", AnyCodable(spaceId)},
        {"conversation_id", AnyCodable(conversationId)},
        {"turn_id", AnyCodable(turnId)},
        {"run_id", AnyCodable(runId)},
        {"agent_id", AnyCodable(agentId)},
        {"correlation_id", AnyCodable(correlationId)},
        {"fencing_token", AnyCodable(fencingToken)},
    };
    if (capabilityId) out.emplace("capability_id", AnyCodable(*capabilityId));
    if (runnerId) out.emplace("runner_id", AnyCodable(*runnerId));
    return out;
}

namespace {

// The camelCase member when it holds text, else the snake_case one when it
// holds text.
std::optional<std::string> textField(const Json& object, std::string_view camel, std::string_view snake) {
    for (std::string_view name : {camel, snake}) {
        const Json* value = member(object, name);
        if (value != nullptr && value->is_string()) return value->get<std::string>();
    }
    return std::nullopt;
}

// A number (or boolean) as text: a whole number within int64 in decimal
// whatever its spelling (7, 7.0 and 7e0 give "7"), a boolean as 1 or 0, an
// unsigned value above INT64_MAX in decimal, other numbers in the JSON
// writer's shortest round-trip form.
std::optional<std::string> numberText(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_boolean()) return std::string(value->get<bool>() ? "1" : "0");
    if (auto integer = jsonInt64(*value)) return std::to_string(*integer);
    if (value->is_number_unsigned()) return std::to_string(value->get<uint64_t>());
    if (value->is_number_float()) return writeJson(*value);
    return std::nullopt;
}

// A whole number that fits int64 ("2" and "2.0"); nullopt otherwise.
std::optional<int64_t> wholeNumber(const Json* value) {
    if (value == nullptr) return std::nullopt;
    return jsonInt64(*value);
}

std::string errnoText(int error) {
    return std::to_string(error);
}

}  // namespace

BrokerContext BrokerContext::parse(std::string_view data) {
    Json json;
    try {
        json = parseJson(data);
    } catch (const JsonParseError&) {
        throw BrokerError::unavailable("Context file does not contain a valid JSON object");
    }
    if (!json.is_object())
        throw BrokerError::unavailable("Context file does not contain a valid JSON object");

    BrokerContext context;
    struct IdentityField {
        std::string BrokerContext::*field;
        std::string_view camel;
        std::string_view snake;
    };
    constexpr IdentityField kIdentity[] = {
        {&BrokerContext::tenantId, "tenantId", "tenant_id"},
        {&BrokerContext::spaceId, "spaceId", "space_id"},
        {&BrokerContext::conversationId, "conversationId", "conversation_id"},
        {&BrokerContext::turnId, "turnId", "turn_id"},
        {&BrokerContext::runId, "runId", "run_id"},
        {&BrokerContext::agentId, "agentId", "agent_id"},
        {&BrokerContext::correlationId, "correlationId", "correlation_id"},
    };
    for (const auto& identity : kIdentity) {
        auto value = textField(json, identity.camel, identity.snake);
        if (!value || value->empty()) {
            throw BrokerError::unavailable(
                "Context JSON missing required identity fields (tenant_id, space_id, conversation_id, "
                "turn_id, "
                "run_id, agent_id, correlation_id)");
        }
        context.*identity.field = std::move(*value);
    }

    std::optional<std::string> fencing = textField(json, "fencingToken", "fencing_token");
    if (!fencing) fencing = numberText(member(json, "fencingToken"));
    if (!fencing) fencing = numberText(member(json, "fencing_token"));
    if (!fencing) throw BrokerError::unavailable("Context JSON missing required fencing_token");
    context.fencingToken = std::move(*fencing);

    const Json* policy = member(json, "effectivePolicy");
    if (policy == nullptr) policy = member(json, "effective_policy");
    context.effectivePolicy =
        (policy != nullptr && policy->is_object()) ? effectivePolicyFromJson(*policy) : EffectivePolicy{};

    context.capabilityId = textField(json, "capabilityId", "capability_id");
    context.runnerId = textField(json, "runnerId", "runner_id");
    context.databaseUrl = textField(json, "databaseUrl", "database_url");
    context.version = wholeNumber(member(json, "version")).value_or(defaultVersion);

    validateAttributable(context.conversationId, context.turnId, context.runId, context.correlationId,
                         context.capabilityId);
    return context;
}

std::string standardizeContextPath(std::string_view path, const Environment& environment) {
    std::string expanded(path);
    if (path == "~" || Text::startsWith(path, "~/")) {
        expanded = KestraneIdentity::resolvedHomeDirectoryPath(environment) + std::string(path.substr(1));
    }
    if (expanded.empty()) return expanded;

    const bool absolute = expanded.front() == '/';
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= expanded.size()) {
        size_t end = expanded.find('/', start);
        if (end == std::string::npos) end = expanded.size();
        std::string part = expanded.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
                continue;
            }
            if (absolute) continue;  // "/.." is "/"
        }
        parts.push_back(std::move(part));
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += "/";
        out += parts[i];
    }
    if (out.empty()) out = ".";
    return out;
}

BrokerContext BrokerContext::loadFromEnvironment(const Environment& environment, uint32_t expectedUid) {
    auto raw = environment.get(contextEnvironmentVariable);
    const std::string path = raw ? Text::trimWhitespaceAndNewlines(*raw) : std::string();
    if (path.empty()) {
        throw BrokerError::unavailable("ORVANTO_MCP_BROKER_CONTEXT environment variable is not set or empty");
    }
    return loadFromFile(path, expectedUid, environment);
}

BrokerContext BrokerContext::loadFromFile(const std::string& rawPath, uint32_t expectedUid,
                                          const Environment& environment,
                                          const BrokerContextLoadHooks& hooks) {
    const std::string path = standardizeContextPath(rawPath, environment);

    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        throw BrokerError::unavailable("Context file not found or inaccessible at '" + path +
                                       "' (errno: " + errnoText(errno) + ")");
    }
    if (S_ISLNK(st.st_mode))
        throw BrokerError::unavailable("Context file is a symbolic link: '" + path + "'");
    if (!S_ISREG(st.st_mode))
        throw BrokerError::unavailable("Context path is not a regular file: '" + path + "'");
    if (st.st_uid != expectedUid) {
        throw BrokerError::unavailable("Context file ownership mismatch: expected UID " +
                                       std::to_string(expectedUid) + ", got " + std::to_string(st.st_uid));
    }
    const unsigned permissions = st.st_mode & 0777;
    if (permissions != 0600) {
        char text[128];
        std::snprintf(
            text, sizeof text,
            "Insecure context file permissions: 0o%04o (strictly requires 0o0600 / S_IRUSR | S_IWUSR)",
            permissions);
        throw BrokerError::unavailable(text);
    }

    if (hooks.beforeOpen) hooks.beforeOpen();

    OpenResult opened = openFile(path, O_RDONLY | O_NOFOLLOW);
    if (!opened.fd) {
        throw BrokerError::unavailable(
            "Failed to open context file descriptor (errno: " + errnoText(opened.error) + ")");
    }
    // The path checks above may have raced with a swap of the file: the
    // descriptor is what is read, so it must pass the same tests.
    auto opened_st = fstatFd(opened.fd.get());
    if (!opened_st) {
        throw BrokerError::unavailable("Failed to fstat context file descriptor (errno: " + errnoText(errno) +
                                       ")");
    }
    if (!S_ISREG(opened_st->st_mode) || opened_st->st_uid != expectedUid ||
        (opened_st->st_mode & 0777) != 0600) {
        throw BrokerError::unavailable("Descriptor security verification failed on opened context file");
    }

    std::string data;
    if (int error = readAllBounded(opened.fd.get(), data, maxContextFileBytes); error != 0) {
        if (error == EFBIG) {
            // Its owner and mode passed: the general guidance (fix them)
            // would send the person to the wrong step.
            throw BrokerError::unavailable(
                "Context file '" + path + "' is larger than " + std::to_string(maxContextFileBytes) +
                " bytes, so it is not a broker context. Next: point " +
                std::string(BrokerContext::contextEnvironmentVariable) +
                " at the context file your broker writes, or unset it; " +
                std::string(KestraneIdentity::displayName) + " starts without a broker file.",
                BrokerError::NextStep::inReason);
        }
        throw BrokerError::unavailable("I/O error reading context file (errno: " + errnoText(error) + ")");
    }
    if (data.empty()) throw BrokerError::unavailable("Context file is empty at '" + path + "'");
    return parse(data);
}

// ---------------------------------------------------------------------------
// The record's own JSON form and the writer

Json toJson(const BrokerContext& context) {
    Json out = Json::object();
    out["tenantId"] = context.tenantId;
    out["spaceId"] = context.spaceId;
    out["conversationId"] = context.conversationId;
    out["turnId"] = context.turnId;
    out["runId"] = context.runId;
    out["agentId"] = context.agentId;
    out["correlationId"] = context.correlationId;
    out["fencingToken"] = context.fencingToken;
    out["effectivePolicy"] = toJson(context.effectivePolicy);
    if (context.capabilityId) out["capabilityId"] = *context.capabilityId;
    if (context.runnerId) out["runnerId"] = *context.runnerId;
    if (context.databaseUrl) out["databaseUrl"] = *context.databaseUrl;
    out["version"] = context.version;
    return out;
}

BrokerContext brokerContextFromJson(const Json& json) {
    if (!json.is_object()) throw std::invalid_argument("Expected an object for BrokerContext.");
    auto required = [&](std::string_view key) {
        const Json* value = member(json, key);
        if (value == nullptr || !value->is_string()) {
            throw std::invalid_argument("Missing or mistyped member \"" + std::string(key) + "\".");
        }
        return value->get<std::string>();
    };
    auto optional = [&](std::string_view key) -> std::optional<std::string> {
        const Json* value = member(json, key);
        if (value == nullptr || value->is_null()) return std::nullopt;
        if (!value->is_string()) throw std::invalid_argument("Mistyped member \"" + std::string(key) + "\".");
        return value->get<std::string>();
    };
    BrokerContext context;
    context.tenantId = required("tenantId");
    context.spaceId = required("spaceId");
    context.conversationId = required("conversationId");
    context.turnId = required("turnId");
    context.runId = required("runId");
    context.agentId = required("agentId");
    context.correlationId = required("correlationId");
    context.fencingToken = required("fencingToken");
    const Json* policy = member(json, "effectivePolicy");
    if (policy == nullptr || !policy->is_object()) {
        throw std::invalid_argument("Missing or mistyped member \"effectivePolicy\".");
    }
    context.effectivePolicy = effectivePolicyFromJson(*policy);
    context.capabilityId = optional("capabilityId");
    context.runnerId = optional("runnerId");
    context.databaseUrl = optional("databaseUrl");
    auto version = jsonInt64(json.value("version", Json()));
    if (!version) throw std::invalid_argument("Missing or mistyped member \"version\".");
    context.version = *version;
    return context;
}

void BrokerContext::writeContextFile(const std::string& path, const BrokerContext& context) {
    const std::string data = writeJson(toJson(context), JsonStyle::pretty);

    const std::string parent = parentPath(path);
    if (!parent.empty()) {
        if (int error = makeDirectories(parent, 0700); error != 0) throwSystemError("mkdir", parent, error);
    }

    const TemporaryWrite written = replaceThroughTemporary(parent, path, data, {.name = kTrailingTemporaryName});
    switch (written.failure) {
        case TemporaryWriteFailure::none:
            return;
        case TemporaryWriteFailure::create:
            throw BrokerError::unavailable("Failed to create temp context file at '" + written.temporary +
                                           "' (errno: " + errnoText(written.error) + ")");
        case TemporaryWriteFailure::write:
            throw BrokerError::unavailable("Incomplete context file write (errno: " + errnoText(written.error) +
                                           ")");
        case TemporaryWriteFailure::rename:
            throw BrokerError::unavailable("Failed to rename temp context file (errno: " +
                                           errnoText(written.error) + ")");
    }
}

}  // namespace kestrane
