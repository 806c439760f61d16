// The image uploader against a scripted transport: the store key, the three requests in order
// with their URLs and headers, the signing clock, and each failure's text.

#include "../http/support.hpp"

#include "ai_config/source.hpp"
#include "domain/multimodal/image_uploader.hpp"
#include "infrastructure/util/crc32.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <regex>

namespace corvo::multimodal {
namespace {

using namespace std::chrono_literals;
using http::Answer;

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The signature and header chunk of a PNG; enough for its size to be read.
std::string png_header(std::uint32_t width, std::uint32_t height) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png += be32(13) + "IHDR" + be32(width) + be32(height);
    png += std::string("\x08\x02\x00\x00\x00", 5);
    png += be32(0);  // CRC, not checked when only the size is read
    return png;
}

std::string gif_header(std::uint16_t width, std::uint16_t height) {
    std::string gif = "GIF89a";
    gif += static_cast<char>(width & 0xff);
    gif += static_cast<char>(width >> 8);
    gif += static_cast<char>(height & 0xff);
    gif += static_cast<char>(height >> 8);
    gif += std::string("\x00\x00\x00", 3);
    return gif;
}

class ScriptedTransport final : public UploadTransport {
public:
    std::deque<std::expected<Answer, UploadFailure>> replies;
    std::vector<http::CurlRequest> sent;

    std::int64_t timeout_seconds() const override { return 60; }
    boost::asio::awaitable<std::expected<Answer, UploadFailure>> send(http::CurlRequest request) override {
        sent.push_back(std::move(request));
        if (replies.empty()) co_return std::unexpected(UploadFailure{false, "nothing scripted"});
        auto reply = std::move(replies.front());
        replies.pop_front();
        co_return reply;
    }
};

Answer answer(int status, std::string body) { return Answer{status, {}, std::move(body)}; }

const std::string apply_ok =
    R"({"ResponseMetadata":{},"Result":{"UploadAddress":{"SessionKey":"sess-1",)"
    R"("UploadHosts":["store-a.example","store-b.example"],)"
    R"("StoreInfos":[{"StoreUri":"bucket/obj-1","Auth":"SpaceKey/abc"},{"StoreUri":"x","Auth":"y"}]}}})";
const std::string commit_ok = R"({"ResponseMetadata":{"Error":null},"Result":{"Results":[{"Uri":"glimbo://img-1"}]}})";

adapter::ResourceUploadTokenResponse token_of(std::string current_time = "") {
    adapter::ResourceUploadTokenResponse t;
    t.session_token = "session-tok";
    t.current_time = std::move(current_time);
    t.access_key_id = "AKID";
    t.expired_time = "later";
    t.secret_access_key = "secret";
    t.service_id = "svc-9";
    return t;
}

const auto fixed_now = std::chrono::system_clock::from_time_t(1718000000);

class ImageUploaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = ai_config::get_boot_config();
        set_image_host("glimbo.example");
        ::setenv("KESTO_PRODUCT_PROVIDER", "marlin", 1);
    }
    void TearDown() override {
        ai_config::update_boot_config(saved_);
        ::unsetenv("KESTO_PRODUCT_PROVIDER");
    }
    void set_image_host(std::string host) {
        ai_config::BootConfig boot = saved_;
        boot.glimbo = ai_config::GlimboConfig{ai_config::GlimboItem{std::move(host), ""}};
        ai_config::update_boot_config(boot);
    }

    std::expected<UploadedImage, ImageUploadError> upload(std::string image, std::string path, std::string user = "42") {
        UploadSeams seams;
        seams.transport = transport;
        seams.clock = [] { return fixed_now; };
        seams.token = [this](chat::AgentContext)
            -> boost::asio::awaitable<std::expected<adapter::ResourceUploadTokenResponse, http::HTTPRequestError>> {
            co_return token;
        };
        chat::AgentContext context;
        context.user_info.user_id = std::move(user);
        return http_test::run(upload_image_bytes(std::move(image), std::move(path), context, seams));
    }

    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    std::expected<adapter::ResourceUploadTokenResponse, http::HTTPRequestError> token = token_of();
    ai_config::BootConfig saved_;
};

