#include "domain/toolcall/tools/todo_write.hpp"

#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"
#include "domain/toolcall/toolcall_context.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>
#include <chrono>

CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::TodoWriteResult);

namespace corvo::toolcall {

namespace bj = boost::json;
using chat::TodoItem;
using chat::TodoList;
using chat::TodoPriority;
using chat::TodoStatus;

namespace {

constexpr std::string_view text_head =
    "Todos have been modified successfully. Ensure that you continue to use the todo list to track your progress. "
    "Please proceed with the current tasks if applicable\n\n<system-reminder>\n";
constexpr std::string_view empty_list_reminder =
    "This is a reminder that your todo list is currently empty. DO NOT mention this to the user explicitly because "
    "they are already aware. If you are working on tasks that would benefit from a todo list please use the "
    "TodoWrite tool to create one. If not, please feel free to ignore. Again do not mention this message to the "
    "user.\n</system-reminder>";
constexpr std::string_view changed_list_reminder =
    "Your todo list has changed. DO NOT mention this explicitly to the user. Here are the latest contents of your "
    "todo list:\n\n";

std::string trimmed(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(blanks);
    return std::string(s.substr(b, e - b + 1));
}

int status_rank(TodoStatus s) {
    switch (s) {
        case TodoStatus::completed: return 0;
        case TodoStatus::in_progress: return 1;
        case TodoStatus::pending: return 2;
    }
    return 3;
}

int priority_rank(TodoPriority p) {
    switch (p) {
        case TodoPriority::high: return 0;
        case TodoPriority::medium: return 1;
        case TodoPriority::low: return 2;
        case TodoPriority::unset: return 3;
    }
    return 4;
}

std::expected<void, ToolcallError> validate(const std::vector<TodoItem>& items, std::string_view label) {
    for (const auto& item : items) {
        if (trimmed(item.content).empty())
            return std::unexpected(ToolcallError::invalid_params(std::string(label) + ": Todo item with id '" + item.id +
                                                                 "' has empty 'content' field"));
        if (item.priority == TodoPriority::unset)
            return std::unexpected(ToolcallError::invalid_params(std::string(label) + ": Todo item with id '" + item.id +
                                                                 "' has no 'priority' field"));
    }
    return {};
}

void stamp(std::vector<TodoItem>& items, std::int64_t now) {
    for (auto& item : items) item.created_at = now;
}

// For each stored item in order, the first new item with its id takes its creation time.
void keep_creation_times(std::vector<TodoItem>& items, const std::optional<TodoList>& history) {
    if (!history) return;
    for (const auto& old : history->todos) {
        auto it = std::find_if(items.begin(), items.end(), [&](const TodoItem& i) { return i.id == old.id; });
        if (it != items.end()) it->created_at = old.created_at;
    }
}

std::expected<std::vector<TodoItem>, ToolcallError> merge_by_id(std::vector<TodoItem> stored,
                                                                const std::vector<TodoItem>& given) {
    for (const auto& item : given) {
        std::string content = trimmed(item.content);
        auto it = std::find_if(stored.begin(), stored.end(), [&](const TodoItem& s) { return s.id == item.id; });
        if (it != stored.end()) {
            it->status = item.status;
            if (!content.empty()) it->content = std::move(content);
            if (item.priority != TodoPriority::unset) it->priority = item.priority;
            continue;
        }
        if (content.empty())
            return std::unexpected(ToolcallError::invalid_params(
                "Todo item with id '" + item.id + "' has empty 'content' field and does not exist in current todo list"));
        if (item.priority == TodoPriority::unset)
            return std::unexpected(ToolcallError::invalid_params(
                "Todo item with id '" + item.id + "' has no 'priority' field and does not exist in current todo list"));
        stored.push_back(TodoItem{item.id, item.status, std::move(content), item.priority, 0});
    }
    return stored;
}

std::vector<TodoItem> merge_by_content(std::vector<TodoItem> stored, const std::vector<TodoItem>& given) {
    for (const auto& item : given) {
        auto it = std::find_if(stored.begin(), stored.end(), [&](const TodoItem& s) { return s.content == item.content; });
        if (it != stored.end()) it->status = item.status;
        else stored.push_back(item);
    }
    return stored;
}

std::int64_t seconds_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// The agent kinds whose stored lists the call reads.
std::vector<agent_v3::AgentType> history_agent_types(bool shared, std::uint8_t call_type) {
    using T = agent_v3::AgentType;
    if (shared)
        return {T::builder,          T::builder_v3,          T::custom,     T::custom_v3,   T::dsl_agent,
                T::builder_with_mcp, T::builder_with_mcp_v3, T::vond_coder, T::vond_builder};
    if (call_type >= 31) return {};
    return {static_cast<T>(call_type)};
}

}  // namespace

void sort_todo_items(std::vector<TodoItem>& items) {
    std::stable_sort(items.begin(), items.end(), [](const TodoItem& a, const TodoItem& b) {
        auto ka = std::tuple(status_rank(a.status), priority_rank(a.priority), a.created_at);
        auto kb = std::tuple(status_rank(b.status), priority_rank(b.priority), b.created_at);
        return ka < kb;
    });
}

std::expected<std::vector<TodoItem>, ToolcallError> build_todo_list(TodoMergeInput in) {
    const bool has_history = in.history.has_value();
    std::vector<TodoItem> items = std::move(in.given);
    if (in.partial_input) {
        if (in.merge == true && has_history) return merge_by_id(in.history->todos, items);
        const char* label = in.merge == true ? "partial_input merge=true" : "partial_input merge=false/none";
        if (auto ok = validate(items, label); !ok) return std::unexpected(std::move(ok.error()));
        stamp(items, in.now);
        if (!in.merge.has_value()) keep_creation_times(items, in.history);
        return items;
    }
    stamp(items, in.now);
    if (in.merge == true && has_history) return merge_by_content(in.history->todos, items);
    if (!in.merge.has_value()) keep_creation_times(items, in.history);
    return items;
}

std::string todo_list_reminder_text(const TodoList& list) {
    std::string out(text_head);
    if (list.todos.empty()) {
        out += empty_list_reminder;
        return out;
    }
    out += changed_list_reminder;
    std::string listed;
    try {
        listed = bj::serialize(json::encode(list));
    } catch (const std::exception&) {
        listed = "[]";
    }
    out += listed;
    out += ".\n</system-reminder>";
    return out;
}

TodoWriteTool::TodoWriteTool(ToolDefinition definition, Clock clock)
    : BaseTool(std::move(definition)), clock_(clock ? std::move(clock) : Clock(seconds_now)) {}

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> TodoWriteTool::call(SharedToolcallContext context,
                                                                                    std::string, bj::value params) {
    auto p = deserialize_tool_params<TodoWriteParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    const std::int64_t now = clock_();

    bool shared = false;
    if (context->state) {
        std::lock_guard lock(context->state->mutex);
        shared = context->state->shared_history;
    }
    const std::uint8_t call_type = context->agent_type();
    const auto& request = context->request_context();
    const auto& todos = context->todo_list_service();

    std::optional<TodoList> history;
    auto loaded = co_await todos->load_todo_list(request, context->message_id(), context->agent_text_list(), now,
                                                 history_agent_types(shared, call_type), request.agent_run_id);
    if (loaded) history = std::move(*loaded);
    else CORVO_LOG_DEBUG("[TodoWrite] failed to load history todo list: {}", loaded.error().message);

    bool partial = false;
    if (auto model = context->model_handle(); model && model->extra_config)
        partial = model->extra_config->todo_write_allow_partial_input.value_or(false);

    TodoMergeInput input;
    input.given = std::move(p->todos);
    input.merge = p->merge;
    input.history = std::move(history);
    input.partial_input = partial;
    input.now = now;
    auto built = build_todo_list(std::move(input));
    if (!built) co_return std::unexpected(std::move(built.error()));
    sort_todo_items(*built);

    TodoList list;
    list.todos = std::move(*built);
    std::string text = todo_list_reminder_text(list);
    std::optional<agent_v3::AgentType> type;
    if (call_type < 31) type = static_cast<agent_v3::AgentType>(call_type);
    // The stored version names the session it belongs to.
    std::string session_id = request.chat_session_id.value_or(std::string());
    if (session_id.empty()) session_id = context->session_id();
    auto saved = co_await todos->save_todo_list(request, std::move(session_id), context->message_id(), std::string(), list,
                                                type, request.agent_run_id);
    if (!saved) co_return std::unexpected(ToolcallError::system(saved.error().message));

    TodoWriteResult data;
    data.result = std::move(text);
    data.todo_list = std::move(list);
    co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, json::encode(data)));
}

boost::asio::awaitable<bj::value> TodoWriteTool::result_json(ToolcallResult result) {
    if (auto* o = result.data.if_object()) o->erase("result");
    co_return toolcall_result_json(result);
}

boost::asio::awaitable<bj::value> TodoWriteTool::params_json(bj::value) { co_return bj::object{}; }

bj::value TodoWriteTool::pass_through(bj::value) const { return bj::object{}; }

boost::asio::awaitable<std::string> TodoWriteTool::format_result(SharedToolcallContext, bj::value,
                                                                 ToolcallResult result) {
    auto data = json::from_value<TodoWriteResult>(result.data);
    co_return data ? std::move(data->result) : std::string();
}

}  // namespace corvo::toolcall
