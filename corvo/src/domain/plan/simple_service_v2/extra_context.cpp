#include "domain/plan/simple_service_v2/extra_context.hpp"

#include "domain/history_v2/exit_plan_mode.hpp"
#include "domain/todo_list/todo_list_service.hpp"
#include "framework/tool/file_change_status.hpp"
#include "framework/tool/toolcall_result.hpp"
#include "infrastructure/util/object_id.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <boost/json/parse.hpp>

#include <chrono>
#include <utility>

namespace corvo::plan {

namespace asio = boost::asio;
namespace bj = boost::json;
using task::TaskExecError;

namespace {

// The part of a patch result this step reads; other keys are skipped.
struct PatchChangeView {
    std::string file_path;
    framework::tool::FileAction file_action = framework::tool::FileAction::added;
};
struct PatchEntryView {
    framework::tool::FileChangeStatus status = framework::tool::FileChangeStatus::Success;
    std::optional<std::string> error_message;
    std::optional<PatchChangeView> change;
};
struct PatchDataView {
    std::vector<PatchEntryView> changes;
};

CORVO_JSON_RECORD(PatchChangeView, (), (file_path, file_action))
CORVO_JSON_RECORD(PatchEntryView, (), (status, error_message, change))
CORVO_JSON_RECORD(PatchDataView, (), (changes))

template <class Data>
std::optional<framework::tool::ToolcallResult<Data>> decode_result(const std::string& text) {
    boost::system::error_code ec;
    bj::value value = bj::parse(text, ec);
    if (ec) return std::nullopt;
    auto decoded = framework::tool::deserialize_toolcall_result<Data>(std::move(value));
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

// The first `limit` code points of a UTF-8 text.
std::string first_code_points(const std::string& text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == limit) return text.substr(0, i);
        ++count;
    }
    return text;
}

std::optional<FileActionType> action_type_of(framework::tool::FileAction action) {
    using framework::tool::FileAction;
    switch (action) {
    case FileAction::added: return FileActionType::add;
    case FileAction::modified: return FileActionType::update;
    case FileAction::deleted: return FileActionType::delete_file;
    case FileAction::unchanged: return std::nullopt;
    }
    return std::nullopt;
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '"' + items[i] + '"';
    }
    return out + "]";
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}


}  // namespace

void collect_file_actions(ExtraContextBuilder& builder, const std::vector<PlanItem>& items, std::size_t start) {
    std::vector<FileAction> actions;
    for (std::size_t i = start; i < items.size(); ++i) {
        const auto& call = items[i].tool_call;
        if (call.tool_name != "apply_patch" && call.tool_name != "ApplyPatch") continue;
        if (!call.tool_result) continue;
        auto result = decode_result<PatchDataView>(*call.tool_result);
        if (!result) continue;
        for (const auto& entry : result->data.changes) {
            if (!entry.change) continue;
            auto type = action_type_of(entry.change->file_action);
            if (!type) continue;
            FileAction action;
            action.file_path = entry.change->file_path;
            action.action_type = *type;
            action.action_tool_name = call.tool_name;
            action.action_status = entry.status == framework::tool::FileChangeStatus::Success
                                       ? FileActionStatus::success
                                       : FileActionStatus::failed;
            if (entry.error_message) action.action_error_message = first_code_points(*entry.error_message, 100);
            actions.push_back(std::move(action));
        }
    }
    if (!actions.empty()) builder.file_actions = std::move(actions);
}

bool has_successful_exit_plan_mode(const std::vector<PlanItem>& items) {
    for (const auto& item : items) {
        const auto& call = item.tool_call;
        if (call.tool_name != "ExitPlanMode" || call.status != ToolStatus::Completed || !call.tool_result) continue;
        auto result = decode_result<bj::value>(*call.tool_result);
        if (result && result->status == framework::tool::ToolcallStatus::success) return true;
    }
    return false;
}

void set_continue_write_list(ExtraContextBuilder& builder, std::vector<std::string> list) {
    if (!list.empty()) builder.continue_write_list = std::move(list);
}

std::optional<ExtraContext> into_extra_context(ExtraContextBuilder builder) {
    if (!builder.pending_message && !builder.todo_list && !builder.plan_mode && !builder.continue_write_list &&
        !builder.file_actions && !builder.notify_user && !builder.browser_use && !builder.prev_turn_user_canceled &&
        !builder.multi_rules)
        return std::nullopt;
    ExtraContext extra;
    extra.pending_message = std::move(builder.pending_message);
    extra.todo_list = std::move(builder.todo_list);
    extra.plan_mode = std::move(builder.plan_mode);
    extra.multi_rules = std::move(builder.multi_rules);
    extra.continue_write_list = std::move(builder.continue_write_list);
    extra.file_actions = std::move(builder.file_actions);
    extra.browser_use = std::move(builder.browser_use);
    extra.notify_user = std::move(builder.notify_user);
    extra.prev_turn_user_canceled = builder.prev_turn_user_canceled;
    return extra;
}

bool is_main_agent_run(const TaskEntity& task, const std::optional<std::string>& agent_run_id) {
    auto main = task.main_agent_run_id();
    if (!main) return true;
    return agent_run_id && *agent_run_id == *main;
}

