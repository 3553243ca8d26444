#include "remote/auth/DeviceIdentityStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/DigestEngine.h"
#include "core/JsonDecoding.h"
#include "core/KestraneIdentity.h"
#include "core/POSIXFileLock.h"
#include "core/ReadingThreadHandOver.h"
#include "core/RemoteError.h"
#include "core/ServiceError.h"
#include "remote/auth/RemoteCrypto.h"
#include "support/Base64.h"
#include "support/Files.h"
#include "support/StoredRecord.h"
#include "support/Text.h"

namespace kestrane {

namespace {

constexpr std::string_view kDirectoryCheckFailed =
    "Remote identity directory failed symlink, UID, or 0o700 check.";
constexpr std::string_view kDirectoryInspectFailed = "Unable to inspect remote identity directory.";
constexpr std::string_view kCorruptIdentity = "Corrupted or mismatched device identity record.";
constexpr std::string_view kCorruptOperators = "Corrupted paired operators store.";
constexpr std::string_view kIdentityLabel = "Device identity file";
constexpr std::string_view kSecretLabel = "Token signing secret file";
constexpr std::string_view kOperatorsLabel = "Paired operators file";
constexpr std::string_view kSecretLength = "Invalid token signing secret length.";
// What moving each damaged file aside costs; `cleanup` does not touch them.
constexpr std::string_view kDamagedIdentityNextStep =
    "Next: move the file aside; a new device key is then made, so every operator must pair again (kestrane "
    "pair) "
    "and the tokens issued before stop working.";
constexpr std::string_view kDamagedSecretNextStep =
    "Next: move the file aside; a new signing secret is then made, so every token issued before stops "
    "working "
    "(kestrane token issues new ones).";
constexpr std::string_view kDamagedOperatorsNextStep =
    "Next: move the file aside; that drops every pairing, so each operator must pair again (kestrane pair) "
    "and "
    "get new tokens.";

constexpr std::string_view kInsecureStateFile = "Insecure permissions, ownership, or symlink on state file.";

// A trust file with more than one name: what is wrong and how a person gives
// it a name of its own again without losing what it holds.
std::string hardLinkedFileFailure(std::string_view label, const std::string& path, nlink_t links) {
    const std::string quoted = "'" + path + "'";
    return storedRecordFailure(
        label, path,
        "it has " + std::to_string(links) + " hard links, and a write through another name would go unseen",
        "Next: copy it to a new file and move the copy over it (cp -p " + quoted + " '" + path +
            ".copy' && mv '" + path + ".copy' " + quoted + "), which keeps what it holds; or move it aside.");
}

std::string_view damagedFileNextStep(std::string_view label) {
    if (label == kIdentityLabel) return kDamagedIdentityNextStep;
    if (label == kSecretLabel) return kDamagedSecretNextStep;
    return kDamagedOperatorsNextStep;
}

// The refusal of a damaged file of `label`, as anyone may read it.
std::string_view damagedFileReason(std::string_view label) {
    if (label == kIdentityLabel) return kCorruptIdentity;
    if (label == kSecretLabel) return kSecretLength;
    return kCorruptOperators;
}
constexpr size_t kSecretSize = 32;

[[noreturn]] void fail(std::string_view reason) {
    throw RemoteError::authTokenInvalid(std::string(reason));
}

// The file, what is wrong with it and the repair step are for the person at
// this machine: a network endpoint answers with `reason` alone.
[[noreturn]] void fail(std::string_view reason, std::string localDetail) {
    throw RemoteError::authTokenInvalid(std::string(reason)).withLocalDetail(std::move(localDetail));
}

// `secret` when it is a whole token secret; the damaged-file refusal otherwise.
std::string checkedSecret(std::string secret, const std::string& path) {
    if (secret.size() == kSecretSize) return secret;
    // Never replaced on its own: a new secret ends every token issued.
    const std::string size = std::to_string(secret.size()) + (secret.size() == 1 ? " byte" : " bytes");
    fail(kSecretLength, storedRecordFailure(kSecretLabel, path, "it holds " + size + ", not " + std::to_string(kSecretSize),
                                            kDamagedSecretNextStep));
}

// The runtime directory that holds the default "remote": checked before
// anything is created inside it.
void checkRuntimeDirectory(const std::string& path, uid_t uid) {
    const DirectoryCheck check = secureRuntimeDirectory(path, uid);
    switch (check.failure) {
        case DirectoryCheckFailure::none:
            return;
        case DirectoryCheckFailure::createFailed:
            if (isStorageWriteError(check.error)) {
                throw ServiceError::storageIOError(
                    storageWriteFailure("runtime directory", path, parentPath(path), check.error));
            }
            throwSystemError("mkdir", path, check.error);
        case DirectoryCheckFailure::statFailed:
            fail(kDirectoryInspectFailed);
        case DirectoryCheckFailure::symbolicLink:
        case DirectoryCheckFailure::notDirectory:
        case DirectoryCheckFailure::foreignOwner:
        case DirectoryCheckFailure::modeChangeFailed:
        case DirectoryCheckFailure::unsafeParent:
            fail(kDirectoryCheckFailed);
    }
    fail(kDirectoryCheckFailed);
}

Json storedIdentityJson(std::string_view deviceId, std::string_view publicKey, std::string_view privateKey,
                        double createdAt) {
    return Json{{"deviceId", deviceId},
                {"publicKeyBase64", publicKey},
                {"privateKeyBase64", privateKey},
                {"createdAt", createdAt}};
}

}  // namespace

std::string DeviceIdentity::deriveDeviceId(std::string_view publicKeyBase64) {
    return "dev_" + DigestEngine::sha256(publicKeyBase64).substr(0, 16);
}

Json toJson(const DeviceIdentity& identity) {
    return Json{{"deviceId", identity.deviceId},
                {"publicKeyBase64", identity.publicKeyBase64},
                {"createdAt", identity.createdAt}};
}

DeviceIdentity deviceIdentityFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "DeviceIdentity");
    return {readString(json, "deviceId"), readString(json, "publicKeyBase64"), readDouble(json, "createdAt")};
}

