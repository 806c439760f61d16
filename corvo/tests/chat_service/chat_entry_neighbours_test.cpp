// The chat entry's neighbours through fakes over a real agent database: the content check and its
// five outcomes, the custom agent and its fallback, the worktree flag, the turn's memory values,
// the knowledge graph retrieval, the server history ids of a cloud turn, the session title task,
// and the snapshot upkeep of each accepted message.
#include "../chat_message/fixture.hpp"

#include "corvo/base/queue.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/task_set.hpp"
#include "domain/snapshot/agent_snapshot_service.hpp"
#include "domain/agent/agent_service.hpp"
#include "domain/chat/chat_service.hpp"
#include "domain/chat/chat_snapshot_job.hpp"
#include "domain/chat/general_chat_service.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "domain/content_security/content_security_service.hpp"
#include "domain/memory/memory_service.hpp"
#include "domain/prompt/chat_builder.hpp"
#include "domain/task/task_service.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"
#include "domain/worktree/worktree_service.hpp"
#include "handler/status.hpp"

#include <filesystem>

namespace chat_message_test {
namespace {

namespace chat = corvo::chat;
namespace cs = corvo::content_security;
using corvo::agent_v3::AgentType;

using OpenedVersions = corvo::base::AsyncQueue<std::string>;

// An empty prompt. When a test hands it the versions the snapshot upkeep opens, it waits (20 s at
// most) for the first of them while it builds, and keeps it.
class EmptyPromptBuilder final : public corvo::prompt::ChatPromptBuilder {
public:
    boost::asio::awaitable<corvo::prompt::ChatPromptContext> context_builder(chat::AgentContext,
                                                                             corvo::prompt::ChatPromptArgs,
                                                                             corvo::prompt::ChatPromptRequest) const override {
        if (opened) {
            auto got = co_await opened->recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
            std::lock_guard lock(mutex);
            if (got.item) opened_while_building.push_back(std::move(*got.item));
        }
        co_return corvo::prompt::ChatPromptContext{};
    }

    std::shared_ptr<OpenedVersions::Receiver> opened;
    mutable std::mutex mutex;
    mutable std::vector<std::string> opened_while_building;
};

// Records what the snapshot upkeep asks; the sessions with snapshots and the switch are set by a test.
class FakeSnapshots final : public corvo::snapshot::UnavailableAgentSnapshotService {
public:
    corvo::snapshot::AgentSnapshotResult<corvo::snapshot::CreateVersionResult> create_new_version(
        chat::AgentContext, std::string, std::string, std::string message) override {
        {
            std::lock_guard lock(mutex);
            versions.push_back(message);
        }
        if (opened) co_await opened.send(message);
        co_return corvo::snapshot::CreateVersionResult{message, {}};
    }
    boost::asio::awaitable<bool> clean_up_switch(chat::AgentContext) override { co_return switch_on; }
    corvo::snapshot::AgentSnapshotResult<std::vector<std::string>> get_session_ids_with_snapshot(
        chat::AgentContext, std::string, std::vector<std::string>) override {
        co_return with_snapshot;
    }
    boost::asio::awaitable<void> clean_up_snapshot_v2(std::vector<std::string> ids) override {
        std::lock_guard lock(mutex);
        cleaned.push_back(std::move(ids));
        co_return;
    }
    std::optional<std::filesystem::path> snapshot_base_directory() const override { return base; }

