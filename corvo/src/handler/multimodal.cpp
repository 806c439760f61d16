#include "handler/multimodal.hpp"

#include "domain/multimodal/multimodal_requests.hpp"
#include "domain/multimodal/multimodal_service.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"
#include "infrastructure/util/media_types.hpp"

#include "corvo/base/encoding.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <optional>
#include <variant>

namespace corvo::multimodal {

void corvo_validate_fields(const ResourceUrlRequest& r, handler::FieldErrors& e) {
    handler::check_length_min(e, "uri_list", r.uri_list, 1, "At least one URI is required");
}
void corvo_validate_fields(const ReadFileRequest& r, handler::FieldErrors& e) {
    handler::check_length_min(e, "file_path", r.file_path, 1, "file path is required");
}
void corvo_validate_fields(const WriteFileRequest& r, handler::FieldErrors& e) {
    handler::check_length_min(e, "target_dir", r.target_dir, 1, "targetDir is required");
    handler::check_length_min(e, "rename_to", r.rename_to, 1, "renameTo is required");
}
void corvo_validate_fields(const UploadImageRequest& r, handler::FieldErrors& e) {
    handler::check_length_min(e, "raw_body", r.raw_body, 1, "raw_body is required");
    handler::check_length_min(e, "content_disposition", r.content_disposition, 1, "content_disposition is required");
    handler::check_length_min(e, "content_type", r.content_type, 1, "content_type is required");
}
void corvo_validate_fields(const DownloadImageRequest& r, handler::FieldErrors& e) {
    handler::check_length_min(e, "image_id", r.image_id, 1, "image_id is required");
    handler::check_length_min(e, "content_type", r.content_type, 1, "content_type is required");
}

}  // namespace corvo::multimodal

