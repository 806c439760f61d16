// Image reads of the Read tool: the sizes an image is brought to, the quality search, the
// compression's branches over a scripted codec and over vips, and the read's steps with their
// error texts and monitoring event.
#include "domain/agent_v3/tools/image_compress.hpp"
#include "domain/agent_v3/tools/read_image.hpp"
#include "domain/agent_v3/tools/read_tool.hpp"

#include "file_tool_fakes.hpp"
#include "../agent_v3/tools/tool_test_support.hpp"
#include "../telemetry_events/support.hpp"

#include "infrastructure/telemetry/events/emitter.hpp"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace corvo::agent_v3::tools {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::run;

// ---- sizes and the quality search ----

TEST(ImageCompress, TheSidesAnImageIsBroughtTo) {
    // An empty optional means that the sides can stay as they are, which holds for even sides of
    // at most 1024.
    struct Case {
        std::uint32_t w, h;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> expected;
    };
    // Example: 4000x3000 is scaled by 1024/4000 = 0.256 to 1024x768. For 5000x10 the height ratio
    // 2/10 = 0.2 is below the width ratio 1024/5000 = 0.2048, so the result is 1000x2. Odd sides
    // within the bound lose one pixel: 1023 becomes 1022.
    const Case cases[] = {
        {800, 600, std::nullopt},     {1024, 1024, std::nullopt}, {1023, 600, std::pair{1022u, 600u}},
        {1023, 1023, std::pair{1022u, 1022u}}, {4000, 3000, std::pair{1024u, 768u}},
        {3000, 4000, std::pair{768u, 1024u}},  {2000, 1000, std::pair{1024u, 512u}},
        // The box is 1024 x 2: the height decides the ratio.
        {5000, 10, std::pair{1000u, 2u}},
        // A box side of 0 still leaves one pixel.
        {3000, 3, std::pair{1u, 1u}},
    };
    for (const auto& c : cases) EXPECT_EQ(compressed_dimensions(c.w, c.h), c.expected) << c.w << "x" << c.h;
}

// Pins the exact order of the qualities tried as well as the result, since an extra step costs a
// whole encoding.
TEST(ImageCompress, TheQualitySearchHalvesTheRangeAndNeverTries100) {
    struct Case {
        // Encoded size grows linearly with quality in this model: size = bytes_per_quality *
        // quality.
        std::uint64_t bytes_per_quality;
        std::vector<int> tried;
        int quality;
    };
    // The limit is 3145728 bytes. After 30 fits, the range is 31 to 99 and midpoints round down:
    // (31 + 99) / 2 = 65. At 100000 bytes per step 65 is too large, so the upper end drops to 64
    // and (31 + 64) / 2 = 47 follows. The search ends at 31 with 3100000 bytes, because 32 would
    // give 3200000.
    const Case cases[] = {
        // 30 fits, 65 does not: the range halves down to 31.
        {100000, {30, 65, 47, 38, 34, 32, 31}, 31},
        // Everything fits: eight encodings, the last at 99.
        {1000, {30, 65, 82, 91, 95, 97, 98, 99}, 99},
        // Even 30 is too large: returned as it is.
        {200000, {30}, 30},
    };
    for (const auto& c : cases) {
        std::vector<int> tried;
        auto found = quality_search(
            [&](int q) -> std::expected<std::string, std::string> {
                tried.push_back(q);
                return std::string(c.bytes_per_quality * q, 'x');
            },
            image_max_bytes);
        ASSERT_TRUE(found);
        EXPECT_EQ(tried, c.tried);
        EXPECT_EQ(found->quality, c.quality);
        // The bytes belong to the reported quality. In the last case they are 6000000, above the
        // limit, so a caller has to compare the size itself.
        EXPECT_EQ(found->bytes.size(), c.bytes_per_quality * c.quality);
    }
    // An encoder error ends the search and is passed on unchanged.
    auto failed = quality_search([](int) -> std::expected<std::string, std::string> { return std::unexpected("boom"); },
                                 image_max_bytes);
    EXPECT_EQ(failed.error(), "boom");
}

// ---- the compression's branches over a scripted codec ----