    std::mutex mutex;
    std::vector<std::string> versions;
    std::vector<std::vector<std::string>> cleaned;
    bool switch_on = false;
    std::vector<std::string> with_snapshot;
    std::optional<std::filesystem::path> base;
    OpenedVersions::Sender opened;
};

class FakeContentSecurity final : public cs::ContentSecurityService {
public:
    bool applies = true;
    cs::Outcome outcome = cs::Pass{};
    std::vector<std::string> checked;
    bool should_apply(const chat::AgentContext&) override { return applies; }
    boost::asio::awaitable<cs::Outcome> check_content_security(std::string text, cs::Scene, cs::ExecutionPoint,
                                                               chat::AgentContext) override {
        checked.push_back(std::move(text));
        co_return outcome;
    }
};

class FakeAgents final : public corvo::agent::AgentService {
public:
    std::optional<corvo::agent::Agent> record;
    boost::asio::awaitable<std::expected<corvo::agent::Agent, corvo::agent::CustomAgentError>> get_agent_by_id(
        chat::AgentContext, std::string id) override {
        if (!record || record->agent_id != id)
            co_return std::unexpected(corvo::agent::CustomAgentError::member_agent_not_found(id));
        co_return *record;
    }
};

class FakeWorktrees final : public corvo::worktree::UnavailableWorktreeService {
public:
    std::optional<corvo::worktree::WorktreeRecord> record;
    boost::asio::awaitable<std::expected<std::optional<corvo::worktree::WorktreeRecord>, std::string>>
    get_worktree_by_id(std::string) override {
        co_return record;
    }
};

class FakeMemory final : public corvo::memory::CoreMemoryService {
public:
    corvo::chat_turn::ChatTurnAdditionalContext values;
    boost::asio::awaitable<std::expected<boost::json::value, corvo::common::HandlerError>> obtain(
        boost::json::value) override {
        co_return boost::json::value{};
    }
    boost::asio::awaitable<corvo::chat_turn::ChatTurnAdditionalContext> chat_turn_memory_values(
        chat::AgentContext, AgentType, corvo::model::CustomModel, chat::ChatInput, bool) override {
        co_return values;
    }
};

class FakeCkg final : public corvo::ckg::CKGService {
public:
    std::mutex mutex;
    std::vector<std::string> asked;  // "<folders>|<query>"
    boost::asio::awaitable<corvo::ckg::SnippetRetrieval> retrieve_relevant_snippets(
        chat::AgentContext, corvo::ckg::SnippetRetrievalParams params) override {
        std::lock_guard lock(mutex);
        std::string folders;
        for (const auto& f : params.workspace_folders) folders += (folders.empty() ? "" : ",") + f;
        asked.push_back(folders + "|" + *params.query);
        co_return std::unexpected(std::string("graph offline"));
    }
};

boost::asio::awaitable<std::vector<std::string>> drain(chat::ChatStreamReceiver receiver) {
    std::vector<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::optional<chat::ChatStreamItem> item = co_await receiver.recv();
        if (!item) break;
        if (const auto* error = std::get_if<corvo::protocol::ErrorResponse>(&*item))
            seen.push_back("error:" + std::to_string(error->code));
        else
            seen.push_back(std::get<chat::ChatStreamEvent>(*item).event);
    }
    co_return seen;
}

class ChatEntryNeighbours : public ChatStoreSuite<ChatEntryNeighbours> {
protected:
    void SetUp() override {
        ChatStoreSuite::SetUp();
        turn_service = std::make_shared<corvo::chat_turn::ChatTurnServiceImpl>(turns);
        chat_service = std::make_shared<chat::ChatServiceImpl>(
            [](chat::ChatServiceError e) { return corvo::handler::chat_error_to_status(std::move(e)); }, sessions,
            service, turn_service, std::make_shared<corvo::task::UnavailableTaskServiceV2>(),
            std::make_shared<corvo::task::UnavailableCloudTaskService>(), snapshots,
            std::make_shared<chat::UnavailableGeneralChatService>(), prompts, nullptr,
            nullptr, nullptr, agents, nullptr, ckg, memory, worktrees, security);
        chat::ChatServiceOptions options;
        options.run_states = &run_states;
        options.task_strategy = [this](const chat::AgentContext&) -> boost::asio::awaitable<chat::AgentTaskServiceStrategy> {
            co_return strategy;
        };
        options.agent_processes = &agent_processes;
        options.model_manager = &model_manager;
        options.server_history = &server_history;
        options.server_history_body = [this](const chat::AgentContext&, const std::string& session) {
            return record_build(session);
        };
        options.title_report = [this](const chat::AgentContext&, corvo::telemetry::QuenbyEventKind kind, std::string) {
            std::lock_guard lock(mutex);
            title_events.push_back(kind);
        };
        chat_service->set_options(std::move(options));
        session_id = make_session();
    }
    void TearDown() override {
        chat_service->turn_tasks().cancel_all();
        chat_service->turn_tasks().wait_idle(std::chrono::seconds(30));
        history_tasks.cancel_all();
        history_tasks.wait_idle(std::chrono::seconds(30));
    }

