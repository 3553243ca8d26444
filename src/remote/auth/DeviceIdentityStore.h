#pragma once
// This machine's remote identity and the operators it trusts.
//
// One private directory ("remote" in the per-user runtime directory unless a
// caller names another, mode 0700) holds:
//   "device_identity.json"  the Ed25519 key pair and the device id (pretty,
//                           sorted keys: createdAt, deviceId,
//                           privateKeyBase64, publicKeyBase64)
//   "token_secret.key"      exactly 32 raw random bytes that sign session tokens
//   "paired_operators.json" a pretty JSON array of PairedOperatorRecord, in
//                           pairing order
//   ".remote.lock"          the lock file
// Every file is 0600, a regular file and the user's own; reads refuse links,
// foreign owners and group or other permission bits, checked on the path and
// again on the opened descriptor; writes go through a temporary file and
// rename.
//
// What the store read last is kept: each file with what the descriptor it was
// read through showed (device, inode, size, modification and change times to
// the nanosecond, mode, owner), and the private directory with its device,
// inode, owner and mode after its full check. A read operation answers from
// what it kept only when an lstat of the directory and of every file it
// needs still shows exactly that; anything else (a file replaced, edited,
// removed, re-permissioned or linked, the directory swapped or loosened) runs
// the full checks and reads under the lock as before. Writers replace these
// files through rename (a new inode) or edit them in place (new times), so a
// pairing, a revocation or a new secret from another process or another store
// is seen by the very next operation. A kept answer is the answer the full
// read of the same bytes gave; the runtime directory's ancestor walk runs
// with every full read and is not repeated while the private directory
// itself is unchanged.
//
// Threads and processes: every public operation holds the store's mutex;
// each one that reads or writes files first takes an exclusive flock on
// ".remote.lock" (a descriptor of its own, so threads exclude each other
// too) and then the mutex, for its whole body, so concurrent pairings in
// several processes never lose a record. A kept answer takes no flock: what
// it checks was committed whole by rename. Operations block while another
// holder has the lock, except on the thread that reads connections
// (RemoteReadingThread): there the lock is only tried, and one another
// holder has throws HandOverToPool (core/ReadingThreadHandOver.h) with
// nothing read or dropped.
//
// Errors: RemoteError authTokenInvalid with fixed texts (never the bytes read:
// the private key and the secret must not reach an error message); a
// damaged, oversized or hard-linked file's path, what is wrong with it and
// the step that repairs it are the error's local detail, not its reason,
// POSIXFileLock::LockError for the lock file, SystemError for failed
// directory creation and failed reads or writes of bytes.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/RemoteContracts.h"
#include "support/Environment.h"
#include "support/FileChangeWatch.h"
#include "support/Files.h"
#include "support/JsonFwd.h"
#include "support/Time.h"

namespace kestrane {

// The public face of the device identity.
struct DeviceIdentity {
    std::string deviceId;
    std::string publicKeyBase64;
    double createdAt = 0;

    // "dev_" + the first 16 hex digits of SHA-256 over the Base64 text as
    // given (the text is hashed, not the key bytes).
    [[nodiscard]] static std::string deriveDeviceId(std::string_view publicKeyBase64);

    friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

// {"createdAt", "deviceId", "publicKeyBase64"}.
[[nodiscard]] Json toJson(const DeviceIdentity& identity);
[[nodiscard]] DeviceIdentity deviceIdentityFromJson(const Json& json);

class DeviceIdentityStore {
  public:
    // Where the files live.
    struct Location {
        // A directory named by the caller, secured as it is.
        static Location explicitDirectory(std::string directory);
        // "remote" in the per-user runtime directory of `uid` (TMPDIR from
        // `environment`). The runtime directory is checked before "remote"
        // is touched: created 0700 when missing; a link, a non-directory or a
        // foreign owner is refused and nothing is created inside it.
        static Location runtimeDirectory(const Environment& environment, uid_t uid);

        std::string directory;
        std::optional<std::string> runtimeDirectoryPath;
    };

    // Secures the directory (created 0700 when missing, mode reset to 0700,
    // link, non-directory or foreign owner refused). `clock` stamps createdAt
    // and must outlive the store; `uid` is the owner every directory and file
    // must have.
    DeviceIdentityStore(Location location, const Clock& clock, uid_t uid);

