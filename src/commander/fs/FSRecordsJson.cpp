#include "commander/fs/FSRecords.h"
#include "support/Json.h"

namespace kestrane {

Json toJson(const FSReadOutput& output) {
    return Json{{"path", output.path},
                {"encoding", output.encoding},
                {"content", output.content},
                {"byteLength", output.byteLength},
                {"totalFileSize", output.totalFileSize},
                {"truncated", output.truncated},
                {"sha256", output.sha256}};
}

Json toJson(const FSStatOutput& output) {
    Json out{{"path", output.path},
             {"isDirectory", output.isDirectory},
             {"sizeBytes", output.sizeBytes},
             {"modifiedAt", output.modifiedAt},
             {"posixPermissions", output.posixPermissions}};
    if (output.sha256) out["sha256"] = *output.sha256;
    return out;
}

Json toJson(const FSListEntry& entry) {
    return Json{{"relativePath", entry.relativePath}, {"isDirectory", entry.isDirectory}, {"sizeBytes", entry.sizeBytes}};
}

Json toJson(const FSSearchMatch& match) {
    return Json{{"relativePath", match.relativePath}, {"lineNumber", match.lineNumber}, {"linePreview", match.linePreview}};
}

Json toJson(const FSWriteSummary& summary) {
    return Json{{"path", summary.path}, {"byteCount", summary.byteCount}, {"sha256", summary.sha256}, {"created", summary.created}};
}

Json toJson(const FSEditSummary& summary) {
    return Json{{"path", summary.path},
                {"oldSha256", summary.oldSha256},
                {"newSha256", summary.newSha256},
                {"byteCount", summary.byteCount},
                {"replacements", summary.replacements}};
}

}  // namespace kestrane
