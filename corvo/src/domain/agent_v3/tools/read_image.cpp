/*
 * Turns an image path into an uploaded image reference in four steps: read the file, compress it,
 * upload the result and check the uploaded content. File reading and compression run through
 * run_blocking, while upload and check go through the two functions of ImageReadServices, which
 * image_read_services binds to the multimodal service. The steps are strictly ordered, since the
 * check needs the URI that the upload returns. The first failure ends the run, marks the telemetry
 * report with its own reason and returns a text; the report is marked successful only after the
 * check has passed.
 */
#include "domain/agent_v3/tools/read_image.hpp"

#include "domain/agent_v3/tools/image_compress.hpp"
#include "infrastructure/http/http_error.hpp"
#include "infrastructure/telemetry/events/tool_events.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <variant>

namespace corvo::agent_v3::tools {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Uses the steady clock, so a change of the system time cannot distort a duration.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Strips whitespace at both ends only: " /a b.png\n" becomes "/a b.png", with the inner space
// kept. A string of nothing but whitespace becomes empty.
std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\n\r\f\v");
    return std::string(s.substr(first, last - first + 1));
}

// The file's bytes, or the read step's error text.
std::expected<std::string, std::string> read_image_file(const std::string& path) {
    std::error_code ec;
    // The error_code overload does not throw; a path whose status cannot be determined also ends
    // up here as not existing.
    if (!fs::exists(path, ec)) return std::unexpected("File not exists: " + path);
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected("Failed to get file metadata: " + ec.message());
    // Tested before the buffer is allocated, so an oversized file is never loaded. A file of
    // exactly the maximum size is accepted.
    if (size > image_max_file_bytes)
        return std::unexpected("Image file too large: " + std::to_string(size) + " bytes (max: " +
                               std::to_string(image_max_file_bytes) + " bytes)");
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    if (in) {
        bytes.resize(size);
        in.read(bytes.data(), static_cast<std::streamsize>(size));
        // Cuts the buffer to what was really read. If the file shrank from 100 to 80 bytes after
        // its size was taken, gcount() is 80 and no zero padding remains.
        bytes.resize(static_cast<std::size_t>(in.gcount()));
    }
    // A short read sets both the fail and the end-of-file bits and is accepted with the bytes it
    // got. A file that could not be opened has failed without reaching its end, so it is reported
    // here.
    if (!in && !in.eof()) return std::unexpected("Failed to read image file: " + std::error_code(errno, std::generic_category()).message());
    return bytes;
}

std::string multimodal_text(const multimodal::MultimodalError& error) {
    if (const auto* http_error = std::get_if<http::HTTPRequestError>(&error)) return http::display_text(*http_error);
    // Reached only when the error is not an HTTP one; std::get throws if the variant holds
    // anything but a FileError.
    return std::get<multimodal::FileError>(error).message;
}

}  // namespace

SharedImageReadServices image_read_services(std::shared_ptr<multimodal::MultimodalService> multimodal) {
    auto services = std::make_shared<ImageReadServices>();
    services->upload = [](std::string bytes, std::string file_path, chat::AgentContext context)
        -> asio::awaitable<std::expected<multimodal::UploadedImage, std::string>> {
        auto uploaded = co_await multimodal::upload_image_bytes(std::move(bytes), std::move(file_path), std::move(context));
        if (!uploaded) co_return std::unexpected(uploaded.error().text());
        co_return std::move(*uploaded);
    };
    // The coroutine reaches the service through this closure, so the services object must outlive
    // the check. read_image ensures that by holding a shared pointer in its own frame.
    services->check = [multimodal = std::move(multimodal)](std::string url, chat::AgentContext context)
        -> asio::awaitable<std::expected<bool, std::string>> {
        auto checked = co_await multimodal->check_image_content(std::move(url), std::move(context));
        if (!checked) co_return std::unexpected(multimodal_text(checked.error()));
        // A rejected image is a successful check with the value false; the error side is kept for
        // a check that could not be carried out.
        co_return checked->pass;
    };
    return services;
}

