/*
 * Builds a chat service whose session, message and turn parts work on a real database, while its
 * other collaborators are stubs that refuse, do nothing or answer as a test tells them. SetUp
 * wires the service through callbacks that read the suite's fields at call time, so a test sets a
 * field such as the configuration, the usage or the strategy and then calls the service. What the
 * service asks of the stubs is noted in other fields for the test to check. Tests seed their data
 * with the conversation helper, which stores messages with completed turns, and then change a
 * turn's status by the id of its answer. Background history builds write into the suite, so they
 * must be idle before it is read or destroyed.
 */
#pragma once
// The chat service over a real agent database for its session and message operations: a prompt
// builder that is never asked, snapshots that revert, and the suite that wires them.
#include "../chat_message/fixture.hpp"
#include "../dal/helpers.hpp"
#include "../support/model_service_fakes.hpp"
#include "../telemetry_events/support.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/task_set.hpp"
#include "domain/snapshot/agent_snapshot_service.hpp"
#include "domain/chat/chat_operation_text.hpp"
#include "domain/chat/chat_service.hpp"
#include "domain/chat/general_chat_service.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/prompt/chat_builder.hpp"
#include "domain/rules/rule_service.hpp"
#include "domain/task/task_service.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"
#include "domain/worktree/worktree_service.hpp"
#include "handler/chat/chat_handler.hpp"
#include "handler/status.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>


namespace chat_message_test {

namespace chat = corvo::chat;
using chat::ChatServiceError;
using corvo::chat_turn::ChatTurnStatus;

// Fills the prompt builder's place in the service's constructor; if called, it gives an empty
// context.
class NoPrompt final : public corvo::prompt::ChatPromptBuilder {
public:
    boost::asio::awaitable<corvo::prompt::ChatPromptContext> context_builder(chat::AgentContext,
                                                                             corvo::prompt::ChatPromptArgs,
                                                                             corvo::prompt::ChatPromptRequest) const override {
        co_return corvo::prompt::ChatPromptContext{};
    }
};

// Snapshot reverts answer as told and are noted.
class RevertingSnapshots final : public corvo::snapshot::UnavailableAgentSnapshotService {
public:
    // Read at each revert, so a test may switch it between calls.
    bool revert_fails = false;
    std::vector<std::string> reverted;  // "<project>/<session>/<message>"
    corvo::snapshot::AgentSnapshotResult<corvo::snapshot::SnapshotRevertResult> revert(
        chat::AgentContext, corvo::snapshot::SnapshotRevertInfo r) override {
        // Noted before the failure is decided, so a test sees the attempted revert even when it
        // was told to fail.
        reverted.push_back(r.project_id + "/" + r.chat_session_id + "/" + r.target_message_id);
        if (revert_fails) co_return std::unexpected(corvo::snapshot::AgentSnapshotError::system("no snapshot"));
        co_return corvo::snapshot::SnapshotRevertResult{};
    }
};

class ChatOperations : public ChatStoreSuite<ChatOperations> {
protected:
    // The base goes first: the repositories and the database used below come from it.
    void SetUp() override {
        ChatStoreSuite::SetUp();
        turn_service = std::make_shared<corvo::chat_turn::ChatTurnServiceImpl>(turns);
        snapshots = std::make_shared<RevertingSnapshots>();
        rule_rows = std::make_shared<corvo::rules::RulesAttachmentRepositoryImpl>(*db_);
        chat_service = std::make_shared<chat::ChatServiceImpl>(
            [](ChatServiceError e) { return corvo::handler::chat_error_status_unlogged(std::move(e)); }, sessions,
            service, turn_service, std::make_shared<corvo::task::UnavailableTaskServiceV2>(),
            std::make_shared<corvo::task::UnavailableCloudTaskService>(), snapshots,
            std::make_shared<chat::UnavailableGeneralChatService>(), std::make_shared<NoPrompt>(), nullptr, nullptr);
        // The options hold raw addresses of suite members and callbacks that capture `this`, so
        // the service must not be used after the suite is gone.
        chat::ChatServiceOptions options;
        options.model_manager = &model_manager;
        options.server_history = &history_cache;
        options.server_history_body = [this](const chat::AgentContext&, const std::string& session)
            -> boost::asio::awaitable<std::expected<std::vector<std::string>, ChatServiceError>> {
            // Builds run from a task set and may overlap the test's own thread, hence the lock. No
            // co_await happens while it is held.
            std::lock_guard lock(built_mutex);
            built.push_back(session);
            co_return std::vector<std::string>{};
        };
        // This callback is no coroutine itself: it hands on an awaitable made elsewhere. The inner
        // lambda is a temporary that is gone before its coroutine is resumed, so it must stay
        // without captures; a captured value would dangle.
        options.task_strategy = [this](const chat::AgentContext& c) -> boost::asio::awaitable<chat::AgentTaskServiceStrategy> {
            if (strategy) return strategy(c);
            return []() -> boost::asio::awaitable<chat::AgentTaskServiceStrategy> {
                co_return chat::AgentTaskServiceStrategy::local;
            }();
        };
        options.dynamic_config = [this](const chat::AgentContext&) -> boost::asio::awaitable<corvo::dynamic_config::FetchResult> {
            // Without a configuration the fetch fails as if no IDE answered. The text "no IDE" is
            // matched in a log line by the session tests.
            if (!config) co_return std::unexpected(corvo::ide_command::IdeCommandInvokeError::rpc("no IDE"));
            co_return *config;
        };
        options.rule_registry = std::make_shared<corvo::rules::RuleServiceRegistry>(nullptr, rule_rows);
        options.session_usage = [this](const chat::AgentContext&, chat::GetSessionUsageRequest request)
            -> boost::asio::awaitable<std::expected<chat::GetSessionUsageResponse, corvo::common::HandlerError>> {
            // Noted before the answer is chosen, so the session asked for is known on the failing
            // path too.
            asked_usage = request.session_id;
            if (!usage) co_return std::unexpected(corvo::common::HandlerError{500, "busy"});
            co_return *usage;
        };
        chat_service->set_options(std::move(options));
    }
    // A build still running would write to `built` under `built_mutex`, and both are destroyed
    // before `build_tasks`, being declared after it.
    void TearDown() override { EXPECT_TRUE(build_tasks.wait_idle(std::chrono::seconds(30))); }

