#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/CommanderError.h"
#include "core/ServiceError.h"
#include "mock/MockCommanderDriver.h"

namespace kestrane {
namespace {

ScreenshotCaptureRequest windowRequest(std::optional<std::string> id) {
    return ScreenshotCaptureRequest::make(ScreenshotScope::window, std::move(id), std::nullopt, 1920);
}

ScreenshotCaptureRequest displayRequest(std::optional<uint32_t> id) {
    return ScreenshotCaptureRequest::make(ScreenshotScope::display, std::nullopt, id, 1920);
}

std::string opensslSha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::vector<unsigned char> base64Decode(std::string_view text) {
    std::vector<unsigned char> out(text.size());
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    EXPECT_GE(n, 0);
    size_t size = static_cast<size_t>(n);
    // EVP_DecodeBlock counts padding as zero bytes.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
    out.resize(size);
    return out;
}

TEST(MockCommanderDriverImage, FixedPngMatchesItsRecords) {
    const auto png = base64Decode(MockCommanderDriver::kFixedPngBase64);
    EXPECT_EQ(MockCommanderDriver::kFixedPngBase64.size(), 92u);
    ASSERT_EQ(png.size(), static_cast<size_t>(MockCommanderDriver::kFixedPngByteCount));
    const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
    // IHDR width and height, big-endian, both 1.
    EXPECT_EQ((png[16] << 24) | (png[17] << 16) | (png[18] << 8) | png[19], 1);
    EXPECT_EQ((png[20] << 24) | (png[21] << 16) | (png[22] << 8) | png[23], 1);
}

TEST(MockCommanderDriverScreenshot, FreshDriverCapturesTheFixedImage) {
    struct Case {
        std::string_view name;
        ScreenshotCaptureRequest request;
        ScreenshotScope scope;
        std::string_view target;
    };
    const Case cases[] = {
        {"window id trimmed", windowRequest(" win_1 "), ScreenshotScope::window, "win_1"},
        {"window id trimmed of line breaks", windowRequest("\t\nwin-1002-1\u2003\r\n"),
         ScreenshotScope::window, "win-1002-1"},
        {"main display", displayRequest(std::nullopt), ScreenshotScope::display, "1"},
        {"named display", displayRequest(4294967295u), ScreenshotScope::display, "4294967295"},
    };
    const std::string digest = opensslSha256Hex(std::string(MockCommanderDriver::kFixedPngBase64));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockCommanderDriver driver;
        const ScreenshotArtifact artifact = driver.captureScreenshot(c.request);
        EXPECT_EQ(artifact.pngBase64, MockCommanderDriver::kFixedPngBase64);
        EXPECT_EQ(artifact.width, 1);
        EXPECT_EQ(artifact.height, 1);
        EXPECT_EQ(artifact.byteCount, 68);
        EXPECT_EQ(artifact.sha256, digest) << "the digest covers the Base64 text";
        EXPECT_EQ(artifact.scope, c.scope);
        EXPECT_EQ(artifact.targetId, c.target);
    }
}

// What a refused capture must throw: a commander code, or a service error.
struct Refusal {
    std::optional<CommanderErrorCode> commander = {};
    std::optional<ServiceError> service = {};
};

void expectRefusal(MockCommanderDriver& driver, const ScreenshotCaptureRequest& request,
                   const Refusal& want) {
    try {
        (void)driver.captureScreenshot(request);
        ADD_FAILURE() << "capture succeeded";
    } catch (const CommanderError& e) {
        ASSERT_TRUE(want.commander) << "unexpected commander error " << e.reason;
        EXPECT_EQ(e.code, *want.commander);
    } catch (const ServiceError& e) {
        ASSERT_TRUE(want.service) << "unexpected service error " << e.what();
        EXPECT_EQ(e, *want.service) << e.what();
    }
}

TEST(MockCommanderDriverScreenshot, RefusalsComeInTheirOrder) {
    struct Case {
        std::string_view name;
        std::function<void(MockCommanderDriver&)> setup;
        ScreenshotCaptureRequest request;
        Refusal want;
    };
    const auto sensitive = Refusal{.commander = CommanderErrorCode::screenshotSensitiveWindow};
    const auto recording = Refusal{.commander = CommanderErrorCode::screenRecordingDenied};
    const auto noRecording = [](MockCommanderDriver& d) { d.setScreenRecordingAuthorized(false); };
    const Case cases[] = {
        {"sensitive window before everything",
         [](MockCommanderDriver& d) {
             d.setSimulatedSensitiveWindow(true);
             d.setScreenRecordingAuthorized(false);
             d.setKnownWindowIds(std::set<std::string>{});
         },
         windowRequest("win_1"), sensitive},
        {"secure input counts as a sensitive window",
         [](MockCommanderDriver& d) { d.setSecureEventInputActive(true); }, displayRequest(0), sensitive},
        {"unknown window before screen recording",
         [](MockCommanderDriver& d) {
             d.setKnownWindowIds(std::set<std::string>{"win_1"});
             d.setScreenRecordingAuthorized(false);
         },
         windowRequest(" win_2 "), Refusal{.service = ServiceError::windowNotFound("win_2")}},
        {"blank window id", {}, windowRequest(" \t\n"), Refusal{.service = ServiceError::windowNotFound("")}},
        {"absent window id",
         {},
         windowRequest(std::nullopt),
         Refusal{.service = ServiceError::windowNotFound("")}},
        {"display zero",
         {},
         displayRequest(0),
         Refusal{.service = ServiceError::invalidParameter("display_id",
                                                           "DISPLAY_NOT_FOUND: Display '0' was not found.")}},
        {"display zero even when known",
         [](MockCommanderDriver& d) {
             d.setKnownDisplayIds(std::set<uint32_t>{0, 1});
         },
         displayRequest(0),
         Refusal{.service = ServiceError::invalidParameter("display_id",
                                                           "DISPLAY_NOT_FOUND: Display '0' was not found.")}},
        {"display outside the known set",
         [](MockCommanderDriver& d) {
             d.setKnownDisplayIds(std::set<uint32_t>{2, 3});
         },
         displayRequest(7),
         Refusal{.service = ServiceError::invalidParameter("display_id",
                                                           "DISPLAY_NOT_FOUND: Display '7' was not found.")}},
        {"no main display",
         [](MockCommanderDriver& d) {
             d.setKnownDisplayIds(std::set<uint32_t>{});
             d.setScreenRecordingAuthorized(false);
         },
         displayRequest(std::nullopt),
         Refusal{.service = ServiceError::invalidParameter("display_id",
                                                           "DISPLAY_NOT_FOUND: Main display unavailable.")}},
        {"valid window reaches the recording check", noRecording, windowRequest("win_1"), recording},
        {"valid display reaches the recording check", noRecording, displayRequest(std::nullopt), recording},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockCommanderDriver driver;
        if (c.setup) c.setup(driver);
        expectRefusal(driver, c.request, c.want);
    }
}

TEST(MockCommanderDriverScreenshot, RefusalTextsAndNumbers) {
    MockCommanderDriver driver;
    driver.setSimulatedSensitiveWindow(true);
    try {
        (void)driver.captureScreenshot(displayRequest(std::nullopt));
        FAIL();
    } catch (const CommanderError& e) {
        EXPECT_EQ(e, (CommanderError{CommanderErrorCode::screenshotSensitiveWindow, 403, -32011, 77,
                                     "Capture refused: target or active input context involves a protected "
                                     "credential window."}));
    }
    driver.setSimulatedSensitiveWindow(false);
    driver.setScreenRecordingAuthorized(false);
    try {
        (void)driver.captureScreenshot(displayRequest(std::nullopt));
        FAIL();
    } catch (const CommanderError& e) {
        EXPECT_EQ(e, CommanderError::screenRecordingDenied());
        EXPECT_EQ(e.httpStatus, 403);
        EXPECT_EQ(e.jsonRpcCode, -32012);
        EXPECT_EQ(e.cliExitCode, 77);
    }
}

TEST(MockCommanderDriverScreenshot, KnownSetsPickAndAcceptTargets) {
    MockCommanderDriver driver;
    driver.setKnownDisplayIds(std::set<uint32_t>{3, 2});
    EXPECT_EQ(driver.captureScreenshot(displayRequest(std::nullopt)).targetId, "2")
        << "the smallest known display";
    EXPECT_EQ(driver.captureScreenshot(displayRequest(3)).targetId, "3");
    driver.setKnownWindowIds(std::set<std::string>{"win_1"});
    EXPECT_EQ(driver.captureScreenshot(windowRequest("\nwin_1")).targetId, "win_1")
        << "trimmed before the lookup";
}

TEST(MockCommanderDriverFlags, ReportedAsSet) {
    MockCommanderDriver driver;
    EXPECT_TRUE(driver.isScreenRecordingAuthorized());
    EXPECT_FALSE(driver.isSecureEventInputActive());
    driver.setScreenRecordingAuthorized(false);
    driver.setSecureEventInputActive(true);
    EXPECT_FALSE(driver.isScreenRecordingAuthorized());
    EXPECT_TRUE(driver.isSecureEventInputActive());
}

CommanderError capError() {
    return CommanderError{CommanderErrorCode::resourceCapExceeded, 413, -32043, 65,
                          "Clipboard plain-text payload exceeds 64 KiB limit."};
}

TEST(MockCommanderDriverClipboard, CapCountsUtf8Bytes) {
    struct Case {
        std::string_view name;
        std::string text;
        bool accepted;
    };
    std::string threeByteChars;
    for (int i = 0; i < 30000; ++i) threeByteChars += "\u20ac";  // 90000 bytes, 30000 characters
    const Case cases[] = {
        {"empty", "", true},
        {"exactly the cap", std::string(65536, 'x'), true},
        {"one byte over", std::string(65537, 'x'), false},
        {"multi-byte under the character count", threeByteChars, false},
        {"multi-byte at the cap", std::string(65534, 'x') + "\u00e9", true},
        {"multi-byte one over", std::string(65535, 'x') + "\u00e9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockCommanderDriver driver;
        driver.writeClipboardPlainText("previous");
        if (c.accepted) {
            driver.writeClipboardPlainText(c.text);
            EXPECT_EQ(driver.readClipboardPlainText(), c.text);
        } else {
            try {
                driver.writeClipboardPlainText(c.text);
                ADD_FAILURE() << "write accepted";
            } catch (const CommanderError& e) {
                EXPECT_EQ(e, capError());
            }
            EXPECT_EQ(driver.readClipboardPlainText(), "previous") << "a refused write changes nothing";
        }
    }
}

TEST(MockCommanderDriverClipboard, ReadRefusesOversizedTextSetDirectly) {
    MockCommanderDriver driver;
    driver.setClipboardText(std::string(65537, 'y'));
    try {
        (void)driver.readClipboardPlainText();
        FAIL();
    } catch (const CommanderError& e) {
        EXPECT_EQ(e, capError());
    }
}

TEST(MockCommanderDriverClipboard, ConcealedDataRefusesReadsButNotWrites) {
    MockCommanderDriver driver;
    driver.setSimulatedConcealedClipboard(true);
    const CommanderError concealed{
        CommanderErrorCode::clipboardConcealedData, 403, -32041, 77,
        "Clipboard read refused: pasteboard contains concealed or transient credential "
        "data."};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "empty clipboard" : "after a write");
        try {
            (void)driver.readClipboardPlainText();
            ADD_FAILURE() << "read allowed";
        } catch (const CommanderError& e) {
            EXPECT_EQ(e, concealed);
        }
        driver.writeClipboardPlainText("new text");
    }
    EXPECT_EQ(driver.clipboardText(), "new text");
    driver.setSimulatedConcealedClipboard(false);
    EXPECT_EQ(driver.readClipboardPlainText(), "new text");
}

}  // namespace
}  // namespace kestrane
