#include "domain/plan/simple_service_v2/task_entity.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace corvo::plan {

namespace asio = boost::asio;
using task::TaskExecError;

TurnMessage::TurnMessage(std::unique_ptr<chat::MessageInfo> info, framework::core::SharedText thought,
                         framework::core::SharedText reasoning_content)
    : message(std::move(info)), shared_texts(PlanItemTexts{std::move(thought), std::move(reasoning_content)}) {}

chat::MessageInfo TurnMessage::take() && {
    if (shared_texts && message->plan_item) {
        message->plan_item->thought.assign(shared_texts->thought.view());
        message->plan_item->reasoning_content.assign(shared_texts->reasoning_content.view());
    }
    shared_texts.reset();
    return std::move(*message);
}

asio::awaitable<std::expected<void, TaskExecError>> send_task_completion(TurnMessageSender sender) {
    TurnOutput closing{ClosingOutput()};
    if (!sender || !co_await sender.send(std::move(closing)))
        co_return std::unexpected(TaskExecError::system("channel closed"));
    co_return std::expected<void, TaskExecError>{};
}

// ---- background jobs ----

struct TaskJobs::Job {
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    explicit Job(asio::any_io_executor ex) : done(ex, 1) {}
    base::CancellationToken token;
    Done done;  // one slot: the end is kept until someone waits
    std::mutex m;
    bool ended = false;
    JobResult result;

    void finish(JobResult r) {
        {
            std::lock_guard lock(m);
            ended = true;
            result = std::move(r);
        }
        (void)done.try_send(boost::system::error_code{});
    }
    asio::awaitable<JobResult> wait() {
        {
            std::lock_guard lock(m);
            if (ended) co_return result;
        }
        (void)co_await done.async_receive(asio::as_tuple(asio::use_awaitable));
        std::lock_guard lock(m);
        co_return result;
    }
    bool has_ended() {
        std::lock_guard lock(m);
        return ended;
    }
};

namespace {

asio::awaitable<void> stop_signal(base::CancellationToken token) { co_await token.cancelled(); }

asio::awaitable<void> run_job(std::shared_ptr<TaskJobs::Job> job, asio::awaitable<JobResult> work) {
    using namespace asio::experimental::awaitable_operators;
    JobResult result;
    try {
        auto raced = co_await (std::move(work) || stop_signal(job->token));
        if (raced.index() == 0)
            result = std::move(std::get<0>(raced));
        else
            result = std::unexpected(TaskExecError::user_stopped());
    } catch (const std::exception& e) {
        result = std::unexpected(TaskExecError::system(e.what()));
    } catch (...) {
        result = std::unexpected(TaskExecError::system("background task failed"));
    }
    job->finish(std::move(result));
}

}  // namespace

TaskJobs::TaskJobs(asio::any_io_executor executor) : executor_(std::move(executor)) {}

TaskJobs::~TaskJobs() {
    std::lock_guard lock(m_);
    for (const auto& job : jobs_) job->token.cancel();
}

void TaskJobs::spawn(asio::awaitable<JobResult> work) {
    auto job = std::make_shared<Job>(executor_);
    {
        std::lock_guard lock(m_);
        jobs_.push_back(job);
    }
    // Each job on a strand of its own: the halves of its races never run on two threads at once.
    asio::co_spawn(base::own_strand(executor_), run_job(job, std::move(work)), [](std::exception_ptr) {});
}

asio::awaitable<JobResult> TaskJobs::drain() {
    for (;;) {
        std::vector<std::shared_ptr<Job>> taken;
        {
            std::lock_guard lock(m_);
            taken.swap(jobs_);
        }
        if (taken.empty()) co_return JobResult{};
        for (std::size_t i = 0; i < taken.size(); ++i) {
            auto result = co_await taken[i]->wait();
            if (!result) {
                // The jobs not waited for stay owned by the list.
                std::lock_guard lock(m_);
                jobs_.insert(jobs_.begin(), taken.begin() + static_cast<std::ptrdiff_t>(i) + 1, taken.end());
                co_return result;
            }
        }
    }
}

asio::awaitable<void> TaskJobs::cancel_and_wait() {
    for (;;) {
        std::vector<std::shared_ptr<Job>> taken;
        {
            std::lock_guard lock(m_);
            taken.swap(jobs_);
        }
        if (taken.empty()) co_return;
        for (const auto& job : taken) job->token.cancel();
        for (const auto& job : taken) (void)co_await job->wait();
    }
}

std::size_t TaskJobs::running() const {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (const auto& job : jobs_) n += job->has_ended() ? 0 : 1;
    return n;
}

// ---- the task ----

TaskEntity::TaskEntity(Ids ids, std::shared_ptr<SimplePlanService> plan_service, asio::any_io_executor executor)
    : task_id_(std::move(ids.task_id)),
      chat_session_id_(std::move(ids.chat_session_id)),
      user_message_id_(std::move(ids.user_message_id)),
      message_id_(std::move(ids.message_id)),
      agent_run_id_(std::move(ids.agent_run_id)),
      tunnel_id_(std::move(ids.tunnel_id)),
      inbox_(std::make_shared<chat::AppendMessageRepository>(executor)),
      plan_service_(std::move(plan_service)),
      jobs_(executor),
      listeners_(executor) {}

