#pragma once
// The chat service over a real agent database for its road tests: snapshots and tasks that record
// what they are asked, the model selection, the stream drained, and the suite that wires them.
#include "../chat_message/fixture.hpp"

#include "corvo/base/task_set.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/chat/chat_context_entity_impl.hpp"
#include "domain/chat/chat_service.hpp"
#include "domain/chat/turn_task_sets.hpp"
#include "domain/chat/general_chat_service.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/prompt/chat_builder.hpp"
#include "domain/task/task_service.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"
#include "framework/core/task_control.hpp"
#include "handler/chat/chat_handler.hpp"
#include "handler/status.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace chat_message_test {

inline corvo::task::TaskRecord task_with_id(std::string id) {
    corvo::task::TaskRecord t;
    t.task_id = std::move(id);
    return t;
}

namespace chat = corvo::chat;
using chat::ChatServiceError;

class EmptyPromptBuilder final : public corvo::prompt::ChatPromptBuilder {
public:
    boost::asio::awaitable<corvo::prompt::ChatPromptContext> context_builder(chat::AgentContext,
                                                                             corvo::prompt::ChatPromptArgs,
                                                                             corvo::prompt::ChatPromptRequest) const override {
        co_return corvo::prompt::ChatPromptContext{};
    }
};

class RecordingSnapshots final : public corvo::toolcall::AgentSnapshotService {
public:
    std::vector<std::string> finished;  // "<session>/<message>/<project>"
    boost::asio::awaitable<std::expected<void, std::string>> update_snapshot(chat::AgentContext,
                                                                             corvo::toolcall::SnapshotUpdateRequest) override {
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<void> rollback_snapshot_v2(chat::AgentContext, std::string, std::string, std::string,
                                                      std::string) override {
        co_return;
    }
    boost::asio::awaitable<std::expected<std::vector<corvo::snapshot::AiEditFileDiff>, std::string>>
    get_message_ai_edit_file_diff_list(std::string, std::string, std::string,
                                       std::optional<std::vector<std::string>>) override {
        co_return std::vector<corvo::snapshot::AiEditFileDiff>{};
    }
    boost::asio::awaitable<std::expected<void, std::string>> chat_turn_finish(chat::AgentContext,
                                                                              std::string session, std::string message,
                                                                              std::string project) override {
        finished.push_back(session + "/" + message + "/" + project);
        co_return std::unexpected(std::string("ignored"));
    }
    boost::asio::awaitable<std::expected<void, std::string>> create_new_version(chat::AgentContext, std::string,
                                                                                std::string,
                                                                                std::string message) override {
        std::lock_guard lock(mutex);
        created.push_back(message);
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<std::expected<std::map<std::string, std::string>, std::string>>
    get_snapshot_id_by_message_ids(std::vector<std::string> ids, std::string, std::string) override {
        if (!snapshot_ids) co_return std::unexpected(std::string("lookup failed"));
        std::map<std::string, std::string> found;
        for (const auto& id : ids)
            if (snapshot_ids->contains(id)) found[id] = snapshot_ids->at(id);
        co_return found;
    }
    std::size_t created_for(const std::string& message) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(created.begin(), created.end(), message));
    }
    std::mutex mutex;
    std::vector<std::string> created;  // user message ids, in order
    std::optional<std::map<std::string, std::string>> snapshot_ids = std::map<std::string, std::string>{};
};

// A local task strategy that runs until the turn is stopped, or fails task creation on demand.
class WaitingTasks final : public corvo::task::TaskServiceV2 {
public:
    bool fail_create = false;
    std::optional<std::string> run_failure;  // the run fails at once with this text
    std::atomic<int> runs{0};
    std::mutex mutex;
    std::vector<corvo::model::CustomModel> models;  // the model each created task calls, in order
    boost::asio::awaitable<std::expected<corvo::task::TaskRecord, corvo::task::TaskExecError>> create(
        std::shared_ptr<const corvo::agent_v3::GenTaskContext> c) override {
        if (c) {
            std::lock_guard lock(mutex);
            models.push_back(c->model_info);
        }
        if (fail_create) co_return std::unexpected(corvo::task::TaskExecError::system("no task"));
        co_return task_with_id(fresh_id("t"));
    }
    boost::asio::awaitable<std::expected<corvo::task::TaskRecord, corvo::task::TaskExecError>> create_nx(
        std::shared_ptr<const corvo::agent_v3::GenTaskContext> c) override {
        auto made = co_await create(std::move(c));
        co_return made;
    }
    boost::asio::awaitable<std::expected<corvo::task::TaskRecord, corvo::task::TaskExecError>> execute_task(
        std::string task_id, chat::SharedChatContextEntity) override {
        ++runs;
        if (run_failure) co_return std::unexpected(corvo::task::TaskExecError::system(*run_failure));
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_return task_with_id(task_id);
    }
};

