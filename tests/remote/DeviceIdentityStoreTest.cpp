#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "TestSupport/ChildProcess.h"
#include "core/ReadingThreadHandOver.h"
#include "core/RemoteError.h"
#include "remote/RemoteTestSupport.h"
#include "remote/auth/DeviceIdentityStore.h"
#include "remote/auth/RemoteCrypto.h"
#include "support/Base64.h"
#include "support/Environment.h"
#include "support/FileChangeWatch.h"
#include "support/StoredRecord.h"

namespace kestrane {
namespace {

using namespace testing;

void expectRefusal(const std::function<void()>& action, std::string_view reason) {
    expectRemoteError(action, RemoteError::authTokenInvalid(std::string(reason)));
}

// A damaged record's refusal: the store's error, whose reason (what a network
// caller reads) is its own short text alone, and whose message for the person
// here goes on with the file, why it does not read (from `why` on, without
// the JSON library's prefix), and the next step.
void expectDamagedRecordRefusal(const std::function<void()>& action, std::string_view reason,
                                std::string_view label, const std::string& path, std::string_view why = {}) {
    try {
        action();
        ADD_FAILURE() << "no error; expected " << reason;
    } catch (const RemoteError& e) {
        EXPECT_EQ(e.code(), RemoteErrorCode::authTokenInvalid);
        EXPECT_EQ(e.reason(), reason);
        const std::string message = e.messageText();
        EXPECT_TRUE(message.starts_with(std::string(reason) + " " + std::string(label) + " '" + path +
                                        "' cannot be read (" + std::string(why)))
            << message;
        // Its own step, with what moving the file aside costs; `cleanup`
        // does not touch these files, so it is not named.
        const std::string_view cost =
            label == "Device identity file"
                ? "; a new device key is then made, so every operator must pair again"
            : label == "Paired operators file"
                ? "; that drops every pairing, so each operator must pair again"
                : "; a new signing secret is then made, so every token issued before";
        EXPECT_NE(message.find(". Next: move the file aside" + std::string(cost)), std::string::npos) << message;
        EXPECT_EQ(message.find("cleanup"), std::string::npos) << message;
        EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
    }
}

class DeviceIdentityStoreTest : public ::testing::Test {
  protected:
    ManualClock clock{1700000000.0};
};

TEST_F(DeviceIdentityStoreTest, FirstUseCreatesPrivateFilesAndLaterStoresReadTheSameIdentity) {
    RemoteDirectory remote(false);
    const DeviceIdentity first = remote.open(clock)->loadOrCreateDeviceIdentity();
    EXPECT_EQ(modeOf(remote.path()), 0700u);
    EXPECT_EQ(modeOf(remote.file("device_identity.json")), 0600u);
    EXPECT_EQ(modeOf(remote.file("token_secret.key")), 0600u);
    EXPECT_EQ(readFile(remote.file("token_secret.key")).size(), 32u);
    EXPECT_EQ(first.deviceId, DeviceIdentity::deriveDeviceId(first.publicKeyBase64));
    EXPECT_EQ(first.deviceId.size(), 20u);
    EXPECT_EQ(first.createdAt, 1700000000.0);

    const Json stored = parseJson(readFile(remote.file("device_identity.json")));
    std::vector<std::string> keys;
    for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"createdAt", "deviceId", "privateKeyBase64", "publicKeyBase64"}));
    EXPECT_NE(readFile(remote.file("device_identity.json")).find("\n  "), std::string::npos);

    clock.advance(100);
    const std::string secret = readFile(remote.file("token_secret.key"));
    EXPECT_EQ(remote.open(clock)->loadOrCreateDeviceIdentity(), first);
    EXPECT_EQ(remote.open(clock)->loadTokenSigningSecret(), secret);
}

TEST_F(DeviceIdentityStoreTest, VectorIdentityPairsTheVectorOperator) {
    RemoteDirectory remote(true);
    const auto store = remote.open(clock);
    EXPECT_EQ(store->loadOrCreateDeviceIdentity().deviceId, kDeviceId);
    EXPECT_EQ(store->loadTokenSigningSecret(), bytesFrom(0x40, 32));
    const PairedOperatorRecord record =
        store->pairOperator(kOperatorPublic, "phone", std::nullopt, 1700000001.5);
    EXPECT_EQ(record, (PairedOperatorRecord{kOperatorId, "phone", kOperatorPublic,
                                            "F8A2-76A0-3D5F-1B36-2235-5745", 1700000001.5}));
    EXPECT_EQ(store->getOperator(kOperatorId), record);
    EXPECT_EQ(store->getOperator("OP_E64F81B24130"), std::nullopt);
    EXPECT_EQ(modeOf(remote.file("paired_operators.json")), 0600u);
    const Json file = parseJson(readFile(remote.file("paired_operators.json")));
    ASSERT_TRUE(file.is_array());
    EXPECT_EQ(pairedOperatorRecordFromJson(file.at(0)), record);
    EXPECT_EQ(store->signWithDeviceKey("orvanto-approval-v1|x"),
              "AZ2uB2ghRp4Tubjh8TDSeRvvF8DJO1tD09p0DMK4GFpDDSrmhTDvwxWkBnKZcrq+3NSAnwZRGFQS1qf5ru81AA==");
}