bool TaskEntity::claim_listener() {
    std::lock_guard lock(m_);
    if (listener_claimed_) return false;
    listener_claimed_ = true;
    return true;
}

std::string TaskEntity::user_message_id() const {
    std::lock_guard lock(m_);
    return user_message_id_;
}

std::string TaskEntity::message_id() const {
    std::lock_guard lock(m_);
    return message_id_;
}

void TaskEntity::set_turn_message_ids(std::string user_message_id, std::string message_id) {
    std::lock_guard lock(m_);
    user_message_id_ = std::move(user_message_id);
    message_id_ = std::move(message_id);
}

std::optional<std::string> TaskEntity::agent_run_id() const {
    std::lock_guard lock(m_);
    return agent_run_id_;
}

std::optional<std::string> TaskEntity::tunnel_id() const {
    std::lock_guard lock(m_);
    return tunnel_id_;
}

bool TaskEntity::is_browser_locked() const {
    std::lock_guard lock(m_);
    return browser_locked_;
}

void TaskEntity::set_browser_locked(bool locked) {
    std::lock_guard lock(m_);
    browser_locked_ = locked;
}

bool TaskEntity::had_failed_step() const {
    std::lock_guard lock(m_);
    return step_failed_;
}

void TaskEntity::mark_step_failed() {
    std::lock_guard lock(m_);
    step_failed_ = true;
}

void TaskEntity::append_plan_item(PlanItem item) {
    std::lock_guard lock(m_);
    plan_items_.push_back(std::move(item));
}

std::vector<PlanItem> TaskEntity::plan_items() const {
    std::lock_guard lock(m_);
    return plan_items_;
}

void TaskEntity::set_tunnel_id(std::optional<std::string> tunnel_id) {
    std::lock_guard lock(m_);
    tunnel_id_ = std::move(tunnel_id);
}

bool TaskEntity::compare_and_set_state(std::int32_t from, std::int32_t to) {
    std::lock_guard lock(m_);
    if (state_ != from) return false;
    state_ = to;
    return true;
}

std::int32_t TaskEntity::state() const {
    std::lock_guard lock(m_);
    return state_;
}

bool TaskEntity::is_completed() const {
    std::lock_guard lock(m_);
    return completed_;
}

void TaskEntity::mark_completed() {
    {
        std::lock_guard lock(m_);
        completed_ = true;
    }
    ended_.cancel();
}

bool TaskEntity::is_failed() const {
    std::lock_guard lock(m_);
    return failed_;
}

void TaskEntity::mark_failed() {
    {
        std::lock_guard lock(m_);
        failed_ = true;
    }
    ended_.cancel();
}

bool TaskEntity::add_polling_agent_run_id(const std::string& agent_run_id) {
    std::lock_guard lock(m_);
    return polling_.insert(agent_run_id).second;
}

void TaskEntity::remove_polling_agent_run_id(const std::string& agent_run_id) {
    std::lock_guard lock(m_);
    polling_.erase(agent_run_id);
}

std::size_t TaskEntity::polling_count() const {
    std::lock_guard lock(m_);
    return polling_.size();
}

std::optional<std::vector<adapter::McpInfo>> TaskEntity::read_all_mcp_servers() const {
    std::lock_guard lock(m_);
    return mcp_servers_;
}

void TaskEntity::set_mcp_servers(std::optional<std::vector<adapter::McpInfo>> servers) {
    std::lock_guard lock(m_);
    mcp_servers_ = std::move(servers);
}

std::optional<std::vector<toolcall::AgentExtension>> TaskEntity::mcp_extensions() const {
    std::lock_guard lock(m_);
    return mcp_extensions_;
}

void TaskEntity::set_mcp_extensions(std::optional<std::vector<toolcall::AgentExtension>> extensions) {
    std::lock_guard lock(m_);
    mcp_extensions_ = std::move(extensions);
}

void TaskEntity::store_agent_mcp_map(std::map<std::string, std::vector<adapter::McpInfo>> map) {
    std::lock_guard lock(m_);
    agent_mcp_map_ = std::move(map);
}

std::map<std::string, std::vector<adapter::McpInfo>> TaskEntity::agent_mcp_map() const {
    std::lock_guard lock(m_);
    return agent_mcp_map_;
}

std::vector<std::string> TaskEntity::task_tools_for_key(const std::string& key) {
    std::lock_guard lock(m_);
    auto found = tools_by_key_.find(key);
    if (found == tools_by_key_.end()) found = tools_by_key_.emplace(key, tool_names_).first;
    return found->second;
}

std::shared_ptr<const toolcall::StreamingToolList> TaskEntity::streaming_tools_for_key(
    const std::string& key, const std::function<toolcall::StreamingToolList()>& make) {
    {
        std::lock_guard lock(m_);
        if (auto found = streaming_by_key_.find(key); found != streaming_by_key_.end()) return found->second;
    }
    auto made = std::make_shared<const toolcall::StreamingToolList>(make ? make() : toolcall::StreamingToolList{});
    std::lock_guard lock(m_);
    return streaming_by_key_.emplace(key, std::move(made)).first->second;
}

