// The agent tools: the todo list the model writes (over a scripted todo list store), the sub-agent
// lookup, and the two tools that only produce a result.
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "domain/toolcall/tools/condense_shallow_memento.hpp"
#include "domain/toolcall/tools/manage_core_memory.hpp"
#include "domain/toolcall/tools/reply_tools.hpp"
#include "domain/toolcall/tools/run_agent.hpp"
#include "domain/toolcall/tools/todo_write.hpp"

#include "ide_command/ide_host.hpp"
#include "telemetry_bridge/log_capture.hpp"
#include "toolcall_test_support.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo::toolcall {
namespace {

namespace bj = boost::json;
using chat::TodoItem;
using chat::TodoList;
using chat::TodoPriority;
using chat::TodoStatus;

class ScriptedTodos final : public todo_list::TodoListService {
public:
    std::optional<TodoList> stored;
    bool fail_load = false;
    std::optional<std::string> fail_save;
    std::vector<agent_v3::AgentType> asked_types;
    std::optional<TodoList> saved;
    std::optional<agent_v3::AgentType> saved_type;
    std::string saved_session, saved_message, saved_history;

    boost::asio::awaitable<std::expected<std::optional<TodoList>, base::Status>> load_todo_list(
        chat::AgentContext, std::string, std::vector<std::string>, std::int64_t, std::vector<agent_v3::AgentType> types,
        std::optional<std::string>) override {
        asked_types = std::move(types);
        if (fail_load) co_return std::unexpected(base::Status{1, "db down"});
        co_return stored;
    }
    boost::asio::awaitable<std::expected<void, base::Status>> save_todo_list(
        chat::AgentContext, std::string session, std::string message, std::string history, TodoList list,
        std::optional<agent_v3::AgentType> type, std::optional<std::string>) override {
        if (fail_save) co_return std::unexpected(base::Status{2, *fail_save});
        saved_session = std::move(session);
        saved_message = std::move(message);
        saved_history = std::move(history);
        saved = std::move(list);
        saved_type = type;
        co_return std::expected<void, base::Status>();
    }
};

struct Fixture {
    std::shared_ptr<ScriptedTodos> todos = std::make_shared<ScriptedTodos>();
    std::shared_ptr<model::CustomModel> model = std::make_shared<model::CustomModel>();
    std::uint8_t agent_type = 13;  // builder_v3
    bool shared = false;

