/*
 * Reads image files as PNG through libpng's simplified png_image API. Loading checks only the
 * header for the pixel size and keeps the file bytes unchanged, while UIImagePNGRepresentation
 * decodes those bytes in full and encodes them again as 8-bit RGBA. The point size is the pixel
 * size divided by a scale taken from the file name. Both paths wrap png_image in small owning
 * types so png_image_free runs on every early return.
 */
#include "platform/uikit/UIImage.hpp"

#include <png.h>

#include <optional>
#include <string>

#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/String.hpp"

namespace plat {
namespace {

// The simplified libpng reader reports errors through the struct, never by printing or jumping out.
class PngHeader {
public:
    explicit PngHeader(const Data& bytes) {
        image_.version = PNG_IMAGE_VERSION;
        // Empty data is refused before libpng is called; with ok_ false, width and height are not
        // to be used.
        ok_ = !bytes.empty() && png_image_begin_read_from_memory(&image_, bytes.data(), bytes.size()) != 0;
    }
    ~PngHeader() { png_image_free(&image_); }
    PngHeader(const PngHeader&) = delete;
    PngHeader& operator=(const PngHeader&) = delete;

    bool ok() const { return ok_; }
    uint32_t width() const { return image_.width; }
    uint32_t height() const { return image_.height; }

private:
    png_image image_{};
    bool ok_ = false;
};

} // namespace

// Example: 200 by 100 pixels at scale 2 gives 100 by 50 points; imageScaleForPath only yields 1, 2
// or 3.
UIImage::UIImage(Data png, CGSize pixels, double scale)
    : png_(std::move(png)), size_{pixels.width / scale, pixels.height / scale}, scale_(scale) {}

double imageScaleForPath(std::string_view path) {
    std::string stem = String::deletingPathExtension(String::lastPathComponent(path));
    // A device modifier ("~ipad") follows the scale suffix.
    if (auto tilde = stem.rfind('~'); tilde != std::string::npos) {
        stem.resize(tilde);
    }
    if (stem.ends_with("@2x")) {
        return 2;
    }
    if (stem.ends_with("@3x")) {
        return 3;
    }
    return 1;
}

std::shared_ptr<const UIImage> UIImage::imageWithContentsOfFile(std::string_view path) {
    auto bytes = readData(path);
    if (!bytes) {
        return nullptr;
    }
    CGSize pixels;
    {
        // Scoped so the libpng state is freed before the bytes are moved into the image.
        PngHeader header(*bytes);
        if (!header.ok()) {
            return nullptr;
        }
        pixels = CGSize{static_cast<double>(header.width()), static_cast<double>(header.height())};
    }
    return std::make_shared<const UIImage>(std::move(*bytes), pixels, imageScaleForPath(path));
}

namespace {

// Decoded pixels above this are refused rather than allocated: a header can claim any size.
constexpr std::size_t kMaxDecodedBytes = 64 * 1024 * 1024;

struct PngImage {
    png_image image{};
    PngImage() { image.version = PNG_IMAGE_VERSION; }
    ~PngImage() { png_image_free(&image); }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;
};

} // namespace

std::optional<Data> UIImagePNGRepresentation(const UIImage& image) {
    const Data& bytes = image.pngRepresentation();
    std::vector<uint8_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
    {
        PngImage in;
        if (bytes.empty() || png_image_begin_read_from_memory(&in.image, bytes.data(), bytes.size()) == 0) {
            return std::nullopt;
        }
        in.image.format = PNG_FORMAT_RGBA;
        // For RGBA this is width × height × 4: 4096 by 4096 comes to exactly the limit and is
        // accepted, 4097 by 4096 is refused.
        const std::size_t size = PNG_IMAGE_SIZE(in.image);
        if (size == 0 || size > kMaxDecodedBytes) {
            return std::nullopt;
        }
        pixels.resize(size);
        // Fails on a stream cut short or damaged anywhere in its image data, not only in the header.
        if (png_image_finish_read(&in.image, nullptr, pixels.data(), 0, nullptr) == 0) {
            return std::nullopt;
        }
        width = in.image.width;
        height = in.image.height;
    }
    PngImage out;
    out.image.width = width;
    out.image.height = height;
    out.image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // The first call, with no buffer, only asks libpng for the encoded size; the second writes,
    // and the resize trims to the size it reports.
    if (png_image_write_to_memory(&out.image, nullptr, &size, 0, pixels.data(), 0, nullptr) == 0 || size == 0) {
        return std::nullopt;
    }
    Data encoded(size);
    if (png_image_write_to_memory(&out.image, encoded.data(), &size, 0, pixels.data(), 0, nullptr) == 0) {
        return std::nullopt;
    }
    encoded.resize(size);
    return encoded;
}

} // namespace plat
