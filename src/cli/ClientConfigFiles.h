#pragma once
// Helpers for writing the AI clients' configuration files, shared by the
// command line and the setup app. The files are the user's own: they are read
// through symbolic links with readFileIfPresent and replaced whole with
// atomicReplace (src/support/Files.h) at mode 0600, because they hold other
// servers' keys and our remote token.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/JsonFwd.h"

namespace kestrane::ClientConfigFiles {

// Copies `content` into `backupDir` (created 0700 with its parents when
// missing) as "<stem>-<seconds>.bak", or "<stem>-<seconds>-<n>.bak" with the
// first n from 1 whose name is free: an existing backup is never replaced.
// The file is created 0600 with O_EXCL before its first byte and fsync'ed.
// Returns the backup's path, or nullopt when no backup could be written (a
// partial one is removed); never throws for a file-system failure.
[[nodiscard]] std::optional<std::string> writeBackup(const std::string& backupDir, std::string_view stem,
                                                     int64_t seconds, std::string_view content);

// The file that writing `path` replaces: the final target of a symbolic link
// (a dotfiles link stays a link and its target gets the new text, written in
// the target's own folder), else `path` itself.
[[nodiscard]] std::string writeTarget(const std::string& path);

// The 1-based line that a JSON parser's message names ("... at line N, ..."),
// or nullopt when it names none.
[[nodiscard]] std::optional<size_t> jsonErrorLine(std::string_view parserMessage);

// `document` in the writer's pretty form (sorted keys, `"key" : value`, "\/")
// and one final line feed: the text of a JSON client file.
[[nodiscard]] std::string jsonFileText(const Json& document);

}  // namespace kestrane::ClientConfigFiles
