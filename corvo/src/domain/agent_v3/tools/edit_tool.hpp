#pragma once
// The v3 agents' Edit and MultiEdit tools and the replacement engine they share: the target
// checks, match counting, first and all-occurrence replacement and the line arithmetic behind the
// result's line numbers and diff counts. Each call records its change in the run's snapshot
// before the IDE writes the file, and rolls the snapshot back when the write fails.

#include "domain/agent_v3/tools/file_tool_base.hpp"
#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::agent_v3::tools {

// ---- replacement engine ----

// The first failing check's text, or nothing.
std::optional<std::string> validate_edit_target(const std::string& file_path, std::string_view new_string,
                                                std::string_view old_string);
std::optional<std::string> check_new_file_target(std::string_view content, std::string_view old_string);
// Non-overlapping occurrences, searched from the start; 0 for an empty `old_string`.
std::size_t count_matches(std::string_view content, std::string_view old_string);

EditDataChange replace_first_occurrence(const std::string& file_path, std::string_view content,
                                        std::string_view old_string, std::string_view new_string);
EditDataChange replace_all_occurrences(const std::string& file_path, std::string_view content,
                                       std::string_view old_string, std::string_view new_string);

// One-based (first, last) line pairs.
using LineRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
// The lines each occurrence of `old_string` covers, overlapping occurrences included.
LineRanges match_line_ranges(std::string_view content, std::string_view old_string);
// Distinct lines covered by the ranges (adjacent ranges merge).
std::uint64_t count_covered_lines(LineRanges ranges);
// The lines of the new content that replace each old range: each spans `new_string`'s lines,
// shifted by the line breaks the earlier replacements added or removed.
LineRanges map_replaced_ranges(std::string_view old_string, std::string_view new_string,
                               const LineRanges& old_ranges);

// The diff counts of one edit on `content`: (insert, delete).
std::pair<std::uint64_t, std::uint64_t> edit_line_counts(std::string_view content, std::string_view old_string,
                                                         std::string_view new_string, bool replace_all);

// The text shown for an Edit: a numbered snippet around the replaced lines, or the replace-all line.
std::string edit_result_text(const EditParams& params, const EditResult& result, bool number_lines);
std::string multi_edit_result_text(const MultiEditResult& result);

// ---- the tools ----

using EditOutput = framework::tool::ToolcallResult<EditResult>;
using MultiEditOutput = framework::tool::ToolcallResult<MultiEditResult>;

class EditTool final : public FileTool<EditParams, EditOutput> {
public:
    EditTool(std::string description, boost::json::value parameters, FileToolEnvironmentFactory environment,
             RemoteToolDefinitions remote = {})
        : FileTool(edit_tool_name, std::move(description), std::move(parameters), std::move(environment),
                   std::move(remote)) {}

    boost::asio::awaitable<std::expected<EditOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<EditParams> params) const override;
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<EditParams> params, EditOutput output) const override;
    boost::json::value result_to_json(EditOutput output) const override;
};

class MultiEditTool final : public FileTool<MultiEditParams, MultiEditOutput> {
public:
    MultiEditTool(std::string description, boost::json::value parameters, FileToolEnvironmentFactory environment,
                  RemoteToolDefinitions remote = {})
        : FileTool(multi_edit_tool_name, std::move(description), std::move(parameters), std::move(environment),
                   std::move(remote)) {}

    boost::asio::awaitable<std::expected<MultiEditOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<MultiEditParams> params) const override;
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<MultiEditParams> params,
        MultiEditOutput output) const override;
    boost::json::value result_to_json(MultiEditOutput output) const override;
};

}  // namespace corvo::agent_v3::tools