    // The default project is only the context's own. Tests pass the project under test as a
    // separate argument, and it often differs from this one.
    std::shared_ptr<const chat::AgentContext> context(std::optional<std::string> project = "p1",
                                                      std::optional<std::string> session = std::nullopt) {
        auto c = std::make_shared<chat::AgentContext>();
        c->project_id = std::move(project);
        c->chat_session_id = std::move(session);
        return c;
    }
    // A session of `project` (linked), with `pairs` user and assistant messages, each pair with its turn.
    std::string conversation(const std::string& project, int pairs, std::vector<std::string>* ids = nullptr) {
        // With `pairs` at 0 this session is all that is made: it has no message and no turn.
        auto made = run(sessions->create({project}, chat::ChatSessionType::side_chat, chat::AgentProcessSupport::v3, 400));
        EXPECT_TRUE(made);
        for (int i = 0; i < pairs; ++i) {
            // Message indexes run on through the session from 1: pair 0 takes 1 and 2, pair 1
            // takes 3 and 4. Questions are thus odd and answers even.
            auto u = user_message(made->session_id, 2 * i + 1, "question " + std::to_string(i + 1));
            auto a = answer(made->session_id, 2 * i + 2, u.message_id, "answer " + std::to_string(i + 1));
            store({u, a});
            // Each turn starts as completed; a test that needs another state changes it afterwards
            // with set_status().
            auto turn = run(turn_service->create_chat_turn(made->session_id, u.message_id, a.message_id,
                                                           ChatTurnStatus::completed, std::nullopt,
                                                           corvo::agent_v3::AgentType::chat, {}, {}, std::nullopt, false));
            EXPECT_TRUE(turn);
            // Ids are appended, never cleared, so one vector can gather several conversations.
            // Pair k of the whole vector has its question at 2k and its answer at 2k + 1.
            if (ids) {
                ids->push_back(u.message_id);
                ids->push_back(a.message_id);
            }
        }
        return made->session_id;
    }
    // Takes the id of the answer, not of the question. A failed ASSERT here leaves only this
    // helper; the calling test goes on.
    void set_status(const std::string& response_id, ChatTurnStatus status) {
        auto turn = run(turn_service->get_by_response_message_id(response_id));
        ASSERT_TRUE(turn && *turn);
        ASSERT_TRUE(run(turn_service->update_turn_status((*turn)->turn_id, status, std::nullopt)));
    }
    std::vector<std::string> built_sessions() {
        // Waiting first lets builds already begun add their session; the list is then copied under
        // the lock.
        EXPECT_TRUE(build_tasks.wait_idle(std::chrono::seconds(30)));
        std::lock_guard lock(built_mutex);
        return built;
    }

    corvo::model::SharedModelManager model_manager;
    corvo::base::TaskSet build_tasks{"[test]"};
    // Must stay below `build_tasks`: members are constructed in declaration order, and this one is
    // given that task set.
    chat::ServerHistoryIdsCache history_cache{build_tasks, [](const chat::AgentContext&) -> boost::asio::awaitable<std::chrono::seconds> {
                                                  co_return std::chrono::seconds(60);
                                              }};
    // The task strategy's answer when set (else local).
    std::function<boost::asio::awaitable<chat::AgentTaskServiceStrategy>(const chat::AgentContext&)> strategy;
    std::mutex built_mutex;
    // One entry for each build in the order they ran, so a session built twice appears twice.
    std::vector<std::string> built;
    std::optional<corvo::dynamic_config::DynamicConfigData> config;
    std::optional<chat::GetSessionUsageResponse> usage;
    // The session of the latest usage request; each request overwrites it.
    std::string asked_usage;
    std::shared_ptr<corvo::chat_turn::ChatTurnService> turn_service;
    std::shared_ptr<RevertingSnapshots> snapshots;
    std::shared_ptr<corvo::rules::RulesAttachmentRepositoryImpl> rule_rows;
    // Declared last, so the suite lets go of it before the members whose addresses its options
    // hold.
    std::shared_ptr<chat::ChatServiceImpl> chat_service;
};

}  // namespace chat_message_test
