#pragma once
// The v3 agents' WebFetch tool: one page fetched through the IDE's crawler, within a time limit,
// returned as a search reference whose content the model is shown.

#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "domain/records/toolcall/toolcall_error.hpp"
#include "framework/tool/typed_tool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3::tools {

// Fetches one link as a reference link of kind fetch ("batchFetchCrawlerContent"); the error is
// the search service's text.
using PageFetcher = std::function<boost::asio::awaitable<
    std::expected<std::vector<web_search::SearchReference>, std::string>>(framework::tool::ToolContext, std::string)>;

inline constexpr std::chrono::seconds web_fetch_time_limit{30};

// The URL as requested: a leading "http://" becomes "https://"; nothing else changes.
std::string normalise_fetch_url(std::string_view url);

using WebFetchOutput = framework::tool::ToolcallResult<WebFetchResult>;

class WebFetchTool final : public framework::tool::TypedTool<WebFetchParams, WebFetchOutput> {
public:
    WebFetchTool(std::string description, boost::json::value parameters, PageFetcher fetch,
                 std::chrono::steady_clock::duration limit = web_fetch_time_limit);

    std::string name() const override { return std::string(web_fetch_tool_name); }
    std::string description() const override { return description_; }
    boost::json::value parameters() const override { return parameters_; }

    boost::asio::awaitable<std::expected<WebFetchOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<WebFetchParams> params) const override;

    // The first reference's content, or "".
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<WebFetchParams> params,
        WebFetchOutput output) const override;

    // The text for the model, or the persisted-output notice when it was saved to a file
    // (longer than `threshold` bytes, 500 when none is given).
    boost::asio::awaitable<std::string> process_output(std::optional<std::uint64_t> threshold, std::string text) const;

private:
    std::string description_;
    boost::json::value parameters_;
    PageFetcher fetch_;
    std::chrono::steady_clock::duration limit_;
};

// The tool with the built-in description and schema of its name.
std::expected<std::shared_ptr<framework::tool::Tool>, toolcall::ToolcallError> create_web_fetch_tool(PageFetcher fetch);

}  // namespace corvo::agent_v3::tools
