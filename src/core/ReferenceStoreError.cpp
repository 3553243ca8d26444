#include "core/ReferenceStoreError.h"

#include <array>
#include <cstdio>
#include <limits>

#include "core/CaseEnvelopeJson.h"
#include "core/JsonDecoding.h"
#include "support/Numbers.h"

namespace kestrane {

namespace {

using Kind = ReferenceStoreError::Kind;

struct CaseInfo {
    Kind kind;
    std::string_view name;
};

constexpr std::array<CaseInfo, ReferenceStoreError::kKindCount> kCases{{
    {Kind::invalidSessionId, "invalidSessionId"},
    {Kind::insecureDirectoryOwner, "insecureDirectoryOwner"},
    {Kind::insecureDirectoryPermissions, "insecureDirectoryPermissions"},
    {Kind::insecureDirectoryType, "insecureDirectoryType"},
    {Kind::insecureFileOwner, "insecureFileOwner"},
    {Kind::insecureFilePermissions, "insecureFilePermissions"},
    {Kind::insecureFileType, "insecureFileType"},
    {Kind::sessionExpired, "sessionExpired"},
    {Kind::sessionNotFound, "sessionNotFound"},
    {Kind::locatorExpired, "locatorExpired"},
    {Kind::locatorNotFound, "locatorNotFound"},
    {Kind::capacityExceeded, "capacityExceeded"},
    {Kind::storageIOError, "storageIOError"},
    {Kind::serializationError, "serializationError"},
}};

const CaseInfo& info(Kind kind) {
    return kCases[static_cast<size_t>(kind)];
}

// The table row of the case named `name`, or nullptr.
const CaseInfo* caseInfoNamed(std::string_view name) {
    for (const CaseInfo& c : kCases) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

std::string octalMode(const char* format, uint16_t mode) {
    char buf[96];
    std::snprintf(buf, sizeof buf, format, static_cast<unsigned>(mode));
    return buf;
}

}  // namespace

std::string_view toString(Kind kind) {
    return info(kind).name;
}

ReferenceStoreError ReferenceStoreError::finish(ReferenceStoreError error) {
    error.what_ = error.description();
    return error;
}

ReferenceStoreError ReferenceStoreError::invalidSessionId(std::string sessionId, std::string reason) {
    ReferenceStoreError e(Kind::invalidSessionId);
    e.sessionId = std::move(sessionId);
    e.reason = std::move(reason);
    return finish(std::move(e));
}

ReferenceStoreError ReferenceStoreError::insecureDirectoryOwner(uint32_t expectedUid, uint32_t actualUid) {
    ReferenceStoreError e(Kind::insecureDirectoryOwner);
    e.expectedUid = expectedUid;
    e.actualUid = actualUid;
    return finish(std::move(e));
}

ReferenceStoreError ReferenceStoreError::insecureDirectoryPermissions(uint16_t mode) {
    ReferenceStoreError e(Kind::insecureDirectoryPermissions);
    e.mode = mode;
    return finish(std::move(e));
}

ReferenceStoreError ReferenceStoreError::insecureDirectoryType(std::string reason) {
    ReferenceStoreError e(Kind::insecureDirectoryType);
    e.reason = std::move(reason);
    return finish(std::move(e));
}

ReferenceStoreError ReferenceStoreError::insecureFileOwner(uint32_t expectedUid, uint32_t actualUid) {
    ReferenceStoreError e(Kind::insecureFileOwner);
    e.expectedUid = expectedUid;
    e.actualUid = actualUid;
    return finish(std::move(e));
}

ReferenceStoreError ReferenceStoreError::insecureFilePermissions(uint16_t mode) {
    ReferenceStoreError e(Kind::insecureFilePermissions);
    e.mode = mode;
    return finish(std::move(e));
}

ReferenceStoreError ReferenceStoreError::insecureFileType(std::string reason) {
    ReferenceStoreError e(Kind::insecureFileType);
    e.reason = std::move(reason);
    return finish(std::move(e));
}

ReferenceStoreError ReferenceStoreError::sessionExpired(std::string sessionId, double expiredAt) {
    ReferenceStoreError e(Kind::sessionExpired);
    e.sessionId = std::move(sessionId);
    e.expiredAt = expiredAt;
    return finish(std::move(e));
}

ReferenceStoreError ReferenceStoreError::sessionNotFound(std::string sessionId) {
    ReferenceStoreError e(Kind::sessionNotFound);
    e.sessionId = std::move(sessionId);
    return finish(std::move(e));
}

ReferenceStoreError ReferenceStoreError::locatorExpired(std::string refId, double expiredAt) {
    ReferenceStoreError e(Kind::locatorExpired);
    e.refId = std::move(refId);
    e.expiredAt = expiredAt;
    return finish(std::move(e));
}

ReferenceStoreError ReferenceStoreError::locatorNotFound(std::string refId,
                                                         std::optional<std::string> sessionId) {
    ReferenceStoreError e(Kind::locatorNotFound);
    e.refId = std::move(refId);
    e.locatorSessionId = std::move(sessionId);
    return finish(std::move(e));
}

ReferenceStoreError ReferenceStoreError::capacityExceeded(int64_t maxAllowed, int64_t requested) {
    ReferenceStoreError e(Kind::capacityExceeded);
    e.maxAllowed = maxAllowed;
    e.requested = requested;
    return finish(std::move(e));
}

ReferenceStoreError ReferenceStoreError::storageIOError(std::string reason) {
    ReferenceStoreError e(Kind::storageIOError);
    e.reason = std::move(reason);
    return finish(std::move(e));
}

ReferenceStoreError ReferenceStoreError::serializationError(std::string reason) {
    ReferenceStoreError e(Kind::serializationError);
    e.reason = std::move(reason);
    return finish(std::move(e));
}

std::string_view ReferenceStoreError::caseName() const {
    return info(kind).name;
}

std::string ReferenceStoreError::description() const {
    switch (kind) {
        case Kind::invalidSessionId:
            return "Invalid session ID '" + sessionId + "': " + reason;
        case Kind::insecureDirectoryOwner:
            return "Insecure storage directory: expected UID " + std::to_string(expectedUid) + ", got " +
                   std::to_string(actualUid) + ".";
        case Kind::insecureDirectoryPermissions:
            return octalMode("Insecure storage directory permissions: 0o%04o (expected 0700).", mode);
        case Kind::insecureDirectoryType:
            return "Insecure storage directory: " + reason;
        case Kind::insecureFileOwner:
            return "Insecure session file: expected UID " + std::to_string(expectedUid) + ", got " +
                   std::to_string(actualUid) + ".";
        case Kind::insecureFilePermissions:
            return octalMode("Insecure session file permissions: 0o%04o (expected 0600).", mode);
        case Kind::insecureFileType:
            return "Insecure session file: " + reason;
        case Kind::sessionExpired:
            return "Session '" + sessionId + "' expired at " + formatMessageNumber(expiredAt) +
                   ". Sessions last 15 minutes. Capture a fresh snapshot, then retry.";
        case Kind::sessionNotFound:
            return "Session '" + sessionId + "' not found. Capture a snapshot in that session, then retry.";
        case Kind::locatorExpired:
            return "Locator '" + refId + "' expired at " + formatMessageNumber(expiredAt) +
                   ". Locators last 15 minutes, the same window as approval tickets. Capture a fresh snapshot, "
                   "then retry.";
        case Kind::locatorNotFound:
            return "Locator '" + refId + "' not found in session '" + locatorSessionId.value_or("default") +
                   "'. Capture a fresh snapshot, then retry.";
        case Kind::capacityExceeded:
            return "Session locator capacity exceeded: max " + std::to_string(maxAllowed) + ", requested " +
                   std::to_string(requested) + ".";
        case Kind::storageIOError:
            return "Storage I/O error: " + reason;
        case Kind::serializationError:
            return "Session serialization failed: " + reason;
    }
    return reason;
}

bool operator==(const ReferenceStoreError& a, const ReferenceStoreError& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Kind::invalidSessionId:
            return a.sessionId == b.sessionId && a.reason == b.reason;
        case Kind::insecureDirectoryOwner:
        case Kind::insecureFileOwner:
            return a.expectedUid == b.expectedUid && a.actualUid == b.actualUid;
        case Kind::insecureDirectoryPermissions:
        case Kind::insecureFilePermissions:
            return a.mode == b.mode;
        case Kind::insecureDirectoryType:
        case Kind::insecureFileType:
        case Kind::storageIOError:
        case Kind::serializationError:
            return a.reason == b.reason;
        case Kind::sessionExpired:
            return a.sessionId == b.sessionId && a.expiredAt == b.expiredAt;
        case Kind::sessionNotFound:
            return a.sessionId == b.sessionId;
        case Kind::locatorExpired:
            return a.refId == b.refId && a.expiredAt == b.expiredAt;
        case Kind::locatorNotFound:
            return a.refId == b.refId && a.locatorSessionId == b.locatorSessionId;
        case Kind::capacityExceeded:
            return a.maxAllowed == b.maxAllowed && a.requested == b.requested;
    }
    return false;
}

// ---- JSON ----

Json toJson(const ReferenceStoreError& e) {
    Json p = Json::object();
    switch (e.kind) {
        case Kind::invalidSessionId:
            p["_0"] = e.sessionId;
            p["reason"] = e.reason;
            break;
        case Kind::insecureDirectoryOwner:
        case Kind::insecureFileOwner:
            p["expectedUid"] = e.expectedUid;
            p["actualUid"] = e.actualUid;
            break;
        case Kind::insecureDirectoryPermissions:
        case Kind::insecureFilePermissions:
            p["mode"] = e.mode;
            break;
        case Kind::insecureDirectoryType:
        case Kind::insecureFileType:
        case Kind::storageIOError:
        case Kind::serializationError:
            p["reason"] = e.reason;
            break;
        case Kind::sessionExpired:
            p["sessionId"] = e.sessionId;
            p["expiredAt"] = e.expiredAt;
            break;
        case Kind::sessionNotFound:
            p["sessionId"] = e.sessionId;
            break;
        case Kind::locatorExpired:
            p["refId"] = e.refId;
            p["expiredAt"] = e.expiredAt;
            break;
        case Kind::locatorNotFound:
            p["refId"] = e.refId;
            jsonwrite::putOptional(p, "sessionId", e.locatorSessionId);
            break;
        case Kind::capacityExceeded:
            p["maxAllowed"] = e.maxAllowed;
            p["requested"] = e.requested;
            break;
    }
    return wrapCase(e.caseName(), std::move(p));
}

ReferenceStoreError referenceStoreErrorFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "ReferenceStoreError");
    const auto member = findSingleCase(json, caseInfoNamed);
    if (!member) throw JsonDecodeError(JsonDecodeError::Kind::typeMismatch, {}, kCaseKeyCountMessage);
    const CaseInfo* found = member->found;
    const Json& p = requireObject(*member->payload, found->name);
    ReferenceStoreError e(found->kind);
    auto uid = [&p](std::string_view key) {
        return static_cast<uint32_t>(
            asUnsigned(requiredMember(p, key), key, std::numeric_limits<uint32_t>::max()));
    };
    switch (e.kind) {
        case Kind::invalidSessionId:
            e.sessionId = readString(p, "_0");
            e.reason = readString(p, "reason");
            break;
        case Kind::insecureDirectoryOwner:
        case Kind::insecureFileOwner:
            e.expectedUid = uid("expectedUid");
            e.actualUid = uid("actualUid");
            break;
        case Kind::insecureDirectoryPermissions:
        case Kind::insecureFilePermissions:
            e.mode = static_cast<uint16_t>(
                asUnsigned(requiredMember(p, "mode"), "mode", std::numeric_limits<uint16_t>::max()));
            break;
        case Kind::insecureDirectoryType:
        case Kind::insecureFileType:
        case Kind::storageIOError:
        case Kind::serializationError:
            e.reason = readString(p, "reason");
            break;
        case Kind::sessionExpired:
            e.sessionId = readString(p, "sessionId");
            e.expiredAt = readDouble(p, "expiredAt");
            break;
        case Kind::sessionNotFound:
            e.sessionId = readString(p, "sessionId");
            break;
        case Kind::locatorExpired:
            e.refId = readString(p, "refId");
            e.expiredAt = readDouble(p, "expiredAt");
            break;
        case Kind::locatorNotFound:
            e.refId = readString(p, "refId");
            e.locatorSessionId = readOptionalString(p, "sessionId");
            break;
        case Kind::capacityExceeded:
            e.maxAllowed = readInt64(p, "maxAllowed");
            e.requested = readInt64(p, "requested");
            break;
    }
    return ReferenceStoreError::finish(std::move(e));
}

}  // namespace kestrane
