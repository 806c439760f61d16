/*
 * Sorts each message of a run by kind and decides whether it is written now, held or skipped.
 * Human messages go straight to the store; an assistant message with tool calls is handled call by
 * call; a tool message is matched by call id with the held assistant message. The held messages
 * and early results live in two mutex-guarded maps shared through pointers, and no lock is kept
 * across a co_await. An assistant message must be recorded before its results, because a result
 * without a held call is dropped as a success.
 */
#include "framework/agent/history/recorder.hpp"

#include <algorithm>

namespace corvo::framework::agent::history {

namespace asio = boost::asio;
using Result = std::expected<void, AgentError>;

namespace {

AgentError storage_error(std::string text) {
    return core::HistoryError(core::history_error::StorageError{std::move(text)});
}

// The flag must be the boolean true; a string "true" or the number 1 does not count. The object
// test comes first because get_object needs an object.
bool is_compact_finish(const ToolCall& call) {
    if (call.function.name != "CompactFake" || !call.function.arguments->is_object()) return false;
    const auto* flag = call.function.arguments->get_object().if_contains("is_finish");
    return flag && flag->is_bool() && flag->get_bool();
}

// A non-empty "summary" wins, then "_summary", else the result is empty: {"summary": "",
// "_summary": "done"} gives "done".
std::string summary_of(const boost::json::value& arguments) {
    if (!arguments.is_object()) return {};
    const auto& args = arguments.get_object();
    if (const auto* s = args.if_contains("summary"); s && s->is_string() && !s->get_string().empty())
        return std::string(s->get_string());
    if (const auto* s = args.if_contains("_summary"); s && s->is_string()) return std::string(s->get_string());
    return {};
}

}  // namespace

// Only the first call counts, so a search followed by finish is not finishing. "Complete" counts
// here, while save_history_step holds it like an ordinary call.
bool is_finishing_call(const std::vector<ToolCall>& tool_calls) {
    if (tool_calls.empty()) return false;
    const ToolCall& first = tool_calls.front();
    return first.function.name == "finish" || first.function.name == "Complete" || is_compact_finish(first);
}

// The context is kept by reference and must outlive the recorder and its running coroutines. Both
// map pointers are used without a test and must not be null.
HistoryRecorder::HistoryRecorder(const agent::RunContext& context, std::shared_ptr<agent::HistoryPendings> pendings,
                                 std::shared_ptr<agent::HistoryPendingResults> results)
    : context_(context), pendings_(std::move(pendings)), results_(std::move(results)) {}

// A repeated id replaces the message held before.
void HistoryRecorder::hold(const std::string& id, const Message& message) {
    std::lock_guard lock(pendings_->mutex);
    pendings_->value.insert_or_assign(id, message);
}

// Relies on save_history_step having checked that a history store is set.
asio::awaitable<Result> HistoryRecorder::save(agent::HistoryStoreEntry entry) {
    auto saved = co_await context_.settings().history_store->save_messages(std::move(entry));
    if (!saved) co_return std::unexpected(storage_error(std::move(saved.error())));
    co_return Result{};
}

asio::awaitable<Result> HistoryRecorder::save_history_step(Message message) {
    const agent::AgentSettings& settings = context_.settings();
    if (!settings.history_store) co_return Result{};
    auto session = context_.session().get();
    HistoryMessageRecord record{session->session_id, session->message_id,    session->user_message_id,
                                settings.settings_key, context_.agent_run_id(), std::move(message)};

    if (std::holds_alternative<HumanMessage>(record.message)) {
        agent::HistoryStoreEntry entry = history_entry_from_record(record);
        auto saved = co_await settings.history_store->save_messages(std::move(entry));
        if (!saved) co_return std::unexpected(storage_error(std::string(save_human_message_failed) + ": " + saved.error()));
        co_return Result{};
    }
    if (const auto* result = std::get_if<ToolMessage>(&record.message)) {
        Result saved = co_await save_tool_result(record, *result);
        co_return saved;
    }
    // Assistant messages without tool calls, and other kinds of message, succeed without a write.
    const auto* assistant = std::get_if<AIAssistant>(&record.message);
    if (!assistant || !assistant->tool_calls || assistant->tool_calls->empty()) co_return Result{};

    std::optional<std::string> sub_agent;
    if (const agent::ToolIndex* tools = context_.tools()) {
        for (const ToolCall& call : *assistant->tool_calls) {
            sub_agent = tools->agent_tool_name(call.function.name);
            if (sub_agent) break;
        }
    }
    // One sub-agent call switches the whole message to notices: every call in it, ordinary ones
    // too, is written at once with a notice naming the first sub-agent found. Nothing is held
    // then, so later results for these ids are dropped.
    const bool notices = sub_agent && settings.mode != 2 && !settings.mode_flag;
    for (const ToolCall& call : *assistant->tool_calls) {
        if (notices) {
            std::vector<Message> answer;
            answer.emplace_back(ToolMessage{call, boost::json::value("Sub Agent " + *sub_agent +
                                                                     " is Going to process the instruction.")});
            agent::HistoryStoreEntry entry = history_entry_with_messages(record, std::move(answer));
            Result saved = co_await save(std::move(entry));
            if (!saved) co_return saved;
            continue;
        }
        if (call.function.name == "finish" || is_compact_finish(call)) {
            Result saved = co_await record_finish_summary(record, call);
            if (!saved) co_return saved;
            continue;
        }
        // The whole message is stored under the id of each held call, so whichever result arrives
        // first can see the full list of calls.
        hold(call.id, record.message);
    }
    co_return Result{};
}

asio::awaitable<Result> HistoryRecorder::save_tool_result(HistoryMessageRecord record, ToolMessage result) {
    const std::string& id = result.toolcall.id;
    std::optional<Message> pending;
    {
        // Finding, taking and erasing happen under one lock, so a second result with the same id
        // finds nothing and writes nothing.
        std::lock_guard lock(pendings_->mutex);
        auto it = pendings_->value.find(id);
        if (it == pendings_->value.end()) co_return Result{};
        pending = std::move(it->second);
        pendings_->value.erase(it);
    }
    // The entry keeps the ids of the result's record; only the message is swapped for the held
    // one, which must be an assistant message with tool calls.
    HistoryMessageRecord held = record;
    held.message = std::move(*pending);
    const auto& calls = *std::get<AIAssistant>(held.message).tool_calls;
    if (calls.size() < 2) {
        std::vector<Message> answer;
        answer.emplace_back(result);
        agent::HistoryStoreEntry entry = history_entry_with_messages(held, std::move(answer));
        Result saved = co_await save(std::move(entry));
        co_return saved;
    }
    std::vector<Message> ordered;
    {
        // Storing the result and counting the set share one lock, so concurrent results cannot
        // both miss the full set. Answers are collected in call order, not arrival order: for
        // calls A and B, if B comes first the loop stops at A with 0 of 2 and returns; when A
        // comes, it collects A, B and goes on to the write.
        std::lock_guard lock(results_->mutex);
        results_->value.insert_or_assign(id, Message(result));
        for (const ToolCall& call : calls) {
            auto it = results_->value.find(call.id);
            if (it == results_->value.end()) break;
            ordered.push_back(it->second);
        }
        if (ordered.size() < calls.size()) co_return Result{};
        results_->value.clear();
    }
    agent::HistoryStoreEntry entry = history_entry_with_messages(held, std::move(ordered));
    Result saved = co_await save(std::move(entry));
    co_return saved;
}

asio::awaitable<Result> HistoryRecorder::record_finish_summary(HistoryMessageRecord record, ToolCall call) {
    HistoryMessageRecord summary = record;
    // Only the content is replaced; the tool calls stay on the message. Without a summary the
    // content is one empty text part.
    if (auto* assistant = std::get_if<AIAssistant>(&summary.message))
        assistant->content = {ContentPart(content_part::Text{summary_of(call.function.arguments)})};
    agent::HistoryStoreEntry entry = history_entry_from_record(summary);
    Result saved = co_await save(std::move(entry));
    co_return saved;
}

agent::HistoryStoreEntry history_entry_from_record(const HistoryMessageRecord& record) {
    const bool human = std::holds_alternative<HumanMessage>(record.message);
    return agent::HistoryStoreEntry{record.session_id, human ? record.user_message_id : record.message_id,
                                    record.agent_run_id, record.settings_key, {record.message}};
}

// The record's message is copied, not moved, so one record can serve several calls of the same
// message.
agent::HistoryStoreEntry history_entry_with_messages(const HistoryMessageRecord& record, std::vector<Message> more) {
    agent::HistoryStoreEntry entry{record.session_id, record.message_id, record.agent_run_id, record.settings_key, {}};
    entry.messages.reserve(more.size() + 1);
    entry.messages.push_back(record.message);
    for (Message& m : more) entry.messages.push_back(std::move(m));
    return entry;
}

bool is_finish_tool(std::string_view name) { return name == "finish"; }

// Looks at the top level only and returns anything but an object unchanged. The member order can
// change: {"thought": 1, "a": 2, "b": 3} becomes {"b": 3, "a": 2}.
boost::json::value strip_thought(boost::json::value params) {
    if (!params.is_object()) return params;
    auto& object = params.get_object();
    auto it = object.find("thought");
    if (it == object.end()) return params;
    // Boost.JSON's erase moves the last member into the freed place, as the stored form expects.
    object.erase(it);
    return params;
}

}  // namespace corvo::framework::agent::history
