#include "domain/agent_v3/agents/subagent/planning/compaction/compact_history.hpp"

#include "domain/agent_v3/agents/subagent/planning/render/render_with_cache.hpp"
#include "domain/model/default_model.hpp"
#include "domain/model/model_manager.hpp"
#include "infrastructure/telemetry/timing_events.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <algorithm>

namespace corvo::agent_v3::subagent::planning {

namespace asio = boost::asio;
using framework::Message;
using framework::core::AgentError;
namespace ae = framework::core::agent_error;
namespace he = framework::core::history_error;

namespace {

void record_timing(std::string_view event) {
    auto trace = base::current_span_trace_id();
    if (trace) telemetry::record_timing_event(*trace, telemetry::TimingKind::chat, event);
}

constexpr std::string_view render_user_prompt_event = "rs_13_render_user_prompt";
constexpr std::string_view history_loaded_event = "rs_14_get_history_plan";

CompactionKind automatic_kind(const model::CustomModel& chat_model, CompactionStrategy strategy) {
    if (chat_model.extra_config && chat_model.extra_config->v3_passive_compaction_user_perceptible)
        return *chat_model.extra_config->v3_passive_compaction_user_perceptible ? CompactionKind::AutoVisible
                                                                               : CompactionKind::AutoHidden;
    return strategy == CompactionStrategy::compact_with_separate_model ? CompactionKind::AutoHidden
                                                                       : CompactionKind::AutoVisible;
}

bool is_stop_dup_tool_call(const AgentError& error) {
    const auto* history = std::get_if<ae::HistoryError>(&error);
    return history && std::holds_alternative<he::StopDupToolCall>(history->value);
}

asio::awaitable<std::expected<bool, AgentError>> is_main_run(std::shared_ptr<framework::agent::RunContext> run) {
    if (!run) co_return std::unexpected(AgentError::internal("Agent run store not available"));
    co_return co_await run->is_root_agent_run();
}

std::uint64_t history_budget(const RenderResult& rendered) {
    std::uint64_t used = rendered.system_token_usage;
    if (rendered.session_context_message) used += rendered.session_context_token_usage;
    return rendered.total_token_limit > used ? rendered.total_token_limit - used : 0;
}

asio::awaitable<std::expected<TurnPreparation, AgentError>> compaction_turn(std::shared_ptr<const SubAgentRunView> view,
                                                                            CompactionStrategy strategy,
                                                                            CompactionKind kind,
                                                                            model::CustomModel summariser) {
    std::string user_query = view->run_config->original_user_input;
    auto prompt = co_await build_compaction_prompt(std::move(user_query), std::string(compact_command_prefix), view,
                                                   strategy);
    if (!prompt) co_return std::unexpected(std::move(prompt.error()));
    TurnPreparation turn;
    turn.messages = std::move(*prompt);
    turn.kind = kind;
    turn.model = std::move(summariser);
    co_return turn;
}

// The system prompt, then (with the budget) the session context message and the history cut to
// what the prompt leaves.
asio::awaitable<std::expected<TurnPreparation, AgentError>> budgeted_turn(CompactRequest& request, UserState& state,
                                                                          model::CustomModel chat_model) {
    const SubAgentRunView& view = *request.view;
    auto rendered = co_await render_with_cache(request.view, std::move(request.tools), state);
    if (!rendered) co_return std::unexpected(std::move(rendered.error()));
    record_timing(render_user_prompt_event);

    TurnPreparation turn;
    if (!rendered->system_prompt.empty()) turn.messages.push_back(Message::system(rendered->system_prompt));
    if (rendered->session_context_message) turn.messages.push_back(Message::human(*rendered->session_context_message));
    const std::uint64_t budget = history_budget(*rendered);

    if (view.history_provider) {
        auto main_run = co_await is_main_run(view.run_context);
        if (!main_run) co_return std::unexpected(std::move(main_run.error()));
        framework::agent::HistoryRequest history = history_request(view, *main_run);
        history.token_limit = budget;
        auto loading = view.history_provider->load_history(std::move(history), view.history_run);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return std::unexpected(AgentError(std::move(loaded.error())));
        record_timing(history_loaded_event);
        std::move(loaded->begin(), loaded->end(), std::back_inserter(turn.messages));
    } else {
        record_timing(history_loaded_event);
    }
    turn.final_input = std::move(rendered->final_input);
    turn.trace_render_input = std::move(rendered->trace_render_input);
    turn.kind = CompactionKind::NotCompacted;
    turn.model = std::move(chat_model);
    co_return turn;
}

}  // namespace

asio::awaitable<model::CustomModel> separate_summary_model(model::SharedModelManager* catalogue,
                                                           chat::AgentContext context, model::CustomModel chat_model) {
    std::optional<model::CustomModel> found;
    if (catalogue) {
        const model::RawChatFunction function =
            chat_model.raw_chat_function ? chat_model.raw_chat_function->value : model::RawChatFunction::vond_coder;
        auto manager = co_await catalogue->read();
        found = model::get_model_config_by_kind(*manager, context, function, model::ModelUsage::summary);
    }
    if (found) co_return std::move(*found);
    model::CustomModel fallback = model::default_model_info();
    fallback.config_name = "summary";
    fallback.model_name = "gemini-2.5-flash";
    co_return fallback;
}

asio::awaitable<std::expected<TurnPreparation, AgentError>> compact_history(CompactRequest request, UserState& state) {
    const SubAgentRunView& view = *request.view;
    const V2RunTaskConfig& config = *view.run_config;
    chat::AgentContext agent_context = config.gen_task_context.agent_context;
    model::CustomModel chat_model = config.gen_task_context.model_info;

    if (!request.switches.compaction_enabled) co_return co_await budgeted_turn(request, state, std::move(chat_model));

    const bool is_command = config.original_user_input->starts_with(compact_command_prefix);
    const bool summary_return =
        !request.is_root_agent && request.switches.summary_return_after_error && state.should_summary_return;
    const CompactionKind kind = is_command ? CompactionKind::Manual : automatic_kind(chat_model, request.strategy);

    CompactDecision decision = CompactDecision::NoCompact;
    if (is_command || request.turn_limit_reached || summary_return) {
        decision = CompactDecision::SyncCompact;
    } else if (view.history_provider) {
        auto main_run = co_await is_main_run(view.run_context);
        if (!main_run) co_return std::unexpected(std::move(main_run.error()));
        auto deciding = view.history_provider->check_compact_decision(history_request(view, *main_run), view.history_run);
        auto decided = co_await std::move(deciding);
        if (!decided) co_return std::unexpected(AgentError(std::move(decided.error())));
        decision = *decided;
    }

    if (request.switches.async_compaction_enabled && view.history_provider) {
        if (decision == CompactDecision::AsyncCompact) {
            if (!co_await view.history_provider->has_async_compaction(view.run_key)) {
                auto main_run = co_await is_main_run(view.run_context);
                if (!main_run) co_return std::unexpected(std::move(main_run.error()));
                auto starting = view.history_provider->start_async_compaction(
                    history_request(view, *main_run), summarises_with_chat_model(request.strategy), view.history_run);
                auto started = co_await std::move(starting);
                if (!started) co_return std::unexpected(AgentError(std::move(started.error())));
            }
        } else if (decision == CompactDecision::SyncCompact) {
            if (co_await view.history_provider->has_async_compaction(view.run_key))
                co_await view.history_provider->cancel_async_compaction(view.run_key);
        }
    }

    if (decision == CompactDecision::SyncCompact) {
        CORVO_LOG_WARN("async compaction fallback");
        model::CustomModel summariser;
        if (summary_return || request.strategy != CompactionStrategy::compact_with_separate_model)
            summariser = std::move(chat_model);
        else
            summariser = co_await separate_summary_model(view.model_catalogue, std::move(agent_context), std::move(chat_model));
        const CompactionKind turn_kind = summary_return ? CompactionKind::NotCompacted : kind;
        co_return co_await compaction_turn(request.view, request.strategy, turn_kind, std::move(summariser));
    }

    auto rendered = co_await render_with_cache(request.view, std::move(request.tools), state);
    if (!rendered) co_return std::unexpected(std::move(rendered.error()));
    record_timing(render_user_prompt_event);

    TurnPreparation turn;
    if (!rendered->system_prompt.empty()) turn.messages.push_back(Message::system(rendered->system_prompt));
    if (view.history_provider) {
        auto main_run = co_await is_main_run(view.run_context);
        if (!main_run) co_return std::unexpected(std::move(main_run.error()));
        auto loading = view.history_provider->load_history_no_compact(history_request(view, *main_run), view.history_run);
        auto loaded = co_await std::move(loading);
        if (!loaded) {
            AgentError error(std::move(loaded.error()));
            if (is_stop_dup_tool_call(error) && !request.is_root_agent)
                co_return co_await compaction_turn(request.view, request.strategy, CompactionKind::NotCompacted,
                                                   std::move(chat_model));
            co_return std::unexpected(std::move(error));
        }
        std::move(loaded->begin(), loaded->end(), std::back_inserter(turn.messages));
    }
    record_timing(history_loaded_event);
    turn.final_input = std::move(rendered->final_input);
    turn.trace_render_input = std::move(rendered->trace_render_input);
    turn.kind = CompactionKind::NotCompacted;
    turn.model = std::move(chat_model);
    co_return turn;
}

}  // namespace corvo::agent_v3::subagent::planning
