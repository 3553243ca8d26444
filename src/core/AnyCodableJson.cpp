// The JSON form of AnyCodable: a JSON value read by its storage rules and written back element by element.

#include "core/AnyCodable.h"

#include <stdexcept>

#include "support/Json.h"
#include "support/Numbers.h"

namespace kestrane {

AnyCodable AnyCodable::fromJson(const Json& json) {
    switch (json.type()) {
        case Json::value_t::null:
            return AnyCodable(nullptr);
        case Json::value_t::boolean:
            return AnyCodable(json.get<bool>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: {
            if (classifyJsonNumber(json) == JsonNumberKind::integer) {
                return AnyCodable(*jsonInt64(json));
            }
            return AnyCodable(*jsonDouble(json));
        }
        case Json::value_t::string:
            return AnyCodable(json.get<std::string>());
        case Json::value_t::array: {
            Array items;
            items.reserve(json.size());
            for (const auto& element : json) items.push_back(fromJson(element));
            return AnyCodable(std::move(items));
        }
        case Json::value_t::object: {
            Object members;
            for (const auto& [key, element] : json.items()) members.emplace(key, fromJson(element));
            return AnyCodable(std::move(members));
        }
        default:
            break;
    }
    throw std::invalid_argument("Unsupported AnyCodable value");
}

Json AnyCodable::toJson() const {
    struct Visitor {
        Json operator()(std::nullptr_t) const { return Json(nullptr); }
        Json operator()(bool b) const { return Json(b); }
        Json operator()(int64_t v) const { return Json(v); }
        Json operator()(double v) const { return Json(v); }
        Json operator()(const std::string& s) const { return Json(s); }
        Json operator()(const Array& items) const {
            Json out = Json::array();
            for (const auto& item : items) out.push_back(item.toJson());
            return out;
        }
        Json operator()(const Object& members) const {
            Json out = Json::object();
            for (const auto& [key, item] : members) out[key] = item.toJson();
            return out;
        }
    };
    return std::visit(Visitor{}, value_);
}

}  // namespace kestrane
