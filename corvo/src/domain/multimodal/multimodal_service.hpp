/*
 * Splits the operations into an abstract interface, which callers can hold or replace, and one
 * final implementation over a set of gateway calls. Each operation is a coroutine that yields
 * either its value or a `MultimodalError`, so a caller awaits it and then visits the variant to
 * tell a gateway failure from a local one. The implementation carries no state from one operation
 * to the next beyond those gateway calls.
 */
#pragma once
// The IDE's file and image operations: local files read and written here, image operations
// forwarded unchanged to the gateway's image calls.

#include "domain/adapter/gateway_calls.hpp"
#include "domain/adapter/multimodal_calls.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "infrastructure/http/http_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::multimodal {

// A local file failure: the text alone.
struct FileError {
    // Ready to show as it stands: a failed write starts with the step, such as "Failed to copy
    // file: ", while a failed read has no prefix.
    std::string message;
};

// The adapter's error as it came, or a file failure.
using MultimodalError = std::variant<http::HTTPRequestError, FileError>;

// The awaitable is lazy: calling an operation runs nothing until the result is awaited or spawned.
// Parameters are taken by value so that they live in the coroutine frame across suspensions.
template <class T>
using MultimodalResult = boost::asio::awaitable<std::expected<T, MultimodalError>>;

// Operations that take an `AgentContext` reach the gateway and fail with `HTTPRequestError`; the
// two file operations take none and fail with `FileError`.
class MultimodalService {
public:
    // Virtual so that an implementation can be destroyed through a pointer to this interface.
    virtual ~MultimodalService() = default;
    virtual MultimodalResult<adapter::ResourceUploadTokenResponse> get_resource_upload_token(
        chat::AgentContext context) = 0;
    // The answer wraps the gateway's URL map in a response record.
    virtual MultimodalResult<adapter::ResourceUrlResponse> get_resource_url(std::vector<std::string> uri_list,
                                                                          chat::AgentContext context) = 0;
    virtual MultimodalResult<std::string> start_to_read_file_content(std::string file_path) = 0;
    // `source_file` matters only when `file_content` is absent. An existing target is replaced in
    // both cases.
    virtual MultimodalResult<void> start_to_write_file_content(std::string target_dir, std::string rename_to,
                                                               std::string source_file,
                                                               std::optional<std::string> file_content) = 0;
    virtual MultimodalResult<adapter::CheckImageContentResponse> check_image_content(std::string uri,
                                                                                   chat::AgentContext context) = 0;
    virtual MultimodalResult<adapter::UploadMultimodalImageResponse> upload_image(std::string raw_body,
                                                                                std::string content_disposition,
                                                                                std::string content_type,
                                                                                chat::AgentContext context) = 0;
    virtual MultimodalResult<adapter::DownloadMultimodalImageResponse> download_image(std::string image_id,
                                                                                    std::string content_type,
                                                                                    chat::AgentContext context) = 0;
};

// An instance must outlive the awaitables it hands out, since their bodies reach `calls_` through
// `this` once they run.
class MultimodalServiceImpl final : public MultimodalService {
public:
    MultimodalServiceImpl() = default;
    // Takes the gateway calls to use, for instance ones set up by the caller; the default
    // constructor leaves `calls_` default-constructed.
    explicit MultimodalServiceImpl(adapter::GatewayCalls calls) : calls_(std::move(calls)) {}

    MultimodalResult<adapter::ResourceUploadTokenResponse> get_resource_upload_token(
        chat::AgentContext context) override;
    MultimodalResult<adapter::ResourceUrlResponse> get_resource_url(std::vector<std::string> uri_list,
                                                                  chat::AgentContext context) override;
    // The whole file as bytes, at most CORVO_READ_FILE_MAX_BYTES of them; a failure is the system's text alone.
    MultimodalResult<std::string> start_to_read_file_content(std::string file_path) override;
    // Creates `target_dir` with its parents when missing, then writes `file_content` to
    // `target_dir`/`rename_to`, or copies `source_file` there when there is no content.
    MultimodalResult<void> start_to_write_file_content(std::string target_dir, std::string rename_to,
                                                       std::string source_file,
                                                       std::optional<std::string> file_content) override;
    MultimodalResult<adapter::CheckImageContentResponse> check_image_content(std::string uri,
                                                                           chat::AgentContext context) override;
    MultimodalResult<adapter::UploadMultimodalImageResponse> upload_image(std::string raw_body,
                                                                        std::string content_disposition,
                                                                        std::string content_type,
                                                                        chat::AgentContext context) override;
    MultimodalResult<adapter::DownloadMultimodalImageResponse> download_image(std::string image_id,
                                                                            std::string content_type,
                                                                            chat::AgentContext context) override;

private:
    // Used by the five gateway operations; the file operations never touch it.
    adapter::GatewayCalls calls_;
};

}  // namespace corvo::multimodal
