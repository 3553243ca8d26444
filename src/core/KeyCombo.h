#pragma once
// Keyboard shortcuts: a set of modifier keys and exactly one target key.
// Callers write them as text ("cmd+shift+t"); KeyCombo::parse accepts or
// rejects with a precise reason, thrown as DriverError::invalidKeyCombo.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/JsonFwd.h"

namespace kestrane {

// A bit set over a 64-bit integer. Bits other than the five named members are
// kept but have no name and never appear in the canonical text.
struct KeyModifier {
    int64_t rawValue = 0;

    constexpr KeyModifier() = default;
    constexpr explicit KeyModifier(int64_t raw) : rawValue(raw) {}
    // The union of the members listed.
    constexpr KeyModifier(std::initializer_list<KeyModifier> members) {
        for (KeyModifier m : members) rawValue |= m.rawValue;
    }

    static const KeyModifier command;   // 1: cmd, command, super, win, meta
    static const KeyModifier shift;     // 2: shift
    static const KeyModifier option;    // 4: opt, option, alt
    static const KeyModifier control;   // 8: ctrl, control
    static const KeyModifier function;  // 16: fn, function

    // Lower-cases, trims spaces and tabs, then matches the accepted names.
    [[nodiscard]] static std::optional<KeyModifier> parse(std::string_view name);

    [[nodiscard]] constexpr bool isEmpty() const { return rawValue == 0; }
    [[nodiscard]] constexpr bool contains(KeyModifier m) const {
        return (rawValue & m.rawValue) == m.rawValue;
    }
    [[nodiscard]] constexpr bool isSubset(KeyModifier of) const { return (rawValue & ~of.rawValue) == 0; }
    [[nodiscard]] constexpr bool isDisjoint(KeyModifier with) const {
        return (rawValue & with.rawValue) == 0;
    }
    constexpr void insert(KeyModifier m) { rawValue |= m.rawValue; }
    constexpr void remove(KeyModifier m) { rawValue &= ~m.rawValue; }
    constexpr void update(KeyModifier m) { rawValue |= m.rawValue; }

    friend constexpr KeyModifier operator|(KeyModifier a, KeyModifier b) {
        return KeyModifier(a.rawValue | b.rawValue);
    }
    friend constexpr KeyModifier operator&(KeyModifier a, KeyModifier b) {
        return KeyModifier(a.rawValue & b.rawValue);
    }
    friend constexpr KeyModifier operator^(KeyModifier a, KeyModifier b) {
        return KeyModifier(a.rawValue ^ b.rawValue);
    }
    // Set subtraction.
    friend constexpr KeyModifier operator-(KeyModifier a, KeyModifier b) {
        return KeyModifier(a.rawValue & ~b.rawValue);
    }
    friend constexpr bool operator==(KeyModifier a, KeyModifier b) = default;
};

inline constexpr KeyModifier KeyModifier::command(int64_t{1});
inline constexpr KeyModifier KeyModifier::shift(int64_t{2});
inline constexpr KeyModifier KeyModifier::option(int64_t{4});
inline constexpr KeyModifier KeyModifier::control(int64_t{8});
inline constexpr KeyModifier KeyModifier::function(int64_t{16});

// The tokens of the members in the order ctrl, opt, shift, cmd, fn, then the
// key (appended even when empty), joined by "+".
[[nodiscard]] std::string canonicalKeyComboText(KeyModifier modifiers, std::string_view key);

struct KeyCombo {
    std::string rawString;  // as the caller wrote it (trimmed), or the canonical text
    KeyModifier modifiers;
    std::string key;  // lower-case, trimmed of spaces and tabs

    // The key lower-cased then trimmed of spaces and tabs; an absent rawString
    // becomes the canonical text, a present one is kept unchanged.
    [[nodiscard]] static KeyCombo make(KeyModifier modifiers, std::string_view key,
                                       std::optional<std::string> rawString = std::nullopt);
    // Modifier names read with KeyModifier::parse; names not accepted are skipped.
    [[nodiscard]] static KeyCombo make(std::string_view key, const std::vector<std::string>& modifierNames);

    // Throws DriverError::invalidKeyCombo(text as passed, reason); a key
    // holding a C0 control character or DEL is refused after the other checks.
    [[nodiscard]] static KeyCombo parse(std::string_view text);

    // Quit or close (cmd with q or w), force quit (cmd+opt with esc/escape), or
    // ctrl+opt with delete/backspace; other modifiers do not matter. The key is
    // lower-cased, not trimmed, and compared as a whole text.
    [[nodiscard]] bool isDestructive() const;

    friend bool operator==(const KeyCombo& a, const KeyCombo& b) = default;
};

// JSON: the modifier set is its raw value as a bare integer. A combo is
// {"rawString", "modifiers", "key"}, all required on reading and stored
// unchanged (no lower-casing or trimming). Readers throw JsonDecodeError.
[[nodiscard]] Json toJson(KeyModifier modifiers);
[[nodiscard]] KeyModifier keyModifierFromJson(const Json& json);
[[nodiscard]] Json toJson(const KeyCombo& combo);
[[nodiscard]] KeyCombo keyComboFromJson(const Json& json);

}  // namespace kestrane

template <>
struct std::hash<kestrane::KeyModifier> {
    size_t operator()(kestrane::KeyModifier m) const noexcept { return std::hash<int64_t>{}(m.rawValue); }
};

template <>
struct std::hash<kestrane::KeyCombo> {
    size_t operator()(const kestrane::KeyCombo& c) const noexcept;
};
