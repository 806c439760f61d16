#pragma once
// view_files: the model reads files through the IDE, each one cut to a line window and a byte
// budget (optionally widened, optionally with an outline of the rest).

#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/toolcall/base_tool.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace corvo::toolcall {

struct ViewFileResult {
    std::string file_path;
    std::string content;
    std::uint64_t line_num = 0;
    std::int32_t start_line_one_indexed = 1;
    std::int32_t end_line_one_indexed_inclusive = 1;
    bool truncated = false;
    std::string outline;
    bool operator==(const ViewFileResult&) const = default;
};
CORVO_JSON_RECORD(ViewFileResult, (),
                  (file_path, content, line_num, start_line_one_indexed, end_line_one_indexed_inclusive, truncated,
                   outline))
inline constexpr std::string_view view_file_result_defaulted[] = {"truncated", "outline"};
constexpr json::RecordOptions corvo_json_options(const ViewFileResult*) {
    return {.defaulted = view_file_result_defaulted, .short_array_at_field = true};
}

struct ViewFileFailureResult {
    std::string file_path;
    std::int32_t start_line = -1;
    std::int32_t end_line = -1;
    std::string error_message;
    bool read_entire_file = false;
    bool operator==(const ViewFileFailureResult&) const = default;
};
CORVO_JSON_RECORD(ViewFileFailureResult, (), (file_path, start_line, end_line, error_message, read_entire_file))
inline constexpr std::string_view view_file_failure_defaulted[] = {"read_entire_file"};
constexpr json::RecordOptions corvo_json_options(const ViewFileFailureResult*) {
    return {.defaulted = view_file_failure_defaulted, .short_array_at_field = true};
}

struct ViewFilesResult {
    std::vector<ViewFileResult> contents;
    std::vector<ViewFileFailureResult> failures;
    bool operator==(const ViewFilesResult&) const = default;
};
CORVO_JSON_RECORD(ViewFilesResult, (), (contents, failures))

// The settings of one read; from the environment first, then the model's configuration.
struct ViewFileSettings {
    bool auto_expand = false;
    std::optional<std::string> truncation_mode;  // "truncated" or "truncated_and_hint"
    std::uint64_t max_chars = 20000;
    bool outline = false;
    std::optional<std::int32_t> max_file_size_kb;
};
ViewFileSettings view_file_settings(const ToolcallContext& context);

// One file's window as the model asked for it, or the error the model is shown.
boost::asio::awaitable<std::expected<ViewFileResult, ToolcallError>> view_single_file(ViewFileParams params,
                                                                                     ToolcallContext context,
                                                                                     ViewFileSettings settings);

// The text the model reads for one file.
std::string render_view_file(const ViewFileResult& result);

class ViewFilesTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    // The stored record keeps no file text.
    boost::asio::awaitable<boost::json::value> result_json(ToolcallResult result) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

}  // namespace corvo::toolcall
