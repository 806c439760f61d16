#pragma once
// The result of one tool call as a plan step commits it to the agent server.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::plan {

struct LLMRawMessageImageSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
};
CORVO_JSON_RECORD(LLMRawMessageImageSize, (), (width, height))

// An image attached to a tool result; "detail" and "size" are left out when absent.
struct LLMRawMessageImageUrl {
    std::string url;
    std::optional<std::string> detail;
    std::optional<LLMRawMessageImageSize> size;
};
CORVO_JSON_RECORD(LLMRawMessageImageUrl, (), (url, detail, size))

// "is_truncated" is null when absent; "images" is left out when absent.
struct ToolCallResultToCommit {
    std::string agent_run_id;
    std::string toolcall_id;
    std::string toolcall_name;
    std::string toolcall_resp;
    std::string toolcall_status;
    std::string toolcall_error_message;
    std::optional<bool> is_truncated;
    std::optional<std::vector<LLMRawMessageImageUrl>> images;
};
CORVO_JSON_RECORD(ToolCallResultToCommit, (),
                  (agent_run_id, toolcall_id, toolcall_name, toolcall_resp, toolcall_status, toolcall_error_message,
                   is_truncated, images))
inline constexpr std::string_view toolcall_result_left_out[] = {"images"};
constexpr json::RecordOptions corvo_json_options(const ToolCallResultToCommit*) {
    return {.null_for_absent = true, .left_out_when_absent = toolcall_result_left_out};
}

}  // namespace corvo::plan

CORVO_JSON_RECORD_EXTERN(corvo::plan::LLMRawMessageImageSize);
CORVO_JSON_RECORD_EXTERN(corvo::plan::LLMRawMessageImageUrl);
CORVO_JSON_RECORD_EXTERN(corvo::plan::ToolCallResultToCommit);
