// The chat service's session and message operations over a real agent database: sessions made
// and listed, message deletion and revert, migration, fork, export and cost; and their texts.
#include "../chat_message/fixture.hpp"
#include "../dal/helpers.hpp"
#include "../support/model_service_fakes.hpp"
#include "../telemetry_events/support.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/task_set.hpp"
#include "domain/chat/chat_operation_text.hpp"
#include "domain/chat/chat_service.hpp"
#include "domain/chat/general_chat_service.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/prompt/chat_builder.hpp"
#include "domain/rules/project_rule_registry.hpp"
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
#include <fstream>
#include <sstream>

namespace chat_message_test {
namespace {

namespace chat = corvo::chat;
using chat::ChatServiceError;
using corvo::chat_turn::ChatTurnStatus;

class NoPrompt final : public corvo::prompt::ChatPromptBuilder {
public:
    boost::asio::awaitable<corvo::prompt::ChatPromptContext> context_builder(chat::AgentContext,
                                                                             corvo::prompt::ChatPromptArgs,
                                                                             corvo::prompt::ChatPromptRequest) const override {
        co_return corvo::prompt::ChatPromptContext{};
    }
};

// Snapshot reverts answer as told and are noted.
class RevertingSnapshots final : public corvo::toolcall::AgentSnapshotService {
public:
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
    bool revert_fails = false;
    std::vector<std::string> reverted;  // "<project>/<session>/<message>"
    boost::asio::awaitable<std::expected<void, std::string>> revert(chat::AgentContext,
                                                                    corvo::toolcall::SnapshotRevertRequest r) override {
        reverted.push_back(r.project_id + "/" + r.session_id + "/" + r.message_id);
        if (revert_fails) co_return std::unexpected(std::string("no snapshot"));
        co_return std::expected<void, std::string>{};
    }
};

class ChatOperations : public ChatStoreSuite<ChatOperations> {
protected:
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
        chat::ChatServiceOptions options;
        options.model_manager = &model_manager;
        options.server_history = &history_cache;
        options.server_history_body = [this](const chat::AgentContext&, const std::string& session)
            -> boost::asio::awaitable<std::expected<std::vector<std::string>, ChatServiceError>> {
            std::lock_guard lock(built_mutex);
            built.push_back(session);
            co_return std::vector<std::string>{};
        };
        options.task_strategy = [](const chat::AgentContext&) -> boost::asio::awaitable<chat::AgentTaskServiceStrategy> {
            co_return chat::AgentTaskServiceStrategy::local;
        };
        options.dynamic_config = [this](const chat::AgentContext&) -> boost::asio::awaitable<corvo::dynamic_config::FetchResult> {
            if (!config) co_return std::unexpected(corvo::ide_command::IdeCommandInvokeError::rpc("no IDE"));
            co_return *config;
        };
        options.rule_registry = std::make_shared<corvo::rules::ProjectRuleRegistryImpl>(rule_rows);
        options.session_usage = [this](const chat::AgentContext&, chat::GetSessionUsageRequest request)
            -> boost::asio::awaitable<std::expected<chat::GetSessionUsageResponse, corvo::common::HandlerError>> {
            asked_usage = request.session_id;
            if (!usage) co_return std::unexpected(corvo::common::HandlerError{500, "busy"});
            co_return *usage;
        };
        chat_service->set_options(std::move(options));
    }
    void TearDown() override { EXPECT_TRUE(build_tasks.wait_idle(std::chrono::seconds(30))); }

    std::shared_ptr<const chat::AgentContext> context(std::optional<std::string> project = "p1",
                                                      std::optional<std::string> session = std::nullopt) {
        auto c = std::make_shared<chat::AgentContext>();
        c->project_id = std::move(project);
        c->chat_session_id = std::move(session);
        return c;
    }
    // A session of `project` (linked), with `pairs` user and assistant messages, each pair with its turn.
    std::string conversation(const std::string& project, int pairs, std::vector<std::string>* ids = nullptr) {
        auto made = run(sessions->create({project}, chat::ChatSessionType::side_chat, chat::AgentProcessSupport::v3, 400));
        EXPECT_TRUE(made);
        for (int i = 0; i < pairs; ++i) {
            auto u = user_message(made->session_id, 2 * i + 1, "question " + std::to_string(i + 1));
            auto a = answer(made->session_id, 2 * i + 2, u.message_id, "answer " + std::to_string(i + 1));
            store({u, a});
            auto turn = run(turn_service->create_chat_turn(made->session_id, u.message_id, a.message_id,
                                                           ChatTurnStatus::completed, std::nullopt,
                                                           corvo::agent_v3::AgentType::chat, {}, {}, std::nullopt, false));
            EXPECT_TRUE(turn);
            if (ids) {
                ids->push_back(u.message_id);
                ids->push_back(a.message_id);
            }
        }
        return made->session_id;
    }
    void set_status(const std::string& response_id, ChatTurnStatus status) {
        auto turn = run(turn_service->get_by_response_message_id(response_id));
        ASSERT_TRUE(turn && *turn);
        ASSERT_TRUE(run(turn_service->update_turn_status((*turn)->turn_id, status, std::nullopt)));
    }
    std::vector<std::string> built_sessions() {
        EXPECT_TRUE(build_tasks.wait_idle(std::chrono::seconds(30)));
        std::lock_guard lock(built_mutex);
        return built;
    }

