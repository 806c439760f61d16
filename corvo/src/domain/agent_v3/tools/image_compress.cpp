/*
 * Shrinks an image until it fits the side and byte bounds, using a vips library opened at run
 * time. Raw bytes go through the decoder to a raster, which is resized into memory and encoded at
 * top quality; only if that is too large does a quality search or a switch to JPEG follow. The
 * vips function table is filled once and shared, and decoding checks that it exists, so decoding
 * has to come before the raster's own vips calls. The compression steps see only the raster
 * interface and the decoder passed in.
 */
#include "domain/agent_v3/tools/image_compress.hpp"

#include "corvo/base/log.hpp"

#include <vips/vips.h>

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>

namespace corvo::agent_v3::tools {

namespace {

// Each function of vips (and of GLib through it) called here: its field and its symbol.
#define CORVO_VIPS_FUNCTIONS(X) \
    X(version, vips_version) \
    X(init, vips_init) \
    X(error_buffer, vips_error_buffer) \
    X(error_clear, vips_error_clear) \
    X(block_untrusted_set, vips_block_untrusted_set) \
    X(cache_set_max, vips_cache_set_max) \
    X(foreign_find_load_buffer, vips_foreign_find_load_buffer) \
    X(image_new_from_buffer, vips_image_new_from_buffer) \
    X(image_get_width, vips_image_get_width) \
    X(image_get_height, vips_image_get_height) \
    X(image_copy_memory, vips_image_copy_memory) \
    X(image_guess_interpretation, vips_image_guess_interpretation) \
    X(image_hasalpha, vips_image_hasalpha) \
    X(resize, vips_resize) \
    X(colourspace, vips_colourspace) \
    X(flatten, vips_flatten) \
    X(array_double_newv, vips_array_double_newv) \
    X(area_unref, vips_area_unref) \
    X(pngsave_buffer, vips_pngsave_buffer) \
    X(jpegsave_buffer, vips_jpegsave_buffer) \
    X(gifsave_buffer, vips_gifsave_buffer) \
    X(webpsave_buffer, vips_webpsave_buffer) \
    X(object_ref, g_object_ref) \
    X(object_unref, g_object_unref) \
    X(free, g_free)

// One pointer per listed function, typed from the vips headers. decltype does not evaluate the
// name, so the symbols are not linked against and the library is not needed until load_vips fills
// the table.
struct Vips {
#define CORVO_VIPS_FIELD(field, symbol) decltype(&::symbol) field;
    CORVO_VIPS_FUNCTIONS(CORVO_VIPS_FIELD)
#undef CORVO_VIPS_FIELD
};

// The library of the ABI these sources were compiled against (libtool's current minus age).
std::string vips_soname() { return "libvips.so." + std::to_string(VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE); }

// libvips and the hundred libraries under it are loaded at the first image read, not with the
// library: loading them would double the time the host waits for the library to open.
std::expected<Vips, std::string> load_vips() {
    // Never closed: vips keeps threads and caches of its own for the life of the process.
    void* handle = ::dlopen(vips_soname().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::unexpected(std::string(::dlerror()));
    // Only the first absent symbol is named. Any absence rejects the library, so a table that is
    // handed out has no null pointer in it.
    std::string missing;
    auto find = [&]<class F>(F& slot, const char* name) {
        slot = reinterpret_cast<F>(::dlsym(handle, name));
        if (!slot && missing.empty()) missing = name;
    };
    Vips v{};
#define CORVO_VIPS_FIND(field, symbol) find(v.field, #symbol);
    CORVO_VIPS_FUNCTIONS(CORVO_VIPS_FIND)
#undef CORVO_VIPS_FIND
    if (!missing.empty()) return std::unexpected(vips_soname() + " has no " + missing);
    // vips_version(3) is libtool's current and (5) its age; a current of 60 and an age of 18, say,
    // give ABI 42. The check comes before init so that nothing is started in a library whose calls
    // may not match the headers.
    if (v.version(3) - v.version(5) != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE)
        return std::unexpected("ABI mismatch: library has ABI version " + std::to_string(v.version(3) - v.version(5)));
    if (v.init("corvo") != 0) {
        std::string text = v.error_buffer();
        v.error_clear();
        return std::unexpected(std::move(text));
    }
    return v;
}

// vips once per process: untrusted loaders (SVG, PDF, ...) blocked, no operation cache (every
// image is compressed once), errors read from the calling thread's buffer. Null when it could not
// start (logged once).
const Vips* vips() {
    // The initialiser runs once even when threads race here, and a failure is kept too: later
    // calls get null without another attempt to load.
    static const std::optional<Vips> loaded = []() -> std::optional<Vips> {
        auto v = load_vips();
        if (!v) {
            CORVO_LOG_ERROR("[image_compress] vips could not start: {}", v.error());
            return std::nullopt;
        }
        v->block_untrusted_set(TRUE);
        v->cache_set_max(0);
        return *v;
    }();
    return loaded ? &*loaded : nullptr;
}

// The calls below run only on images that a started vips made.
const Vips& api() { return *vips(); }

// Takes the pending vips error text and empties the buffer, so that the next failure does not
// report this one again. An empty text falls back to the step's name, as in "resize failed".
std::string vips_failure(std::string_view what) {
    std::string text = api().error_buffer();
    api().error_clear();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (text.empty()) text = std::string(what) + " failed";
    return text;
}

// Drops one reference, not the image as such: vips images are reference-counted, and an
// operation's output keeps its inputs alive.
struct Unref {
    void operator()(VipsImage* image) const { api().object_unref(image); }
};
using ImageRef = std::unique_ptr<VipsImage, Unref>;

// Matches by substring because vips names a loader by its class, such as VipsForeignLoadPngBuffer.
// A loader outside the four gives `other`, which has no encoder here, so such an image gets
// through only if it is already within the bounds.
ImageFormat format_of_loader(std::string_view loader) {
    std::string lower(loader);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("png") != std::string::npos) return ImageFormat::png;
    if (lower.find("jpeg") != std::string::npos) return ImageFormat::jpeg;
    if (lower.find("gif") != std::string::npos) return ImageFormat::gif;
    if (lower.find("webp") != std::string::npos) return ImageFormat::webp;
    return ImageFormat::other;
}

// The encoder's buffer as bytes, after `status` (the save call's) is known.
std::expected<std::string, std::string> take_buffer(int status, void* const& buffer, const std::size_t& size,
                                                    std::string_view what) {
    // The buffer and size come by reference because the save call that fills them is an argument
    // of the same call: arguments have no fixed order, so copies could be taken before the save
    // ran. The encoder's memory belongs to GLib, so it is copied out and freed here.
    if (status != 0) return std::unexpected(vips_failure(what));
    std::string bytes(static_cast<const char*>(buffer), size);
    api().free(buffer);
    return bytes;
}

// Owns one reference to a vips image, which may still be waiting to be decoded. The format is that
// of the source bytes and passes on to resized images.
class VipsRaster final : public RasterImage {
public:
    VipsRaster(ImageRef image, ImageFormat format) : image_(std::move(image)), format_(format) {}