// An image whose encodings have scripted sizes per format: size(format, quality).
struct Script {
    // Resizing does not change the format, so it is kept here and not in the image.
    ImageFormat format = ImageFormat::png;
    std::uint32_t width = 0, height = 0;
    std::function<std::uint64_t(ImageFormat, int)> size;
    // Resizes and encodings in the order they happened, from the decoded image and its resized
    // copies alike.
    std::vector<std::string> calls;
};

// Holds no pixels, only sides and the shared script. A resized image points to the same script, so
// one log covers the whole compression.
class ScriptedImage final : public RasterImage {
public:
    ScriptedImage(std::shared_ptr<Script> script, std::uint32_t w, std::uint32_t h) : s_(std::move(script)), w_(w), h_(h) {}
    ImageFormat format() const override { return s_->format; }
    std::uint32_t width() const override { return w_; }
    std::uint32_t height() const override { return h_; }
    // The method is const, yet it can write to the log because the script is reached through a
    // pointer.
    std::expected<std::unique_ptr<RasterImage>, std::string> resized(std::uint32_t w, std::uint32_t h) const override {
        s_->calls.push_back("resize " + std::to_string(w) + "x" + std::to_string(h));
        return std::make_unique<ScriptedImage>(s_, w, h);
    }
    std::expected<std::string, std::string> encode(ImageFormat f, int q) const override {
        static const std::map<ImageFormat, std::string> names = {
            {ImageFormat::png, "png"}, {ImageFormat::jpeg, "jpeg"}, {ImageFormat::gif, "gif"},
            {ImageFormat::webp, "webp"}, {ImageFormat::other, "other"}};
        // Logged before the format is checked, so a failed encoding also appears in the expected
        // calls, as "other 100" does.
        s_->calls.push_back(names.at(f) + " " + std::to_string(q));
        if (f == ImageFormat::other) return std::unexpected(std::string("The image format cannot be encoded"));
        // Only the length matters to the branches, so the content is filler.
        return std::string(s_->size(f, q), 'e');
    }

private:
    std::shared_ptr<Script> s_;
    std::uint32_t w_, h_;
};

// Ignores the bytes it is given and takes the sides from the script. The captured pointer keeps
// the script alive as long as the decoder exists.
ImageDecoder scripted(std::shared_ptr<Script> script) {
    return [script](std::string_view) -> std::expected<std::unique_ptr<RasterImage>, std::string> {
        return std::make_unique<ScriptedImage>(script, script->width, script->height);
    };
}

// The target size in the error texts below, 3145728 bytes, is 3 * MiB.
constexpr std::uint64_t MiB = 1048576;