    corvo::model::SharedModelManager model_manager;
    corvo::base::TaskSet build_tasks{"[test]"};
    chat::ServerHistoryIdsCache history_cache{build_tasks, [](const chat::AgentContext&) -> boost::asio::awaitable<std::chrono::seconds> {
                                                  co_return std::chrono::seconds(60);
                                              }};
    std::mutex built_mutex;
    std::vector<std::string> built;
    std::optional<corvo::dynamic_config::DynamicConfigData> config;
    std::optional<chat::GetSessionUsageResponse> usage;
    std::string asked_usage;
    std::shared_ptr<corvo::chat_turn::ChatTurnService> turn_service;
    std::shared_ptr<RevertingSnapshots> snapshots;
    std::shared_ptr<corvo::rules::RulesAttachmentRepositoryImpl> rule_rows;
    std::shared_ptr<chat::ChatServiceImpl> chat_service;
};

// ---- texts ----

TEST(ChatOperationTexts, ForkTitles) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "New Chat (Fork)"},
        {"Fix login form", "Fix login form (Fork)"},
        {"Fix login form (Fork)", "Fix login form (Fork 2)"},
        {"Fix login form (Fork 2)", "Fix login form (Fork 3)"},
        {"Fix (Fork x)", "Fix (Fork x) (Fork)"},
        {"Fix (Fork 0)", "Fix (Fork)"},
        {"Fix (Fork +7)", "Fix (Fork 8)"},
        {"A (Fork 4294967296)", "A (Fork 4294967296) (Fork)"},
        {"Refactor the payment module now", "Refactor the payment... (Fork)"},
        {"Fix login form (Fork x)", "Fix login form (Fork... (Fork)"},
        {"Plan  ", "Plan (Fork)"},
        {"  Plan", "  Plan (Fork)"},
        {"", " (Fork)"},
        {"   ", " (Fork)"},
        {"12345678901234567890", "12345678901234567890 (Fork)"},
        {"123456789012345678901", "12345678901234567890... (Fork)"},
        {"ääääääääääääääääääää", "ääääääääääääääääääää (Fork)"},
        {"äääääääääääääääääääää", "ääääääääääääääääääää... (Fork)"},
    };
    for (const auto& [source, expected] : cases) EXPECT_EQ(chat::fork_title(source), expected) << source.value_or("(none)");
}

TEST(ChatOperationTexts, ThousandsAndAmounts) {
    const std::pair<std::uint32_t, std::string> counts[] = {{0, "0.000"}, {5, "0.005"}, {9, "0.009"}, {10, "0.01"},
                                                            {19, "0.01"}, {999, "0.99"}, {1500, "1.50"}, {12345, "12.34"}};
    for (const auto& [n, text] : counts) EXPECT_EQ(chat::format_thousands(n), text) << n;
    const std::pair<double, std::string> amounts[] = {{2.0, "2"}, {0.25, "0.25"}, {0.1, "0.1"}, {1e20, "100000000000000000000"},
                                                      {1.5e-7, "0.00000015"}, {-3.0, "-3"}};
    for (const auto& [v, text] : amounts) EXPECT_EQ(chat::amount_text(v), text) << v;
}

chat::ChatMessageWithTurn entry(chat::ChatMessageRole role, corvo::chat_message::ChatMessageContent content) {
    chat::ChatMessageWithTurn e;
    e.message.role = role;
    e.message.content = std::move(content);
    return e;
}

