#include "domain/plan/client_loop/client_loop.hpp"
#include "domain/plan/client_loop/text_mode_step.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/log.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/model/model_switches.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "infrastructure/util/object_id.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/string_store.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>

namespace corvo::plan {

namespace bj = boost::json;
namespace asio = boost::asio;
using agent_v3::AgentType;
using framework::core::UserAction;
using framework::core::UserActionDecision;
using toolcall::ToolcallStatus;

bool no_files_edited(const EditedFilesRecord& record) {
    return std::all_of(record.begin(), record.end(), [](const auto& entry) { return entry.second.empty(); });
}

PlanValueRecord& PlanValuesV2::value_at(std::size_t index) {
    while (values.size() <= index) values.emplace_back();
    return values[index];
}

void PlanValuesV2::reset_reply() {
    values.clear();
    executed = 0;
    // The kept copies belong to the reply's calls: none of an earlier reply may run again.
    output_limit_calls.clear();
}

TurnResult<bj::value> LoopTools::continue_after_output_limit(const std::string& name, bj::value params) {
    if (!continues_after_output_limit(name))
        return std::unexpected(TaskExecError::remote(5000, "toolcall not need continue when exceed output limit"));
    return params;
}

bool needs_confirm_policy(std::string_view name) {
    if (name.starts_with("mcp_")) return true;
    static constexpr std::string_view listed[] = {"run_command", "RunCommand",       "delete_file",
                                                  "run_mcp",     "supabase_apply_migration", "ExitPlanMode",
                                                  "DeleteFile",  "AskUserQuestion",  "NotifyUser"};
    return std::find(std::begin(listed), std::end(listed), name) != std::end(listed);
}

namespace {

// The status of a call's plan item while it is handled.
enum class CallStatus { UnConfirmed, Confirmed, InProgress, Completed, Skipped, Failed, AutoRunConfigChange };

std::string_view call_status_name(CallStatus s) {
    switch (s) {
        case CallStatus::UnConfirmed: return "UnConfirmed";
        case CallStatus::Confirmed: return "Confirmed";
        case CallStatus::InProgress: return "InProgress";
        case CallStatus::Completed: return "Completed";
        case CallStatus::Skipped: return "Skipped";
        case CallStatus::Failed: return "Failed";
        case CallStatus::AutoRunConfigChange: return "AutoRunConfigChange";
    }
    return "Unknown";
}

// What a handled call reports beside its plan item.
struct CallOutcome {
    std::optional<std::string> finish_summary;
    std::size_t diagnostics_count = 0;  // the diagnostics a diagnostics call read
};

// The reply as accumulated so far.
struct Reply {
    std::string text;
    std::string reasoning;
    std::vector<StreamedToolcall> calls;
    std::optional<LLMRawExtraInfo> extra_info;
};

bj::value failed_result(std::string message) {
    bj::object r;
    r["status"] = "failed";
    r["error_message"] = std::move(message);
    r["data"] = bj::object();
    r["images"] = nullptr;
    r["is_truncated"] = nullptr;
    r["render"] = nullptr;
    r["interrupt"] = nullptr;
    return r;
}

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

std::vector<UserContentItem> user_content_of(const chat::SharedChatContextEntity& chat) {
    std::vector<UserContentItem> out;
    auto input = chat ? chat->gen_task_context() : nullptr;
    if (!input) return out;
    for (const auto& part : *input->user_query) {
        if (const auto* t = std::get_if<chat::TextPart>(&part))
            out.push_back(UserContentItem{false, t->text_content});
        else
            out.push_back(UserContentItem{true, std::string()});
    }
    return out;
}

const RE2& invoked_by_pattern() {
    static const RE2 pattern("(?s)<invoked_by>.*?</invoked_by>");
    return pattern;
}

// A record of the model stream in the form the IDE's records take (the same members).
template <class To, class From>
std::optional<To> converted(const From& from) {
    auto decoded = json::from_value<To>(json::encode(from));
    if (!decoded) {
        CORVO_LOG_WARN("[PlanServiceV2] model event not passed on: {}", decoded.error().message);
        return std::nullopt;
    }
    return std::move(*decoded);
}

bool writes_while_streaming(std::string_view name) {
    return name == "write_to_file" || name == "write_to_product_document";
}

constexpr std::string_view text_mode_format =
    "Answer with exactly one JSON object and nothing else, in this form:\n"
    "{\"toolcall\": {\"name\": \"<tool name>\", \"thought\": \"<why you call it>\", \"params\": {<the tool's "
    "parameters>}}}\n"
    "To call several tools one after another, write {\"toolcalls\": [<call>, <call>]} instead.\n";

}  // namespace

// One pass of the loop over a task: its scope, its plan values and its output channel.
class LoopPass : public std::enable_shared_from_this<LoopPass> {
public:
    LoopPass(ClientLoopServices& services, ClientLoopOptions& options, TurnScope scope, PlanEventSender sender)
        : services_(services), options_(options), scope_(std::move(scope)), sender_(std::move(sender)) {
        values_ = std::make_shared<PlanValuesV2>();
        values_->native = scope_.native;
        if (scope_.chat_context) {
            agent_type_ = scope_.chat_context->agent_type();
            agent_name_ = scope_.chat_context->agent_name();
        }
    }

    PlanValuesV2& values() { return *values_; }

