#pragma once
// The body of the v3 Grep tool: `rg` once per search root within a line cap, a byte cap and a
// time limit, the outputs merged, `offset` lines skipped, and the result written for the model in
// one of three modes: file names ("files_with_matches"), counts per file ("count") or the matching
// lines ("content").

#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "domain/workspace/ripgrep_runner.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::workspace {

using agent_v3::tools::GrepParams;
using agent_v3::tools::GrepResult;

// What a search reads of its call: the workspace folders and the current model's Grep settings
// (`v3_grep_max_result_chars`, `v3_grep_default_output_mode`).
struct GrepSearchContext {
    std::optional<std::vector<std::string>> workspace_folders;
    std::optional<std::uint64_t> max_result_chars;
    std::optional<std::string> default_output_mode;
};

// Bad parameters (`validate`) or a search that could not run (`raw`).
struct GrepSearchError {
    enum class Kind { validate, raw } kind = Kind::raw;
    std::string text;
};

inline constexpr std::chrono::milliseconds grep_time_limit{60000};
// The text budget of a result when the model sets none.
inline constexpr std::size_t default_max_result_chars = 20000;

// `runner` null: the shared one.
boost::asio::awaitable<std::expected<GrepResult, GrepSearchError>> grep_search(
    std::optional<GrepParams> params, GrepSearchContext context, const RipgrepRunner* runner = nullptr);

// The file-name patterns of a glob text: split at white space; a piece holding "{" and "}" is one
// pattern, any other is split at "," and trimmed.
std::vector<std::string> glob_patterns(std::string_view glob);

// `rg`'s arguments for one search path.
std::vector<std::string> grep_arguments(const GrepParams& params, const std::string& mode,
                                        const std::string& search_path);

// The merged output read in `mode`: `offset` lines skipped, the body cut to `budget` bytes at
// line boundaries.
GrepResult grep_result_of(std::string_view output, const std::string& mode, std::uint64_t offset, std::size_t budget);

}  // namespace corvo::workspace
