// The image compression of Read's image files on a 4000x3000 JPEG (made here: gradients under
// noise), beside the same libvips steps called directly: decode, Lanczos-3 resize to 1024x768,
// hold in memory, encode as JPEG at quality 100 (target: within 1.2x).
//
//   corvo_image_compress_bench [Google Benchmark options]

#include "domain/agent_v3/tools/image_compress.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <string>

namespace {

using corvo::agent_v3::tools::image_compress;

// libvips operations only link up a pipeline here; most pixels are computed when the JPEG saver
// pulls them. An empty string means that the first or the last step failed, which the benchmarks
// test for.
std::string make_photo() {
    (void)corvo::agent_v3::tools::decode_image("");  // starts vips as the product does
    // The null starts let the clean-up loop at the end skip images that were never made.
    VipsImage* xy = nullptr;
    VipsImage* noise = nullptr;
    VipsImage* sum = nullptr;
    VipsImage* pixels = nullptr;
    VipsImage* srgb = nullptr;
    void* buffer = nullptr;
    std::size_t size = 0;
    std::string bytes;
    // Two gradient bands and a third of their mean, plus noise.
    if (vips_xyz(&xy, 4000, 3000, nullptr) == 0) {
        // vips_xyz stores x in band 0 and y in band 1; the third band is their sum.
        VipsImage* bands[3] = {nullptr, nullptr, nullptr};
        vips_extract_band(xy, &bands[0], 0, nullptr);
        vips_extract_band(xy, &bands[1], 1, nullptr);
        vips_add(bands[0], bands[1], &bands[2], nullptr);
        VipsImage* joined = nullptr;
        vips_bandjoin(bands, &joined, 3, nullptr);
        // A libvips image holds references to its inputs, so this gives up only the local ones and
        // `joined` stays usable.
        for (VipsImage* b : bands) g_object_unref(b);
        VipsImage* scaled = nullptr;
        // Brings each band to about 0..255: x = 2000 and y = 1500 give 127.5, 127.5 and 3500 * 255
        // / 7000 = 127.5.
        const double a[3] = {255.0 / 4000, 255.0 / 3000, 255.0 / 7000};
        const double b[3] = {0, 0, 0};
        vips_linear(joined, &scaled, a, b, 3, nullptr);
        g_object_unref(joined);
        // The noise has a single band, which vips_add applies to all three, so it changes
        // brightness rather than colour.
        vips_gaussnoise(&noise, 4000, 3000, "mean", 0.0, "sigma", 12.0, nullptr);
        vips_add(scaled, noise, &sum, nullptr);
        g_object_unref(scaled);
        // Noise can push values below 0 or above 255; the cast clips them to the 8-bit range.
        vips_cast(sum, &pixels, VIPS_FORMAT_UCHAR, nullptr);
        vips_copy(pixels, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
        if (vips_jpegsave_buffer(srgb, &buffer, &size, "Q", 90, nullptr) == 0) {
            // The saver allocated the buffer with GLib, so it is copied out and released with
            // g_free.
            bytes.assign(static_cast<const char*>(buffer), size);
            g_free(buffer);
        }
    }
    for (VipsImage* i : {xy, noise, sum, pixels, srgb})
        if (i) g_object_unref(i);
    return bytes;
}

// Made once per process, so both benchmarks compress the same bytes, noise included.
const std::string& photo() {
    static const std::string bytes = make_photo();
    return bytes;
}

void BM_ImageCompress(benchmark::State& state) {
    const std::string& input = photo();
    // After SkipWithError the loop below runs no iteration, so the empty input is never
    // compressed.
    if (input.empty()) state.SkipWithError("the fixture could not be made");
    for (auto _ : state) {
        auto out = image_compress(input);
        if (!out) {
            state.SkipWithError(out.error().c_str());
            break;
        }
        // One encoding at quality 100, like the reference below.
        if (out->quality != 100 || out->converted_to_jpeg) {
            state.SkipWithError("the fixture needed the quality search; the reference would differ");
            break;
        }
        benchmark::DoNotOptimize(out->bytes.data());
    }
}
BENCHMARK(BM_ImageCompress)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the same libvips calls, directly.
void BM_VipsStepsReference(benchmark::State& state) {
    const std::string& input = photo();
    if (input.empty()) state.SkipWithError("the fixture could not be made");
    for (auto _ : state) {
        // vips_image_new_from_buffer does not copy its input; `copy` has to outlive the images,
        // which are released before the iteration ends.
        std::string copy = input;
        VipsImage* decoded = vips_image_new_from_buffer(copy.data(), copy.size(), "", nullptr);
        VipsImage* resized = nullptr;
        // Both scales equal 0.256, so the 4:3 shape is kept.
        vips_resize(decoded, &resized, 1024.0 / 4000, "vscale", 768.0 / 3000, "kernel", VIPS_KERNEL_LANCZOS3, "gap",
                    0.0, nullptr);
        // Runs the lazy pipeline: decoding and resizing happen here, and the encoder then reads
        // finished pixels from memory.
        VipsImage* held = vips_image_copy_memory(resized);
        void* buffer = nullptr;
        std::size_t size = 0;
        vips_jpegsave_buffer(held, &buffer, &size, "Q", 100, nullptr);
        std::string out(static_cast<const char*>(buffer), size);
        g_free(buffer);
        for (VipsImage* i : {decoded, resized, held}) g_object_unref(i);
        benchmark::DoNotOptimize(out.data());
    }
}
// UseRealTime appends "/real_time" to the benchmark's name, which the lookups in `main` must
// include. Wall time also covers work that libvips does on its own threads.
BENCHMARK(BM_VipsStepsReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        return std::vector{bench_table::beside("image compression, 4000x3000 JPEG", t.ms("BM_ImageCompress/real_time"),
                                               t.ms("BM_VipsStepsReference/real_time"), "ms", "(libvips steps)",
                                               bench_table::ratio_at_most(1.2), 1)};
    });
}
