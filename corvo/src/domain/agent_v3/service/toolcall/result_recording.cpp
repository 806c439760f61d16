/*
 * Turns the outcome of a tool call into the tool message for the model, stores it in the agent
 * history and reports its estimated token count. Finished calls enter through
 * record_toolcall_result and failed ones through the two record_failed functions; both paths meet
 * in save_toolcall_response. The success path appends the message to run_state itself, while the
 * failure path returns its messages and leaves the appending to the caller. What the IDE is shown
 * is a separate view of the record, so it can differ from the text given to the model.
 */
#include "domain/agent_v3/service/toolcall/execution_steps.hpp"
#include "domain/agent_v3/service/toolcall/toolcall_execute.hpp"

#include "domain/agent_v3/types/user_state.hpp"
#include "infrastructure/tracing/drelm_bridge.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/string_store.hpp"

#include "corvo/base/json_text_size.hpp"

#include <boost/json/serialize.hpp>

#include <cmath>
#include <limits>

namespace corvo::agent_v3 {

namespace bj = boost::json;
namespace ae = framework::core::agent_error;
using framework::core::AgentError;

namespace {

// Counted in bytes of the original text. The note about the cut is added on top, so a shortened
// result can be a little longer than this.
constexpr std::size_t mcp_result_limit = 20000;

std::unexpected<AgentError> serialize_error(std::string text) {
    return std::unexpected(AgentError(ae::SerializeError{std::move(text)}));
}

// Text made up of whitespace alone gives an empty string. The test compares fixed ASCII
// characters, so it does not depend on the locale and leaves multi-byte UTF-8 characters whole.
std::string trimmed(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v'; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

// A null run state, or one that holds no UserState, counts as not being in plan mode.
bool in_plan_mode(const framework::agent::RunState* run_state) {
    if (!run_state) return false;
    const auto* state = run_state->state.get<UserState>();
    return state && state->plan_mode;
}

std::string flag_text(bool value) { return value ? "true" : "false"; }

void emit_token_usage(std::shared_ptr<const ToolcallExecutionContext> ctx, const ToolCallModel& record, std::int32_t total) {
    using tracing::Field;
    const V2RunTaskConfig& config = *ctx->agent.run_config;
    std::string parent_type;
    if (config.parent_agent_type) parent_type = json::to_json_text(*config.parent_agent_type);
    // The type's JSON text is a quoted string, and the event takes it without the quotes. The size
    // test keeps size() - 2 from wrapping around on a text of one character.
    if (parent_type.size() >= 2 && parent_type.front() == '"') parent_type = parent_type.substr(1, parent_type.size() - 2);
    tracing::Fields fields{
        Field{std::string(tracing::metrics_event_field), std::string("kesto_corvo_task_plan_tool_token_usage")},
        Field{"tool_name", record.name},
        Field{"metrics.total_token", static_cast<std::int64_t>(total)},
        Field{"model_name", ctx->agent.model_name},
        Field{"native_function_call", config.enable_native_function_call},
        Field{"parent_agent_type", parent_type},
        Field{"parent_model_name", config.parent_model_name.value_or("")},
    };
    tracing::event(tracing::drelm_target, tracing::Level::info, fields);
}

// The message carries model_toolcall_id, not record.id, so the model can match the result to the
// call it made. record_failed_toolcall_result may replace record.id without breaking that match.
framework::Message tool_result_message(const ToolCallModel& record, std::string content) {
    framework::ToolMessage message;
    message.toolcall.id = record.model_toolcall_id;
    message.toolcall.function.name = record.name;
    message.toolcall.function.arguments = record.params ? *record.params : bj::value(nullptr);
    message.result = bj::value(std::move(content));
    return framework::Message(std::move(message));
}

}  // namespace

// nullopt means that the text is to be used as it is: there is none, the tool is not an MCP one,
// or the text has at most 20000 bytes.
std::optional<std::string> truncate_mcp_result(std::string_view tool_name, const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    if (tool_name != "run_mcp" && !tool_name.starts_with("mcp_")) return std::nullopt;
    if (text->size() <= mcp_result_limit) return std::nullopt;
    // The cut never splits a UTF-8 sequence.
    std::size_t cut = mcp_result_limit;
    while (cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) --cut;
    // With 25000 ASCII bytes the cut stays at 20000 and 5000 are reported as dropped. If byte
    // 20000 is the second byte of a character, the cut moves back to 19999 and 5001 are dropped.
    const std::size_t dropped = text->size() - cut;
    return text->substr(0, cut) + "...(" + std::to_string(dropped) + " characters truncated)";
}

// A failed call reads "done" just like a completed one; the template learns of the failure from
// error_message. Pending, confirmed and streaming calls read "running".
std::string_view toolcall_status_text(const ToolCallState& state) {
    if (const auto* phase = std::get_if<ToolCallPhase>(&state))
        return *phase == ToolCallPhase::Skipped ? "skipped" : "running";
    return "done";
}

std::int32_t estimate_tokens(std::string_view text) { return estimate_tokens(text.size()); }

// Assumes 3.3 bytes per token and rounds up: 10 bytes give 3.03 and so 4 tokens, and 0 bytes give
// 0.
std::int32_t estimate_tokens(std::size_t bytes) {
    const double tokens = std::ceil(static_cast<double>(bytes) / 3.3);
    if (std::isnan(tokens)) return 0;
    // Clamped before the cast, because converting a double outside the range of int32 is undefined
    // behaviour.
    if (tokens >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(tokens);
}

// Builds the content in a fixed order: the rendered result, the plan mode reminder, the note on
// changed parameters and the final reminder. Errors from rendering or from the root agent check
// return before the history is written, so no partial message is stored.
boost::asio::awaitable<std::expected<framework::Message, AgentError>> save_toolcall_response(
    std::shared_ptr<const ToolcallExecutionContext> ctx, std::optional<std::string> status_override,
    std::optional<bj::value> before_params, ToolCallModel record, std::string result,
    const framework::agent::RunState* run_state, std::optional<bool> is_last_tool_call) {
    auto& services = *ctx->services;
    // An unknown position, which the failure path passes, counts as not last and so rules out the
    // plan mode reminder.
    const bool is_last = is_last_tool_call.value_or(false);

    bj::object variables;
    // An override wins over the record's state. Both callers in this file pass none, so their
    // status follows from the state.
    variables["status"] = status_override ? *status_override : std::string(toolcall_status_text(record.state));
    variables["error_message"] = record.error_message().value_or("");
    variables["result"] = std::move(result);
    auto rendered = util::render_prompt_template(util::get_string("plan_save_toolcall_response_prompt"),
                                                 bj::value(std::move(variables)));
    if (!rendered) co_return serialize_error(std::move(rendered.error().message));
    std::string content = std::move(*rendered);

    auto root = co_await services.is_root_agent_run();
    if (!root) co_return std::unexpected(std::move(root.error()));
    const bool is_root = *root;

    if (is_root && is_last && in_plan_mode(run_state) && record.name == "ExitPlanMode" && !content.empty()) {
        std::string reminder = co_await services.model_snippet(SnippetTable::General, "system_reminder_plan_mode_triggered");
        content += "\n" + reminder;
    }
    // Added without a line break in front, unlike the two reminders, so a separator has to come
    // from the template.
    if (before_params) {
        bj::object vars;
        vars["before_params"] = bj::serialize(*before_params);
        auto modified = util::render_prompt_template(util::get_string("prompt_template_toolcall_modify_params"),
                                                     bj::value(std::move(vars)));
        if (!modified) co_return serialize_error(std::move(modified.error().message));
        content += *modified;
    }
    // Runs that are not the root agent's get no final reminder, and the snippet and core memory
    // lookups are skipped for them.
    if (is_root) {
        const SnippetTable table =
            ctx->agent.run_config->agent_type == AgentType::vond_builder ? SnippetTable::VondBuilder : SnippetTable::General;
        std::string snippet = co_await services.model_snippet(table, "toolcall_format_final_reminder_snippet");
        const bool core_memory = co_await services.core_memory_enabled(!is_root);
        bj::object vars;
        vars["is_main_agent"] = flag_text(is_root);
        vars["is_root_agent"] = flag_text(is_root);
        vars["is_last_tool_call"] = flag_text(is_last);
        vars["core_memory_enabled"] = flag_text(core_memory);
        auto reminder = util::render_prompt_template(snippet, bj::value(std::move(vars)));
        if (!reminder) co_return serialize_error(std::move(reminder.error().message));
        // Trimming leaves a single line break between the content and the reminder, whatever blank
        // lines surround the snippet.
        content += "\n" + trimmed(*reminder);
    }

    // The parameters' text is counted, not written.
    const std::size_t params_bytes = record.params ? json::text_size(*record.params) : std::string_view("null").size();
    // Added in 64 bits because each estimate can already be the int32 maximum; the sum is clamped
    // on the next line. Parameters of 10 bytes and content of 100 bytes give 4 + 31 = 35. This has
    // to come before the content is moved into the message.
    const std::int64_t total = static_cast<std::int64_t>(estimate_tokens(params_bytes)) + estimate_tokens(content);
    const auto total32 = static_cast<std::int32_t>(std::min<std::int64_t>(total, std::numeric_limits<std::int32_t>::max()));

    framework::Message message = tool_result_message(record, std::move(content));
    // Usage is reported only after this save succeeds, so a message that was not stored does not
    // count.
    auto saved = co_await services.save_agent_history(message);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    emit_token_usage(ctx, record, total32);
    co_return message;
}

boost::asio::awaitable<std::expected<void, AgentError>> record_toolcall_result(
    std::shared_ptr<const ToolcallExecutionContext> ctx, std::optional<bj::value> before_params, ToolCallModel record,
    framework::agent::RunState& run_state, FinishedToolResult result, bool is_last_tool_call) {
    framework::core::ToolcallUpdateEvent view = toolcall_steps::update_event(ctx, record);
    // The display values change the view alone; the record keeps its own parameters for the
    // model's message.
    if (result.display_params) view.params = *result.display_params;
    // Replaces the state shown in the IDE with a success, whatever state the record holds.
    if (result.display_result) view.state = ToolCallCompletion{ToolCallCompletion::Kind::Success, *result.display_result};
    // Published before the history is written, so the IDE has the result even when the save below
    // fails.
    ctx->services->publish_tool_call_event(std::move(view));

    std::optional<std::string> shortened = truncate_mcp_result(record.name, result.text);
    // A missing text becomes an empty result.
    std::string text = shortened ? std::move(*shortened) : result.text.value_or("");
    auto message = co_await save_toolcall_response(ctx, std::nullopt, std::move(before_params), record, std::move(text),
                                                   &run_state, is_last_tool_call);
    if (!message) co_return std::unexpected(std::move(message.error()));
    // Appended only once the history has stored it, so run_state never gains a message whose save
    // failed.
    run_state.messages.push_back(std::move(*message));
    co_return std::expected<void, AgentError>{};
}

boost::asio::awaitable<std::expected<FailedToolcallMessages, AgentError>> record_failed_toolcall(
    std::shared_ptr<const ToolcallExecutionContext> ctx, std::string assistant_text, framework::ToolCall tool_call,
    std::string error_message, framework::agent::RunState& run_state) {
    auto& services = *ctx->services;
    std::vector<framework::ToolCall> calls{tool_call};
    framework::Message assistant = framework::Message::assistant(std::move(assistant_text), std::move(calls));
    // The assistant message that holds the call is stored ahead of its result, because a tool
    // result answers a call that comes before it. If a later step fails, this message stays in the
    // history.
    auto stored = co_await services.save_agent_history(assistant);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // services refers to an object reached through ctx, so it must not be used after this move.
    auto message = co_await record_failed_toolcall_result(std::move(ctx), std::move(tool_call), std::move(error_message), run_state);
    if (!message) co_return std::unexpected(std::move(message.error()));
    co_return FailedToolcallMessages{std::move(assistant), std::move(*message)};
}

boost::asio::awaitable<std::expected<framework::Message, AgentError>> record_failed_toolcall_result(
    std::shared_ptr<const ToolcallExecutionContext> ctx, framework::ToolCall tool_call, std::string error_message,
    framework::agent::RunState& run_state) {
    auto built = co_await ctx->repository->build_tool_call_record(tool_call);
    if (!built) co_return toolcall_steps::internal(built.error().text());
    ToolCallModel record = std::move(*built);
    // A call the model streamed is shown in the IDE under its entry's id and the name the model
    // gave, running: the failure takes that id and is shown there, so the call does not stay running.
    auto streamed = co_await ctx->repository->get_tool_call_record(record.model_toolcall_id);
    if (streamed) {
        record.id = streamed->id;
        record.thought = std::move(streamed->thought);
        // The streamed meta only fills a gap, whereas the id and the thought replace those of the
        // built record.
        if (!record.meta) record.meta = std::move(streamed->meta);
    }
    auto failed = record.to_failed(std::move(error_message), std::nullopt);
    if (!failed) co_return toolcall_steps::internal(failed.error().text());
    auto saved = co_await ctx->repository->save_tool_call_record(record);
    if (!saved) co_return toolcall_steps::internal(saved.error().text());
    // Follows the save, so the IDE is not shown a failure that could not be stored. Without a
    // streamed entry no event is published here.
    if (streamed) {
        auto view = toolcall_steps::update_event(ctx, record);
        // The streamed name goes into the view only; the saved record and the model's message keep
        // the name of the built record.
        view.name = std::move(streamed->name);
        ctx->services->publish_tool_call_event(std::move(view));
    }

    // The result is empty because the failure text reaches the template through the record's error
    // message.
    co_return co_await save_toolcall_response(ctx, std::nullopt, std::nullopt, record, std::string(), &run_state,
                                              std::nullopt);
}

}  // namespace corvo::agent_v3
