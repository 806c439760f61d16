// The loop's ports over main's services.
#include "domain/plan/client_loop/client_loop.hpp"

#include "corvo/base/log.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/plan/guideline_run.hpp"
#include "domain/plan/native_function_tools.hpp"
#include "domain/run_policy/manual_confirm.hpp"
#include "domain/skill/skill_listing.hpp"
#include "domain/toolcall/tool_registry.hpp"
#include "domain/toolcall/tool_run.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "framework/core/task_control.hpp"

#include <algorithm>
#include <mutex>

namespace corvo::plan {

namespace bj = boost::json;
namespace asio = boost::asio;

namespace {

class HistoryPort final : public LoopHistory {
public:
    explicit HistoryPort(std::shared_ptr<history_v2::HistoryV2Service> history) : history_(std::move(history)) {}
    std::shared_ptr<void> hold_reads() override { return history_->hold_history_reads(); }

    asio::awaitable<TurnResult<std::vector<LLMRawChatMessage>>> load(TurnScope scope) override {
        std::vector<std::string> ids = scope.msg_ids;
        ids.push_back(scope.msg_id);
        if (scope.user_message_id != scope.msg_id) ids.push_back(scope.user_message_id);
        const std::uint64_t budget = scope.model && scope.model->prompt_max_tokens && *scope.model->prompt_max_tokens > 0
                                         ? static_cast<std::uint64_t>(*scope.model->prompt_max_tokens)
                                         : 64000;
        auto loading = history_->load_history_messages(*scope.agent_context, scope.chat_context, scope.model,
                                                       std::move(ids), budget, !scope.native, false, std::nullopt,
                                                       nullptr);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
        if (loaded->fallback_over_limit)
            CORVO_LOG_WARN("[HistoryV2] Failed to load history messages: {}", *loaded->fallback_over_limit ? "true" : "false");
        co_return std::move(loaded->messages);
    }

    asio::awaitable<void> save_exception(TurnScope scope, std::uint8_t kind) override {
        chat::AgentContext context = *scope.agent_context;
        (void)co_await history_->save_exception_message(std::move(context), scope.chat_context, scope.msg_id,
                                                        scope.user_message_id,
                                                        static_cast<history_v2::ExceptionKind>(kind), true,
                                                        std::nullopt);
    }

    asio::awaitable<TurnResult<void>> save(TurnScope scope, std::vector<LLMRawChatMessage> messages,
                                           std::optional<std::string> text, std::string source,
                                           std::optional<UserPromptSections> sections) override {
        history_v2::SaveMessagesArgs args;
        args.message_id = scope.msg_id;
        args.message_ids = scope.msg_ids;
        args.messages = std::move(messages);
        args.user_message_id = scope.user_message_id;
        if (sections) {
            history_v2::ImportantUserMessagePromptSection important;
            important.original_user_input = sections->user_text.value_or("");
            important.must_keep_rules = sections->important_rules_section;
            important.response_rules = sections->response_section;
            important.parent_agent_instruction = sections->parent_agent_instruction;
            args.important_section = std::move(important);
        }
        args.bottom_line_tool_call_summary = std::move(text);
        args.content_source = std::move(source);
        args.agent_run_id = scope.task_id;
        args.mode = scope.native ? history_v2::HistoryV2MessagesMode::FunctionCall : history_v2::HistoryV2MessagesMode::Raw;
        auto saving = history_->save_messages(*scope.agent_context, scope.chat_context, std::move(args));
        co_return co_await std::move(saving);
    }

    asio::awaitable<TurnResult<bool>> compress(TurnScope scope) override {
        std::vector<std::string> ids = scope.msg_ids;
        ids.push_back(scope.msg_id);
        auto compressing = history_->compress_history_messages(*scope.agent_context, scope.chat_context, scope.model,
                                                               std::move(ids));
        co_return co_await std::move(compressing);
    }

