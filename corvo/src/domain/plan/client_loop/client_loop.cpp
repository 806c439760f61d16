/*
 * Runs an agent task as a loop of model turns on the client side. `execute_all_guidelines` gathers
 * the task's identity, model and calling mode into a `TurnScope` and starts one `LoopPass`. The
 * pass picks its tools, renders the prompt, then repeats `turn()` until `decide_guideline_step`
 * answers finish or fail. Tools come before the prompt because text mode writes their descriptions
 * into it, and the prompt comes before the turns because step reports measure it. `values_` is the
 * state these stages share: the prompts, tool definitions and counters.
 */
#include "domain/plan/client_loop/client_loop.hpp"
#include "domain/plan/client_loop/dsl_render.hpp"
#include "domain/plan/client_loop/text_mode_step.hpp"
#include "domain/plan/client_loop/loop_pass.hpp"
#include "domain/plan/client_loop/plan_prompt_v2.hpp"
#include "domain/plan/guideline_run.hpp"

#include "corvo/base/log.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/model/model_switches.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/string_store.hpp"

#include <algorithm>
#include <chrono>

namespace corvo::plan {

namespace bj = boost::json;
namespace asio = boost::asio;
using agent_v3::AgentType;

// An entry with an empty value does not count as an edit, and a record without entries also gives
// true.
bool no_files_edited(const EditedFilesRecord& record) {
    return std::all_of(record.begin(), record.end(), [](const auto& entry) { return entry.second.empty(); });
}

// Grows the list on demand, filling gaps with default records: with one value held, asking for
// index 3 leaves four.
PlanValueRecord& PlanValuesV2::value_at(std::size_t index) {
    while (values.size() <= index) values.emplace_back();
    return values[index];
}

// The values, the count of executed ones and the kept copies are reset together, since each
// describes the same reply.
void PlanValuesV2::reset_reply() {
    values.clear();
    executed = 0;
    // The kept copies belong to the reply's calls: none of an earlier reply may run again.
    output_limit_calls.clear();
}

// Hands the parameters back unchanged when the named tool may go on after an output limit; other
// names give error 5000.
TurnResult<bj::value> LoopTools::continue_after_output_limit(const std::string& name, bj::value params) {
    if (!continues_after_output_limit(name))
        return std::unexpected(TaskExecError::remote(5000, "toolcall not need continue when exceed output limit"));
    return params;
}

// Names match exactly, by case too, which is why both `delete_file` and `DeleteFile` are listed.
// The prefix test covers names such as `mcp_search`; `run_mcp` does not start that way and needs
// its own entry.
bool needs_confirm_policy(std::string_view name) {
    if (name.starts_with("mcp_")) return true;
    static constexpr std::string_view listed[] = {"run_command", "RunCommand",       "delete_file",
                                                  "run_mcp",     "supabase_apply_migration", "ExitPlanMode",
                                                  "DeleteFile",  "AskUserQuestion",  "NotifyUser"};
    return std::find(std::begin(listed), std::end(listed), name) != std::end(listed);
}

// Joins the text parts of the user's query with line breaks and skips other kinds of part. The
// break is added only once something has been collected, so the parts "", "a", "b" give "a\nb". No
// chat, or no task context in it, gives an empty string.
std::string user_text_of(const chat::SharedChatContextEntity& chat) {
    std::string out;
    auto input = chat ? chat->gen_task_context() : nullptr;
    if (!input) return out;
    for (const auto& part : *input->user_query)
        if (const auto* t = std::get_if<chat::TextPart>(&part)) {
            if (!out.empty()) out += "\n";
            out += t->text_content;
        }
    return out;
}

// Sent only in text mode, where `render_prompt` puts it after the tool descriptions.
std::string_view text_mode_answer_format() {
    return "Answer with exactly one JSON object and nothing else, in this form:\n"
           "{\"toolcall\": {\"name\": \"<tool name>\", \"thought\": \"<why you call it>\", \"params\": {<the "
           "tool's parameters>}}}\n"
           "To call several tools one after another, write {\"toolcalls\": [<call>, <call>]} instead.\n";
}

// ---- the pass ----

asio::awaitable<TurnResult<void>> LoopPass::render_prompt(bool save_user_prompt) {
    // A configured prompt service takes over the whole rendering; what follows is the path from
    // local templates.
    if (services_.prompt_render) {
        auto rendering = render_prompt_v2(save_user_prompt);
        co_return co_await std::move(rendering);
    }
    const std::string workspace =
        scope_.agent_context && scope_.agent_context->workspace_folders && !scope_.agent_context->workspace_folders->empty()
            ? scope_.agent_context->workspace_folders->front()
            : std::string();
    bj::object vars;
    vars["workspace_path"] = workspace;
    vars["finish_tool_name"] = values_->finish_tool;
    vars["user_input"] = user_text_of(scope_.chat_context);
    // Starts from an empty input so that no variable of an earlier render remains.
    values_->render_input = prompt::RenderInput();
    // Must run before `user_input` is replaced by its wrapped form below: the render input keeps
    // the user's raw text, while the templates get the wrapped one.
    for (const auto& member : vars)
        if (member.value().is_string())
            values_->render_input.variables[std::string(member.key())] = std::string(member.value().get_string());
    values_->render_input.user_input = user_text_of(scope_.chat_context);
    // The user input template takes the user's text already wrapped, as the prompt service gives it.
    auto wrapped = util::render_prompt_template(util::get_string("prompt_template_user_input_str"), bj::value(vars));
    if (!wrapped) co_return std::unexpected(TaskExecError::system(wrapped.error().message));
    vars["user_input"] = std::move(*wrapped);
    const bj::value variables(std::move(vars));
    std::string system;
    // The order of the keys is the order of the text in the system prompt; the first template that
    // fails ends the render.
    for (std::string_view key : {"prompt_template_plan_v2_base_prompt", "prompt_template_plan_v2_rules"}) {
        auto rendered = util::render_prompt_template(util::get_string(key), variables);
        if (!rendered) co_return std::unexpected(TaskExecError::system(rendered.error().message));
        system += *rendered;
    }
    // In text mode the model gets no native tool definitions, so the tools and the answer format
    // have to be part of the system prompt.
    if (!scope_.native) {
        auto described = tools_->text_descriptions(scope_);
        std::string tools = co_await std::move(described);
        system += "\n<tools>\n" + tools + "</tools>\n\n" + std::string(text_mode_answer_format());
    }
    const PromptRenderFlags flags =
        prompt_render_flags(scope_.model ? *scope_.model : model::CustomModel(),
                            scope_.chat_context && scope_.chat_context->uses_own_model_config());
    CORVO_LOG_INFO("is_render_with_dsl {} is_render_dsl_with_one_function {}", flags.render_with_dsl,
                   flags.render_dsl_with_one_function);
    // This path leaves before the token budget is worked out, so none of the limit checks below
    // apply to it.
    if (flags.one_function()) {
        auto rendering = render_one_function(std::move(system), variables, save_user_prompt, flags.use_session_context);
        co_return co_await std::move(rendering);
    }
    // The top of the prompt must leave room below the model's limit; the user input gets what the
    // history leaves of the rest.
    const std::uint32_t prompt_max_tokens =
        static_cast<std::uint32_t>((scope_.model ? prompt_token_setting(*scope_.model) : std::nullopt).value_or(28000));
    LLMRawChatMessage system_message;
    system_message.role = "system";
    system_message.content.push_back(text_part(system));
    const auto system_tokens = static_cast<std::uint32_t>(estimate_messages_tokens({system_message}));
    // Equality is refused too, so the unsigned subtraction below leaves at least 1. With the
    // default of 28000, a system prompt of 28000 tokens fails and one of 27999 leaves 1.
    if (prompt_max_tokens <= system_tokens)
        co_return std::unexpected(TaskExecError::of(
            TaskExecError::Kind::PromptTokenExceedLimit,
            "System prompt token count " + std::to_string(system_tokens) + " exceed limit " +
                std::to_string(prompt_max_tokens)));
    values_->system_prompt = std::move(system);
    // The history receives what the system prompt left of the limit and answers with the share
    // open to the user input.
    auto budgeting = services_.history->render_token_limit(scope_, prompt_max_tokens - system_tokens);
    auto budget = co_await std::move(budgeting);
    if (!budget) co_return std::unexpected(std::move(budget.error()));
    const auto user_input_max_tokens = static_cast<std::uint32_t>(*budget);

    auto user = util::render_prompt_template(util::get_string("prompt_template_plan_v2_user_input"), variables);
    if (!user) co_return std::unexpected(TaskExecError::system(user.error().message));
    LLMRawChatMessage message;
    message.role = "user";
    message.content.push_back(text_part(std::move(*user)));
    const auto user_tokens = static_cast<std::uint32_t>(estimate_messages_tokens({message}));
    CORVO_LOG_DEBUG("[save_render_input_as_user_prompt_to_history] prompt_max_tokens: {}, total_top_prompt_token_usage: "
                    "{}, user_input_token_count: {}, user_input_max_tokens: {}",
                    prompt_max_tokens, system_tokens, user_tokens, user_input_max_tokens);
    // Only this preset model refuses a user input over its budget.
    const bool enforce_user_input_limit = scope_.model && scope_.model->model_name == "tarnel_m8" && scope_.model->is_preset;
    // Other models go on with a larger input, and the counts show up only in the debug line above.
    // An input exactly at the budget passes.
    if (enforce_user_input_limit && user_tokens > user_input_max_tokens)
        co_return std::unexpected(TaskExecError::of(
            TaskExecError::Kind::PromptTokenExceedLimit,
            "User input token count " + std::to_string(user_tokens) + " exceed limit " +
                std::to_string(user_input_max_tokens)));
    // Without saving, the render has still set the system prompt and passed the limit checks; only
    // the history stays as it was.
    if (!save_user_prompt) co_return TurnResult<void>{};
    // The sections are extracted from `message.content`, so this must come before the message is
    // moved into the list.
    UserPromptSections sections =
        extract_important_user_message_sections(user_content_of(scope_.chat_context), message.content, scope_.native);
    std::vector<LLMRawChatMessage> messages{std::move(message)};
    std::optional<UserPromptSections> kept = std::move(sections);
    auto saving = services_.history->save(scope_, std::move(messages), std::nullopt, "user_input", std::move(kept));
    co_return co_await std::move(saving);
}

// Renders system and user text as one message list, lets `split_one_function_render` divide it
// into system, optional session context and user input, and stores each part where the turns
// expect it.
asio::awaitable<TurnResult<void>> LoopPass::render_one_function(std::string system, bj::value variables,
                                                                bool save_user_prompt, bool use_session_context) {
    CORVO_LOG_INFO(" render by dsl with one function");
    // One render of every section, without a token limit.
    std::vector<LLMRawChatMessage> rendered;
    LLMRawChatMessage top;
    top.role = "system";
    top.content.push_back(text_part(std::move(system)));
    rendered.push_back(std::move(top));
    auto user = util::render_prompt_template(util::get_string("prompt_template_plan_v2_user_input"), variables);
    if (!user) co_return std::unexpected(TaskExecError::system(user.error().message));
    LLMRawChatMessage input;
    input.role = "user";
    input.content.push_back(text_part(std::move(*user)));
    rendered.push_back(std::move(input));
    // Logged before the split, which takes the list over.
    CORVO_LOG_INFO("all_prompt_message_result.messages {}", json::debug_form(rendered));
    auto split = split_one_function_render(std::move(rendered), use_session_context);
    if (!split) co_return std::unexpected(std::move(split.error()));
    std::string system_text;
    // Parts without text add nothing to the joined prompt.
    for (const auto& part : split->system.content) system_text += part.text.value_or("");
    values_->system_prompt = std::move(system_text);
    // The session prompt is written only when the split produced one; otherwise the stored value
    // is left alone.
    if (split->session_context) {
        std::string session;
        for (const auto& part : split->session_context->content) session += part.text.value_or("");
        values_->session_context_prompt = std::move(session);
    }
    if (!save_user_prompt) co_return TurnResult<void>{};
    // A split without user input is not an error. Returning here also keeps `front()` below from
    // being called on an empty list.
    if (split->user_input.empty()) {
        CORVO_LOG_WARN("[PlanServiceV2] the one-function render left no user input: nothing saved to the history");
        co_return TurnResult<void>{};
    }
    // Only the first message supplies the sections, though the whole list is saved. They are taken
    // before the list is moved into `save`.
    UserPromptSections sections = extract_important_user_message_sections(
        user_content_of(scope_.chat_context), split->user_input.front().content, scope_.native);
    std::optional<UserPromptSections> kept = std::move(sections);
    auto saving = services_.history->save(scope_, std::move(split->user_input), std::nullopt, "user_input", std::move(kept));
    co_return co_await std::move(saving);
}

// Prepares tools and prompt once, then loops over turns. It ends in three ways: a failed render, a
// fail verdict with its error, or a finish verdict.
asio::awaitable<TurnResult<void>> LoopPass::run(bool save_user_prompt) {
    // Not used by name again: it is held for its lifetime alone, which lasts until this coroutine
    // ends, on error returns as well.
    const std::shared_ptr<void> reads_held = services_.history->hold_reads();
    auto choosing = services_.tools->for_pass(scope_);
    tools_ = co_await std::move(choosing);
    // A null answer means no special set for this pass, so the shared tools serve. `tools_` must
    // be set before `render_prompt`, which asks it for descriptions in text mode.
    if (!tools_) tools_ = services_.tools;
    if (scope_.native) {
        auto defining = tools_->native_definitions(scope_);
        values_->tools = co_await std::move(defining);
        values_->function_maps = tools_->function_maps();
    }
    auto rendering = render_prompt(save_user_prompt);
    auto rendered = co_await std::move(rendering);
    if (!rendered) co_return rendered;

    // A missing or zero `max_turn` falls back to the configured default, so a model cannot set a
    // limit of no turns.
    const std::uint64_t max_turns =
        scope_.model && scope_.model->max_turn && *scope_.model->max_turn > 0 ? *scope_.model->max_turn
                                                                           : options_.default_max_turns;
    // Lives outside the loop because the verdicts depend on what has added up over the steps.
    GuidelineCounters counters;
    counters.max_turn = max_turns;
    std::uint8_t toolcall_set = standard_toolcall_set;
    // Keeps the pass's first tools, since later switches start from them and not from the set last
    // switched to.
    const std::shared_ptr<LoopTools> standard_tools = tools_;
    // Each step's report carries the system prompt's size and what it leaves of the limit.
    telemetry::PlanTokenUsageMetrics step_metrics;
    // Without a stored system prompt the metric keeps its default and the limit below is not
    // reduced by a measured size.
    if (values_->system_prompt) {
        LLMRawChatMessage system;
        system.role = "system";
        system.content.push_back(text_part(*values_->system_prompt));
        step_metrics.system_token = static_cast<std::uint64_t>(estimate_messages_tokens({system}));
    }
    const std::uint64_t prompt_limit =
        scope_.model && scope_.model->prompt_max_tokens && *scope_.model->prompt_max_tokens > 0
            ? static_cast<std::uint64_t>(*scope_.model->prompt_max_tokens)
            : 28000;
    // Stops at zero, as the unsigned difference would wrap: a limit of 28000 with 3000 system
    // tokens reports 25000, with 30000 it reports 0.
    step_metrics.token_limit = prompt_limit > step_metrics.system_token ? prompt_limit - step_metrics.system_token : 0;
    while (true) {
        telemetry::DrelmEvent step_event;
        telemetry::PlanDrelmEventParams step_payload;
        step_payload.task_id = scope_.task_id;
        if (scope_.model) step_payload.model_name = scope_.model->model_name;
        step_payload.agent_type = std::string(agent_v3::agent_type_as_str(agent_type_));
        step_payload.native_function_call = scope_.native ? "1" : "0";
        CORVO_LOG_INFO("execute_guideline iter history_plans");
        auto stepping = turn();
        TurnResult<TurnOutcome> outcome = co_await std::move(stepping);
        // Recasts the turn's outcome in the form the verdict takes. The error is moved out of
        // `outcome`, so from here on a failed outcome may only be tested, not read.
        std::expected<GuidelineStep, TaskExecError> step;
        if (outcome)
            step = GuidelineStep{outcome->should_continue, outcome->stop,
                                 static_cast<std::uint8_t>(outcome->next_toolcall_set), false};
        else
            step = std::unexpected(std::move(outcome.error()));
        const auto verdict =
            decide_guideline_step(counters, step, values_->counters.prompt_too_long.load(), toolcall_set);
        // Reported before the verdict is acted on, so the step that ends the pass is reported too,
        // with its error if there is one.
        report_guideline_step(std::move(step_event), drelm_context(), std::move(step_payload), step_metrics,
                              verdict.error);
        if (outcome)
            CORVO_LOG_INFO("[PlanServiceV2] plan step {} done, continue: {}", counters.turn_count,
                           outcome->should_continue);
        if (verdict.next == GuidelineVerdict::Next::fail) {
            // The exception goes into the history before the error is returned, as nothing runs in
            // this pass after the return. Verdicts without a kind leave no record.
            if (verdict.exception_kind) co_await services_.history->save_exception(scope_, *verdict.exception_kind);
            co_return std::unexpected(*verdict.error);
        }
        if (verdict.next == GuidelineVerdict::Next::finish) co_return TurnResult<void>{};
        // Tools are rebuilt only when the verdict names another set than the current one.
        if (verdict.toolcall_set != toolcall_set) {
            CORVO_LOG_DEBUG("{}", toolcall_set_change_line(toolcall_set, verdict.toolcall_set, tools_->tool_names()));
            auto switching = standard_tools->for_toolcall_set(scope_, verdict.toolcall_set);
            auto switched = co_await std::move(switching);
            // No tools for the requested set means a return to the standard ones, so `tools_` is
            // not left null.
            tools_ = switched ? std::move(switched) : standard_tools;
            // The definitions and function maps belong to the tools just replaced; left as they
            // were, the next native turn would offer the old set.
            if (scope_.native) {
                auto defining = tools_->native_definitions(scope_);
                values_->tools = co_await std::move(defining);
                values_->function_maps = tools_->function_maps();
            }
        }
        // Remembered so that the next verdict is compared with the set now in use.
        toolcall_set = verdict.toolcall_set;
    }
}

// ---- the guideline pass ----

ClientLoopPass::ClientLoopPass(ClientLoopServices services, ClientLoopOptions options)
    : services_(std::move(services)), options_(options) {}

// Builds the scope from the plan context with fallbacks, settles native or text calling, and runs
// one pass. The scope is moved into the pass, so it must be complete by then.
asio::awaitable<PlanResult> ClientLoopPass::execute_all_guidelines(PlanContext plan_context,
                                                                   chat::SharedChatContextEntity chat_context,
                                                                   PlanEventSender event_sender, RunHandle run_handle,
                                                                   std::optional<RetryParams> retry_params) {
    (void)run_handle;
    CORVO_LOG_DEBUG("execute_all_guidelines retry_params: {}",
                    retry_params ? "Some(RetryParams { save_user_prompt: " +
                                       std::string(retry_params->save_user_prompt ? "true" : "false") + " })"
                                 : std::string("None"));
    TurnScope scope;
    // Replaced by an empty context when absent, because the native-call query below dereferences
    // it.
    scope.agent_context = plan_context.agent_context ? plan_context.agent_context
                                                     : std::make_shared<const chat::AgentContext>();
    // The chat passed in wins over the one in the plan context.
    scope.chat_context = chat_context ? chat_context : plan_context.chat_context_entity;
    scope.model = plan_context.model_info();
    // A default model stands in for a missing one, so the dereferences of `scope.model` below
    // hold.
    if (!scope.model) scope.model = std::make_shared<const model::CustomModel>();
    scope.task_id = plan_context.task_id;
    scope.user_message_id = plan_context.user_message_id;
    if (scope.chat_context) {
        if (auto input = scope.chat_context->gen_task_context()) {
            scope.msg_id = input->message_id;
            scope.msg_ids = input->history_message_ids;
            // The plan context's id has priority; the task context only fills an empty one.
            if (scope.user_message_id.empty()) scope.user_message_id = input->user_message_id;
        }
        // Reached with an empty id when there is no task context or it carries none; the chat's
        // response message id then serves.
        if (scope.msg_id.empty()) scope.msg_id = scope.chat_context->response_message_id();
    }
    // With a model manager the answer depends on agent context, model and decoupled mode. Without
    // one the model's own extra setting decides, and a model that does not state it runs in text
    // mode.
    if (services_.model_manager) {
        const bool decoupled = scope.chat_context && scope.chat_context->is_decoupled_mode();
        auto asking = is_native_function_call_enabled(*services_.model_manager, *scope.agent_context, *scope.model,
                                                      decoupled);
        scope.native = co_await std::move(asking);
    } else {
        scope.native = model::extra_setting(*scope.model, &model::ModelExtraConfig::native_function_call).value_or(false);
    }
    CORVO_LOG_INFO("[ClientLoop] native function call: {}", scope.native);
    // A new map for each call, so tool calls of an earlier pass are not carried over.
    scope.tool_map = std::make_shared<toolcall::ToolcallMap>();
    // The local pointer keeps the pass alive while its `run` coroutine is suspended.
    auto pass = std::make_shared<LoopPass>(services_, options_, std::move(scope), std::move(event_sender));
    // A first run, which has no retry parameters, saves the user's prompt; a retry saves it only
    // when its flag says so.
    const bool save_user_prompt = !retry_params || retry_params->save_user_prompt;
    auto running = pass->run(save_user_prompt);
    co_return co_await std::move(running);
}

}  // namespace corvo::plan
