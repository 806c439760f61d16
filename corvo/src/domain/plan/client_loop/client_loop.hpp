#pragma once
// The client-rendered plan loop: one guideline pass renders the prompt on the client, runs one
// model turn after another, reads each turn's stream, takes the tool calls of the reply while it
// still streams and runs them one after another (plan item, confirmation, run, results into the
// history), and ends when the model finishes, fails or repeats itself.

#include "domain/model/model_manager.hpp"
#include "domain/model/service/model_service.hpp"
#include "domain/plan/client_loop/plan_values.hpp"
#include "domain/plan/git_meta/git_meta.hpp"
#include "domain/plan/plan_service_v2.hpp"
#include "domain/records/chat_turn/message_info_records.hpp"
#include "domain/records/run_policy/run_mode_info.hpp"
#include "domain/records/task/task_exec_error.hpp"
#include "domain/run_policy/auto_run_config.hpp"
#include "domain/toolcall/mcp_records.hpp"
#include "domain/toolcall/toolcall_map.hpp"
#include "domain/toolcall/toolcall_status.hpp"
#include "framework/core/interrupt.hpp"
#include "infrastructure/telemetry/quenby_events.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::history_v2 {
class HistoryV2Service;
}
namespace corvo::toolcall {
class ToolcallService;
}
namespace corvo::user_configuration {
class ConfigurationService;
}
namespace corvo::skill {
struct SkillListingServices;
}

namespace corvo::plan::prompt_render {
class PlanPromptRenderService;
}