asio::awaitable<std::expected<framework::tool::ToolcallResultImage, std::string>> read_image(
    std::string file_path, chat::AgentContext context, SharedImageReadServices services) {
    using Result = std::expected<framework::tool::ToolcallResultImage, std::string>;
    telemetry::ReadImageEventReporter report(telemetry::drelm_context_of(context));
    CORVO_LOG_INFO("[read_image] Processing image file: {}", file_path);
    const std::string path = trimmed(file_path);

    // Captures its own copy of the path, as the original is still needed for the upload and the
    // log lines.
    auto read_step = [path] { return read_image_file(path); };
    auto read = std::move(*co_await base::run_blocking(std::move(read_step)));
    if (!read) {
        report.mark_failed("read_file_failed");
        co_return Result(std::unexpect, std::move(read.error()));
    }
    // Taken now because the bytes are moved into the compression step below.
    const std::uint64_t original_size = read->size();
    report.metrics().original_size_bytes = static_cast<std::int64_t>(original_size);

    const auto compress_start = std::chrono::steady_clock::now();
    // The lambda is mutable so that the captured bytes can be moved on instead of copied; it can
    // therefore do its work only once.
    auto compress_step = [bytes = std::move(*read)]() mutable { return image_compress(std::move(bytes)); };
    auto compressed = std::move(*co_await base::run_blocking(std::move(compress_step)));
    if (!compressed) {
        CORVO_LOG_ERROR("[read_image] Image compression failed: {}", compressed.error());
        report.mark_failed("compression_failed");
        co_return Result(std::unexpect, "Failed to compress image: " + compressed.error());
    }
    // Compression and upload times are recorded only when the step succeeded.
    report.metrics().compress_duration_ms = elapsed_ms(compress_start);
    // The compressed size has to be recorded before the upload, which moves the bytes away.
    report.metrics().compressed_size_bytes = static_cast<std::int64_t>(compressed->bytes.size());
    report.metrics().compression_quality = compressed->quality;
    CORVO_LOG_INFO("[read_image] Image compressed: {} -> {} bytes, quality={}", original_size,
                   compressed->bytes.size(), compressed->quality);

    const auto upload_start = std::chrono::steady_clock::now();
    auto uploaded = co_await services->upload(std::move(compressed->bytes), path, context);
    if (!uploaded) {
        CORVO_LOG_ERROR("[read_image] Image upload failed: {}", uploaded.error());
        report.mark_failed("upload_failed");
        co_return Result(std::unexpect, "Failed to upload image: " + uploaded.error());
    }
    report.metrics().upload_duration_ms = elapsed_ms(upload_start);
    CORVO_LOG_INFO("[read_image] Image uploaded successfully: {}", uploaded->uri);

    const auto check_start = std::chrono::steady_clock::now();
    // The URI is passed as a copy, because the log lines and the final result still use it.
    auto passed = co_await services->check(uploaded->uri, context);
    // Recorded before the outcome is examined, so failed and rejected checks have a duration too.
    report.metrics().compliance_check_duration_ms = elapsed_ms(check_start);
    if (!passed) {
        CORVO_LOG_ERROR("[read_image] Content safety check request failed, file_path: {}, uri: {}, error: {}", path,
                        uploaded->uri, passed.error());
        report.mark_failed("compliance_check_failed");
        co_return Result(std::unexpect, "Failed to check image content: " + passed.error());
    }
    // Tells a negative verdict from the failed request above, with a separate telemetry reason and
    // a fixed text for the caller.
    if (!*passed) {
        CORVO_LOG_WARN("[read_image] Content safety check not passed, file_path: {}, uri: {}", path, uploaded->uri);
        report.mark_failed("compliance_not_passed");
        co_return Result(std::unexpect, std::string("The image contains non-compliant content. Reading has been rejected."));
    }
    report.mark_success();
    framework::tool::ToolcallResultImage image;
    // The URI is moved out last, after its final use in a log line; width and height are those
    // reported by the upload.
    image.url = std::move(uploaded->uri);
    image.detail = "auto";
    image.width = uploaded->width;
    image.height = uploaded->height;
    co_return image;
}

}  // namespace corvo::agent_v3::tools
