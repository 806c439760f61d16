#pragma once
// Makes an image small enough for a model: at most 1024 pixels on the longer side and at most
// 3 MiB once re-encoded. An image already within both bounds is kept byte for byte; any other is
// resized with Lanczos-3 and re-encoded in its own format, or as JPEG when that is smaller. The
// steps run on the calling thread (callers put them on the blocking pool).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvo::agent_v3::tools {

inline constexpr std::uint32_t image_max_side = 1024;
inline constexpr std::uint64_t image_max_bytes = 3145728;
inline constexpr int image_min_quality = 30;
inline constexpr int image_max_quality = 100;

enum class ImageFormat { png, jpeg, gif, webp, other };

// A decoded image as the compression steps see it; the codec behind it is vips in the product.
class RasterImage {
public:
    virtual ~RasterImage() = default;
    virtual ImageFormat format() const = 0;
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    // The pixels resized to exactly `width` x `height` with Lanczos-3 (the same size: unchanged),
    // held in memory so that several encodings decode only once.
    virtual std::expected<std::unique_ptr<RasterImage>, std::string> resized(std::uint32_t width,
                                                                             std::uint32_t height) const = 0;
    // PNG, JPEG (quality clamped to 1..100), GIF or lossless WebP; any other format fails.
    virtual std::expected<std::string, std::string> encode(ImageFormat format, int quality) const = 0;
};

// The format guessed from the bytes, and the image's header read; "Unknown image format" when no
// decoder knows the bytes.
using ImageDecoder = std::function<std::expected<std::unique_ptr<RasterImage>, std::string>(std::string_view bytes)>;

// The vips decoder, reading the bytes lazily (the header only until the pixels are needed): the
// bytes must outlive the image and every image resized from it that was not yet held in memory.
std::expected<std::unique_ptr<RasterImage>, std::string> decode_image(std::string_view bytes);

struct CompressedImage {
    std::string bytes;
    int quality = image_max_quality;
    bool converted_to_jpeg = false;
};

// The sides an image is resized to, or nothing when its pixels are kept: within 1024 on both
// sides, odd sides are rounded down to even; a larger image fits, keeping its aspect ratio, inside
// the box of its sides scaled by 1024 / the longer side, each rounded down to even.
std::optional<std::pair<std::uint32_t, std::uint32_t>> compressed_dimensions(std::uint32_t width,
                                                                              std::uint32_t height);

// The best encoding within `target` bytes found by halving the quality range from `lowest` to
// 100 (100 itself never tried), after one encoding at `lowest`; that one is returned with quality
// `lowest` when it is already above the target.
struct QualitySearchResult {
    std::string bytes;
    int quality = 0;
};
std::expected<QualitySearchResult, std::string> quality_search(
    const std::function<std::expected<std::string, std::string>(int quality)>& encode, std::uint64_t target,
    int lowest = image_min_quality);

// The whole compression of an image file's bytes; an error is the text shown after "Failed to
// compress image: ".
std::expected<CompressedImage, std::string> image_compress(std::string bytes,
                                                           const ImageDecoder& decode = decode_image);

}  // namespace corvo::agent_v3::tools