    std::shared_ptr<ToolcallContext> context() {
        auto service = std::make_shared<ToolcallServiceImpl>(
            std::make_shared<ToolcallRepositoryImpl>(), std::make_shared<UnavailableApplyOperations>(),
            std::make_shared<snapshot::UnavailableAgentSnapshotService>(), std::make_shared<RememberedCommands>(),
            std::make_shared<ckg::CKGService>(), todos, std::make_shared<UnavailableDiagnosticService>(), nullptr,
            std::make_shared<web_search::UnavailableSearchService>());
        auto entity = std::make_shared<const ToolcallEntity>(
            new_toolcall_entity("t1", "todo_write", ToolcallStatus::running, "{}", "{}", "", ""));
        auto agent = std::make_shared<AgentInfo>();
        agent->message_id = "m1";
        agent->agent_type = agent_type;
        auto ctx = build_toolcall_context(entity, std::make_shared<chat::AgentContext>(ide_test::context_of("s")),
                                          service, model, agent, nullptr, nullptr, 0);
        ctx->state->shared_history = shared;
        return ctx;
    }
    void partial(bool on) {
        model->extra_config = model::ModelExtraConfig{};
        model->extra_config->todo_write_allow_partial_input = on;
    }
};

TodoItem item(std::string id, TodoStatus s, std::string content, TodoPriority p, std::int64_t created = 0) {
    return TodoItem{std::move(id), s, std::move(content), p, created};
}

std::string ids(const std::vector<TodoItem>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + i.id;
    return out;
}

constexpr std::int64_t now = 1700000000;

std::expected<bj::value, ToolcallError> write(Fixture& f, std::string_view params) {
    TodoWriteTool tool(build_tool_definition(ToolName::todo_write).value(), [] { return now; });
    return ide_test::run(tool.call(f.context(), "", bj::parse(params)));
}

TEST(TodoWrite, SortsByStatusPriorityAndAge) {
    std::vector<TodoItem> items = {
        item("p-high", TodoStatus::pending, "a", TodoPriority::high),
        item("ip-low", TodoStatus::in_progress, "b", TodoPriority::low),
        item("c-med-new", TodoStatus::completed, "c", TodoPriority::medium, 20),
        item("c-med-old", TodoStatus::completed, "d", TodoPriority::medium, 10),
        item("p-unset", TodoStatus::pending, "e", TodoPriority::unset),
        item("p-low", TodoStatus::pending, "f", TodoPriority::low),
        item("c-high", TodoStatus::completed, "g", TodoPriority::high, 30),
    };
    sort_todo_items(items);
    EXPECT_EQ(ids(items), "c-high,c-med-old,c-med-new,ip-low,p-high,p-low,p-unset");
}

// The stored version names the chat session and the message of the call.
TEST(TodoWrite, TheStoredVersionNamesItsSessionAndMessage) {
    Fixture f;
    auto out = write(f, R"({"todos":[{"id":"a","status":"pending","content":"Plan","priority":"high"}]})");
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(f.todos->saved_session, "chat-1");
    EXPECT_EQ(f.todos->saved_message, "m1");
}

TEST(TodoWrite, NormalModeStampsMergesByContentAndKeepsCreationTimes) {
    Fixture f;
    f.todos->stored = TodoList{{item("a", TodoStatus::pending, "Write tests", TodoPriority::high, 100),
                                item("b", TodoStatus::pending, "Ship", TodoPriority::low, 100)}};

    // merge true: the same content changes only the status, even under another id; surrounding
    // blanks make a new item.
    auto out = write(f, R"({"merge":true,"todos":[{"id":"x","status":"completed","content":"Write tests"},
                                                  {"id":"y","status":"pending","content":" Ship ","priority":"medium"}]})");
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_TRUE(f.todos->saved);
    const auto& merged = f.todos->saved->todos;
    ASSERT_EQ(ids(merged), "a,y,b");
    EXPECT_EQ(merged[0].status, TodoStatus::completed);
    EXPECT_EQ(merged[0].priority, TodoPriority::high);
    EXPECT_EQ(merged[0].created_at, 100);
    EXPECT_EQ(merged[1].created_at, now);
    EXPECT_EQ(f.todos->saved_type, agent_v3::AgentType::builder_v3);
    EXPECT_EQ(f.todos->asked_types, std::vector<agent_v3::AgentType>{agent_v3::AgentType::builder_v3});

    // merge absent: replaced, but an item keeping its id keeps its creation time.
    out = write(f, R"({"todos":[{"id":"a","status":"pending","content":"A","priority":"low"},
                                 {"id":"n","status":"pending","content":"N","priority":"low"}]})");
    ASSERT_TRUE(out);
    EXPECT_EQ(ids(f.todos->saved->todos), "a,n");
    EXPECT_EQ(f.todos->saved->todos[0].created_at, 100);
    EXPECT_EQ(f.todos->saved->todos[1].created_at, now);

    // merge true with an empty list stores the stored items again, sorted.
    out = write(f, R"({"merge":true,"todos":[]})");
    ASSERT_TRUE(out);
    EXPECT_EQ(ids(f.todos->saved->todos), "a,b");

    // merge false with nothing: an empty list and the empty-list text.
    out = write(f, R"({"merge":false,"todos":[]})");
    ASSERT_TRUE(out);
    EXPECT_TRUE(f.todos->saved->todos.empty());
    EXPECT_NE(std::string(out->at("data").at("result").as_string()).find("your todo list is currently empty"),
              std::string::npos);
}