DeviceIdentityStore::Location DeviceIdentityStore::Location::explicitDirectory(std::string directory) {
    return {stripTrailingSlashes(directory), std::nullopt};
}

DeviceIdentityStore::Location DeviceIdentityStore::Location::runtimeDirectory(const Environment& environment,
                                                                              uid_t uid) {
    std::string runtime = KestraneIdentity::storageDirectoryURL(uid, environment);
    return {joinPath(runtime, "remote"), std::move(runtime)};
}

DeviceIdentityStore::DeviceIdentityStore(Location location, const Clock& clock, uid_t uid)
    : directory_(std::move(location.directory)),
      runtimeDirectory_(std::move(location.runtimeDirectoryPath)),
      clock_(clock),
      uid_(uid),
      identityFile_(joinPath(directory_, "device_identity.json")),
      secretFile_(joinPath(directory_, "token_secret.key")),
      operatorsFile_(joinPath(directory_, "paired_operators.json")),
      lockFile_(joinPath(directory_, std::string(KestraneIdentity::remoteIdentityLockFileName))) {
    ensureSecureDirectory();
}

std::string DeviceIdentityStore::defaultOperatorKeyId(std::string_view publicKeyBase64) {
    return "op_" + DigestEngine::sha256(publicKeyBase64).substr(0, 12);
}