    asio::awaitable<TurnResult<void>> run(bool save_user_prompt);
    asio::awaitable<TurnResult<TurnOutcome>> turn();

private:
    asio::awaitable<TurnResult<void>> render_prompt(bool save_user_prompt);
    asio::awaitable<TurnResult<std::optional<CallOutcome>>> repair_tool_params(bool is_finish);
    asio::awaitable<TurnResult<PlanItemLLMResponse>> extract_calls(bool is_finish, bool& nothing);
    template <class T>
    asio::awaitable<TurnResult<T>> repair_llm_json(std::string text, bool is_finish);
    asio::awaitable<TurnResult<std::optional<CallOutcome>>> process_call(std::size_t index, bool is_finish);
    asio::awaitable<TurnResult<CallOutcome>> handle_call(std::size_t index, ParsedToolcall call);
    asio::awaitable<TurnResult<ManualConfirmDecision>> build_manual_confirm_info(std::size_t index,
                                                                                 std::string toolcall_id,
                                                                                 std::string name);
    asio::awaitable<TurnResult<CallStatus>> wait_for_user_decision(std::size_t index, ParsedToolcall* call,
                                                                   std::string toolcall_id, std::string name);
    asio::awaitable<void> emit(PlanValueRecord record);
    asio::awaitable<void> emit_all();
    template <class Event>
    asio::awaitable<void> emit_info(Event event) {
        if (!sender_) co_return;
        chat::MessageInfo message = chat::make_message_info(std::move(event));
        co_await sender_->send_message(std::move(message));
    }
    asio::awaitable<TurnResult<TurnOutcome>> error_event(adapter::ErrorEvent event, std::size_t items_before);
    // The reply cut at the model's output limit: its calls go on when the tool allows it.
    asio::awaitable<TurnResult<TurnOutcome>> continue_after_output_limit(TaskExecError remote, std::size_t items_before);
    TurnResult<PlanItemLLMResponse> repair_cut_reply() const;
    std::string current_tool_name() const;
    // The outcome from the plan items added since `items_before`.
    TurnOutcome outcome_since(std::size_t items_before);

