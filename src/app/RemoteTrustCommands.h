#pragma once
// `pair`, `token`, `approve-signed` and `resume`: the operator commands that
// manage this machine's paired operator keys, issue scoped session tokens,
// apply an operator's signed approval and lift a disconnect pause. They work
// on the stores in the per-user runtime directory of the invocation's uid and
// environment, with its clock. Argument errors print INVALID_ARGUMENTS and
// return 2; store, token and verification errors are thrown for the router to
// report.

#include <cstdint>

#include "app/OperatorContext.h"

namespace kestrane::RemoteCommands {

// pair (--pubkey <key> [--label <name>] [--operator-id <id>] | --list | --revoke <id>).
// Every mode first opens the store and creates the device identity.
int32_t runPair(const OperatorInvocation& call);

// token --operator <id> [--profile <p>] [--ttl <s>] [--max-turns <n>] [--extended-ttl].
int32_t runToken(const OperatorInvocation& call);

// approve-signed <ticketId> --operator <id> --nonce <hex> --signature <base64> [--device <id>].
// Prints "ok", "ticketId", "status" and "approvedBy" ("" when none). An audit
// log that cannot be opened leaves the audit event out.
int32_t runApproveSigned(const OperatorInvocation& call);

// resume [--operator <id>] ("local_operator" by default): lifts the disconnect
// pause of every coordinator of this user (the latch file in the runtime
// directory). Succeeds also when nothing was paused.
int32_t runResume(const OperatorInvocation& call);

}  // namespace kestrane::RemoteCommands
