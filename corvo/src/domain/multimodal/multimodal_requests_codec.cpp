// The codec of the records of multimodal_requests.hpp, compiled once here.
#include "domain/multimodal/multimodal_requests.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::multimodal::ResourceUrlRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::multimodal::ReadFileRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::multimodal::WriteFileRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::multimodal::CheckImageContentRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::multimodal::UploadImageRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::multimodal::DownloadImageRequest);
