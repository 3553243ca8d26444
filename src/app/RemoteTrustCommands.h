#pragma once
// `pair` and `token`: the operator commands that manage this machine's paired
// operator keys and issue scoped session tokens. Both work on the device
// identity store in the per-user runtime directory of the invocation's uid
// and environment. Argument errors print INVALID_ARGUMENTS and return 2;
// store and token errors are thrown for the router to report.

#include <cstdint>

#include "app/OperatorContext.h"

namespace kestrane::RemoteCommands {

// pair (--pubkey <key> [--label <name>] [--operator-id <id>] | --list | --revoke <id>).
// Every mode first opens the store and creates the device identity.
int32_t runPair(const OperatorInvocation& call);

// token --operator <id> [--profile <p>] [--ttl <s>] [--max-turns <n>] [--extended-ttl].
int32_t runToken(const OperatorInvocation& call);

}  // namespace kestrane::RemoteCommands
