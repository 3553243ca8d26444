#pragma once
// Element searches over a snapshot, live state checks, and the permission
// record of four texts. JSON keys are snake_case ("title_contains", "text_contains",
// "match_score", "target_ref_id", "os_version"). Equality compares texts by
// canonical equivalence, doubles numerically (NaN never equal), maps by content.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/DesktopModel.h"
#include "support/JsonFwd.h"

namespace kestrane {

// Every criterion is optional; an absent one does not restrict the search.
struct ElementQueryCriteria {
    std::optional<std::string> role;
    std::optional<std::string> titleContains;
    std::optional<std::string> descContains;
    std::optional<std::string> valueContains;
    std::optional<std::string> identifier;
    std::optional<bool> isFocused;
    std::optional<bool> isEnabled;
    std::optional<int64_t> maxResults;
    // Contained in the title or in the description (either one will do).
    std::optional<std::string> textContains;

    friend bool operator==(const ElementQueryCriteria& a, const ElementQueryCriteria& b);
};

struct ElementQueryResult {
    std::string refId;
    std::string role;
    std::optional<std::string> title;
    std::optional<std::string> desc;  // JSON key "description"
    std::optional<std::string> value;
    std::optional<WindowBounds> bounds;
    double matchScore = 0;  // higher is better
    std::string reason;

    friend bool operator==(const ElementQueryResult& a, const ElementQueryResult& b);
};

enum class StateVerificationOutcome { confirmed, notCompleted, outcomeUnknown };

// "confirmed", "not_completed", "outcome_unknown".
[[nodiscard]] std::string_view toString(StateVerificationOutcome outcome);
// Exact match of one of the three texts; anything else gives nullopt.
[[nodiscard]] std::optional<StateVerificationOutcome> stateVerificationOutcomeFromString(
    std::string_view text);

struct StateVerificationResult {
    StateVerificationOutcome outcome = StateVerificationOutcome::outcomeUnknown;
    std::string targetRefId;
    std::string message;
    std::map<std::string, std::string> verifiedState;
    double durationMs = 0;

    friend bool operator==(const StateVerificationResult& a, const StateVerificationResult& b);
};

// Built and read by nothing in the system; kept for its JSON form.
struct PermissionStatus {
    std::string accessibility;
    std::string platform;
    std::string osVersion;
    std::string architecture;

    friend bool operator==(const PermissionStatus& a, const PermissionStatus& b);
};

// JSON forms; absent optionals are left out (an all-absent criteria value is
// the empty object). Readers throw JsonDecodeError. Writing a NaN or infinite
// matchScore, durationMs or bounds field fails in writeJson.
[[nodiscard]] Json toJson(const ElementQueryCriteria& criteria);
[[nodiscard]] ElementQueryCriteria elementQueryCriteriaFromJson(const Json& json);
[[nodiscard]] Json toJson(const ElementQueryResult& result);
[[nodiscard]] ElementQueryResult elementQueryResultFromJson(const Json& json);
[[nodiscard]] Json toJson(StateVerificationOutcome outcome);
[[nodiscard]] Json toJson(const StateVerificationResult& result);
[[nodiscard]] StateVerificationResult stateVerificationResultFromJson(const Json& json);
[[nodiscard]] Json toJson(const PermissionStatus& status);
[[nodiscard]] PermissionStatus permissionStatusFromJson(const Json& json);

}  // namespace kestrane