    ImageFormat format() const override { return format_; }
    std::uint32_t width() const override { return static_cast<std::uint32_t>(api().image_get_width(image_.get())); }
    std::uint32_t height() const override { return static_cast<std::uint32_t>(api().image_get_height(image_.get())); }

    std::expected<std::unique_ptr<RasterImage>, std::string> resized(std::uint32_t w, std::uint32_t h) const override {
        VipsImage* source = image_.get();
        ImageRef scaled;
        if (w != width() || h != height()) {
            VipsImage* out = nullptr;
            // No box-filter pre-shrink ("gap" 0): every pixel comes from the Lanczos-3 kernel.
            if (api().resize(source, &out, static_cast<double>(w) / width(), "vscale",
                            static_cast<double>(h) / height(), "kernel", VIPS_KERNEL_LANCZOS3, "gap", 0.0,
                            nullptr) != 0)
                return std::unexpected(vips_failure("resize"));
            scaled.reset(out);
            source = out;
        }
        // The pixels are computed here, so damaged data may first show up as a failure of this
        // step. The result no longer reads the source bytes, and `scaled` can be released on
        // return.
        VipsImage* held = api().image_copy_memory(source);
        if (!held) return std::unexpected(vips_failure("decode"));
        return std::make_unique<VipsRaster>(ImageRef(held), format_);
    }

