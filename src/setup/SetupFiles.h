#pragma once
// The setup app's whole-file write over the house's atomic replace.

#include <string>
#include <string_view>

namespace kestrane::setup {

// Replaces `path` with `data` through a temporary and a rename (atomicReplace):
// an existing file's permission bits carry over to the new one, a new file is
// 0600. Throws SystemError; no temporary is left behind.
void writeFileKeepingMode(const std::string& path, std::string_view data);

}  // namespace kestrane::setup
