#pragma once
// WebSearch: the query handed to the web search service under a time limit, its references as the
// data, rendered for the model with a citation notice.

#include "domain/records/web_search/web_search_records.hpp"
#include "domain/toolcall/base_tool.hpp"

#include "corvo/base/json_codec.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvo::toolcall {

struct WebSearchParams {
    std::string query;
    std::optional<std::int32_t> num;  // 5 when absent
    std::optional<std::string> lr;
};
CORVO_JSON_RECORD(WebSearchParams, (), (query, num, lr))

inline constexpr std::chrono::seconds web_search_time_limit{20};

class WebSearchTool final : public BaseTool {
public:
    explicit WebSearchTool(ToolDefinition definition, std::chrono::steady_clock::duration limit = web_search_time_limit)
        : BaseTool(std::move(definition)), limit_(limit) {}
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    // Snippets and content folded into the description.
    boost::asio::awaitable<boost::json::value> result_json(ToolcallResult result) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;

private:
    std::chrono::steady_clock::duration limit_;
};

}  // namespace corvo::toolcall