    asio::awaitable<TurnResult<std::uint64_t>> render_token_limit(TurnScope scope, std::uint64_t total_limit) override {
        if (!scope.agent_context || !scope.model) co_return total_limit;
        auto asking = history_->calc_prompt_render_token_limit(*scope.agent_context, scope.chat_context, scope.model,
                                                               scope.msg_ids, total_limit);
        co_return co_await std::move(asking);
    }

private:
    std::shared_ptr<history_v2::HistoryV2Service> history_;
};

// The tools of a turn whose chat context resolves none.
const std::vector<toolcall::ToolName>& default_turn_tools() {
    using toolcall::ToolName;
    static const std::vector<ToolName> tools{
        ToolName::view_files,     ToolName::view_folder,       ToolName::file_search,
        ToolName::search_by_regex, ToolName::edit_file_update, ToolName::write_to_file,
        ToolName::delete_file,    ToolName::edit_file_rename,  ToolName::run_command,
        ToolName::check_command_status, ToolName::finish};
    return tools;
}

bool offers_run_mcp(const chat::TurnTools& tools) {
    return std::any_of(tools.begin(), tools.end(), [](const toolcall::SharedTool& tool) {
        return tool && tool->definition().tool == toolcall::ToolName::run_mcp;
    });
}

class ToolcallPort final : public LoopTools {
public:
    using McpServers = std::optional<std::vector<toolcall::AgentExtension>>;

    ToolcallPort(std::shared_ptr<toolcall::ToolcallService> service, ListTurnMcpTools list_mcp_tools)
        : service_(std::move(service)), list_mcp_tools_(std::move(list_mcp_tools)) {}
    // The tools a turn's chat context resolved, and the MCP servers listed for them.
    ToolcallPort(std::shared_ptr<toolcall::ToolcallService> service, chat::TurnTools tools, McpServers mcp_servers)
        : service_(std::move(service)), turn_tools_(std::move(tools)), mcp_servers_(std::move(mcp_servers)) {}

    asio::awaitable<std::shared_ptr<LoopTools>> for_pass(TurnScope scope) override {
        if (!scope.chat_context || turn_tools_) co_return nullptr;
        auto providing = scope.chat_context->tool_provider(scope.model, scope.native);
        chat::TurnTools tools = co_await std::move(providing);
        if (tools.empty()) co_return nullptr;
        McpServers servers;
        if (scope.native && list_mcp_tools_ && offers_run_mcp(tools)) {
            auto listing = list_mcp_tools_(scope.chat_context);
            servers = co_await std::move(listing);
        }
        co_return std::make_shared<ToolcallPort>(service_, std::move(tools), std::move(servers));
    }

    asio::awaitable<std::shared_ptr<LoopTools>> for_toolcall_set(TurnScope, std::uint8_t set) override {
        if (set != condense_shallow_memento_toolcall_set) co_return nullptr;
        auto registry = toolcall::tool_registry();
        if (!registry) co_return nullptr;
        chat::TurnTools tools;
        if (turn_tools_) {
            tools = *turn_tools_;
        } else {
            for (auto name : default_turn_tools())
                if (auto tool = (*registry)->find(name)) tools.push_back(std::move(tool));
        }
        if (auto condense = (*registry)->find(toolcall::ToolName::condense_shallow_memento))
            tools.push_back(std::move(condense));
        co_return std::make_shared<ToolcallPort>(service_, std::move(tools), mcp_servers_);
    }

    FunctionMaps function_maps() override { return function_maps_; }

    std::vector<std::string> tool_names() override {
        std::vector<std::string> out;
        if (turn_tools_) {
            for (const auto& tool : *turn_tools_)
                if (tool) out.push_back(tool->definition().name);
            return out;
        }
        for (auto name : default_turn_tools()) out.emplace_back(toolcall::tool_name_text(name));
        return out;
    }

    std::optional<std::string> resolve(const std::string& name) override {
        const auto& c = collect();
        if (!c) return std::nullopt;
        return toolcall::resolve_tool_name_alias(*c, name);
    }

