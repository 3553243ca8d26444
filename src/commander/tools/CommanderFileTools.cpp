#include "commander/tools/CommanderFileTools.h"

#include <algorithm>

#include "commander/fs/FSMutationService.h"
#include "commander/fs/FSReadAndSearchService.h"
#include "commander/tools/CommanderMCPToolPack.h"
#include "core/CommanderContracts.h"
#include "core/ServiceError.h"
#include "governance/CommanderTicketGate.h"
#include "support/Base64.h"
#include "support/Json.h"
#include "support/Text.h"

namespace kestrane {

namespace {

using Pack = CommanderMCPToolPack;

Json success(std::string_view toolName, Json data) {
    return Json{{"ok", true}, {"command", std::string(toolName)}, {"data", std::move(data)}};
}

template <typename Summary>
Json mutationAnswer(std::string_view toolName, const FSMutationResult<Summary>& result) {
    if (result.approvalRequired()) return CommanderTicketGate::approvalRequiredPayload(result.ticket());
    return success(toolName, toJson(result.summary()));
}

template <typename Record>
Json jsonArray(const std::vector<Record>& records) {
    Json out = Json::array();
    for (const Record& record : records) out.push_back(toJson(record));
    return out;
}

}  // namespace

Json dispatchFileTool(const FSReadAndSearchService& reader, FSMutationService& writer, std::string_view toolName,
                      const Json& args, const std::string& sessionId, const std::optional<std::string>& ticketId) {
    namespace tool = CommanderToolNames;
    if (toolName == tool::fsRead) {
        const std::string path = Pack::requireString("path", args);
        const int64_t offset = std::max<int64_t>(Pack::optionalInt("offset", args).value_or(0), 0);
        const std::optional<int64_t> length = Pack::optionalInt("length", args);
        return success(toolName, toJson(reader.readFile(path, static_cast<uint64_t>(offset), length)));
    }
    if (toolName == tool::fsStat) {
        const std::string path = Pack::requireString("path", args);
        return success(toolName, toJson(reader.statPath(path)));
    }
    if (toolName == tool::fsList) {
        const std::string path = Pack::optionalString("path", args).value_or(".");
        const int64_t maxDepth = Pack::optionalInt("max_depth", args).value_or(3);
        const std::optional<std::string> glob = Pack::optionalString("glob", args);
        const FSListing listing = reader.listDirectory(path, maxDepth, glob);
        return success(toolName, Json{{"entries", jsonArray(listing.entries)}, {"truncated", listing.truncated}});
    }
    if (toolName == tool::fsSearch) {
        const std::string pattern = Pack::requireString("pattern", args);
        const std::string path = Pack::optionalString("path", args).value_or(".");
        const bool isRegex = Pack::optionalBool("is_regex", args).value_or(false);
        const int64_t maxResults = Pack::optionalInt("max_results", args).value_or(100);
        const FSSearchResult found = reader.searchFiles(path, pattern, isRegex, maxResults);
        return success(toolName, Json{{"matches", jsonArray(found.matches)},
                                      {"files_visited", found.filesVisited},
                                      {"truncated", found.truncated}});
    }
    if (toolName == tool::fsWrite) {
        const std::string path = Pack::requireString("path", args);
        const std::string content = Pack::requireString("content", args);
        const std::string encoding = Text::toLower(Pack::optionalString("encoding", args).value_or("utf-8"));
        std::string bytes = content;
        if (encoding == "base64") {
            std::optional<std::string> decoded = base64DecodeStrict(content);
            if (!decoded) throw ServiceError::invalidParameter("content", "Invalid Base64 content payload.");
            bytes = std::move(*decoded);
        }
        return mutationAnswer(toolName, writer.writeFile(path, bytes, sessionId, ticketId));
    }
    if (toolName == tool::fsEdit) {
        const std::string path = Pack::requireString("path", args);
        const std::string oldText = Pack::requireString("old_text", args);
        const std::string newText = Pack::requireString("new_text", args);
        const std::string expected = Pack::requireString("expected_sha256", args);
        const bool replaceAll = Pack::optionalBool("replace_all", args).value_or(false);
        return mutationAnswer(toolName,
                              writer.editFile(path, oldText, newText, expected, replaceAll, sessionId, ticketId));
    }
    throw ServiceError::unsupportedOperation(std::string(toolName), "'" + std::string(toolName) + "' is not a file tool.");
}

}  // namespace kestrane
