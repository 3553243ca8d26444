#include "core/AnyCodable.h"

#include "support/Json.h"
#include "support/Numbers.h"

namespace kestrane {

namespace {

// Texts nested in a list or a map are quoted so that ["1"] and [1] differ.
std::string nestedDescription(const AnyCodable& value) {
    if (const auto* text = value.get<std::string>()) return writeJsonString(*text);
    return value.description();
}

}  // namespace

std::string AnyCodable::description() const {
    struct Visitor {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(int64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const { return formatMessageNumber(v); }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const Array& items) const {
            std::string out = "[";
            bool first = true;
            for (const auto& item : items) {
                if (!first) out += ", ";
                first = false;
                out += nestedDescription(item);
            }
            return out + "]";
        }
        std::string operator()(const Object& members) const {
            if (members.empty()) return "[:]";
            std::string out = "[";
            bool first = true;
            for (const auto& [key, item] : members) {
                if (!first) out += ", ";
                first = false;
                out += writeJsonString(key);
                out += ": ";
                out += nestedDescription(item);
            }
            return out + "]";
        }
    };
    return std::visit(Visitor{}, value_);
}

}  // namespace kestrane
