#include "domain/adapter/multimodal_calls.hpp"

#include "infrastructure/http/gateway_config.hpp"
#include "infrastructure/http/json_fetch.hpp"

#include "corvo/base/trace.hpp"

namespace corvo::adapter {

GatewayCallResult<UploadMultimodalImageResponse> upload_multimodal_image(GatewayCalls calls,
                                                                         chat::AgentContext context,
                                                                         UploadMultimodalImageRequest request) {
    base::Span span("upload_image");
    http::HTTPClient client = calls.client_for(context);
    const std::string path = http::llm_api_paths().report_multimodal_path;
    auto reply = co_await http::fetch<UploadMultimodalImageResponse>(client, path, "POST", std::move(request));
    co_return reply;
}

GatewayCallResult<DownloadMultimodalImageResponse> download_multimodal_image(GatewayCalls calls,
                                                                             chat::AgentContext context,
                                                                             DownloadMultimodalImageRequest request) {
    base::Span span("download_image");
    http::HTTPClient client = calls.client_for(context);
    const std::string path = http::llm_api_paths().get_multimodal_path;
    auto reply = co_await http::fetch<DownloadMultimodalImageResponse>(client, path, "POST", std::move(request));
    co_return reply;
}

}  // namespace corvo::adapter
