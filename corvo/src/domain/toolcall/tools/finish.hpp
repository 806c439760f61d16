#pragma once
// `finish`: the model ends a task. Its result carries an empty summary and, when the task content
// of the turn's assistant message is at hand, the task's products.

#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "domain/toolcall/base_tool.hpp"

#include "corvo/base/json_codec.hpp"

#include <optional>
#include <string>

namespace corvo::toolcall {

// The finish tool's result data; `products` is null when there is no task content.
struct FinishToolData {
    std::string summary;
    std::optional<agent_v3::tools::FinishDataProducts> products;
    bool operator==(const FinishToolData&) const = default;
};
CORVO_JSON_RECORD(FinishToolData, (), (summary, products))
constexpr json::RecordOptions corvo_json_options(const FinishToolData*) { return {.null_for_absent = true}; }

class FinishTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    // Fails with InvalidParams when the parameters are not `FinishParams`; the summary given does
    // not enter the result.
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
};

// A registered tool whose work this build does not carry out: every call is a failed result
// naming the tool, never a silent success.
class NotAvailableTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
};

}  // namespace corvo::toolcall

CORVO_JSON_RECORD_EXTERN(corvo::toolcall::FinishToolData);
