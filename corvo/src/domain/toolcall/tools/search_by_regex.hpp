#pragma once
// search_by_regex: the IDE's global search over the named folder (or each workspace folder), its
// matches kept to the searched folder and to a budget of line text.

#include "domain/records/toolcall/tools/search_matches.hpp"
#include "domain/toolcall/base_tool.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace corvo::toolcall {

struct SearchResult {
    std::vector<SearchResultMatches> results;
    bool operator==(const SearchResult&) const = default;
};
CORVO_JSON_RECORD(SearchResult, (), (results))

// Characters of line text a search hands back at most.
inline constexpr std::size_t search_result_char_budget = 20000;

// Keeps lines in order while the summed characters stay within the budget; a line that would pass
// it ends its file, and a later file's lines may still fit.
SearchResult cut_search_result(std::vector<SearchResultMatches> files, std::size_t budget = search_result_char_budget);

// The matches for the model: 201 lines at most for a model with a small prompt budget, else 501.
std::string render_search_result(const SearchResult& result, std::optional<std::int32_t> prompt_max_tokens);

class SearchByRegexTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    // The stored record keeps paths and line numbers, no line text.
    boost::asio::awaitable<boost::json::value> result_json(ToolcallResult result) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

}  // namespace corvo::toolcall
