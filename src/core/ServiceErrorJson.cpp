// The JSON form of ServiceError: {"<caseName>": {<label>: value, ...}}.
// Writing and reading both follow the case's payload table, so no case has
// keys of its own choosing.

#include <utility>

#include "core/CaseEnvelopeJson.h"
#include "core/JsonDecoding.h"
#include "core/ServiceError.h"

namespace kestrane {

namespace {

using Kind = JsonDecodeError::Kind;
using F = ServiceError::FieldType;

// Runs `read`, relocating its failure below `base`: a member reader's failure
// names only its key, a nested record reader's its own path inside the record.
// A failure that is not a decoding error becomes dataCorrupted at `base`.
template <typename Read>
auto located(const CodingPath& base, std::string_view expectedType, Read read) -> decltype(read()) {
    try {
        return read();
    } catch (const JsonDecodeError& e) {
        CodingPath path = base;
        path.insert(path.end(), e.codingPath().begin(), e.codingPath().end());
        std::optional<std::string> expected = e.expectedType();
        if (!expected && e.kind() == Kind::typeMismatch) expected = std::string(expectedType);
        throw JsonDecodeError::at(e.kind(), std::move(path), e.what(), std::move(expected),
                                  e.underlying() ? e.underlying() : std::current_exception());
    } catch (const std::exception& e) {
        throw JsonDecodeError::at(
            Kind::dataCorrupted, base,
            "The given data was not a valid " + std::string(expectedType) + ": " + e.what(), std::nullopt,
            std::current_exception());
    }
}

std::string_view expectedTypeName(F type) {
    switch (type) {
        case F::text:
        case F::optionalText:
            return "String";
        case F::time:
        case F::optionalTime:
            return "Double";
        case F::int32:
            return "Int32";
        case F::boolean:
            return "Bool";
        case F::appInfoList:
            return "Array<AppInfo>";
        case F::textList:
            return "Array<String>";
        case F::ticket:
            return "ApprovalTicket";
    }
    return "";
}

}  // namespace

Json toJson(const ServiceError& error) {
    Json payload = Json::object();
    for (const ServiceError::PayloadField& field : ServiceError::payloadFields(error.kind())) {
        const std::string label(field.label);
        switch (field.type) {
            case F::text:
                payload[label] = *error.text(field.label);
                break;
            case F::optionalText:
                if (auto value = error.text(field.label)) payload[label] = *value;
                break;
            case F::time:
                payload[label] = error.time().value_or(0);
                break;
            case F::optionalTime:
                if (auto value = error.time()) payload[label] = *value;
                break;
            case F::int32:
                payload[label] = error.errorNumber();
                break;
            case F::boolean:
                payload[label] = error.uncertainOutcome();
                break;
            case F::appInfoList: {
                Json list = Json::array();
                for (const AppInfo& app : error.candidates()) list.push_back(toJson(app));
                payload[label] = std::move(list);
                break;
            }
            case F::textList:
                payload[label] = error.allowedApps();
                break;
            case F::ticket:
                payload[label] = toJson(*error.ticket());
                break;
        }
    }
    return wrapCase(error.caseName(), std::move(payload));
}

ServiceError serviceErrorFromJson(const Json& json, const CodingPath& path) {
    located(path, "ServiceError", [&] { return &jsonread::requireObject(json, "ServiceError"); });

    const auto member = findSingleCase(json, &ServiceError::caseFromName);
    if (!member) throw JsonDecodeError::at(Kind::typeMismatch, path, kCaseKeyCountMessage, "ServiceError");
    const std::optional<ServiceError::Case> found = member->found;

    const std::string caseKey(ServiceError::caseName(*found));
    CodingPath casePath = path;
    casePath.push_back(caseKey);
    const Json& payload = *member->payload;
    located(casePath, "Dictionary", [&] { return &jsonread::requireObject(payload, caseKey); });

    ServiceError error(*found);
    for (const ServiceError::PayloadField& field : ServiceError::payloadFields(*found)) {
        const std::string_view label = field.label;
        const std::string_view expected = expectedTypeName(field.type);
        CodingPath at = casePath;
        at.push_back(std::string(label));
        switch (field.type) {
            case F::text:
                error.texts_.push_back(
                    located(casePath, expected, [&] { return jsonread::readString(payload, label); }));
                break;
            case F::optionalText:
                error.optionalText_ =
                    located(casePath, expected, [&] { return jsonread::readOptionalString(payload, label); });
                break;
            case F::time:
                error.time_ =
                    located(casePath, expected, [&] { return jsonread::readDouble(payload, label); });
                break;
            case F::optionalTime:
                error.time_ =
                    located(casePath, expected, [&] { return jsonread::readOptionalDouble(payload, label); });
                break;
            case F::int32:
                error.errorNumber_ =
                    located(casePath, expected, [&] { return jsonread::readInt32(payload, label); });
                break;
            case F::boolean:
                error.flag_ = located(casePath, expected, [&] { return jsonread::readBool(payload, label); });
                break;
            case F::appInfoList: {
                const Json& list =
                    *located(casePath, expected, [&] { return &jsonread::requiredMember(payload, label); });
                if (!list.is_array()) {
                    throw JsonDecodeError::at(Kind::typeMismatch, at,
                                              "Expected an array for key '" + std::string(label) + "'.",
                                              std::string(expected));
                }
                for (size_t i = 0; i < list.size(); ++i) {
                    CodingPath elementPath = at;
                    elementPath.push_back(i);
                    error.candidates_.push_back(
                        located(elementPath, "AppInfo", [&] { return appInfoFromJson(list[i]); }));
                }
                break;
            }
            case F::textList:
                error.allowedApps_ =
                    located(casePath, expected, [&] { return jsonread::readStringArray(payload, label); });
                break;
            case F::ticket: {
                const Json& value =
                    *located(casePath, expected, [&] { return &jsonread::requiredMember(payload, label); });
                error.ticket_ = located(at, expected, [&] {
                    jsonread::requireObject(value, "ApprovalTicket");
                    return approvalTicketFromJson(value);
                });
                break;
            }
        }
    }
    return std::move(error).finish();
}

}  // namespace kestrane