template <class F>
auto DeviceIdentityStore::synchronized(F&& body) -> decltype(body()) {
    // The file lock comes first and the mutex inside it: the mutex is never
    // held while another process's lock is waited for, so kept answers stay
    // available meanwhile. On the reading thread the lock is only tried: a
    // lock another holder has throws HandOverToPool before anything is read.
    const auto dropKept = [this] {
        std::lock_guard<std::mutex> guard(mutex_);
        ++keptGeneration_;
        keptDirectory_.reset();
        keptIdentity_.reset();
        keptSecret_.reset();
        keptOperators_.reset();
    };
    try {
        if (runtimeDirectory_) checkRuntimeDirectory(*runtimeDirectory_, uid_);
        try {
            return POSIXFileLock::withExclusiveLockResult(
                lockFile_,
                [&] {
                    std::lock_guard<std::mutex> guard(mutex_);
                    // Whatever the body keeps, replaces or drops, a generation
                    // taken before no longer vouches for it.
                    ++keptGeneration_;
                    return body();
                },
                lockWaitOnThisThread());
        } catch (const POSIXFileLock::LockError& error) {
            // A lock file another user's run left, or one that cannot be made
            // on a full or read-only disk.
            if (std::optional<std::string> reason =
                    unopenableLockFileFailure("remote identity lock file", lockFile_, error.error())) {
                throw ServiceError::storageIOError(std::move(*reason));
            }
            if (!isStorageWriteError(error.error())) throw;
            throw ServiceError::storageIOError(
                storageWriteFailure("remote identity lock file", lockFile_, directory_, error.error()));
        }
    } catch (const HandOverToPool&) {
        throw;  // nothing was read: what was kept stands
    } catch (...) {
        // A refused or failed full check leaves nothing to answer from.
        dropKept();
        throw;
    }
}

void DeviceIdentityStore::useChangeWatch(const std::shared_ptr<FileChangeWatch>& watch) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++keptGeneration_;
    watch_.reset();
    watched_.reset();
    if (!watch) return;
    watched_ = watch->watch(directory_, [](std::string_view name) {
        return name == "device_identity.json" || name == "token_secret.key" || name == "paired_operators.json";
    });
    // What was kept before carries no count: it is read again once.
    if (watched_) watch_ = watch;
}

std::optional<uint64_t> DeviceIdentityStore::changeCountLocked() {
    if (!watched_ || !keptDirectory_ || keptDirectory_->device != watched_->device() ||
        keptDirectory_->inode != watched_->inode()) {
        return std::nullopt;
    }
    return watch_->changeCount(*watched_);
}

template <class... Entries>
bool DeviceIdentityStore::keptStandLocked(const std::function<bool()>& stamps, const Entries&... entries) {
    if ((!entries || ...)) return false;
    if (const std::optional<uint64_t> count = changeCountLocked()) {
        return ((entries->changeCount == count) && ...);
    }
    return stamps();
}

bool DeviceIdentityStore::keptDirectoryUnchangedLocked() const {
    if (!keptDirectory_) return false;
    const std::optional<FileStamp> now = lstatStamp(directory_);
    return now && now->sameEntry(*keptDirectory_);
}

bool DeviceIdentityStore::keptSecretUnchangedLocked() const {
    return keptSecret_ && lstatStamp(secretFile_) == keptSecret_->stamp;
}

void DeviceIdentityStore::ensureSecureDirectory() {
    if (runtimeDirectory_) checkRuntimeDirectory(*runtimeDirectory_, uid_);
    std::optional<struct stat> st = lstatPath(directory_);
    if (!st) {
        if (errno != ENOENT) fail(kDirectoryInspectFailed);
        if (const int error = makeDirectories(directory_, 0700); error != 0) {
            if (isStorageWriteError(error)) {
                throw ServiceError::storageIOError(storageWriteFailure(
                    "remote identity directory", directory_, parentPath(directory_), error));
            }
            throwSystemError("mkdir", directory_, error);
        }
        st = lstatPath(directory_);
        if (!st) fail("Unable to verify remote identity directory.");
    }
    if (S_ISLNK(st->st_mode) || !S_ISDIR(st->st_mode) || st->st_uid != uid_) {
        keptDirectory_.reset();
        fail(kDirectoryCheckFailed);
    }
    // Only a mode other than 0700 is changed: a private directory on a
    // read-only disk is still read.
    if ((st->st_mode & 07777) != 0700 && ::chmod(directory_.c_str(), 0700) != 0) {
        keptDirectory_.reset();
        fail(kDirectoryCheckFailed);
    }
    FileStamp stamp = fileStampOf(*st);
    stamp.mode = (st->st_mode & ~static_cast<mode_t>(07777)) | 0700;
    keptDirectory_ = stamp;
    if (!swept_) {
        swept_ = true;
        (void)sweepStaleTemporaries(directory_, clock_.now(), uid_);
    }
}

