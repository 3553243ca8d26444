#pragma once
// Decides from path text alone whether a path names a credential or secret
// file that the commander tools must never read, list, stat, search, write or
// edit, whatever the allow-roots permit. Never touches the file system.
//
// Every segment is matched twice, once composed (NFC) and once decomposed
// (NFD), each lower-cased by the root locale's full rules, so a name typed in
// either normalization form and in any letter case is caught.

#include <string_view>

namespace kestrane::SecretFileDenylist {

// True when the path holds a NUL byte, when its segments match a table, or
// when it holds a backslash and its variant with every "\" made "/" matches.
// Never throws.
[[nodiscard]] bool isDenied(std::string_view path);

// Throws CommanderError fsSecretDenylist (default reason) when isDenied holds.
void assertAllowed(std::string_view path);

}  // namespace kestrane::SecretFileDenylist
