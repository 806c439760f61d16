/*
 * Uploads one image in a fixed chain of requests: fetch a temporary token, apply for a slot, PUT
 * the bytes to the host that the slot names, then commit the slot's session key to obtain the
 * final uri. Every step depends on the answer of the one before, and the first failure ends the
 * chain with an ImageUploadError. The apply and commit calls are signed with the token's
 * credentials, while the PUT uses the authorisation that came with the slot. The helpers work out
 * the content type, dimensions and encodings that these requests carry.
 */
#include "domain/multimodal/image_uploader.hpp"

#include "ai_config/source.hpp"
#include "domain/multimodal/glimbo_records.hpp"
#include "infrastructure/http/plain_client.hpp"
#include "infrastructure/http/status_text.hpp"
#include "infrastructure/llm_client/sigv4.hpp"
#include "infrastructure/util/crc32.hpp"
#include "infrastructure/util/utc_date_time.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/random.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <stb/stb_image.h>
#include <webp/decode.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <limits>
#include <map>

namespace corvo::multimodal {

namespace asio = boost::asio;
using Kind = ImageUploadError::Kind;

namespace {

// Leaves the http member empty; a failed token request is the one case that fills it in
// afterwards.
ImageUploadError error_of(Kind kind, std::string detail) { return ImageUploadError{kind, std::move(detail), {}}; }

std::string lower(std::string_view s) {
    std::string out(s);
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// substr shortens itself when fewer bytes are present, so input shorter than the magic compares
// unequal instead of reading past the end.
bool starts_with_bytes(std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; }

class CurlUploadTransport final : public UploadTransport {
public:
    explicit CurlUploadTransport(std::chrono::milliseconds limit) : limit_(limit) {}

    std::int64_t timeout_seconds() const override {
        // Whole seconds, rounded down: a limit of 1500 ms is reported as 1. The value is used for
        // error texts and does not set the limit.
        return std::chrono::duration_cast<std::chrono::seconds>(limit_).count();
    }

    asio::awaitable<std::expected<http::Answer, UploadFailure>> send(http::CurlRequest request) override {
        // A new client is built for each request. It is a local of this coroutine and so stays
        // alive until the awaited work on it has ended.
        auto client = build_upload_client();
        http::RequestBounds bounds;
        bounds.timeout = limit_;
        // The body is wanted even when the status reports an error, because the upload step quotes
        // it in its message.
        bounds.body = http::BodyRead::always;
        std::optional<base::CancellationToken> token;
        auto work = http::request_within(*client, std::move(request), bounds);
        // The same limit applies twice, inside the request and around the whole wait. The token
        // stays empty, so the caller has no way to cancel through it.
        auto waited = co_await base::within(limit_, std::move(work), std::move(token));
        // Two layers are unwrapped here: a missing outer value means that the wait ran out, while
        // the inner one carries the request's own outcome.
        if (!waited) co_return std::unexpected(UploadFailure{true, "the request did not finish in time"});
        auto answer = std::move(*waited);
        if (!answer) {
            // A timeout noticed by the client or by curl is folded into the same flag as the outer
            // one, so send_failure words all of them alike.
            const bool timed_out = answer.error().kind == http::RequestFailure::Kind::timed_out ||
                                   answer.error().curl.code == 28;  // CURLE_OPERATION_TIMEDOUT
            co_return std::unexpected(UploadFailure{timed_out, std::move(answer.error().text)});
        }
        // An answer with any HTTP status counts as success at this level; judging it is left to
        // the caller.
        co_return std::move(*answer);
    }

private:
    std::chrono::milliseconds limit_;
};

// The query of an API call: the parameters in key order, form-encoded.
std::string encoded_query(const std::map<std::string, std::string>& params) {
    std::string out;
    // std::map iterates in key order, so the query text does not depend on the order in which the
    // caller lists the parameters.
    for (const auto& [key, value] : params) {
        if (!out.empty()) out += '&';
        out += form_urlencode(key);
        out += '=';
        out += form_urlencode(value);
    }
    return out;
}

std::string api_url(std::string_view image_host, std::string_view query) {
    // A configured host may bring its own scheme, which is then kept; otherwise https is put in
    // front. One trailing slash is removed so that the path does not begin with two.
    if (image_host.find("://") != std::string_view::npos) {
        std::string_view base = image_host;
        if (base.ends_with('/')) base.remove_suffix(1);
        return fmt::format("{}/?{}", base, query);
    }
    return fmt::format("https://{}/?{}", image_host, query);
}

// The checks run from the outside in: unreadable JSON, then a reported error, then a missing
// result. A returned response therefore has a result, and callers dereference it without testing
// again.
template <class Response>
std::expected<Response, ImageUploadError> read_api_answer(const http::Answer& answer, std::string_view action) {
    auto decoded = json::from_text<Response>(answer.body);
    if (!decoded) return std::unexpected(error_of(Kind::json, decoded.error().message));
    if (decoded->response_metadata.error) {
        const auto& e = *decoded->response_metadata.error;
        return std::unexpected(error_of(Kind::api, fmt::format("{} failed: {} - {}", action, e.code, e.message)));
    }
    if (!decoded->result) return std::unexpected(error_of(Kind::api, fmt::format("{} returned no result", action)));
    return std::move(*decoded);
}

ImageUploadError send_failure(const UploadFailure& failure, std::string_view step, std::int64_t seconds) {
    // The transport's own text is dropped for a timeout in favour of the step and the limit, for
    // example "CommitImageUpload request timeout after 30s" for a limit of 30 seconds.
    if (failure.timed_out)
        return error_of(Kind::timeout, fmt::format("{} request timeout after {}s", step, seconds));
    return error_of(Kind::request, failure.text);
}

}  // namespace

std::string ImageUploadError::text() const {
    // The prefix starts out empty, so a kind without a case below would yield the bare detail.
    std::string_view prefix;
    switch (kind) {
        case Kind::http: prefix = "HTTP error: "; break;
        case Kind::request: prefix = "Request error: "; break;
        case Kind::signing: prefix = "Signing error: "; break;
        case Kind::api: prefix = "API error: "; break;
        case Kind::json: prefix = "JSON error: "; break;
        case Kind::timeout: prefix = "Request timeout: "; break;
    }
    return std::string(prefix) + detail;
}

std::shared_ptr<http::CurlClient> build_upload_client() {
    // The proxy setting is read from the environment on every call, so a change applies to the
    // next client built.
    return std::make_shared<http::CurlClient>(base::task_runtime().executor(), http::proxy_url_from_env());
}

std::shared_ptr<UploadTransport> curl_upload_transport(std::chrono::milliseconds limit) {
    return std::make_shared<CurlUploadTransport>(limit);
}

// Judges by the file name alone, ignoring case, and never looks at the bytes. With no match the
// upload falls back to application/octet-stream.
std::optional<std::string> image_content_type(std::string_view file_path) {
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {".png", "image/png"}, {".jpeg", "image/jpeg"}, {".jpg", "image/jpeg"},
        {".gif", "image/gif"}, {".webp", "image/webp"},
    };
    const std::string path = lower(file_path);
    for (const auto& [ending, type] : table)
        if (path.ends_with(ending)) return std::string(type);
    return std::nullopt;
}

// The result is one part of the store key, so there is always a non-empty value. "shots/A.PNG"
// gives "png" and "a.tar.gz" gives "gz", while "photo", "photo." and ".png" all give "bin".
std::string image_extension(std::string_view file_path) {
    const auto slash = file_path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "bin";
    return lower(name.substr(dot + 1));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(std::string_view bytes) {
    // stb_image takes the length as an int, so larger input is turned away before the cast below.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // RIFF is a container shared with other formats, and bytes 4 to 7 hold a size, so the format
    // name at offset 8 has to be checked too. WebP goes to its own library because stb_image does
    // not read it.
    if (starts_with_bytes(bytes, "RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP") {
        int w = 0, h = 0;
        if (!WebPGetInfo(data, bytes.size(), &w, &h) || w <= 0 || h <= 0) return std::nullopt;
        return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    }
    // stb_image recognises further formats; this test limits the answer to PNG, JPEG and GIF.
    // Other data gives no dimensions, which does not stop the upload.
    const bool known = starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n") || starts_with_bytes(bytes, "\xff\xd8\xff") ||
                       starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a");
    if (!known) return std::nullopt;
    int w = 0, h = 0, components = 0;
    // Only the header information is read, so the pixels are not decoded.
    if (!stbi_info_from_memory(data, static_cast<int>(bytes.size()), &w, &h, &components) || w <= 0 || h <= 0)
        return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

// Form encoding as used in queries: a space becomes "+" and "~" is escaped. "a b/c~" gives
// "a+b%2Fc%7E".
std::string form_urlencode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Differs from form_urlencode in three characters: a space becomes "%20", "~" stays as it is and
// "*" is escaped. The two are not interchangeable; this one serves a header value.
std::string percent_encode_unreserved(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Tries RFC 3339 first, then two plain layouts, the second with a 12-hour clock, where 01:05:00 PM
// means 13:05:00. The plain layouts carry no zone and are read as UTC through timegm, whatever the
// machine's time zone.
std::optional<std::chrono::system_clock::time_point> parse_token_time(std::string_view text) {
    if (auto rfc = util::parse_rfc3339(text))
        return std::chrono::time_point_cast<std::chrono::system_clock::duration>(rfc->at);
    const std::string s(text);
    for (const char* pattern : {"%Y-%m-%d %H:%M:%S", "%m/%d/%Y, %I:%M:%S %p"}) {
        // Cleared for each pattern, so fields set by a failed attempt do not leak into the next
        // one.
        std::tm tm{};
        const char* end = strptime(s.c_str(), pattern, &tm);
        // The pattern must consume the whole text; trailing characters count as no match.
        if (end == nullptr || *end != '\0') continue;
        return std::chrono::system_clock::from_time_t(timegm(&tm));
    }
    return std::nullopt;
}

// The caller has to send the same method and URL that it passes here, because the signature is
// computed over them.
std::expected<http::HeaderMap, ImageUploadError> sign_image_upload_request(const adapter::ResourceUploadTokenResponse& token,
                                                                     std::string_view method, std::string_view url,
                                                                     std::string_view region,
                                                                     std::chrono::system_clock::time_point now) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::unexpected(error_of(Kind::signing, parsed.error().message()));
    if (!parsed->has_authority() || parsed->encoded_host().empty())
        return std::unexpected(error_of(Kind::signing, "No host in URL"));
    http::HeaderMap signed_headers;
    signed_headers.insert("host", std::string(parsed->encoded_host()));

    auto signing_time = now;
    if (auto token_time = parse_token_time(token.current_time)) {
        // Subtracts the smaller time from the larger, so a local clock that runs fast is treated
        // like one that runs slow. A gap of exactly 60 seconds keeps the local time and 61 seconds
        // switches to the token's. A token time that cannot be parsed also leaves the local time
        // in use.
        const auto skew = *token_time > now ? *token_time - now : now - *token_time;
        if (skew > std::chrono::seconds(60)) signing_time = *token_time;
    }
    llm_client::AwsCredentials credentials{token.access_key_id, token.secret_access_key, token.session_token};
    llm_client::SigningRequest request{method, url, &signed_headers, ""};
    auto headers = llm_client::sign_v4(request, credentials, region, "glimbo", signing_time);
    if (!headers) return std::unexpected(error_of(Kind::signing, std::move(headers.error())));
    // Added only when the signer has not already put it there, so the header is not sent twice.
    if (!headers->contains("x-amz-security-token")) headers->insert("x-amz-security-token", token.session_token);
    return std::move(*headers);
}

asio::awaitable<std::expected<UploadedImage, ImageUploadError>> upload_image_bytes(std::string image,
                                                                                   std::string file_path,
                                                                                   chat::AgentContext context,
                                                                                   UploadSeams seams) {
    using Result = std::expected<UploadedImage, ImageUploadError>;
    // Each seam left empty falls back to the real transport, clock or token call, so a caller can
    // replace just one of them.
    auto transport = seams.transport ? seams.transport : curl_upload_transport();
    auto clock = seams.clock ? seams.clock : [] { return std::chrono::system_clock::now(); };
    const std::int64_t timeout_s = transport->timeout_seconds();

    const std::optional<std::string> content_type = image_content_type(file_path);
    // Measured now because the bytes are moved into the PUT request later on.
    const auto dimensions = image_dimensions(image);
    const std::string& user_id = context.user_info.user_id;
    const std::string user_part = user_id.empty() ? std::string("anonymous") : user_id;
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock().time_since_epoch()).count();
    std::string id_part = base::uuid_v4();
    std::erase(id_part, '-');
    // A UUID has 32 hexadecimal digits once its dashes are gone; the first 11 are kept.
    id_part.resize(11);
    // An unset provider variable counts as "tamsin", so the i18n prefix and region are the
    // default.
    const bool tamsin = base::env_or(base::env::product_provider, "tamsin") == "tamsin";
    const std::string key_prefix = tamsin ? "i18n" : "cn";
    const std::string region = tamsin ? "i18n" : "cn-north-1";
    // A 640 by 480 PNG without a user id gives "i18n/anonymous/image/<millis>_<11
    // digits>_png_640x480" under the default provider. Unknown dimensions are written as 0x0.
    const std::string store_key =
        fmt::format("{}/{}/image/{}_{}_{}_{}x{}", key_prefix, user_part, millis, id_part, image_extension(file_path),
                    dimensions ? dimensions->first : 0, dimensions ? dimensions->second : 0);

    const ai_config::BootConfig boot = ai_config::get_boot_config();
    // Tested from the outside in, since each level may be absent; this comes before the token
    // request, so an unconfigured host costs no network call.
    if (!boot.glimbo || !boot.glimbo->copilot || boot.glimbo->copilot->image_host.empty())
        co_return Result(std::unexpect, error_of(Kind::api, "Missing glimbo_host in boot config"));
    const std::string image_host = boot.glimbo->copilot->image_host;

    std::expected<adapter::ResourceUploadTokenResponse, http::HTTPRequestError> token;
    if (seams.token) {
        token = co_await seams.token(context);
    } else {
        adapter::GatewayCalls calls;
        token = co_await calls.get_resource_upload_token(context);
    }
    if (!token) {
        // The text has to be made before the error is moved into the http member on the next line.
        ImageUploadError failed = error_of(Kind::http, http::display_text(token.error()));
        failed.http = std::move(token.error());
        co_return Result(std::unexpect, std::move(failed));
    }
    if (!token->service_id)
        co_return Result(std::unexpect, error_of(Kind::api, "Missing service_id in STS token"));
    const std::string service_id = *token->service_id;

    // Apply for a slot.
    const std::string apply_url = api_url(image_host, encoded_query({{"Action", "ApplyImageUpload"},
                                                                     {"ServiceId", service_id},
                                                                     {"SessionKey", base::uuid_v4()},
                                                                     {"StoreKeys", store_key},
                                                                     {"UploadNum", "1"},
                                                                     {"Version", "2018-08-01"}}));
    // The clock is read again for each signature, so the commit is not signed with the time at
    // which the apply was.
    auto apply_headers = sign_image_upload_request(*token, "GET", apply_url, region, clock());
    if (!apply_headers) co_return Result(std::unexpect, std::move(apply_headers.error()));
    http::CurlRequest apply;
    apply.method = "GET";
    apply.url = apply_url;
    apply.headers = std::move(*apply_headers);
    auto applied = co_await transport->send(std::move(apply));
    if (!applied) co_return Result(std::unexpect, send_failure(applied.error(), "ApplyImageUpload", timeout_s));
    auto slot = read_api_answer<GlimboApplyResponse>(*applied, "ApplyImageUpload");
    if (!slot) co_return Result(std::unexpect, std::move(slot.error()));
    // Refers into slot, which lives to the end of the coroutine, so the session key is still
    // available for the commit.
    auto& address = slot->result->upload_address;
    if (address.upload_hosts.empty()) co_return Result(std::unexpect, error_of(Kind::api, "No upload host returned"));
    if (address.store_infos.empty()) co_return Result(std::unexpect, error_of(Kind::api, "No store info returned"));

    // The bytes to the object store.
    http::CurlRequest put;
    put.method = "PUT";
    put.url = fmt::format("https://{}/{}", address.upload_hosts.front(), address.store_infos.front().store_uri);
    put.headers.insert("Authorization", address.store_infos.front().auth);
    // Has to be computed before the image is moved into the body below. The value is padded to
    // eight lower-case hexadecimal digits, so 0xab is sent as "000000ab".
    put.headers.insert("Content-CRC32", fmt::format("{:08x}", util::crc32(0, image)));
    put.headers.insert("X-Storage-U", percent_encode_unreserved(user_id));
    put.headers.insert("Content-Type", content_type.value_or("application/octet-stream"));
    put.body = std::move(image);
    auto stored = co_await transport->send(std::move(put));
    if (!stored) co_return Result(std::unexpect, send_failure(stored.error(), "Vessa upload", timeout_s));
    // The store's answer is not decoded as an API envelope, so the status alone decides whether
    // the bytes were accepted.
    if (stored->status < 200 || stored->status > 299)
        co_return Result(std::unexpect, error_of(Kind::api, fmt::format("Vessa upload failed: status={}, body={}",
                                                                       http::status_text(stored->status), stored->body)));

    // Commit.
    const std::string commit_url = api_url(image_host, encoded_query({{"Action", "CommitImageUpload"},
                                                                      {"ServiceId", service_id},
                                                                      {"SessionKey", address.session_key},
                                                                      {"Version", "2018-08-01"}}));
    auto commit_headers = sign_image_upload_request(*token, "POST", commit_url, region, clock());
    if (!commit_headers) co_return Result(std::unexpect, std::move(commit_headers.error()));
    http::CurlRequest commit;
    // Nothing is set as the body: the session key in the query tells the service which upload to
    // finish.
    commit.method = "POST";
    commit.url = commit_url;
    commit.headers = std::move(*commit_headers);
    auto committed = co_await transport->send(std::move(commit));
    if (!committed) co_return Result(std::unexpect, send_failure(committed.error(), "CommitImageUpload", timeout_s));
    auto done = read_api_answer<GlimboCommitResponse>(*committed, "CommitImageUpload");
    if (!done) co_return Result(std::unexpect, std::move(done.error()));
    // Makes front() below valid; read_api_answer guarantees a result but not that its list has
    // entries.
    if (done->result->results.empty()) co_return Result(std::unexpect, error_of(Kind::api, "No commit result returned"));

    UploadedImage uploaded;
    uploaded.uri = std::move(done->result->results.front().uri);
    // Without known dimensions, width and height keep the defaults of UploadedImage.
    if (dimensions) {
        uploaded.width = dimensions->first;
        uploaded.height = dimensions->second;
    }
    co_return uploaded;
}

}  // namespace corvo::multimodal
