/*
 * Applies what an agent server's stream reports to local state: history records, the
 * server-to-local id rows, agent-run rows, summaries and the compaction's plan item. A history
 * event goes through `handle_history_event`, which masks it, stores it as a new record or over an
 * existing one, then saves the id row and registers the run. Summaries take a narrower path
 * through `async_summarize`, which only changes records that are already stored. Both paths write
 * the record before the row that points at it, so the local id has to be settled first. The
 * remaining functions build in-memory values for the plan service and its model reports.
 */
#include "domain/plan/simple_service_v2/stream_bookkeeping.hpp"
#include "domain/agent/agent_provider.hpp"

#include "domain/adapter/cloud_agent.hpp"
#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/agent_run/agent_run_repository.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/context_enricher/enricher_helpers.hpp"
#include "domain/records/chat/chat_session.hpp"
#include "domain/records/task/task_exec_error_text.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/task_set.hpp"

#include <boost/json.hpp>

namespace corvo::plan {

namespace asio = boost::asio;
namespace bj = boost::json;
using history_v2::HistoryV2Entity;
using task::TaskExecError;

// Only the first message decides, even when the record holds several. `store_new_record` branches
// on the answer, so an empty record or an unknown role is stored as it is, with no link to the
// task's waiting records.
HistoryRecordRole history_record_role(const HistoryV2Entity& record) {
    const auto& messages = record.messages.raw_messages;
    if (messages.empty()) return HistoryRecordRole::user;
    const auto& role = messages.front().role;
    if (role == "assistant") return HistoryRecordRole::assistant;
    if (role == "tool") return HistoryRecordRole::tool;
    return HistoryRecordRole::user;
}

HistoryV2Entity server_history_to_record(adapter::ServerHistory history, std::string message_id) {
    return history_v2::history_record_from_server(std::move(history), std::move(message_id));
}

asio::awaitable<void> register_agent_run(std::shared_ptr<agent_run::AgentRunRepository> runs, std::string agent_id,
                                         std::optional<std::string> parent_run_id, std::string agent_run_id) {
    // Without a repository there is nowhere to record runs, so this counts as done and not as a
    // failure.
    if (!runs) co_return;
    auto found = co_await runs->find_by_agent_run_id(agent_run_id);
    if (!found) {
        CORVO_LOG_WARN("Get or create agent run error{}", found.error().text());
        co_return;
    }
    // The lookup has two layers: the outer one says whether the query worked, the inner one
    // whether a run exists. Creating only when the inner one is empty lets each history event of a
    // run call this without adding another row.
    if (*found) co_return;
    auto created = co_await runs->create(std::move(agent_id), std::move(parent_run_id), std::move(agent_run_id));
    if (!created) CORVO_LOG_WARN("Get or create agent run error{}", created.error().text());
}

namespace {

// The last entry is taken as the direct parent: {"a", "b"} gives "b". A missing list and an empty
// one both give nullopt, which `handle_history_event` also reads as a run with no parent.
std::optional<std::string> last_parent(const std::optional<std::vector<std::string>>& parents) {
    if (!parents || parents->empty()) return std::nullopt;
    return parents->back();
}

// The local record's id that a new record stores under; the record as stored.
struct Stored {
    std::string local_id;
};

// Picks between adding the record and completing a waiting one, and returns the local id the data
// ended up under. `in` is a reference into the awaiting coroutine's frame, so the caller has to
// await this directly.
asio::awaitable<std::expected<Stored, TaskExecError>> store_new_record(HistoryEventInputs& in,
                                                                       HistoryV2Entity record) {
    auto& history = *in.history;
    switch (history_record_role(record)) {
    case HistoryRecordRole::user: break;
    case HistoryRecordRole::assistant: {
        // A record that asked for no tool call waits for nothing.
        const auto calls = first_message_tool_call_ids(record).size();
        // The count tells the task how many results to wait for: an assistant message with two
        // tool calls is pushed with 2. This happens before the record itself is added below.
        if (in.task && calls > 0) in.task->push_awaiting_tool_results(record, calls);
        break;
    }
    case HistoryRecordRole::tool: {
        auto merged = in.task ? in.task->merge_awaited_tool_result(record) : std::nullopt;
        // With no task, or no waiting record that takes this result, the tool record is added
        // below as a record of its own.
        if (!merged) break;
        // The id returned is the merged record's, not the tool record's own, so the server id of a
        // tool result maps to the local record it was merged into. It is copied before the record
        // is moved away.
        std::string id = merged->history_v2_id;
        auto done = co_await history.update_history_by_server(std::move(*merged));
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return Stored{std::move(id)};
    }
    }
    std::string id = record.history_v2_id;
    auto done = co_await history.add_origin_history(std::move(record));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return Stored{std::move(id)};
}

}  // namespace

namespace {

// The record's messages and summaries under the brand masking, when it is on for `name`.
asio::awaitable<void> mask_history_texts(branding::MbConfigSource& source, std::string name,
                                         adapter::ServerHistory& data) {
    auto mask = co_await branding::load_mask_brand_config(source, std::move(name));
    // No mask configuration for this name leaves the texts as they came.
    if (!mask) co_return;
    data.messages = context_enricher::apply_brand_mask(data.messages, mask->mb_rules);
    if (data.summary) data.summary = context_enricher::apply_brand_mask(*data.summary, mask->mb_rules);
    if (data.item_summary) data.item_summary = context_enricher::apply_brand_mask(*data.item_summary, mask->mb_rules);
}

}  // namespace

asio::awaitable<std::expected<void, TaskExecError>> handle_history_event(HistoryEventInputs in,
                                                                         adapter::HistoryEvent event) {
    // This counts as success, but everything after it is skipped too, including the task's history
    // ids and the agent-run row.
    if (!in.history) {
        CORVO_LOG_WARN("[SyncHistory] No history service: history {} not stored", event.history_data.history_id);
        co_return std::expected<void, TaskExecError>{};
    }
    auto& data = event.history_data;
    // Masking comes first because both the local record and the server history row further down
    // are built from `data`.
    if (in.mask_config) co_await mask_history_texts(*in.mask_config, in.model_name, data);
    if (in.task) in.task->append_history_id(data.history_id);

    std::optional<std::string> update_id;
    // An empty update id is treated like a missing one, so the event is stored as a new record.
    if (data.update_history_id && !data.update_history_id->empty()) update_id = data.update_history_id;
    // Only a new record gets the user message's id here. An update starts with an empty one, and
    // the fallback below fills it in if the update turns out to have no local target.
    const std::string extra = update_id || !in.task ? std::string() : in.task->user_message_id();
    HistoryV2Entity record = server_history_to_record(data, extra);

    // Stays true for new records and for a full update of the turn's own record; a partial update
    // of another record clears it, which keeps its id out of the cache append below.
    bool cache_it = true;
    std::optional<Stored> stored;
    if (update_id) {
        std::vector<std::string> server_ids{*update_id};
        auto local = co_await in.history->server_mapping_to_client_history_ids(std::move(server_ids));
        if (!local) co_return std::unexpected(std::move(local.error()));
        // An id without a mapping comes back as itself: it must name a stored record too.
        bool known = !local->empty();
        if (known) {
            std::vector<std::string> local_ids{local->front()};
            auto found = co_await in.history->get_client_histories_by_ids(std::move(local_ids));
            if (!found) co_return std::unexpected(std::move(found.error()));
            known = !found->empty();
        }
        if (!known) {
            // The server replaces a record this side never stored: keep it as a new one.
            CORVO_LOG_WARN("[SyncHistory] Update of history {} maps to no local record; stored as new", *update_id);
            record.message_id = in.task ? in.task->user_message_id() : std::string();
        } else {
            // Redirects the converted record to the existing local one. If server id "s1" maps to
            // local "c7", the update is written under "c7".
            record.history_v2_id = local->front();
            // Only the turn's own record takes the full update. When the loop gave no turn id,
            // each mapped update is partial.
            const bool whole = in.turn_history_id && *in.turn_history_id == record.history_v2_id;
            cache_it = whole;
            std::string id = record.history_v2_id;
            history_v2::HistoryResult<void> done;
            if (whole)
                done = co_await in.history->update_history_by_server(std::move(record));
            else
                done = co_await in.history->partial_update_history_by_server(std::move(record));
            if (!done) co_return std::unexpected(std::move(done.error()));
            stored = Stored{std::move(id)};
        }
    }
    // Reached by plain new records and by updates that found no local record.
    if (!stored) {
        auto added = co_await store_new_record(in, std::move(record));
        if (!added) co_return std::unexpected(std::move(added.error()));
        stored = std::move(*added);
    }

    // A copy, because `data.history_id` is still needed for the cache append. The row ties this
    // event's server id to the local id, which later updates look up.
    adapter::ServerHistory row = data;
    row.client_history_id = stored->local_id;
    auto kept = co_await in.history->insert_or_update_server_history(std::move(row));
    if (!kept) co_return std::unexpected(std::move(kept.error()));

    // Only runs without a parent add to the cached server history ids, so a sub-run's records stay
    // out of it. From here on failures are logged and no longer fail the event, since the record
    // and its row are already stored.
    if (cache_it && !last_parent(event.parent_agent_run_id) && in.append_server_history_id && in.chat_context) {
        auto input = in.chat_context->gen_task_context();
        const std::uint32_t limit =
            input ? input->server_history_cache_limit : chat::default_server_history_cache_limit;
        auto appended = in.append_server_history_id(in.chat_context->agent_context(), data.history_id, limit);
        if (!appended) CORVO_LOG_WARN("History append to cache failed: {}", appended.error());
    }
    auto parent = last_parent(event.parent_agent_run_id);
    co_await register_agent_run(in.agent_runs, event.agent_id, std::move(parent), event.agent_run_id);
    co_return std::expected<void, TaskExecError>{};
}

namespace {

asio::awaitable<std::expected<void, TaskExecError>> write_summary_record(history_v2::HistoryV2Service& history,
                                                                         adapter::ServerHistory record) {
    // Without a server id there is nothing to map, so the record is skipped as a success and the
    // stream goes on.
    if (record.history_id.empty()) co_return std::expected<void, TaskExecError>{};
    std::vector<std::string> server_ids{record.history_id};
    auto local = co_await history.server_mapping_to_client_history_ids(std::move(server_ids));
    if (!local) co_return std::unexpected(std::move(local.error()));
    if (local->empty()) co_return std::expected<void, TaskExecError>{};
    // An id without a mapping comes back as itself: a record this side never stored is left.
    std::vector<std::string> local_ids{local->front()};
    auto found = co_await history.get_client_histories_by_ids(std::move(local_ids));
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (found->empty()) co_return std::expected<void, TaskExecError>{};
    HistoryV2Entity update = server_history_to_record(record, std::string());
    update.history_v2_id = local->front();
    // Always a partial update, unlike `handle_history_event`, which can also replace a whole
    // record. The id row follows only once this has worked.
    auto done = co_await history.partial_update_history_by_server(std::move(update));
    if (!done) co_return std::unexpected(std::move(done.error()));
    record.client_history_id = local->front();
    auto kept = co_await history.insert_or_update_server_history(std::move(record));
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    co_return std::expected<void, TaskExecError>{};
}

}  // namespace

asio::awaitable<void> async_summarize(AsyncSummaryInputs in) {
    http::SummarizeRequest request;
    request.conversation_id = std::move(in.conversation_id);
    request.task_id = std::move(in.server_task_id);
    if (in.chat_context) request.user_id = in.chat_context->agent_context().user_info.user_id;
    request.agent_run_id = std::move(in.agent_run_id);
    request.history_id = std::move(in.history_id);
    const bool dsl = in.chat_context && in.chat_context->agent_type() == agent_v3::AgentType::dsl_agent;
    auto stream = adapter::generate_summary(in.client, std::move(request), in.tunnel_id, std::nullopt, dsl);
    // Each item has three layers: an empty optional ends the stream, an error inside it stops the
    // work, and otherwise it holds an event. Records written before a failure stay written.
    for (;;) {
        auto item = co_await stream->next();
        if (!item) co_return;
        if (!*item) {
            CORVO_LOG_ERROR("[SimplePlanService] Async summarize failed: {}", http::display_text(item->error()));
            co_return;
        }
        auto* history_event = std::get_if<adapter::HistoryEvent>(&**item);
        // Other event kinds are passed over. Without a history service the stream is still read to
        // its end, with nothing stored.
        if (!history_event || !in.history) continue;
        if (in.mask_config) co_await mask_history_texts(*in.mask_config, in.config_name, history_event->history_data);
        auto written = co_await write_summary_record(*in.history, std::move(history_event->history_data));
        if (!written) {
            CORVO_LOG_ERROR("[SimplePlanService] Async summarize failed: {}", task::debug_text(written.error()));
            co_return;
        }
    }
}

void spawn_async_summarize(base::TaskSet& tasks, AsyncSummaryInputs inputs) {
    // The inputs are moved into the coroutine's own frame, so the task does not depend on the
    // caller's variables after this returns.
    tasks.spawn(async_summarize(std::move(inputs)));
}

model::ModelCallAgent model_call_agent_of(const agent::AgentProvider* provider, agent_v3::AgentType turn_type) {
    model::ModelCallAgent agent;
    // A given provider's type wins over the turn's type, and `chat_type` is derived from whichever
    // was chosen so that the two agree.
    agent.type = provider ? provider->agent_type() : turn_type;
    agent.chat_type = std::string(agent_v3::agent_type_as_str(agent.type));
    if (!provider) return agent;
    agent.name = provider->name();
    // The flag is taken only when the definition is an object and the value is a real boolean; a
    // string such as "true" leaves the default in place.
    if (auto definition = provider->agent_definition(); definition && definition->is_object())
        if (const auto* flag = definition->get_object().if_contains("is_enterprise"); flag && flag->is_bool())
            agent.is_enterprise = flag->get_bool();
    return agent;
}

// The summary text so far lives in the item's own `params`, so each call reads it back, appends
// the delta and writes it again: a stored "Hel" with delta "lo" becomes "Hello". Pass only the new
// piece, because passing the full text again would double it. Reasoning grows the same way, in
// `reasoning_content`.
void update_compact_fake_toolcall(chat::MessagePlanItem& item, const std::string& plan_item_id,
                                  const std::optional<std::string>& summary_delta,
                                  const std::optional<std::string>& reasoning_delta, bool finished) {
    if (reasoning_delta) item.reasoning_content += *reasoning_delta;
    std::string summary;
    const auto& params = item.tool_call_info.params;
    if (params.is_object())
        if (const auto* stored = params.get_object().if_contains("summary"); stored && stored->is_string())
            summary = std::string(stored->get_string());
    if (summary_delta) summary += *summary_delta;
    // The parameters are rebuilt from scratch, so any other key they held is dropped.
    bj::object next_params;
    next_params["summary"] = summary;
    next_params["is_finish"] = true;
    // The result stays null until `finished` is set. It is rewritten on each call, so a later call
    // without `finished` would clear the success status again.
    bj::value result;
    if (finished) result = bj::object{{"status", "success"}};
    item.tool_call_info.id = plan_item_id;
    item.tool_call_info.name = std::string(compact_fake_tool_name);
    item.tool_call_info.params = std::move(next_params);
    item.tool_call_info.result = std::move(result);
    item.tool_call_info.meta.reset();
    item.tool_call_info.already_emitted_generating_event = true;
    item.tool_call_info.already_emitted_run_event = true;
}

chat::MessageInfo upsert_compact_fake_plan_item(std::vector<chat::MessageInfo>& plan_items, CompactItemUpdate u) {
    auto found = std::find_if(plan_items.begin(), plan_items.end(), [&](const chat::MessageInfo& info) {
        // Entries without a plan item are passed over, which also makes the dereference below
        // valid.
        return info.plan_item && info.plan_item->id == u.plan_item_id;
    });
    if (found == plan_items.end()) {
        chat::MessagePlanItem fresh;
        fresh.id = u.plan_item_id;
        plan_items.push_back(chat::make_message_info(std::move(fresh)));
        // `push_back` may reallocate the vector and invalidate `found`, so the iterator is taken
        // again from the new end.
        found = plan_items.end() - 1;
    }
    auto& item = *found->plan_item;
    item.id = u.plan_item_id;
    item.agent_id = std::move(u.agent_id);
    item.agent_run_id = std::move(u.agent_run_id);
    item.agent_display_name = std::move(u.agent_display_name);
    update_compact_fake_toolcall(item, u.plan_item_id, u.summary_delta, u.reasoning_delta, u.finished);
    // Returns a copy, so later deltas change the stored item but not the one already handed out.
    return *found;
}

// ---- the plan service's side ----

std::shared_ptr<base::TaskSet> make_plan_background_tasks() {
    return std::make_shared<base::TaskSet>("[SimplePlanService]");
}

StreamStepServices SimplePlanServiceImpl::stream_services() const {
    StreamStepServices s;
    s.tool_cache = hooks_.tools.tool_cache;
    s.history = history_;
    s.agent_runs = hooks_.agent_runs;
    s.store_server_task_id = hooks_.store_server_task_id;
    s.append_server_history_id = hooks_.append_server_history_id;
    s.background = background_;
    s.dsl_agent_logs = dsl_agent_logs_;
    // The lambda holds its own copy of the hook instead of `this`, so it can be called without the
    // service object. With no hook set, each call makes a new gateway client for the given
    // context.
    s.client = [client = hooks_.client](const chat::AgentContext& context) {
        return client ? client(context) : adapter::new_gateway_client(context);
    };
    return s;
}

}  // namespace corvo::plan
