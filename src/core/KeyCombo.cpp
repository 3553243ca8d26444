#include "core/KeyCombo.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/DriverError.h"
#include "support/Text.h"

namespace kestrane {

namespace {

struct ModifierName {
    std::string_view name;
    KeyModifier member;
};

constexpr std::array<ModifierName, 13> kNames{{
    {"cmd", KeyModifier::command},
    {"command", KeyModifier::command},
    {"super", KeyModifier::command},
    {"win", KeyModifier::command},
    {"meta", KeyModifier::command},
    {"shift", KeyModifier::shift},
    {"opt", KeyModifier::option},
    {"option", KeyModifier::option},
    {"alt", KeyModifier::option},
    {"ctrl", KeyModifier::control},
    {"control", KeyModifier::control},
    {"fn", KeyModifier::function},
    {"function", KeyModifier::function},
}};

// Canonical token order.
constexpr std::array<std::pair<KeyModifier, std::string_view>, 5> kTokens{{
    {KeyModifier::control, "ctrl"},
    {KeyModifier::option, "opt"},
    {KeyModifier::shift, "shift"},
    {KeyModifier::command, "cmd"},
    {KeyModifier::function, "fn"},
}};

std::vector<std::string_view> splitAtPlus(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        size_t plus = text.find('+', start);
        if (plus == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, plus - start));
        start = plus + 1;
    }
}

std::string normaliseKey(std::string_view key) {
    return Text::trimSpacesAndTabs(Text::toLower(key));
}

}  // namespace

std::optional<KeyModifier> KeyModifier::parse(std::string_view name) {
    std::string normalised = Text::trimSpacesAndTabs(Text::toLower(name));
    for (const ModifierName& n : kNames) {
        if (n.name == normalised) return n.member;
    }
    return std::nullopt;
}

std::string canonicalKeyComboText(KeyModifier modifiers, std::string_view key) {
    std::string out;
    for (const auto& [member, token] : kTokens) {
        if (modifiers.contains(member)) {
            out += token;
            out += '+';
        }
    }
    out += key;
    return out;
}

KeyCombo KeyCombo::make(KeyModifier modifiers, std::string_view key, std::optional<std::string> rawString) {
    KeyCombo c;
    c.modifiers = modifiers;
    c.key = normaliseKey(key);
    c.rawString = rawString ? std::move(*rawString) : canonicalKeyComboText(modifiers, c.key);
    return c;
}

KeyCombo KeyCombo::make(std::string_view key, const std::vector<std::string>& modifierNames) {
    KeyModifier modifiers;
    for (const std::string& name : modifierNames) {
        if (std::optional<KeyModifier> m = KeyModifier::parse(name)) modifiers.insert(*m);
    }
    return make(modifiers, key);
}

KeyCombo KeyCombo::parse(std::string_view text) {
    auto fail = [text](std::string reason) -> KeyCombo {
        throw DriverError::invalidKeyCombo(std::string(text), std::move(reason));
    };

    const std::string trimmed = Text::trimWhitespaceAndNewlines(text);
    if (trimmed.empty()) return fail("Key combo cannot be empty.");

    const std::string_view emptyToken = "Malformed key combo: empty token or repeated '+' delimiter.";
    const std::string_view leading = "Malformed key combo: leading '+' delimiter.";

    if (Text::endsWith(trimmed, "+")) {
        // The target key is the plus key itself, as in cmd++.
        std::string rest = Text::trimSpacesAndTabs(std::string_view(trimmed).substr(0, trimmed.size() - 1));
        if (!Text::endsWith(rest, "+")) return fail("Malformed key combo: trailing '+' delimiter.");
        std::string mods = Text::trimSpacesAndTabs(std::string_view(rest).substr(0, rest.size() - 1));
        if (mods.empty() || Text::endsWith(mods, "+")) {
            return fail("Malformed key combo: repeated '+' delimiter or missing modifier.");
        }
        if (Text::startsWith(mods, "+")) return fail(std::string(leading));
        const std::vector<std::string_view> pieces = splitAtPlus(mods);
        for (std::string_view piece : pieces) {
            if (Text::trimSpacesAndTabs(piece).empty()) return fail(std::string(emptyToken));
        }
        KeyModifier modifiers;
        for (std::string_view piece : pieces) {
            std::string name = Text::trimSpacesAndTabs(piece);
            std::optional<KeyModifier> m = KeyModifier::parse(name);
            if (!m) return fail("Invalid modifier in combo: '" + name + "'");
            modifiers.insert(*m);
        }
        return KeyCombo{trimmed, modifiers, "+"};
    }

    if (Text::startsWith(trimmed, "+")) return fail(std::string(leading));

    const std::vector<std::string_view> pieces = splitAtPlus(trimmed);
    for (std::string_view piece : pieces) {
        if (Text::trimSpacesAndTabs(piece).empty()) return fail(std::string(emptyToken));
    }

    KeyModifier modifiers;
    std::optional<std::string> key;
    for (std::string_view piece : pieces) {
        std::string token = Text::trimSpacesAndTabs(piece);
        if (std::optional<KeyModifier> m = KeyModifier::parse(token)) {
            modifiers.insert(*m);
        } else if (!key) {
            key = Text::toLower(token);
        } else {
            return fail("Multiple target keys specified in combo: '" + *key + "' and '" + token + "'");
        }
    }
    if (!key) return fail("No target key specified in combo '" + std::string(text) + "'");
    std::string finalKey = Text::trimSpacesAndTabs(*key);
    // No key is named by a control, format or line-break character, and one
    // would not survive the trimming of the combo's own text or show in it.
    const std::u32string scalars = Text::toScalars(finalKey);
    if (std::any_of(scalars.begin(), scalars.end(), Text::isControlFormatOrBreak)) {
        return fail(
            "Invalid key in combo: control, format and line or paragraph separator characters (Unicode "
            "categories Cc, Cf, Zl, Zp) are not allowed.");
    }
    return KeyCombo{trimmed, modifiers, std::move(finalKey)};
}

bool KeyCombo::isDestructive() const {
    const std::string k = Text::toLower(key);
    if (modifiers.contains(KeyModifier::command) && (k == "q" || k == "w")) return true;
    if (modifiers.contains(KeyModifier::command | KeyModifier::option) && (k == "esc" || k == "escape")) {
        return true;
    }
    if (modifiers.contains(KeyModifier::control | KeyModifier::option) &&
        (k == "delete" || k == "backspace")) {
        return true;
    }
    return false;
}

}  // namespace kestrane

size_t std::hash<kestrane::KeyCombo>::operator()(const kestrane::KeyCombo& c) const noexcept {
    size_t h = std::hash<std::string>{}(c.rawString);
    h ^= std::hash<int64_t>{}(c.modifiers.rawValue) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::string>{}(c.key) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}