    ClientLoopServices& services_;
    ClientLoopOptions& options_;
    TurnScope scope_;
    PlanEventSender sender_;
    std::shared_ptr<PlanValuesV2> values_;
    AgentType agent_type_ = AgentType::builder;
    std::string agent_name_;
    Reply reply_;
    std::vector<std::optional<std::pair<std::size_t, bj::value>>> parsed_args_;  // per native call
    std::map<std::string, std::uint64_t> emitted_;
    std::vector<ParsedToolcall> calls_;  // the calls of the reply as last parsed
    std::shared_ptr<LoopTools> tools_;    // the pass's tools  // the revision the IDE last got, by record id
    bool invalid_json_hint_ = false;
};

// ---- the pass ----

asio::awaitable<TurnResult<void>> LoopPass::render_prompt(bool save_user_prompt) {
    const std::string workspace =
        scope_.agent_context && scope_.agent_context->workspace_folders && !scope_.agent_context->workspace_folders->empty()
            ? scope_.agent_context->workspace_folders->front()
            : std::string();
    bj::object vars;
    vars["workspace_path"] = workspace;
    vars["finish_tool_name"] = values_->finish_tool;
    vars["user_input"] = user_text_of(scope_.chat_context);
    const bj::value variables(std::move(vars));
    std::string system;
    for (std::string_view key : {"prompt_template_plan_v2_base_prompt", "prompt_template_plan_v2_rules"}) {
        auto rendered = util::render_prompt_template(util::get_string(key), variables);
        if (!rendered) co_return std::unexpected(TaskExecError::system(rendered.error().message));
        system += *rendered;
    }
    if (!scope_.native) {
        auto described = tools_->text_descriptions(scope_);
        std::string tools = co_await std::move(described);
        system += "\n<tools>\n" + tools + "</tools>\n\n" + std::string(text_mode_format);
    }
    values_->system_prompt = std::move(system);
    if (!save_user_prompt) co_return TurnResult<void>{};

    auto user = util::render_prompt_template(util::get_string("prompt_template_plan_v2_user_input"), variables);
    if (!user) co_return std::unexpected(TaskExecError::system(user.error().message));
    LLMRawChatMessage message;
    message.role = "user";
    message.content.push_back(text_part(std::move(*user)));
    UserPromptSections sections =
        extract_important_user_message_sections(user_content_of(scope_.chat_context), message.content, scope_.native);
    std::vector<LLMRawChatMessage> messages{std::move(message)};
    std::optional<UserPromptSections> kept = std::move(sections);
    auto saving = services_.history->save(scope_, std::move(messages), std::nullopt, "user_input", std::move(kept));
    co_return co_await std::move(saving);
}

asio::awaitable<TurnResult<void>> LoopPass::run(bool save_user_prompt) {
    auto choosing = services_.tools->for_pass(scope_);
    tools_ = co_await std::move(choosing);
    if (!tools_) tools_ = services_.tools;
    if (scope_.native) {
        auto defining = tools_->native_definitions(scope_);
        values_->tools = co_await std::move(defining);
    }
    auto rendering = render_prompt(save_user_prompt);
    auto rendered = co_await std::move(rendering);
    if (!rendered) co_return rendered;

    const std::uint64_t max_turns =
        scope_.model && scope_.model->max_turn && *scope_.model->max_turn > 0 ? *scope_.model->max_turn
                                                                           : options_.default_max_turns;
    std::uint64_t turn_count = 0;
    std::uint64_t error_count = 0;
    while (true) {
        auto stepping = turn();
        TurnResult<TurnOutcome> outcome = co_await std::move(stepping);
        if (!outcome) {
            const auto kind = outcome.error().kind;
            if (kind == TaskExecError::Kind::PromptTooLong) {
                ++error_count;
                if (values_->counters.prompt_too_long.load() <= 2) {
                    CORVO_LOG_INFO("retry prompt too long");
                    continue;
                }
                CORVO_LOG_ERROR("prompt too long error again, stop plan");
                co_return std::unexpected(TaskExecError::of(TaskExecError::Kind::PromptTokenExceedLimit, "prompt too long"));
            }
            if (kind == TaskExecError::Kind::LLMInvalidJSONError && ++error_count < 6) continue;
            co_return std::unexpected(std::move(outcome.error()));
        }
        CORVO_LOG_INFO("[PlanServiceV2] plan step {} done, continue: {}", turn_count + 1, outcome->should_continue);
        if (!outcome->should_continue || outcome->stop) co_return TurnResult<void>{};
        ++turn_count;
        if (turn_count >= max_turns) co_return std::unexpected(TaskExecError::of(TaskExecError::Kind::ExceedTurnsLimit));
    }
}

// ---- one model turn ----

asio::awaitable<TurnResult<TurnOutcome>> LoopPass::turn() {
    values_->reset_reply();
    reply_ = Reply();
    parsed_args_.clear();
    auto loading = services_.history->load(scope_);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    std::vector<LLMRawChatMessage> messages = std::move(*loaded);
    values_->counters.history_tokens = estimate_messages_tokens(messages);

    if (values_->system_prompt) {
        LLMRawChatMessage system;
        system.role = "system";
        system.content.push_back(text_part(*values_->system_prompt));
        messages.insert(messages.begin(), std::move(system));
    }
    for (auto& m : messages)
        for (auto& p : m.content) p.cache_control.reset();
    if (!messages.empty()) {
        auto& first = messages.front().content;
        const std::size_t marks = std::min<std::size_t>(first.size(), scope_.native ? 2 : 3);
        for (std::size_t i = first.size() - marks; i < first.size(); ++i) first[i].cache_control = history_v2::LLMCacheControl{};
        if (!messages.back().content.empty()) messages.back().content.back().cache_control = history_v2::LLMCacheControl{};
    }

    // The final input of the turn: a reminder of the answer form in text mode.
    std::string final_input = scope_.native ? std::string() : std::string(text_mode_format);
    if (!final_input.empty()) {
        // An empty history, or a last message without parts, gets the input as its own message.
        if (scope_.native || messages.empty() || messages.back().content.empty() || messages.back().role != "user") {
            LLMRawChatMessage input;
            input.role = "user";
            input.content.push_back(text_part(std::move(final_input)));
            messages.push_back(std::move(input));
        } else {
            messages.back().content.push_back(text_part(std::move(final_input)));
        }
    }
    values_->counters.prompt_tokens_estimate = estimate_messages_tokens(messages);
    const std::size_t items_before = values_->plan_items.size();
    if (services_.model_manager && scope_.model && scope_.agent_context) {
        auto asking = is_invalid_json_hint_enabled(*services_.model_manager, *scope_.agent_context, *scope_.model);
        invalid_json_hint_ = co_await std::move(asking);
    }

    model::LlmRawChatArgs args;
    args.messages = std::move(messages);
    if (scope_.native && values_->tools && !values_->tools->empty()) args.tools = values_->tools;
    args.user_message_id = scope_.msg_id;
    args.function = request_scene_of_agent_type(agent_type_);
    args.usage = model::LLMCallFrom::plan;
    args.request_type = request_type_of(request_category_of_agent_type(agent_type_));
    args.user_input = user_text_of(scope_.chat_context);
    args.agent_type = agent_type_;
    if (scope_.chat_context) args.token = scope_.chat_context->child_cancellation_token();
    const model::CustomModel model = scope_.model ? *scope_.model : model::CustomModel();
    const chat::AgentContext context = scope_.agent_context ? *scope_.agent_context : chat::AgentContext();
    auto calling = services_.models->llm_raw_chat(context, model, std::move(args));
    auto opened = co_await std::move(calling);
    if (!opened) co_return std::unexpected(TaskExecError::model(std::move(opened.error())));
    adapter::LLMEventStream stream = std::move(*opened);

    bool first_output = true;
    while (true) {
        std::optional<adapter::LLMStreamItem> item;
        if (model.is_preset) {
            auto reading = stream->next();
            auto waited = co_await base::within(options_.preset_read_timeout, std::move(reading));
            if (!waited) co_return std::unexpected(TaskExecError::remote(993, "stream timeout"));
            item = std::move(*waited);
        } else {
            item = co_await stream->next();
        }
        if (!item) co_return std::unexpected(TaskExecError::remote(992, "model not respond with done event"));
        if (!*item) {
            model::ModelCallError error = model::ModelCallError::of(model::ModelCallError::Kind::system,
                                                                    item->error().message);
            co_return std::unexpected(TaskExecError::model(std::move(error)));
        }
        adapter::LLMStreamEvent& event = **item;
        if (auto* output = std::get_if<adapter::OutputEvent>(&event)) {
            if (first_output) {
                first_output = false;
                CORVO_LOG_INFO("first token flushed");
                if (scope_.chat_context) co_await scope_.chat_context->wait_snapshot_handle();
                CORVO_LOG_INFO("snapshot finished");
            }
            reply_.text += output->response;
            if (reply_.text.find("<invoked_by>") != std::string::npos)
                RE2::Replace(&reply_.text, invoked_by_pattern(), "");
            if (output->reasoning_content) reply_.reasoning += *output->reasoning_content;
            if (output->tool_calls) merge_tool_call_deltas(reply_.calls, *output->tool_calls);
            auto repairing = repair_tool_params(false);
            auto repaired = co_await std::move(repairing);
            if (repaired && *repaired && (*repaired)->finish_summary)
                CORVO_LOG_DEBUG("general finish with summary in output: {}", *(*repaired)->finish_summary);
            continue;
        }
        if (auto* usage = std::get_if<adapter::TokenUsageEvent>(&event)) {
            if (scope_.chat_context) {
                if (auto stored = converted<chat_turn::TokenUsageEvent>(*usage))
                    co_await scope_.chat_context->token_usage(std::move(*stored));
            }
            values_->counters.prompt_tokens = usage->prompt_tokens;
            values_->counters.completion_tokens = usage->completion_tokens;
            values_->counters.reasoning_tokens = usage->reasoning_tokens.value_or(0);
            values_->counters.cache_read_input_tokens = usage->cache_read_input_tokens.value_or(0);
            values_->counters.cache_creation_input_tokens = usage->cache_creation_input_tokens.value_or(0);
            continue;
        }
        if (auto* queued = std::get_if<adapter::RequestWaitInQueueEvent>(&event)) {
            CORVO_LOG_INFO("RequestWaitInQueue: {}", json::debug_form(*queued));
            if (auto message = converted<chat::RequestWaitInQueueEvent>(*queued)) co_await emit_info(std::move(*message));
            continue;
        }
        if (auto* fee = std::get_if<adapter::FeeUsageEvent>(&event)) {
            CORVO_LOG_INFO("FeeUsage: {}", json::debug_form(*fee));
            if (auto message = converted<chat::FeeUsageEvent>(*fee)) co_await emit_info(std::move(*message));
            continue;
        }
        if (auto* notice = std::get_if<adapter::NotifyUsageEvent>(&event)) {
            CORVO_LOG_INFO("NotifyUsage: {}", json::debug_form(*notice));
            if (auto message = converted<chat::NotifyUsageEvent>(*notice)) co_await emit_info(std::move(*message));
            continue;
        }
        if (auto* begin = std::get_if<adapter::QueueBeginEvent>(&event)) {
            CORVO_LOG_INFO("QueueBegin: {}", json::debug_form(*begin));
            chat::RequestWaitInQueueEvent queue;
            queue.queue_id = begin->queue_id;
            queue.queue_type = begin->queue_type;
            queue.is_async = begin->is_async;
            queue.contact_type = begin->contact_type;
            queue.queue_status = chat::QueueStatus::begin;
            co_await emit_info(std::move(queue));
            continue;
        }
        if (auto* end = std::get_if<adapter::QueueEndEvent>(&event)) {
            CORVO_LOG_INFO("QueueEnd: {}", json::debug_form(*end));
            chat::RequestWaitInQueueEvent queue;
            queue.queue_id = end->queue_id;
            queue.contact_type = end->contact_type;
            queue.queue_status = chat::QueueStatus::end;
            co_await emit_info(std::move(queue));
            continue;
        }
        if (auto* extra = std::get_if<adapter::ExtraInfoEvent>(&event)) {
            LLMRawExtraInfo info;
            info.model = extra->model;
            info.version = extra->version;
            info.content = extra->content;
            info.input_token = extra->input_token;
            info.expire_time = extra->expire_time.value_or(0);
            info.context_reset = extra->context_reset;
            reply_.extra_info = std::move(info);
            continue;
        }
        if (auto* error = std::get_if<adapter::ErrorEvent>(&event)) {
            adapter::ErrorEvent copy = std::move(*error);
            auto handling = error_event(std::move(copy), items_before);
            co_return co_await std::move(handling);
        }
        if (std::holds_alternative<adapter::DoneEvent>(event)) break;
    }

    // The done handling.
    if (!scope_.native && reply_.text.empty())
        co_return std::unexpected(TaskExecError::remote(991, "model respond with empty content"));
    auto finishing = repair_tool_params(true);
    auto finished = co_await std::move(finishing);
    if (!finished) {
        CORVO_LOG_ERROR("failed to handle plan response: {}", task::debug_text(finished.error()));
        co_return std::unexpected(std::move(finished.error()));
    }
    TurnOutcome outcome = outcome_since(items_before);
    if (*finished && (*finished)->finish_summary) {
        outcome.finish_summary = (*finished)->finish_summary;
        CORVO_LOG_DEBUG("general finish with summary in done: {}", *outcome.finish_summary);
    }
    co_return outcome;
}

asio::awaitable<TurnResult<TurnOutcome>> LoopPass::error_event(adapter::ErrorEvent event, std::size_t items_before) {
    if (event.code == 4026) {
        CORVO_LOG_INFO("prompt too long error: {}, try to compress history", event.message);
        ++values_->counters.prompt_too_long;
        auto compressing = services_.history->compress(scope_);
        auto compressed = co_await std::move(compressing);
        if (!compressed) co_return std::unexpected(std::move(compressed.error()));
        if (*compressed) co_return std::unexpected(TaskExecError::of(TaskExecError::Kind::PromptTooLong, event.message));
        ++values_->counters.prompt_too_long_compress_failed;
        CORVO_LOG_ERROR("failed to compress history messages");
        co_return std::unexpected(TaskExecError::of(TaskExecError::Kind::PromptTokenExceedLimit, event.message));
    }
    CORVO_LOG_INFO("enter error_handler");
    TaskExecError remote = TaskExecError::remote(event.code, std::move(event.message), std::move(event.extra),
                                                 std::move(event.model_call_chain));
    if (event.code != 987) co_return std::unexpected(std::move(remote));
    auto continuing = continue_after_output_limit(std::move(remote), items_before);
    co_return co_await std::move(continuing);
}

std::string LoopPass::current_tool_name() const {
    if (values_->executed < values_->values.size() && !values_->values[values_->executed].tool_name.empty())
        return values_->values[values_->executed].tool_name;
    if (values_->executed < calls_.size()) return calls_[values_->executed].name;
    return std::string();
}

TurnResult<PlanItemLLMResponse> LoopPass::repair_cut_reply() const {
    if (!scope_.native) {
        auto read = read_model_json_locally<PlanItemLLMResponse>(reply_.text);
        if (!read) return std::unexpected(TaskExecError::of(TaskExecError::Kind::LLMInvalidJSONError, read.error().text));
        return std::move(*read);
    }
    PlanItemLLMResponse response;
    if (reply_.calls.empty()) return response;
    std::vector<ParsedToolcall> calls;
    for (std::size_t i = 0; i < reply_.calls.size(); ++i) {
        bj::value params = bj::object();
        if (!reply_.calls[i].arguments.empty()) {
            auto read = read_model_json_locally<bj::value>(reply_.calls[i].arguments);
            if (!read)
                return std::unexpected(TaskExecError::of(TaskExecError::Kind::LLMInvalidJSONError, read.error().text));
            params = std::move(*read);
        }
        calls.push_back(map_native_call(reply_.calls[i].name, std::move(params), i == 0 ? reply_.text : std::string(),
                                        values_->function_maps));
    }
    response.toolcalls = std::move(calls);
    return response;
}

asio::awaitable<TurnResult<TurnOutcome>> LoopPass::continue_after_output_limit(TaskExecError remote,
                                                                               std::size_t items_before) {
    CORVO_LOG_INFO("enter handle_exceed_output_limit_response");
    // Only a call the model was writing with a tool that takes a cut call goes on.
    const std::string current = current_tool_name();
    if (current.empty() || !tools_->continues_after_output_limit(current)) co_return std::unexpected(std::move(remote));

    auto repaired = repair_cut_reply();
    std::vector<ParsedToolcall> collected;
    if (!repaired) {
        CORVO_LOG_ERROR("plan repair json error: {}, is finish: false, user_message_id: {}, task_id: {}",
                        task::display_text(repaired.error()), scope_.user_message_id, scope_.task_id);
    } else if (repaired->toolcalls || repaired->toolcall) {
        collected = response_calls(std::move(*repaired));
    }
    if (collected.empty()) {
        if (auto kept = values_->output_limit_calls.find(values_->executed); kept != values_->output_limit_calls.end()) {
            collected = calls_;
            collected.resize(values_->executed + 1);
            collected[values_->executed] = kept->second;
        }
    }

    calls_ = std::move(collected);
    for (std::size_t i = values_->executed; i < calls_.size(); ++i) {
        ParsedToolcall& call = calls_[i];
        if (tools_->continues_after_output_limit(call.name)) {
            auto continued = tools_->continue_after_output_limit(call.name, call.params);
            if (continued)
                call.params = std::move(*continued);
            else
                CORVO_LOG_ERROR("handle_continue_on_output_limit error: {}", task::display_text(continued.error()));
        }
        auto processing = process_call(i, true);
        auto processed = co_await std::move(processing);
        if (!processed) co_return std::unexpected(std::move(processed.error()));
    }
    co_await emit_all();
    co_return outcome_since(items_before);
}

TurnOutcome LoopPass::outcome_since(std::size_t items_before) {
    std::string names;
    for (std::size_t i = items_before; i < values_->plan_items.size(); ++i) {
        if (!names.empty()) names += "|";
        names += values_->plan_items[i].tool_name;
    }
    values_->analytics["toolcall_count"] = std::to_string(values_->plan_items.size() - items_before);
    values_->analytics["toolcall_names"] = names;
    bool not_finished = true;
    if (values_->plan_items.size() > items_before) {
        const auto& last = values_->plan_items.back();
        if (is_finishing_tool_name(last.tool_name) && last.agent_type.value_or(AgentType::builder) == agent_type_)
            not_finished = false;
    }
    TurnOutcome outcome;
    outcome.should_continue = not_finished;
    return outcome;
}

// ---- the reply's calls ----

template <class T>
asio::awaitable<TurnResult<T>> LoopPass::repair_llm_json(std::string text, bool is_finish) {
    // The scope of a model repair is built only for a complete reply that does not read locally.
    auto local = read_model_json_locally<T>(text);
    if (local) co_return std::move(*local);
    if (!is_finish) co_return std::unexpected(TaskExecError::of(TaskExecError::Kind::LLMInvalidJSONError, local.error().text));
    ModelRepairScope repair;
    repair.models = services_.models;
    if (scope_.model) repair.model = *scope_.model;
    if (scope_.agent_context) repair.context = *scope_.agent_context;
    repair.agent_type = agent_type_;
    repair.user_message_id = scope_.msg_id;
    if (scope_.chat_context) repair.token = scope_.chat_context->child_cancellation_token();
    repair.timeout = options_.repair_timeout;
    auto reading = read_model_json<T>(std::move(repair), std::move(text), is_finish);
    co_return co_await std::move(reading);
}

asio::awaitable<TurnResult<PlanItemLLMResponse>> LoopPass::extract_calls(bool is_finish, bool& nothing) {
    nothing = false;
    if (!scope_.native) {
        if (reply_.text.empty()) {
            nothing = true;
            co_return PlanItemLLMResponse();
        }
        auto reading = repair_llm_json<PlanItemLLMResponse>(reply_.text, is_finish);
        co_return co_await std::move(reading);
    }
    if (reply_.calls.empty()) co_return plain_answer_response(reply_.text, is_finish, values_->finish_tool);
    std::vector<ParsedToolcall> calls;
    const std::vector<StreamedToolcall>& snapshot = reply_.calls;
    if (parsed_args_.size() < snapshot.size()) parsed_args_.resize(snapshot.size());
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        bj::value params = bj::object();
        const std::string& arguments = snapshot[i].arguments;
        auto& cached = parsed_args_[i];
        // Arguments only grow: the same length is the same text, read before.
        if (cached && cached->first == arguments.size()) {
            params = cached->second;
        } else if (!is_finish && i + 1 == snapshot.size() && !writes_while_streaming(snapshot[i].name)) {
            // The call still being written runs only once complete; only the tools that write while
            // their arguments stream need its partial parameters.
        } else if (!arguments.empty()) {
            auto reading = repair_llm_json<bj::value>(arguments, is_finish);
            auto read = co_await std::move(reading);
            if (!read) co_return std::unexpected(std::move(read.error()));
            params = std::move(*read);
            cached.emplace(arguments.size(), params);
        }
        calls.push_back(map_native_call(snapshot[i].name, std::move(params), i == 0 ? reply_.text : std::string(),
                                        values_->function_maps));
    }
    PlanItemLLMResponse response;
    response.toolcalls = std::move(calls);
    co_return response;
}