size_t DeviceIdentityStore::sweepStaleTemporaries(const std::string& directory, double now, uid_t uid) {
    return kestrane::sweepStaleTemporaries(
        directory,
        [](std::string_view name) {
            return isTemporaryOf(name, "device_identity.json") || isTemporaryOf(name, "paired_operators.json") ||
                   isTemporaryOf(name, "token_secret.key");
        },
        temporaryLifetime, now, uid);
}

std::optional<std::string> DeviceIdentityStore::readSecureFile(const std::string& path,
                                                               std::string_view label, size_t maxBytes,
                                                               FileStamp* stamp) const {
    // readCheckedFile applies the test twice: to the path's lstat, then to the
    // opened descriptor's fstat. A refusal of the second is told apart; the
    // second is what the bytes were read through.
    int checks = 0;
    struct stat last {};
    const uid_t uid = uid_;
    const auto ownPrivateFile = [uid](const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_uid == uid && (st.st_mode & 0077) == 0;
    };
    const CheckedRead read = readCheckedFile(
        path,
        [&checks, &last, &ownPrivateFile](const struct stat& st) {
            ++checks;
            last = st;
            // A second name elsewhere could change the file where no one
            // watching this directory sees it.
            return ownPrivateFile(st) && st.st_nlink == 1;
        },
        maxBytes);
    switch (read.failure) {
        case CheckedReadFailure::tooLarge:
            fail(damagedFileReason(label), storedRecordTooLarge(label, path, maxBytes, damagedFileNextStep(label)));
        case CheckedReadFailure::none:
            if (stamp) *stamp = fileStampOf(last);
            return read.content;
        case CheckedReadFailure::missing:
            return std::nullopt;
        case CheckedReadFailure::stat:
            fail("Failed to inspect state file.");
        case CheckedReadFailure::rejected:
            if (ownPrivateFile(last) && last.st_nlink != 1) {
                fail(kInsecureStateFile, hardLinkedFileFailure(label, path, last.st_nlink));
            }
            if (checks <= 1) fail(kInsecureStateFile);
            fail("State file failed descriptor verification.");
        case CheckedReadFailure::open:
            fail("Failed opening state file.");
        case CheckedReadFailure::fstat:
            fail("State file failed descriptor verification.");
        case CheckedReadFailure::read:
            throwSystemError("read", path, read.error);
    }
    fail("Failed opening state file.");
}

void DeviceIdentityStore::writeSecureFile(const std::string& path, std::string_view data) const {
    if (const std::optional<struct stat> st = lstatPath(path); st && S_ISLNK(st->st_mode)) {
        fail("Refusing to overwrite symlink target.");
    }
    const TemporaryWrite written = replaceThroughTemporary(directory_, path, data);
    if (written.ok()) return;
    // A full or read-only disk is a storage failure; the file from before is
    // still in place.
    if (written.failure == TemporaryWriteFailure::write || isStorageWriteError(written.error)) {
        throw ServiceError::storageIOError(
            storageWriteFailure("remote identity file", path, directory_, written.error));
    }
    if (written.failure == TemporaryWriteFailure::create) fail("Failed creating secure state file.");
    fail("Failed committing state file atomically.");
}

