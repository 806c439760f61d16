#pragma once
// The IDE's report of the files that differ in the workspace: one record per file.

#include "corvo/base/json_codec.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace corvo::ide_command {

// Written "not-modified", "modified", "error", "deleted".
enum class AIFileDiffStatus { not_modified, modified, error, deleted };
BOOST_DESCRIBE_ENUM(AIFileDiffStatus, not_modified, modified, error, deleted)

std::string_view file_diff_status_text(AIFileDiffStatus status);

struct AIFileDiffResult {
    std::string file_path;
    AIFileDiffStatus status = AIFileDiffStatus::not_modified;
    std::optional<std::string> diff;
};
CORVO_JSON_RECORD(AIFileDiffResult, (), (file_path, status, diff))
constexpr json::RecordOptions corvo_json_options(const AIFileDiffResult*) { return {.naming = json::Naming::camel_case}; }

}  // namespace corvo::ide_command

namespace corvo::json {

template <>
struct Codec<ide_command::AIFileDiffStatus> {
    static Result<ide_command::AIFileDiffStatus> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(ide_command::AIFileDiffStatus s) { return bj::value(ide_command::file_diff_status_text(s)); }
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::ide_command::AIFileDiffResult);