    // `quality` reaches only the JPEG encoder; PNG, GIF and lossless WebP ignore it.
    std::expected<std::string, std::string> encode(ImageFormat format, int quality) const override {
        void* buffer = nullptr;
        std::size_t size = 0;
        switch (format) {
        case ImageFormat::png:
            return take_buffer(api().pngsave_buffer(image_.get(), &buffer, &size, nullptr), buffer, size, "PNG encoding");
        case ImageFormat::jpeg: {
            auto flat = jpeg_ready();
            if (!flat) return std::unexpected(std::move(flat.error()));
            const int q = std::clamp(quality, 1, 100);
            return take_buffer(api().jpegsave_buffer(flat->get(), &buffer, &size, "Q", q, nullptr), buffer, size,
                               "JPEG encoding");
        }
        case ImageFormat::gif:
            return take_buffer(api().gifsave_buffer(image_.get(), &buffer, &size, nullptr), buffer, size, "GIF encoding");
        case ImageFormat::webp:
            return take_buffer(api().webpsave_buffer(image_.get(), &buffer, &size, "lossless", TRUE, nullptr), buffer,
                               size, "WebP encoding");
        case ImageFormat::other:
            break;
        }
        return std::unexpected(std::string("The image format cannot be encoded"));
    }

private:
    // JPEG holds neither alpha nor 16-bit samples: transparency over white, 8-bit sRGB or grey.
    std::expected<ImageRef, std::string> jpeg_ready() const {
        // An extra reference is taken so that `ref` can own what it holds, be it the stored image
        // or a converted one, without releasing the raster's own.
        VipsImage* current = image_.get();
        api().object_ref(current);
        ImageRef ref(current);
        const VipsInterpretation kind = api().image_guess_interpretation(current);
        if (kind == VIPS_INTERPRETATION_RGB16 || kind == VIPS_INTERPRETATION_GREY16) {
            VipsImage* out = nullptr;
            const VipsInterpretation to =
                kind == VIPS_INTERPRETATION_RGB16 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
            if (api().colourspace(ref.get(), &out, to, nullptr) != 0) return std::unexpected(vips_failure("JPEG encoding"));
            ref.reset(out);
        }
        // This has to follow the 8-bit step: 255 is white on the 8-bit scale, while 16-bit samples
        // would need 65535. The single value applies to each colour band.
        if (api().image_hasalpha(ref.get())) {
            VipsArrayDouble* white = api().array_double_newv(1, 255.0);
            VipsImage* out = nullptr;
            const int status = api().flatten(ref.get(), &out, "background", white, nullptr);
            api().area_unref(VIPS_AREA(white));
            if (status != 0) return std::unexpected(vips_failure("JPEG encoding"));
            ref.reset(out);
        }
        return ref;
    }

    ImageRef image_;
    ImageFormat format_;
};

}  // namespace

std::expected<std::unique_ptr<RasterImage>, std::string> decode_image(std::string_view bytes) {
    const Vips* v = vips();
    if (!v) return std::unexpected(std::string("vips could not start"));
    const char* loader = v->foreign_find_load_buffer(bytes.data(), bytes.size());
    if (!loader) {
        // The failed lookup leaves a message behind; it is dropped so that it cannot turn up in a
        // later failure's text.
        v->error_clear();
        return std::unexpected(std::string("Unknown image format"));
    }
    VipsImage* image = v->image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!image) return std::unexpected(vips_failure("decode"));
    return std::make_unique<VipsRaster>(ImageRef(image), format_of_loader(loader));
}

// For 801x600 the result is 800x600. For 2048x602 the scale is 0.5, the box 1024x300 (301 rounded
// down to even) and the ratio the smaller of 0.5 and 300/602, about 0.4983, so the sides become
// 1021x300. Only the box is even: the final sides are rounded to the nearest pixel and may be odd.
std::optional<std::pair<std::uint32_t, std::uint32_t>> compressed_dimensions(std::uint32_t width,
                                                                              std::uint32_t height) {
    if (width <= image_max_side && height <= image_max_side) {
        if (width % 2 == 0 && height % 2 == 0) return std::nullopt;
        return std::pair{width & ~1U, height & ~1U};
    }
    const double s = static_cast<double>(image_max_side) / std::max(width, height);
    const auto box_w = static_cast<std::uint32_t>(std::floor(s * width)) & ~1U;
    const auto box_h = static_cast<std::uint32_t>(std::floor(s * height)) & ~1U;
    const double r = std::min(static_cast<double>(box_w) / width, static_cast<double>(box_h) / height);
    const auto side = [r](std::uint32_t v) {
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(v * r)));
    };
    return std::pair{side(width), side(height)};
}

