#pragma once
// The server-driven plan loop: the agent server runs the model loop, this side starts each turn
// ("api/agent/v3/create_agent_task"), reads the turn's event stream, and keeps the task's idle
// background agent runs polled until the task ends.

#include "domain/adapter/agent_server_bodies.hpp"
#include "domain/agent/agent_service.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "domain/context_enricher/context_enricher.hpp"
#include "domain/context_enricher/enricher_services.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/plan/context_obtainer/context_obtainer_service.hpp"
#include "domain/plan/memory/agent_long_memory.hpp"
#include "domain/plan/plan_context.hpp"
#include "domain/plan/simple_service_v2/extra_context.hpp"
#include "domain/plan/prompt_render/plan_prompt_variables.hpp"
#include "domain/plan/simple_service_v2/task_entity.hpp"
#include "domain/plan/simple_service_v2/tool_dispatch.hpp"
#include "domain/records/adapter/llm_stream_event.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/records/task/task_exec_error.hpp"
#include "infrastructure/http/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_run {
class AgentRunRepository;
}
namespace corvo::base {
class TaskSet;
}

namespace corvo::plan {

struct DslAgentLogSlots;

// The outcome of one stream or step.
struct PlanItemGeneratedResult {
    bool task_completion = false;
    bool need_continue = false;
    bool need_force_stop = false;
};

// What an inbox answer did to an idle agent run.
struct AgentInboxPollingResult {
    bool agent_still_idle = false;
    bool agent_awakened = false;
};
// "AgentInboxPollingResult { agent_still_idle: false, agent_awakened: true }".
std::string debug_form(const AgentInboxPollingResult& result);

// One step's request.
struct TurnStepRequest {
    std::string user_input_id;
    std::string message_id;  // selects the task's tools
    std::vector<std::string> missing_history_ids;
    // The step's filled and enriched prompt variables and context; none leaves them empty.
    std::optional<context::CloudAgentRenderContext> render_context;
};

// The custom agents of a turn as the agent server is told about them.
struct CustomAgentInfos {
    std::vector<agent::CustomAgentInfo> custom_agent_list;
    std::vector<std::optional<std::vector<adapter::McpInfo>>> subagent_mcp_infos;
    std::map<std::string, std::vector<std::string>> agent_members;
    std::map<std::string, std::vector<adapter::McpInfo>> subagent_mcp_map;
};

// Tool names never offered to the agent server as an agent's tools.
bool is_excluded_agent_tool(std::string_view name);

// The task's MCP servers capped for one agent (its MCP configuration, the hard cap, the clipping).
using AgentMcpCap = std::function<boost::asio::awaitable<std::optional<std::vector<toolcall::AgentExtension>>>(
    std::optional<std::vector<toolcall::AgentExtension>>, agent::Agent)>;

// The root agent and every agent reachable through members, breadth first, each fetched once;
// the custom ones become records. A failed lookup is an `AgentError` with the lookup's text. Each
// custom agent's MCP groups are the task's servers capped for it by `cap`; without one, those of
// the task's servers it lists by name.
boost::asio::awaitable<std::expected<CustomAgentInfos, task::TaskExecError>> get_custom_agent_infos(
    agent::AgentService& agents, chat::AgentContext context, std::string agent_id, bool decouple,
    agent_v3::AgentType turn_agent_type, std::shared_ptr<TaskEntity> task, AgentMcpCap cap = {});

// What the turn start gathered, from which the request is built.
struct TurnStartValues {
    std::optional<std::string> agent_id;  // the agent record's id
    agent_v3::AgentType agent_record_type = agent_v3::AgentType::custom;
    agent_v3::AgentType agent_type = agent_v3::AgentType::custom;  // as sent
    agent::CloudAgentVersion agent_version = agent::CloudAgentVersion::v1;
    model::CustomModel model;
    std::optional<std::string> tunnel_id;
    std::string conversation_id;
    std::string session_id;  // the task's user message id
    chat::AgentContext agent_context;
    std::string ide_version;
    plan::UserInput user_input;
    std::vector<std::string> history_id_list;
    std::vector<std::string> tools;
    std::optional<std::vector<adapter::McpInfo>> task_mcp_servers;
    CustomAgentInfos custom_agents;
    context::CloudAgentRenderContext render_context;
    bool decouple = false;
    bool enable_todo_list = false;
    std::uint8_t memory_mode = 0;
    std::optional<bool> chat_memory_user_config;
    bool prev_turn_user_canceled = false;
    std::optional<std::string> mcp_folder_base_path;
    // The memory cache's group keys per model key, sent with decoupling on.
    std::map<std::string, std::vector<std::string>> cached_tool_groups;
    // The agent folders written to the tool cache, sent with decoupling off.
    std::optional<std::vector<agent::McpFolderInfo>> mcp_folder_info;
    std::optional<std::vector<adapter::RawRule>> raw_rules;
    std::uint32_t history_message_limit = 0;
    bool is_remote = false;
    // The records of the history ids the agent server reported missing.
    std::optional<std::vector<adapter::ServerHistory>> missing_history;
};

// The create-agent-task request of these values.
adapter::CreateAgentTaskRequest build_create_agent_task_request(TurnStartValues values);

// What the tool cache step of the turn start reads beside the values.
struct ToolCacheTurnInputs {
    chat::TurnTools tools;
    std::string main_agent_id;
    // The memory cache whose groups a decoupled turn lists; none: no groups.
    std::shared_ptr<const ToolCacheMemory> memory;
};
// With decoupling on: the cache's base folder and the memory cache's groups. Off, and the model's
// file-system tool loading on: rewrites the agents' cache folders and records them. File work: run
// it on the blocking pool.
void apply_tool_cache(TurnStartValues& values, ToolCacheTurnInputs inputs);

// What the render service builds a turn's prompt input from.
struct PromptInputsRequest {
    chat::AgentContext agent_context;
    chat::SharedChatContextEntity chat_context;
    std::vector<chat::StandardChatMessagePart> user_query;
    std::optional<context::Context> render_context;
    std::optional<chat::WorkspaceItems> workspace_context;
    std::vector<std::string> tools;
    bool native_function_call = false;
    bool parallel_tool_calling = false;
    bool user_message_simplify = false;
    bool enable_todo_list = false;
    bool empty_todo_list = false;
    bool is_user_clear_todo_list = false;
    bool is_not_updated_todo_list_recently = false;
};

using McpServerList = std::optional<std::vector<toolcall::AgentExtension>>;

// The turn context's neighbours. Each may be empty: the prompt input is the default with the
// turn's switches, no workspace retrieval, no MCP servers.
struct TurnContextHooks {
    std::function<boost::asio::awaitable<std::expected<prompt_render::PlanPromptContext, task::TaskExecError>>(
        PromptInputsRequest)>
        prompt_inputs;
    std::shared_ptr<ckg::CKGService> ckg;
    // The MCP servers of the agent extensions (none when the IDE lists none), and the capped list
    // of those for the agent.
    std::function<boost::asio::awaitable<McpServerList>(chat::SharedChatContextEntity)> list_mcp_servers;
    std::function<boost::asio::awaitable<McpServerList>(chat::SharedChatContextEntity, McpServerList, agent::Agent)>
        cap_mcp_tools;
};

// The hooks' capping for the turn's chat; none without a capping hook.
AgentMcpCap agent_mcp_cap(const TurnContextHooks& hooks, chat::SharedChatContextEntity chat);

// Whether chat memory takes part in a plan step, and whether with history; logged by the step.
struct ChatMemorySwitches {
    std::optional<bool> user_config;
    bool with_history = false;
};

using ServerTaskIdStore = std::function<boost::asio::awaitable<std::expected<void, task::TaskExecError>>(
    std::string task_id, std::string server_task_id)>;
using ServerHistoryIdAppend = std::function<std::expected<void, std::string>(
    const chat::AgentContext& context, std::string server_history_id, std::uint32_t limit)>;

// Services of areas the loop cannot reach directly, handed in by the composition root. Each may
// be empty: no history ids, no tunnel.
struct SimplePlanServiceHooks {
    // The agent server's client for a request's context.
    std::function<http::HTTPClient(const chat::AgentContext&)> client;
    std::function<boost::asio::awaitable<std::vector<std::string>>(chat::AgentContext, std::string session_id)>
        history_ids;
    std::function<boost::asio::awaitable<std::optional<std::string>>(chat::AgentContext, model::CustomModel)>
        tunnel_id;
    // Brings up the relay of user-configured models for the context's user; the error's display
    // text when it cannot. Empty: there is nothing to bring up.
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(chat::AgentContext)> ensure_model_relay;
    // What the turn's tool calls run with; without a tool-call service every call fails.
    ToolDispatchServices tools;
    // The context sources the agent server may ask for while it streams.
    std::shared_ptr<ContextObtainerService> context_obtainer;
    // What the extra context of a step is read from.
    ExtraContextSources extra_context;
    TurnContextHooks turn_context;
    // What a new generation's render context is enriched with; without them it is sent as filled.
    std::optional<context_enricher::EnricherServices> enricher;
    // The long memory the agent server's chat-memory triggers start.
    std::shared_ptr<AgentLongMemoryService> long_memory;
    // The chat memory switches of a step (the model's application configuration, the context,
    // whether the chat kind allows the upgrade); empty: the process's chat memory gates.
    std::function<boost::asio::awaitable<ChatMemorySwitches>(std::optional<model::ApplicationConfig>,
                                                             chat::AgentContext, bool)>
        chat_memory_switches;
    // The chat memory a resume carries, for the model's configuration name; empty: the memory files,
    // masked as the IDE's configuration asks for that model.
    std::function<boost::asio::awaitable<std::optional<boost::json::value>>(chat::AgentContext, std::string)>
        chat_memory_load;
    // The stored agent-run rows that "task_created" and history events fill in.
    std::shared_ptr<agent_run::AgentRunRepository> agent_runs;
    // Gives the stored task row its server task id once; empty: no row is touched.
    ServerTaskIdStore store_server_task_id;
    // Appends to the session's server history ids; empty: no cache is kept.
    ServerHistoryIdAppend append_server_history_id;
};

// What the events of a step's stream reach beside the turn; each may be empty, and an event whose
// service is missing changes nothing there.
struct StreamStepServices {
    std::shared_ptr<ToolCacheMemory> tool_cache;
    std::shared_ptr<history_v2::HistoryV2Service> history;
    std::shared_ptr<agent_run::AgentRunRepository> agent_runs;
    ServerTaskIdStore store_server_task_id;
    ServerHistoryIdAppend append_server_history_id;
    // Owns the work started from events that outlives the step (summaries): it ends at the
    // latest when the plan service goes.
    std::shared_ptr<base::TaskSet> background;
    // The agent server's client for a request's context.
    std::function<http::HTTPClient(const chat::AgentContext&)> client;
    // Where the log listeners of DSL tasks find the IDE's open log stream; none: no listener.
    std::shared_ptr<DslAgentLogSlots> dsl_agent_logs;
};

using LoopResult = std::expected<void, task::TaskExecError>;
using OpenedStream = std::expected<adapter::LLMEventStream, task::TaskExecError>;

class SimplePlanService {
public:
    virtual ~SimplePlanService() = default;
    // The cloud task's run: a DSL agent's inbox listener, then the loop.
    virtual boost::asio::awaitable<LoopResult> do_create_cloud_agent_task(PlanContext plan_context,
                                                                          chat::SharedChatContextEntity chat_context,
                                                                          TurnMessageSender sender,
                                                                          SharedTaskEntity task) = 0;
    // Steps until one needs no further step, then the closing output event.
    virtual boost::asio::awaitable<LoopResult> start_loop(PlanContext plan_context,
                                                          chat::SharedChatContextEntity chat_context,
                                                          TurnMessageSender sender, SharedTaskEntity task) = 0;
    virtual boost::asio::awaitable<std::expected<AgentInboxPollingResult, task::TaskExecError>>
    handle_agent_inbox_stream(PlanContext plan_context, chat::SharedChatContextEntity chat_context,
                              TurnMessageSender sender, SharedTaskEntity task, adapter::LLMEventStream stream,
                              std::string agent_run_id) = 0;
    // Starts the interrupt request of the task and returns.
    virtual boost::asio::awaitable<void> interrupt_task(chat::SharedChatContextEntity chat_context,
                                                        SharedTaskEntity task) = 0;
    virtual boost::asio::awaitable<void> notify_turn_history_change(chat::SharedChatContextEntity chat_context,
                                                                    SharedTaskEntity task) = 0;
    // Gathers the turn's inputs and opens the agent server's stream; a failure before the request
    // is sent is an `LLMRemoteError` of code 1000000.
    virtual boost::asio::awaitable<OpenedStream> start_agent_gen_plan(PlanContext plan_context,
                                                                      chat::SharedChatContextEntity chat_context,
                                                                      TurnStepRequest request,
                                                                      SharedTaskEntity task) = 0;
    // The compaction of the history the user asked for ("api/agent/v3/compact"); the request's
    // missing history ids go with it. A service without one fails with code 1000000.
    virtual boost::asio::awaitable<OpenedStream> start_micro_compact(PlanContext plan_context,
                                                                     chat::SharedChatContextEntity chat_context,
                                                                     TurnStepRequest request, SharedTaskEntity task);
    virtual http::HTTPClient agent_client(const chat::AgentContext& context) const = 0;
    virtual ToolDispatchServices tool_services() const { return {}; }
    virtual std::shared_ptr<ContextObtainerService> context_obtainer() const { return nullptr; }
    virtual ExtraContextSources extra_context_sources() const { return {}; }
    virtual TurnContextHooks turn_context_hooks() const { return {}; }
    virtual agent::AgentService* agent_service() const { return nullptr; }
    virtual history_v2::HistoryV2Service* history_service() const { return nullptr; }
    virtual const context_enricher::EnricherServices* enricher_services() const { return nullptr; }
    // None: chat-memory triggers start nothing.
    virtual std::shared_ptr<AgentLongMemoryService> long_memory() const { return nullptr; }
    // The server history ids of a chat session; none without the session cache.
    virtual boost::asio::awaitable<std::vector<std::string>> session_history_ids(chat::AgentContext context,
                                                                                 std::string session_id);
    virtual boost::asio::awaitable<ChatMemorySwitches> chat_memory_switches(
        std::optional<model::ApplicationConfig> config, chat::AgentContext context, bool upgrade_allowed);
    // The user profile, project memory and newest topics as one JSON object; none when there is none.
    virtual boost::asio::awaitable<std::optional<boost::json::value>> load_chat_memory(chat::AgentContext context,
                                                                                       std::string config_name);
    virtual StreamStepServices stream_services() const { return {}; }
    // The slots the IDE's DSL log stream and the DSL tasks' log listeners meet in; none: there is
    // no log stream.
    virtual std::shared_ptr<DslAgentLogSlots> dsl_agent_log_slots() const { return nullptr; }
    // The relay of user-configured models, up before a task of an enterprise or personal model
    // runs; by default there is none to bring up.
    virtual boost::asio::awaitable<std::expected<void, std::string>> ensure_model_relay(chat::AgentContext context);
};

// The set that owns the plan service's background work.
std::shared_ptr<base::TaskSet> make_plan_background_tasks();

class SimplePlanServiceImpl : public SimplePlanService, public std::enable_shared_from_this<SimplePlanServiceImpl> {
public:
    SimplePlanServiceImpl(std::shared_ptr<agent::AgentService> agents,
                          std::shared_ptr<history_v2::HistoryV2Service> history, SimplePlanServiceHooks hooks = {});

