#pragma once
// The six file tools of the commander pack (fs_read, fs_stat, fs_list,
// fs_search, fs_write, fs_edit): each reads its arguments with the pack's
// readers, in order, applies its defaults, calls one service operation and
// answers {"ok": true, "command": <tool>, "data": ...}, or the ticket gate's
// approval-required payload for a write or edit that waits for a person.
// The frame (switches, filter, session and ticket ids) has run already.
//
// Throws ServiceError missingArgument for a required argument that is absent
// or not a string, ServiceError invalidParameter for fs_write content that is
// not strict Base64, and the services' errors unchanged.

#include <optional>
#include <string>
#include <string_view>

#include "support/JsonFwd.h"

namespace kestrane {

class FSReadAndSearchService;
class FSMutationService;

[[nodiscard]] Json dispatchFileTool(const FSReadAndSearchService& reader, FSMutationService& writer,
                                    std::string_view toolName, const Json& args, const std::string& sessionId,
                                    const std::optional<std::string>& ticketId);

}  // namespace kestrane