namespace corvo::plan {

using task::TaskExecError;
template <class T>
using TurnResult = std::expected<T, TaskExecError>;

// What every port call of a turn is about.
struct TurnScope {
    std::shared_ptr<const chat::AgentContext> agent_context;
    chat::SharedChatContextEntity chat_context;
    chat::SharedCustomModel model;
    std::string task_id;
    std::string msg_id;                // the message the turn produces
    std::string user_message_id;
    std::vector<std::string> msg_ids;  // the earlier messages of the session
    bool native = false;
    toolcall::SharedToolcallMap tool_map;  // the calls of the pass
};

// The model history of the run.
class LoopHistory {
public:
    virtual ~LoopHistory() = default;
    virtual boost::asio::awaitable<TurnResult<std::vector<LLMRawChatMessage>>> load(TurnScope scope) = 0;
    // `source` is "user_input" for the rendered prompt, else the tool name.
    virtual boost::asio::awaitable<TurnResult<void>> save(TurnScope scope, std::vector<LLMRawChatMessage> messages,
                                                          std::optional<std::string> text, std::string source,
                                                          std::optional<UserPromptSections> sections) = 0;
    // True when something was compressed.
    virtual boost::asio::awaitable<TurnResult<bool>> compress(TurnScope scope) = 0;
    // Records that the pass failed (kind 0 a failed request, 1 a truncated output, 2 a cancel); by
    // default nothing is written.
    virtual boost::asio::awaitable<void> save_exception(TurnScope scope, std::uint8_t kind) {
        (void)scope;
        (void)kind;
        co_return;
    }
    // How many of `total_limit` tokens the turn's rendered user input may take; by default all.
    virtual boost::asio::awaitable<TurnResult<std::uint64_t>> render_token_limit(TurnScope scope,
                                                                                 std::uint64_t total_limit) {
        (void)scope;
        co_return total_limit;
    }
    // Keeps the history the pass reads at every step at hand while the holder lasts; by default
    // nothing is kept.
    virtual std::shared_ptr<void> hold_reads() { return nullptr; }
};

// One tool call after its run.
struct ToolRun {
    std::string toolcall_id;
    std::string name;
    toolcall::ToolcallStatus status = toolcall::ToolcallStatus::success;
    boost::json::value params;
    boost::json::value result;  // as shown to the IDE
    std::string error_message;
    std::optional<std::string> formatted;  // the result's text for the model
    // The value of the result's request to confirm the call again (its run in the sandbox failed).
    std::optional<boost::json::value> retry_confirm;
};

// The turn's tools.
class LoopTools {
public:
    virtual ~LoopTools() = default;
    // The tools of one pass, when they differ from these (the turn's own list); nothing: these.
    virtual boost::asio::awaitable<std::shared_ptr<LoopTools>> for_pass(TurnScope scope) {
        (void)scope;
        co_return nullptr;
    }
    // The tools of a step that asks for another tool set than the run's own (`set` 1: these and
    // condense_shallow_memento); nothing: these.
    virtual boost::asio::awaitable<std::shared_ptr<LoopTools>> for_toolcall_set(TurnScope scope, std::uint8_t set) {
        (void)scope;
        (void)set;
        co_return nullptr;
    }
    // The names of the tools offered, in order.
    virtual std::vector<std::string> tool_names() { return {}; }
    // The canonical name of a tool the turn offers (by name or alias); nothing otherwise.
    virtual std::optional<std::string> resolve(const std::string& name) = 0;
    // The definitions sent to the model in native mode.
    virtual boost::asio::awaitable<std::vector<adapter::LLMRawChatTool>> native_definitions(TurnScope scope) = 0;
    // The functions of the last native definitions that stand for an MCP tool or a sub-agent, by
    // which a call of one is read back; none by default.
    virtual FunctionMaps function_maps() { return {}; }
    // The tool descriptions written into the prompt in text mode.
    virtual boost::asio::awaitable<std::string> text_descriptions(TurnScope scope) = 0;
    virtual boost::asio::awaitable<ToolRun> run(TurnScope scope, std::string toolcall_id, std::string name,
                                                boost::json::value params, std::string thought) = 0;
    virtual boost::asio::awaitable<ToolRun> skip(TurnScope scope, std::string toolcall_id, std::string name,
                                                 boost::json::value params) = 0;
    // The tool's streaming hook: `kind` 1 while the call's parameters may still grow, 0 once they
    // are final, 4 when the turn ends with an error while the call was being written.
    virtual boost::asio::awaitable<void> stream_params(TurnScope scope, std::string toolcall_id, std::string name,
                                                       boost::json::value params, std::uint8_t kind) {
        (void)scope, (void)toolcall_id, (void)name, (void)params, (void)kind;
        co_return;
    }
    // Whether a call of the tool (by name or alias) cut at the model's output limit can still run:
    // its parameters as far as they were written, changed by `continue_after_output_limit`.
    virtual bool continues_after_output_limit(const std::string& name) {
        (void)name;
        return false;
    }
    virtual TurnResult<boost::json::value> continue_after_output_limit(const std::string& name,
                                                                      boost::json::value params);
};

// The policy's answer for one call.
struct ManualConfirmDecision {
    bool need_manual_confirm = false;
    std::optional<std::string> manual_confirm_reason;
    run_policy::RunModeInfo fields;
};

class LoopConfirmation {
public:
    virtual ~LoopConfirmation() = default;
    virtual boost::asio::awaitable<ManualConfirmDecision> need_manual_confirm(
        boost::json::value params, std::optional<boost::json::value> prior, TurnScope scope,
        std::string toolcall_id, std::string tool_name, bool allow_unsafe_auto_run) = 0;
    // The user's next answer on the turn's task; an error when the task's channel fails.
    virtual boost::asio::awaitable<TurnResult<framework::core::UserAction>> next_decision(TurnScope scope,
                                                                                        std::string toolcall_id) = 0;
    // The run mode and version a call of the tool is reported under; by default none.
    virtual boost::asio::awaitable<run_policy::RunModeResolution> resolve_auto_run_config(TurnScope scope,
                                                                                          std::string tool_name) {
        (void)scope, (void)tool_name;
        co_return run_policy::RunModeResolution();
    }
};

// The skills of the turn, as a call's analytics report them.
class LoopSkills {
public:
    virtual ~LoopSkills() = default;
    // The repository of the folder that holds the named skill; nothing when none is found.
    virtual boost::asio::awaitable<std::optional<WorkspaceGitMeta>> skill_repository(TurnScope scope,
                                                                                     std::string skill_name) = 0;
};

// The sub-set of the tools that asks the policy before it runs.
bool needs_confirm_policy(std::string_view tool_name);

// The turn's outcome.
enum class ToolcallSet : std::uint8_t { Standard = 0, WithCondenseShallowMemento = 1 };
struct TurnOutcome {
    bool should_continue = false;
    bool stop = false;
    ToolcallSet next_toolcall_set = ToolcallSet::Standard;
    std::optional<std::string> finish_summary;
};

struct ClientLoopOptions {
    // How long a read of a preset model's stream may wait.
    std::chrono::milliseconds preset_read_timeout = std::chrono::seconds(1200);
    // How long the model may take to rewrite invalid JSON.
    std::chrono::milliseconds repair_timeout = std::chrono::seconds(120);
    // Turns of one pass when the model sets none.
    std::uint64_t default_max_turns = 100;
};

struct ClientLoopServices {
    std::shared_ptr<model::ModelService> models;
    std::shared_ptr<LoopHistory> history;
    std::shared_ptr<LoopTools> tools;
    std::shared_ptr<LoopConfirmation> confirmation;
    model::SharedModelManager* model_manager = nullptr;  // switches of the catalogue; none: off
    // The user's settings (the lint fix after a finish); none: their defaults.
    std::shared_ptr<user_configuration::ConfigurationService> configuration;
    // The analytics of each call's run; empty: the analytics collector.
    std::function<void(const telemetry::AgentToolCallQuenbyParams&, telemetry::QuenbyEventKind)> report_tool_call;
    // The analytics of each model turn that streamed to its end; empty: the analytics collector.
    std::function<void(const telemetry::AgentCodeCompRequestSuccessQuenbyParams&)> report_model_success;
    // Where a "Skill" call's skill lies; none: its calls are reported without a repository.
    std::shared_ptr<LoopSkills> skills;
    // The plan prompt's templates and sections; none: the loop's built-in prompt.
    std::shared_ptr<prompt_render::PlanPromptRenderService> prompt_render;
};

class ClientLoopPass final : public GuidelinePass {
public:
    explicit ClientLoopPass(ClientLoopServices services, ClientLoopOptions options = {});

