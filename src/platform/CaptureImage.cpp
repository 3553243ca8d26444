#include "platform/CaptureImage.h"
#include "support/LazyLibrary.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>

namespace kestrane::platform {

int64_t scaledLength(double length, double ratio) {
    const double value = std::round(length * ratio);  // half away from zero
    if (!(value >= 1)) return 1;
    if (value >= 9.0e15) return static_cast<int64_t>(9.0e15);
    return static_cast<int64_t>(value);
}

namespace {

struct Tap {
    int64_t index;
    double weight;
};

// For each target index, the source indices it covers and their coverage,
// normalised to sum 1.
std::vector<std::vector<Tap>> taps(int64_t source, int64_t target) {
    std::vector<std::vector<Tap>> result(static_cast<size_t>(target));
    const double step = static_cast<double>(source) / static_cast<double>(target);
    for (int64_t t = 0; t < target; ++t) {
        const double start = static_cast<double>(t) * step;
        const double end = std::min(static_cast<double>(source), static_cast<double>(t + 1) * step);
        auto& list = result[static_cast<size_t>(t)];
        double total = 0;
        for (int64_t i = static_cast<int64_t>(std::floor(start)); i < source && static_cast<double>(i) < end; ++i) {
            const double weight = std::min(end, static_cast<double>(i + 1)) - std::max(start, static_cast<double>(i));
            if (weight <= 0) continue;
            list.push_back({i, weight});
            total += weight;
        }
        if (list.empty()) {
            list.push_back({std::min<int64_t>(static_cast<int64_t>(start), source - 1), 1.0});
            total = 1.0;
        }
        for (Tap& tap : list) tap.weight /= total;
    }
    return result;
}

}  // namespace

CaptureImage resizeAreaAverage(const CaptureImage& image, int64_t width, int64_t height) {
    if (image.width <= 0 || image.height <= 0 || width <= 0 || height <= 0 ||
        image.rgb.size() != static_cast<size_t>(image.width * image.height * 3)) {
        return {};
    }
    if (width == image.width && height == image.height) return image;
    const auto columns = taps(image.width, width);
    const auto rows = taps(image.height, height);
    // Horizontal pass into a float buffer of width x source height.
    std::vector<float> horizontal(static_cast<size_t>(width * image.height * 3));
    for (int64_t y = 0; y < image.height; ++y) {
        const uint8_t* in = image.rgb.data() + y * image.width * 3;
        float* out = horizontal.data() + y * width * 3;
        for (int64_t x = 0; x < width; ++x) {
            double r = 0, g = 0, b = 0;
            for (const Tap& tap : columns[static_cast<size_t>(x)]) {
                r += tap.weight * in[tap.index * 3];
                g += tap.weight * in[tap.index * 3 + 1];
                b += tap.weight * in[tap.index * 3 + 2];
            }
            out[x * 3] = static_cast<float>(r);
            out[x * 3 + 1] = static_cast<float>(g);
            out[x * 3 + 2] = static_cast<float>(b);
        }
    }
    CaptureImage result{.width = width, .height = height, .rgb = std::vector<uint8_t>(static_cast<size_t>(width * height * 3))};
    for (int64_t y = 0; y < height; ++y) {
        uint8_t* out = result.rgb.data() + y * width * 3;
        for (int64_t x = 0; x < width * 3; ++x) {
            double sum = 0;
            for (const Tap& tap : rows[static_cast<size_t>(y)]) sum += tap.weight * horizontal[static_cast<size_t>(tap.index * width * 3 + x)];
            out[x] = static_cast<uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
        }
    }
    return result;
}

CaptureImage scaleImageIfNeeded(const CaptureImage& image, int64_t maxEdge) {
    const int64_t longer = std::max(image.width, image.height);
    if (longer <= maxEdge || longer <= 0) return image;
    const double ratio = static_cast<double>(maxEdge) / static_cast<double>(longer);
    return resizeAreaAverage(image, scaledLength(static_cast<double>(image.width), ratio),
                             scaledLength(static_cast<double>(image.height), ratio));
}

namespace {

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

void flushNothing(png_structp) {}

// libpng reports failures by longjmp; nothing with a destructor lives in
// this frame after setjmp.
bool writePng(const CaptureImage& image, int level, std::vector<png_bytep>& rows, std::string& out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, appendBytes, flushNothing);
    png_set_compression_level(png, level);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

std::optional<std::string> encodePng(const CaptureImage& image, int level) {
    if (image.width <= 0 || image.height <= 0 || image.width > 0x7fffffff || image.height > 0x7fffffff ||
        image.rgb.size() != static_cast<size_t>(image.width * image.height * 3)) {
        return std::nullopt;
    }
    if (loadImageLibraries()) return std::nullopt;  // libpng cannot be loaded
    std::vector<png_bytep> rows(static_cast<size_t>(image.height));
    for (int64_t y = 0; y < image.height; ++y)
        rows[static_cast<size_t>(y)] = const_cast<png_bytep>(image.rgb.data() + y * image.width * 3);
    std::string out;
    if (!writePng(image, std::clamp(level, 0, 9), rows, out)) return std::nullopt;
    return out;
}

}  // namespace kestrane::platform
