// The chat context entity's end-of-turn operations (finish, pause, queuing, cancel), the task
// content of the assistant message and the snapshot of file changes.

#include "domain/chat/assistant_task_content.hpp"
#include "domain/chat/chat_context_entity_impl.hpp"
#include "domain/chat/model_secrets.hpp"
#include "domain/records/agent/custom_agent_records.hpp"
#include "domain/records/plan/plan_files.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "domain/prompt/local_token_counter.hpp"
#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "domain/history_v2/token_estimation.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/toolcall/tools/finish_products.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/events/model_events.hpp"
#include "infrastructure/util/object_id.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <chrono>

namespace corvo::chat {

namespace asio = boost::asio;
namespace bj = boost::json;
using chat_turn::ChatTurnStatus;

// ---- finish, pause, queuing ----

namespace {

TypedMessageContent final_content(ChatMessageType type, const std::optional<std::string>& task_id,
                                  const bj::value& value) {
    switch (type) {
    case ChatMessageType::task:
        return TaskContent{task_id.value_or(""), "", value};
    case ChatMessageType::chat: {
        ChatContent c;
        if (const auto* o = value.if_object()) {
            if (const auto* s = o->if_contains("content"); s && s->is_string()) c.content = std::string(s->get_string());
            if (const auto* r = o->if_contains("reasoning_content"); r && r->is_string())
                c.reasoning_content = std::string(r->get_string());
        }
        return c;
    }
    case ChatMessageType::general:
    default: {
        GeneralContent g;
        g.parts.push_back(ContentPart{0, value.is_string() ? std::string(value.get_string()) : bj::serialize(value)});
        return g;
    }
    }
}

}  // namespace

asio::awaitable<void> ChatContextEntityImpl::finish(TurnOutcome outcome) {
    CORVO_LOG_INFO("[ChatContextEntity] chat finished");
    if (outcome) {
        auto status = co_await f_.chat_turn_service->update_turn_status(f_.turn_id, ChatTurnStatus::completed,
                                                                        std::nullopt);
        if (!status) {
            CORVO_LOG_ERROR("[ChatContextEntity] update turn status error: {}", status.error());
        } else {
            // The final content replaces whatever the stream wrote, including a pending update and
            // one still landing.
            auto order = co_await f_.content_write_order->write();
            {
                std::lock_guard lock(f_.content_update_throttle->m);
                f_.content_update_throttle->throttle.pending.reset();
            }
            auto content = final_content(f_.message_type, f_.task_id, *outcome);
            auto written = co_await f_.chat_message_service->update_content_by_message_id(
                f_.response_message_id, to_message_content(content));
            if (!written)
                CORVO_LOG_WARN("[ChatContextEntity] update content by message id error: {}", written.error().display());
        }
        co_await send_done(ChatTurnStatus::completed);
        co_await clear_queue_id();
        co_return;
    }
    const auto& error = outcome.error();
    CORVO_LOG_ERROR("chat finished with error: Error {}: {}", error.code, error.message);
    co_await send_to_frontend(error, "finish_error");
    auto status = co_await f_.chat_turn_service->update_turn_status(f_.turn_id, ChatTurnStatus::failed, error);
    if (!status) CORVO_LOG_ERROR("update turn status error: {}", status.error());
    // What was streamed before the failure stays readable after a reload.
    co_await flush_content_message();
    co_await clear_queue_id();
}

asio::awaitable<void> ChatContextEntityImpl::pause() {
    CORVO_LOG_INFO("[ChatContextEntity] chat paused");
    auto status = co_await f_.chat_turn_service->update_turn_status(f_.turn_id, ChatTurnStatus::paused, std::nullopt);
    if (status)
        co_await flush_content_message();
    else
        CORVO_LOG_WARN("[ChatContextEntity] update turn status error: {}", status.error());
    co_await send_done(ChatTurnStatus::paused);
    co_await clear_queue_id();
}

asio::awaitable<void> ChatContextEntityImpl::queuing(RequestWaitInQueueEvent event) {
    CORVO_LOG_INFO("[ChatContextEntity] queuing: {}", json::debug_form(event));
    RequestWaitInQueueEvent record = event;
    std::optional<NotifyUsageEvent> notice;
    if (record.notify_event) {
        auto parsed = json::from_text<NotifyUsageEvent>(*record.notify_event);
        if (parsed)
            notice = std::move(*parsed);
        else
            CORVO_LOG_ERROR("Failed to deserialize notify_event to NotifyUsageEvent: {}", parsed.error().message);
    }
    chat_turn::QueueNotice queue;
    queue.position = record.position;
    if (notice) {
        queue.is_fast_finish = notice->notify_type == NotifyType::QueueWhenFastFinish;
        queue.payload.usage_type = notice->usage_type;
        queue.payload.remain_usage = notice->remain_usage;
        if (notice->button) queue.payload.button = *notice->button;
    }
    bj::value queue_notice = json::encode(chat_turn::NotificationPayload(queue));
    co_await send_event("notification", std::move(queue_notice), "queuing_notification");
    if (record.notify_event) CORVO_LOG_INFO("[ChatContextEntity] queuing with notify_event: {}", *record.notify_event);
    bj::value queued = json::encode(record);
    co_await send_event("queuing", std::move(queued), "queuing");
    auto q = co_await f_.queue_id->write();
    *q = record.queue_id;
}

// ---- cancel ----

asio::awaitable<void> ChatContextEntityImpl::cancel(std::string reason) {
    CORVO_LOG_INFO("chat cancel, reason: {}", reason);
    co_await send_done(ChatTurnStatus::canceled);
    auto stored = co_await f_.chat_turn_service->get_by_turn_id(f_.turn_id);
    if (!stored || !*stored) co_return;
    if ((*stored)->status == ChatTurnStatus::completed) co_return;
    auto status = co_await f_.chat_turn_service->update_turn_status(f_.turn_id, ChatTurnStatus::canceled, std::nullopt);
    if (!status) CORVO_LOG_ERROR("update turn status error: {}", status.error());
    auto context = (*stored)->context;
    context.is_user_canceled = true;
    {
        // The stored context is no longer the one last saved by this entity: the next save writes.
        auto held = co_await f_.chat_turn_context->write();
        f_.saved_turn_context->clear();
        auto saved = co_await f_.chat_turn_service->update_turn_context(f_.turn_id, context);
        if (!saved) CORVO_LOG_ERROR("update turn context error: {}", saved.error());
    }
    co_await flush_content_message();
    co_await leave_server_queue();
    co_await snapshot_interrupted_writes();
    co_await update_content_message_if_need_upsert_finish("user-stop-finish");
}

asio::awaitable<void> ChatContextEntityImpl::leave_server_queue() {
    // Held across the call: a text, plan item, pause or finish arriving meanwhile waits for it.
    auto q = co_await f_.queue_id->write();
    auto queue_id = std::exchange(*q, std::nullopt);
    if (!queue_id) co_return;
    if (!f_.cancel_queue_task) {
        CORVO_LOG_WARN("cancel queue task error: {}", "no queue service");
        co_return;
    }
    auto call = f_.cancel_queue_task(f_.agent_context, *queue_id);
    auto outcome = co_await base::within(f_.queue_cancel_timeout, std::move(call), f_.queue_cancel_sleep);
    if (!outcome) {
        CORVO_LOG_WARN("cancel queue task timeout");
    } else if (const auto& result = *outcome; result) {
        CORVO_LOG_INFO("cancel queue task success");
    } else {
        CORVO_LOG_WARN("cancel queue task error: {}", result.error());
    }
}

namespace {

constexpr std::string_view first_flag_prefix = "write_file_toolcall_in_progress_first_flag:";
constexpr std::string_view done_prefix = "write_file_toolcall_finished_snapshot_done:";
constexpr std::string_view exists_prefix = "write_file_toolcall_file_exists:";
constexpr std::string_view old_content_prefix = "write_file_toolcall_old_content:";
constexpr std::string_view latest_content_prefix = "write_file_toolcall_latest_content:";

std::optional<std::string> read_context_value(const AgentContext& context, std::string_view key) {
    std::lock_guard lock(context.kv_store->m);
    auto it = context.kv_store->values.find(std::string(key));
    if (it == context.kv_store->values.end()) return std::nullopt;
    if (it->second.is_string()) return std::string(it->second.get_string());
    return bj::serialize(it->second);
}

void insert_context_value(const AgentContext& context, std::string key, std::string value) {
    std::lock_guard lock(context.kv_store->m);
    context.kv_store->values[std::move(key)] = bj::string(value);
}

std::string marker_key(std::string_view prefix, const std::string& call_id, const std::string& path) {
    std::string key(prefix);
    key += call_id;
    key += ':';
    key += path;
    return key;
}

}  // namespace

asio::awaitable<void> ChatContextEntityImpl::snapshot_interrupted_writes() {
    auto message = co_await get_content_message();
    if (!message) co_return;
    const auto* task = std::get_if<chat_message::TaskContent>(&message->content);
    if (!task) co_return;
    auto content = json::from_value<ChatAssistantTaskContent>(task->content);
    if (!content) co_return;
    for (const auto& item : content->messages) {
        if (!item.plan_item) continue;
        const auto& call = item.plan_item->tool_call_info;
        std::string path;
        if (call.name == "write_to_file" || call.name == "write_to_product_document" || call.name == "Write") {
            const auto* params = call.params.if_object();
            const auto* file_path = params ? params->if_contains("file_path") : nullptr;
            if (file_path && file_path->is_string()) path = std::string(file_path->get_string());
        } else if (call.name == "ExitPlanMode") {
            path = plan::plan_file_registry().path_for_session(f_.agent_context.chat_session_id.value_or(""));
        } else {
            continue;
        }
        if (path.empty()) continue;
        const auto& call_id = call.id;
        if (!read_context_value(f_.agent_context, marker_key(first_flag_prefix, call_id, path))) {
            CORVO_LOG_INFO(
                "[ChatContextEntity::snapshot_trace] cancel_snapshot_skip_not_started, call_id: {}, file_path: {}",
                call_id, path);
            continue;
        }
        if (read_context_value(f_.agent_context, marker_key(done_prefix, call_id, path))) {
            CORVO_LOG_INFO(
                "[ChatContextEntity::snapshot_trace] cancel_snapshot_skip_already_finished, call_id: {}, file_path: {}",
                call_id, path);
            continue;
        }
        const bool existed = read_context_value(f_.agent_context, marker_key(exists_prefix, call_id, path)) == "1";
        std::string old_content;
        if (existed)
            old_content = read_context_value(f_.agent_context, marker_key(old_content_prefix, call_id, path)).value_or("");
        auto latest = read_context_value(f_.agent_context, marker_key(latest_content_prefix, call_id, path));
        const auto action = existed ? framework::tool::FileAction::modified : framework::tool::FileAction::added;
        CORVO_LOG_INFO(
            "[ChatContextEntity::snapshot_trace] cancel_snapshot_start, call_id: {}, file_path: {}, file_exists: {}, "
            "file_action: {}, content_len: {}",
            call_id, path, existed, existed ? "modified" : "added", latest ? latest->size() : 0);
        framework::tool::FileToolcallDataChange change;
        change.file_path = path;
        change.old_content = std::move(old_content);
        change.new_content = latest.value_or("");
        change.file_action = action;
        const std::vector<framework::tool::FileToolcallDataChange> changes{std::move(change)};
        co_await update_snapshot_info(call_id, changes);
        insert_context_value(f_.agent_context, marker_key(done_prefix, call_id, path), "1");
        CORVO_LOG_INFO("[ChatContextEntity::snapshot_trace] cancel_snapshot_updated, call_id: {}, file_path: {}",
                       call_id, path);
    }
}

// ---- task content ----

asio::awaitable<std::optional<ChatContextEntityImpl::ContentMessage>> ChatContextEntityImpl::get_content_message() {
    co_await settle_content_writes();
    auto latest = co_await f_.chat_message_service->get_latest_assistant_message_by_session_id(f_.session_id);
    if (!latest) {
        CORVO_LOG_ERROR(
            "[ChatContextEntity] get_content_message Failed to get_latest_assistant_message_by_session_id {} from db: "
            "{}",
            f_.session_id, latest.error().display());
        co_return std::nullopt;
    }
    if (!*latest) co_return std::nullopt;
    auto& m = **latest;
    co_return ContentMessage{m.message_id, m.reply_to_message_id, std::move(m.content)};
}

asio::awaitable<std::optional<TurnContentMessage>> ChatContextEntityImpl::get_turn_content_message() {
    auto message = co_await get_content_message();
    if (!message) co_return std::nullopt;
    co_return TurnContentMessage{std::move(message->reply_to_message_id), to_typed_content(message->content)};
}

namespace {

bool has_products(const bj::value& data) {
    const auto* o = data.if_object();
    const auto* products = o ? o->if_contains("products") : nullptr;
    if (!products || products->is_null()) return false;
    return *products != json::encode(agent_v3::tools::FinishDataProducts{});
}

}  // namespace

asio::awaitable<std::optional<MessagePlanItem>> ChatContextEntityImpl::update_content_message_if_need_upsert_finish(
    std::string label) {
    const std::string prefix = "[ChatContextEntity] update_content_message_if_need_upsert_finish " + label;
    const std::string call_id = label + "-" + util::new_object_id();
    auto message = co_await get_content_message();
    if (!message) co_return std::nullopt;
    const auto* task = std::get_if<chat_message::TaskContent>(&message->content);
    if (!task) co_return std::nullopt;
    auto content = json::from_value<ChatAssistantTaskContent>(task->content);
    if (!content) {
        CORVO_LOG_ERROR("{}, cancel add finish tool run, parse task content error: {}", prefix, content.error().message);
        co_return std::nullopt;
    }
    content->user_message_id = message->reply_to_message_id;

    std::optional<std::string> agent_id, agent_display_name, agent_run_id;
    MessageInfo* last = content->messages.empty() ? nullptr : &content->messages.back();
    if (last && last->plan_item) {
        agent_id = last->plan_item->agent_id;
        agent_display_name = last->plan_item->agent_display_name;
        agent_run_id = last->plan_item->agent_run_id;
    }
    const bool update_last = last && last->plan_item && last->plan_item->tool_call_info.name == "finish";
    std::string summary;
    if (update_last) {
        const auto& call = last->plan_item->tool_call_info;
        auto params = json::from_value<toolcall::FinishParams>(call.params);
        if (!params) {
            CORVO_LOG_ERROR("{}, finish tool run, parse params error: {}", prefix, params.error().message);
            co_return std::nullopt;
        }
        summary = params->summary;
        const auto* result = call.result.if_object();
        const auto* status = result ? result->if_contains("status") : nullptr;
        if (!result || !status) {
            CORVO_LOG_ERROR("{}, finish tool run, parse result error: {}", prefix, "not a tool result");
            co_return std::nullopt;
        }
        const auto* data = result->if_contains("data");
        const bool success = (status->is_int64() && status->get_int64() == 0) ||
                             (status->is_string() && status->get_string() == "success");
        if (success && data && has_products(*data)) co_return std::nullopt;
    }

    agent_v3::tools::FinishData data;
    data.summary = summary;
    data.products = co_await toolcall::convert_task_content_to_products(content->messages, f_.agent_context);
    bj::object result;
    result["status"] = "success";
    result["error_message"] = "";
    result["data"] = json::encode(data);

    MessagePlanItem written;
    if (update_last) {
        last->plan_item->tool_call_info.result = result;
        written = *last->plan_item;
    } else {
        MessagePlanItem item;
        item.tool_call_info.id = call_id;
        item.tool_call_info.name = "finish";
        item.tool_call_info.params = json::encode(toolcall::FinishParams{summary});
        item.tool_call_info.result = result;
        item.agent_id = agent_id;
        item.agent_display_name = agent_display_name;
        item.agent_run_id = agent_run_id;
        MessageInfo info;
        info.message_type = MessageInfoType::unknown;
        info.plan_item = item;
        content->messages.push_back(std::move(info));
        written = std::move(item);
    }
    chat_message::ChatMessageContent updated = chat_message::TaskContent{task->task_id, json::encode(*content), task->summary};
    auto saved = co_await f_.chat_message_service->update_content_by_message_id(message->message_id, std::move(updated));
    if (!saved) {
        CORVO_LOG_ERROR("{}, cancel add finish tool run, update content by message id error: {}", prefix,
                        saved.error().display());
        co_return std::nullopt;
    }
    co_return written;
}

asio::awaitable<void> ChatContextEntityImpl::snapshot_chat_turn_finish() {
    if (!f_.agent_context.project_id) co_return;
    auto message = co_await get_content_message();
    std::string message_id = f_.reply_to_message_id;
    if (message && message->reply_to_message_id) message_id = *message->reply_to_message_id;
    co_await f_.snapshot_service->chat_turn_finish(f_.agent_context, f_.session_id, message_id,
                                                   *f_.agent_context.project_id);
}

// ---- snapshot of file changes ----

asio::awaitable<void> ChatContextEntityImpl::update_snapshot_info(
    std::string toolcall_id, std::vector<framework::tool::FileToolcallDataChange> changes) {
    std::string paths;
    for (const auto& c : changes) {
        if (!paths.empty()) paths += ", ";
        paths += c.file_path;
    }
    CORVO_LOG_INFO("[ChatContextEntityImpl] Update snapshot info, changes files: {}", paths);
    auto action_text = [](framework::tool::FileAction a) { return json::to_text(json::encode(a)); };
    auto action_name = [&](framework::tool::FileAction a) {
        auto text = action_text(a);
        return text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string("unchanged");
    };
    std::vector<snapshot::DiffFileInfo> by_call, latest;
    std::vector<std::pair<std::size_t, std::size_t>> renames;
    for (const auto& c : changes) {
        if (c.rename_file_path && *c.rename_file_path != c.file_path) {
            by_call.push_back({c.file_path, c.old_content, "", "ai", "deleted", std::nullopt});
            by_call.push_back({*c.rename_file_path, "", c.new_content, "ai", "added", std::nullopt});
            renames.emplace_back(by_call.size() - 2, by_call.size() - 1);
        } else {
            by_call.push_back({c.file_path, c.old_content, c.new_content, "ai", action_name(c.file_action), std::nullopt});
        }
        latest.push_back({c.file_path, c.new_content, c.new_content, "ai", action_name(c.file_action), std::nullopt});
    }
    const std::string project_id = f_.agent_context.project_id.value_or("");
    snapshot::UpdateSnapshotRequest first{project_id, f_.session_id, f_.reply_to_message_id,
                                          snapshot::ActionType::AutoGenerate, {std::move(by_call)}, toolcall_id,
                                          std::nullopt};
    if (!renames.empty()) first.rename_parts = std::move(renames);
    auto updated = co_await f_.snapshot_service->update_snapshot(f_.agent_context, std::move(first));
    if (!updated) CORVO_LOG_WARN("[ChatContextEntityImpl] Update snapshot failed: {}", updated.error().text());
    snapshot::UpdateSnapshotRequest second{project_id, f_.session_id, f_.reply_to_message_id,
                                           snapshot::ActionType::AutoGenerate, {std::move(latest)}, std::nullopt,
                                           std::nullopt};
    updated = co_await f_.snapshot_service->update_snapshot(f_.agent_context, std::move(second));
    if (!updated) CORVO_LOG_WARN("[ChatContextEntityImpl] Update snapshot failed: {}", updated.error().text());
    co_await f_.snapshot_service->chat_turn_finish(f_.agent_context, f_.session_id, project_id, f_.reply_to_message_id);
}

}  // namespace corvo::chat
