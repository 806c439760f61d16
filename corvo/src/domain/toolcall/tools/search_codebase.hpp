#pragma once
// search_codebase: the workspace searched by meaning through the code knowledge graph; the found
// variables become a text for the model (line-numbered ranges per file within a token budget)
// and a list of file references for the IDE.

#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "domain/toolcall/base_tool.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::toolcall {

using SearchCodebaseFile = agent_v3::tools::SearchCodebaseFile;
using SearchCodebaseResult = agent_v3::tools::SearchCodebaseResult;

// One piece of found text.
struct CodebaseChunk {
    std::string path;
    std::string content;
    std::string kind;
    std::uint64_t rank = 0;  // 0 for the last variable; smaller is better
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    bool operator==(const CodebaseChunk&) const = default;
};

inline constexpr std::size_t codebase_chunk_max_bytes = 2500;
inline constexpr std::size_t codebase_max_file_references = 100;
inline constexpr std::string_view search_codebase_nothing_found =
    "Nothing found for your query. But you can always explore user's codebase using other tools!";

// Lines separated by line feeds, one more when the text ends with one; 0 for the empty text.
std::size_t count_content_lines(std::string_view text);
// The variables from the last one backwards; empty contents dropped, end lines recomputed.
std::vector<CodebaseChunk> to_codebase_chunks(const std::vector<boost::json::value>& variables);
// A chunk over the byte limit keeps its leading lines within it; nothing when its first line alone
// is over.
std::optional<CodebaseChunk> crop_long_chunk(CodebaseChunk chunk);
std::string format_file_block(std::string_view path, const std::vector<CodebaseChunk>& chunks,
                              std::optional<std::size_t> total_lines);
using CodebaseFileGroup = std::pair<std::string, std::vector<CodebaseChunk>>;
// The chunks within the budget, merged per file, the files in order of their best hit.
std::vector<CodebaseFileGroup> codebase_file_groups(const std::vector<boost::json::value>& variables,
                                                    std::uint32_t budget);
// A file's number of lines; 0 when it cannot be read.
using CodebaseLineCount = std::function<boost::asio::awaitable<std::size_t>(std::string)>;
// One block per file of `codebase_file_groups`, the files read one after the other.
boost::asio::awaitable<std::string> assemble_codebase_text(std::vector<boost::json::value> variables,
                                                           std::uint32_t budget, CodebaseLineCount line_count);

// The target directories the search keeps: relative ones under the first folder, absolute ones
// only inside a folder.
std::vector<std::string> resolve_target_directories(const std::vector<std::string>& targets,
                                                    const std::vector<std::string>& folders);
// References for the IDE from at most the last 100 variables, the last first.
std::vector<SearchCodebaseFile> build_file_references(const std::vector<boost::json::value>& variables);

class SearchCodebaseTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    // The stored record keeps the file references, not the text.
    boost::asio::awaitable<boost::json::value> result_json(ToolcallResult result) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
    boost::asio::awaitable<std::string> process_output(std::optional<std::uint64_t> threshold,
                                                       std::string text) override;
};

}  // namespace corvo::toolcall