// Checks the result together with the exact sequence of codec calls, so a branch that reaches the
// right answer by a longer way fails too.
TEST(ImageCompress, BranchesOverAScriptedCodec) {
    struct Case {
        const char* name;
        ImageFormat format;
        std::uint32_t w, h;
        std::uint64_t file_size;
        std::function<std::uint64_t(ImageFormat, int)> size;
        // expected: quality, converted, or the error
        int quality;
        bool converted;
        // Empty for a success. When it is set, quality and converted are not compared.
        std::string error;
        std::vector<std::string> calls;
    };
    // In the WebP case JPEG fits up to 65: 82 fails, then (66 + 81) / 2 = 73, 69, 67 and 66 fail,
    // so 65 is kept although 66 was tried last. In the JPEG case exactly 3 MiB at quality 40 is
    // accepted, so the limit is inclusive. An oversized JPEG of 4 MiB still replaces a PNG of 8
    // MiB, but not one of 4 MiB, which ends in the error.
    const Case cases[] = {
        {"within both bounds: the bytes as read", ImageFormat::png, 800, 600, 2 * MiB,
         [](ImageFormat, int) { return 1u; }, 100, false, "", {}},
        {"odd sides: resized to even, encoded once", ImageFormat::png, 1023, 600, 5 * MiB,
         [](ImageFormat, int) { return 2 * MiB; }, 100, false, "", {"resize 1022x600", "png 100"}},
        {"even sides within 1024: pixels kept", ImageFormat::png, 1024, 768, 5 * MiB,
         [](ImageFormat, int) { return 2 * MiB; }, 100, false, "", {"resize 1024x768", "png 100"}},
        {"PNG too large: JPEG used although still above 3 MiB", ImageFormat::png, 4000, 3000, 9 * MiB,
         [](ImageFormat f, int) { return f == ImageFormat::png ? 8 * MiB : 4 * MiB; }, 30, true, "",
         {"resize 1024x768", "png 100", "jpeg 30"}},
        {"PNG too large, JPEG no smaller", ImageFormat::png, 4000, 3000, 9 * MiB,
         [](ImageFormat, int) { return 4 * MiB; }, 0, false,
         "Failed to compress image to target size: compressed size 4194304 bytes exceeds max size 3145728 bytes",
         {"resize 1024x768", "png 100", "jpeg 30"}},
        {"WebP too large: JPEG within the target", ImageFormat::webp, 2000, 1000, 9 * MiB,
         [](ImageFormat f, int q) { return f == ImageFormat::webp ? 8 * MiB : (q <= 65 ? MiB : 4 * MiB); }, 65, true,
         "", {"resize 1024x512", "webp 100", "jpeg 30", "jpeg 65", "jpeg 82", "jpeg 73", "jpeg 69", "jpeg 67",
              "jpeg 66"}},
        {"JPEG too large at 100: the search in JPEG", ImageFormat::jpeg, 4000, 3000, 9 * MiB,
         [](ImageFormat, int q) { return q <= 40 ? 3 * MiB : 4 * MiB; }, 40, false, "",
         {"resize 1024x768", "jpeg 100", "jpeg 30", "jpeg 65", "jpeg 47", "jpeg 38", "jpeg 42", "jpeg 40", "jpeg 41"}},
        {"JPEG too large even at 30", ImageFormat::jpeg, 4000, 3000, 9 * MiB, [](ImageFormat, int) { return 5 * MiB; },
         0, false,
         "Failed to compress image to target size: compressed size 5242880 bytes exceeds max size 3145728 bytes",
         {"resize 1024x768", "jpeg 100", "jpeg 30"}},
        {"GIF too large: its own search, then JPEG", ImageFormat::gif, 4000, 3000, 9 * MiB,
         [](ImageFormat f, int) { return f == ImageFormat::gif ? 6 * MiB : 2 * MiB; }, 99, true, "",
         {"resize 1024x768", "gif 100", "gif 30", "jpeg 30", "jpeg 65", "jpeg 82", "jpeg 91", "jpeg 95", "jpeg 97",
          "jpeg 98", "jpeg 99"}},
        {"a format that cannot be encoded", ImageFormat::other, 4000, 3000, 9 * MiB,
         [](ImageFormat, int) { return 1u; }, 0, false, "The image format cannot be encoded",
         {"resize 1024x768", "other 100"}},
    };
    for (const auto& c : cases) {
        // A new script per case, so the log starts empty.
        auto script = std::make_shared<Script>();
        script->format = c.format;
        script->width = c.w;
        script->height = c.h;
        script->size = c.size;
        // The file's length is what the compression compares with its limit, so a string of the
        // full size is built, up to 9 MiB here.
        std::string file(c.file_size, 'f');
        auto out = image_compress(file, scripted(script));
        // Compared before the error branch, so failing cases have their calls checked too.
        EXPECT_EQ(script->calls, c.calls) << c.name;
        if (!c.error.empty()) {
            ASSERT_FALSE(out) << c.name;
            EXPECT_EQ(out.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(out) << c.name << ": " << out.error();
        EXPECT_EQ(out->quality, c.quality) << c.name;
        EXPECT_EQ(out->converted_to_jpeg, c.converted) << c.name;
        // No codec call means that the input must come back byte for byte.
        if (c.calls.empty()) {
            EXPECT_EQ(out->bytes, file) << c.name;
        }
    }
}

// ---- over vips ----

// Noise of the given size and bands (8 or 16 bits), saved in the format of `suffix` (".png", ".jpg").
std::string noise_image(int width, int height, int bands, const char* suffix, bool deep = false) {
    // The result is of no interest, but the call must come before the direct vips calls below,
    // which need an initialised library.
    decode_image("");  // starts vips
    // One noise image per band, joined afterwards, so that the bands differ from one another.
    // Noise hardly compresses, which keeps the file size close to that of the raw pixels.
    std::vector<VipsImage*> planes(bands, nullptr);
    for (auto& plane : planes)
        EXPECT_EQ(vips_gaussnoise(&plane, width, height, "mean", 128.0, "sigma", 60.0, nullptr), 0);
    VipsImage* joined = nullptr;
    EXPECT_EQ(vips_bandjoin(planes.data(), &joined, bands, nullptr), 0);
    // The joined image holds its own references to the planes, so these can be released at once.
    for (VipsImage* plane : planes) g_object_unref(plane);
    VipsImage* cast = nullptr;
    // The noise has a mean of 128 on an 8-bit scale. Multiplying by 256 moves it to 32768, the
    // middle of the 16-bit range, before the cast.
    if (deep) {
        VipsImage* scaled = nullptr;
        EXPECT_EQ(vips_linear1(joined, &scaled, 256.0, 0.0, nullptr), 0);
        EXPECT_EQ(vips_cast(scaled, &cast, VIPS_FORMAT_USHORT, nullptr), 0);
        g_object_unref(scaled);
    } else {
        EXPECT_EQ(vips_cast(joined, &cast, VIPS_FORMAT_UCHAR, nullptr), 0);
    }
    // The cast sets the number type only. The interpretation tells the saver whether the bands are
    // grey or colour, and with four bands the last one then counts as alpha.
    VipsImage* typed = nullptr;
    const VipsInterpretation kind = bands >= 3 ? (deep ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB)
                                               : (deep ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W);
    EXPECT_EQ(vips_copy(cast, &typed, "interpretation", kind, nullptr), 0);
    void* buffer = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(vips_image_write_to_buffer(typed, suffix, &buffer, &size, nullptr), 0) << vips_error_buffer();
    // Copied out first, because the buffer belongs to the caller and is freed on the next line.
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    for (VipsImage* i : {joined, cast, typed}) g_object_unref(i);
    return bytes;
}

// Decodes the bytes again, so the checks rest on the encoded file and not on what the compression
// reports. A failed decoding gives 0x0.
std::pair<std::uint32_t, std::uint32_t> sides_of(const std::string& bytes, ImageFormat expected) {
    auto decoded = decode_image(bytes);
    EXPECT_TRUE(decoded) << decoded.error() << " (" << bytes.size() << " bytes)";
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
    // the failed case needs its own exit.
    if (!decoded) return {0, 0};
    EXPECT_EQ((*decoded)->format(), expected);
    return {(*decoded)->width(), (*decoded)->height()};
}

// Runs the same branches with real encoders. Sizes depend on the noise here, so the checks use
// bounds and sides instead of exact qualities.
TEST(ImageCompress, OverVips) {
    // Within the bounds: the bytes as read.
    const std::string small = noise_image(800, 600, 3, ".png");
    // Confirms the premise of the case: 800 * 600 * 3 is 1440000 raw bytes, which leaves the PNG
    // well below the limit.
    ASSERT_LE(small.size(), image_max_bytes);
    auto kept = image_compress(small);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->bytes, small);
    EXPECT_EQ(kept->quality, 100);

    // A 4000x3000 JPEG comes back as a JPEG of 1024x768 within 3 MiB.
    auto large = image_compress(noise_image(4000, 3000, 3, ".jpg"));
    ASSERT_TRUE(large) << large.error();
    EXPECT_LE(large->bytes.size(), image_max_bytes);
    EXPECT_FALSE(large->converted_to_jpeg);
    EXPECT_EQ(sides_of(large->bytes, ImageFormat::jpeg), (std::pair{1024u, 768u}));

    // 1023x600 of 16-bit RGBA noise (above 3 MiB as PNG): resized to 1022x600, then JPEG.
    const std::string deep = noise_image(1023, 600, 4, ".png", true);
    // Raw pixels take 1023 * 600 * 4 * 2 = 4910400 bytes. If the PNG fell within the limit, the
    // case would no longer show that size forces the conversion.
    ASSERT_GT(deep.size(), image_max_bytes);
    auto converted = image_compress(deep);
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_TRUE(converted->converted_to_jpeg);
    EXPECT_EQ(sides_of(converted->bytes, ImageFormat::jpeg), (std::pair{1022u, 600u}));

    // The format comes from the bytes; text is no image.
    EXPECT_EQ(sides_of(noise_image(16, 8, 3, ".jpg"), ImageFormat::jpeg), (std::pair{16u, 8u}));
    EXPECT_EQ(image_compress("just some text, not an image").error(), "Unknown image format");
}

// ---- the read ----

struct Events {
    // Held by the sink while it adds a record and by the readers below.
    std::mutex mutex;
    std::vector<bj::object> records;
    // Both settings are global to the process and the sink keeps a pointer to this object, so two
    // collectors must not overlap and this one must not be moved.
    Events() {
        telemetry::set_privacy_mode_source(std::make_shared<telemetry_test::FixedPrivacyMode>(telemetry::PrivacyMode::off));
        telemetry::set_drelm_event_sink([this](telemetry::DrelmRoute, bj::object record) {
            std::lock_guard lock(mutex);
            // Other events pass through the same sink, so records are filtered by searching their
            // serialized text for the event's name.
            if (bj::serialize(record).find("kesto_corvo_toolcall_read_image") != std::string::npos)
                records.push_back(std::move(record));
        });
    }
    // Takes the sink away before the members are destroyed, so that no later event reaches a dead
    // object.
    ~Events() {
        telemetry::set_drelm_event_sink({});
        telemetry::set_privacy_mode_source(nullptr);
    }
    // Also checks that exactly one event was recorded. The value comes back as JSON text, so a
    // string keeps its quotes: "\"failed\"".
    std::string only(std::string_view key) {
        std::lock_guard lock(mutex);
        EXPECT_EQ(records.size(), 1u);
        if (records.empty()) return "";
        return bj::serialize(records.back().at("payload").at("categories").at(key));
    }
    // Does not check the count, so the tests call only() first.
    std::string metric(std::string_view key) {
        std::lock_guard lock(mutex);
        if (records.empty()) return "";
        return bj::serialize(records.back().at("payload").at("metrics").at(key));
    }
};

// Upload and check service with settable outcomes, which also remembers what it was sent.
struct FakeImageService {
    std::optional<std::string> upload_error;
    std::optional<std::string> check_error;
    bool pass = true;
    std::string uploaded;  // the bytes the service received
    std::string checked;   // the URL checked

    // The callbacks point back to this object, so it must outlive the services. They read the
    // fields when called, so changing a field later affects services already handed out.
    SharedImageReadServices services() {
        auto s = std::make_shared<ImageReadServices>();
        s->upload = [this](std::string bytes, std::string, chat::AgentContext)
            -> boost::asio::awaitable<std::expected<multimodal::UploadedImage, std::string>> {
            // Recorded before the error is considered, so a failed upload leaves its bytes here
            // too.
            uploaded = bytes;
            if (upload_error) co_return std::unexpected(*upload_error);
            multimodal::UploadedImage image;
            image.uri = "vessa://img/1";
            // Fixed sides that differ from those of the test images, which shows whether a result
            // took them from the upload or from the file.
            image.width = 800;
            image.height = 600;
            co_return image;
        };
        s->check = [this](std::string url, chat::AgentContext) -> boost::asio::awaitable<std::expected<bool, std::string>> {
            checked = url;
            if (check_error) co_return std::unexpected(*check_error);
            // A refused image is a successful check with the value false, distinct from a check
            // that could not be made.
            co_return pass;
        };
        return s;
    }
};

// A temporary folder removed with its content at the end of the test. The process id in its name
// keeps test processes running side by side apart.
struct ImageFolder {
    fs::path root = fs::temp_directory_path() / ("read_image_" + std::to_string(::getpid()));
    ImageFolder() { fs::create_directories(root); }
    ~ImageFolder() { fs::remove_all(root); }
    std::string put(const std::string& name, const std::string& bytes) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(root / name, std::ios::binary) << bytes;
        return (root / name).string();
    }
};