TEST(TodoWrite, PartialInputMergesByIdAndRefusesIncompleteNewItems) {
    Fixture f;
    f.partial(true);
    f.todos->stored = TodoList{{item("A", TodoStatus::pending, "Build", TodoPriority::medium, 50),
                                item("L", TodoStatus::pending, "Later", TodoPriority::low, 60)}};

    auto out = write(f, R"({"merge":true,"todos":[{"id":"A","status":"completed"}]})");
    ASSERT_TRUE(out) << out.error().display();
    const auto& a = f.todos->saved->todos.front();
    EXPECT_EQ(a.id, "A");
    EXPECT_EQ(a.status, TodoStatus::completed);
    EXPECT_EQ(a.content, "Build");
    EXPECT_EQ(a.priority, TodoPriority::medium);
    EXPECT_EQ(a.created_at, 50);

    struct Case {
        std::string params;
        std::string message;
    } refused[] = {
        {R"({"merge":true,"todos":[{"id":"N","status":"pending","content":"  x  "}]})",
         "Todo item with id 'N' has no 'priority' field and does not exist in current todo list"},
        {R"({"merge":true,"todos":[{"id":"N","status":"pending","content":"  ","priority":"low"}]})",
         "Todo item with id 'N' has empty 'content' field and does not exist in current todo list"},
        {R"({"todos":[{"id":"N","status":"pending","content":" \t","priority":"high"}]})",
         "partial_input merge=false/none: Todo item with id 'N' has empty 'content' field"},
        {R"({"merge":false,"todos":[{"id":"N","status":"pending","content":"c"}]})",
         "partial_input merge=false/none: Todo item with id 'N' has no 'priority' field"},
    };
    for (const auto& c : refused) {
        f.todos->saved.reset();
        auto bad = write(f, c.params);
        ASSERT_FALSE(bad) << c.params;
        EXPECT_EQ(bad.error().kind, ToolcallError::Kind::InvalidParams);
        EXPECT_EQ(bad.error().message, c.message);
        EXPECT_FALSE(f.todos->saved) << "nothing is stored";
    }

    // A new item with a priority is appended trimmed, created at 0, so it sorts ahead of older
    // pending items of its priority.
    out = write(f, R"({"merge":true,"todos":[{"id":"N","status":"pending","content":"  New  ","priority":"low"}]})");
    ASSERT_TRUE(out);
    EXPECT_EQ(ids(f.todos->saved->todos), "A,N,L");
    EXPECT_EQ(f.todos->saved->todos[1].content, "New");
    EXPECT_EQ(f.todos->saved->todos[1].created_at, 0);

    // No history: validated with its own label, then stamped.
    f.todos->stored.reset();
    auto bad = write(f, R"({"merge":true,"todos":[{"id":"Q","status":"pending","content":"q"}]})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "partial_input merge=true: Todo item with id 'Q' has no 'priority' field");
}

TEST(TodoWrite, HistorySharingStoreFailuresAndTheResultForms) {
    Fixture f;
    f.shared = true;
    f.todos->fail_load = true;  // goes on without history
    bridge_test::LogCapture logs;
    auto out = write(f, R"({"todos":[{"id":"a","status":"in_progress","content":"Do","priority":"high","created_at":5}]})");
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(f.todos->asked_types.size(), 9u);
    EXPECT_EQ(f.todos->asked_types.front(), agent_v3::AgentType::builder);
    EXPECT_EQ(f.todos->asked_types.back(), agent_v3::AgentType::vond_builder);
    EXPECT_EQ(json::to_text(out->at("data").at("result")),
              json::to_text(bj::value(
                  "Todos have been modified successfully. Ensure that you continue to use the todo list to track your "
                  "progress. Please proceed with the current tasks if applicable\n\n<system-reminder>\nYour todo list "
                  "has changed. DO NOT mention this explicitly to the user. Here are the latest contents of your todo "
                  "list:\n\n{\"todos\":[{\"id\":\"a\",\"status\":\"in_progress\",\"content\":\"Do\",\"priority\":"
                  "\"high\",\"created_at\":1700000000}]}.\n</system-reminder>")));

    TodoWriteTool tool(build_tool_definition(ToolName::todo_write).value(), [] { return now; });
    auto result = format_toolcall_result(json::to_text(*out));
    auto kept = ide_test::run(tool.result_json(result));
    EXPECT_FALSE(kept.at("data").as_object().contains("result"));
    EXPECT_TRUE(kept.at("data").as_object().contains("todo_list"));
    EXPECT_EQ(ide_test::run(tool.params_json(bj::parse(R"({"todos":[]})"))), bj::object{});
    EXPECT_EQ(ide_test::run(tool.format_result(nullptr, bj::object{}, result)), out->at("data").at("result").as_string());
    EXPECT_EQ(ide_test::run(tool.format_result(
                  nullptr, bj::object{}, make_toolcall_result(ToolcallStatus::success, std::nullopt, bj::parse(R"({"todo_list":{"todos":[]}})")))),
              "");

    f.todos->fail_save = "disk full";
    auto failed = write(f, R"({"todos":[]})");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "system error: disk full");

    auto bad = write(f, R"({"todos":[{"id":"a","status":"done"}]})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "deserialize params error: unknown variant `done`, expected one of `pending`, `in_progress`, `completed`");
}

TEST(TodoItemRecord, DefaultsAndRefusals) {
    auto minimal = json::from_value<TodoItem>(bj::parse(R"({"id":"t","status":"pending"})"));
    ASSERT_TRUE(minimal) << minimal.error().message;
    EXPECT_EQ(minimal->content, "");
    EXPECT_EQ(minimal->priority, TodoPriority::unset);
    EXPECT_EQ(minimal->created_at, 0);
    EXPECT_TRUE(json::from_value<TodoItem>(bj::parse(R"(["t1","completed"])")));
    EXPECT_TRUE(json::from_value<TodoItem>(bj::parse(R"({"id":"t","status":"pending","created_at":-5})")));
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {R"(["t1"])", "invalid length 1, expected struct TodoItem with 5 elements"},
        {R"(["t1","pending","c","low",1,2])", "invalid length 6, expected fewer elements in array"},
        {R"({"status":"pending"})", "missing field `id`"},
    };
    for (const auto& c : cases) {
        auto r = json::from_value<TodoItem>(bj::parse(c.json));
        ASSERT_FALSE(r) << c.json;
        EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
    }
    EXPECT_FALSE(json::from_value<TodoItem>(bj::parse(R"({"id":"t","status":"pending","priority":null})")));
    EXPECT_FALSE(json::from_value<TodoItem>(bj::parse(R"({"id":"t","status":"pending","created_at":1.5})")));
    EXPECT_FALSE(json::from_value<TodoItem>(bj::parse(R"({"id":"t","status":"pending","created_at":null})")));
}

