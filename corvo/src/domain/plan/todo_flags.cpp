#include "domain/plan/todo_flags.hpp"

#include "domain/todo_list/todo_list_service.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>
#include <chrono>

namespace corvo::plan {

namespace {

std::int64_t flag_time_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '"' + items[i] + '"';
    }
    return out + "]";
}

}  // namespace

boost::asio::awaitable<TodoListFlags> obtain_todo_list_for_messages(todo_list::TodoListService& todos,
                                                                    TodoFlagsQuery query) {
    TodoListFlags flags;
    std::string user_id = query.agent_context.user_info.user_id;
    flags.enable_todo_list =
        co_await todos.is_enabled(std::move(user_id), query.agent_context, std::nullopt, query.decouple_enabled);
    if (!flags.enable_todo_list) co_return flags;

    const auto started = flag_time_ms();
    auto cleared = co_await todos.is_last_todo_list_cleared(query.agent_context, query.msg_id, query.msg_ids);
    CORVO_LOG_INFO("Obtain todo list cost {}ms", flag_time_ms() - started);
    if (!cleared) {
        CORVO_LOG_WARN("failed to obtain todo list with msg_id: {} and msg_ids: {}, since {}", query.msg_id,
                       quoted_list(query.msg_ids), cleared.error().message);
    } else {
        flags.is_user_clear_todo_list = cleared->cleared;
        if (!cleared->found) co_return flags;
    }

    // The stored lists are stamped in milliseconds; the bound is too.
    std::vector<agent_v3::AgentType> types{query.agent_type};
    auto loaded = co_await todos.load_todo_list(query.agent_context, query.msg_id, query.msg_ids, flag_time_ms(),
                                                std::move(types), query.msg_id);
    if (loaded && *loaded) {
        const auto& items = (*loaded)->todos;
        flags.empty_todo_list = std::all_of(items.begin(), items.end(), [](const chat::TodoItem& item) {
            return item.status == chat::TodoStatus::completed;
        });
    }
    co_return flags;
}

}  // namespace corvo::plan