    asio::awaitable<std::vector<adapter::LLMRawChatTool>> native_definitions(TurnScope scope) override {
        std::vector<adapter::LLMRawChatTool> out;
        if (turn_tools_) {
            NativeToolInputs inputs;
            inputs.native_function_call = true;
            inputs.tools = *turn_tools_;
            if (scope.chat_context) inputs.agent_type = scope.chat_context->agent_type();
            inputs.model = *scope.model;
            inputs.mcp_servers = mcp_servers_;
            inputs.service = service_;
            auto preparing = prepare_native_function_tools(std::move(inputs));
            auto prepared = co_await std::move(preparing);
            if (!prepared) {
                CORVO_LOG_ERROR("[PlanServiceV2] native tool definitions failed: {}", prepared.error().message);
                co_return out;
            }
            if (prepared->definitions) out = raw_chat_tools(*prepared->definitions);
            function_maps_.mcp = std::move(prepared->mcp_tools);
            co_return out;
        }
        auto c = collect();
        if (!c) co_return out;
        toolcall::ToolPromptSelection selection;
        auto listing = toolcall::build_llm_tool_list(*c, selection, *scope.model, std::nullopt, std::nullopt);
        toolcall::LlmToolList list = co_await std::move(listing);
        for (auto& tool : list.tools) {
            adapter::LLMRawChatTool t;
            t.type = tool.type_;
            t.function.name = tool.function.name;
            t.function.description = tool.function.description.value_or("");
            t.function.parameters = adapter::tool_schema_text(tool.function.parameters);
            out.push_back(std::move(t));
        }
        co_return out;
    }

    asio::awaitable<std::string> text_descriptions(TurnScope scope) override {
        std::string out;
        auto c = collect();
        if (!c) co_return out;
        toolcall::ToolPromptSelection selection;
        auto listing = toolcall::build_tool_prompt_list(*c, selection, *scope.model);
        auto items = co_await std::move(listing);
        for (const auto& item : items) {
            out += "<tool name=\"" + item.name + "\">\n" + item.text + "\n";
            if (!item.further_text.empty()) out += item.further_text + "\n";
            out += "</tool>\n";
        }
        co_return out;
    }

    asio::awaitable<ToolRun> run(TurnScope scope, std::string toolcall_id, std::string name, bj::value params,
                                 std::string thought) override {
        auto c = collect();
        if (!c || !c->service) co_return failed(std::move(toolcall_id), std::move(name), std::move(params),
                                                c ? "the tool-call service cannot run tools" : c.error().display());
        toolcall::RunToolInput input;
        input.collect = *c;
        input.request = scope.agent_context;
        input.tool_name = name;
        input.toolcall_id = toolcall_id;
        input.caller_text = scope.task_id;
        input.run_argument = std::move(thought);
        input.params = params;
        input.model = scope.model;
        input.map = scope.tool_map;
        // The call's file changes are recorded in the snapshots of the turn's user message.
        auto agent = std::make_shared<toolcall::AgentInfo>();
        if (scope.agent_context) agent->chat_session_id = scope.agent_context->chat_session_id.value_or("");
        agent->message_id = scope.user_message_id;
        input.agent = std::move(agent);
        auto running = toolcall::run_tool(std::move(input));
        toolcall::ToolcallEntity entity = co_await std::move(running);
        co_return co_await finish(std::move(entity), *c, std::move(scope));
    }

    asio::awaitable<ToolRun> skip(TurnScope scope, std::string toolcall_id, std::string name,
                                  bj::value params) override {
        auto c = collect();
        if (!c || !c->service) co_return failed(std::move(toolcall_id), std::move(name), std::move(params),
                                                c ? "the tool-call service cannot run tools" : c.error().display());
        std::optional<std::string> id = toolcall_id;
        auto skipping = toolcall::skip_tool(name, scope.task_id, std::move(id), std::move(params), *c,
                                            scope.agent_context, scope.tool_map);
        toolcall::ToolcallEntity entity = co_await std::move(skipping);
        co_return co_await finish(std::move(entity), *c, std::move(scope));
    }

