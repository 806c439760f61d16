// The chat service suite's set-up and steps, its snapshots, task strategy and stream readers,
// compiled once for all the files of the suite.
#include "chat_service_road_fixture.hpp"

#include "corvo/base/task_set.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/chat/general_chat_service.hpp"
#include "handler/chat/chat_handler.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

namespace chat_message_test {

corvo::task::TaskRecord task_with_id(std::string id) {
    corvo::task::TaskRecord t;
    t.task_id = std::move(id);
    return t;
}

boost::asio::awaitable<corvo::prompt::ChatPromptContext> ChatServiceEmptyPromptBuilder::context_builder(
    chat::AgentContext, corvo::prompt::ChatPromptArgs, corvo::prompt::ChatPromptRequest) const {
    co_return corvo::prompt::ChatPromptContext{};
}

boost::asio::awaitable<void> RecordingSnapshots::chat_turn_finish(chat::AgentContext, std::string session,
                                                                  std::string project, std::string message) {
    finished.push_back(session + "/" + message + "/" + project);
    co_return;
}

corvo::snapshot::AgentSnapshotResult<corvo::snapshot::CreateVersionResult> RecordingSnapshots::create_new_version(
    chat::AgentContext, std::string, std::string, std::string message) {
    std::lock_guard lock(mutex);
    created.push_back(message);
    co_return corvo::snapshot::CreateVersionResult{message, {}};
}

corvo::snapshot::AgentSnapshotResult<std::map<std::string, std::string>> RecordingSnapshots::get_snapshot_id_by_message_ids(
    std::vector<std::string> ids, std::string, std::string) {
    if (!snapshot_ids) co_return std::unexpected(corvo::snapshot::AgentSnapshotError::system("lookup failed"));
    std::map<std::string, std::string> found;
    for (const auto& id : ids)
        if (snapshot_ids->contains(id)) found[id] = snapshot_ids->at(id);
    co_return found;
}

std::size_t RecordingSnapshots::created_for(const std::string& message) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(created.begin(), created.end(), message));
}

std::optional<std::pair<boost::json::object, boost::json::object>> WaitingTasks::variables_of_run(std::size_t n) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        std::lock_guard lock(mutex);
        if (variables.size() > n) return variables[n];
    }
    return std::nullopt;
}

boost::asio::awaitable<std::expected<corvo::task::TaskRecord, corvo::task::TaskExecError>> WaitingTasks::create(
    std::shared_ptr<const corvo::agent_v3::GenTaskContext> c) {
    if (c) {
        std::lock_guard lock(mutex);
        models.push_back(c->model_info);
    }
    if (fail_create) co_return std::unexpected(corvo::task::TaskExecError::system("no task"));
    co_return task_with_id(fresh_id("t"));
}

boost::asio::awaitable<std::expected<corvo::task::TaskRecord, corvo::task::TaskExecError>> WaitingTasks::create_nx(
    std::shared_ptr<const corvo::agent_v3::GenTaskContext> c) {
    auto made = co_await create(std::move(c));
    co_return made;
}

boost::asio::awaitable<std::expected<corvo::task::TaskRecord, corvo::task::TaskExecError>> WaitingTasks::execute_task(
    std::string task_id, chat::SharedChatContextEntity context) {
    ++runs;
    {
        // Not the entity itself: it holds the turn's stream open.
        std::lock_guard lock(mutex);
        auto input = context->gen_task_context();
        variables.push_back({input ? *input->render_variables : boost::json::object(), *context->render_variables()});
    }
    if (run_failure) co_return std::unexpected(corvo::task::TaskExecError::system(*run_failure));
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return task_with_id(task_id);
}

boost::asio::awaitable<Selection> selection_of(corvo::model::SharedModelManager& manager) {
    auto guard = co_await manager.read();
    co_return Selection{guard->current_config_name, guard->mode_type, guard->agent_type};
}

boost::asio::awaitable<std::optional<std::string>> next_item(chat::ChatStreamReceiver& receiver) {
    std::optional<chat::ChatStreamItem> item = co_await receiver.recv();
    if (!item) co_return std::nullopt;
    if (const auto* error = std::get_if<corvo::protocol::ErrorResponse>(&*item))
        co_return "error:" + std::to_string(error->code) + ":" + error->message;
    co_return std::get<chat::ChatStreamEvent>(*item).event;
}

