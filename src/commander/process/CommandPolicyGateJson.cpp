#include "commander/process/CommandPolicyGate.h"
#include "core/JsonDecoding.h"
#include "support/Json.h"

namespace kestrane {

Json toJson(const SignedCommandAllowlistRule& rule) {
    return Json{{"executableRealPath", rule.executableRealPath}, {"allowedArgPrefixes", rule.allowedArgPrefixes}};
}

SignedCommandAllowlistRule signedCommandAllowlistRuleFromJson(const Json& json) {
    using namespace jsonread;
    SignedCommandAllowlistRule rule;
    rule.executableRealPath = readString(json, "executableRealPath");
    rule.allowedArgPrefixes = readArray<std::vector<std::string>>(json, "allowedArgPrefixes", [](const Json& prefix) {
        if (!prefix.is_array()) {
            throw JsonDecodeError(JsonDecodeError::Kind::typeMismatch, "allowedArgPrefixes",
                                  "Expected an array of strings in 'allowedArgPrefixes'.");
        }
        std::vector<std::string> elements;
        for (const Json& element : prefix) elements.push_back(asString(element, "allowedArgPrefixes"));
        return elements;
    });
    return rule;
}

}  // namespace kestrane