    chat::ChatServiceRequest request(const std::string& message_id, AgentType type = AgentType::builder) {
        auto context = std::make_shared<chat::AgentContext>();
        context->project_id = "p1";
        context->chat_session_id = session_id;
        context->enable_decouple_model_extra_config = true;
        chat::ChatServiceRequest r;
        r.agent_context = context;
        r.session_id = session_id;
        r.message_id = message_id;
        r.message_content = {chat::TextPart{"hello"}, chat::TextPart{"world"}};
        r.agent_type = type;
        r.input.custom_model.config_name = "m";
        return r;
    }
    // Runs a chat to the end of its stream (the strategies are stand-ins that fail) and its background work.
    std::vector<std::string> chat_to_end(chat::ChatServiceRequest r) {
        auto receiver = run(chat_service->chat(std::move(r)));
        EXPECT_TRUE(receiver) << receiver.error().display();
        if (!receiver) return {};
        auto seen = run(drain(std::move(*receiver)));
        EXPECT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
        return seen;
    }
    std::string id(const std::string& name) const { return name + "-" + session_id; }
    boost::asio::awaitable<std::expected<std::vector<std::string>, chat::ChatServiceError>> record_build(std::string session) {
        std::lock_guard lock(mutex);
        built_sessions.push_back(std::move(session));
        co_return std::vector<std::string>{"h1"};
    }
    std::optional<std::string> turn_column(const std::string& column, const std::string& reply_to) {
        return text("SELECT " + column + " FROM chat_turn WHERE reply_to_message_id = ?", {reply_to});
    }
    std::int64_t turn_number(const std::string& column, const std::string& reply_to) {
        return count("SELECT " + column + " FROM chat_turn WHERE reply_to_message_id = ?", {reply_to});
    }

    chat::ChatRunStateMap run_states;
    chat::SessionAgentProcessMap agent_processes;
    corvo::model::SharedModelManager model_manager;
    corvo::base::TaskSet history_tasks{"[test]"};
    std::vector<std::string> built_sessions;
    std::mutex mutex;
    std::vector<corvo::telemetry::QuenbyEventKind> title_events;
    chat::ServerHistoryIdsCache server_history{
        history_tasks,
        [](const chat::AgentContext&) -> boost::asio::awaitable<std::chrono::seconds> { co_return std::chrono::seconds(60); }};
    chat::AgentTaskServiceStrategy strategy = chat::AgentTaskServiceStrategy::local;
    std::shared_ptr<FakeSnapshots> snapshots = std::make_shared<FakeSnapshots>();
    std::shared_ptr<EmptyPromptBuilder> prompts = std::make_shared<EmptyPromptBuilder>();
    std::shared_ptr<FakeContentSecurity> security = std::make_shared<FakeContentSecurity>();
    std::shared_ptr<FakeAgents> agents = std::make_shared<FakeAgents>();
    std::shared_ptr<FakeWorktrees> worktrees = std::make_shared<FakeWorktrees>();
    std::shared_ptr<FakeMemory> memory = std::make_shared<FakeMemory>();
    std::shared_ptr<FakeCkg> ckg = std::make_shared<FakeCkg>();
    std::shared_ptr<corvo::chat_turn::ChatTurnService> turn_service;
    std::shared_ptr<chat::ChatServiceImpl> chat_service;
    std::string session_id;
};

// The turn's snapshot upkeep starts once the user message is stored and the model is settled, so
// the version of the message opens while the prompt is still being built.
TEST_F(ChatEntryNeighbours, SnapshotUpkeepRunsBesideThePromptBuilding) {
    auto [tx, rx] = OpenedVersions::make(corvo::base::task_runtime().executor());
    snapshots->opened = tx;
    prompts->opened = std::make_shared<OpenedVersions::Receiver>(std::move(rx));
    const std::string message = id("u1");
    chat_to_end(request(message));
    EXPECT_EQ(prompts->opened_while_building, std::vector<std::string>{message});
    EXPECT_EQ(snapshots->versions, std::vector<std::string>{message});
}

TEST_F(ChatEntryNeighbours, ContentCheckOutcomesThatLetTheMessageThrough) {
    struct Case {
        const char* name;
        bool applies;
        cs::Outcome outcome;
        const char* stored_text;  // the first stored text part of the user message
        bool notice;
    };
    const Case cases[] = {
        {"not applied", false, cs::Blocked{"never", "asked"}, "hello", false},
        {"passed", true, cs::Pass{}, "hello", false},
        {"desensitized", true, cs::Desensitized{"pii", "hello ***"}, "hello ***", true},
        {"timed out", true, cs::Timeout{"slow"}, "hello", false},
        {"failed", true, cs::Error{"broken"}, "hello", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        security->applies = c.applies;
        security->outcome = c.outcome;
        security->checked.clear();
        const std::string message = id("u" + std::to_string(++n));
        auto seen = chat_to_end(request(message));
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), "metadata");
        EXPECT_EQ(seen.size() > 1 && seen[1] == "notification", c.notice);
        EXPECT_EQ(security->checked, c.applies ? std::vector<std::string>{"hello\nworld"} : std::vector<std::string>{});
        auto stored = run(service->get(message));
        ASSERT_TRUE(stored && *stored);
        const auto& parts = std::get<corvo::chat_message::GeneralContent>((*stored)->content).parts;
        ASSERT_FALSE(parts.empty());
        EXPECT_EQ(std::get<chat::TextPart>(parts.front()).text_content.get(), c.stored_text);
        // A desensitized text is the whole content; the notice names the rule and stays with the turn.
        EXPECT_EQ(parts.size(), c.notice ? 1u : 2u);
        auto context = turn_column("context", message);
        ASSERT_TRUE(context);
        EXPECT_EQ(context->find("\"hit_rule_name\":\"pii\"") != std::string::npos, c.notice) << *context;
    }
}