// ---- run_agent, response_to_user, no_need_execute ----

TEST(RunAgent, FindsBuiltInAgentsByExactId) {
    RunAgentTool tool(build_tool_definition(ToolName::run_agent).value());
    bridge_test::LogCapture logs;
    auto found = ide_test::run(tool.call(nullptr, "", bj::parse(R"({"agent_id":"builder","args":"say \"hi\""})")));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->at("status"), "success");
    EXPECT_EQ(found->at("data"), bj::parse(R"({"agent_name":"Vemo Builder"})"));
    EXPECT_TRUE(logs.contains(R"([RunAgent] run_agent called with params: RunAgentParams { agent_id: "builder", args: "say \"hi\"" })"));

    auto missing = ide_test::run(tool.call(nullptr, "", bj::parse(R"(["Builder","x"])")));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->at("status"), "failed");
    EXPECT_EQ(missing->at("error_message"), "Agent Not Found");
    EXPECT_EQ(missing->at("data"), bj::parse(R"({"agent_name":""})"));
    EXPECT_TRUE(missing->at("render").is_null());

    auto bad = ide_test::run(tool.call(nullptr, "", bj::parse(R"({"agent_id":"builder"})")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "deserialize params error: missing field `args`");

    struct Case {
        ToolcallStatus status;
        const char* params;
        const char* data;
        const char* text;
    } texts[] = {
        {ToolcallStatus::failed, R"({"agent_id":"nope","args":""})", "null",
         "Sub agent not found for id nope, please check the agent name carefully."},
        {ToolcallStatus::failed, "7", "null", "Sub agent not found for id , please check the agent name carefully."},
        {ToolcallStatus::success, "{}", R"({"agent_name":"Reader"})", "Sub Agent Reader is Going to process the instruction."},
        {ToolcallStatus::success, "{}", "{}", "Sub Agent  is Going to process the instruction."},
    };
    for (const auto& c : texts)
        EXPECT_EQ(ide_test::run(tool.format_result(nullptr, bj::parse(c.params),
                                                   make_toolcall_result(c.status, std::nullopt, bj::parse(c.data)))),
                  c.text);
}

TEST(ReplyTools, AcknowledgeOrEchoTheCall) {
    ResponseToUserTool respond(build_tool_definition(ToolName::response_to_user).value());
    for (const char* ok : {R"({"summary":""})", R"({"summary":"done","extra":1})", R"(["s"])"}) {
        auto out = ide_test::run(respond.call(nullptr, "", bj::parse(ok)));
        ASSERT_TRUE(out) << ok;
        EXPECT_EQ(json::to_text(*out), R"({"status":"success","error_message":"","data":null,"render":null,)"
                                       R"("is_truncated":null,"interrupt":null,"images":null})");
    }
    auto missing = ide_test::run(respond.call(nullptr, "", bj::object{}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "invalid params: deserialize params error: missing field `summary`");

    NoNeedExecuteTool skip(build_tool_definition(ToolName::no_need_execute).value());
    auto out = ide_test::run(skip.call(nullptr, "", bj::parse(R"({"argument":"{\"a\":1}","origin_tool_name":"run_command"})")));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->at("status"), "no_need_execute");
    EXPECT_EQ(out->at("data"), bj::parse(R"({"argument":"{\"a\":1}","origin_tool_name":"run_command"})"));
    auto none = ide_test::run(skip.call(nullptr, "", nullptr));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->at("data"), bj::parse(R"({"argument":"","origin_tool_name":""})"));
    EXPECT_FALSE(ide_test::run(skip.call(nullptr, "", bj::parse(R"({"argument":"x"})"))));
}

}  // namespace
}  // namespace corvo::toolcall

namespace corvo::toolcall {
namespace {

class ScriptedMemento final : public ShallowMementoService {
public:
    std::optional<ProjectShallowMementoEntity> stored;
    std::optional<std::string> fail_get;
    int rewrites = 0;

    boost::asio::awaitable<std::uint64_t> memento_length_limit(chat::AgentContext) override { co_return 2000; }
    boost::asio::awaitable<std::expected<std::optional<ProjectShallowMementoEntity>, std::string>>
    get_project_shallow_memento(chat::AgentContext) override {
        if (fail_get) co_return std::unexpected(*fail_get);
        co_return stored;
    }
    boost::asio::awaitable<std::expected<ProjectShallowMementoEntity, std::string>> rewrite_project_shallow_memento(
        chat::AgentContext, std::string memento) override {
        ++rewrites;
        ProjectShallowMementoEntity e = stored.value_or(ProjectShallowMementoEntity{"sm1", "u1", "w1", ""});
        e.memento = std::move(memento);
        stored = e;
        co_return e;
    }
};

std::string repeated(std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(CondenseShallowMemento, StoresWhatFitsAndRefusesWhatDoesNot) {
    auto memento = std::make_shared<ScriptedMemento>();
    memento->stored = ProjectShallowMementoEntity{"sm1", "u1", "w1", "old"};
    auto service = test::make_service();
    service->set_memento_service(memento);
    auto entity = std::make_shared<const ToolcallEntity>(
        new_toolcall_entity("t1", "condense_shallow_memento", ToolcallStatus::running, "{}", "{}", "", ""));
    auto ctx = build_toolcall_context(entity, std::make_shared<chat::AgentContext>(ide_test::context_of("s")), service,
                                      nullptr, nullptr, nullptr, nullptr, 0);
    CondenseShallowMementoTool tool(build_tool_definition(ToolName::condense_shallow_memento).value());
    auto run = [&](bj::value params) {
        auto out = ide_test::run(tool.call(ctx, "", std::move(params)));
        if (!out) return std::pair(std::string("error: ") + out.error().display(), std::string());
        auto result = format_toolcall_result(json::to_text(*out));
        return std::pair(std::string(toolcall_status_text(result.status)),
                         ide_test::run(tool.format_result(ctx, bj::object{}, result)));
    };

    // 2000 characters fit, counted as characters, not bytes.
    const std::string fits = repeated("\xc3\xa9", 2000);
    auto [status, text] = run(bj::object{{"scope", "project"}, {"condensed_content", fits}});
    EXPECT_EQ(status, "success");
    EXPECT_EQ(text, "Successfully rewrote shallow memento to 2000 characters");
    EXPECT_EQ(memento->stored->memento, fits);

    // One more is refused: the stored memento stays, and the model sees the refused text.
    const std::string too_long = repeated("a", 2001);
    std::tie(status, text) = run(bj::object{{"scope", "project"}, {"condensed_content", too_long}});
    EXPECT_EQ(status, "failed");
    EXPECT_EQ(text, "REWRITE FAILED: memento is still TOO LONG (2001 characters > 2000 limit).\n<content>\n" + too_long +
                        "\n</content>\n\nIMPORTANT: The oversized memento content is shown above.");
    EXPECT_EQ(memento->stored->memento, fits);
    EXPECT_EQ(memento->rewrites, 1);

    std::tie(status, text) = run(bj::object{{"scope", "project"}, {"condensed_content", ""}});
    EXPECT_EQ(text, "Successfully rewrote shallow memento to 0 characters");

    struct Case {
        bj::value params;
        std::string error;
    } refused[] = {
        {bj::object{{"scope", "Project"}, {"condensed_content", "x"}}, "error: invalid params: Invalid scope parameter"},
        {bj::object{{"scope", 1}, {"condensed_content", "x"}}, "error: invalid params: Missing scope parameter"},
        {bj::object{{"scope", "project"}}, "error: invalid params: Missing condensed_content parameter"},
    };
    for (auto& c : refused) EXPECT_EQ(run(c.params).first, c.error);
    memento->fail_get = "db locked";
    EXPECT_EQ(run(bj::object{{"scope", "project"}, {"condensed_content", "x"}}).first, "error: system error: db locked");
    EXPECT_EQ(memento->rewrites, 2);
}

}  // namespace
}  // namespace corvo::toolcall

namespace corvo::toolcall {
namespace {

class ScriptedCoreMemory final : public CoreMemoryToolService {
public:
    std::vector<std::pair<CoreMemoryScope, std::vector<NewCoreMemory>>> added;
    std::vector<std::pair<CoreMemoryScope, std::string>> deleted;
    std::vector<std::pair<CoreMemoryScope, std::string>> updated;
    std::optional<StoredCoreMemory> evict_next;
    bool drop_second = false;

    boost::asio::awaitable<std::expected<std::vector<std::optional<AddedCoreMemory>>, std::string>> add_core_memories(
        chat::AgentContext, CoreMemoryScope scope, std::string, std::vector<NewCoreMemory> memories) override {
        std::vector<std::optional<AddedCoreMemory>> out;
        for (std::size_t i = 0; i < memories.size(); ++i) {
            if (drop_second && i == 1) {
                out.emplace_back();
                continue;
            }
            AddedCoreMemory a;
            a.memento_id = "m" + std::to_string(added.size()) + "-" + std::to_string(i);
            if (i == 0) a.evicted = std::exchange(evict_next, std::nullopt);
            out.push_back(std::move(a));
        }
        added.emplace_back(scope, std::move(memories));
        co_return out;
    }
    boost::asio::awaitable<std::expected<void, std::string>> update_core_memory(chat::AgentContext, CoreMemoryScope scope,
                                                                                std::string, std::string id,
                                                                                NewCoreMemory) override {
        updated.emplace_back(scope, std::move(id));
        co_return std::expected<void, std::string>();
    }
    boost::asio::awaitable<std::expected<void, std::string>> delete_core_memory(chat::AgentContext, CoreMemoryScope scope,
                                                                                std::string, std::string id) override {
        if (id == "gone") co_return std::unexpected(std::string("no such memory"));
        deleted.emplace_back(scope, std::move(id));
        co_return std::expected<void, std::string>();
    }
    boost::asio::awaitable<std::expected<std::optional<StoredCoreMemory>, std::string>> get_core_memory(
        chat::AgentContext, CoreMemoryScope, std::string) override {
        co_return std::optional<StoredCoreMemory>();
    }
    boost::asio::awaitable<std::expected<CoreMemoryScope, std::string>> get_core_memory_scope_by_id(std::string id) override {
        if (id.starts_with("p")) co_return CoreMemoryScope::project;
        co_return CoreMemoryScope::user;
    }
};

struct MemoryFixture {
    std::shared_ptr<ScriptedCoreMemory> memory = std::make_shared<ScriptedCoreMemory>();
    std::shared_ptr<ToolcallContext> ctx;
    ManageCoreMemoryTool tool{build_tool_definition(ToolName::manage_core_memory).value()};
    MemoryFixture() {
        auto service = test::make_service();
        service->set_core_memory_service(memory);
        auto entity = std::make_shared<const ToolcallEntity>(
            new_toolcall_entity("t1", "manage_core_memory", ToolcallStatus::running, "{}", "{}", "", ""));
        ctx = build_toolcall_context(entity, std::make_shared<chat::AgentContext>(ide_test::context_of("s")), service,
                                     nullptr, nullptr, nullptr, nullptr, 0);
    }
    std::expected<bj::value, ToolcallError> run(std::string_view operations) {
        return ide_test::run(tool.call(ctx, "", bj::parse(std::string(R"({"operations":)") + std::string(operations) + "}")));
    }
};

constexpr const char* good = R"("content":"Use pnpm","category":"Rule","via":"request","title":"pm")";

TEST(ManageCoreMemory, OrderScopesChecksAndCounters) {
    MemoryFixture f;
    auto out = f.run(std::string("[") +
                     R"({"action":"ADD","scope":"PROJECT",)" + good + R"(,"keywords":" a | |b"},)" +
                     R"({"action":"ADD","scope":"user",)" + good + "}," +
                     R"({"action":"ADD","scope":"nonsense",)" + good + "}," +
                     R"({"action":"ADD","scope":"user","title":"  ","content":"c","category":"rule","via":"request"},)" +
                     R"({"action":"DELETE","memento_id":"p-1"},)" +
                     R"({"action":"UPDATE","memento_id":"u-1","scope":"user","content":"c","category":"rule","title":"t"},)" +
                     R"({"action":"ADD","scope":"user","content":"c","category":"mood","via":"request","title":"t"}])");
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->at("status"), "partial_success");
    const auto& data = out->at("data");
    EXPECT_EQ(data.at("added"), 3);
    EXPECT_EQ(data.at("deleted"), 1);
    EXPECT_EQ(data.at("updated"), 0);
    EXPECT_EQ(data.at("failed"), 3);
    const auto& results = data.at("results").as_array();
    ASSERT_EQ(results.size(), 7u);
    struct Row {
        const char* action;
        const char* scope;
        bool success;
        const char* error;
    } rows[] = {
        {"DELETE", "user", true, nullptr},  // found in the project scope, shown as user
        {"UPDATE", "user", false, "invalid params: via is required"},
        {"ADD", "user", false, "invalid params: title is required"},
        {"ADD", "user", false, "invalid params: invalid category: mood"},
        {"ADD", "user", true, nullptr},
        {"ADD", "user", true, nullptr},  // "nonsense" joins the user batch
        {"ADD", "project", true, nullptr},
    };
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(results[i].at("action"), rows[i].action) << i;
        EXPECT_EQ(results[i].at("scope"), rows[i].scope) << i;
        EXPECT_EQ(results[i].at("success"), rows[i].success) << i;
        if (rows[i].error) {
            EXPECT_EQ(results[i].at("error_message"), bj::value(rows[i].error)) << i;
        }
        EXPECT_EQ(results[i].as_object().size(), 13u);
    }
    ASSERT_EQ(f.memory->deleted.size(), 1u);
    EXPECT_EQ(f.memory->deleted[0].first, CoreMemoryScope::project);
    ASSERT_EQ(f.memory->added.size(), 2u);
    EXPECT_EQ(f.memory->added[1].first, CoreMemoryScope::project);
    EXPECT_EQ(f.memory->added[1].second[0].keywords, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(f.memory->added[1].second[0].category, CoreMemoryCategory::rule);
    EXPECT_EQ(results[6].at("keywords"), bj::parse(R"([" a "," ","b"])"));
}

TEST(ManageCoreMemory, EvictionsUnreadableScopesAndTheText) {
    MemoryFixture f;
    auto empty = f.run("[]");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->at("status"), "success");
    EXPECT_TRUE(f.memory->added.empty());

    auto no_scope = f.run(std::string("[{\"action\":\"ADD\",") + good + "}]");
    ASSERT_TRUE(no_scope);
    EXPECT_EQ(no_scope->at("status"), "failed");
    EXPECT_EQ(no_scope->at("data").at("failed"), 1);
    EXPECT_TRUE(no_scope->at("data").at("results").as_array().empty());

    f.memory->evict_next = StoredCoreMemory{"old-1", "old title", "old", {"k"}};
    auto evicting = f.run(std::string("[{\"action\":\"ADD\",\"scope\":\"project\",") + good + "}]");
    ASSERT_TRUE(evicting);
    const auto& data = evicting->at("data");
    EXPECT_EQ(data.at("added"), 1);
    EXPECT_EQ(data.at("evicted"), 1);
    EXPECT_EQ(data.at("results").at(0).at("evicted_memento_id"), "old-1");
    EXPECT_EQ(data.at("results").at(0).at("is_evicted"), true);

    f.memory->drop_second = true;
    auto dropped = f.run(std::string("[{\"action\":\"ADD\",\"scope\":\"user\",") + good + "},{\"action\":\"ADD\"," + good + "}]");
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->at("data").at("results").at(1).at("error_message"), "add core memory failed");

    auto deleting = f.run(R"([{"action":"DELETE","memento_id":"gone","scope":"user"},{"action":"DELETE"}])");
    ASSERT_TRUE(deleting);
    EXPECT_EQ(deleting->at("data").at("results").at(0).at("error_message"), "unexpect error: no such memory");
    EXPECT_EQ(deleting->at("data").at("results").at(1).at("error_message"), "invalid params: memento_id is required");

    auto bad = f.run(R"([{"action":"add"}])");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("deserialize params error: unknown variant `add`"));

    EXPECT_EQ(split_memory_keywords(""), std::vector<std::string>{});
    EXPECT_EQ(split_memory_keywords("|"), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(split_memory_keywords(" "), std::vector<std::string>{" "});
    auto text = ide_test::run(f.tool.format_result(f.ctx, bj::object{}, format_toolcall_result(json::to_text(*evicting))));
    EXPECT_FALSE(text.empty());
}

}  // namespace
}  // namespace corvo::toolcall
