#pragma once
// One tool run on the IDE's demand, outside any chat.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "framework/tool/tool_box.hpp"
#include "handler/base_handler.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <variant>

namespace corvo::agent_process_v3 {
struct V3ToolServices;
}  // namespace corvo::agent_process_v3

namespace corvo::handler {

// The request was answered.
struct TestToolcallDone {};

// Either the request was answered, or a legacy tool call that the caller runs and answers.
using TestToolcallOutcome = std::variant<TestToolcallDone, toolcall::LegacyToolCall>;

// The tools a test run calls itself, a fixed set over the v3 tool services (empty without them):
// Glob, LS, Grep, Read, Edit, MultiEdit, Write, CheckCommandStatus, run_command, stop_command,
// delete_file, todo_write, search_codebase, GetDiagnostics, ExitPlanMode, run_mcp, Task (no
// sub-agents), CompactFake, Complete and the shared view_files, view_folder, file_search,
// search_by_regex, write_to_file, edit_file_update, edit_file_update_fc and edit_file_rename. A tool
// the services cannot make is left out; other names go to the legacy tools.
boost::asio::awaitable<framework::tool::ToolBox> test_tool_box(std::shared_ptr<agent_process_v3::V3ToolServices> tools,
                                                                chat::AgentContext context, model::CustomModel model);

boost::asio::awaitable<TestToolcallOutcome> test_toolcall(BaseHandler& base, chat::AgentContext context,
                                                          bj::value data);

// The same with the given tool box in place of the test tool box.
boost::asio::awaitable<TestToolcallOutcome> test_toolcall(BaseHandler& base, chat::AgentContext context,
                                                          bj::value data, framework::tool::ToolBox box);

}  // namespace corvo::handler