TEST_F(ChatEntryNeighbours, BlockedContentStoresTheRefusalAndLeavesTheSessionFree) {
    security->outcome = cs::Blocked{"secrets", "api key"};
    auto refused = run(chat_service->chat(request(id("u1"))));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "[chat] content security blocked: rule=secrets, detail=api key");
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE session_id = ? AND message_role = 'user' AND message_type = 'general'",
                    {session_id}),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE session_id = ? AND message_role = 'assistant' AND message_type = 'task' "
                    "AND reply_to_message_id = ?",
                    {session_id, id("u1")}),
              1);
    EXPECT_EQ(turn_column("turn_status", id("u1")), "failed");
    auto error = turn_column("error_message", id("u1"));
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(R"("message":"Content blocked by security rule: secrets")"), std::string::npos) << *error;
    // Nothing was dispatched; the next message is accepted.
    security->outcome = cs::Pass{};
    auto seen = chat_to_end(request(id("u2")));
    EXPECT_FALSE(seen.empty());
}

TEST_F(ChatEntryNeighbours, CustomAgentServesTheTurnOrFallsBackToTheBuilder) {
    corvo::agent::Agent record;
    record.agent_id = "a-1";
    record.name = "Reviewer";
    record.unique_name = "reviewer";
    record.avatar_id = "av";
    agents->record = record;

    auto found = request(id("u1"), AgentType::custom_v3);
    found.agent_id = "a-1";
    chat_to_end(found);
    EXPECT_EQ(turn_column("agent_id", id("u1")), "a-1");
    EXPECT_EQ(turn_column("agent_name", id("u1")), "Reviewer");
    EXPECT_EQ(turn_column("agent_avatar_id", id("u1")), "av");

    auto missing = request(id("u2"), AgentType::custom_v3);
    missing.agent_id = "a-404";
    chat_to_end(missing);
    EXPECT_EQ(turn_column("agent_id", id("u2")), "");
    // The builder serves, the recorded type stays the custom one.
    EXPECT_EQ(turn_column("agent_type", id("u2")), "custom_v3");
}

boost::asio::awaitable<boost::json::value> first_metadata(chat::ChatStreamReceiver receiver) {
    boost::json::value found;
    for (int i = 0; i < 20; ++i) {
        std::optional<chat::ChatStreamItem> item = co_await receiver.recv();
        if (!item) break;
        const auto* event = std::get_if<chat::ChatStreamEvent>(&*item);
        if (event && event->event == "metadata" && found.is_null()) found = event->payload;
    }
    co_return found;
}

