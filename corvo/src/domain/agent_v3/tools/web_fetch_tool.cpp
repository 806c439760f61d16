#include "domain/agent_v3/tools/web_fetch_tool.hpp"

#include "domain/toolcall/tool_definition.hpp"
#include "domain/toolcall/toolcall_output_file.hpp"

#include "corvo/base/deadline.hpp"

namespace corvo::agent_v3::tools {

namespace te = framework::core::tool_error;
using framework::tool::ToolError;

std::string normalise_fetch_url(std::string_view url) {
    constexpr std::string_view plain = "http://";
    if (!url.starts_with(plain)) return std::string(url);
    return "https://" + std::string(url.substr(plain.size()));
}

WebFetchTool::WebFetchTool(std::string description, boost::json::value parameters, PageFetcher fetch,
                           std::chrono::steady_clock::duration limit)
    : description_(std::move(description)),
      parameters_(std::move(parameters)),
      fetch_(std::move(fetch)),
      limit_(limit) {}

boost::asio::awaitable<std::expected<WebFetchOutput, ToolError>> WebFetchTool::call(
    framework::tool::ToolContext context, std::optional<WebFetchParams> params) const {
    if (!params || !params->url)
        co_return std::unexpected(
            ToolError{te::InvalidParam{name(), boost::json::serialize(parameters_), "Params is missing"}});
    std::string url = normalise_fetch_url(*params->url);
    auto fetched = co_await base::within(limit_, fetch_(std::move(context), url));
    if (!fetched)
        co_return std::unexpected(ToolError{te::ExecuteError{name(), "Failed to fetch URL: deadline has elapsed"}});
    if (!*fetched) co_return std::unexpected(ToolError{te::ExecuteError{name(), "Failed to fetch URL: " + fetched->error()}});
    WebFetchOutput out;
    std::vector<web_search::SearchReference>& pages = **fetched;
    if (pages.empty()) {
        out.data.status = web_search::SearchReferenceStatus::Failed;
        out.data.error_msg = "No content fetched";
        co_return out;
    }
    web_search::SearchReference page;
    page.title = std::move(pages.front().title);
    page.link = std::move(url);
    page.content = std::move(pages.front().content);
    page.favicon = std::move(pages.front().favicon);
    page.description = std::move(pages.front().description);
    out.data.references.push_back(std::move(page));
    out.data.status = web_search::SearchReferenceStatus::Completed;
    co_return out;
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> WebFetchTool::format_result(
    framework::tool::ToolContext, std::optional<WebFetchParams>, WebFetchOutput output) const {
    if (output.data.references.empty()) co_return boost::json::value(boost::json::string());
    co_return boost::json::value(boost::json::string(output.data.references.front().content));
}

boost::asio::awaitable<std::string> WebFetchTool::process_output(std::optional<std::uint64_t> threshold,
                                                                 std::string text) const {
    auto saved = co_await toolcall::save_large_toolcall_result(threshold, name(), text);
    if (!saved) co_return text;
    co_return toolcall::persisted_output_text(*saved);
}

std::expected<std::shared_ptr<framework::tool::Tool>, toolcall::ToolcallError> create_web_fetch_tool(PageFetcher fetch) {
    auto d = toolcall::build_tool_definition(toolcall::ToolName::WebFetch);
    if (!d) return std::unexpected(std::move(d.error()));
    return framework::tool::make_tool<WebFetchTool>(std::move(d->description), std::move(d->parameters), std::move(fetch));
}

}  // namespace corvo::agent_v3::tools
