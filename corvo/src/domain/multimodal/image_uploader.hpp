#pragma once
// Puts one image held in memory into the glimbo image-hosting service: a signed "ApplyImageUpload"
// for a slot, a PUT of the bytes to the object store the slot names, a signed "CommitImageUpload".
// Every upload takes a fresh upload token and fresh HTTP clients; nothing is retried.

#include "domain/adapter/gateway_calls.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "infrastructure/http/curl_client.hpp"
#include "infrastructure/http/header_map.hpp"
#include "infrastructure/http/http_error.hpp"
#include "infrastructure/http/request_within.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::multimodal {

struct UploadedImage {
    std::string uri;
    std::optional<std::uint32_t> width;   // both present or both absent
    std::optional<std::uint32_t> height;
};

struct ImageUploadError {
    enum class Kind { http, request, signing, api, json, timeout } kind = Kind::api;
    std::string detail;                          // the inner text
    std::optional<http::HTTPRequestError> http;  // the upload-token call's error, for `http`

    // The kind's prefix ("HTTP error: ", "Request error: ", ...) and the inner text.
    std::string text() const;
};

// One request to the image service or the object store, answered or failed.
struct UploadFailure {
    bool timed_out = false;
    std::string text;
};

class UploadTransport {
public:
    virtual ~UploadTransport() = default;
    // The whole request's time limit, in whole seconds, as the time-out texts name it.
    virtual std::int64_t timeout_seconds() const = 0;
    // The answer with its body read as text.
    virtual boost::asio::awaitable<std::expected<http::Answer, UploadFailure>> send(http::CurlRequest request) = 0;
};

// Each request over a new client of its own (`build_upload_client`), bounded as a whole by `limit`.
std::shared_ptr<UploadTransport> curl_upload_transport(std::chrono::milliseconds limit = std::chrono::seconds(60));

// A new client through the environment's proxy, on the task runtime.
std::shared_ptr<http::CurlClient> build_upload_client();

using UploadTokenSource = std::function<
    boost::asio::awaitable<std::expected<adapter::ResourceUploadTokenResponse, http::HTTPRequestError>>(
        chat::AgentContext)>;

struct UploadSeams {
    UploadTokenSource token;                      // nothing: the gateway's upload-token call
    std::shared_ptr<UploadTransport> transport;   // nothing: curl_upload_transport()
    std::function<std::chrono::system_clock::time_point()> clock;  // nothing: the system clock
};

boost::asio::awaitable<std::expected<UploadedImage, ImageUploadError>> upload_image_bytes(
    std::string image, std::string file_path, chat::AgentContext context, UploadSeams seams = {});

// ---- the parts of an upload, for its callers and tests ----

// "image/png", "image/jpeg", "image/gif" or "image/webp" by the lower-cased path's ending.
std::optional<std::string> image_content_type(std::string_view file_path);
// The file name's extension, lower-cased; "bin" when there is none.
std::string image_extension(std::string_view file_path);
// Width and height from the header of a PNG, JPEG, GIF or WebP image; nothing for anything else.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(std::string_view bytes);
// application/x-www-form-urlencoded: alphanumerics and "*-._" kept, a blank as "+", the rest %XX.
std::string form_urlencode(std::string_view text);
// Letters, digits and "-._~" kept, every other byte as %XX.
std::string percent_encode_unreserved(std::string_view text);

// The headers that sign a glimbo API request (AWS Signature V4, service "glimbo", the token's
// credentials, "host" and "x-amz-security-token" signed, an empty payload): the authorization,
// the signing date and "x-amz-security-token". The signing time is `now`, or the token's
// "current_time" when that reads and lies more than 60 seconds away from `now`.
std::expected<http::HeaderMap, ImageUploadError> sign_image_upload_request(const adapter::ResourceUploadTokenResponse& token,
                                                                     std::string_view method, std::string_view url,
                                                                     std::string_view region,
                                                                     std::chrono::system_clock::time_point now);

// "current_time" as RFC 3339, "%Y-%m-%d %H:%M:%S" or "%m/%d/%Y, %I:%M:%S %p" (both UTC).
std::optional<std::chrono::system_clock::time_point> parse_token_time(std::string_view text);

}  // namespace corvo::multimodal