    boost::asio::awaitable<PlanResult> execute_all_guidelines(PlanContext plan_context,
                                                              chat::SharedChatContextEntity chat_context,
                                                              PlanEventSender event_sender, RunHandle run_handle,
                                                              std::optional<RetryParams> retry_params) override;

private:
    ClientLoopServices services_;
    ClientLoopOptions options_;
};

// The MCP servers, with their tools, that the turn's agent may use; nothing when there are none.
using ListTurnMcpTools = std::function<boost::asio::awaitable<std::optional<std::vector<toolcall::AgentExtension>>>(
    chat::SharedChatContextEntity)>;

// The ports over main's services: the history service, the tool-call service with the tool
// registry, and the task's decision channel with a policy that runs every call at once. A turn
// whose tools hold run_mcp offers the tools `list_mcp_tools` gives as functions of their own in
// native mode.
std::shared_ptr<LoopHistory> history_port(std::shared_ptr<history_v2::HistoryV2Service> history);
std::shared_ptr<LoopTools> toolcall_port(std::shared_ptr<toolcall::ToolcallService> service,
                                         ListTurnMcpTools list_mcp_tools = {});
std::shared_ptr<LoopConfirmation> task_decision_port();
// The request's skills, each found in its workspace folder's repository.
std::shared_ptr<LoopSkills> workspace_skills_port(skill::SkillListingServices services);

}  // namespace corvo::plan