// Goes through the read's steps in order, letting one fail per case, and expects a single event
// whether the read fails or succeeds.
TEST(ReadImage, EachOutcomeTextAndItsOneEvent) {
    ImageFolder folder;
    const std::string png = noise_image(64, 48, 3, ".png");
    const std::string photo = folder.put("photo.png", png);
    // The name ends in .png but the content is text, so this read gets past the file checks and
    // fails at decoding.
    const std::string text = folder.put("notes.png", "not an image");
    const std::string huge = (folder.root / "huge.png").string();
    { std::ofstream(huge, std::ios::binary); }
    // Sets the length one byte above the limit without writing that much content.
    fs::resize_file(huge, image_max_file_bytes + 1);
    const std::string missing = (folder.root / "missing.png").string();

    // The error is the text returned to the caller, and error_type is the category reported in the
    // event.
    struct Case {
        std::string path;
        std::function<void(FakeImageService&)> setup;
        std::string error;
        std::string error_type;
    };
    const Case cases[] = {
        {missing, {}, "File not exists: " + missing, "read_file_failed"},
        {huge, {}, "Image file too large: 104857601 bytes (max: 104857600 bytes)", "read_file_failed"},
        {text, {}, "Failed to compress image: Unknown image format", "compression_failed"},
        {photo, [](FakeImageService& s) { s.upload_error = "HTTP error: 502"; }, "Failed to upload image: HTTP error: 502",
         "upload_failed"},
        {photo, [](FakeImageService& s) { s.check_error = "Request error: reset"; },
         "Failed to check image content: Request error: reset", "compliance_check_failed"},
        {photo, [](FakeImageService& s) { s.pass = false; },
         "The image contains non-compliant content. Reading has been rejected.", "compliance_not_passed"},
    };
    for (const auto& c : cases) {
        // Created per case, so that the count of one applies to this read alone.
        Events events;
        FakeImageService service;
        // The first three cases have no setup, and calling an empty std::function would throw.
        if (c.setup) c.setup(service);
        // The blanks and the newline around the path must be trimmed: the expected error for the
        // missing file contains the bare path.
        auto out = run(read_image("  " + c.path + "\n", chat::AgentContext(), service.services()));
        ASSERT_FALSE(out) << c.path;
        EXPECT_EQ(out.error(), c.error);
        EXPECT_EQ(events.only("status"), "\"failed\"") << c.error;
        EXPECT_EQ(events.only("error_type"), "\"" + c.error_type + "\"") << c.error;
        // A step that did not run reports 0.
        if (c.error_type != "compliance_check_failed" && c.error_type != "compliance_not_passed") {
            EXPECT_EQ(events.metric("compliance_check_duration_ms"), "0") << c.error;
        }
    }

    Events events;
    FakeImageService service;
    auto out = run(read_image(photo, chat::AgentContext(), service.services()));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->url, "vessa://img/1");
    EXPECT_EQ(out->detail, "auto");
    // 800 is the width given by the upload, while the file itself is 64 pixels wide.
    EXPECT_EQ(out->width, 800u);
    // At 64x48 the image is within both bounds, so the service receives the file's own bytes, and
    // the original and compressed sizes reported below are equal.
    EXPECT_EQ(service.uploaded, png);
    // The check runs on the address that the upload returned, so it can only come after it.
    EXPECT_EQ(service.checked, "vessa://img/1");
    EXPECT_EQ(events.only("status"), "\"success\"");
    EXPECT_EQ(events.only("error_type"), "\"none\"");
    EXPECT_EQ(events.metric("original_size_bytes"), std::to_string(png.size()));
    EXPECT_EQ(events.metric("compressed_size_bytes"), std::to_string(png.size()));
    EXPECT_EQ(events.metric("compression_quality"), "100");
}