    boost::asio::awaitable<LoopResult> do_create_cloud_agent_task(PlanContext plan_context,
                                                                  chat::SharedChatContextEntity chat_context,
                                                                  TurnMessageSender sender,
                                                                  SharedTaskEntity task) override;
    boost::asio::awaitable<LoopResult> start_loop(PlanContext plan_context, chat::SharedChatContextEntity chat_context,
                                                  TurnMessageSender sender, SharedTaskEntity task) override;
    boost::asio::awaitable<std::expected<AgentInboxPollingResult, task::TaskExecError>> handle_agent_inbox_stream(
        PlanContext plan_context, chat::SharedChatContextEntity chat_context, TurnMessageSender sender,
        SharedTaskEntity task, adapter::LLMEventStream stream, std::string agent_run_id) override;
    boost::asio::awaitable<void> interrupt_task(chat::SharedChatContextEntity chat_context,
                                                SharedTaskEntity task) override;
    boost::asio::awaitable<void> notify_turn_history_change(chat::SharedChatContextEntity chat_context,
                                                            SharedTaskEntity task) override;
    boost::asio::awaitable<OpenedStream> start_agent_gen_plan(PlanContext plan_context,
                                                              chat::SharedChatContextEntity chat_context,
                                                              TurnStepRequest request, SharedTaskEntity task) override;
    boost::asio::awaitable<OpenedStream> start_micro_compact(PlanContext plan_context,
                                                             chat::SharedChatContextEntity chat_context,
                                                             TurnStepRequest request, SharedTaskEntity task) override;
    http::HTTPClient agent_client(const chat::AgentContext& context) const override;
    ToolDispatchServices tool_services() const override { return hooks_.tools; }
    std::shared_ptr<ContextObtainerService> context_obtainer() const override { return hooks_.context_obtainer; }
    ExtraContextSources extra_context_sources() const override { return hooks_.extra_context; }
    TurnContextHooks turn_context_hooks() const override { return hooks_.turn_context; }
    agent::AgentService* agent_service() const override { return agents_.get(); }
    history_v2::HistoryV2Service* history_service() const override { return history_.get(); }
    const context_enricher::EnricherServices* enricher_services() const override {
        return hooks_.enricher ? &*hooks_.enricher : nullptr;
    }
    std::shared_ptr<AgentLongMemoryService> long_memory() const override { return hooks_.long_memory; }
    boost::asio::awaitable<std::vector<std::string>> session_history_ids(chat::AgentContext context,
                                                                         std::string session_id) override;
    boost::asio::awaitable<ChatMemorySwitches> chat_memory_switches(std::optional<model::ApplicationConfig> config,
                                                                    chat::AgentContext context,
                                                                    bool upgrade_allowed) override;
    boost::asio::awaitable<std::optional<boost::json::value>> load_chat_memory(chat::AgentContext context,
                                                                               std::string config_name) override;
    StreamStepServices stream_services() const override;
    std::shared_ptr<DslAgentLogSlots> dsl_agent_log_slots() const override { return dsl_agent_logs_; }
    boost::asio::awaitable<std::expected<void, std::string>> ensure_model_relay(chat::AgentContext context) override;

private:
    boost::asio::awaitable<LoopResult> create_cloud_agent_task(PlanContext plan_context,
                                                               chat::SharedChatContextEntity chat_context,
                                                               TurnMessageSender sender, SharedTaskEntity task);