TEST_F(DeviceIdentityStoreTest, ADamagedIdentityStopsEveryOperationAndIsNeverRewritten) {
    const std::string otherPublic = base64Encode(std::string(32, 'x'));
    struct Case {
        std::string_view label;
        std::function<void(Json&)> edit;
        std::string_view why;
    };
    constexpr std::string_view kMismatch = "its keys do not match its device id)";
    constexpr std::string_view kUndecodable = "it is not a device identity record)";
    const Case kCases[] = {
        {"device id", [](Json& j) { j["deviceId"] = "dev_0000000000000000"; }, kMismatch},
        {"public key and its id",
         [&](Json& j) {
             j["publicKeyBase64"] = otherPublic;
             j["deviceId"] = DeviceIdentity::deriveDeviceId(otherPublic);
         },
         kMismatch},
        {"private key", [](Json& j) { j["privateKeyBase64"] = kOperatorPrivate; }, kMismatch},
        {"missing key", [](Json& j) { j.erase("privateKeyBase64"); }, kUndecodable},
        {"wrong type", [](Json& j) { j["createdAt"] = "yesterday"; }, kUndecodable},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        RemoteDirectory remote(true);
        Json identity = parseJson(vectorIdentityFile());
        c.edit(identity);
        const std::string bytes = writeJson(identity, JsonStyle::pretty);
        writeFile(remote.file("device_identity.json"), bytes);
        const auto store = remote.open(clock);
        constexpr std::string_view kReason = "Corrupted or mismatched device identity record.";
        const std::string path = remote.file("device_identity.json");
        for (const std::function<void()>& operation : std::vector<std::function<void()>>{
                 [&] { (void)store->loadOrCreateDeviceIdentity(); },
                 [&] { (void)store->pairOperator(kOperatorPublic, "x", std::nullopt, 1); },
                 [&] { (void)store->signWithDeviceKey("m"); }}) {
            expectDamagedRecordRefusal(operation, kReason, "Device identity file", path, c.why);
        }
        EXPECT_EQ(readFile(remote.file("device_identity.json")), bytes);
        EXPECT_FALSE(exists(remote.file("paired_operators.json")));
    }

    RemoteDirectory edited(true);
    Json identity = parseJson(vectorIdentityFile());
    identity["createdAt"] = 5.0;
    writeFile(edited.file("device_identity.json"), writeJson(identity));
    EXPECT_EQ(edited.open(clock)->loadOrCreateDeviceIdentity().createdAt, 5.0);
}

TEST_F(DeviceIdentityStoreTest, UndecodableIdentityErrorNeverQuotesTheFile) {
    RemoteDirectory remote(true);
    const std::string broken = "{\"privateKeyBase64\": \"" + std::string(kDevicePrivate) + "\" oops";
    writeFile(remote.file("device_identity.json"), broken);
    try {
        (void)remote.open(clock)->loadOrCreateDeviceIdentity();
        ADD_FAILURE();
    } catch (const RemoteError& e) {
        EXPECT_EQ(e.messageText(), "Corrupted or mismatched device identity record. " +
                                       storedRecordFailure(
                                           "Device identity file", remote.file("device_identity.json"),
                                           "it is not a device identity record",
                                           "Next: move the file aside; a new device key is then made, so every "
                                           "operator must pair again (kestrane pair) and the tokens issued before "
                                           "stop working."));
        EXPECT_EQ(e.messageText().find(kDevicePrivate), std::string::npos);
    }
}