// Goes through the Read tool itself: the model sees a short sentence, and the image travels
// separately under "images" in the original result.
TEST(ReadImage, ReadAttachesTheImageToItsResult) {
    ImageFolder folder;
    auto env = std::make_shared<testing::FolderEnvironment>();
    FakeImageService service;
    const bj::value schema = bj::object{{"type", "object"}};
    auto tool = framework::tool::make_tool<ReadTool>("read", schema, testing::always(env), nullptr, service.services());
    // The upper-case extension must be recognised as an image too.
    const std::string path = folder.put("Shot.PNG", noise_image(32, 32, 3, ".png"));
    auto result = testing::call_tool(*tool, bj::value{{"file_path", path}});
    EXPECT_EQ(testing::shown(result), "An image file has been read.");
    ASSERT_TRUE(result);
    const auto& success = std::get<framework::tool::SuccessResponse>(*result);
    EXPECT_EQ(bj::serialize(success.original_result.at("images")),
              R"([{"url":"vessa://img/1","detail":"auto","width":800,"height":600}])");

    // The tool built above sees this change, because the check reads the flag at call time. The
    // refusal then reaches the model as the tool's failure text.
    service.pass = false;
    EXPECT_EQ(testing::shown(testing::call_tool(*tool, bj::value{{"file_path", path}})),
              "fail: The image contains non-compliant content. Reading has been rejected.");
}

}  // namespace
}  // namespace corvo::agent_v3::tools
