#pragma once
// Reading a record a store keeps in a file. Every store decodes the bytes of
// its files through decodeStoredRecord, so a file that is empty, is not JSON,
// or holds JSON its record reader refuses always ends in the store's own
// error, never in the parser's exception.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "support/Files.h"
#include "support/Json.h"

namespace kestrane {

// The reason given for a stored file that does not decode: "<what> '<path>'
// cannot be read (<why>). <nextStep>". `why` is the parser's or the reader's
// own description ("it is empty" for an empty file); `nextStep` is the
// store's own "Next: …": what clears the file and what clearing it costs
// (every grant, the device key and every pairing, …), naming `kestrane
// cleanup` only where cleanup removes such a file.
[[nodiscard]] inline std::string storedRecordFailure(std::string_view what, std::string_view path,
                                                     std::string_view why, std::string_view nextStep) {
    std::string text(what);
    text += " '";
    text += path;
    text += "' cannot be read (";
    text += why;
    text += "). ";
    text += nextStep;
    return text;
}

// The reason given for a stored file above its store's bound on one record:
// "<what> '<path>' cannot be read (it is larger than <bound> bytes). Next: …".
[[nodiscard]] inline std::string storedRecordTooLarge(std::string_view what, std::string_view path,
                                                      uint64_t maxBytes, std::string_view nextStep) {
    return storedRecordFailure(what, path, "it is larger than " + std::to_string(maxBytes) + " bytes",
                               nextStep);
}

// A failure's own text without the JSON library's "[json.exception.<kind>.<id>] "
// prefix: "parse error at line 1, column 2: …" keeps its position.
[[nodiscard]] inline std::string withoutJsonLibraryPrefix(std::string_view why) {
    constexpr std::string_view kPrefix = "[json.exception.";
    if (why.substr(0, kPrefix.size()) == kPrefix) {
        if (const size_t close = why.find("] "); close != std::string_view::npos)
            why.remove_prefix(close + 2);
    }
    return std::string(why);
}

// The step that clears a failed write of a stored file in `directory`, by
// the errno of the write: a full disk or quota ("Next: free disk space on the
// file system that holds '<directory>', then retry."), a read-only file
// system ("Next: mount the file system that holds '<directory>' read-write
// (it is read-only now), then retry.": no mode of the folder helps there), a
// refused directory ("Next: make '<directory>' writable for this user, then
// retry."), anything else ("Next: check the disk that holds '<directory>',
// then retry.").
[[nodiscard]] inline std::string storageWriteNextStep(int error, std::string_view directory) {
    const std::string quoted = "'" + std::string(directory) + "'";
    switch (error) {
        case ENOSPC:
        case EDQUOT:
            return "Next: free disk space on the file system that holds " + quoted + ", then retry.";
        case EROFS:
            return "Next: mount the file system that holds " + quoted +
                   " read-write (it is read-only now), then retry.";
        case EACCES:
        case EPERM:
            return "Next: make " + quoted + " writable for this user, then retry.";
        default:
            return "Next: check the disk that holds " + quoted + ", then retry.";
    }
}

// A write refused by the disk rather than by the file: full, over quota,
// read-only or not writable. The stores answer these with their storage-I/O
// error, never with their integrity or directory-check texts.
[[nodiscard]] inline bool isStorageWriteError(int error) {
    return error == ENOSPC || error == EDQUOT || error == EROFS || error == EACCES || error == EPERM ||
           error == EIO;
}

// "Unable to write <what> '<path>' (<strerror>, errno <n>). Next: …" for a
// store's storage-I/O error; the file on disk is the one from before.
[[nodiscard]] inline std::string storageWriteFailure(std::string_view what, std::string_view path,
                                                     std::string_view directory, int error) {
    const std::string text = errnoDescription(error);
    std::string out = "Unable to write ";
    out += what;
    out += " '";
    out += path;
    out += "' (";
    out += text;
    out += ", errno ";
    out += std::to_string(error);
    out += "). ";
    out += storageWriteNextStep(error, directory);
    return out;
}

// The reason for a lock file this user could not open when the file itself
// is the cause: it is there, a regular file, and the open failed with EACCES
// or EPERM (what a lock file left by another user's run, root's under sudo
// included, gives). "Unable to open <what> '<path>' (<strerror>, errno <n>):
// it is owned by UID <owner> with mode <mode>, which this user (UID <uid>)
// cannot open. Next: make sure no kestrane process of this user or of root is
// running, then remove '<path>' and retry; a lock file holds no data, so
// removing it loses nothing." Nullopt otherwise (no such file, a disk or a
// folder that refuses): the caller's own text and step for those stand.
// The folder is this user's, so this user can remove the file.
[[nodiscard]] inline std::optional<std::string> unopenableLockFileFailure(std::string_view what,
                                                                         const std::string& path, int error) {
    if (error != EACCES && error != EPERM) return std::nullopt;
    const std::optional<struct stat> st = lstatPath(path);
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st->st_mode & 07777));
    const std::string quoted = "'" + path + "'";
    return "Unable to open " + std::string(what) + " " + quoted + " (" + errnoDescription(error) + ", errno " +
           std::to_string(error) + "): it is owned by UID " + std::to_string(st->st_uid) + " with mode " + mode +
           ", which this user (UID " + std::to_string(::getuid()) +
           ") cannot open. Next: make sure no kestrane process of this user or of root is running, then remove " +
           quoted + " and retry; a lock file holds no data, so removing it loses nothing.";
}

// Parses `bytes` and hands the JSON to `decode`. Any failure of the two (an
// empty file, a syntax error, a missing or mistyped member, a value out of
// range) calls `refuse(why)`, which throws the store's own error; `why` is
// the failure's own text. Other exceptions (memory, I/O) pass unchanged.
template <typename Decode, typename Refuse>
auto decodeStoredRecord(std::string_view bytes, Decode&& decode, Refuse&& refuse)
    -> decltype(decode(std::declval<const Json&>())) {
    std::string why;
    if (bytes.empty()) {
        why = "it is empty";
    } else {
        try {
            const Json json = parseJson(bytes);
            return std::forward<Decode>(decode)(json);
        } catch (const JsonParseError& error) {
            why = withoutJsonLibraryPrefix(error.what());
        } catch (const Json::exception& error) {
            why = withoutJsonLibraryPrefix(error.what());
        } catch (const std::logic_error& error) {
            // std::invalid_argument from the record readers, std::out_of_range
            // and std::domain_error from number conversions.
            why = withoutJsonLibraryPrefix(error.what());
        }
    }
    std::forward<Refuse>(refuse)(why);
    throw std::logic_error("decodeStoredRecord: refuse returned");
}

}  // namespace kestrane
