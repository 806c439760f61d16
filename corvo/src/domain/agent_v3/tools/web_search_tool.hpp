#pragma once
// The agents' WebSearch tool: the query goes to the search service within 20 seconds, the
// references come back as the result's data, and the model reads them numbered with the citation
// notice.

#include "domain/records/toolcall/toolcall_error.hpp"
#include "domain/records/web_search/web_search_records.hpp"
#include "domain/web_search/search_service.hpp"
#include "framework/tool/typed_tool.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::agent_v3::tools {

inline constexpr std::string_view web_search_tool_name = "WebSearch";
inline constexpr std::chrono::seconds web_search_time_limit{20};
inline constexpr std::int32_t default_web_search_results = 5;

struct WebSearchParams {
    std::string query;
    std::optional<std::int32_t> num;
    std::optional<std::string> lr;
    bool operator==(const WebSearchParams&) const = default;
};
CORVO_JSON_RECORD(WebSearchParams, (), (query, num, lr))
CORVO_TOOL_PARAMS(WebSearchParams, "corvo::domain::toolcall::tools::web_search::WebSearchParams")

// What one call reads of its turn: the running model's name, the session and the turn's message.
struct WebSearchCallInfo {
    chat::AgentContext context;
    std::string model_name;
    std::string session_id;
    std::string message_id;
};
using WebSearchCallInfoOf = std::function<WebSearchCallInfo(const framework::tool::ToolContext&)>;

// The request of one call: top_k 5 unless `num` says otherwise, `lr` the empty text when absent.
web_search::SearchRequest web_search_request(const WebSearchParams& params, const WebSearchCallInfo& info);

using WebSearchOutput = framework::tool::ToolcallResult<web_search::SearchReferenceData>;

class WebSearchTool final : public framework::tool::TypedTool<WebSearchParams, WebSearchOutput> {
public:
    WebSearchTool(std::string description, boost::json::value parameters,
                  std::shared_ptr<const web_search::SearchService> service, WebSearchCallInfoOf info,
                  std::chrono::steady_clock::duration limit = web_search_time_limit);

    std::string name() const override { return std::string(web_search_tool_name); }
    std::string description() const override { return description_; }
    boost::json::value parameters() const override { return parameters_; }

    boost::asio::awaitable<std::expected<WebSearchOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<WebSearchParams> params) const override;
    // "Search failed" after a failure; the rendered references otherwise ("" when they do not render).
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<WebSearchParams> params,
        WebSearchOutput output) const override;
    // The recorded result keeps the references without their snippets and content.
    boost::json::value result_to_json(WebSearchOutput output) const override;

private:
    std::string description_;
    boost::json::value parameters_;
    std::shared_ptr<const web_search::SearchService> service_;
    WebSearchCallInfoOf info_;
    std::chrono::steady_clock::duration limit_;
};

// The tool with the built-in description and schema of its name.
std::expected<std::shared_ptr<framework::tool::Tool>, toolcall::ToolcallError> create_web_search_tool(
    std::shared_ptr<const web_search::SearchService> service, WebSearchCallInfoOf info);

}  // namespace corvo::agent_v3::tools

CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::WebSearchParams);