    std::shared_ptr<agent::AgentService> agents_;
    std::shared_ptr<history_v2::HistoryV2Service> history_;
    SimplePlanServiceHooks hooks_;
    std::shared_ptr<DslAgentLogSlots> dsl_agent_logs_;
    std::shared_ptr<base::TaskSet> background_ = make_plan_background_tasks();
};

// ---- the steps of a run ----

struct StreamLoopInfo;

// Reads one step's stream (see `handle_stream`) with the loop's state of the turn.
boost::asio::awaitable<std::expected<PlanItemGeneratedResult, task::TaskExecError>> handle_plan_response(
    PlanContext& plan_context, chat::SharedChatContextEntity chat_context, StreamLoopInfo& loop_info,
    TurnMessageSender sender, adapter::LLMEventStream stream, SharedTaskEntity task);

// The user text that asks for a compaction of the history: it begins with these 17 bytes.
inline constexpr std::string_view compact_command = "`command:compact`";
bool is_compact_command(std::string_view user_text);
// The instruction after the command, trimmed; nothing when there is no command or nothing after it.
std::optional<std::string> parse_compact_command(std::string user_text);
// The text parts of the user's message joined with "\n".
std::string user_message_text(const std::vector<chat::ContentPart>& parts);

// The compaction request of the turn's values: a non-preset model is named by the part of its
// configuration name after the last "//", as both configuration and model name.
adapter::CompactRequest build_compact_request(TurnStartValues values, std::optional<std::string> instruction);

// A content filter's refusal as the step's error (code 4410, the refusal's text).
task::TaskExecError content_filter_error(const context_enricher::ContentFilterError& error);

// The render context of a new generation: the turn's prompt inputs filled and converted (a failed
// conversion is code 1000000), then enriched when the service has the enricher's services.
boost::asio::awaitable<std::expected<context::CloudAgentRenderContext, task::TaskExecError>>
new_generation_render_context(const SimplePlanService* service, PlanContext plan_context,
                              chat::SharedChatContextEntity chat_context,
                              std::optional<prompt_render::PlanPromptContext> prompt_variables, bool compact,
                              std::optional<bool> enable_chat_memory_user_config,
                              bool enable_chat_memory_with_history);

// One step sends exactly one request, chosen in this order: the loop's pending resume; a resume
// carrying the context obtained in the last step (cleared once sent); the last response's tool
// results; else a new generation (the turn start), which also carries the history ids the agent
// server reported missing. Its stream then goes to `handle_plan_response`.
boost::asio::awaitable<std::expected<PlanItemGeneratedResult, task::TaskExecError>> run_plan_item(
    SimplePlanService& service, PlanContext& plan_context, chat::SharedChatContextEntity chat_context,
    StreamLoopInfo& loop_info, TurnMessageSender sender, SharedTaskEntity task);

// One step (`run_plan_item`).
boost::asio::awaitable<std::expected<PlanItemGeneratedResult, task::TaskExecError>> call_server_generate_plan_item(
    SimplePlanService& service, PlanContext& plan_context, chat::SharedChatContextEntity chat_context,
    StreamLoopInfo& loop_info, TurnMessageSender sender, SharedTaskEntity task);

// The loop of steps: a step asking to continue starts the next; completion or a forced stop sends
// the closing output event; a failed step is recorded in the history, then the closing event.
boost::asio::awaitable<LoopResult> inner_start_loop(SimplePlanService& service,
                                                    history_v2::HistoryV2Service* history, PlanContext plan_context,
                                                    chat::SharedChatContextEntity chat_context,
                                                    TurnMessageSender sender, SharedTaskEntity task);
// The same with the loop state a turn's preparation started.
boost::asio::awaitable<LoopResult> inner_start_loop(SimplePlanService& service,
                                                    history_v2::HistoryV2Service* history, PlanContext plan_context,
                                                    chat::SharedChatContextEntity chat_context,
                                                    TurnMessageSender sender, SharedTaskEntity task,
                                                    StreamLoopInfo loop_info);

// `start_loop` raced against the user's stop (the cancellation of `stop`). The first to stop the
// task records it in the history, interrupts the task on the agent server and tells it the
// history changed; a stop ends with `UserStopped`.
boost::asio::awaitable<LoopResult> stoppable_start_loop(PlanContext plan_context,
                                                        chat::SharedChatContextEntity chat_context,
                                                        TurnMessageSender sender, SharedTaskEntity task,
                                                        std::shared_ptr<history_v2::HistoryV2Service> history,
                                                        std::optional<base::CancellationToken> stop);

// ---- background agent runs ----

// The interval of a poller; below 1 ms it is 1000 ms.
std::chrono::milliseconds inbox_poll_interval(std::int32_t check_interval_ms);

// Starts one poller per agent run id and task (a second call for a running one starts nothing).
// The poller is a job of the task.
void spawn_agent_inbox_polling(PlanContext plan_context, std::int32_t check_interval_ms,
                               chat::SharedChatContextEntity chat_context, std::string agent_run_id,
                               SharedTaskEntity task, TurnMessageSender sender);

// The inbox listener of a DSL agent's task: one per task, a job of it, woken by an appended
// message, the turn's stop or the task's end.
void spawn_inbox_message_listener(std::string chat_session_id, chat::SharedChatContextEntity chat_context,
                                  SharedTaskEntity task);

}  // namespace corvo::plan