asio::awaitable<TurnResult<std::optional<CallOutcome>>> LoopPass::repair_tool_params(bool is_finish) {
    values_->value_at(0).reasoning = reply_.reasoning;
    bool nothing = false;
    auto extracting = extract_calls(is_finish, nothing);
    TurnResult<PlanItemLLMResponse> extracted = co_await std::move(extracting);
    if (nothing) {
        co_await emit_all();
        co_return std::optional<CallOutcome>();
    }
    if (!extracted && extracted.error().kind == TaskExecError::Kind::LLMInvalidJSONShouldFixError && is_finish &&
        invalid_json_hint_) {
        bj::object params;
        params["intent"] = "FixJsonNextRound";
        params["content"] = extracted.error().message;
        PlanItemLLMResponse hint;
        hint.toolcall = ParsedToolcall{"unknown", "", std::move(params)};
        extracted = std::move(hint);
    }
    if (!extracted) {
        if (!is_finish) co_return std::unexpected(std::move(extracted.error()));
        CORVO_LOG_ERROR("plan repair json error: {}, is finish: true, user_message_id: {}, task_id: {}",
                        task::display_text(extracted.error()), scope_.user_message_id, scope_.task_id);
        if (values_->executed < values_->values.size())
        {
            auto& current = values_->values[values_->executed];
            current.result = failed_result(task::display_text(extracted.error()));
            ++current.revision;
        }
        co_await emit_all();
        co_return std::unexpected(std::move(extracted.error()));
    }
    PlanItemLLMResponse response = std::move(*extracted);
    if (is_finish) response.assistant = agent_name_;
    const bool single = !response.toolcalls && response.toolcall;
    std::vector<ParsedToolcall> calls = response_calls(std::move(response));
    bool finishing = false;
    if (single) {
        const std::string& written = calls.front().name;
        const std::string name =
            tools_->resolve(written).value_or(written == values_->finish_tool ? written : "unknown");
        finishing = is_finishing_tool_name(name);
    }
    const bool builder_agent = agent_type_ == AgentType::builder || agent_type_ == AgentType::builder_with_mcp;
    if (finishing && is_finish && !values_->lint_fix_done && !no_files_edited(values_->edited_files) && builder_agent) {
        CORVO_LOG_INFO(
            "[PlanServiceV2] Task is finished but we need to get diagnostics since there are some files edited, "
            "files: {}",
            values_->edited_files.size());
        bj::array requests;
        for (const auto& [path, ranges] : values_->edited_files)
            for (const auto& r : ranges) {
                bj::object range;
                range["startLineNumber"] = r.start_line + 1;
                range["startColumn"] = r.start_character + 1;
                range["endLineNumber"] = r.end_line + 1;
                range["endColumn"] = r.end_character + 1;
                bj::object one;
                one["uri"] = path;
                one["range"] = std::move(range);
                requests.push_back(std::move(one));
            }
        if (!requests.empty()) {
            calls.push_back(ParsedToolcall{"special_get_diagnostics_after_finish", "", std::move(requests)});
            values_->lint_fix_done = true;
        }
    }
    std::optional<CallOutcome> kept;
    calls_ = std::move(calls);
    for (std::size_t i = values_->executed; i < calls_.size(); ++i) {
        if (tools_->continues_after_output_limit(calls_[i].name)) values_->output_limit_calls[i] = calls_[i];
        auto processing = process_call(i, is_finish);
        auto processed = co_await std::move(processing);
        if (!processed) co_return std::unexpected(std::move(processed.error()));
        if (*processed && (*processed)->finish_summary) kept = std::move(*processed);
    }
    co_await emit_all();
    co_return kept;
}

