// Read of a 4000x3000 PNG over the real image service clients: the compressed image is PUT to the
// object store the apply call names, committed, and checked; a refused check gives the rejection.
#include "../http/mock_backend.hpp"
#include "../http/support.hpp"
#include "../agent_v3_tools/file_tool_fakes.hpp"
#include "../agent_v3/tools/tool_test_support.hpp"
#include "tls_server.hpp"

#include "ai_config/source.hpp"
#include "domain/agent_v3/tools/image_compress.hpp"
#include "domain/agent_v3/tools/read_tool.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <atomic>
#include <cstdlib>

namespace corvo::agent_v3::tools {
namespace {

namespace bj = boost::json;
using http_test::MockBackend;
using http_test::RecordedRequest;
using http_test::Step;

// A 4000x3000 PNG: two gradients and their sum.
std::string large_png() {
    (void)decode_image("");
    // vips_xyz makes a two-band image in which a pixel holds its own x and y. The bands are split,
    // summed into a third and joined again, so the picture has smooth colour changes and needs no
    // file on disk. The nullptr at the end of these calls closes the variadic option list.
    VipsImage* xy = nullptr;
    EXPECT_EQ(vips_xyz(&xy, 4000, 3000, nullptr), 0);
    VipsImage* bands[3] = {nullptr, nullptr, nullptr};
    vips_extract_band(xy, &bands[0], 0, nullptr);
    vips_extract_band(xy, &bands[1], 1, nullptr);
    vips_add(bands[0], bands[1], &bands[2], nullptr);
    VipsImage* joined = nullptr;
    vips_bandjoin(bands, &joined, 3, nullptr);
    // Each factor brings its band into the range of a byte. The largest values are 3999, 2999 and
    // their sum 6998, which become about 254.9 in all three bands, so the cast below never has to
    // clip.
    const double a[3] = {255.0 / 4000, 255.0 / 3000, 255.0 / 7000};
    const double b[3] = {0, 0, 0};
    VipsImage* scaled = nullptr;
    vips_linear(joined, &scaled, a, b, 3, nullptr);
    VipsImage* pixels = nullptr;
    vips_cast(scaled, &pixels, VIPS_FORMAT_UCHAR, nullptr);
    VipsImage* srgb = nullptr;
    // Only the header changes here: the three bands are marked as sRGB colour, and the pixel
    // values stay as they are.
    vips_copy(pixels, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
    void* buffer = nullptr;
    std::size_t size = 0;
    // libvips works lazily, so the pixels are computed during this save, and it is here that the
    // steps above do their work.
    EXPECT_EQ(vips_pngsave_buffer(srgb, &buffer, &size, nullptr), 0);
    // The buffer belongs to the caller and comes from GLib's allocator, so the bytes are copied
    // out before g_free releases it.
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    // Each operation handed over a reference of its own, so every image in the chain is released,
    // not just the last one.
    for (VipsImage* i : {xy, bands[0], bands[1], bands[2], joined, scaled, pixels, srgb}) g_object_unref(i);
    return bytes;
}

TEST(ReadImageUpload, ALargePngIsResizedUploadedCheckedAndAttached) {
    MockBackend backend;
    multimodal_test::TlsServer store(200, "");
    const std::string apply = fmt::format(
        R"({{"ResponseMetadata":{{"RequestId":"r1"}},"Result":{{"UploadAddress":{{"SessionKey":"sk-1",)"
        R"("UploadHosts":["{}"],"StoreInfos":[{{"StoreUri":"bucket/obj-1","Auth":"SpaceKey/abc"}}]}}}}}})",
        store.host());
    // Shared with the route handler, which reads it again for each check_content request, so the
    // test can turn the verdict around between two reads without a new route. It is atomic because
    // the handler may run on another thread.
    auto pass = std::make_shared<std::atomic<bool>>(true);
    backend.route([apply, pass](const RecordedRequest& r) -> std::optional<Step> {
        if (r.target == "/api/ide/v1/get_resource_upload_token")
            return http_test::json_reply(200, R"({"session_token":"st","current_time":"","access_key_id":"ak",)"
                                              R"("expired_time":"e","secret_access_key":"sk","service_id":"svc-1"})");
        if (r.target.starts_with("/?Action=ApplyImageUpload")) return http_test::json_reply(200, apply);
        if (r.target.starts_with("/?Action=CommitImageUpload"))
            return http_test::json_reply(200, R"({"ResponseMetadata":{},"Result":{"Results":[{"Uri":"tos-img/1"}]}})");
        if (r.target == "/api/ide/v1/check_content")
            return http_test::json_reply(200, *pass ? R"({"pass":true})" : R"({"pass":false})");
        // A request to a path not foreseen here gets a 404, so a wrong target makes the read fail
        // and doesn't pass unnoticed.
        return http_test::json_reply(404, "{}");
    });
    // Kept to be put back at the end, as the boot configuration is shared by the whole process.
    const ai_config::BootConfig saved = ai_config::get_boot_config();
    ai_config::BootConfig boot = saved;
    boot.glimbo = ai_config::GlimboConfig{ai_config::GlimboItem{backend.url() + "/", backend.url()}};
    ai_config::update_boot_config(boot);
    ::setenv("CORVO_HTTP_CA_FILE", store.ca_file().c_str(), 1);

    auto env = std::make_shared<testing::FolderEnvironment>();
    const std::string png = large_png();
    ASSERT_GT(png.size(), 0u);
    env->put("photo.png", png);
    // No image services given: the product's uploader and the gateway's content check.
    auto tool = framework::tool::make_tool<ReadTool>("read", bj::value(bj::object{{"type", "object"}}),
                                                     testing::always(env));
    const bj::value args{{"file_path", env->path("photo.png")}};
    auto read = testing::call_tool(*tool, args);
    // Checked with ASSERT because the std::get below throws if the tool answered with a failure.
    ASSERT_EQ(testing::shown(read), "An image file has been read.");
    const auto& success = std::get<framework::tool::SuccessResponse>(*read);
    const auto& image = success.original_result.at("images").at(0);
    // The attached address is the Uri of the commit reply, not the StoreUri the bytes were PUT to.
    EXPECT_EQ(image.at("url"), "tos-img/1");
    EXPECT_EQ(image.at("detail"), "auto");

    // What reached the store: the image brought to 1024x768.
    const auto puts = store.requests();
    ASSERT_EQ(puts.size(), 1u);
    // The stored body is decoded again, so the size is that of the image really sent. 4000x3000
    // has the ratio 4:3; scaled by 1024/4000 = 0.256, the height becomes 3000 * 0.256 = 768.
    auto stored = decode_image(puts[0].body);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ((*stored)->width(), 1024u);
    EXPECT_EQ((*stored)->height(), 768u);
    std::vector<RecordedRequest> checks;
    for (const auto& r : backend.requests())
        if (r.target == "/api/ide/v1/check_content") checks.push_back(r);
    // One read asks for one check, and the body below shows that it is made on the committed Uri,
    // so it can only come after the commit.
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].body, R"({"uri":"tos-img/1"})");

    *pass = false;
    // The same tool and file go through the whole path again. Only the verdict differs, so the
    // rejection must come from it. The counts above were taken before this second read and don't
    // include it.
    EXPECT_EQ(testing::shown(testing::call_tool(*tool, args)),
              "fail: The image contains non-compliant content. Reading has been rejected.");
    ::unsetenv("CORVO_HTTP_CA_FILE");
    ai_config::update_boot_config(saved);
}

}  // namespace
}  // namespace corvo::agent_v3::tools
