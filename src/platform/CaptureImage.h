#pragma once
// A captured image as 8-bit RGB, its scaling and its PNG form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::platform {

struct CaptureImage {
    int64_t width = 0;
    int64_t height = 0;
    std::vector<uint8_t> rgb = {};  // rows top to bottom, 3 bytes a pixel, no padding

    friend bool operator==(const CaptureImage&, const CaptureImage&) = default;
};

// x * ratio rounded half away from zero, at least 1.
[[nodiscard]] int64_t scaledLength(double length, double ratio);

// The image resized to width x height by area averaging: each target pixel
// is the mean of the source area it covers (fractional edges weighted).
// Meant for shrinking; an enlargement repeats pixels.
[[nodiscard]] CaptureImage resizeAreaAverage(const CaptureImage& image, int64_t width, int64_t height);

// When the longer edge exceeds `maxEdge`, the image scaled so that it fits
// (each side maxEdge / longer edge times its length, rounded half away from
// zero, at least 1); else the image unchanged.
[[nodiscard]] CaptureImage scaleImageIfNeeded(const CaptureImage& image, int64_t maxEdge);

// PNG bytes of the image (8-bit RGB, no interlace) at zlib `level`; absent
// when libpng fails or the image is empty or malformed.
[[nodiscard]] std::optional<std::string> encodePng(const CaptureImage& image, int level = 1);

}  // namespace kestrane::platform