asio::awaitable<TurnResult<std::optional<CallOutcome>>> LoopPass::process_call(std::size_t index, bool is_finish) {
    const std::vector<ParsedToolcall>& calls = calls_;
    if (index >= calls.size())
        co_return std::unexpected(TaskExecError::system("tool call index " + std::to_string(index) + " past the " +
                                                        std::to_string(calls.size()) + " calls of the reply"));
    const ParsedToolcall& parsed = calls[index];
    const auto resolved = tools_->resolve(parsed.name);
    const std::string& name = resolved ? *resolved : parsed.name;
    const bool complete = index + 1 < calls.size() || is_finish;

    // The call's value record; only what changed is written.
    PlanValueRecord& value = values_->value_at(index);
    if (value.id.empty()) value.id = util::new_object_id();
    if (!value.plan_item) {
        chat::MessagePlanItem item;
        item.id = value.id;
        item.agent_run_id = scope_.task_id;
        item.tool_call_info.id = value.id;
        value.plan_item = std::move(item);
        ++value.revision;
    }
    auto& shown = value.plan_item->tool_call_info;
    if (value.thought != parsed.thought) {
        value.thought = parsed.thought;
        value.plan_item->thought = parsed.thought;
        ++value.revision;
    }
    if (value.tool_name != name) {
        value.tool_name = name;
        shown.name = name;
        ++value.revision;
    }
    if (value.params != parsed.params) {
        value.params = parsed.params;
        shown.params = parsed.params;
        ++value.revision;
    }
    if (value.plan_item->reasoning_content != value.reasoning) {
        value.plan_item->reasoning_content = value.reasoning;
        ++value.revision;
    }
    if (!value.result.is_object() || !value.result.get_object().empty()) value.result = bj::object();
    if (!complete || index != values_->executed) co_return std::optional<CallOutcome>();
    ParsedToolcall call = parsed;
    call.name = name;

    DuplicateGuardSettings guard;
    if (scope_.model && scope_.model->extra_config) {
        guard.configured = true;
        guard.max_duplicated_tool_calls = scope_.model->extra_config->max_duplicated_tool_calls;
        guard.stop = scope_.model->extra_config->stop_duplicated_tool_calls.value_or(false);
        guard.reminder = scope_.model->extra_config->enable_duplicated_tool_calls_reminder.value_or(false);
    }
    const DuplicateGuardVerdict verdict = check_duplicate_calls(guard, values_->dispatched, call.name, call.params);
    if (verdict.stop_threshold)
        co_return std::unexpected(TaskExecError::stop_dup_tool_call(*verdict.stop_threshold));

    auto handling = handle_call(index, call);
    auto handled = co_await std::move(handling);
    if (!handled) {
        CORVO_LOG_ERROR("Dispatch tool failed: {}", task::display_text(handled.error()));
        PlanValueRecord& failed = values_->value_at(index);
        failed.result = failed_result(task::display_text(handled.error()));
        ++failed.revision;
        if (failed.plan_item) failed.plan_item->tool_call_info.result = failed.result;
        co_return std::optional<CallOutcome>();
    }
    if (call.name == "special_get_diagnostics_after_finish" && handled->diagnostics_count == 0)
        co_return std::optional<CallOutcome>(std::move(*handled));
    values_->dispatched.push_back(DispatchedCall{call.name, call.params});
    ++values_->executed;

    ToolResultInput input;
    input.native = scope_.native;
    input.invoked_by = agent_name_;
    input.thought = call.thought;
    input.tool_name = call.name;
    input.params = call.params;
    if (scope_.native && index < reply_.calls.size()) input.native_id = normalize_tool_call_id(reply_.calls[index].id);
    input.extra_info = reply_.extra_info;
    if (!values_->executed_calls.empty()) input.executed.push_back(values_->executed_calls.back());
    ToolResultMessages built = build_tools_result_v2(std::move(input));
    if (verdict.reminder && !built.messages.empty()) built.messages.back().content.push_back(text_part(*verdict.reminder));
    std::optional<std::uint64_t> budget;
    if (scope_.model && scope_.model->extra_config) budget = scope_.model->extra_config->v2_max_toolcall_chars;
    truncate_mcp_result_message(call.name, built.messages, budget);
    auto saving = services_.history->save(scope_, std::move(built.messages), std::move(built.text), call.name,
                                          std::nullopt);
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return std::optional<CallOutcome>(std::move(*handled));
}