    asio::awaitable<void> stream_params(TurnScope scope, std::string toolcall_id, std::string name, bj::value params,
                                        std::uint8_t kind) override {
        auto c = collect();
        if (!c || !c->service || !scope.agent_context) co_return;
        toolcall::StreamToolCallInput input;
        input.caller_text = scope.task_id;
        input.tool_name = std::move(name);
        input.toolcall_id = std::move(toolcall_id);
        input.collect = *c;
        input.params = std::move(params);
        input.request = scope.agent_context;
        input.model = scope.model ? scope.model : std::make_shared<const model::CustomModel>();
        input.kind = kind;
        co_await toolcall::stream_tool_call(std::move(input));
    }

    // A file write cut at the output limit still writes what came, marked for the model to go on.
    bool continues_after_output_limit(const std::string& name) override {
        return resolve(name) == std::optional<std::string>("write_to_file");
    }
    TurnResult<bj::value> continue_after_output_limit(const std::string& name, bj::value params) override {
        if (!continues_after_output_limit(name)) return LoopTools::continue_after_output_limit(name, std::move(params));
        if (!params.is_object()) return std::unexpected(TaskExecError::system("write_to_file parameters are not an object"));
        params.as_object()["need_continue_write"] = true;
        return params;
    }

private:
    // The registry and the service do not change: the collection is built once, and never
    // changes after, so its readers share it.
    const std::expected<toolcall::ToolCollect, toolcall::ToolcallError>& collect() {
        std::lock_guard lock(mutex_);
        if (!collect_)
            collect_ = turn_tools_ ? service_->get_tool_collect_by_tools(*turn_tools_)
                                   : service_->get_tool_collect(default_turn_tools());
        return *collect_;
    }

    static ToolRun failed(std::string id, std::string name, bj::value params, std::string message) {
        ToolRun run;
        run.toolcall_id = std::move(id);
        run.name = std::move(name);
        run.status = toolcall::ToolcallStatus::failed;
        run.params = std::move(params);
        run.error_message = message;
        bj::object result;
        result["status"] = "failed";
        result["error_message"] = std::move(message);
        run.result = std::move(result);
        return run;
    }

    asio::awaitable<ToolRun> finish(toolcall::ToolcallEntity entity, toolcall::ToolCollect collect, TurnScope scope) {
        ToolRun run;
        run.toolcall_id = entity.id;
        run.name = entity.name;
        run.status = entity.status;
        run.params = toolcall::format_toolcall_params(entity.params);
        run.result = entity.display_result;
        run.error_message = toolcall::format_toolcall_result(entity.result).error_message;
        run.retry_confirm = run_policy::retry_confirm_payload(entity.result);
        std::optional<bj::value> extra;
        if (scope.model->extra_config) extra = json::encode(*scope.model->extra_config);
        std::vector<std::string> ids{entity.id};
        auto rendering = toolcall::render_toolcall_results(std::move(ids), std::move(collect), scope.tool_map,
                                                           scope.agent_context, std::move(extra));
        auto rendered = co_await std::move(rendering);
        if (auto it = rendered.find(entity.id); it != rendered.end()) run.formatted = it->second.text;
        co_return run;
    }