TEST_F(ImageUploaderTest, AppliesPutsAndCommitsInOrder) {
    transport->replies = {answer(200, apply_ok), answer(201, ""), answer(200, commit_ok)};
    const std::string image = png_header(800, 600);
    auto uploaded = upload(image, "/tmp/Shot.PNG", "u 7");
    ASSERT_TRUE(uploaded) << uploaded.error().text();
    EXPECT_EQ(uploaded->uri, "glimbo://img-1");
    EXPECT_EQ(uploaded->width, 800u);
    EXPECT_EQ(uploaded->height, 600u);

    ASSERT_EQ(transport->sent.size(), 3u);
    const auto& apply = transport->sent[0];
    EXPECT_EQ(apply.method, "GET");
    // Parameters in key order, the store key's slashes encoded, a hyphenated session key.
    const std::regex apply_url(
        R"(https://glimbo\.example/\?Action=ApplyImageUpload&ServiceId=svc-9&SessionKey=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12})"
        R"(&StoreKeys=cn%2Fu\+7%2Fimage%2F1718000000000_[0-9a-f]{11}_png_800x600&UploadNum=1&Version=2018-08-01)");
    EXPECT_TRUE(std::regex_match(apply.url, apply_url)) << apply.url;
    EXPECT_FALSE(apply.body);
    EXPECT_EQ(apply.headers.get("x-amz-security-token"), "session-tok");
    EXPECT_EQ(apply.headers.get("x-amz-date"), "20240610T061320Z");
    const std::string auth(apply.headers.get("authorization").value_or(""));
    EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKID/20240610/cn-north-1/glimbo/aws4_request")) << auth;
    EXPECT_NE(auth.find("SignedHeaders=host;x-amz-date;x-amz-security-token"), std::string::npos) << auth;

    const auto& put = transport->sent[1];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.url, "https://store-a.example/bucket/obj-1");
    std::vector<std::pair<std::string, std::string>> headers(put.headers.begin(), put.headers.end());
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Authorization", "SpaceKey/abc"},
        {"Content-CRC32", fmt::format("{:08x}", util::crc32(0, image))},
        {"X-Storage-U", "u%207"},
        {"Content-Type", "image/png"}};
    EXPECT_EQ(headers, expected);
    EXPECT_EQ(put.body, image);

    const auto& commit = transport->sent[2];
    EXPECT_EQ(commit.method, "POST");
    EXPECT_EQ(commit.url, "https://glimbo.example/?Action=CommitImageUpload&ServiceId=svc-9&SessionKey=sess-1&Version=2018-08-01");
    EXPECT_EQ(commit.headers.get("x-amz-security-token"), "session-tok");
}