asio::awaitable<TurnResult<CallOutcome>> LoopPass::handle_call(std::size_t index, ParsedToolcall call) {
    const std::string name = call.name;
    const auto started = std::chrono::steady_clock::now();
    CORVO_LOG_DEBUG("[PlanServiceV2] tool call: {}", json::debug_form(call));
    const std::string toolcall_id = values_->value_at(index).id;
    CallStatus status = needs_confirm_policy(name) ? CallStatus::UnConfirmed : CallStatus::InProgress;
    if (status == CallStatus::UnConfirmed) {
        auto building = build_manual_confirm_info(index, toolcall_id, name);
        auto decided = co_await std::move(building);
        if (!decided) co_return std::unexpected(std::move(decided.error()));
        if (decided->need_manual_confirm) {
            auto waiting = wait_for_user_decision(index, &call, toolcall_id, name);
            auto answered = co_await std::move(waiting);
            if (!answered) co_return std::unexpected(std::move(answered.error()));
            status = *answered;
        } else {
            status = CallStatus::Confirmed;
        }
    }

    ToolRun run;
    if (status == CallStatus::Skipped) {
        auto skipping = tools_->skip(scope_, toolcall_id, name, call.params);
        run = co_await std::move(skipping);
    } else if (status == CallStatus::Confirmed || status == CallStatus::InProgress) {
        if (name == "agent_finish") {
            if (!call.params.is_object())
                co_return std::unexpected(TaskExecError::system("agent_finish parameters are not a JSON object"));
            auto& params = call.params.as_object();
            params["agent_id"] = scope_.chat_context && scope_.chat_context->agent_provider()
                                     ? scope_.chat_context->agent_provider()->agent_id()
                                     : std::string();
            bj::array histories;
            for (std::size_t i = values_->agent_start; i < values_->executed_calls.size(); ++i) {
                const auto& e = values_->executed_calls[i];
                bj::object h;
                h["tool_call_id"] = e.tool_call_id;
                h["tool_name"] = e.tool_name;
                h["params"] = e.params;
                h["formatted_result"] = e.formatted_result ? bj::value(*e.formatted_result) : bj::value(nullptr);
                histories.push_back(std::move(h));
            }
            params["agent_toolcall_histories"] = std::move(histories);
        }
        if (name == "finish" && !tools_->resolve("finish")) {
            // The run's finish tool when the turn's tools hold none: the call ends the run.
            run.toolcall_id = toolcall_id;
            run.name = name;
            run.status = ToolcallStatus::success;
            run.params = call.params;
            bj::object data;
            const auto* o = call.params.if_object();
            const auto* s = o ? o->if_contains("summary") : nullptr;
            data["summary"] = s && s->is_string() ? *s : bj::value("");
            bj::object result;
            result["status"] = "success";
            result["error_message"] = "";
            result["data"] = std::move(data);
            run.result = std::move(result);
        } else {
            auto running = tools_->run(scope_, toolcall_id, name, call.params, call.thought);
            run = co_await std::move(running);
        }
    } else {
        std::string text = "plan tool call invalid status: " + std::string(call_status_name(status)) +
                           ", toolcall_name: " + name + ", user_message_id: " + scope_.user_message_id +
                           ", task_id: " + scope_.task_id;
        CORVO_LOG_ERROR("{}", text);
        co_return std::unexpected(TaskExecError::system(std::move(text)));
    }

    CallOutcome outcome;
    if (name == "finish" || name == "response_to_user") {
        const auto* r = run.result.if_object();
        const auto* data = r ? r->if_contains("data") : nullptr;
        const auto* d = data ? data->if_object() : nullptr;
        const auto* s = d ? d->if_contains("summary") : nullptr;
        outcome.finish_summary = s && s->is_string() ? std::string(s->get_string()) : std::string();
    }
    std::string recorded_name = name;
    bool rewritten = false;
    if (name == "special_get_diagnostics_after_finish" && run.status == ToolcallStatus::success) {
        const auto* r = run.result.if_object();
        const auto* data = r ? r->if_contains("data") : nullptr;
        const bj::array* list = data ? data->if_array() : nullptr;
        outcome.diagnostics_count = list ? list->size() : 0;
        if (outcome.diagnostics_count == 0) {
            // Nothing to fix: the call becomes the finish it follows.
            bj::object summary;
            summary["summary"] = call.thought;
            bj::object result;
            result["status"] = "success";
            result["error_message"] = "";
            result["data"] = summary;
            result["render"] = nullptr;
            result["is_truncated"] = nullptr;
            run.params = std::move(summary);
            run.result = std::move(result);
            recorded_name = "finish";
            rewritten = true;
        }
    }
    if (run.status == ToolcallStatus::failed)
        CORVO_LOG_WARN("Dispatch toolcall failed for name {}, id {}: {}", name, toolcall_id, run.error_message);
    if (run.status == ToolcallStatus::success &&
        (name == "write_to_file" || name == "edit_file_update" || name == "edit_file_update_fc" ||
         name == "edit_file_search_replace" || name == "edit_file_fast_apply")) {
        const auto* o = call.params.if_object();
        const auto* path = o ? o->if_contains("file_path") : nullptr;
        if (path && path->is_string()) values_->edited_files[std::string(path->get_string())].push_back(EditedRange{});
    }

    ExecutedToolcall executed;
    executed.tool_call_id = run.toolcall_id;
    executed.tool_name = name;
    executed.plan_value_id = toolcall_id;
    executed.status = run.status;
    executed.error_message = run.error_message;
    executed.formatted_result = run.formatted;
    executed.params = call.params;
    values_->executed_calls.push_back(std::move(executed));

    PlanValueRecord& value = values_->value_at(index);
    if (!value.plan_item)
        co_return std::unexpected(TaskExecError::system("the value record of call " + std::to_string(index) +
                                                        " holds no plan item"));
    auto& item = *value.plan_item;
    if (item.confirm_info) {
        chat::MessageConfirmInfo kept;
        kept.confirm_status = status == CallStatus::Skipped ? "skipped" : "confirmed";
        kept.auto_confirm = false;
        kept.sandbox_status = item.confirm_info->sandbox_status;
        kept.sandbox_recovery_type = item.confirm_info->sandbox_recovery_type;
        kept.sandbox_config_command = item.confirm_info->sandbox_config_command;
        kept.now_run_mode = item.confirm_info->now_run_mode;
        item.confirm_info = std::move(kept);
    }
    if (!run.toolcall_id.empty()) item.tool_call_info.id = run.toolcall_id;
    if (status != CallStatus::Skipped) item.tool_call_info.params = run.params.is_null() ? call.params : run.params;
    item.tool_call_info.result = run.result;
    if (rewritten) item.tool_call_info.name = recorded_name;
    value.result = run.result;
    ++value.revision;
    values_->plan_items.push_back(PlanItemEntry{recorded_name, agent_type_});
    CORVO_LOG_INFO("[PlanServiceV2] toolcall_name_and_params_changed: {}", rewritten);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    CORVO_LOG_INFO("plan tool call finish cost: {}ms, toolcall_name: {}, status: {}, user_message_id: {}, task_id: {}",
                   elapsed, name, toolcall::toolcall_status_text(run.status), scope_.user_message_id, scope_.task_id);
    co_return outcome;
}

