#pragma once
// The clipboard seam over X11's CLIPBOARD selection.
//
// Reading asks the owner on a private connection of its own: TARGETS for the
// types (X11 has one list and no items), then UTF8_STRING, else
// "text/plain;charset=utf-8", else STRING (Latin-1, turned into UTF-8). No
// owner is the empty clipboard. An owner that does not answer within the
// reply timeout is a failed read (CommanderError resourceCapExceeded), never
// an empty clipboard. A text is read only up to the guard's limit: a larger
// one, incremental (INCR) or not, is refused with the guard's error.
//
// Writing hands the text to one owner thread with its own connection: it
// takes the selection and answers TARGETS, UTF8_STRING,
// "text/plain;charset=utf-8", STRING and TIMESTAMP until another client takes
// the selection over. Callers on any thread wait for it synchronously. When
// the back end is destroyed while it still owns the selection, the text is
// handed to a running clipboard manager (SAVE_TARGETS on CLIPBOARD_MANAGER);
// without one it leaves with the process, as X11 has it.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/CaptureBackend.h"

namespace kestrane::platform::linux_host {

class X11ClipboardBackend final : public ClipboardBackend {
  public:
    // Absent when the display cannot be opened.
    [[nodiscard]] static std::shared_ptr<X11ClipboardBackend> open(
        const std::string& displayName, std::chrono::milliseconds replyTimeout = std::chrono::seconds(1));
    ~X11ClipboardBackend() override;
    X11ClipboardBackend(const X11ClipboardBackend&) = delete;
    X11ClipboardBackend& operator=(const X11ClipboardBackend&) = delete;

    [[nodiscard]] std::vector<std::string> types() override;
    [[nodiscard]] std::optional<std::string> text() override;
    [[nodiscard]] bool clearAndSet(const std::string& text) override;

  private:
    struct Reader;
    struct Owner;
    X11ClipboardBackend(std::string displayName, std::chrono::milliseconds replyTimeout,
                        std::unique_ptr<Reader> reader);
    std::string displayName_;
    std::chrono::milliseconds replyTimeout_;
    std::unique_ptr<Reader> reader_;
    std::mutex ownerMutex_;
    std::unique_ptr<Owner> owner_;
};

// The UTF-8 form of a Latin-1 text, and the Latin-1 form of a UTF-8 text
// (characters beyond U+00FF and invalid bytes become "?").
[[nodiscard]] std::string latin1ToUtf8(std::string_view latin1);
[[nodiscard]] std::string utf8ToLatin1(std::string_view utf8);

}  // namespace kestrane::platform::linux_host
