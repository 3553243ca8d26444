#pragma once
// The answers of the jailed file tools. Plain values; their JSON mapping
// (camelCase keys equal to the field names, absent optionals omitted) lives in
// FSRecordsJson.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/ApprovalTicket.h"
#include "support/JsonFwd.h"

namespace kestrane {

struct FSReadOutput {
    std::string path;      // canonical real path of the file
    std::string encoding;  // "utf-8" or "base64"
    std::string content;   // the text, or the standard Base64 of the bytes
    int64_t byteLength = 0;
    uint64_t totalFileSize = 0;
    bool truncated = false;  // offset + byteLength < totalFileSize
    std::string sha256;

    friend bool operator==(const FSReadOutput&, const FSReadOutput&) = default;
};

struct FSStatOutput {
    std::string path;
    bool isDirectory = false;
    uint64_t sizeBytes = 0;
    double modifiedAt = 0;
    std::string posixPermissions;  // "%04o" of mode & 07777
    std::optional<std::string> sha256;  // files of at most 4 MiB only

    friend bool operator==(const FSStatOutput&, const FSStatOutput&) = default;
};

struct FSListEntry {
    std::string relativePath;  // relative to the allow-root, not to the listed directory
    bool isDirectory = false;
    uint64_t sizeBytes = 0;  // 0 for a directory

    friend bool operator==(const FSListEntry&, const FSListEntry&) = default;
};

struct FSListing {
    std::vector<FSListEntry> entries;
    bool truncated = false;
};

struct FSSearchMatch {
    std::string relativePath;
    int64_t lineNumber = 0;  // from 1
    std::string linePreview;  // at most 240 grapheme clusters, no line end

    friend bool operator==(const FSSearchMatch&, const FSSearchMatch&) = default;
};

struct FSSearchResult {
    std::vector<FSSearchMatch> matches;
    int64_t filesVisited = 0;
    bool truncated = false;
};

struct FSWriteSummary {
    std::string path;  // real path of the parent + "/" + the name
    int64_t byteCount = 0;
    std::string sha256;
    bool created = false;  // nothing existed at the target before the write

    friend bool operator==(const FSWriteSummary&, const FSWriteSummary&) = default;
};

struct FSEditSummary {
    std::string path;
    std::string oldSha256;
    std::string newSha256;
    int64_t byteCount = 0;
    int64_t replacements = 0;

    friend bool operator==(const FSEditSummary&, const FSEditSummary&) = default;
};

// A mutation either waits for a person (the pending ticket; nothing was
// written) or happened (its summary).
template <typename Summary>
struct FSMutationResult {
    std::variant<ApprovalTicket, Summary> value;

    [[nodiscard]] bool approvalRequired() const { return value.index() == 0; }
    [[nodiscard]] const ApprovalTicket& ticket() const { return std::get<0>(value); }
    [[nodiscard]] const Summary& summary() const { return std::get<1>(value); }
};

[[nodiscard]] Json toJson(const FSReadOutput& output);
[[nodiscard]] Json toJson(const FSStatOutput& output);
[[nodiscard]] Json toJson(const FSListEntry& entry);
[[nodiscard]] Json toJson(const FSSearchMatch& match);
[[nodiscard]] Json toJson(const FSWriteSummary& summary);
[[nodiscard]] Json toJson(const FSEditSummary& summary);

}  // namespace kestrane
