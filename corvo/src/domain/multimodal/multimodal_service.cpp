/*
 * Does local file work and gateway forwarding behind one result shape. The two file operations put
 * blocking helpers into a job, await it through `base::run_blocking`, and turn the helper's error
 * text into a `FileError`. The image and resource operations move their arguments into a single
 * adapter call on `calls_` and hand its HTTP error on inside the same variant. Helpers here report
 * failures as plain strings, so only the member functions deal with `MultimodalError`.
 */
#include "domain/multimodal/multimodal_service.hpp"

#include "domain/ide_command/file_read.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/regular_file.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace corvo::multimodal {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::system_category().message(error); }

std::string too_large_text(std::uint64_t limit) {
    return "file is larger than the limit of " + std::to_string(limit) + " bytes";
}

// Only regular files are read and written: a FIFO's reader or writer that never came held the
// thread for good.
std::expected<std::string, std::string> read_whole_file(const std::string& path, std::uint64_t max_bytes) {
    auto opened = base::open_regular_file(path, O_RDONLY);
    if (!opened) return std::unexpected(opened.error().text());
    const int fd = opened->fd();
    // Refuses a file already over the limit before reading a byte; a size equal to `max_bytes`
    // still passes.
    if (opened->size() > max_bytes) return std::unexpected(too_large_text(max_bytes));
    std::string bytes;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // An interrupted read transferred nothing, so repeating it loses no data.
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        // Zero means end of file. An empty file therefore succeeds with an empty string.
        if (n == 0) break;
        // The file can grow after the size check at open, so the limit is tested again before each
        // append. With a limit of 100 and 90 bytes already held, a read of 20 fails here and
        // `bytes` never passes 100.
        if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected(too_large_text(max_bytes));
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::expected<void, std::string> write_whole_file(const fs::path& path, std::string_view content) {
    // The flags create a missing target and drop the content of an existing one at open, so a
    // write that fails later leaves the new bytes written so far, not the former content.
    auto opened = base::open_regular_file(path.string(), O_WRONLY | O_CREAT | O_TRUNC);
    if (!opened) return std::unexpected(opened.error().text());
    const int fd = opened->fd();
    std::size_t done = 0;
    // `write` may take fewer bytes than offered, so `done` marks where the next call starts: of 10
    // bytes, a first write of 6 leaves 4 from offset 6. Empty content skips the loop and leaves an
    // empty file.
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    // Closed by hand because some file systems report a failed write only at close; without this
    // check such a loss would pass as success.
    if (const int error = opened->close(); error != 0) return std::unexpected(errno_text(error));
    return {};
}

// Turns an adapter reply into this service's result: the value is moved through unchanged, the
// error is wrapped as the variant's HTTP alternative.
template <class T>
std::expected<T, MultimodalError> passed_on(std::expected<T, http::HTTPRequestError> reply) {
    if (!reply) return std::unexpected(MultimodalError(std::move(reply.error())));
    return std::move(*reply);
}

// Yields the error half alone, so a `co_return` of it fits a `MultimodalResult` of whatever value
// type.
std::unexpected<MultimodalError> file_error(std::string text) {
    return std::unexpected(MultimodalError(FileError{std::move(text)}));
}

}  // namespace

MultimodalResult<adapter::ResourceUploadTokenResponse> MultimodalServiceImpl::get_resource_upload_token(
    chat::AgentContext context) {
    auto reply = co_await calls_.get_resource_upload_token(std::move(context));
    co_return passed_on(std::move(reply));
}

MultimodalResult<adapter::ResourceUrlResponse> MultimodalServiceImpl::get_resource_url(
    std::vector<std::string> uri_list, chat::AgentContext context) {
    auto reply = co_await calls_.get_resource_urls(std::move(context), std::move(uri_list));
    // The call answers with the bare map, not the response record, so `passed_on` does not fit and
    // the error is converted by hand.
    if (!reply) co_return std::unexpected(MultimodalError(std::move(reply.error())));
    adapter::ResourceUrlResponse response;
    response.url_map = std::move(*reply);
    co_return response;
}