// The model manager's three chat-selection fields, read under its lock.
struct Selection {
    std::optional<std::string> name;
    std::optional<corvo::model::ModelSmartSelectionMode> mode;
    std::optional<corvo::agent_v3::AgentType> type;
};
inline boost::asio::awaitable<Selection> selection_of(corvo::model::SharedModelManager& manager) {
    auto guard = co_await manager.read();
    co_return Selection{guard->current_config_name, guard->mode_type, guard->agent_type};
}

// The name of the next item of a stream: the event's name, or "error:<code>:<message>"; none at its end.
inline boost::asio::awaitable<std::optional<std::string>> next_item(chat::ChatStreamReceiver& receiver) {
    std::optional<chat::ChatStreamItem> item = co_await receiver.recv();
    if (!item) co_return std::nullopt;
    if (const auto* error = std::get_if<corvo::protocol::ErrorResponse>(&*item))
        co_return "error:" + std::to_string(error->code) + ":" + error->message;
    co_return std::get<chat::ChatStreamEvent>(*item).event;
}

// The items of a stream, in order, until its end or `at_most` of them.
inline boost::asio::awaitable<std::vector<std::string>> drain(chat::ChatStreamReceiver receiver, std::size_t at_most) {
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < at_most; ++i) {
        std::optional<std::string> name = co_await next_item(receiver);
        if (!name) break;
        seen.push_back(std::move(*name));
    }
    co_return seen;
}

class ChatServiceRoad : public ChatStoreSuite<ChatServiceRoad> {
protected:
    void SetUp() override {
        ChatStoreSuite::SetUp();
        turn_service = std::make_shared<corvo::chat_turn::ChatTurnServiceImpl>(turns);
        snapshots = std::make_shared<RecordingSnapshots>();
        tasks = std::make_shared<WaitingTasks>();
        chat_service = make_service(tasks);
        session_id = make_session();
    }
    void TearDown() override {
        chat_service->turn_tasks().cancel_all();
        chat_service->turn_tasks().wait_idle(std::chrono::seconds(30));
    }

    std::shared_ptr<chat::ChatServiceImpl> make_service(std::shared_ptr<corvo::task::TaskServiceV2> task_v2) {
        // The conversion as the composition root hands it in.
        auto made = std::make_shared<chat::ChatServiceImpl>(
            [](ChatServiceError e) { return corvo::handler::chat_error_status_unlogged(std::move(e)); }, sessions,
            service, turn_service, std::move(task_v2), std::make_shared<corvo::task::UnavailableCloudTaskService>(), snapshots,
            std::make_shared<chat::UnavailableGeneralChatService>(), std::make_shared<EmptyPromptBuilder>(), nullptr,
            nullptr);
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

    chat::ChatServiceRequest request(const std::string& message_id, std::optional<std::string> project = "p1") {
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

    // Message ids are unique in the suite's database.
    std::string id(const std::string& name) const { return name + "-" + session_id; }

    std::int64_t rows(const std::string& table, const std::string& where = "1=1") {
        return count("SELECT COUNT(*) FROM " + table + " WHERE session_id = ? AND " + where, {session_id});
    }
    std::optional<std::int64_t> turn_status(const std::string& reply_to) {
        auto turn = run(turn_service->get_many_by_reply_to_message_id(reply_to));
        if (!turn || turn->empty()) return std::nullopt;
        return static_cast<std::int64_t>(turn->front().status);
    }
    bool session_free() {
        auto state = run_states.get(session_id);
        return !state || state->is_idle();
    }

    // A stopped turn of a new message, ready to resume; its response message id.
    std::string stopped_turn(const std::string& user_message) {
        auto started = run(chat_service->chat(request(user_message)));
        EXPECT_TRUE(started);
        run(chat_service->stop_chat(nullptr, session_id, user_message));
        EXPECT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
        auto turn = run(turn_service->get_many_by_reply_to_message_id(user_message));
        EXPECT_TRUE(turn && !turn->empty());
        return turn->front().response_message_id;
    }
    // Resumes, once more when the first claim meets the stop that is still settling.
    std::expected<chat::ChatStreamReceiver, ChatServiceError> resume(const std::string& response_id) {
        auto resumed = run(chat_service->resume_chat(request(response_id)));
        if (!resumed && resumed.error().payload_text() == "Session " + session_id + " is cancelling")
            resumed = run(chat_service->resume_chat(request(response_id)));
        return resumed;
    }

    chat::ChatRunStateMap run_states;
    chat::SessionAgentProcessMap agent_processes;
    corvo::model::SharedModelManager model_manager;
    std::shared_ptr<corvo::chat_turn::ChatTurnService> turn_service;
    std::shared_ptr<RecordingSnapshots> snapshots;
    std::shared_ptr<WaitingTasks> tasks;
    std::shared_ptr<chat::ChatServiceImpl> chat_service;
    std::string session_id;
};

}  // namespace chat_message_test