// A built-in turn is run by the catalogue's agent of its type: the start event names its id and
// name; a type the catalogue has no agent of keeps the type's display name and no id.
TEST_F(ChatEntryNeighbours, BuiltInTurnsNameTheCataloguesAgentOfTheirType) {
    struct Case {
        AgentType type;
        std::optional<std::string> agent_id;  // a custom agent asked for
        const char* id;
        const char* name;
    } cases[] = {
        // the session runs the v3 process: builder_v3 ("Builder"), whose id is reported as builder
        {AgentType::builder, std::nullopt, "builder", "Builder"},
        {AgentType::chat, std::nullopt, "chat", "Chat"},
        {AgentType::code_reviewer, std::nullopt, "code_reviewer", "Code Reviewer"},
        // a custom agent that cannot be loaded: the built-in builder serves
        {AgentType::custom_v3, "a-404", "builder", "Vemo Builder"},
        {AgentType::custom_v3, std::nullopt, "", "CustomV3"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        auto r = request(id("b" + std::to_string(++n)), c.type);
        r.agent_id = c.agent_id;
        auto receiver = run(chat_service->chat(std::move(r)));
        ASSERT_TRUE(receiver) << receiver.error().display();
        const auto metadata = run(first_metadata(std::move(*receiver)));
        EXPECT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
        ASSERT_TRUE(metadata.is_object()) << boost::json::serialize(metadata);
        EXPECT_EQ(metadata.at("agent_id"), c.id) << boost::json::serialize(metadata);
        EXPECT_EQ(metadata.at("agent_name"), c.name) << boost::json::serialize(metadata);
    }
}

TEST_F(ChatEntryNeighbours, WorktreeFlagOnlyForAStoredWorktreeInStateZero) {
    struct Case {
        bool names_worktree;
        std::optional<std::uint8_t> state;  // none: no record
        std::int64_t stored;
    };
    const Case cases[] = {{false, 0, 0}, {true, std::nullopt, 0}, {true, 1, 0}, {true, 2, 0}, {true, 0, 1}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        exec("UPDATE chat_session SET worktree_id = ? WHERE session_id = ?",
             {std::string(c.names_worktree ? "w-1" : ""), session_id});
        worktrees->record.reset();
        if (c.state) {
            worktrees->record.emplace();
            worktrees->record->worktree_id = "w-1";
            worktrees->record->worktree_status = static_cast<corvo::worktree::WorktreeStatus>(*c.state);
        }
        const std::string message = id("u" + std::to_string(++n));
        chat_to_end(request(message));
        EXPECT_EQ(turn_number("is_worktree", message), c.stored);
    }
}

TEST_F(ChatEntryNeighbours, MemoryValuesAreStoredWithTheTurn) {
    memory->values.related_to_workspace = true;
    memory->values.refresh_project_memento = false;
    chat_to_end(request(id("u1")));
    auto stored = turn_column("additional_context", id("u1"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, R"({"related_to_workspace":true,"refresh_project_memento":false})");
}

// Without a value from the memory hook, the turn asks for a memento refresh exactly when a text
// part of the message holds the tag; an image part never does.
TEST_F(ChatEntryNeighbours, AMementoRefreshIsAskedByTheTagInATextPart) {
    struct Case {
        std::vector<chat::StandardChatMessagePart> content;
        const char* stored;
    };
    const std::vector<Case> cases{
        {{chat::TextPart{"hello"}, chat::TextPart{"please #RefreshProjectMemento now"}},
         R"({"related_to_workspace":null,"refresh_project_memento":true})"},
        {{chat::TextPart{"#refreshprojectmemento"}, chat::ImagePart{"#RefreshProjectMemento"}},
         R"({"related_to_workspace":null,"refresh_project_memento":false})"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        const std::string message = id("r" + std::to_string(++n));
        auto r = request(message);
        r.message_content = c.content;
        chat_to_end(std::move(r));
        auto stored = turn_column("additional_context", message);
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored, c.stored);
    }
}

TEST_F(ChatEntryNeighbours, RetrievalAndHistoryIdsAndTitleStartBesideTheTurn) {
    strategy = chat::AgentTaskServiceStrategy::cloud_agent;
    chat_to_end(request(id("u1")));
    {
        std::lock_guard lock(ckg->mutex);
        EXPECT_EQ(ckg->asked, std::vector<std::string>{"p1|hello\nworld"});
    }
    ASSERT_TRUE(history_tasks.wait_idle(std::chrono::seconds(30)));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(built_sessions, std::vector<std::string>{session_id});
        // A new session is titled: the model service is absent here, so only the request event is sent.
        EXPECT_EQ(title_events, std::vector<corvo::telemetry::QuenbyEventKind>{
                                    corvo::telemetry::QuenbyEventKind::generate_title_request});
    }
    EXPECT_EQ(run(server_history.get(session_id)), std::vector<std::string>{"h1"});

    // The cache exists: a later cloud turn builds nothing; a local turn does not ask.
    chat_to_end(request(id("u2")));
    strategy = chat::AgentTaskServiceStrategy::local;
    chat_to_end(request(id("u3")));
    ASSERT_TRUE(history_tasks.wait_idle(std::chrono::seconds(30)));
    std::lock_guard lock(mutex);
    EXPECT_EQ(built_sessions.size(), 1u);
}

// ---- the snapshot upkeep ----

class SnapshotUpkeep : public ChatStoreSuite<SnapshotUpkeep> {
protected:
    // `n` sessions of a new project; listed most recently used first.
    std::vector<std::string> project_sessions(int n) {
        project_id = fresh_id("proj");
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "s%02d", i);
            const std::string id = project_id + "-" + name;
            exec("INSERT INTO chat_session (session_id, project_id, updated_at) VALUES (?, ?, ?)",
                 {id, project_id, std::int64_t{100000 - i}});
            exec("INSERT INTO session_project (project_id, session_id, created_at) VALUES (?, ?, 0)", {project_id, id});
            ids.push_back(id);
        }
        // The new user message, in the most recently used session.
        auto message = user_message(ids.front(), 0);
        user_message_id = message.message_id;
        store({message});
        return ids;
    }
    std::string job_result(AgentType type = AgentType::builder) {
        chat::SessionSnapshotJob job{sessions,    service, snapshots, &background, type, chat::AgentContext{},
                                     "s-current", project_id, user_message_id};
        chat::TurnTaskCompleter done;
        auto handle = done.handle();
        run(chat::session_snapshot_job(std::move(job), std::move(done)));
        EXPECT_TRUE(background.wait_idle(std::chrono::seconds(30)));
        auto result = run(handle->wait());
        return result ? *result : "error: " + result.error();
    }

    corvo::base::TaskSet background{"[test]"};
    std::shared_ptr<FakeSnapshots> snapshots = std::make_shared<FakeSnapshots>();
    std::string project_id;
    std::string user_message_id;
};