namespace {

asio::awaitable<std::expected<void, TaskExecError>> try_load_pending_messages(ExtraContextBuilder& builder,
                                                                              ExtraContextInputs& in) {
    if (!in.is_main_agent) {
        CORVO_LOG_INFO("[try_load_pending_messages] not main agent, skipping");
        co_return std::expected<void, TaskExecError>{};
    }
    if (!in.task->take_required_context(adapter::ContextKind::pending_message))
        co_return std::expected<void, TaskExecError>{};
    auto taken = in.task->inbox().take_pending();
    auto parts = chat::merge_appended_messages(taken);
    if (!parts) co_return std::expected<void, TaskExecError>{};

    chat::NewTurnInStreamArgs args;
    args.user_message_id = util::new_object_id();
    args.response_message_id = util::new_object_id();
    for (const auto& part : *parts)
        if (const auto* text = std::get_if<chat::TextPart>(&part)) args.content += *text->text_content;
    const std::string user_message_id = args.user_message_id;
    const std::string message_id = args.response_message_id;
    auto turned = co_await in.chat_context->new_turn_in_stream(std::move(args));
    if (!turned) {
        // The messages were not shown as a turn: the next step offers them again.
        in.task->inbox().restore_pending(std::move(taken));
        in.task->append_required_contexts({adapter::ContextKind::pending_message});
        co_return std::unexpected(TaskExecError::system(turned.error().display()));
    }
    in.task->set_turn_message_ids(user_message_id, message_id);
    PendingMessage pending;
    pending.session_id = in.task->message_id();
    pending.message = std::move(*parts);
    builder.pending_message = std::move(pending);
    co_return std::expected<void, TaskExecError>{};
}

asio::awaitable<void> load_todo_list_context(ExtraContextBuilder& builder, ExtraContextInputs& in,
                                             ExtraContextSources& sources) {
    if (!in.task->take_required_context(adapter::ContextKind::todo_list)) co_return;
    if (!sources.todo_lists) co_return;
    chat::AgentContext context = in.plan_context->agent();
    std::vector<agent_v3::AgentType> types{in.chat_context->agent_type()};
    auto loaded = co_await sources.todo_lists->load_todo_list(std::move(context), in.task->message_id(),
                                                               in.history_message_ids, now_ms(), std::move(types),
                                                               in.agent_run_id);
    if (!loaded) co_return;
    builder.todo_list = *loaded ? std::move((*loaded)->todos) : std::vector<chat::TodoItem>{};
}

asio::awaitable<std::string> read_or_empty(ExtraContextSources& sources, chat::AgentContext context,
                                           std::string path) {
    if (!sources.read_file) {
        auto read = co_await history_v2::read_plan_file_from_ide(std::move(context), std::move(path));
        co_return read ? std::move(*read) : std::string();
    }
    auto text = co_await sources.read_file(std::move(context), std::move(path));
    co_return text.value_or(std::string());
}

asio::awaitable<void> load_plan_mode_context(ExtraContextBuilder& builder, ExtraContextInputs& in,
                                             ExtraContextSources& sources) {
    if (!in.task->take_required_context(adapter::ContextKind::plan_mode)) co_return;
    PlanFileRegistry& registry = sources.plan_files ? *sources.plan_files : plan_file_registry();
    const chat::AgentContext& context = in.plan_context->agent();
    const std::string key = context.chat_session_id.value_or("");
    std::string path = registry.path_for_session(key);
    if (path.empty()) {
        CORVO_LOG_WARN("No plan file path found for session_id: {}", key);
        co_return;
    }
    std::string text = co_await read_or_empty(sources, context, std::move(path));
    builder.plan_mode = ExitPlanModeCurrentPlanContext{std::move(text)};
    if (has_successful_exit_plan_mode(in.plan_items)) registry.remove(key);
}

asio::awaitable<void> load_multi_rules_context(ExtraContextBuilder& builder, ExtraContextInputs& in,
                                               ExtraContextSources& sources) {
    if (!in.task->take_required_context(adapter::ContextKind::multi_rules)) co_return;
    if (!sources.has_file_specific_rules) co_return;
    chat::AgentContext context = in.plan_context->agent();
    if (co_await sources.has_file_specific_rules(std::move(context))) builder.multi_rules = MultiRulesData{true};
}

asio::awaitable<void> try_extract_notify_user(ExtraContextBuilder& builder, ExtraContextInputs& in,
                                              ExtraContextSources& sources) {
    std::vector<std::string> paths;
    for (auto it = in.plan_items.rbegin(); it != in.plan_items.rend() && paths.empty(); ++it) {
        const auto& call = it->tool_call;
        if (call.tool_name != "NotifyUser" || !call.tool_params.is_object()) continue;
        const auto* list = call.tool_params.as_object().if_contains("file_paths");
        if (!list || !list->is_array()) continue;
        for (const auto& entry : list->as_array())
            if (entry.is_string()) paths.emplace_back(entry.as_string());
    }
    if (paths.empty()) co_return;
    CORVO_LOG_INFO("[NotifyUser] try_extract_notify_user found file_paths: {}", debug_list(paths));
    std::vector<std::string> contents;
    for (const auto& path : paths) contents.push_back(co_await read_or_empty(sources, in.plan_context->agent(), path));
    builder.notify_user = NotifyUserData{std::move(paths), std::move(contents)};
}

}  // namespace

asio::awaitable<std::expected<std::optional<ExtraContext>, TaskExecError>> build_extra_context(
    ExtraContextInputs in, ExtraContextSources sources) {
    ExtraContextBuilder builder;
    builder.task = in.task;
    auto pending = co_await try_load_pending_messages(builder, in);
    if (!pending) co_return std::unexpected(std::move(pending.error()));
    co_await load_todo_list_context(builder, in, sources);
    co_await load_plan_mode_context(builder, in, sources);
    co_await load_multi_rules_context(builder, in, sources);
    collect_file_actions(builder, in.plan_items, in.file_action_start);
    set_continue_write_list(builder, std::move(in.continue_write_list));
    co_await try_extract_notify_user(builder, in, sources);
    if (in.task->is_browser_locked()) builder.browser_use = BrowserUseContext{true, std::nullopt, std::nullopt};
    co_return into_extra_context(std::move(builder));
}

}  // namespace corvo::plan
