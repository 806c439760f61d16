#pragma once
// The extra context of one plan step of the server-driven loop: what happened around the model's
// own tool calls (appended user messages, the todo list, the plan of plan mode, the rule flag, the
// files changed, the files shown to the user, the browser lock), sent beside the step's tool
// results. Kinds the agent server asked for are served once per request; the rest every step.

#include "domain/plan/plan_context.hpp"
#include "domain/plan/plan_item.hpp"
#include "domain/plan/simple_service_v2/task_entity.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/records/plan/extra_context.hpp"
#include "domain/records/plan/plan_files.hpp"
#include "domain/records/task/task_exec_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::todo_list {
class TodoListService;
}

namespace corvo::plan {

// The fields of one step's extra context while they are gathered; every field starts absent.
struct ExtraContextBuilder {
    std::optional<PendingMessage> pending_message;
    std::optional<std::vector<chat::TodoItem>> todo_list;
    std::optional<ExitPlanModeCurrentPlanContext> plan_mode;
    std::optional<std::vector<std::string>> continue_write_list;
    std::optional<std::vector<FileAction>> file_actions;
    std::optional<NotifyUserData> notify_user;
    std::optional<BrowserUseContext> browser_use;
    std::optional<bool> prev_turn_user_canceled;
    std::optional<MultiRulesData> multi_rules;
    SharedTaskEntity task;
};

// The file changes the patch tools ("apply_patch", "ApplyPatch") of the items from `start` on
// reported in their results; replaces the builder's list when there is at least one. Results that
// do not decode are passed over.
void collect_file_actions(ExtraContextBuilder& builder, const std::vector<PlanItem>& items, std::size_t start);
// True when an "ExitPlanMode" call completed with a result whose status is "success".
bool has_successful_exit_plan_mode(const std::vector<PlanItem>& items);
// Keeps a non-empty list; an empty one leaves the builder's value.
void set_continue_write_list(ExtraContextBuilder& builder, std::vector<std::string> list);
// None when every field is absent; the background-agent request is never set here.
std::optional<ExtraContext> into_extra_context(ExtraContextBuilder builder);

// What the build reads besides the task and the chat. Each may be empty: no todo list, the IDE's
// file texts, no file-specific rules.
struct ExtraContextSources {
    std::shared_ptr<todo_list::TodoListService> todo_lists;
    // The text of a file; none when it cannot be read. Empty: the IDE's.
    std::function<boost::asio::awaitable<std::optional<std::string>>(chat::AgentContext, std::string path)> read_file;
    // Whether the workspace has rules attached to specific files.
    std::function<boost::asio::awaitable<bool>(chat::AgentContext)> has_file_specific_rules;
    // The plan files of plan mode; the process registry when null.
    PlanFileRegistry* plan_files = nullptr;
};

struct ExtraContextInputs {
    std::vector<PlanItem> plan_items;
    std::vector<std::string> continue_write_list;
    std::optional<std::string> agent_run_id;
    SharedTaskEntity task;
    chat::SharedChatContextEntity chat_context;
    const PlanContext* plan_context = nullptr;
    std::vector<std::string> history_message_ids;
    std::size_t file_action_start = 0;
    bool is_main_agent = true;
};

// True without a recorded main agent run, else only for that run.
bool is_main_agent_run(const TaskEntity& task, const std::optional<std::string>& agent_run_id);

// Builds the step's extra context. A refused new turn for the appended messages fails the build
// with a `SystemError` of the chat's text, and the messages stay pending for the next step.
boost::asio::awaitable<std::expected<std::optional<ExtraContext>, task::TaskExecError>> build_extra_context(
    ExtraContextInputs inputs, ExtraContextSources sources);

}  // namespace corvo::plan