TEST(ChatOperationTexts, MarkdownOfAConversation) {
    using corvo::chat_message::ChatContent;
    using corvo::chat_message::GeneralContent;
    using corvo::chat_message::TaskContent;
    using R = chat::ChatMessageRole;
    std::vector<chat::ChatMessageWithTurn> entries;
    auto asked = entry(R::user, GeneralContent{{chat::TextPart{"line one"}, chat::ImagePart{"img"}, chat::TextPart{"line two"}}});
    asked.turn.emplace();
    asked.message.user_message_context = boost::json::parse(
        R"([{"type":"past_chat","name":"Old","filePath":"/p/old.md"},{"type":"past_chat","name":"NoPath"},)"
        R"({"type":"file","name":"f","filePath":"/f"}])");
    entries.push_back(std::move(asked));
    entries.push_back(entry(R::system, ChatContent{"hidden", std::nullopt}));
    entries.push_back(entry(R::user, GeneralContent{{chat::ImagePart{"only"}}}));
    entries.push_back(entry(R::assistant, ChatContent{"plain answer", std::nullopt}));
    entries.push_back(entry(R::assistant, TaskContent{"t", boost::json::parse(R"({"messages":[
        {"type":"proposal","content":"the plan"},
        {"type":"plan_item","plan_item":{"thought":"looking","tool_call_info":{"name":"read"}}},
        {"type":"plan_item","plan_item":{"thought":"x","tool_call_info":{"name":"finish","params":{"summary":"done"}}}},
        {"type":"other","content":"no"}]})"), "summary"}));
    auto failed = entry(R::assistant, TaskContent{"t", boost::json::parse(R"({"messages":[{"type":"plan_item","plan_item":{"tool_call_info":{"name":"read"}}}]})"), "sum"});
    failed.turn.emplace();
    failed.turn->error = corvo::protocol::new_status(1, "model down");
    entries.push_back(std::move(failed));
    entries.push_back(entry(R::assistant, TaskContent{"t", boost::json::object{}, "the summary"}));

    EXPECT_EQ(chat::render_past_chat_markdown("Build script", std::string("Header"), entries),
              "# Build script\n\nHeader\n\n---\n\n"
              "## User\nline one\nline two\n\n**Referenced Past Chats:**\n- `#past_chat:Old` \u2192 `/p/old.md`\n\n\n"
              "## Assistant\nplain answer\n\n"
              "## Assistant\nthe plan\n\nlooking\n\ndone\n\n"
              "## Assistant\nError: model down\n\n"
              "## Assistant\nthe summary\n\n");
    EXPECT_EQ(chat::render_past_chat_markdown("", std::string(), {}), "# \n\n---\n\n");
}

// ---- sessions ----

TEST_F(ChatOperations, CreateReusesTheEmptySessionAndTakesTheLimitFromTheConfiguration) {
    const std::string project = fresh_id("p");
    auto& logs = dal_test::log_capture();
    logs.clear();
    auto first = run(chat_service->create_session(context(), project, chat::ChatSessionType::side_chat));
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->server_history_cache_limit, 400u);
    EXPECT_EQ(dal_test::count_lines(logs.lines(), "[get_server_history_cache_limit] Failed to fetch config: rpc failed: no IDE, using default 400"), 1u);
    EXPECT_EQ(first->agent_process_support, chat::AgentProcessSupport::v3);

    // Still without messages, with another flag stored: reused, the flag written back.
    exec("UPDATE chat_session SET agent_process_support = 'v2' WHERE session_id = ?", {first->session_id});
    auto again = run(chat_service->create_session(context(), project, chat::ChatSessionType::side_chat));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->session_id, first->session_id);
    EXPECT_EQ(text("SELECT agent_process_support FROM chat_session WHERE session_id = ?", {first->session_id}), "v3");

    struct Case {
        std::optional<std::uint32_t> limit;
        std::uint32_t stored;
        bool warned;
    };
    for (const Case c : {Case{50, 50, false}, Case{0, 400, true}, Case{std::nullopt, 400, true}}) {
        config.emplace();
        config->kesto_app.ai_features.emplace();
        config->kesto_app.ai_features->server_history_cache_limit = c.limit;
        logs.clear();
        auto made = run(chat_service->create_session(context(), fresh_id("p"), chat::ChatSessionType::side_chat));
        ASSERT_TRUE(made);
        EXPECT_EQ(made->server_history_cache_limit, c.stored);
        EXPECT_EQ(dal_test::count_lines(logs.lines(), "Invalid or missing limit from remote config, using default 400"),
                  c.warned ? 1u : 0u);
    }
}