TEST_F(DeviceIdentityStoreTest, ASecretOfTheWrongLengthIsRefusedEverywhereAndKept) {
    for (size_t size : {0u, 31u, 33u}) {
        SCOPED_TRACE(size);
        RemoteDirectory remote(true);
        const std::string secret = bytesFrom(0x40, size);
        writeFile(remote.file("token_secret.key"), secret);
        const auto store = remote.open(clock);
        // The short text for anyone; the file, its size, and the step with
        // what it costs for the person here.
        const RemoteError refusal =
            RemoteError::authTokenInvalid("Invalid token signing secret length.")
                .withLocalDetail(storedRecordFailure(
                    "Token signing secret file", remote.file("token_secret.key"),
                    "it holds " + std::to_string(size) + " bytes, not 32",
                    "Next: move the file aside; a new signing secret is then made, so every token "
                    "issued before stops working (kestrane token issues new ones)."));
        expectRemoteError([&] { (void)store->loadOrCreateDeviceIdentity(); }, refusal);
        expectRemoteError([&] { (void)store->loadTokenSigningSecret(); }, refusal);
        expectRemoteError([&] { (void)store->tokenSigningSecretWithoutWaiting(); }, refusal);
        expectRemoteError([&] { (void)store->pairOperator(kOperatorPublic, "x", std::nullopt, 1); }, refusal);
        EXPECT_EQ(readFile(remote.file("token_secret.key")), secret);
        // The step: moved aside, a new secret of the right length is made.
        ASSERT_EQ(::rename(remote.file("token_secret.key").c_str(), (remote.root / "aside.key").c_str()), 0);
        EXPECT_EQ(store->loadTokenSigningSecret().size(), 32u);
    }
}

