#pragma once
// The product's fixed identity and the rules that locate the per-user
// directories. Environment variables are read at every call through the
// injected environment (the process environment by default).

#include "support/Environment.h"
#include "support/JsonFwd.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrane::KestraneIdentity {

inline constexpr std::string_view displayName = "Orvanto Kestrane";
inline constexpr std::string_view packageId = "orvanto-kestrane";
inline constexpr std::string_view version = "1.3.0";
inline constexpr std::string_view command = "kestrane";
inline constexpr std::string_view appId = "com.orvanto.kestrane";
inline constexpr std::string_view page = "https://orvanto.example/kestrane";
inline constexpr std::string_view handshake = "orvanto-kestrane 1.3.0";
inline constexpr double expiryWindow = 900.0;

// The locks held around whole-file writes: of the device identity store and
// of the nonce cache in the runtime directory's "remote", and of the local
// app broker (for its whole life) in the configuration directory. `cleanup`
// holds them while it removes the temporaries of killed writes.
inline constexpr std::string_view remoteIdentityLockFileName = ".remote.lock";
inline constexpr std::string_view usedNoncesLockFileName = ".used-nonces.lock";
inline constexpr std::string_view localAppBrokerLockFileName = "local-app-broker.lock";

// "orvanto-kestrane-" + uid in decimal.
[[nodiscard]] std::string storageDirectoryName(uint32_t uid);
// The runtime storage directory: TMPDIR verbatim when present (even empty;
// relative resolved against the current directory), else "/tmp", joined to
// storageDirectoryName by exactly one "/". Neither created nor checked.
[[nodiscard]] std::string storageDirectoryURL(uint32_t uid,
                                              const Environment& env = ProcessEnvironment::instance());
// The home directory of the real user id's account (getpwuid_r), "" when unknown.
[[nodiscard]] std::string accountHomeDirectory();
// HOME trimmed, else the account's home directory; trailing slashes stripped.
[[nodiscard]] std::string resolvedHomeDirectoryPath(const Environment& env = ProcessEnvironment::instance());
// Expands a leading "~", "~/" or "~\" after trimming white space and line breaks.
[[nodiscard]] std::string expandUserPath(std::string_view path,
                                         const Environment& env = ProcessEnvironment::instance());
// KESTRANE_CONFIG_DIR (trimmed, tilde-expanded, made absolute) or
// <home>/.orvanto/kestrane.
[[nodiscard]] std::string persistentConfigDirectoryURL(const Environment& env = ProcessEnvironment::instance());
[[nodiscard]] std::string approveInstruction(std::string_view ticketId);
// NO_COLOR present with at least one character.
[[nodiscard]] bool isNoColorEnabled(const Environment& env = ProcessEnvironment::instance());
// The two icon maps (light, dark) of the initialize answer.
[[nodiscard]] Json serverIcons();

}  // namespace kestrane::KestraneIdentity
