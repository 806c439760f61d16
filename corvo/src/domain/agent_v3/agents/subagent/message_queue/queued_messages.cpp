#include "domain/agent_v3/agents/subagent/message_queue/queued_messages.hpp"

#include "domain/agent_v3/agents/subagent/graph/user_state_access.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "infrastructure/telemetry/timing_events.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/string_store.hpp"

#include "corvo/base/log.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <limits>

namespace corvo::agent_v3::agents::subagent::message_queue {

namespace {

namespace bj = boost::json;
using framework::agent::AgentExecution;
using framework::core::AgentError;
namespace task_message = framework::core::task_message;

framework::core::ToolcallUpdateEvent update_event_of(const chat::MessagePlanItem& item) {
    framework::core::ToolcallUpdateEvent event;
    event.id = item.id;
    event.name = item.tool_call_info.name;
    event.agent_id = item.agent_id;
    event.agent_display_name = item.agent_display_name;
    event.agent_run_id = item.agent_run_id;
    event.sub_agent_call_description = item.sub_agent_call_description;
    event.thought = item.thought;
    event.reasoning_content = item.reasoning_content;
    event.plan_type = item.plan_type;
    event.params = item.tool_call_info.params;
    event.state = framework::core::ToolCallCompletion{framework::core::ToolCallCompletion::Kind::Success,
                                                      item.tool_call_info.result};
    event.meta = item.tool_call_info.meta;
    event.model_toolcall_id = item.tool_call_info.id;
    event.hide = item.hide;
    return event;
}

void reset_turn_counters(AgentExecution& execution) {
    execution.run_state.turns = 0;
    update_user_state(execution.run_state, [](UserState& state) {
        const UserState fresh = fresh_user_state();
        state.turns = fresh.turns;
        state.error_retry_count = fresh.error_retry_count;
        state.should_finished = fresh.should_finished;
        state.should_summary_return = fresh.should_summary_return;
        state.first_turn = fresh.first_turn;
        state.last_turn_token_usage = fresh.last_turn_token_usage;
    });
}

}  // namespace

std::optional<QueuedUserInput> take_queued_user_input(framework::agent::RunState& run_state) {
    std::vector<framework::core::InputEvent> events = std::exchange(run_state.message_queue, {});
    std::vector<framework::core::MessageQueueEntry> queries;  // in first-arrival order
    for (auto& event : events) {
        auto& payload = static_cast<framework::core::TaskMessage::variant_type&>(event.payload);
        if (auto* query = std::get_if<task_message::NewQuery>(&payload)) {
            auto same = std::find_if(queries.begin(), queries.end(), [&](const auto& q) {
                return q.user_message_id == query->value.user_message_id;
            });
            if (same != queries.end())
                *same = std::move(query->value);
            else
                queries.push_back(std::move(query->value));
        } else if (const auto* withdrawn = std::get_if<task_message::DelQuery>(&payload)) {
            std::erase_if(queries, [&](const auto& q) { return q.user_message_id == withdrawn->user_message_id; });
        }
    }
    if (queries.empty()) return std::nullopt;
    QueuedUserInput merged;
    merged.message_id = queries.back().message_id;
    merged.user_message_id = queries.back().user_message_id;
    merged.extra_chat_params = queries.back().extra_chat_params;
    for (auto& query : queries)
        for (auto& part : query.message_contents) merged.contents.push_back(std::move(part));
    return merged;
}

boost::asio::awaitable<framework::graph::Outcome<void>> take_queued_messages(framework::graph::SharedRunContext context,
                                                                             AgentExecution& execution) {
    if (execution.run_state.message_queue.empty()) co_return framework::graph::Outcome<void>{};
    std::optional<QueuedUserInput> queued = take_queued_user_input(execution.run_state);
    if (!queued) co_return framework::graph::Outcome<void>{};

    const auto& registry = context->registry();
    const chat::SharedChatContextEntity* found =
        registry ? registry->try_get_global<chat::SharedChatContextEntity>() : nullptr;
    if (!found || !*found)
        co_return std::unexpected(AgentError::internal(
            framework::missing_global_text(framework::global_type_name<chat::SharedChatContextEntity>())));
    const chat::SharedChatContextEntity chat = *found;

    std::optional<chat::MessagePlanItem> finish =
        co_await chat->update_content_message_if_need_upsert_finish(std::string(message_queue_stop_reason));
    if (finish) {
        co_await chat->get_turn_content_message();
        context->emit_framework_event(framework::agent::framework_event::ToolcallUpdate{update_event_of(*finish)});
    }

    auto session = context->session().get();
    context->session().set(session ? session->session_id : std::string(), queued->message_id,
                           queued->user_message_id);
    reset_turn_counters(execution);
    telemetry::remove_timing_events(telemetry::TimingKind::chat);
    telemetry::start_timing_events(telemetry::TimingKind::chat);

    std::string text;
    std::vector<framework::ContentPart> content;
    for (auto& part : queued->contents) {
        if (const auto* t = std::get_if<framework::content_part::Text>(&static_cast<framework::ContentPart::variant_type&>(part)))
            text += t->value;
        else
            content.push_back(part);
    }
    auto rendered = util::render_prompt_template(util::get_string(message_queue_template),
                                                 bj::value(bj::object{{"user_input", text}}));
    if (!rendered) {
        CORVO_LOG_WARN("[take_queued_messages] {} does not render; the queued text is kept as it is",
                       message_queue_template);
        content.push_back(framework::content_part::Text{text});
    } else {
        content.push_back(framework::content_part::Text{std::move(*rendered)});
    }

    framework::HumanMessage human;
    human.content = std::move(content);
    human.source = framework::HumanMessageSource::UserAppend;
    framework::Message message(std::move(human));
    auto saved = co_await context->save_history_step(std::move(message), execution.history_pendings,
                                                     execution.history_pending_results);
    if (!saved) co_return std::unexpected(std::move(saved.error()));

    chat::NewTurnInStreamArgs args;
    args.user_message_id = queued->user_message_id;
    args.response_message_id = queued->message_id;
    args.content = text;
    if (queued->extra_chat_params) {
        if (queued->extra_chat_params->parsed_query) args.parsed_query = bj::value(*queued->extra_chat_params->parsed_query);
        if (queued->extra_chat_params->asr_times)
            args.asr_times = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*queued->extra_chat_params->asr_times, 0, 255));
    }
    auto turned = co_await chat->new_turn_in_stream(std::move(args));
    if (!turned) co_return std::unexpected(AgentError::internal(turned.error().display()));
    // The run goes on in the new turn: its chat context answers the run's later lookups, and the
    // task's messages follow it once the events sent so far are delivered to the earlier turn.
    if (*turned) {
        registry->set_global<chat::SharedChatContextEntity>(*turned);
        framework::agent::framework_event::NewQueryReceived next;
        next.query = std::move(text);
        next.next_turn = *turned;
        context->emit_framework_event(std::move(next));
    }
    co_return framework::graph::Outcome<void>{};
}

}  // namespace corvo::agent_v3::agents::subagent::message_queue