TEST_F(ChatOperations, SessionsArePagedWithTheirDetailsAndTotal) {
    const std::string project = fresh_id("p");
    std::vector<std::string> ids;
    std::vector<std::string> sessions_made;
    for (int i = 0; i < 12; ++i) {
        sessions_made.push_back(conversation(project, 1, &ids));
        exec("UPDATE chat_session SET updated_at = ? WHERE session_id = ?", {std::int64_t{100 + i}, sessions_made.back()});
    }
    // Without messages a session is not listed; a session of another project neither.
    ASSERT_TRUE(run(sessions->create({project}, chat::ChatSessionType::side_chat, chat::AgentProcessSupport::v3, 400)));
    conversation(fresh_id("p"), 1);
    set_status(ids[23], ChatTurnStatus::paused);

    auto page = run(chat_service->get_sessions(context(), project, chat::ChatSessionType::side_chat, 5, std::nullopt));
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(page->total, 12u);
    ASSERT_EQ(page->sessions.size(), 5u);
    EXPECT_EQ(page->sessions[0].session.session_id, sessions_made[11]);
    EXPECT_EQ(page->sessions[0].session_status, chat::SessionStatus::waiting_for_user_response);
    EXPECT_EQ(page->sessions[1].session_status, chat::SessionStatus::completed);
    ASSERT_TRUE(page->sessions[0].first_user_message);
    EXPECT_EQ(page->sessions[0].first_user_message->message_id, ids[22]);
    EXPECT_FALSE(page->sessions[0].worktree);
    auto rest = run(chat_service->get_sessions(context(), project, chat::ChatSessionType::side_chat, 5, 10));
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->sessions.size(), 2u);
    EXPECT_EQ(rest->sessions[1].session.session_id, sessions_made[0]);
    EXPECT_EQ(*run(chat_service->count_sessions(project, chat::ChatSessionType::side_chat)), 12u);
}

// Worktree look-ups held at a gate. When `batch` of them are in flight (or every one has come), the
// one that got there holds the gate a little longer before it opens it: a caller without the bound
// sends more look-ups in meanwhile, so the most seen at once exceeds the bound. A busy machine can
// only hide a missing bound, never fail a kept one.
class GatedWorktrees final : public corvo::worktree::UnavailableWorktreeService {
public:
    using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    GatedWorktrees(std::size_t batch, std::size_t total) : batch_(batch), total_(total) {}

    corvo::worktree::WorktreeResult<std::optional<corvo::worktree::WorktreeRecord>> get_worktree_by_worktree_id(
        std::string) override {
        auto ex = co_await boost::asio::this_coro::executor;
        std::shared_ptr<Gate> gate;
        bool release = false;
        {
            std::lock_guard lock(m_);
            most_ = std::max(most_, ++in_flight_);
            ++arrived_;
            if (!gate_) gate_ = std::make_shared<Gate>(ex, 1);
            gate = gate_;
            release = !releasing_ && (in_flight_ >= batch_ || arrived_ == total_);
            if (release) releasing_ = true;
        }
        if (release) {
            boost::asio::steady_timer window(ex, std::chrono::milliseconds(300));
            (void)co_await window.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            {
                std::lock_guard lock(m_);
                gate_.reset();
                releasing_ = false;
            }
            gate->close();
        } else {
            auto receive = gate->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)co_await corvo::base::within(std::chrono::seconds(10), std::move(receive));
        }
        {
            std::lock_guard lock(m_);
            --in_flight_;
        }
        co_return std::optional<corvo::worktree::WorktreeRecord>();
    }
    std::size_t most() {
        std::lock_guard lock(m_);
        return most_;
    }

private:
    std::size_t batch_, total_;
    std::mutex m_;
    std::size_t in_flight_ = 0, most_ = 0, arrived_ = 0;
    bool releasing_ = false;
    std::shared_ptr<Gate> gate_;
};

TEST_F(ChatOperations, SessionDetailsAreLookedUpTenAtATime) {
    const std::string project = fresh_id("p");
    constexpr std::size_t total = 25;
    for (std::size_t i = 0; i < total; ++i) {
        const std::string id = conversation(project, 1);
        exec("UPDATE chat_session SET worktree_id = ? WHERE session_id = ?", {"w-" + id, id});
    }
    // The gate opens once ten are in flight: a wider bound lets an eleventh in, a narrower one
    // never gets there (each of its look-ups then waits out the time-out).
    auto worktrees = std::make_shared<GatedWorktrees>(10, total);
    auto listing = std::make_shared<chat::ChatServiceImpl>(
        [](ChatServiceError e) { return corvo::handler::chat_error_status_unlogged(std::move(e)); }, sessions, service,
        turn_service, std::make_shared<corvo::task::UnavailableTaskServiceV2>(),
        std::make_shared<corvo::task::UnavailableCloudTaskService>(), snapshots,
        std::make_shared<chat::UnavailableGeneralChatService>(), std::make_shared<NoPrompt>(), nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr, worktrees);
    auto page = run(listing->get_sessions(context(), project, chat::ChatSessionType::side_chat, 100, std::nullopt));
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(page->sessions.size(), total);
    EXPECT_EQ(worktrees->most(), 10u);
}