    std::shared_ptr<toolcall::ToolcallService> service_;
    std::mutex mutex_;
    std::optional<std::expected<toolcall::ToolCollect, toolcall::ToolcallError>> collect_;
    std::optional<chat::TurnTools> turn_tools_;
    ListTurnMcpTools list_mcp_tools_;
    McpServers mcp_servers_;
    FunctionMaps function_maps_;
};

// The run policy's verdict; answers come from the task's channel.
class TaskDecisionPort final : public LoopConfirmation {
public:
    asio::awaitable<ManualConfirmDecision> need_manual_confirm(bj::value params, std::optional<bj::value> prior,
                                                               TurnScope scope, std::string toolcall_id,
                                                               std::string tool_name, bool allow_unsafe) override {
        auto deciding = run_policy::need_manual_confirm(std::move(params), std::move(prior), scope.agent_context,
                                                        std::move(toolcall_id), std::move(tool_name), allow_unsafe);
        run_policy::ManualConfirmInfo info = co_await std::move(deciding);
        ManualConfirmDecision decision;
        decision.need_manual_confirm = info.need_manual_confirm;
        if (info.manual_confirm_reason)
            decision.manual_confirm_reason = std::string(run_policy::confirm_reason_as_str(*info.manual_confirm_reason));
        decision.fields = std::move(info.run_mode_info);
        co_return decision;
    }

    asio::awaitable<TurnResult<framework::core::UserAction>> next_decision(TurnScope scope,
                                                                           std::string toolcall_id) override {
        auto task = framework::core::task_registry()->get_task_control(scope.task_id);
        if (!task) co_return std::unexpected(TaskExecError::system("Message channel closed"));
        auto waiting = task->await_user_decision(std::move(toolcall_id));
        auto answer = co_await std::move(waiting);
        if (!answer) co_return std::unexpected(TaskExecError::agent(answer.error().text()));
        co_return std::move(*answer);
    }

    asio::awaitable<run_policy::RunModeResolution> resolve_auto_run_config(TurnScope scope,
                                                                           std::string tool_name) override {
        if (!scope.agent_context) co_return run_policy::RunModeResolution();
        co_return co_await run_policy::resolve_auto_run_config(scope.agent_context, std::move(tool_name));
    }
};

class WorkspaceSkillsPort final : public LoopSkills {
public:
    explicit WorkspaceSkillsPort(skill::SkillListingServices services) : services_(std::move(services)) {
        if (!services_.ide) services_.ide = skill::ide_skill_settings();
    }

    asio::awaitable<std::optional<WorkspaceGitMeta>> skill_repository(TurnScope scope, std::string skill_name) override {
        // Only an internal user's calls carry a repository: nothing is read for the others.
        if (!scope.agent_context || !scope.agent_context->user_info.is_internal.value_or(false)) co_return std::nullopt;
        const chat::AgentContext context = *scope.agent_context;
        if (!context.workspace_folders || context.workspace_folders->empty()) co_return std::nullopt;
        auto listing = skill::list_skills_for_tool(services_, context);
        auto listed = co_await std::move(listing);
        if (!listed) co_return std::nullopt;
        std::shared_ptr<skill::SkillIde> ide = services_.ide;
        SkillLocator locate = [ide, context](skill::Skill s) -> asio::awaitable<std::optional<std::string>> {
            auto finding = skill::find_skill_path(*ide, *context.workspace_folders, std::move(s), context);
            auto found = co_await std::move(finding);
            if (!found) co_return std::nullopt;
            co_return std::move(*found);
        };
        auto looking = git_meta_for_skill(context, std::move(*listed), std::move(skill_name), std::move(locate));
        co_return co_await std::move(looking);
    }

private:
    skill::SkillListingServices services_;
};

}  // namespace

std::shared_ptr<LoopHistory> history_port(std::shared_ptr<history_v2::HistoryV2Service> history) {
    return std::make_shared<HistoryPort>(std::move(history));
}
std::shared_ptr<LoopTools> toolcall_port(std::shared_ptr<toolcall::ToolcallService> service,
                                         ListTurnMcpTools list_mcp_tools) {
    return std::make_shared<ToolcallPort>(std::move(service), std::move(list_mcp_tools));
}
std::shared_ptr<LoopConfirmation> task_decision_port() { return std::make_shared<TaskDecisionPort>(); }
std::shared_ptr<LoopSkills> workspace_skills_port(skill::SkillListingServices services) {
    return std::make_shared<WorkspaceSkillsPort>(std::move(services));
}

}  // namespace corvo::plan
