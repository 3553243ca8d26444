#pragma once
// The complete environment of every supervised child. A child never inherits
// the server's environment: it gets six fixed entries (PATH, HOME, TMPDIR,
// LANG, TERM, USER), three of which take their value from the server, plus
// the requested entries minus every key that could carry a credential,
// inject code into a loader or interpreter, or reach an authentication
// agent. A requested PATH is kept only when every entry is a clean absolute
// directory path.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/Environment.h"

namespace kestrane {

// The account's own facts, as the system's user database gives them.
struct AccountFacts {
    std::string homeDirectory;
    std::string userName;
};

namespace EnvScrubber {

using EnvMap = std::map<std::string, std::string>;

inline constexpr std::string_view defaultSafePath = "/usr/bin:/bin:/usr/sbin:/sbin";
inline constexpr std::string_view defaultLang = "C.UTF-8";
inline constexpr std::string_view defaultTerm = "xterm-256color";

// The real user's home directory and name from getpwuid_r; empty texts when
// the account has no entry.
[[nodiscard]] AccountFacts currentAccount();

// The six base entries from the server's HOME, TMPDIR and USER (each taken
// only when present, non-empty and free of byte 0; else the account's home,
// "/tmp" and the account's name), then every allowed requested entry.
// Never fails. `account` is asked only when a fallback is needed.
[[nodiscard]] EnvMap buildCleanEnvironment(const Environment& hostEnv, const EnvMap& extraEnv,
                                           const std::function<AccountFacts()>& account = currentAccount);

// Whether a requested key may reach a child.
[[nodiscard]] bool isKeyAllowed(std::string_view key);

// Whether a requested PATH value is a list of clean absolute paths.
[[nodiscard]] bool isSafePathOverride(std::string_view value);

}  // namespace EnvScrubber

}  // namespace kestrane