    DeviceIdentityStore(const DeviceIdentityStore&) = delete;
    DeviceIdentityStore& operator=(const DeviceIdentityStore&) = delete;

    [[nodiscard]] const std::string& baseDirectory() const { return directory_; }

    // Loads the identity, creating the key pair on first use, and makes sure
    // the token secret exists. A stored identity whose id does not derive
    // from its public key, or whose keys do not match, fails with "Corrupted
    // or mismatched device identity record." and is never rewritten.
    [[nodiscard]] DeviceIdentity loadOrCreateDeviceIdentity();

    // The 32-byte token secret, created on first use. A file of another
    // length fails with "Invalid token signing secret length." (its local
    // detail: the file, its size and the step, move it aside, which ends
    // every token issued before), and is never replaced.
    [[nodiscard]] std::string loadTokenSigningSecret();
    // The token secret as the file holds it now, without waiting for the
    // file lock (another process may hold it for long): what was kept while
    // it stands, else the file read with the full read's checks, which may
    // wait only for this store's mutex. nullopt when there is no secret yet
    // (loadTokenSigningSecret makes one, under the lock). Throws what
    // loadTokenSigningSecret throws for a damaged, foreign or linked file
    // or a directory that fails its check; never HandOverToPool.
    [[nodiscard]] std::optional<std::string> tokenSigningSecretWithoutWaiting();

    // Validates the key before taking any lock ("Operator public key must
    // decode to 32 bytes.", "Invalid Ed25519 operator public key."), then
    // stores the operator under the trimmed `operatorKeyId` or, when that is
    // absent or blank, "op_" + the first 12 hex digits of SHA-256 of the key
    // text. A record with the same id is replaced in place; otherwise the
    // record is appended. The label is stored as given.
    PairedOperatorRecord pairOperator(std::string_view publicKeyBase64, std::string_view label,
                                      const std::optional<std::string>& operatorKeyId, double now);

    // Exact, case-sensitive match.
    [[nodiscard]] std::optional<PairedOperatorRecord> getOperator(std::string_view operatorKeyId);
    // Whether getOperator would find one, without copying its record.
    [[nodiscard]] bool isOperatorPaired(std::string_view operatorKeyId);
    // File order; empty when there is no file.
    [[nodiscard]] std::vector<PairedOperatorRecord> listOperators();
    // Removes every record with this id; false (and no write) when none matched.
    bool revokeOperator(std::string_view operatorKeyId);

    // What a session token check reads, answered only from what the store
    // kept: the token secret, the device id and the key paired under
    // `operatorKeyId`. nullopt when anything was not kept or changed since (one lstat
    // of the directory and of each of the three files); never reads a file
    // or throws.
    struct KeptTokenCheck {
        std::string secret;
        std::string deviceId;
        // The public key now paired under the id; nullopt when none is.
        std::optional<std::string> pairedPublicKeyBase64;
        // What keptTokenCheckGeneration answers while these stay as they are.
        uint64_t generation = 0;
    };
    [[nodiscard]] std::optional<KeptTokenCheck> keptTokenCheck(std::string_view operatorKeyId);
    // The generation of what keptTokenCheck would answer from, under the
    // same test (nullopt when it would answer nullopt). Two calls answer the
    // same number only while the kept secret, identity and operators are the
    // very ones of the first call and still stand: every full check or read
    // (a change seen by the watch or by lstat, a failure, a write) moves it,
    // even when it reads the same bytes again. One watch count or the lstat
    // comparison; copies nothing.
    [[nodiscard]] std::optional<uint64_t> keptTokenCheckGeneration();

    // From now on what the store keeps is vouched for by `watch` (one
    // subject: this directory's three files) rather than by an lstat of the
    // directory and each file per operation: a kept answer holds while the
    // subject's change count is the one taken before its read, and any
    // change (a write in place within one timestamp tick included) sends the
    // next operation to the full checks and reads. Without a watch, or once
    // the watch cannot vouch (the directory moved or replaced), the lstat
    // comparison above applies. Call before the store is shared.
    void useChangeWatch(const std::shared_ptr<FileChangeWatch>& watch);

