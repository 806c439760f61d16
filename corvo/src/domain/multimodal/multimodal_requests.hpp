#pragma once
// Requests of the image and file operations, as the IDE sends them and the multimodal service
// takes them. Keys are the member names; unknown keys are skipped.

#include "corvo/base/json_codec.hpp"

#include <optional>
#include <string>
#include <vector>

namespace corvo::multimodal {

struct ResourceUrlRequest {
    std::vector<std::string> uri_list;
};
CORVO_JSON_RECORD(ResourceUrlRequest, (), (uri_list))

struct ReadFileRequest {
    std::string file_path;
};
CORVO_JSON_RECORD(ReadFileRequest, (), (file_path))

// Writes `file_content` as `rename_to` inside `target_dir`, or copies `source_file` there when
// there is no content.
struct WriteFileRequest {
    std::string target_dir;
    std::string rename_to;
    std::string source_file;
    std::optional<std::string> file_content;
};
CORVO_JSON_RECORD(WriteFileRequest, (), (target_dir, rename_to, source_file, file_content))

struct CheckImageContentRequest {
    std::string uri;
};
CORVO_JSON_RECORD(CheckImageContentRequest, (), (uri))

struct UploadImageRequest {
    std::string raw_body;
    std::string content_disposition;
    std::string content_type;
};
CORVO_JSON_RECORD(UploadImageRequest, (), (raw_body, content_disposition, content_type))

struct DownloadImageRequest {
    std::string image_id;
    std::string content_type;
};
CORVO_JSON_RECORD(DownloadImageRequest, (), (image_id, content_type))

}  // namespace corvo::multimodal

CORVO_JSON_RECORD_EXTERN(corvo::multimodal::ResourceUrlRequest);
CORVO_JSON_RECORD_EXTERN(corvo::multimodal::ReadFileRequest);
CORVO_JSON_RECORD_EXTERN(corvo::multimodal::WriteFileRequest);
CORVO_JSON_RECORD_EXTERN(corvo::multimodal::CheckImageContentRequest);
CORVO_JSON_RECORD_EXTERN(corvo::multimodal::UploadImageRequest);
CORVO_JSON_RECORD_EXTERN(corvo::multimodal::DownloadImageRequest);