MultimodalResult<std::string> MultimodalServiceImpl::start_to_read_file_content(std::string file_path) {
    CORVO_LOG_INFO("[MultimodalService] start_to_read_file_content: {}", file_path);
    // When the environment yields no number, the default shared with the IDE's file-read command
    // applies.
    const std::uint64_t max_bytes = base::env_u64(base::read_env(base::env::read_file_max_bytes).value)
                                        .value_or(ide_command::default_read_file_max_bytes);
    // The job owns its path and limit, so it depends on nothing in this coroutine while it runs.
    auto job = [path = std::move(file_path), max_bytes] { return read_whole_file(path, max_bytes); };
    auto bytes = std::move(*co_await base::run_blocking(std::move(job)));
    if (!bytes) co_return file_error(std::move(bytes.error()));
    co_return std::move(*bytes);
}

MultimodalResult<void> MultimodalServiceImpl::start_to_write_file_content(std::string target_dir,
                                                                          std::string rename_to,
                                                                          std::string source_file,
                                                                          std::optional<std::string> file_content) {
    // Captures by reference: the parameters live in the coroutine frame, which must stay alive
    // until the awaited job has finished.
    auto job = [&]() -> std::expected<void, std::string> {
        std::error_code ec;
        // A failed status query counts as missing, so `create_directories` gets to report the
        // actual reason.
        const bool exists = fs::exists(fs::status(target_dir, ec)) && !ec;
        if (!exists) {
            std::error_code made;
            fs::create_directories(target_dir, made);
            if (made) return std::unexpected("Failed to create directory: " + made.message());
        }
        const fs::path target = fs::path(target_dir) / rename_to;
        // Presence decides, not length: an empty string that is present writes an empty file and
        // `source_file` is ignored.
        if (file_content) {
            CORVO_LOG_INFO("[MultimodalService] start_to_write_file_content: {}", target.string());
            auto written = write_whole_file(target, *file_content);
            if (!written) return std::unexpected("Failed to write file content: " + written.error());
        } else {
            std::error_code copied;
            // Overwriting keeps this branch in step with the write branch, which also replaces an
            // existing target; without the option a second copy would fail.
            fs::copy_file(source_file, target, fs::copy_options::overwrite_existing, copied);
            if (copied) return std::unexpected("Failed to copy file: " + copied.message());
        }
        return {};
    };
    auto done = std::move(*co_await base::run_blocking(job));
    if (!done) co_return file_error(std::move(done.error()));
    CORVO_LOG_INFO("[MultimodalService] write file success");
    co_return std::expected<void, MultimodalError>{};
}

MultimodalResult<adapter::CheckImageContentResponse> MultimodalServiceImpl::check_image_content(
    std::string uri, chat::AgentContext context) {
    auto reply = co_await calls_.check_image_content(std::move(context), std::move(uri));
    co_return passed_on(std::move(reply));
}

MultimodalResult<adapter::UploadMultimodalImageResponse> MultimodalServiceImpl::upload_image(
    std::string raw_body, std::string content_disposition, std::string content_type, chat::AgentContext context) {
    adapter::UploadMultimodalImageRequest request;
    request.raw_body = std::move(raw_body);
    request.content_disposition = std::move(content_disposition);
    request.content_type = std::move(content_type);
    // Upload and download go through free adapter functions that take `calls_` as an argument,
    // unlike the token, URL and check operations, which are methods of it.
    auto reply = co_await adapter::upload_multimodal_image(calls_, std::move(context), std::move(request));
    co_return passed_on(std::move(reply));
}

MultimodalResult<adapter::DownloadMultimodalImageResponse> MultimodalServiceImpl::download_image(
    std::string image_id, std::string content_type, chat::AgentContext context) {
    adapter::DownloadMultimodalImageRequest request;
    request.image_id = std::move(image_id);
    request.content_type = std::move(content_type);
    auto reply = co_await adapter::download_multimodal_image(calls_, std::move(context), std::move(request));
    co_return passed_on(std::move(reply));
}

}  // namespace corvo::multimodal