TEST_F(SnapshotUpkeep, InlineChatDoesNothing) {
    project_sessions(2);
    snapshots->switch_on = true;
    EXPECT_EQ(job_result(AgentType::inline_chat), "Ok(())");
    EXPECT_TRUE(snapshots->versions.empty());
    EXPECT_TRUE(snapshots->cleaned.empty());
}

TEST_F(SnapshotUpkeep, SwitchOffOnlyOpensTheNewVersion) {
    project_sessions(3);
    EXPECT_EQ(job_result(), "Ok(())");
    EXPECT_EQ(snapshots->versions, std::vector<std::string>{user_message_id});
    EXPECT_TRUE(snapshots->cleaned.empty());
}

TEST_F(SnapshotUpkeep, CleansTheOldestSessionAndTheOldRepositoryOnceEveryRecentSessionHasSnapshots) {
    dal_test::TempDir dir("corvo-snapshot-upkeep-");
    snapshots->base = dir.path;
    snapshots->switch_on = true;
    auto ids = project_sessions(45);
    const auto repository = dir.path / project_id / "v2";
    std::filesystem::create_directories(repository / "objects");

    // One recent session without snapshots: the repository stays; the smallest older session is cleaned.
    snapshots->with_snapshot.assign(ids.begin() + 1, ids.begin() + 40);
    std::reverse(snapshots->with_snapshot.begin(), snapshots->with_snapshot.end());
    EXPECT_EQ(job_result(), "Ok(())");
    EXPECT_TRUE(std::filesystem::exists(repository));
    ASSERT_EQ(snapshots->cleaned.size(), 1u);
    EXPECT_EQ(snapshots->cleaned[0], std::vector<std::string>{ids[30]});

    // Every recent session has snapshots: the repository goes, and an empty list is still cleaned.
    snapshots->with_snapshot.assign(ids.begin(), ids.begin() + 30);
    EXPECT_EQ(job_result(), "Ok(())");
    EXPECT_FALSE(std::filesystem::exists(repository));
    ASSERT_EQ(snapshots->cleaned.size(), 2u);
    EXPECT_TRUE(snapshots->cleaned[1].empty());
    EXPECT_EQ(snapshots->versions, (std::vector<std::string>{user_message_id, user_message_id}));
}

}  // namespace
}  // namespace chat_message_test