DeviceIdentityStore::StoredIdentity DeviceIdentityStore::loadOrCreateIdentityRecordLocked() {
    const std::optional<uint64_t> count = changeCountLocked();
    ensureSecureDirectory();
    keptIdentity_.reset();
    FileStamp stamp;
    if (const std::optional<std::string> bytes =
            readSecureFile(identityFile_, kIdentityLabel, maxIdentityFileBytes, &stamp)) {
        // The parser's message quotes what it read: the private key must not
        // reach an error text, so the refusal gives no reason of its own.
        const auto refuse = [this](const std::string&) {
            fail(kCorruptIdentity, storedRecordFailure(kIdentityLabel, identityFile_,
                                                       "it is not a device identity record", kDamagedIdentityNextStep));
        };
        const StoredIdentity record = decodeStoredRecord(
            *bytes,
            [](const Json& json) {
                using namespace jsonread;
                requireObject(json, "StoredDeviceIdentityRecord");
                return StoredIdentity{readString(json, "deviceId"), readString(json, "publicKeyBase64"),
                                      readString(json, "privateKeyBase64"), readDouble(json, "createdAt")};
            },
            refuse);
        if (record.deviceId != DeviceIdentity::deriveDeviceId(record.publicKeyBase64) ||
            !RemoteCrypto::isMatchingKeyPair(record.privateKeyBase64, record.publicKeyBase64)) {
            fail(kCorruptIdentity, storedRecordFailure(kIdentityLabel, identityFile_,
                                                       "its keys do not match its device id", kDamagedIdentityNextStep));
        }
        keptIdentity_ = Kept<StoredIdentity>{stamp, record, count == changeCountLocked() ? count : std::nullopt};
        return record;
    }
    const RemoteCrypto::KeyPair pair = RemoteCrypto::generateEd25519KeyPair();
    StoredIdentity record{DeviceIdentity::deriveDeviceId(pair.publicKeyBase64), pair.publicKeyBase64,
                          pair.privateKeyBase64, clock_.now()};
    writeSecureFile(identityFile_, writeJson(storedIdentityJson(record.deviceId, record.publicKeyBase64,
                                                                record.privateKeyBase64, record.createdAt),
                                             JsonStyle::pretty));
    return record;
}

std::string DeviceIdentityStore::ensureTokenSigningSecretLocked() {
    const std::optional<uint64_t> count = changeCountLocked();
    ensureSecureDirectory();
    keptSecret_.reset();
    FileStamp stamp;
    if (std::optional<std::string> read = readSecureFile(secretFile_, kSecretLabel, maxSecretFileBytes, &stamp)) {
        std::string secret = checkedSecret(std::move(*read), secretFile_);
        keptSecret_ = Kept<std::string>{stamp, secret, count == changeCountLocked() ? count : std::nullopt};
        return secret;
    }
    std::string secret = RemoteCrypto::randomBytes(kSecretSize);
    writeSecureFile(secretFile_, secret);
    return secret;
}

std::vector<PairedOperatorRecord> DeviceIdentityStore::loadOperatorsLocked() {
    const std::optional<uint64_t> count = changeCountLocked();
    keptOperators_.reset();
    FileStamp stamp;
    const std::optional<std::string> bytes =
        readSecureFile(operatorsFile_, kOperatorsLabel, maxOperatorsFileBytes, &stamp);
    if (!bytes) return {};
    std::vector<PairedOperatorRecord> operators = decodeStoredRecord(
        *bytes,
        [](const Json& json) {
            if (!json.is_array()) throw std::invalid_argument("it is not a list of operators");
            std::vector<PairedOperatorRecord> decoded;
            decoded.reserve(json.size());
            for (const Json& item : json) decoded.push_back(pairedOperatorRecordFromJson(item));
            return decoded;
        },
        [this](const std::string& why) {
            fail(kCorruptOperators, storedRecordFailure(kOperatorsLabel, operatorsFile_, why, kDamagedOperatorsNextStep));
        });
    keptOperators_ = Kept<std::vector<PairedOperatorRecord>>{stamp, operators, count};
    return operators;
}

