#pragma once
// `agent_finish`: a called sub-agent ends its work and hands back one text: its summary, the
// documents a requirement-writing agent wrote, and the tool results it passes on.

#include "domain/toolcall/base_tool.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::toolcall {

struct ToolcallHistoryItem {
    std::string id;
    std::string name;
    std::string explanation;
    boost::json::value params;
    ToolcallResult result;
    std::optional<std::string> result_str;
};
CORVO_JSON_RECORD(ToolcallHistoryItem, (), (id, name, explanation, params, result, result_str))

struct AgentFinishParams {
    std::string summary;
    std::string agent_id;
    std::vector<ToolcallHistoryItem> agent_toolcall_histories;
};
CORVO_JSON_RECORD(AgentFinishParams, (), (summary, agent_id, agent_toolcall_histories))

// Lines separated by "\n" (a "\r" before it belongs to the break); a final break starts no line.
std::size_t count_text_lines(std::string_view text);

class AgentFinishTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

}  // namespace corvo::toolcall

CORVO_JSON_RECORD_EXTERN(corvo::toolcall::ToolcallHistoryItem);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::AgentFinishParams);
