#pragma once
// Recognises targets that are this program itself: its own process, its
// approval window, and any application that carries the product's application
// id or package id (or, without a bundle id, one of the product's names). The
// agent must never drive the program that supervises it.
//
// Stateless; every function is a pure read and safe on any thread. The
// assertions throw RemoteError::selfTargetForbidden() (a remote-layer error,
// not a ServiceError: callers let it pass upwards unchanged).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/DesktopModel.h"
#include "core/ElementLocator.h"

namespace kestrane::SelfTargetGuard {

// This program's helper processes (the approval window's panel): their pids
// count as this program's own wherever selfPid does. A process is registered
// while it runs and unregistered once reaped, before its pid can be reused.
// Process-wide, like the program's own pid; thread-safe.
void registerHelperProcess(int32_t pid);
void unregisterHelperProcess(int32_t pid);
[[nodiscard]] bool isHelperProcess(int32_t pid);

// The bundle ids that are always refused, lower-case.
[[nodiscard]] const std::set<std::string, std::less<>>& protectedBundleIds();

// Process id equal to selfPid or a helper's, or a bundle id that (trimmed, lower-cased) is
// protected. Names are never consulted here.
[[nodiscard]] bool isSelfTarget(int32_t pid, const std::optional<std::string>& bundleId, int32_t selfPid);
[[nodiscard]] bool isSelfTarget(const ElementLocator& locator, int32_t selfPid);
// As above; an application without a bundle id is also refused when its
// normalised name is one of the product's names.
[[nodiscard]] bool isSelfTarget(const ResolvedApp& app, int32_t selfPid);

void assertNotSelfTarget(int32_t pid, const std::optional<std::string>& bundleId, int32_t selfPid);
void assertNotSelfTarget(const ElementLocator& locator, int32_t selfPid);
void assertNotSelfTarget(const ResolvedApp& app, int32_t selfPid);

}  // namespace kestrane::SelfTargetGuard
