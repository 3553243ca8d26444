// The JSON form of key modifiers and key combinations.

#include "core/KeyCombo.h"

#include "core/JsonDecoding.h"

namespace kestrane {

Json toJson(KeyModifier modifiers) {
    return modifiers.rawValue;
}

KeyModifier keyModifierFromJson(const Json& json) {
    return KeyModifier(jsonread::asInt64(json, {}));
}

Json toJson(const KeyCombo& combo) {
    return Json{{"rawString", combo.rawString}, {"modifiers", combo.modifiers.rawValue}, {"key", combo.key}};
}

KeyCombo keyComboFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "KeyCombo");
    KeyCombo c;
    c.rawString = readString(json, "rawString");
    c.modifiers = KeyModifier(readInt64(json, "modifiers"));
    c.key = readString(json, "key");
    return c;
}

}  // namespace kestrane
