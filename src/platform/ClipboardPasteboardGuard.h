#pragma once
// The rule of the clipboard tools: a clipboard that carries a password
// manager's concealed or transient marker is never read, and no text over
// 64 KiB (UTF-8 bytes) is read or written.

#include <cstddef>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::platform::ClipboardPasteboardGuard {

inline constexpr size_t maxUTF8Bytes = 65536;

// The marker types as written, those of every platform and the Linux
// password-manager hint "x-kde-passwordManagerHint".
[[nodiscard]] const std::vector<std::string_view>& concealedTypes();
// The same, lower-cased (built once, thread-safe).
[[nodiscard]] const std::set<std::string, std::less<>>& loweredConcealedTypes();

// Throws CommanderError clipboardConcealedData ("Clipboard read refused:
// pasteboard contains concealed or transient credential data.") when any
// type, trimmed and lower-cased, is a concealed type.
void assertTypesSafe(const std::vector<std::string>& types);
// Throws CommanderError resourceCapExceeded ("Clipboard plain-text payload
// exceeds 64 KiB limit.") above maxUTF8Bytes; exactly 65536 bytes pass.
void assertPayloadSize(std::string_view text);
// The error assertPayloadSize throws, for readers that stop early.
[[nodiscard]] std::exception_ptr payloadTooLarge();

}  // namespace kestrane::platform::ClipboardPasteboardGuard