boost::asio::awaitable<std::vector<std::string>> chat_service_drain(chat::ChatStreamReceiver receiver, std::size_t at_most) {
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < at_most; ++i) {
        std::optional<std::string> name = co_await next_item(receiver);
        if (!name) break;
        seen.push_back(std::move(*name));
    }
    co_return seen;
}

ChatServiceRoad::ChatServiceRoad() = default;
ChatServiceRoad::~ChatServiceRoad() = default;

void ChatServiceRoad::SetUp() {
    ChatStoreSuite::SetUp();
    turn_service = std::make_shared<corvo::chat_turn::ChatTurnServiceImpl>(turns);
    snapshots = std::make_shared<RecordingSnapshots>();
    tasks = std::make_shared<WaitingTasks>();
    chat_service = make_service(tasks);
    session_id = make_session();
}

void ChatServiceRoad::TearDown() {
    chat_service->turn_tasks().cancel_all();
    chat_service->turn_tasks().wait_idle(std::chrono::seconds(30));
}

std::shared_ptr<chat::ChatServiceImpl> ChatServiceRoad::make_service(
    std::shared_ptr<corvo::task::TaskServiceV2> task_v2, std::shared_ptr<corvo::prompt::ChatPromptBuilder> prompts) {
    // The conversion as the composition root hands it in.
    auto made = std::make_shared<chat::ChatServiceImpl>(
        [](ChatServiceError e) { return corvo::handler::chat_error_status_unlogged(std::move(e)); }, sessions,
        service, turn_service, std::move(task_v2), std::make_shared<corvo::task::UnavailableCloudTaskService>(), snapshots,
        std::make_shared<chat::UnavailableGeneralChatService>(), std::move(prompts), nullptr, nullptr);
    chat::ChatServiceOptions options;
    options.run_states = &run_states;
    options.task_strategy = [](const chat::AgentContext&) -> boost::asio::awaitable<chat::AgentTaskServiceStrategy> {
        co_return chat::AgentTaskServiceStrategy::local;
    };
    options.stop_sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
    options.agent_processes = &agent_processes;
    options.model_manager = &model_manager;
    made->set_options(std::move(options));
    return made;
}

chat::ChatServiceRequest ChatServiceRoad::request(const std::string& message_id, std::optional<std::string> project) {
    auto context = std::make_shared<chat::AgentContext>();
    context->project_id = std::move(project);
    context->enable_decouple_model_extra_config = true;  // the request's model, no catalogue
    chat::ChatServiceRequest r;
    r.agent_context = context;
    r.session_id = session_id;
    r.message_id = message_id;
    r.message_content = {chat::TextPart{"hello"}};
    r.agent_type = corvo::agent_v3::AgentType::builder;
    r.input.custom_model.config_name = "m";
    return r;
}

std::optional<std::int64_t> ChatServiceRoad::turn_status(const std::string& reply_to) {
    auto turn = run(turn_service->get_many_by_reply_to_message_id(reply_to));
    if (!turn || turn->empty()) return std::nullopt;
    return static_cast<std::int64_t>(turn->front().status);
}

bool ChatServiceRoad::session_free() {
    auto state = run_states.get(session_id);
    return !state || state->is_idle();
}

std::string ChatServiceRoad::stopped_turn(const std::string& user_message) {
    auto started = run(chat_service->chat(request(user_message)));
    EXPECT_TRUE(started);
    run(chat_service->stop_chat(nullptr, session_id, user_message));
    EXPECT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
    auto turn = run(turn_service->get_many_by_reply_to_message_id(user_message));
    EXPECT_TRUE(turn && !turn->empty());
    return turn->front().response_message_id;
}

std::expected<chat::ChatStreamReceiver, ChatServiceError> ChatServiceRoad::resume(const std::string& response_id) {
    auto resumed = run(chat_service->resume_chat(request(response_id)));
    if (!resumed && resumed.error().payload_text() == "Session " + session_id + " is cancelling")
        resumed = run(chat_service->resume_chat(request(response_id)));
    return resumed;
}

}  // namespace chat_message_test