void DeviceIdentityStore::writeOperatorsLocked(const std::vector<PairedOperatorRecord>& operators) {
    keptOperators_.reset();
    ensureSecureDirectory();
    Json array = Json::array();
    for (const PairedOperatorRecord& record : operators) array.push_back(toJson(record));
    writeSecureFile(operatorsFile_, writeJson(array, JsonStyle::pretty));
}

std::optional<DeviceIdentityStore::StoredIdentity> DeviceIdentityStore::keptIdentity() {
    std::lock_guard<std::mutex> guard(mutex_);
    // The full read also makes sure the secret exists: it must be unchanged too.
    const auto stamps = [this] {
        return keptDirectoryUnchangedLocked() && lstatStamp(identityFile_) == keptIdentity_->stamp &&
               keptSecretUnchangedLocked();
    };
    if (keptStandLocked(stamps, keptIdentity_, keptSecret_)) return keptIdentity_->value;
    return std::nullopt;
}

DeviceIdentity DeviceIdentityStore::loadOrCreateDeviceIdentity() {
    if (const std::optional<StoredIdentity> kept = keptIdentity()) {
        return DeviceIdentity{kept->deviceId, kept->publicKeyBase64, kept->createdAt};
    }
    return synchronized([this] {
        const StoredIdentity record = loadOrCreateIdentityRecordLocked();
        (void)ensureTokenSigningSecretLocked();
        return DeviceIdentity{record.deviceId, record.publicKeyBase64, record.createdAt};
    });
}

std::string DeviceIdentityStore::loadTokenSigningSecret() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto stamps = [this] { return keptDirectoryUnchangedLocked() && keptSecretUnchangedLocked(); };
        if (keptStandLocked(stamps, keptSecret_)) return keptSecret_->value;
    }
    return synchronized([this] { return ensureTokenSigningSecretLocked(); });
}

std::optional<std::string> DeviceIdentityStore::tokenSigningSecretWithoutWaiting() {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto stamps = [this] { return keptDirectoryUnchangedLocked() && keptSecretUnchangedLocked(); };
    if (keptStandLocked(stamps, keptSecret_)) return keptSecret_->value;
    // The checks of the full read, without the file lock: a writer replaces
    // the file by rename, so this reads one whole version of it. What it
    // reads is not kept; only reads under the lock are.
    ensureSecureDirectory();
    std::optional<std::string> read = readSecureFile(secretFile_, kSecretLabel, maxSecretFileBytes);
    if (!read) return std::nullopt;
    return checkedSecret(std::move(*read), secretFile_);
}

PairedOperatorRecord DeviceIdentityStore::pairOperator(std::string_view publicKeyBase64,
                                                       std::string_view label,
                                                       const std::optional<std::string>& operatorKeyId,
                                                       double now) {
    const std::optional<std::string> key = base64DecodeStrict(publicKeyBase64);
    if (!key || key->size() != 32) fail("Operator public key must decode to 32 bytes.");
    if (!RemoteCrypto::isLoadablePublicKey(*key)) fail("Invalid Ed25519 operator public key.");

    std::string id = operatorKeyId ? Text::trimWhitespaceAndNewlines(*operatorKeyId) : std::string();
    if (id.empty()) id = defaultOperatorKeyId(publicKeyBase64);

    return synchronized([&] {
        const StoredIdentity identity = loadOrCreateIdentityRecordLocked();
        (void)ensureTokenSigningSecretLocked();
        PairedOperatorRecord record{
            id, std::string(label), std::string(publicKeyBase64),
            RemoteCrypto::computeSASFingerprint(identity.publicKeyBase64, publicKeyBase64), now};
        std::vector<PairedOperatorRecord> operators = loadOperatorsLocked();
        bool replaced = false;
        for (PairedOperatorRecord& existing : operators) {
            if (existing.operatorKeyId == id) {
                existing = record;
                replaced = true;
                break;
            }
        }
        if (!replaced) operators.push_back(record);
        writeOperatorsLocked(operators);
        return record;
    });
}

