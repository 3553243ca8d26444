// The grants ledger. Grants and envelope are signed with the ledger's own key
// before the file is written, so the checks after the signature (grant
// fields, scopes, targets, expiry, the queries) run on whatever the input
// holds; a grant the reader refuses leaves the input unsigned. Then the
// ledger answers its queries and revokes everything.

#include <vector>

#include "FuzzSupport.h"
#include "RecordRoundTrip.h"
#include "governance/PermissionGrant.h"
#include "governance/PermissionGrantLedger.h"
#include "support/Environment.h"
#include "support/Time.h"

using namespace kestrane;

namespace {

const std::string kKey(32, 'k');

// The input with every grant's record MAC and the envelope MAC made with the
// key; the input unchanged when it has no grant list or a grant is refused.
std::string signedLedger(std::string_view text) {
    Json json;
    try {
        json = parseJson(text);
    } catch (const JsonParseError&) {
        return std::string(text);
    }
    if (!json.is_object() || !json.contains("grants") || !json["grants"].is_array()) return std::string(text);
    std::vector<PermissionGrant> grants;
    for (Json& entry : json["grants"]) {
        try {
            PermissionGrant grant = permissionGrantFromJson(entry);
            grant.recordHmacSha256 = PermissionGrantLedger::hmacSHA256Hex(grant.canonicalSigningString(), kKey);
            entry["recordHmacSha256"] = grant.recordHmacSha256;
            grants.push_back(std::move(grant));
        } catch (const std::invalid_argument&) {
            return std::string(text);
        }
    }
    json["ledgerHmacSha256"] = PermissionGrantLedger::computeLedgerMac(grants, kKey);
    try {
        return writeJson(json, JsonStyle::pretty);
    } catch (const JsonWriteError&) {
        return std::string(text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    fuzz::checkRecordReader(text, [](const Json& json) { return permissionGrantFromJson(json); }, "grant");

    const std::string dir = fuzz::freshDirectory("grants");
    ManualClock clock(1'750'000'000.0);
    MapEnvironment environment;
    environment.set("HOME", dir);
    fuzz::writeFile(dir + "/ledger.key", kKey);
    fuzz::writeFile(dir + "/grants.json", signedLedger(text));
    try {
        PermissionGrantLedger ledger(dir, clock, environment);
        const double now = clock.now();
        (void)ledger.listAllGrants(true, now);
        (void)ledger.activeWorkspaceRoots(now);
        (void)ledger.hasActiveScopedWriteGrant("~/project/file.txt", now);
        (void)ledger.hasActiveCommandGrant("/usr/bin/git", {"status", "--short"}, now);
        (void)ledger.hasActiveSimpleScope(PermissionGrantScope::clipboard, "*");
        (void)ledger.revokeAll(now);
        (void)ledger.listAllGrants(false, now);
    } catch (const PermissionGrantError&) {
    }
    return 0;
}
