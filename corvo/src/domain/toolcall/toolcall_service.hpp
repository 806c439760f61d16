#pragma once
// Tool calls outside a chat turn: the status of a command a tool call runs, and one run of a
// legacy tool with its stored record.

#include "domain/chat/agent_context.hpp"
#include "domain/common/service_error.hpp"
#include "domain/model/custom_model.hpp"
#include "domain/toolcall/toolcall_status.hpp"
#include "framework/core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::apply {
class ApplyService;
}
namespace corvo::user_configuration {
class ConfigurationService;
}

namespace corvo::toolcall {

// The stored record of one tool call.
struct Toolcall {
    std::optional<std::int32_t> id;
    std::string toolcall_id;
    std::string name;
    ToolcallStatus status = ToolcallStatus::running;
    std::string params;
    std::string result;
    boost::json::value params_for_message;
    boost::json::value result_for_message;
    std::string created_by;
    std::string agent_run_id;
};
CORVO_JSON_RECORD(Toolcall, (),
                  (id, toolcall_id, name, status, params, result, params_for_message, result_for_message, created_by,
                   agent_run_id))
constexpr json::RecordOptions corvo_json_options(const Toolcall*) { return {.null_for_absent = true}; }

// A tool call of the legacy tool set, run outside a chat.
struct LegacyToolCall {
    std::string name;
    boost::json::value params;
    std::string thought;
    std::optional<model::CustomModel> custom_model;  // absent: the default model description
};

// The legacy tools that a collection holds, by name.
struct ToolCollection {
    std::vector<std::string> names;
};

class ToolcallService {
public:
    virtual ~ToolcallService() = default;
    virtual boost::asio::awaitable<std::expected<ToolcallStatus, common::ServiceError>> check_result(
        const chat::AgentContext& context, std::string toolcall_id) = 0;
    virtual ToolCollection get_tool_collect(const std::vector<std::string>& tool_names) = 0;
    // The stored record of the run, or nothing; a tool the collection does not hold fails.
    virtual boost::asio::awaitable<std::expected<std::optional<Toolcall>, framework::core::ToolError>> run_tool(
        ToolCollection collection, const chat::AgentContext& context, LegacyToolCall call,
        std::string agent_run_id) = 0;
};

// Until the IDE tool commands and the legacy tools exist: no status can be asked, no legacy tool
// is known, so every collection is empty and every run fails with ToolNotFound.
class ToolcallServiceImpl final : public ToolcallService {
public:
    ToolcallServiceImpl(std::shared_ptr<apply::ApplyService> apply,
                        std::shared_ptr<user_configuration::ConfigurationService> configuration)
        : apply_(std::move(apply)), configuration_(std::move(configuration)) {}
    boost::asio::awaitable<std::expected<ToolcallStatus, common::ServiceError>> check_result(
        const chat::AgentContext& context, std::string toolcall_id) override;
    ToolCollection get_tool_collect(const std::vector<std::string>& tool_names) override;
    boost::asio::awaitable<std::expected<std::optional<Toolcall>, framework::core::ToolError>> run_tool(
        ToolCollection collection, const chat::AgentContext& context, LegacyToolCall call,
        std::string agent_run_id) override;

private:
    std::shared_ptr<apply::ApplyService> apply_;
    std::shared_ptr<user_configuration::ConfigurationService> configuration_;
};

}  // namespace corvo::toolcall