asio::awaitable<TurnResult<ManualConfirmDecision>> LoopPass::build_manual_confirm_info(std::size_t index,
                                                                                       std::string toolcall_id,
                                                                                       std::string name) {
    PlanValueRecord& value = values_->value_at(index);
    if (!value.plan_item)
        co_return std::unexpected(TaskExecError::system("the value record of call " + std::to_string(index) +
                                                        " holds no plan item"));
    bj::value params = value.plan_item->tool_call_info.params;
    const bool allow_unsafe = false;
    auto asking = services_.confirmation->need_manual_confirm(std::move(params), std::nullopt, scope_, toolcall_id,
                                                              name, allow_unsafe);
    ManualConfirmDecision decision = co_await std::move(asking);
    CORVO_LOG_INFO("[PlanServiceV2] need manual confirm info: need_manual_confirm: {}, manual_confirm_reason: {}",
                   decision.need_manual_confirm, decision.manual_confirm_reason.value_or("None"));
    PlanValueRecord& again = values_->value_at(index);
    if (!again.plan_item)
        co_return std::unexpected(TaskExecError::system("the value record of call " + std::to_string(index) +
                                                        " holds no plan item"));
    chat::MessageConfirmInfo info = decision.fields;
    info.confirm_status = decision.need_manual_confirm ? "unconfirmed" : "confirmed";
    info.auto_confirm = false;
    again.plan_item->confirm_info = std::move(info);
    ++again.revision;
    PlanValueRecord copy = again;
    co_await emit(std::move(copy));
    co_return decision;
}