TEST_F(ChatOperations, LatestStatusFollowsTheLatestLiveAnswer) {
    struct Case {
        ChatTurnStatus turn;
        chat::SessionStatus status;
    };
    for (const Case c : {Case{ChatTurnStatus::in_progress, chat::SessionStatus::in_progress},
                         Case{ChatTurnStatus::queuing, chat::SessionStatus::in_progress},
                         Case{ChatTurnStatus::completed, chat::SessionStatus::completed},
                         Case{ChatTurnStatus::failed, chat::SessionStatus::interrupted},
                         Case{ChatTurnStatus::canceled, chat::SessionStatus::interrupted},
                         Case{ChatTurnStatus::paused, chat::SessionStatus::waiting_for_user_response}}) {
        std::vector<std::string> ids;
        const std::string session = conversation("p", 1, &ids);
        set_status(ids[1], c.turn);
        EXPECT_EQ(*run(chat_service->get_latest_session_status(session)), c.status);
    }
    const std::string empty = conversation("p", 0);
    EXPECT_EQ(*run(chat_service->get_latest_session_status(empty)), std::nullopt);
}

TEST_F(ChatOperations, DeletingASessionFromOneOfItsProjectsKeepsIt) {
    const std::string session = conversation("pa", 1);
    ASSERT_TRUE(run(sessions->add_project_to_session(session, "pb")));
    ASSERT_TRUE(run(chat_service->delete_session(context(), session, "pa")));
    EXPECT_TRUE(run(sessions->get_by_session_id(session)));
    ASSERT_TRUE(run(chat_service->delete_session(context(), session, "pb")));
    EXPECT_FALSE(run(sessions->get_by_session_id(session)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_project WHERE session_id = ?", {session}), 0);
}

// ---- messages ----

TEST_F(ChatOperations, MessagesArePairedWithTheirTurns) {
    std::vector<std::string> ids;
    const std::string session = conversation("p", 3, &ids);
    auto page = run(chat_service->get_messages(context(), session, std::nullopt, std::nullopt));
    ASSERT_TRUE(page) << page.error().display();
    ASSERT_EQ(page->messages.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(page->messages[i].message.message_id, ids[i]);
        ASSERT_TRUE(page->messages[i].turn);
        EXPECT_EQ(page->messages[i].turn->response_message_id, ids[i | 1]);
    }
    auto some = run(chat_service->get_messages_by_messages_ids(context(), {ids[1], ids[0]}));
    ASSERT_TRUE(some);
    ASSERT_EQ(some->size(), 2u);
    for (const auto& e : *some)
        EXPECT_EQ(e.turn.has_value(), e.message.role == chat::ChatMessageRole::assistant) << e.message.message_id;
}

// The rebuilt cache is the one of the deleted message's session, whatever session the request names.
TEST_F(ChatOperations, DeletingAUserMessageRebuildsTheCacheOfItsSessionAndDropsAnEmptySession) {
    std::vector<std::string> ids;
    const std::string session = conversation("p", 2, &ids);
    const auto other_session = context("p", std::string("another-session"));

    auto refused = run(chat_service->delete_user_message_with_all_related_assistant_messages(other_session, ids[1]));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "[chat] entity not found: " + ids[1]);

    ASSERT_TRUE(run(chat_service->delete_user_message_with_all_related_assistant_messages(other_session, ids[0])));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE session_id = ?", {session}), 2);
    EXPECT_EQ(built_sessions(), std::vector<std::string>{session});
    EXPECT_TRUE(run(sessions->get_by_session_id(session)));

    ASSERT_TRUE(run(chat_service->delete_user_message_with_all_related_assistant_messages(other_session, ids[2])));
    EXPECT_FALSE(run(sessions->get_by_session_id(session)));
}

TEST_F(ChatOperations, RevertArchivesDropsRuleAttachmentsRevertsFilesAndReportsOnce) {
    std::mutex sent_mutex;
    std::vector<boost::json::object> sent;
    corvo::telemetry::set_privacy_mode_source(
        std::make_shared<telemetry_test::FixedPrivacyMode>(corvo::telemetry::PrivacyMode::off));
    corvo::telemetry::set_drelm_event_sink([&](corvo::telemetry::DrelmRoute, boost::json::object record) {
        std::lock_guard lock(sent_mutex);
        sent.push_back(std::move(record));
    });
    std::vector<std::string> ids;
    const std::string session = conversation("p", 3, &ids);
    for (int i : {0, 2, 4}) {
        corvo::rules::RulesAttachment row;
        row.message_id = ids[i];
        row.session_id = session;
        row.attached_rules = {"r.md"};
        ASSERT_TRUE(run(rule_rows->upsert_overwrite(row)));
    }
    auto missing_project = run(chat_service->archive_message_after_or_including_specific_message(context(std::nullopt), ids[2]));
    ASSERT_FALSE(missing_project);
    EXPECT_EQ(missing_project.error().display(), "[chat] system error: project_id is required");

    snapshots->revert_fails = true;
    ASSERT_TRUE(run(chat_service->archive_message_after_or_including_specific_message(context("p1"), ids[2])));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE session_id = ? AND is_archived = 1", {session}), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM rules_attachment WHERE chat_session_id = ? AND deleted_at IS NULL", {session}), 1);
    EXPECT_EQ(snapshots->reverted, std::vector<std::string>{"p1/" + session + "/" + ids[2]});
    EXPECT_EQ(built_sessions(), std::vector<std::string>{session});
    corvo::telemetry::set_drelm_event_sink({});
    corvo::telemetry::set_privacy_mode_source(nullptr);
    std::size_t events = 0;
    for (const auto& record : sent) {
        const std::string text = boost::json::serialize(record);
        if (text.find("kesto_corvo_chat_message_revert") == std::string::npos || text.find(session) == std::string::npos)
            continue;
        ++events;
        EXPECT_NE(text.find(R"("is_message_reverted":"true","is_snapshot_reverted":"false")"), std::string::npos) << text;
    }
    EXPECT_EQ(events, 1u);

    // Reverting to the first user message leaves no live user message: the session goes.
    snapshots->revert_fails = false;
    ASSERT_TRUE(run(chat_service->archive_message_after_or_including_specific_message(context("p1"), ids[0])));
    EXPECT_FALSE(run(sessions->get_by_session_id(session)));
}