void TaskEntity::set_tool_names(std::vector<std::string> names) {
    std::lock_guard lock(m_);
    tool_names_ = std::move(names);
}

std::optional<framework::core::FrameworkTask> TaskEntity::control() const {
    std::lock_guard lock(m_);
    return control_;
}

void TaskEntity::set_control(std::optional<framework::core::FrameworkTask> control) {
    std::lock_guard lock(m_);
    control_ = std::move(control);
}

std::string TaskEntity::server_task_id() const {
    std::lock_guard lock(m_);
    return server_task_id_;
}

void TaskEntity::set_server_task_id(std::string id) {
    std::lock_guard lock(m_);
    server_task_id_ = std::move(id);
}

std::optional<std::string> TaskEntity::main_agent_run_id() const {
    std::lock_guard lock(m_);
    return main_agent_run_id_;
}

void TaskEntity::set_main_agent_run_id(std::string id) {
    std::lock_guard lock(m_);
    main_agent_run_id_ = std::move(id);
}

void TaskEntity::append_required_contexts(const std::vector<adapter::ContextKind>& kinds) {
    std::lock_guard lock(m_);
    for (auto kind : kinds)
        if (kind != adapter::ContextKind::Other) required_contexts_.push_back(kind);
}

std::vector<adapter::ContextKind> TaskEntity::required_contexts() const {
    std::lock_guard lock(m_);
    return required_contexts_;
}

std::vector<std::string> first_message_tool_call_ids(const history_v2::HistoryV2Entity& record) {
    std::vector<std::string> ids;
    const auto& messages = record.messages.raw_messages;
    if (messages.empty() || !messages.front().tool_calls) return ids;
    for (const auto& call : *messages.front().tool_calls) ids.push_back(call.id);
    return ids;
}

void TaskEntity::merge_agent_display_info(const std::map<std::string, std::string>& display_names,
                                          const std::map<std::string, std::string>& render_modes) {
    std::lock_guard lock(m_);
    for (const auto& [run, name] : display_names) agent_display_names_[run] = name;
    for (const auto& [run, mode] : render_modes) agent_render_modes_[run] = mode;
}

std::map<std::string, std::string> TaskEntity::agent_display_names() const {
    std::lock_guard lock(m_);
    return agent_display_names_;
}

std::map<std::string, std::string> TaskEntity::agent_render_modes() const {
    std::lock_guard lock(m_);
    return agent_render_modes_;
}

void TaskEntity::append_history_id(std::string id) {
    std::lock_guard lock(m_);
    history_ids_.push_back(std::move(id));
}

std::vector<std::string> TaskEntity::history_ids() const {
    std::lock_guard lock(m_);
    return history_ids_;
}

void TaskEntity::push_awaiting_tool_results(history_v2::HistoryV2Entity record, std::uint64_t missing) {
    std::lock_guard lock(m_);
    awaiting_.push_back(AwaitingToolResult{std::move(record), missing});
}

std::optional<history_v2::HistoryV2Entity> TaskEntity::merge_awaited_tool_result(
    history_v2::HistoryV2Entity tool_record) {
    const auto& messages = tool_record.messages.raw_messages;
    if (messages.empty() || !messages.front().tool_call_id) return std::nullopt;
    const std::string call_id = *messages.front().tool_call_id;
    std::lock_guard lock(m_);
    auto found = std::find_if(awaiting_.begin(), awaiting_.end(), [&](const AwaitingToolResult& entry) {
        auto ids = first_message_tool_call_ids(entry.record);
        return std::find(ids.begin(), ids.end(), call_id) != ids.end();
    });
    if (found == awaiting_.end()) return std::nullopt;
    AwaitingToolResult entry = std::move(*found);
    awaiting_.erase(found);
    history_v2::merge_history_record(entry.record, std::move(tool_record));
    if (entry.missing > 1) awaiting_.push_back(AwaitingToolResult{entry.record, entry.missing - 1});
    return std::move(entry.record);
}

std::size_t TaskEntity::awaiting_count() const {
    std::lock_guard lock(m_);
    return awaiting_.size();
}

}  // namespace corvo::plan

namespace corvo::plan {

std::optional<std::vector<adapter::McpInfo>> TaskEntity::capped_mcp_servers() const {
    std::lock_guard lock(m_);
    return capped_mcp_servers_;
}

void TaskEntity::set_capped_mcp_servers(std::optional<std::vector<adapter::McpInfo>> servers) {
    std::lock_guard lock(m_);
    capped_mcp_servers_ = std::move(servers);
}

bool TaskEntity::take_required_context(adapter::ContextKind kind) {
    std::lock_guard lock(m_);
    auto found = std::find(required_contexts_.begin(), required_contexts_.end(), kind);
    if (found == required_contexts_.end()) return false;
    required_contexts_.erase(found);
    return true;
}

}  // namespace corvo::plan
