// The JSON form of ServiceError: {"<caseName>": {<label>: value, ...}}.
// Writing and reading both follow the case's payload table, so no case has
// keys of its own choosing.

#include "core/ServiceError.h"

#include <limits>

namespace kestrane {

namespace {

using Kind = JsonDecodingError::Kind;
using F = ServiceError::FieldType;

// Runs a nested record reader; its failure becomes a failure at `at`,
// keeping the nested location when it has one.
template <typename Read>
auto readNested(const Json& value, const CodingPath& at, std::string_view typeName, Read read) {
    try {
        return read(value);
    } catch (const JsonDecodingError& nested) {
        CodingPath full = at;
        full.insert(full.end(), nested.codingPath().begin(), nested.codingPath().end());
        throw JsonDecodingError(nested.kind(), std::move(full), nested.description(), nested.expectedType(),
                                std::current_exception());
    } catch (const std::exception& nested) {
        throw JsonDecodingError(Kind::dataCorrupted, at,
                                "The given data was not a valid " + std::string(typeName) + ": " + nested.what(),
                                std::nullopt, std::current_exception());
    }
}

}  // namespace

Json toJson(const ServiceError& error) {
    Json payload = Json::object();
    for (const ServiceError::PayloadField& field : ServiceError::payloadFields(error.kind())) {
        const std::string label(field.label);
        switch (field.type) {
            case F::text: payload[label] = *error.text(field.label); break;
            case F::optionalText:
                if (auto value = error.text(field.label)) payload[label] = *value;
                break;
            case F::time: payload[label] = error.time().value_or(0); break;
            case F::optionalTime:
                if (auto value = error.time()) payload[label] = *value;
                break;
            case F::int32: payload[label] = error.errorNumber(); break;
            case F::boolean: payload[label] = error.uncertainOutcome(); break;
            case F::appInfoList: {
                Json list = Json::array();
                for (const AppInfo& app : error.candidates()) list.push_back(toJson(app));
                payload[label] = std::move(list);
                break;
            }
            case F::textList: payload[label] = error.allowedApps(); break;
            case F::ticket: payload[label] = toJson(*error.ticket()); break;
        }
    }
    return Json{{std::string(error.caseName()), std::move(payload)}};
}

ServiceError serviceErrorFromJson(const Json& json, const CodingPath& path) {
    JsonDecode::expectObject(json, path);

    std::optional<ServiceError::Case> found;
    size_t caseKeys = 0;
    for (const auto& [key, value] : json.items()) {
        if (auto c = ServiceError::caseFromName(key)) {
            found = c;
            ++caseKeys;
        }
    }
    if (caseKeys != 1) {
        throw JsonDecodingError(Kind::typeMismatch, path, "Invalid number of keys found, expected one.",
                                "ServiceError");
    }

    const std::string caseKey(ServiceError::caseName(*found));
    const CodingPath casePath = JsonDecode::child(path, caseKey);
    const Json& payload = json.at(caseKey);
    JsonDecode::expectObject(payload, casePath);

    ServiceError error(*found);
    for (const ServiceError::PayloadField& field : ServiceError::payloadFields(*found)) {
        const std::string_view label = field.label;
        const CodingPath at = JsonDecode::child(casePath, std::string(label));
        switch (field.type) {
            case F::text: error.texts_.push_back(JsonDecode::string(payload, label, casePath)); break;
            case F::optionalText: error.optionalText_ = JsonDecode::optionalString(payload, label, casePath); break;
            case F::time: error.time_ = JsonDecode::number(payload, label, casePath); break;
            case F::optionalTime: error.time_ = JsonDecode::optionalNumber(payload, label, casePath); break;
            case F::int32:
                error.errorNumber_ = static_cast<int32_t>(
                    JsonDecode::integerInRange(payload, label, casePath, std::numeric_limits<int32_t>::min(),
                                               std::numeric_limits<int32_t>::max()));
                break;
            case F::boolean: error.flag_ = JsonDecode::boolean(payload, label, casePath); break;
            case F::appInfoList: {
                const Json& list = JsonDecode::member(payload, label, casePath);
                if (!list.is_array()) JsonDecode::typeMismatch(at, "Array<AppInfo>", list);
                for (size_t i = 0; i < list.size(); ++i) {
                    const CodingPath elementPath = JsonDecode::child(at, i);
                    if (list[i].is_null()) {
                        throw JsonDecodingError(Kind::valueNotFound, elementPath,
                                                "Expected AppInfo but found null instead.");
                    }
                    error.candidates_.push_back(
                        readNested(list[i], elementPath, "AppInfo", [](const Json& v) { return appInfoFromJson(v); }));
                }
                break;
            }
            case F::textList: error.allowedApps_ = JsonDecode::stringArray(payload, label, casePath); break;
            case F::ticket: {
                const Json& value = JsonDecode::member(payload, label, casePath);
                if (!value.is_object()) JsonDecode::typeMismatch(at, "ApprovalTicket", value);
                error.ticket_ = readNested(value, at, "ApprovalTicket",
                                           [](const Json& v) { return approvalTicketFromJson(v); });
                break;
            }
        }
    }
    return std::move(error).finish();
}

}  // namespace kestrane