// ---- migration ----

TEST_F(ChatOperations, MigrationPairsUsersWithAnswersAndMapsTheStatuses) {
    auto legacy = [](std::string role, std::string content, std::string status = "success") {
        chat::ChatMessageToBeMigrated m;
        m.role = std::move(role);
        m.content = std::move(content);
        m.status = std::move(status);
        m.turn_id = fresh_id("legacy");
        return m;
    };
    chat::ChatHistoryToMigrate history;
    history.project_id = fresh_id("p");
    history.session_id = fresh_id("s");
    history.created_at = 1999;
    history.updated_at = 5001;
    history.messages = {legacy("assistant", "orphan"), legacy("user", "dropped"), legacy("user", "kept"),
                        legacy("assistant", "a1", "warning"), legacy("user", ""), legacy("assistant", "a2", "canceled"),
                        legacy("user", "u3"), legacy("assistant", "a3", "Canceled"), legacy("user", "trailing")};
    history.messages[4].multi_media = {{"img-1", "image"}, {"img-2", "image"}};
    history.messages[2].asr_times = 3;
    ASSERT_TRUE(run(chat_service->migrate_chat_history(context(), history)));

    const std::string& id = history.session_id;
    EXPECT_EQ(count("SELECT created_at FROM chat_session WHERE session_id = ?", {id}), 1);
    EXPECT_EQ(count("SELECT updated_at FROM chat_session WHERE session_id = ?", {id}), 5);
    auto page = run(chat_service->get_messages(context(), id, 100, std::nullopt));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->messages.size(), 6u);
    EXPECT_EQ(page->messages[0].message.message_id, history.messages[2].turn_id);
    const auto& images = std::get<GeneralContent>(page->messages[2].message.content).parts;
    EXPECT_EQ(images.size(), 2u);
    const ChatTurnStatus statuses[] = {ChatTurnStatus::failed, ChatTurnStatus::canceled, ChatTurnStatus::completed};
    for (int pair = 0; pair < 3; ++pair) {
        const auto& turn = page->messages[2 * pair + 1].turn;
        ASSERT_TRUE(turn);
        EXPECT_EQ(turn->status, statuses[pair]) << pair;
        EXPECT_EQ(turn->agent_type, corvo::agent_v3::AgentType::chat);
    }
    EXPECT_EQ(page->messages[1].turn->error->code, 1000000);
    EXPECT_EQ(page->messages[1].turn->error->message, "Chat history unknown error");
    EXPECT_EQ(page->messages[3].turn->error->message, "User cancelled");
    EXPECT_EQ(page->messages[1].turn->context.persist_user_message_context.asr_times, 3);
}

// ---- fork and export ----