TEST_F(DeviceIdentityStoreTest, InsecureStateFilesAreRefusedForReadsAndWrites) {
    constexpr std::string_view kReason = "Insecure permissions, ownership, or symlink on state file.";
    struct Case {
        std::string_view label;
        std::function<void(const RemoteDirectory&)> damage;
    };
    const Case kCases[] = {
        {"identity 0640",
         [](const RemoteDirectory& r) { ::chmod(r.file("device_identity.json").c_str(), 0640); }},
        {"operators 0604",
         [](const RemoteDirectory& r) { ::chmod(r.file("paired_operators.json").c_str(), 0604); }},
        {"identity linked to a valid copy",
         [](const RemoteDirectory& r) {
             writeFile(r.root / "copy.json", vectorIdentityFile());
             ::unlink(r.file("device_identity.json").c_str());
             if (::symlink((r.root / "copy.json").c_str(), r.file("device_identity.json").c_str()) != 0) {
                 throw std::runtime_error("symlink");
             }
         }},
        {"operators linked to a valid copy",
         [](const RemoteDirectory& r) {
             ::rename(r.file("paired_operators.json").c_str(), (r.root / "ops.json").c_str());
             if (::symlink((r.root / "ops.json").c_str(), r.file("paired_operators.json").c_str()) != 0) {
                 throw std::runtime_error("symlink");
             }
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        RemoteDirectory remote(true);
        const auto store = remote.open(clock);
        (void)store->pairOperator(kOperatorPublic, "phone", std::nullopt, 1);
        c.damage(remote);
        const bool identityCase = c.label.find("identity") != std::string_view::npos;
        if (identityCase) expectRefusal([&] { (void)store->loadOrCreateDeviceIdentity(); }, kReason);
        if (!identityCase) expectRefusal([&] { (void)store->listOperators(); }, kReason);
        expectRefusal([&] { (void)store->pairOperator(kOperatorPublic, "again", "op_2", 2); }, kReason);
        if (!identityCase) expectRefusal([&] { (void)store->revokeOperator(kOperatorId); }, kReason);
    }
}

TEST_F(DeviceIdentityStoreTest, TheDirectoryIsMadePrivateOrRefused) {
    RemoteDirectory loose(false);
    ASSERT_EQ(::mkdir(loose.path().c_str(), 0755), 0);
    ::chmod(loose.path().c_str(), 0755);
    (void)loose.open(clock)->loadOrCreateDeviceIdentity();
    EXPECT_EQ(modeOf(loose.path()), 0700u);

    RemoteDirectory linked(false);
    ::mkdir((linked.root / "real").c_str(), 0700);
    ASSERT_EQ(::symlink((linked.root / "real").c_str(), linked.path().c_str()), 0);
    expectRefusal([&] { (void)linked.open(clock); },
                  "Remote identity directory failed symlink, UID, or 0o700 check.");

    RemoteDirectory file(false);
    writeFile(file.path(), "not a directory");
    expectRefusal([&] { (void)file.open(clock); },
                  "Remote identity directory failed symlink, UID, or 0o700 check.");
}

TEST_F(DeviceIdentityStoreTest, TheDefaultLocationChecksTheRuntimeDirectoryFirst) {
    TempDir tmp("remote-runtime");
    MapEnvironment environment;
    environment.set("TMPDIR", tmp.path());
    const std::string runtime = tmp / ("orvanto-kestrane-" + std::to_string(::getuid()));

    {
        DeviceIdentityStore store(DeviceIdentityStore::Location::runtimeDirectory(environment, ::getuid()),
                                  clock, ::getuid());
        EXPECT_EQ(store.baseDirectory(), runtime + "/remote");
        (void)store.loadOrCreateDeviceIdentity();
        EXPECT_EQ(modeOf(runtime), 0700u);
    }

    TempDir other("remote-runtime");
    environment.set("TMPDIR", other.path());
    const std::string otherRuntime = other / ("orvanto-kestrane-" + std::to_string(::getuid()));
    ASSERT_EQ(::symlink(runtime.c_str(), otherRuntime.c_str()), 0);
    expectRefusal(
        [&] {
            DeviceIdentityStore store(
                DeviceIdentityStore::Location::runtimeDirectory(environment, ::getuid()), clock, ::getuid());
        },
        "Remote identity directory failed symlink, UID, or 0o700 check.");
}

TEST_F(DeviceIdentityStoreTest, ARuntimeDirectoryOwnedBySomeoneElseIsRefusedAndLeftEmpty) {
    if (!isRoot()) GTEST_SKIP() << "chown to another user needs root";
    TempDir tmp("remote-runtime");
    MapEnvironment environment;
    environment.set("TMPDIR", tmp.path());
    const std::string runtime = tmp / ("orvanto-kestrane-" + std::to_string(::getuid()));
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::chown(runtime.c_str(), foreignUid(), foreignUid()), 0);
    expectRefusal(
        [&] {
            DeviceIdentityStore store(
                DeviceIdentityStore::Location::runtimeDirectory(environment, ::getuid()), clock, ::getuid());
        },
        "Remote identity directory failed symlink, UID, or 0o700 check.");
    EXPECT_TRUE(directoryNames(runtime).empty());
}

TEST_F(DeviceIdentityStoreTest, KeyIdsAreTrimmedDefaultedAndReplacedInPlace) {
    RemoteDirectory remote(true);
    const auto store = remote.open(clock);
    const std::string second = base64Encode(bytesFrom(0x60, 32));
    EXPECT_EQ(store->pairOperator(kOperatorPublic, "a", std::string("  spaced \n"), 1).operatorKeyId,
              "spaced");
    EXPECT_EQ(store->pairOperator(kOperatorPublic, "b", std::string(" \t\n"), 2).operatorKeyId, kOperatorId);
    EXPECT_EQ(store->pairOperator(second, "c", std::string("third"), 3).operatorKeyId, "third");
    EXPECT_EQ(DeviceIdentityStore::defaultOperatorKeyId(second).size(), 15u);
    // Re-pairing "spaced" keeps its first position with the new label, key and time.
    (void)store->pairOperator(second, "renamed", std::string("spaced"), 4);
    const std::vector<PairedOperatorRecord> operators = store->listOperators();
    ASSERT_EQ(operators.size(), 3u);
    EXPECT_EQ(operators[0].operatorKeyId, "spaced");
    EXPECT_EQ(operators[0].label, "renamed");
    EXPECT_EQ(operators[0].publicKeyBase64, second);
    EXPECT_EQ(operators[0].pairedAt, 4);
    EXPECT_EQ(operators[1].operatorKeyId, kOperatorId);
    EXPECT_EQ(operators[2].operatorKeyId, "third");
}

TEST_F(DeviceIdentityStoreTest, BadOperatorKeysAreRefusedBeforeAnyFileIsTouched) {
    const std::string padded = base64Encode(bytesFrom(0x20, 32));
    const std::string kBad[] = {
        base64Encode(bytesFrom(0x20, 31)),
        base64Encode(bytesFrom(0x20, 33)),
        padded.substr(0, 43),  // unpadded
        " " + padded,
        padded + "\n",
        "",
    };
    for (const std::string& key : kBad) {
        SCOPED_TRACE(key);
        RemoteDirectory remote(false);
        const auto store = remote.open(clock);
        expectRefusal([&] { (void)store->pairOperator(key, "x", std::nullopt, 1); },
                      "Operator public key must decode to 32 bytes.");
        EXPECT_TRUE(directoryNames(remote.path()).empty());
    }
}

TEST_F(DeviceIdentityStoreTest, RevokingRemovesEveryMatchAndAnUnknownIdWritesNothing) {
    RemoteDirectory remote(true);
    const auto store = remote.open(clock);
    (void)store->pairOperator(kOperatorPublic, "a", std::string("one"), 1);
    (void)store->pairOperator(kOperatorPublic, "b", std::string("two"), 2);
    const std::string before = readFile(remote.file("paired_operators.json"));
    EXPECT_FALSE(store->revokeOperator("ONE"));
    EXPECT_EQ(readFile(remote.file("paired_operators.json")), before);
    EXPECT_TRUE(store->revokeOperator("one"));
    EXPECT_EQ(store->listOperators().size(), 1u);
    EXPECT_TRUE(store->revokeOperator("two"));
    EXPECT_EQ(parseJson(readFile(remote.file("paired_operators.json"))), Json::array());
    EXPECT_TRUE(store->listOperators().empty());
}

TEST_F(DeviceIdentityStoreTest, ACorruptedOperatorListIsRefused) {
    const std::pair<std::string_view, std::string_view> kDamaged[] = {
        {"{}", "it is not a list of operators)"},
        {"[{\"operatorKeyId\":\"x\"}]", ""},
        {"[", "parse error at line 1, column 2: "},
        {"null", "it is not a list of operators)"},
        {"", "it is empty)"},
    };
    for (const auto& [content, why] : kDamaged) {
        SCOPED_TRACE(content);
        RemoteDirectory remote(true);
        writeFile(remote.file("paired_operators.json"), content);
        const auto store = remote.open(clock);
        const std::string path = remote.file("paired_operators.json");
        expectDamagedRecordRefusal([&] { (void)store->listOperators(); }, "Corrupted paired operators store.",
                                   "Paired operators file", path, why);
        expectDamagedRecordRefusal([&] { (void)store->pairOperator(kOperatorPublic, "x", std::nullopt, 1); },
                                   "Corrupted paired operators store.", "Paired operators file", path, why);
        EXPECT_EQ(readFile(remote.file("paired_operators.json")), content);
    }
}

// Every operation's answer, or its error text, in one line each.
std::vector<std::string> outcomes(DeviceIdentityStore& store) {
    const auto attempt = [](const std::function<std::string()>& operation) {
        try {
            return operation();
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    };
    return {
        attempt([&] {
            const DeviceIdentity identity = store.loadOrCreateDeviceIdentity();
            return identity.deviceId + " " + identity.publicKeyBase64;
        }),
        attempt([&] { return base64Encode(store.loadTokenSigningSecret()); }),
        attempt([&] {
            std::string ids;
            for (const PairedOperatorRecord& record : store.listOperators()) ids += record.operatorKeyId + ",";
            return ids;
        }),
        attempt([&] { return store.getOperator(kOperatorId) ? std::string("paired") : std::string("unpaired"); }),
        attempt([&] { return store.signWithDeviceKey("m"); }),
    };
}

// A file replaced the way the store replaces it: a new file renamed over it.
void replaceFile(const RemoteDirectory& remote, const std::string& name, std::string_view bytes) {
    writeFile(remote.file(name + ".new"), bytes);
    if (::rename(remote.file(name + ".new").c_str(), remote.file(name).c_str()) != 0) {
        throw std::runtime_error("rename");
    }
}

TEST_F(DeviceIdentityStoreTest, ATrustFileWithASecondNameIsRefusedNamingTheFileAndTheStep) {
    constexpr std::string_view kReason = "Insecure permissions, ownership, or symlink on state file.";
    struct Case {
        std::string_view name;
        std::string_view label;
        std::function<void(DeviceIdentityStore&)> read;
    };
    const Case kCases[] = {
        {"device_identity.json", "Device identity file",
         [](auto& s) { (void)s.loadOrCreateDeviceIdentity(); }},
        {"token_secret.key", "Token signing secret file", [](auto& s) { (void)s.loadTokenSigningSecret(); }},
        {"paired_operators.json", "Paired operators file", [](auto& s) { (void)s.listOperators(); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        RemoteDirectory remote(true);
        (void)remote.open(clock)->pairOperator(kOperatorPublic, "phone", std::nullopt, 1);
        const std::vector<std::string> before = outcomes(*remote.open(clock));
        const std::string file = remote.file(std::string(c.name));
        // The second name lies outside the directory, where no one watching it looks.
        ASSERT_EQ(::link(file.c_str(), (remote.root / "elsewhere").c_str()), 0);
        const auto store = remote.open(clock);
        try {
            c.read(*store);
            ADD_FAILURE() << "a hard-linked file was read";
        } catch (const RemoteError& e) {
            EXPECT_EQ(e.code(), RemoteErrorCode::authTokenInvalid);
            EXPECT_EQ(e.reason(), kReason);
            const std::string message = e.messageText();
            EXPECT_TRUE(message.starts_with(std::string(kReason) + " " + std::string(c.label) + " '" + file +
                                            "' cannot be read (it has 2 hard links"))
                << message;
            EXPECT_NE(message.find("Next: copy it to a new file"), std::string::npos) << message;
            EXPECT_NE(message.find("or move it aside"), std::string::npos) << message;
        }
        // A write through it is refused too, and nothing is replaced.
        EXPECT_THROW((void)store->pairOperator(kOperatorPublic, "again", "op_2", 2), RemoteError);
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 2u);
        // The step as told: the copy is the file's only name and every answer is as before.
        ASSERT_EQ(
            std::system(("cp -p '" + file + "' '" + file + ".copy' && mv '" + file + ".copy' '" + file + "'")
                            .c_str()),
            0);
        EXPECT_EQ(outcomes(*store), before);
    }
}

TEST_F(DeviceIdentityStoreTest, ChangesByAnotherStoreOrProcessAreSeenByTheNextOperation) {
    // After each change, a store that has read everything before must answer
    // every operation exactly as a store opened afresh does.
    const RemoteCrypto::KeyPair otherDevice = RemoteCrypto::generateEd25519KeyPair();
    const auto inChild = [](const std::function<void()>& body) {
        ASSERT_EQ(runInChild([&] {
                      body();
                      return 0;
                  }),
                  0);
    };
    struct Case {
        std::string_view label;
        std::function<void(const RemoteDirectory&, const Clock&)> change;
        // Only a watch sees it: every lstat field may be as it was.
        bool needsWatch = false;
    };
    const Case kCases[] = {
        {"the operator list is rewritten in place within its timestamp tick, times put back",
         [](const RemoteDirectory& r, const Clock&) {
             const std::string path = r.file("paired_operators.json");
             struct stat before {};
             ASSERT_EQ(::lstat(path.c_str(), &before), 0);
             std::string text = readFile(path);
             const size_t at = text.find(std::string(kOperatorId));
             ASSERT_NE(at, std::string::npos);
             text[at + 1] = 'q';  // "op_..." becomes "oq_...": the same size
             const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::futimens(fd, times), 0);
             ::close(fd);
         },
         true},
        {"another store revokes the operator",
         [](const RemoteDirectory& r, const Clock& c) {
             ASSERT_TRUE(r.open(c)->revokeOperator(kOperatorId));
         }},
        {"another process revokes the operator",
         [&](const RemoteDirectory& r, const Clock& c) {
             inChild([&] { (void)r.open(c)->revokeOperator(kOperatorId); });
         }},
        {"another process pairs a second operator",
         [&](const RemoteDirectory& r, const Clock& c) {
             inChild([&] { (void)r.open(c)->pairOperator(kOperatorPublic, "tablet", "op_tablet", 2); });
         }},
        {"a new secret is renamed in",
         [](const RemoteDirectory& r, const Clock&) {
             replaceFile(r, "token_secret.key", bytesFrom(0x60, 32));
         }},
        {"the secret is rewritten in place at another length",
         [](const RemoteDirectory& r, const Clock&) {
             writeFile(r.file("token_secret.key"), bytesFrom(0x60, 31));
         }},
        {"the secret is removed",
         [](const RemoteDirectory& r, const Clock&) {
             ASSERT_EQ(::unlink(r.file("token_secret.key").c_str()), 0);
         }},
        {"another identity is renamed in",
         [&](const RemoteDirectory& r, const Clock&) {
             replaceFile(r, "device_identity.json",
                         writeJson(Json{{"createdAt", 5.0},
                                        {"deviceId", DeviceIdentity::deriveDeviceId(otherDevice.publicKeyBase64)},
                                        {"privateKeyBase64", otherDevice.privateKeyBase64},
                                        {"publicKeyBase64", otherDevice.publicKeyBase64}},
                                   JsonStyle::pretty));
         }},
        {"the identity is damaged in place",
         [](const RemoteDirectory& r, const Clock&) { writeFile(r.file("device_identity.json"), "{}"); }},
        {"the operator list is made group-readable",
         [](const RemoteDirectory& r, const Clock&) {
             ::chmod(r.file("paired_operators.json").c_str(), 0640);
         }},
        {"the secret is swapped for a link to a copy",
         [](const RemoteDirectory& r, const Clock&) {
             writeFile(r.root / "secret-copy", bytesFrom(0x40, 32));
             ASSERT_EQ(::unlink(r.file("token_secret.key").c_str()), 0);
             ASSERT_EQ(::symlink((r.root / "secret-copy").c_str(), r.file("token_secret.key").c_str()), 0);
         }},
        {"the directory is swapped for another holding other files",
         [](const RemoteDirectory& r, const Clock&) {
             ASSERT_EQ(::rename(r.path().c_str(), (r.root / "old").c_str()), 0);
             ASSERT_EQ(::mkdir(r.path().c_str(), 0700), 0);
             writeFile(r.file("device_identity.json"), vectorIdentityFile());
             writeFile(r.file("token_secret.key"), bytesFrom(0x70, 32));
         }},
        {"the folder above is moved aside, a copy put in its place and the operator revoked in the copy",
         [](const RemoteDirectory& r, const Clock& c) {
             const std::string top = r.root.path();
             ASSERT_EQ(::rename(top.c_str(), (top + ".aside").c_str()), 0);
             std::filesystem::copy(top + ".aside", top, std::filesystem::copy_options::recursive);
             ASSERT_TRUE(r.open(c)->revokeOperator(kOperatorId));
         }},
        {"the folder above is exchanged with a copy that holds a new secret",
         [](const RemoteDirectory& r, const Clock&) {
             const std::string top = r.root.path();
             std::filesystem::copy(top, top + ".copy", std::filesystem::copy_options::recursive);
             writeFile(top + ".copy/remote/token_secret.key.new", bytesFrom(0x60, 32));
             ASSERT_EQ(::rename((top + ".copy/remote/token_secret.key.new").c_str(),
                                (top + ".copy/remote/token_secret.key").c_str()),
                       0);
             ASSERT_EQ(::renameat2(AT_FDCWD, top.c_str(), AT_FDCWD, (top + ".copy").c_str(), RENAME_EXCHANGE),
                       0);
         }},
    };
    for (const bool watched : {false, true}) {
    for (const Case& c : kCases) {
        if (c.needsWatch && !watched) continue;
        SCOPED_TRACE(std::string(c.label) + (watched ? ", with a watch" : ""));
        RemoteDirectory remote(true);
        const auto warm = remote.open(clock);
        if (watched) {
            const std::shared_ptr<FileChangeWatch> watch = FileChangeWatch::create();
            if (!watch) GTEST_SKIP() << "this system offers no inotify watch";
            ASSERT_TRUE(watch->guardFolders(remote.path(), ::getuid()));
            warm->useChangeWatch(watch);
        }
        (void)warm->pairOperator(kOperatorPublic, "phone", std::nullopt, 1);
        const std::vector<std::string> before = outcomes(*warm);
        EXPECT_EQ(before, outcomes(*warm));
        // A token check may skip what it compared under this generation only
        // while nothing changed: every change must move it.
        const std::optional<uint64_t> generation = warm->keptTokenCheckGeneration();
        ASSERT_TRUE(generation.has_value());
        EXPECT_EQ(warm->keptTokenCheckGeneration(), generation);
        c.change(remote, clock);
        EXPECT_NE(warm->keptTokenCheckGeneration(), generation);
        const std::vector<std::string> after = outcomes(*warm);
        // Read again in full: still not the generation the old files had.
        EXPECT_NE(warm->keptTokenCheckGeneration(), generation);
        EXPECT_NE(after, before);
        EXPECT_EQ(after, outcomes(*remote.open(clock)));
        std::filesystem::remove_all(remote.root.path() + ".aside");
        std::filesystem::remove_all(remote.root.path() + ".copy");
    }
    }

    // A loosened directory is made private again by the next operation.
    RemoteDirectory loosened(true);
    const auto warm = loosened.open(clock);
    const std::vector<std::string> before = outcomes(*warm);
    ASSERT_EQ(::chmod(loosened.path().c_str(), 0755), 0);
    EXPECT_EQ(outcomes(*warm), before);
    EXPECT_EQ(modeOf(loosened.path()), 0700u);
}

TEST_F(DeviceIdentityStoreTest, OnTheReadingThreadALockHeldElsewhereIsNeverWaitedFor) {
    RemoteDirectory remote(true);
    const auto store = remote.open(clock);
    (void)store->pairOperator(kOperatorPublic, "phone", std::nullopt, 1);
    const std::vector<std::string> before = outcomes(*store);
    // Another holder: a descriptor of its own, as another process has.
    const int held = ::open(remote.file(".remote.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    {
        const RemoteReadingThread::Scope readingThread;
        // What was kept is answered without the lock.
        EXPECT_EQ(outcomes(*store), before);
        EXPECT_TRUE(store->isOperatorPaired(std::string(kOperatorId)));
        // Once the operators changed, their full read would wait: handed over, at once.
        replaceFile(remote, "paired_operators.json", "[]");
        EXPECT_THROW((void)store->isOperatorPaired(std::string(kOperatorId)), HandOverToPool);
        EXPECT_THROW((void)store->listOperators(), HandOverToPool);
        EXPECT_THROW((void)store->revokeOperator(kOperatorId), HandOverToPool);
        // Nothing was dropped on the way: the secret and the identity still answer.
        EXPECT_EQ(base64Encode(store->loadTokenSigningSecret()), base64Encode(bytesFrom(0x40, 32)));
    }
    // Elsewhere the store waits for the lock and then reads.
    std::future<bool> pooled =
        std::async(std::launch::async, [&] { return store->isOperatorPaired(std::string(kOperatorId)); });
    ASSERT_EQ(::flock(held, LOCK_UN), 0);
    EXPECT_FALSE(pooled.get());
    ::close(held);
    const RemoteReadingThread::Scope readingThread;
    EXPECT_TRUE(store->listOperators().empty());
}

TEST_F(DeviceIdentityStoreTest, ConcurrentPairingsInSeveralProcessesKeepEveryRecord) {
    RemoteDirectory remote(false);
    constexpr int kChildren = 6;
    const std::vector<int> statuses = raceInChildren(kChildren, [&](int index) {
        ManualClock childClock(1700000000.0 + index);
        const auto store = remote.open(childClock);
        for (int round = 0; round < 3; ++round) {
            (void)store->pairOperator(kOperatorPublic, "child",
                                      "op-" + std::to_string(index) + "-" + std::to_string(round), index);
        }
        return 0;
    });
    for (int status : statuses) EXPECT_EQ(status, 0);
    const auto store = remote.open(clock);
    EXPECT_EQ(store->listOperators().size(), static_cast<size_t>(kChildren * 3));
    const std::string deviceId = store->loadOrCreateDeviceIdentity().deviceId;
    for (int index = 0; index < kChildren; ++index) {
        EXPECT_TRUE(store->getOperator("op-" + std::to_string(index) + "-2").has_value()) << index;
    }
    // Every child used the one identity that the first of them created.
    for (const PairedOperatorRecord& record : store->listOperators()) {
        EXPECT_EQ(record.sasFingerprint,
                  RemoteCrypto::computeSASFingerprint(store->loadOrCreateDeviceIdentity().publicKeyBase64,
                                                      kOperatorPublic));
    }
    EXPECT_EQ(deviceId.substr(0, 4), "dev_");
}

// A write killed before its rename leaves a temporary that may hold the
// private key: the store removes such leftovers once they are older than any
// write takes, the first time it opens its directory, and leaves the rest.
TEST_F(DeviceIdentityStoreTest, StaleTemporariesOfKilledWritesGoWhenTheStoreOpensItsDirectory) {
    RemoteDirectory remote{true};
    const std::string stale = remote.file(".device_identity.json.tmp.6B1F3C8A-0000-4000-8000-000000000000");
    const std::string staleOperators = remote.file(".paired_operators.json.tmp.6B1F3C8A-0000-4000-8000-000000000001");
    const std::string fresh = remote.file(".device_identity.json.tmp.6B1F3C8A-0000-4000-8000-000000000002");
    const std::string notOurs = remote.file("notes.txt.tmp.6B1F3C8A-0000-4000-8000-000000000003");
    const auto age = [&](const std::string& path, double seconds) {
        writeFile(path, "{\"privateKeyBase64\":\"...\"}");
        const time_t when = static_cast<time_t>(clock.now() - seconds);
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    age(stale, DeviceIdentityStore::temporaryLifetime + 1);
    age(staleOperators, DeviceIdentityStore::temporaryLifetime + 1);
    age(fresh, DeviceIdentityStore::temporaryLifetime - 1);
    age(notOurs, DeviceIdentityStore::temporaryLifetime + 1);
    (void)remote.open(clock)->loadOrCreateDeviceIdentity();
    EXPECT_FALSE(exists(stale));
    EXPECT_FALSE(exists(staleOperators));
    EXPECT_TRUE(exists(fresh));
    EXPECT_TRUE(exists(notOurs));
}

}  // namespace
}  // namespace kestrane
