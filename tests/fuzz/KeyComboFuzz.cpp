// Key combos: whatever parses has a canonical text that parses back to the
// same modifiers and key, and a JSON form that reads back to the same combo.

#include "FuzzSupport.h"
#include "core/DriverError.h"
#include "core/KeyCombo.h"
#include "support/Json.h"
#include "support/Text.h"

using namespace kestrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    (void)KeyModifier::parse(text);
    KeyCombo combo;
    try {
        combo = KeyCombo::parse(text);
    } catch (const DriverError&) {
        return 0;
    }
    (void)combo.isDestructive();
    for (const char32_t c : Text::toScalars(combo.key)) {
        fuzz::require(!Text::isControlFormatOrBreak(c), "a key holds a control, format or line-break character");
    }
    const std::string canonical = canonicalKeyComboText(combo.modifiers, combo.key);
    KeyCombo again;
    try {
        again = KeyCombo::parse(canonical);
    } catch (const DriverError& error) {
        fuzz::fail("canonical text of a parsed combo is refused: " + std::string(error.what()));
    }
    fuzz::require(again.modifiers == combo.modifiers && again.key == combo.key,
                  "canonical text parses to another combo");
    fuzz::require(keyComboFromJson(toJson(combo)) == combo, "JSON form does not read back");
    return 0;
}