TEST_F(ChatOperations, AForkCopiesUpToTheTargetAcrossPages) {
    std::vector<std::string> ids;
    const std::string source = conversation("p", 125, &ids);
    ASSERT_TRUE(run(sessions->update_session_title_by_session_id(source, "Fix login form")));
    auto fork = run(chat_service->fork_session(source, ids[229], "p2"));
    ASSERT_TRUE(fork) << fork.error().display();
    EXPECT_EQ(fork->new_session_title, "Fix login form (Fork)");
    EXPECT_EQ(fork->message_count, 230);
    auto copied = run(service->get_multi_by_session_id(fork->new_session_id, 1000, std::nullopt));
    ASSERT_TRUE(copied);
    ASSERT_EQ(copied->items.size(), 230u);
    EXPECT_EQ(std::get<GeneralContent>(copied->items.front().content).parts.size(), 1u);
    EXPECT_EQ(std::get<ChatContent>(copied->items.back().content).content, "answer 115");

    auto elsewhere = run(chat_service->fork_session(source, "not-a-message", "p2"));
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().display(), "[chat] system error: Target message not found");
}

// A failed copy leaves no empty session behind for create_session to hand out.
TEST_F(ChatOperations, AFailedForkCopyRemovesTheNewSession) {
    std::vector<std::string> ids;
    const std::string source = conversation("p", 1, &ids);
    const std::string project = fresh_id("p");
    exec("CREATE TRIGGER refuse_copy BEFORE INSERT ON chat_message WHEN NEW.session_id <> '" + source +
         "' BEGIN SELECT RAISE(ABORT, 'copy refused'); END");
    auto fork = run(chat_service->fork_session(source, ids[1], project));
    exec("DROP TRIGGER refuse_copy");
    ASSERT_FALSE(fork);
    EXPECT_EQ(fork.error().kind, ChatServiceError::Kind::ChatMessage);
    EXPECT_FALSE(*run(sessions->get_first_without_message(project, chat::ChatSessionType::side_chat)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_project WHERE project_id = ?", {project}), 0);
}

TEST_F(ChatOperations, ExportWritesTheWholeConversationAndMakesItsFolder) {
    dal_test::TempDir dir("corvo-export-");
    std::vector<std::string> ids;
    const std::string session = conversation("p", 125, &ids);
    const auto path = dir.path / "a" / "b" / "chat.md";
    auto written = run(chat_service->export_past_chat(context(), session, path.string(), std::string()));
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, path.string());
    std::ifstream in(path);
    std::stringstream body;
    body << in.rdbuf();
    const std::string text = body.str();
    // A stored title is never absent: an untitled session reads as an empty title.
    EXPECT_EQ(text.rfind("# \n\n---\n\n## User\nquestion 1\n\n## Assistant\nanswer 1\n\n", 0), 0u) << text.substr(0, 200);
    EXPECT_TRUE(text.ends_with("## User\nquestion 125\n\n## Assistant\nanswer 125\n\n"));
    std::size_t headings = 0;
    for (std::size_t at = text.find("## "); at != std::string::npos; at = text.find("## ", at + 1)) ++headings;
    EXPECT_EQ(headings, 250u);
}

// The file is written whole or not at all: a write that cannot land leaves nothing behind.
TEST_F(ChatOperations, AFailedExportLeavesNoPartialFile) {
    dal_test::TempDir dir("corvo-export-");
    const std::string session = conversation("p", 1);
    // The target is a folder with a file in it: the finished text cannot replace it.
    const auto path = dir.path / "chat.md";
    std::filesystem::create_directories(path);
    std::ofstream(path / "kept") << "kept";
    auto written = run(chat_service->export_past_chat(context(), session, path.string(), std::nullopt));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display().rfind("[chat] system error: Failed to write export file: ", 0), 0u)
        << written.error().display();
    EXPECT_TRUE(std::filesystem::exists(path / "kept"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);

    std::ofstream(dir.path / "file") << "x";
    auto no_folder = run(chat_service->export_past_chat(context(), session, (dir.path / "file" / "x.md").string(), std::nullopt));
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().display().rfind("[chat] system error: Failed to create export directory: ", 0), 0u);
}

// ---- cost ----

