#include "platform/CaptureImage.h"

#include <gtest/gtest.h>
#include <png.h>

#include <string>

namespace kestrane::platform {
namespace {

CaptureImage grayRow(std::vector<uint8_t> values) {
    CaptureImage image{.width = static_cast<int64_t>(values.size()), .height = 1, .rgb = {}};
    for (uint8_t v : values) image.rgb.insert(image.rgb.end(), {v, v, v});
    return image;
}

std::optional<CaptureImage> decodePng(const std::string& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    image.format = PNG_FORMAT_RGB;
    CaptureImage out{.width = image.width, .height = image.height,
                     .rgb = std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return std::nullopt;
    return out;
}

TEST(CaptureImageTest, AreaAveragingWeighsPartlyCoveredPixels) {
    struct Case {
        std::string name;
        std::vector<uint8_t> source;
        int64_t width;
        std::vector<uint8_t> want;
    };
    const Case cases[] = {
        {"halves", {0, 100, 200, 40}, 2, {50, 120}},
        // 3 -> 2: each target covers one and a half source pixels.
        {"fractional", {0, 90, 180}, 2, {30, 150}},
        {"to one", {10, 20, 30, 40}, 1, {25}},
        {"same size", {1, 2, 3}, 3, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resizeAreaAverage(grayRow(c.source), c.width, 1), grayRow(c.want));
    }
    // Channels stay apart and rows average too.
    const CaptureImage twoByTwo{.width = 2, .height = 2, .rgb = {255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255}};
    EXPECT_EQ(resizeAreaAverage(twoByTwo, 1, 1).rgb, (std::vector<uint8_t>{128, 0, 128}));
}

TEST(CaptureImageTest, ScalingKeepsTheAspectAndOnlyShrinks) {
    struct Case {
        int64_t width, height, edge, wantWidth, wantHeight;
    };
    const Case cases[] = {
        {3000, 2000, 1920, 1920, 1280},
        {400, 300, 1920, 400, 300},
        {1000, 3, 64, 64, 1},  // 0.192 rounds up to the one-pixel floor
        {101, 100, 100, 100, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const CaptureImage scaled = scaleImageIfNeeded(
            CaptureImage{.width = c.width, .height = c.height,
                         .rgb = std::vector<uint8_t>(static_cast<size_t>(c.width * c.height * 3), 7)},
            c.edge);
        EXPECT_EQ(scaled.width, c.wantWidth);
        EXPECT_EQ(scaled.height, c.wantHeight);
        EXPECT_EQ(scaled.rgb.size(), static_cast<size_t>(c.wantWidth * c.wantHeight * 3));
    }
}

TEST(CaptureImageTest, PngRoundTripsEveryPixelAndRefusesMalformedImages) {
    CaptureImage image{.width = 5, .height = 3, .rgb = {}};
    for (int i = 0; i < 15; ++i)
        image.rgb.insert(image.rgb.end(), {static_cast<uint8_t>(i * 17), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i)});
    for (const int level : {1, 6}) {
        SCOPED_TRACE(level);
        const std::optional<std::string> png = encodePng(image, level);
        ASSERT_TRUE(png);
        EXPECT_EQ(decodePng(*png), image);
    }
    EXPECT_FALSE(encodePng(CaptureImage{}));
    EXPECT_FALSE(encodePng(CaptureImage{.width = 2, .height = 2, .rgb = std::vector<uint8_t>(11)}));
}

}  // namespace
}  // namespace kestrane::platform
