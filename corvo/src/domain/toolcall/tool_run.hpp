#pragma once
// One tool call of a turn from start to end (`run_tool`), the recording of declined calls
// (`skip_tool`), lifecycle events of calls still being streamed (`stream_tool_call`), and the texts
// of finished calls for the model (`render_toolcall_results`).

#include "domain/toolcall/toolcall_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvo::toolcall {

struct RunToolInput {
    ToolCollect collect;
    std::shared_ptr<const chat::AgentContext> request;
    std::string tool_name;
    std::optional<std::string> toolcall_id;
    std::string caller_text;
    std::string run_argument;
    boost::json::value params;
    std::shared_ptr<const AgentInfo> agent;
    std::shared_ptr<const model::CustomModel> model;
    std::shared_ptr<const CallerValue> caller;
    boost::json::value second_caller_value;
    std::optional<ToolcallEntity> existing;
    std::uint8_t code_a = 0;
    std::uint8_t code_b = 0;
    bool keep_running = false;
    SharedToolcallMap map;
};

// The final entity; the call is recorded as running first and in its final state at the end.
boost::asio::awaitable<ToolcallEntity> run_tool(RunToolInput input);

// The entity's status becomes its result's (when it has one); then it is saved.
ToolcallEntity save_toolcall_with_result(ToolcallEntity entity, const ToolCollect& collect, ToolcallMap& map);

std::optional<ToolcallEntity> replace_toolcall_info(const std::string& toolcall_id, std::string name,
                                                    ToolcallStatus status, const boost::json::value& params,
                                                    const boost::json::value& result, const ToolCollect& collect,
                                                    ToolcallMap& map);

boost::asio::awaitable<ToolcallEntity> skip_tool(std::string tool_name, std::string caller_text,
                                                 std::optional<std::string> toolcall_id, boost::json::value params,
                                                 ToolCollect collect, std::shared_ptr<const chat::AgentContext> request,
                                                 SharedToolcallMap map);

// One phase of a call told to its tool: the name is resolved through the turn's aliases and the
// tool the turn offers under it gets the event with a context of the call's record (a new record of
// the call when none is given). It yields nothing.
struct ToolHookInput {
    ToolCollect collect;
    std::shared_ptr<const chat::AgentContext> request;
    std::shared_ptr<const model::CustomModel> model;
    std::shared_ptr<const CallerValue> caller;
    std::optional<ToolcallEntity> record;
    ToolHookEvent event;
};
boost::asio::awaitable<void> run_tool_hook(ToolHookInput input);

// The process-wide table, built on first use: write_to_file and write_to_product_document.
StreamingHandlers& default_streaming_handlers();

struct StreamToolCallInput {
    std::string caller_text;
    std::string tool_name;
    std::string second_caller_text;
    std::optional<std::string> toolcall_id;
    ToolCollect collect;
    boost::json::value params;
    std::shared_ptr<const chat::AgentContext> request;
    std::shared_ptr<const model::CustomModel> model;
    std::shared_ptr<const AgentInfo> agent;
    std::optional<StreamingHandlers> handlers;
    std::optional<boost::json::value> partial;
    std::uint8_t kind = 0;
};
boost::asio::awaitable<void> stream_tool_call(StreamToolCallInput input);

struct RenderedToolcall {
    std::string toolcall_id;
    std::string name;
    std::optional<std::string> text;  // absent for a failed call
    boost::json::value params;
    ToolcallResult result;
};

// `extra_config` is the model's extra configuration as JSON; its "save_toolcall_result_config"
// maps a tool name to {"enable", "threshold"}.
boost::asio::awaitable<std::unordered_map<std::string, RenderedToolcall>> render_toolcall_results(
    std::vector<std::string> ids, ToolCollect collect, SharedToolcallMap map,
    std::shared_ptr<const chat::AgentContext> request, std::optional<boost::json::value> extra_config);

}  // namespace corvo::toolcall
