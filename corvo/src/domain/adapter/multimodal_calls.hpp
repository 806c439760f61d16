#pragma once
// The image report and image download calls of the IDE service, over the gateway adapter's
// clients: each posts its record unchanged and returns the reply or the HTTP client's error.

#include "domain/adapter/gateway_calls.hpp"

#include "corvo/base/json_codec.hpp"

#include <string>

namespace corvo::adapter {

struct UploadMultimodalImageRequest {
    std::string raw_body;
    std::string content_disposition;
    std::string content_type;
};
CORVO_JSON_RECORD(UploadMultimodalImageRequest, (), (raw_body, content_disposition, content_type))

struct UploadMultimodalImageResponse {
    std::string message;
};
CORVO_JSON_RECORD(UploadMultimodalImageResponse, (), (message))

struct DownloadMultimodalImageRequest {
    std::string image_id;
    std::string content_type;
};
CORVO_JSON_RECORD(DownloadMultimodalImageRequest, (), (image_id, content_type))

// `raw_body`: base64, bare or as a data URL.
struct DownloadMultimodalImageResponse {
    std::string message;
    std::string raw_body;
};
CORVO_JSON_RECORD(DownloadMultimodalImageResponse, (), (message, raw_body))

GatewayCallResult<UploadMultimodalImageResponse> upload_multimodal_image(GatewayCalls calls,
                                                                         chat::AgentContext context,
                                                                         UploadMultimodalImageRequest request);
GatewayCallResult<DownloadMultimodalImageResponse> download_multimodal_image(GatewayCalls calls,
                                                                             chat::AgentContext context,
                                                                             DownloadMultimodalImageRequest request);

}  // namespace corvo::adapter

CORVO_JSON_RECORD_EXTERN(corvo::adapter::UploadMultimodalImageRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::UploadMultimodalImageResponse);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::DownloadMultimodalImageRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::DownloadMultimodalImageResponse);
