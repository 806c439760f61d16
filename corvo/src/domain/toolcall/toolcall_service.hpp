#pragma once
// The tool-call service: the tools of a turn (`ToolCollect`), the tool lists shown to the model,
// the naming of MCP tools, the one-line summaries of finished calls and the status check of a
// command a tool call started.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/history_v2/raw_chat_message.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/snapshot/agent_snapshot_service.hpp"
#include "domain/toolcall/base_tool.hpp"
#include "domain/toolcall/mcp_records.hpp"
#include "domain/toolcall/tool_definition.hpp"
#include "domain/toolcall/tool_name.hpp"
#include "domain/toolcall/toolcall_map.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"
#include "domain/toolcall/toolcall_repository.hpp"
#include "infrastructure/dynamic_config/dynamic_config_data.hpp"
#include "infrastructure/adapter/ide_command/ide_command_invoke_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvo::user_configuration {
class ConfigurationService;
}

namespace corvo::ckg {
class CKGService;
}

namespace corvo::toolcall {

class ToolcallServiceImpl;
class ToolRegistry;

// The tools of one turn: the names offered, in the caller's order, and every name a tool of the
// turn may be called by.
struct ToolCollect {
    std::vector<ToolName> tools;
    std::unordered_map<std::string, SharedTool> tool_map;
    std::shared_ptr<ToolcallServiceImpl> service;
    std::shared_ptr<const ToolRegistry> registry;
};

// The turn's tool for `name`: the registry's `unknown` tool for a name the turn does not offer, and
// always the registry's special_get_diagnostics_after_finish.
SharedTool get_tool_by_name(const ToolCollect& collect, std::string_view name);

// The wire name of the tool's definition when `name` is a key of the collect's map.
std::optional<std::string> resolve_tool_name_alias(const ToolCollect& collect, std::string_view name);

// What a custom agent offered as a tool brings to the tool list.
struct AgentAsTool {
    std::string id;
    std::string name;
    std::string description;
    boost::json::value parameters;
};

// A tool entry of a model request with native function calling.
struct LlmToolFunction {
    std::string name;
    std::optional<std::string> description;
    boost::json::value parameters;
    bool operator==(const LlmToolFunction&) const = default;
};
CORVO_JSON_RECORD(LlmToolFunction, (), (name, description, parameters))
constexpr json::RecordOptions corvo_json_options(const LlmToolFunction*) { return {.null_for_absent = true}; }

struct LlmTool {
    std::string type_ = "function";
    LlmToolFunction function;
    std::optional<history_v2::LLMCacheControl> cache_control;
    bool operator==(const LlmTool&) const = default;
};
CORVO_JSON_RECORD(LlmTool, (), (type_, function, cache_control))
constexpr json::RecordOptions corvo_json_options(const LlmTool*) { return {.null_for_absent = true}; }

struct LlmToolList {
    std::vector<LlmTool> tools;
    std::map<std::string, std::pair<std::string, std::string>> mcp_tools;    // name -> (server id, tool)
    std::map<std::string, std::pair<std::string, std::string>> agent_tools;  // name -> (agent name, agent id)
};

// Keeps only the schema keywords model clients accept; the model clients' cleaner is passed in
// where it exists.
using SchemaCleaner = std::function<boost::json::value(boost::json::value)>;

struct McpToolName {
    std::string name;         // at most 64 characters
    std::string server_part;
    std::string tool_part;
};
McpToolName build_mcp_tool_name(std::string_view server_label, std::string_view tool_name);
std::string mcp_server_tool_prefix(std::string_view server_label);

boost::asio::awaitable<LlmToolList> build_llm_tool_list(ToolCollect collect, ToolPromptSelection selection,
                                                        model::CustomModel model,
                                                        std::optional<std::vector<AgentExtension>> mcp_servers,
                                                        std::optional<std::vector<AgentAsTool>> agents,
                                                        SchemaCleaner clean = nullptr,
                                                        std::shared_ptr<ModelConfigReader> reader = nullptr);

struct ToolPromptItem {
    std::string name;
    std::string text;
    std::string further_text;
    bool operator==(const ToolPromptItem&) const = default;
};
boost::asio::awaitable<std::vector<ToolPromptItem>> build_tool_prompt_list(
    ToolCollect collect, ToolPromptSelection selection, model::CustomModel model,
    std::shared_ptr<ModelConfigReader> reader = nullptr);

// The record's flag when the caller holds it; else the model configuration's (false without one).
boost::asio::awaitable<bool> model_feature_flag(std::string model_name, chat::AgentContext context,
                                                std::optional<bool> known_flag, bool fallback,
                                                std::shared_ptr<ModelConfigReader> reader = nullptr);

// The outcome of a command status check: the result (or the failure text) and the status.
struct CheckResultOutcome {
    std::optional<boost::json::value> result;
    ToolcallStatus status = ToolcallStatus::running;
};

// The tools that write while their arguments stream, by wire name.
using StreamingHandlers = std::map<std::string, std::shared_ptr<ToolLifecycle>, std::less<>>;

// A task's streaming tools, in order, and each one's lifecycle under its wire name.
struct StreamingToolList {
    std::vector<SharedTool> tools;
    StreamingHandlers handlers;
};

class ToolcallService {
public:
    virtual ~ToolcallService() = default;
    // write_to_file and write_to_product_document, then new Write and ExitPlanMode wrappers;
    // none here.
    virtual StreamingToolList streaming_tool_list() { return {}; }
    // A built-in tool prompt that is missing or unreadable fails these with a system error.
    virtual std::expected<ToolCollect, ToolcallError> get_tool_collect(std::vector<ToolName> tools) = 0;
    virtual std::expected<ToolCollect, ToolcallError> get_tool_collect_by_tools(std::vector<SharedTool> tools) = 0;
    virtual std::expected<ToolCollect, ToolcallError> get_tool_collect_by_tools_for_cloud(
        std::vector<SharedTool> tools) = 0;
    virtual std::string get_tool_name(ToolName tool) = 0;
    virtual std::string convert_toolcall_result_text(std::vector<std::string> ids, const ToolcallMap& map) = 0;
    virtual std::unordered_map<std::string, std::string> convert_toolcall_result(std::vector<std::string> ids,
                                                                                const ToolcallMap& map) = 0;
    virtual boost::asio::awaitable<CheckResultOutcome> check_result(chat::AgentContext context,
                                                                    std::string toolcall_id) = 0;
    virtual std::optional<boost::json::object> toolcall_extra_info(std::string_view tool_name,
                                                                   const std::optional<std::vector<AgentExtension>>& servers,
                                                                   boost::json::value params) = 0;
    virtual std::shared_ptr<ToolcallService> to_shared() = 0;
};

// Reads the IDE's dynamic configuration (the process-wide cache by default).
using DynamicConfigFetch = std::function<boost::asio::awaitable<
    std::expected<dynamic_config::DynamicConfigData, ide_command::IdeCommandInvokeError>>(const chat::AgentContext&)>;

// A cell set once and never replaced; empty until its first use.
template <class T>
class WriteOnceCell {
public:
    std::shared_ptr<T> get_or_set(const std::function<std::shared_ptr<T>()>& make) {
        std::lock_guard lock(mutex_);
        if (!value_) value_ = make();
        return value_;
    }
    std::shared_ptr<T> peek() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set_if_empty(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        if (!value_) value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

class ToolcallServiceImpl final : public ToolcallService, public std::enable_shared_from_this<ToolcallServiceImpl> {
public:
    ToolcallServiceImpl(std::shared_ptr<ToolcallRepository> repository, std::shared_ptr<ApplyOperations> apply,
                        std::shared_ptr<snapshot::AgentSnapshotService> snapshots, std::shared_ptr<CommandMemory> memory,
                        std::shared_ptr<ckg::CKGService> ckg, std::shared_ptr<TodoListService> todo,
                        std::shared_ptr<DiagnosticService> diagnostics,
                        std::shared_ptr<user_configuration::ConfigurationService> configuration,
                        std::shared_ptr<web_search::SearchService> search);

    std::expected<ToolCollect, ToolcallError> get_tool_collect(std::vector<ToolName> tools) override;
    std::expected<ToolCollect, ToolcallError> get_tool_collect_by_tools(std::vector<SharedTool> tools) override;
    std::expected<ToolCollect, ToolcallError> get_tool_collect_by_tools_for_cloud(std::vector<SharedTool> tools) override;
    std::string get_tool_name(ToolName tool) override;
    std::string convert_toolcall_result_text(std::vector<std::string> ids, const ToolcallMap& map) override;
    std::unordered_map<std::string, std::string> convert_toolcall_result(std::vector<std::string> ids,
                                                                        const ToolcallMap& map) override;
    boost::asio::awaitable<CheckResultOutcome> check_result(chat::AgentContext context,
                                                            std::string toolcall_id) override;
    std::optional<boost::json::object> toolcall_extra_info(std::string_view tool_name,
                                                           const std::optional<std::vector<AgentExtension>>& servers,
                                                           boost::json::value params) override;
    std::shared_ptr<ToolcallService> to_shared() override;

    const std::shared_ptr<ToolcallRepository>& repository() const { return repository_; }
    const std::shared_ptr<ApplyOperations>& apply() const { return apply_; }
    const std::shared_ptr<snapshot::AgentSnapshotService>& snapshots() const { return snapshots_; }
    const std::shared_ptr<CommandMemory>& memory() const { return memory_; }
    const std::shared_ptr<ckg::CKGService>& ckg() const { return ckg_; }
    const std::shared_ptr<TodoListService>& todo() const { return todo_; }
    const std::shared_ptr<DiagnosticService>& diagnostics() const { return diagnostics_; }
    const std::shared_ptr<user_configuration::ConfigurationService>& configuration() const { return configuration_; }
    const std::shared_ptr<web_search::SearchService>& search() const { return search_; }
    // The lazily set references, set on first use.
    std::shared_ptr<ShallowMementoService> memento_service();
    std::shared_ptr<CoreMemoryToolService> core_memory_service();
    // Sets them before their first use (a test's fakes, a store built later); a set one stays.
    void set_memento_service(std::shared_ptr<ShallowMementoService> s) { memento_.set_if_empty(std::move(s)); }
    void set_core_memory_service(std::shared_ptr<CoreMemoryToolService> s) { core_memory_.set_if_empty(std::move(s)); }

    const DynamicConfigFetch& dynamic_config() const { return dynamic_config_; }
    void set_dynamic_config_fetch(DynamicConfigFetch fetch) { dynamic_config_ = std::move(fetch); }

    // The v3 tools a cloud task calls beside the registry's tools, each behind a wrapper; made on
    // first use (they reach this service through their contexts). The registry's tool wins a name.
    using WrappedToolsMaker = std::function<std::vector<SharedTool>()>;
    void set_wrapped_tools(WrappedToolsMaker make);
    std::vector<SharedTool> wrapped_tools();
    // Makes the Write and ExitPlanMode wrappers of one streaming tool list.
    void set_streaming_wrapped_tools(WrappedToolsMaker make);
    StreamingToolList streaming_tool_list() override;

private:
    std::shared_ptr<ToolcallServiceImpl> self();

    std::shared_ptr<ToolcallRepository> repository_;
    std::shared_ptr<ApplyOperations> apply_;
    std::shared_ptr<snapshot::AgentSnapshotService> snapshots_;
    std::shared_ptr<CommandMemory> memory_;
    std::shared_ptr<ckg::CKGService> ckg_;
    std::shared_ptr<TodoListService> todo_;
    std::shared_ptr<DiagnosticService> diagnostics_;
    std::shared_ptr<user_configuration::ConfigurationService> configuration_;
    std::shared_ptr<web_search::SearchService> search_;
    WriteOnceCell<ShallowMementoService> memento_;
    WriteOnceCell<CoreMemoryToolService> core_memory_;
    DynamicConfigFetch dynamic_config_;
    std::mutex wrapped_mutex_;
    WrappedToolsMaker make_wrapped_;
    std::optional<std::vector<SharedTool>> wrapped_;
    WrappedToolsMaker make_streaming_;
};

// ---- tool calls outside a chat turn (the IDE's test run) ----

// The stored form of a tool call as the test run answers it.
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
    std::optional<std::string> toolcall_id;          // the id the run policy decided under
};

// The record of a finished entity, with the agent run it belongs to.
Toolcall toolcall_record_of(const ToolcallEntity& entity, std::string agent_run_id);

}  // namespace corvo::toolcall

CORVO_JSON_RECORD_EXTERN(corvo::toolcall::LlmToolFunction);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::LlmTool);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::Toolcall);
