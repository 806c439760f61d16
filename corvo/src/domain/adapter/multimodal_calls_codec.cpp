// The codec of the records of multimodal_calls.hpp, compiled once here.
#include "domain/adapter/multimodal_calls.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::UploadMultimodalImageRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::UploadMultimodalImageResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::DownloadMultimodalImageRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::DownloadMultimodalImageResponse);