    // The Base64 Ed25519 signature of `bytes` with the device key.
    [[nodiscard]] std::string signWithDeviceKey(std::string_view bytes);

    // Removes from `directory` the temporaries of this store's writes (the
    // identity, the secret, the operators) older than temporaryLifetime.
    static size_t sweepStaleTemporaries(const std::string& directory, double now, uid_t uid);
    // A write in progress never takes this long (seconds).
    static constexpr double temporaryLifetime = 900;
    // The largest files read, each refused unread above its bound: the
    // identity is four short fields, the secret 32 bytes, and an operator
    // record a few hundred bytes (tens of thousands of operators fit).
    static constexpr size_t maxIdentityFileBytes = 64 * 1024;
    static constexpr size_t maxSecretFileBytes = 4 * 1024;
    static constexpr size_t maxOperatorsFileBytes = 8 * 1024 * 1024;

    // The default operator key id of a public key text.
    [[nodiscard]] static std::string defaultOperatorKeyId(std::string_view publicKeyBase64);

  private:
    template <class T>
    struct Kept {
        FileStamp stamp;
        T value;
        std::optional<uint64_t> changeCount;  // the watch's, taken before the read
    };
    struct StoredIdentity {
        std::string deviceId;
        std::string publicKeyBase64;
        std::string privateKeyBase64;
        double createdAt = 0;
    };

    template <class F>
    auto synchronized(F&& body) -> decltype(body());

    void ensureSecureDirectory();
    // The bytes, and what the descriptor they were read through showed; a
    // file above `maxBytes` is refused unread, `label` naming it.
    [[nodiscard]] std::optional<std::string> readSecureFile(const std::string& path, std::string_view label,
                                                            size_t maxBytes,
                                                            FileStamp* stamp = nullptr) const;
    void writeSecureFile(const std::string& path, std::string_view data) const;
    [[nodiscard]] StoredIdentity loadOrCreateIdentityRecordLocked();
    [[nodiscard]] std::string ensureTokenSigningSecretLocked();
    [[nodiscard]] std::vector<PairedOperatorRecord> loadOperatorsLocked();
    void writeOperatorsLocked(const std::vector<PairedOperatorRecord>& operators);

    // The watch's count for this directory, when it vouches for the
    // directory the store checked last; nullopt otherwise.
    [[nodiscard]] std::optional<uint64_t> changeCountLocked();
    // Whether the kept entries still stand (watch counts when the watch
    // vouches, else `stamps`).
    template <class... Entries>
    [[nodiscard]] bool keptStandLocked(const std::function<bool()>& stamps, const Entries&... entries);
    [[nodiscard]] bool keptDirectoryUnchangedLocked() const;
    [[nodiscard]] bool keptSecretUnchangedLocked() const;
    // What was kept, when everything it depends on is unchanged (takes mutex_).
    [[nodiscard]] std::optional<StoredIdentity> keptIdentity();
    [[nodiscard]] std::optional<std::vector<PairedOperatorRecord>> keptOperators();
    [[nodiscard]] bool keptOperatorsStandLocked();
    [[nodiscard]] bool keptTokenCheckStandsLocked();
    [[nodiscard]] static const PairedOperatorRecord* findOperator(const std::vector<PairedOperatorRecord>& operators,
                                                                  std::string_view operatorKeyId);

    std::string directory_;
    std::optional<std::string> runtimeDirectory_;
    const Clock& clock_;
    uid_t uid_;
    std::string identityFile_;
    std::string secretFile_;
    std::string operatorsFile_;
    std::string lockFile_;
    std::mutex mutex_;
    // Guarded by mutex_; set by the full checks and reads only.
    std::optional<FileStamp> keptDirectory_;
    bool swept_ = false;  // the directory's stale temporaries, once per store
    std::optional<Kept<StoredIdentity>> keptIdentity_;
    std::optional<Kept<std::string>> keptSecret_;
    std::optional<Kept<std::vector<PairedOperatorRecord>>> keptOperators_;
    // Moves with every full operation (under mutex_): see keptTokenCheckGeneration.
    uint64_t keptGeneration_ = 0;
    std::shared_ptr<FileChangeWatch> watch_;
    std::shared_ptr<const FileChangeWatch::Subject> watched_;
};

}  // namespace kestrane