asio::awaitable<TurnResult<CallStatus>> LoopPass::wait_for_user_decision(std::size_t index, ParsedToolcall* call,
                                                                         std::string toolcall_id, std::string name) {
    while (true) {
        auto receiving = services_.confirmation->next_decision(scope_, toolcall_id);
        TurnResult<UserAction> action = co_await std::move(receiving);
        if (!action) co_return std::unexpected(std::move(action.error()));
        if (action->payload) {
            if (const auto* modified = std::get_if<framework::core::ToolModifyParams>(&*action->payload)) {
                call->params = modified->params;
                PlanValueRecord& value = values_->value_at(index);
                if (!value.plan_item)
                    co_return std::unexpected(TaskExecError::system("the value record of call " +
                                                                    std::to_string(index) + " holds no plan item"));
                value.plan_item->tool_call_info.params = modified->params;
                value.params = modified->params;
                ++value.revision;
            }
        }
        if (action->by_config_change.value_or(false)) {
            auto building = build_manual_confirm_info(index, toolcall_id, name);
            auto decided = co_await std::move(building);
            if (!decided) co_return std::unexpected(std::move(decided.error()));
            if (!decided->need_manual_confirm) co_return CallStatus::Confirmed;
            continue;
        }
        co_return action->decision == UserActionDecision::Reject ? CallStatus::Skipped : CallStatus::Confirmed;
    }
}

asio::awaitable<void> LoopPass::emit(PlanValueRecord record) {
    if (!sender_ || !record.plan_item) co_return;
    if (record.tool_name == "special_get_diagnostics_after_finish") co_return;
    chat::MessageInfo message = chat::make_message_info(std::move(*record.plan_item));
    message.id = record.id;
    emitted_[record.id] = record.revision;
    co_await sender_->send_message(std::move(message));
}

asio::awaitable<void> LoopPass::emit_all() {
    if (!sender_) co_return;
    // An item the IDE already holds in this form is not sent again.
    for (std::size_t i = 0; i < values_->values.size(); ++i) {
        const PlanValueRecord& record = values_->values[i];
        if (!record.plan_item) continue;
        if (auto it = emitted_.find(record.id); it != emitted_.end() && it->second == record.revision) continue;
        PlanValueRecord copy = record;
        co_await emit(std::move(copy));
    }
}

// ---- the guideline pass ----

ClientLoopPass::ClientLoopPass(ClientLoopServices services, ClientLoopOptions options)
    : services_(std::move(services)), options_(options) {}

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
    scope.agent_context = plan_context.agent_context ? plan_context.agent_context
                                                     : std::make_shared<const chat::AgentContext>();
    scope.chat_context = chat_context ? chat_context : plan_context.chat_context_entity;
    scope.model = plan_context.model_info();
    if (!scope.model) scope.model = std::make_shared<const model::CustomModel>();
    scope.task_id = plan_context.task_id;
    scope.user_message_id = plan_context.user_message_id;
    if (scope.chat_context) {
        if (auto input = scope.chat_context->gen_task_context()) {
            scope.msg_id = input->message_id;
            scope.msg_ids = input->history_message_ids;
            if (scope.user_message_id.empty()) scope.user_message_id = input->user_message_id;
        }
        if (scope.msg_id.empty()) scope.msg_id = scope.chat_context->response_message_id();
    }
    if (services_.model_manager) {
        const bool decoupled = scope.chat_context && scope.chat_context->is_decoupled_mode();
        auto asking = is_native_function_call_enabled(*services_.model_manager, *scope.agent_context, *scope.model,
                                                      decoupled);
        scope.native = co_await std::move(asking);
    } else {
        scope.native = model::extra_setting(*scope.model, &model::ModelExtraConfig::native_function_call).value_or(false);
    }
    CORVO_LOG_INFO("[ClientLoop] native function call: {}", scope.native);
    scope.tool_map = std::make_shared<toolcall::ToolcallMap>();
    auto pass = std::make_shared<LoopPass>(services_, options_, std::move(scope), std::move(event_sender));
    const bool save_user_prompt = !retry_params || retry_params->save_user_prompt;
    auto running = pass->run(save_user_prompt);
    co_return co_await std::move(running);
}

}  // namespace corvo::plan