// Relies on the size growing with the quality: `lo` is the highest quality known to fit, `hi` the
// lowest taken as too large. From 30 to 100, if 70 is the last that fits, the tries after 30 are
// 65, 82, 73, 69, 71 and 70, and 70 is returned. If all of them fit, the result is 99. One failed
// encoding ends the search with its error.
std::expected<QualitySearchResult, std::string> quality_search(
    const std::function<std::expected<std::string, std::string>(int quality)>& encode, std::uint64_t target,
    int lowest) {
    auto first = encode(lowest);
    if (!first) return std::unexpected(std::move(first.error()));
    QualitySearchResult best{std::move(*first), lowest};
    if (best.bytes.size() > target) return best;
    int lo = lowest;
    int hi = image_max_quality;
    while (hi - lo > 1) {
        const int mid = lo + (hi - lo) / 2;
        auto encoded = encode(mid);
        if (!encoded) return std::unexpected(std::move(encoded.error()));
        if (encoded->size() <= target) {
            best = {std::move(*encoded), mid};
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return best;
}

namespace {

std::string target_missed(std::uint64_t size) {
    return "Failed to compress image to target size: compressed size " + std::to_string(size) +
           " bytes exceeds max size " + std::to_string(image_max_bytes) + " bytes";
}

// The JPEG of the quality search when it is smaller than the `previous` encoding's size, whatever
// its own size.
std::expected<CompressedImage, std::string> convert_to_jpeg(const RasterImage& image, std::uint64_t previous) {
    auto jpeg = quality_search([&](int q) { return image.encode(ImageFormat::jpeg, q); }, image_max_bytes);
    if (!jpeg) return std::unexpected(std::move(jpeg.error()));
    // An equal size is refused too, and the error gives the size of the earlier encoding, not that
    // of the JPEG.
    if (jpeg->bytes.size() >= previous) return std::unexpected(target_missed(previous));
    CORVO_LOG_INFO("[image_compress] Using JPEG format for better compression: {} -> {} bytes", previous,
                   jpeg->bytes.size());
    return CompressedImage{std::move(jpeg->bytes), jpeg->quality, true};
}

}  // namespace

std::expected<CompressedImage, std::string> image_compress(std::string bytes, const ImageDecoder& decode) {
    auto decoded = decode(bytes);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    const RasterImage& original = **decoded;
    const std::uint32_t w = original.width();
    const std::uint32_t h = original.height();
    if (w <= image_max_side && h <= image_max_side && bytes.size() <= image_max_bytes)
        return CompressedImage{std::move(bytes), image_max_quality, false};

    const auto sides = compressed_dimensions(w, h);
    // Done even when the sides stay the same, because it also holds the pixels in memory; the
    // encodings below would otherwise decode again each time.
    auto scaled = original.resized(sides ? sides->first : w, sides ? sides->second : h);
    if (!scaled) return std::unexpected(std::move(scaled.error()));
    const RasterImage& image = **scaled;
    const ImageFormat format = image.format();

    auto encoded = image.encode(format, image_max_quality);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    if (encoded->size() <= image_max_bytes) return CompressedImage{std::move(*encoded), image_max_quality, false};
    // Both are encoded losslessly, so a lower quality would not shrink them and JPEG is the next
    // thing to try. An 800x600 PNG that re-encodes to 4 MiB goes this way.
    if (format == ImageFormat::png || format == ImageFormat::webp) return convert_to_jpeg(image, encoded->size());

    // Reached by JPEG and GIF, since `other` has already failed at the encoding above.
    auto searched = quality_search([&](int q) { return image.encode(format, q); }, image_max_bytes);
    if (!searched) return std::unexpected(std::move(searched.error()));
    if (searched->bytes.size() <= image_max_bytes)
        return CompressedImage{std::move(searched->bytes), searched->quality, false};
    // A JPEG still too large at the lowest quality has no other format to turn to.
    if (format == ImageFormat::jpeg) return std::unexpected(target_missed(searched->bytes.size()));
    return convert_to_jpeg(image, searched->bytes.size());
}

}  // namespace corvo::agent_v3::tools