bool DeviceIdentityStore::keptOperatorsStandLocked() {
    const auto stamps = [this] {
        return keptDirectoryUnchangedLocked() && lstatStamp(operatorsFile_) == keptOperators_->stamp;
    };
    return keptStandLocked(stamps, keptOperators_);
}

std::optional<std::vector<PairedOperatorRecord>> DeviceIdentityStore::keptOperators() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (keptOperatorsStandLocked()) return keptOperators_->value;
    return std::nullopt;
}

bool DeviceIdentityStore::keptTokenCheckStandsLocked() {
    const auto stamps = [this] {
        return keptDirectoryUnchangedLocked() && keptSecretUnchangedLocked() &&
               lstatStamp(identityFile_) == keptIdentity_->stamp && lstatStamp(operatorsFile_) == keptOperators_->stamp;
    };
    return keptStandLocked(stamps, keptIdentity_, keptOperators_, keptSecret_);
}

std::optional<DeviceIdentityStore::KeptTokenCheck> DeviceIdentityStore::keptTokenCheck(
    std::string_view operatorKeyId) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!keptTokenCheckStandsLocked()) return std::nullopt;
    const PairedOperatorRecord* paired = findOperator(keptOperators_->value, operatorKeyId);
    return KeptTokenCheck{keptSecret_->value, keptIdentity_->value.deviceId,
                          paired ? std::optional<std::string>(paired->publicKeyBase64) : std::nullopt,
                          keptGeneration_};
}

std::optional<uint64_t> DeviceIdentityStore::keptTokenCheckGeneration() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!keptTokenCheckStandsLocked()) return std::nullopt;
    return keptGeneration_;
}

const PairedOperatorRecord* DeviceIdentityStore::findOperator(const std::vector<PairedOperatorRecord>& operators,
                                                              std::string_view operatorKeyId) {
    for (const PairedOperatorRecord& record : operators) {
        if (record.operatorKeyId == operatorKeyId) return &record;
    }
    return nullptr;
}

std::optional<PairedOperatorRecord> DeviceIdentityStore::getOperator(std::string_view operatorKeyId) {
    const auto copyOf = [](const PairedOperatorRecord* record) {
        return record ? std::optional<PairedOperatorRecord>(*record) : std::nullopt;
    };
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (keptOperatorsStandLocked()) return copyOf(findOperator(keptOperators_->value, operatorKeyId));
    }
    return synchronized([&] { return copyOf(findOperator(loadOperatorsLocked(), operatorKeyId)); });
}

bool DeviceIdentityStore::isOperatorPaired(std::string_view operatorKeyId) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (keptOperatorsStandLocked()) return findOperator(keptOperators_->value, operatorKeyId) != nullptr;
    }
    return synchronized([&] { return findOperator(loadOperatorsLocked(), operatorKeyId) != nullptr; });
}

std::vector<PairedOperatorRecord> DeviceIdentityStore::listOperators() {
    if (std::optional<std::vector<PairedOperatorRecord>> kept = keptOperators()) return std::move(*kept);
    return synchronized([this] { return loadOperatorsLocked(); });
}

bool DeviceIdentityStore::revokeOperator(std::string_view operatorKeyId) {
    return synchronized([&] {
        std::vector<PairedOperatorRecord> operators = loadOperatorsLocked();
        const size_t before = operators.size();
        std::erase_if(operators,
                      [&](const PairedOperatorRecord& r) { return r.operatorKeyId == operatorKeyId; });
        if (operators.size() == before) return false;
        writeOperatorsLocked(operators);
        return true;
    });
}

std::string DeviceIdentityStore::signWithDeviceKey(std::string_view bytes) {
    std::optional<StoredIdentity> kept = keptIdentity();
    const StoredIdentity record = kept ? std::move(*kept) : synchronized([this] {
        StoredIdentity loaded = loadOrCreateIdentityRecordLocked();
        (void)ensureTokenSigningSecretLocked();
        return loaded;
    });
    return RemoteCrypto::signEd25519(bytes, record.privateKeyBase64);
}

}  // namespace kestrane