TEST_F(ChatOperations, CostDetailIsReshapedFromTheSessionUsage) {
    usage = *corvo::json::from_text<chat::GetSessionUsageResponse>(
        R"({"user_usage_group_by_session":{"session_id":"s","usage_time":1,"use_max_mode":false,"model_name":"m",)"
        R"("mode":"x","amount_float":2.0,"cost_money_float":0.25,"remain_discount_times":"3",)"
        R"("extra_info":{"input_token":1500,"output_token":5,"cache_read_token":9,"cache_write_token":9}}})");
    auto detail = run(chat_service->get_chat_turn_cost_detail(context(), "m-1"));
    ASSERT_TRUE(detail) << detail.error().display();
    EXPECT_EQ(asked_usage, "m-1");
    EXPECT_EQ(corvo::json::to_json_text(*detail),
              R"({"token":{"input":"1.50","output":"0.005","last_turn_total_tokens":null,"max_tokens":null,)"
              R"("completion_tokens":null,"prompt_tokens":null,"reasoning_tokens":null,"total_tokens":null,)"
              R"("cache_creation_input_tokens":null,"cache_read_input_tokens":null,"prompt_tokens_total":null,)"
              R"("completion_tokens_total":null},"cost":{"money":"0.25","entitlement":"2"},"vond_remain_discount_times":"3"})");
    usage->user_usage_group_by_session.cost_money_float.reset();
    usage->user_usage_group_by_session.remain_discount_times.reset();
    detail = run(chat_service->get_chat_turn_cost_detail(context(), "m-1"));
    ASSERT_TRUE(detail);
    EXPECT_FALSE(detail->cost.money);
    EXPECT_FALSE(detail->vond_remain_discount_times);

    usage.reset();
    auto failed = run(chat_service->get_chat_turn_cost_detail(context(), "m-1"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ChatServiceError::Kind::RemoteError);
}

// ---- input optimisation ----

class OptimizingModel final : public corvo::testing::UnusedModelService {
public:
    std::optional<std::deque<corvo::adapter::LLMStreamItem>> items;  // none: the call fails
    std::vector<corvo::model::LlmRawChatArgs> calls;
    boost::asio::awaitable<corvo::model::RawChatResult> llm_raw_chat(chat::AgentContext, corvo::model::CustomModel,
                                                                     corvo::model::LlmRawChatArgs args) override {
        calls.push_back(std::move(args));
        if (!items) co_return std::unexpected(unused());
        co_return corvo::adapter::LLMEventStream(std::make_unique<corvo::testing::ScriptedStream>(*items));
    }
};

TEST_F(ChatOperations, InputOptimisationSendsTheEscapedInputAndTrimsTheAnswer) {
    auto model = std::make_shared<OptimizingModel>();
    auto optimizer = std::make_shared<chat::ChatServiceImpl>(
        [](ChatServiceError e) { return corvo::handler::chat_error_status_unlogged(std::move(e)); }, sessions, service,
        turn_service, std::make_shared<corvo::task::UnavailableTaskServiceV2>(),
        std::make_shared<corvo::task::UnavailableCloudTaskService>(), snapshots,
        std::make_shared<chat::UnavailableGeneralChatService>(), std::make_shared<NoPrompt>(), nullptr, nullptr, nullptr,
        nullptr, model);
    chat::ChatServiceOptions options;
    options.model_manager = &model_manager;
    optimizer->set_options(std::move(options));
    auto out = [](std::string text) {
        return corvo::adapter::LLMStreamItem(corvo::adapter::LLMStreamEvent(corvo::adapter::OutputEvent{std::move(text), std::nullopt, std::nullopt}));
    };
    const chat::OptimizeUserInputRequest request{"say \"hi\"\nnow", R"({"@a":"b"})", "chat_v3"};

    model->items = std::deque{out("\n\n better"), out(" input \n")};
    auto answer = run(optimizer->optimize_user_input(context(), request));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->optimized_input, "better input");
    ASSERT_EQ(model->calls.size(), 1u);
    EXPECT_EQ(model->calls[0].function, corvo::model::RawChatFunction::chat_v3);
    ASSERT_EQ(model->calls[0].messages.size(), 2u);
    EXPECT_EQ(model->calls[0].messages[1].content.at(0).text,
              R"({"user_input":"say \"hi\"\nnow","placeholder_map":"{\"@a\":\"b\"}"})");

    model->items = std::deque<corvo::adapter::LLMStreamItem>{};
    auto unchanged = run(optimizer->optimize_user_input(context(), {" as is ", "", "misspelt"}));
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->optimized_input, "as is");
    EXPECT_EQ(model->calls.back().function, corvo::model::RawChatFunction::builder);

    model->items = std::deque{out("partial"), corvo::adapter::LLMStreamItem(corvo::adapter::LLMStreamEvent(
                                                   corvo::adapter::ErrorEvent{"overloaded", 0, std::nullopt, std::nullopt}))};
    auto failed = run(optimizer->optimize_user_input(context(), request));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "[chat] system error: LLM returned error during input optimization: overloaded");
    model->items.reset();
    failed = run(optimizer->optimize_user_input(context(), request));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display().rfind("[chat] system error: Failed to call LLM for input optimization: ", 0), 0u);
}

}  // namespace
}  // namespace chat_message_test