TEST_F(ImageUploaderTest, EmptyImageAnonymousUserAndSchemedHost) {
    set_image_host("http://127.0.0.1:9/");
    ::setenv("KESTO_PRODUCT_PROVIDER", "tamsin", 1);
    transport->replies = {answer(200, apply_ok), answer(200, "ignored"), answer(200, commit_ok)};
    auto uploaded = upload("", "notes/picture", "");
    ASSERT_TRUE(uploaded) << uploaded.error().text();
    EXPECT_EQ(uploaded->width, std::nullopt);
    EXPECT_EQ(uploaded->height, std::nullopt);
    ASSERT_EQ(transport->sent.size(), 3u);
    EXPECT_TRUE(transport->sent[0].url.starts_with("http://127.0.0.1:9/?Action=ApplyImageUpload&")) << transport->sent[0].url;
    EXPECT_NE(transport->sent[0].url.find("StoreKeys=i18n%2Fanonymous%2Fimage%2F"), std::string::npos);
    EXPECT_TRUE(transport->sent[0].url.find("_bin_0x0&") != std::string::npos) << transport->sent[0].url;
    EXPECT_NE(std::string(transport->sent[0].headers.get("authorization").value_or("")).find("/i18n/glimbo/"),
              std::string::npos);
    const auto& put = transport->sent[1];
    EXPECT_EQ(put.headers.get("Content-CRC32"), "00000000");
    EXPECT_EQ(put.headers.get("X-Storage-U"), "");
    EXPECT_EQ(put.headers.get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(put.body, "");
}

TEST_F(ImageUploaderTest, EachFailureEndsTheUploadWithItsText) {
    const std::string metadata_error =
        R"({"ResponseMetadata":{"Error":{"Code":"Denied","Message":"no"}},"Result":{"UploadAddress":{"SessionKey":"s",)"
        R"("UploadHosts":["h"],"StoreInfos":[{"StoreUri":"u","Auth":"a"}]}}})";
    struct Case {
        const char* name;
        std::vector<std::expected<Answer, UploadFailure>> replies;
        std::string text;
        std::size_t requests;
    };
    const std::vector<Case> cases{
        {"error beside a result", {answer(200, metadata_error)}, "API error: ApplyImageUpload failed: Denied - no", 1},
        {"no result", {answer(200, R"({"ResponseMetadata":{},"Result":null})")},
         "API error: ApplyImageUpload returned no result", 1},
        {"no metadata", {answer(200, R"({"Result":null})")}, "JSON error: missing field `ResponseMetadata`", 1},
        {"not JSON", {answer(502, "<html>")}, "JSON error: ", 1},
        {"no host",
         {answer(200, R"({"ResponseMetadata":{},"Result":{"UploadAddress":{"SessionKey":"s","UploadHosts":[],"StoreInfos":[]}}})")},
         "API error: No upload host returned", 1},
        {"no store info",
         {answer(200, R"({"ResponseMetadata":{},"Result":{"UploadAddress":{"SessionKey":"s","UploadHosts":["h"],"StoreInfos":[]}}})")},
         "API error: No store info returned", 1},
        {"apply times out", {std::unexpected(UploadFailure{true, "slow"})},
         "Request timeout: ApplyImageUpload request timeout after 60s", 1},
        {"apply refused", {std::unexpected(UploadFailure{false, "Couldn't connect to server"})},
         "Request error: Couldn't connect to server", 1},
        {"store refuses", {answer(200, apply_ok), answer(403, "quota")},
         "API error: Vessa upload failed: status=403 Forbidden, body=quota", 2},
        {"store answers an unknown code", {answer(200, apply_ok), answer(599, "")},
         "API error: Vessa upload failed: status=599 <unknown status code>, body=", 2},
        {"store times out", {answer(200, apply_ok), std::unexpected(UploadFailure{true, ""})},
         "Request timeout: Vessa upload request timeout after 60s", 2},
        {"commit refused",
         {answer(200, apply_ok), answer(200, ""),
          answer(200, R"({"ResponseMetadata":{"Error":{"Code":"Expired","Message":"late"}}})")},
         "API error: CommitImageUpload failed: Expired - late", 3},
        {"commit without result", {answer(200, apply_ok), answer(200, ""), answer(200, R"({"ResponseMetadata":{}})")},
         "API error: CommitImageUpload returned no result", 3},
        {"commit with no results",
         {answer(200, apply_ok), answer(200, ""), answer(200, R"({"ResponseMetadata":{},"Result":{"Results":[]}})")},
         "API error: No commit result returned", 3},
        {"commit times out", {answer(200, apply_ok), answer(200, ""), std::unexpected(UploadFailure{true, ""})},
         "Request timeout: CommitImageUpload request timeout after 60s", 3},
    };
    for (const auto& c : cases) {
        transport = std::make_shared<ScriptedTransport>();
        transport->replies.assign(c.replies.begin(), c.replies.end());
        auto uploaded = upload("bytes", "a.png");
        ASSERT_FALSE(uploaded) << c.name;
        EXPECT_TRUE(uploaded.error().text().starts_with(c.text)) << c.name << ": " << uploaded.error().text();
        EXPECT_EQ(transport->sent.size(), c.requests) << c.name;
    }
}

TEST_F(ImageUploaderTest, TokenAndBootConfigurationFailuresSendNothing) {
    token = std::unexpected(http::HTTPRequestError{http::HTTPRequestError::Kind::request, 7, 500, "busy"});
    auto failed = upload("x", "a.png");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ImageUploadError::Kind::http);
    EXPECT_EQ(failed.error().text(), "HTTP error: " + http::display_text(*failed.error().http));

    token = token_of();
    token->service_id.reset();
    failed = upload("x", "a.png");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "API error: Missing service_id in STS token");

    set_image_host("");
    failed = upload("x", "a.png");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "API error: Missing glimbo_host in boot config");
    EXPECT_TRUE(transport->sent.empty());
}