namespace corvo::handler {

namespace asio = boost::asio;
using multimodal::MultimodalError;
using multimodal::MultimodalService;

std::string file_data_url(std::string_view file_path, std::string_view bytes) {
    return "data:" + std::string(util::media_type_of_path(file_path)) + ";base64," + base::base64_encode(bytes);
}

DataUrlParts split_data_url(std::string message) {
    constexpr std::string_view prefix = "data:";
    if (message.starts_with(prefix)) {
        const std::string_view rest = std::string_view(message).substr(prefix.size());
        if (const auto comma = rest.find(','); comma != std::string_view::npos) {
            const std::string_view header = rest.substr(0, comma);
            return {std::string(header.substr(0, header.find(';'))), std::string(rest.substr(comma + 1))};
        }
    }
    return {std::string(), std::move(message)};
}

namespace {

ErrorResponse multimodal_error_to_status(MultimodalError error) {
    if (auto* file = std::get_if<multimodal::FileError>(&error))
        return new_status(7000000, "system error: " + std::move(file->message));
    return request_error_to_status(std::get<http::HTTPRequestError>(std::move(error)));
}

std::string debug_form(const MultimodalError& error) {
    if (const auto* file = std::get_if<multimodal::FileError>(&error))
        return "System(" + json::debug_quoted(file->message) + ")";
    return "RemoteError(" + http::debug_text(std::get<http::HTTPRequestError>(error)) + ")";
}

using Answer = std::expected<bj::value, ErrorResponse>;

struct Call {
    const Request& request;
    const chat::AgentContext& context;
    MultimodalService& service;
};

template <class T>
Answer encoded(std::expected<T, MultimodalError> r) {
    if (!r) return std::unexpected(multimodal_error_to_status(std::move(r.error())));
    return json::encode(*r);
}

asio::awaitable<Answer> get_resource_upload_token(Call c) {
    base::Span span("get_resource_upload_token");
    span.record("trace_id", "");
    co_return encoded(co_await c.service.get_resource_upload_token(c.context));
}

asio::awaitable<Answer> get_resource_url(Call c) {
    auto r = validate_dto<multimodal::ResourceUrlRequest>(c.request.data);
    if (!r) co_return std::unexpected(std::move(r.error()));
    base::Span span("get_resource_url");
    span.record("uri_list_len", std::to_string(r->uri_list.size()));
    co_return encoded(co_await c.service.get_resource_url(std::move(r->uri_list), c.context));
}

asio::awaitable<Answer> read_file(Call c) {
    auto r = validate_dto<multimodal::ReadFileRequest>(c.request.data);
    if (!r) co_return std::unexpected(std::move(r.error()));
    base::Span span("read_file");
    span.record("file_path", r->file_path);
    auto bytes = co_await c.service.start_to_read_file_content(r->file_path);
    if (!bytes) co_return std::unexpected(multimodal_error_to_status(std::move(bytes.error())));
    co_return bj::value(bj::object{{"base64_data", file_data_url(r->file_path, *bytes)}});
}

asio::awaitable<Answer> write_file(Call c) {
    auto r = validate_dto<multimodal::WriteFileRequest>(c.request.data);
    if (!r) co_return std::unexpected(std::move(r.error()));
    base::Span span("write_file");
    span.record("target_dir", r->target_dir);
    span.record("rename_to", r->rename_to);
    auto written = co_await c.service.start_to_write_file_content(std::move(r->target_dir), std::move(r->rename_to),
                                                                  std::move(r->source_file),
                                                                  std::move(r->file_content));
    if (!written) {
        // A failed write is answered as the failure it is, never as a success.
        CORVO_LOG_ERROR("[MultimodalHandler] write_file error: {}", debug_form(written.error()));
        co_return std::unexpected(multimodal_error_to_status(std::move(written.error())));
    }
    co_return bj::value(nullptr);
}

asio::awaitable<Answer> check_image_content(Call c) {
    auto r = validate_dto<multimodal::CheckImageContentRequest>(c.request.data);
    if (!r) co_return std::unexpected(std::move(r.error()));
    base::Span span("check_image_content");
    span.record("uri", r->uri);
    co_return encoded(co_await c.service.check_image_content(std::move(r->uri), c.context));
}

asio::awaitable<Answer> upload_image(Call c) {
    auto r = validate_dto<multimodal::UploadImageRequest>(c.request.data);
    if (!r) co_return std::unexpected(std::move(r.error()));
    base::Span span("upload_image");
    co_return encoded(co_await c.service.upload_image(std::move(r->raw_body), std::move(r->content_disposition),
                                                      std::move(r->content_type), c.context));
}

asio::awaitable<Answer> download_image(Call c) {
    auto r = validate_dto<multimodal::DownloadImageRequest>(c.request.data);
    if (!r) co_return std::unexpected(std::move(r.error()));
    base::Span span("download_image");
    span.record("image_id", r->image_id);
    auto reply = co_await c.service.download_image(std::move(r->image_id), std::move(r->content_type), c.context);
    if (!reply) co_return std::unexpected(multimodal_error_to_status(std::move(reply.error())));
    auto parts = split_data_url(std::move(reply->message));
    CORVO_LOG_INFO("[MultimodalHandler] download_image success, content_type: {}, base64_len: {}", parts.content_type,
                   parts.base64.size());
    co_return bj::value(bj::object{{"base64", std::move(parts.base64)}, {"content_type", std::move(parts.content_type)}});
}

struct Method {
    std::string_view name;
    asio::awaitable<Answer> (*run)(Call);
};

constexpr Method methods[] = {
    {"get_resource_upload_token", &get_resource_upload_token},
    {"get_resource_url", &get_resource_url},
    {"read_file", &read_file},
    {"write_file", &write_file},
    {"check_image_content", &check_image_content},
    {"upload_image", &upload_image},
    {"download_image", &download_image},
};

}  // namespace

asio::awaitable<void> MultimodalHandlerImpl::handle(Request request, std::shared_ptr<BaseHandler> base,
                                                    std::shared_ptr<const chat::AgentContext> context,
                                                    base::CancellationToken) {
    CORVO_LOG_DEBUG("[MultimodalHandler] start multimodal handler service={}, method={}, data={}", request.service,
                    request.method, json::masked_text(request.data));
    const Method* method = find_method(methods, request.method);
    if (!method) {
        CORVO_LOG_ERROR("[MultimodalHandler] unknown method: {}", request.method);
        (void)co_await base->send_error(new_status(1010003, "unknown method " + request.method));
        co_return;
    }
    auto service = base->service<MultimodalService>();
    Call call{request, *context, *service};
    auto answer = co_await method->run(call);
    if (!answer) {
        (void)co_await base->send_error(std::move(answer.error()));
        co_return;
    }
    (void)co_await base->send_success(std::move(*answer));
}

}  // namespace corvo::handler
