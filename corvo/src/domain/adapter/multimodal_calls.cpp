/*
 * Hands each image call to its endpoint coroutine, using the client that `calls` gives for the
 * context, and passes the endpoint's result on unexamined.
 */
#include "domain/adapter/multimodal_calls.hpp"

#include "domain/adapter/endpoints.hpp"

namespace corvo::adapter {

GatewayCallResult<UploadMultimodalImageResponse> upload_multimodal_image(GatewayCalls calls,
                                                                         chat::AgentContext context,
                                                                         UploadMultimodalImageRequest request) {
    // Awaiting here, rather than returning the inner awaitable, keeps this frame and its by-value
    // parameters alive until the endpoint has finished.
    co_return co_await endpoints::upload_image(calls.client_for(context), std::move(request));
}

GatewayCallResult<DownloadMultimodalImageResponse> download_multimodal_image(GatewayCalls calls,
                                                                             chat::AgentContext context,
                                                                             DownloadMultimodalImageRequest request) {
    co_return co_await endpoints::download_image(calls.client_for(context), std::move(request));
}

}  // namespace corvo::adapter