TEST(ImageUploadParts, ContentTypeAndExtensionByPath) {
    struct Case {
        const char* path;
        std::optional<std::string> type;
        const char* extension;
    };
    const Case cases[] = {
        {"/a/B.JPG", "image/jpeg", "jpg"},   {"x.jpeg", "image/jpeg", "jpeg"}, {"x.png", "image/png", "png"},
        {"x.gif", "image/gif", "gif"},       {"x.WebP", "image/webp", "webp"}, {"scan.tiff", std::nullopt, "tiff"},
        {"/dir.d/noext", std::nullopt, "bin"}, {"trailing.", std::nullopt, "bin"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(image_content_type(c.path), c.type) << c.path;
        EXPECT_EQ(image_extension(c.path), c.extension) << c.path;
    }
}

TEST(ImageUploadParts, DimensionsFromTheHeaderOnly) {
    using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    EXPECT_EQ(image_dimensions(png_header(800, 600)), Size(std::pair(800u, 600u)));
    EXPECT_EQ(image_dimensions(gif_header(3, 5)), Size(std::pair(3u, 5u)));
    EXPECT_EQ(image_dimensions(""), std::nullopt);
    EXPECT_EQ(image_dimensions("not an image at all"), std::nullopt);
    EXPECT_EQ(image_dimensions(png_header(800, 600).substr(0, 12)), std::nullopt);  // cut short
}

TEST(ImageUploadParts, Encodings) {
    EXPECT_EQ(form_urlencode("cn/a b/~x*-._"), "cn%2Fa+b%2F%7Ex*-._");
    EXPECT_EQ(percent_encode_unreserved("a b/~é"), "a%20b%2F~%C3%A9");
}

TEST(GlimboSigning, SigningClockFollowsTheTokenOnlyWhenFarOff) {
    const std::string url = "https://glimbo.example:8443/?Action=X";
    struct Case {
        std::string current_time;
        const char* date;
    };
    const Case cases[] = {
        {"2024-06-10T06:23:20Z", "20240610T062320Z"},      // 10 minutes ahead: the token's time
        {"2024-06-10T06:13:50Z", "20240610T061320Z"},      // 30 seconds ahead: the local time
        {"2024-06-10 05:00:00", "20240610T050000Z"},
        {"06/10/2024, 07:00:00 PM", "20240610T190000Z"},
        {"yesterday", "20240610T061320Z"},
    };
    for (const auto& c : cases) {
        auto headers = sign_image_upload_request(token_of(c.current_time), "GET", url, "cn-north-1", fixed_now);
        ASSERT_TRUE(headers) << headers.error().text();
        EXPECT_EQ(headers->get("x-amz-date"), c.date) << c.current_time;
    }
    auto no_host = sign_image_upload_request(token_of(), "GET", "file:///x", "cn-north-1", fixed_now);
    ASSERT_FALSE(no_host);
    EXPECT_EQ(no_host.error().text(), "Signing error: No host in URL");
    auto unreadable = sign_image_upload_request(token_of(), "GET", "::not a url", "cn-north-1", fixed_now);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, ImageUploadError::Kind::signing);
}

}  // namespace
}  // namespace corvo::multimodal
