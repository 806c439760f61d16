// The history's neighbours over a real database: rule attachments reset on compaction, the plan
// file carried into a stored ExitPlanMode call, and the compaction prompt and native function
// call switch read from the model catalogue.
#include "storage_fixture.hpp"
#include "history_hooks_helpers.hpp"

#include "domain/history_v2/history_v2_service.hpp"
#include "domain/model/prompt_lookup.hpp"
#include "domain/model/model_switches.hpp"
#include "domain/records/plan/plan_files.hpp"
#include "domain/rules/rule_service.hpp"
#include "../rules/rule_service_stub.hpp"
#include "domain/rules/rules_attachment.hpp"
#include "domain/todo_list/todo_list_service.hpp"

#include "corvo/base/env.hpp"

#include <cstdlib>
#include <functional>

namespace history_test {
namespace {

using rules::RulesAttachment;

// The manager comes by reference and must outlive the coroutine, while the edit is taken by value
// so that it sits in the coroutine's own frame across the wait for the lock. `locked` holds the
// write access until the coroutine returns, so the whole edit happens under it.
boost::asio::awaitable<void> edit_under_lock(model::SharedModelManager& manager,
                                            std::function<void(model::ModelManager&)> edit) {
    auto locked = co_await manager.write();
    edit(*locked);
}
// Runs the locked edit to its end before returning, so an edit may capture the caller's locals by
// reference and the next read sees the change.
void edit_catalogue(model::SharedModelManager& manager, std::function<void(model::ModelManager&)> edit) {
    run(edit_under_lock(manager, std::move(edit)));
}

// Counts the clearings it is asked for and fails them when `failing`.
class RecordingRules final : public rules::testing::RuleServiceStub {
public:
    struct Call {
        std::string session_id;
        std::optional<std::string> agent_run_id;
        bool is_sub_agent;
        std::string message_id;
    };
    std::vector<Call> calls;
    // Read only after the call has been recorded, so a failed clearing still shows up in `calls`.
    bool failing = false;
    boost::asio::awaitable<rules::Tracked> clear_rules_on_compress(std::string session_id,
                                                                   std::optional<std::string> agent_run_id,
                                                                   bool is_sub_agent, std::string message_id) override {
        calls.push_back({session_id, agent_run_id, is_sub_agent, message_id});
        // The error carries no detail, so a caller can learn only that the clearing failed.
        if (failing) co_return std::unexpected(std::monostate{});
        co_return rules::Tracked{};
    }
};

// A recording service per project.
std::shared_ptr<rules::RuleServiceRegistry> recording_registry() {
    return std::make_shared<rules::RuleServiceRegistry>([] { return std::make_shared<RecordingRules>(); });
}

// The cast is unchecked: it is valid only for a registry made by recording_registry, whose factory
// builds nothing but RecordingRules. The lookup goes through the registry, so it yields the same
// object the history service gets for that project.
std::shared_ptr<RecordingRules> recording_of(rules::RuleServiceRegistry& registry, const std::string& project) {
    return std::static_pointer_cast<RecordingRules>(registry.rule_service(project));
}

// Runs the real attachment repository and rule service on one database. Tests plant rows with
// plain SQL through row(), call the service, and read the outcome back through the repository or
// by counting rows.
class RuleAttachments : public HistoryDbSuite<RuleAttachments> {
protected:
    void SetUp() override {
        HistoryDbSuite::SetUp();
        repo = std::make_shared<rules::RulesAttachmentRepositoryImpl>(*db_);
        // The first dependency stays null; the tests of this suite call nothing on the service but
        // clear_rules_on_compress.
        service = std::make_shared<rules::RuleServiceImpl>(nullptr, repo);
        session = fresh("s");
    }
    // Goes around the repository so that a test can choose the timestamps, a deletion mark and
    // even a rule list that is not JSON. A main agent's row gets the empty string as its run id.
    void row(const std::string& message, std::string rules_json, bool sub_agent = false, std::string run = "",
             std::int64_t updated_at = 100, std::optional<std::int64_t> deleted_at = std::nullopt) {
        // Values are bound in column order, with created_at fixed at 1. Without a deletion time a
        // default SqlValue is bound, which leaves the row live for the `deleted_at IS NULL` test
        // in live_rows.
        exec("INSERT INTO rules_attachment (message_id, chat_session_id, agent_run_id, is_sub_agent_run, "
             "attached_rules, created_at, updated_at, deleted_at) VALUES (?, ?, ?, ?, ?, 1, ?, ?)",
             {message, session, run, std::int64_t{sub_agent}, std::move(rules_json), updated_at,
              deleted_at ? dal::SqlValue(*deleted_at) : dal::SqlValue{}});
    }
    std::int64_t live_rows(const std::string& message) {
        return integer("SELECT COUNT(*) FROM rules_attachment WHERE message_id = ? AND deleted_at IS NULL", {message});
    }
    // Message ids are unique among live rows of the whole table.
    std::string m(const char* name) const { return session + "-" + name; }
    // A failed query throws in value(), so an empty result can only mean that the session has no
    // live main agent row.
    std::optional<RulesAttachment> latest() { return run(repo->get_latest_by_session(session)).value(); }
    std::shared_ptr<rules::RulesAttachmentRepositoryImpl> repo;
    std::shared_ptr<rules::RuleServiceImpl> service;
    std::string session;
};

TEST_F(RuleAttachments, LatestLookupsSeparateMainAgentAndSubAgentAndSkipDeletedRows) {
    row(m("m1"), R"(["a.md"])", false, "", 100);
    row(m("m2"), R"(["b.md"])", true, "run-1", 300);
    // Carries the highest updated_at, 400, but is deleted. If deleted rows counted, this one would
    // be the latest.
    row(m("m3"), R"(["c.md"])", false, "", 400, 5);
    row(m("m4"), "not json", false, "", 200);
    // Of the four rows, m3 (400) is deleted and m2 (300) belongs to a sub-agent, which leaves m4
    // (200) ahead of m1 (100).
    auto main = latest();
    ASSERT_TRUE(main);
    EXPECT_EQ(main->message_id, m("m4"));
    EXPECT_TRUE(main->attached_rules.empty());  // unreadable list reads as empty
    auto sub = run(repo->get_latest_by_agent_run("run-1")).value();
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->message_id, m("m2"));
    EXPECT_EQ(sub->attached_rules, std::vector<std::string>{"b.md"});
    // A session id is no run id: main agent rows must not be reachable through the run lookup.
    EXPECT_FALSE(run(repo->get_latest_by_agent_run(session)).value());
}

TEST_F(RuleAttachments, ClearingStoresAnEmptyMarkerOnlyOverRememberedRules) {
    // Nothing remembered: nothing written.
    ASSERT_TRUE(run(service->clear_rules_on_compress(session, std::nullopt, false, m("m1"))));
    EXPECT_EQ(live_rows(m("m1")), 0);

    // Now there is something to forget. This row keeps updated_at 100, so the marker for m2 has to
    // rank after it to become the latest.
    row(m("m1"), R"(["a.md","b.md"])");
    ASSERT_TRUE(run(service->clear_rules_on_compress(session, std::nullopt, false, m("m2"))));
    auto marker = latest();
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->message_id, m("m2"));
    EXPECT_TRUE(marker->attached_rules.empty());
    // The main agent's row has an empty run id, yet asking for the empty run must not find it.
    EXPECT_EQ(run(repo->get_latest_by_agent_run("")).value(), std::nullopt);
    // Compares the stored text itself: the marker is written as `[]`, and exactly one exists for
    // this session.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM rules_attachment WHERE chat_session_id = ? AND attached_rules = '[]'",
                      {session}),
              1);

    // Already empty: a later clearing writes nothing.
    ASSERT_TRUE(run(service->clear_rules_on_compress(session, std::nullopt, false, m("m3"))));
    // The latest row is already the empty marker of m2, so a second marker would add nothing.
    EXPECT_EQ(live_rows(m("m3")), 0);
}

// The message being cleared may already own the row that remembers the rules. Live message ids are
// unique, so the marker cannot be a second row; the list is emptied and the live count stays at 1.
TEST_F(RuleAttachments, ClearingOverwritesTheCurrentMessagesOwnRow) {
    row(m("m1"), R"(["a.md"])", false, "", 100);
    ASSERT_TRUE(run(service->clear_rules_on_compress(session, std::nullopt, false, m("m1"))));
    EXPECT_EQ(live_rows(m("m1")), 1);
    EXPECT_TRUE(latest()->attached_rules.empty());
}

TEST_F(RuleAttachments, SubAgentsClearTheirRunOnly) {
    row(m("m1"), R"(["main.md"])");
    row(m("m2"), R"(["sub.md"])", true, "run-2", 200);
    // Without a run a sub-agent has no memory to clear.
    ASSERT_TRUE(run(service->clear_rules_on_compress(session, std::nullopt, true, m("m3"))));
    // Falling back to the session's main memory here would wipe `main.md`, which the last check of
    // this test still expects.
    EXPECT_EQ(live_rows(m("m3")), 0);
    ASSERT_TRUE(run(service->clear_rules_on_compress(session, "run-2", true, m("m3"))));
    auto sub = run(repo->get_latest_by_agent_run("run-2")).value();
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->message_id, m("m3"));
    EXPECT_TRUE(sub->attached_rules.empty());
    // The marker for run-2 carries the same session id, but the main agent's lookup passes over it
    // and still finds its own rules.
    EXPECT_EQ(latest()->attached_rules, std::vector<std::string>{"main.md"});
}

TEST_F(RuleAttachments, AnInsertRejectedByTheUniqueIndexIsTriedThreeTimes) {
    row(m("m1"), R"(["a.md"])");
    // The trigger makes SQLite refuse an insert for m2 with the text of a unique index failure,
    // however often it is attempted. The id is joined into the statement because a trigger body
    // cannot take bound parameters.
    exec("CREATE TRIGGER reject_marker BEFORE INSERT ON rules_attachment WHEN NEW.message_id = '" + m("m2") +
         "' BEGIN SELECT RAISE(ABORT, 'UNIQUE constraint failed: rules_attachment.message_id'); END");
    auto cleared = run(service->clear_rules_on_compress(session, std::nullopt, false, m("m2")));
    // Dropped before the result is checked, since a failing ASSERT leaves the test at once and
    // would keep the trigger in the database.
    exec("DROP TRIGGER reject_marker");
    ASSERT_FALSE(cleared);
    EXPECT_EQ(live_rows(m("m2")), 0);
    // Once the insert goes through, the marker is stored.
    ASSERT_TRUE(run(service->clear_rules_on_compress(session, std::nullopt, false, m("m2"))));
    EXPECT_EQ(latest()->message_id, m("m2"));
}

// Runs the real history service against stored messages, with recording rule services in place of
// the real ones, so that a test sees both the compaction decision and the clearing it caused.
class CompactionRules : public HistoryDbSuite<CompactionRules> {
protected:
    void SetUp() override {
        HistoryDbSuite::SetUp();
        repo = std::make_shared<HistoryV2RepositoryImpl>(*db_);
        registry = recording_registry();
        // The context starts without a project id, and its requests are expected at the service of
        // the empty id.
        rules = recording_of(*registry, "");
        HistoryServiceHooks hooks{no_query_limit};
        // The registry is shared with the hooks, not handed over, so a test can still ask it for
        // other projects' recorders after the hooks have moved into the service.
        hooks.rules = registry;
        service = std::make_shared<HistoryV2ServiceImpl>(repo, std::make_shared<todo_list::UnavailableTodoListService>(),
                                                         nullptr, std::make_shared<ServerHistoryRepositoryImpl>(*db_),
                                                         std::move(hooks));
        context.chat_session_id = fresh("s");
        model = std::make_shared<model::CustomModel>();
        // The limit the stored usages are measured against: 100 tokens stay well below it, 5000 go
        // far beyond.
        model->prompt_max_tokens = 1000;
    }
    void add(const std::string& message_id, std::uint32_t usage) {
        auto r = record(*context.chat_session_id, message_id);
        r.compress_token_usage = usage;
        ASSERT_TRUE(run(repo->create(r)));
    }
    // A failed call is reported by the expectation and then answered as NoCompact, so the test
    // goes on without touching a missing value.
    CompactDecision decide(std::vector<std::string> ids) {
        auto d = run(service->check_compact_decision(context, nullptr, model, std::move(ids), std::nullopt));
        EXPECT_TRUE(d);
        return d.value_or(CompactDecision::NoCompact);
    }
    std::shared_ptr<HistoryV2RepositoryImpl> repo;
    std::shared_ptr<RecordingRules> rules;
    std::shared_ptr<rules::RuleServiceRegistry> registry;
    std::shared_ptr<HistoryV2ServiceImpl> service;
    chat::AgentContext context;
    std::shared_ptr<model::CustomModel> model;
};

TEST_F(CompactionRules, OnlyASyncCompactionClearsTheRulesOfTheLastMessage) {
    add("m1", 100);
    EXPECT_EQ(decide({"m1"}), CompactDecision::NoCompact);
    EXPECT_TRUE(rules->calls.empty());

    add("m2", 5000);
    // The usage of 5000 on m2 exceeds the limit of 1000, so compaction cannot wait. The clearing
    // is filed under m2, the last id in the list, and not under m1.
    EXPECT_EQ(decide({"m1", "m2"}), CompactDecision::SyncCompact);
    ASSERT_EQ(rules->calls.size(), 1u);
    EXPECT_EQ(rules->calls[0].message_id, "m2");
    EXPECT_EQ(rules->calls[0].session_id, *context.chat_session_id);
    EXPECT_FALSE(rules->calls[0].is_sub_agent);

    // A sub-agent's run is passed on, and a failed clearing does not change the answer.
    context.agent_run_id = "run-1";
    rules->failing = true;
    EXPECT_EQ(decide({"m1", "m2"}), CompactDecision::SyncCompact);
    // The recorder is never reset, so this count includes the clearing of the earlier decision.
    ASSERT_EQ(rules->calls.size(), 2u);
    EXPECT_EQ(rules->calls[1].agent_run_id, "run-1");
    EXPECT_TRUE(rules->calls[1].is_sub_agent);
}

TEST_F(CompactionRules, TheRulesClearedAreThoseOfTheRequestsProject) {
    add("m1", 5000);
    EXPECT_EQ(decide({"m1"}), CompactDecision::SyncCompact);
    context.project_id = "project-a";
    EXPECT_EQ(decide({"m1"}), CompactDecision::SyncCompact);
    // Still 1 after two decisions: the second one went to the recorder of project-a.
    EXPECT_EQ(rules->calls.size(), 1u);
    EXPECT_EQ(recording_of(*registry, "project-a")->calls.size(), 1u);
}

// The registry keeps services by recency of use. After a, the empty id, b, c and d it is full;
// looking up a and the empty id again moves them to the front, so b is the oldest when e arrives.
TEST(RuleServiceRegistry, OneServicePerProjectAmongTheFiveMostRecentlyUsed) {
    rules::RuleServiceRegistry registry(nullptr, nullptr);
    auto a = registry.rule_service("a");
    EXPECT_EQ(registry.rule_service("a"), a);
    auto empty_key = registry.rule_service("");  // the empty id is a project of its own
    EXPECT_NE(empty_key, a);
    auto b = registry.rule_service("b");
    registry.rule_service("c");
    registry.rule_service("d");
    // This lookup is also a use. Without it, a would be the oldest entry and would be dropped in
    // place of b.
    EXPECT_EQ(registry.rule_service("a"), a);
    EXPECT_EQ(registry.rule_service(""), empty_key);
    registry.rule_service("e");  // a sixth project drops the least recently used, "b"
    EXPECT_EQ(registry.rule_service("a"), a);
    EXPECT_EQ(registry.rule_service(""), empty_key);
    // The local `b` keeps the dropped service alive, so a new one cannot land on the same address
    // and the comparison of pointers is meaningful.
    EXPECT_NE(registry.rule_service("b"), b);
}

// ---- the plan file of a turn that leaves plan mode ----

LLMRawChatMessage exit_plan_call(std::string id, std::string arguments) {
    // ExitPlanMode is placed second, behind a Read call with another id, so the plan has to find
    // its call by more than position. PlanFileStep::save relies on this index when it reads the
    // arguments back.
    LLMRawChatMessage m = message("assistant", "done planning");
    m.tool_calls = std::vector<LLMRawToolcallItem>{
        LLMRawToolcallItem{0, "other", "function", LLMRawFunctionCall{"Read", "{}"}},
        LLMRawToolcallItem{1, std::move(id), "function", LLMRawFunctionCall{"ExitPlanMode", std::move(arguments)}}};
    return m;
}

// The answer is tied to its call by `tool_call_id`; the name is a separate argument so that a test
// can let a different tool answer the same id.
LLMRawChatMessage tool_result(std::string name, std::string id) {
    LLMRawChatMessage m = message("tool", "Plan saved");
    m.name = std::move(name);
    m.tool_call_id = std::move(id);
    return m;
}

// Saves turns through the real history service, while the plan file is served by a hook that
// records each path and returns either fixed text or the chosen failure.
class PlanFileStep : public HistoryDbSuite<PlanFileStep> {
protected:
    void SetUp() override {
        HistoryDbSuite::SetUp();
        repo = std::make_shared<HistoryV2RepositoryImpl>(*db_);
        HistoryServiceHooks hooks{no_query_limit};
        hooks.plan_files = &plan_files;
        // The lambda is a coroutine that reaches the fixture through its captured `this`, so both
        // the stored hook and the fixture must live until the read has finished. The path is noted
        // before a failure is returned.
        hooks.read_plan_file = [this](const chat::AgentContext&,
                                      std::string path) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
            reads.push_back(path);
            if (read_failure) co_return std::unexpected(*read_failure);
            co_return "# Plan\n1. fix it";
        };
        service = std::make_shared<HistoryV2ServiceImpl>(repo, std::make_shared<todo_list::UnavailableTodoListService>(),
                                                         nullptr, std::make_shared<ServerHistoryRepositoryImpl>(*db_),
                                                         std::move(hooks));
        context.chat_session_id = fresh("s");
        message_id = fresh("m");
    }
    // Saves one turn and answers the stored arguments of its ExitPlanMode call.
    std::string save(std::vector<LLMRawChatMessage> messages, bool with_summary = true) {
        SaveMessagesArgs args;
        args.message_id = message_id;
        args.user_message_id = "u";
        args.content_source = "model";
        args.mode = HistoryV2MessagesMode::FunctionCall;
        args.messages = std::move(messages);
        const bool saved = with_summary ? run(service->save_messages(context, nullptr, args)).has_value()
                                        : run(service->save_messages_no_summary(context, nullptr, args)).has_value();
        EXPECT_TRUE(saved);
        // Reads the turn back from the database, so the arguments checked are the stored ones and
        // not the caller's copy.
        auto rows = run(repo->get_history_messages_by_message_id(message_id, std::nullopt)).value();
        EXPECT_FALSE(rows.empty());
        if (rows.empty()) return {};
        // Expects the first message to come from exit_plan_call, where index 1 is the ExitPlanMode
        // call.
        return rows.back().messages.raw_messages.front().tool_calls->at(1).function_call.arguments;
    }
    // The service's hooks hold a plain pointer to this member. It is declared before `service`, so
    // it is destroyed after the fixture's own reference to the service.
    plan::PlanFileRegistry plan_files;
    std::vector<std::string> reads;
    std::optional<std::string> read_failure;
    std::shared_ptr<HistoryV2RepositoryImpl> repo;
    std::shared_ptr<HistoryV2ServiceImpl> service;
    chat::AgentContext context;
    std::string message_id;
};

TEST_F(PlanFileStep, TheStoredCallCarriesThePlanFileText) {
    plan_files.record(*context.chat_session_id, "/w/.plans/plan.md");
    const auto stored = save({exit_plan_call("c1", R"({"title":"T"})"), tool_result("ExitPlanMode", "c1")});
    // The plan is added behind the existing keys, and the line break of the file appears as the
    // two characters `\n` of a JSON string.
    EXPECT_EQ(stored, R"({"title":"T","plan":"# Plan\n1. fix it"})");
    EXPECT_EQ(reads, std::vector<std::string>{"/w/.plans/plan.md"});
    // Once the plan is stored, the session's record is gone, so a later turn does not carry the
    // same file again.
    EXPECT_EQ(plan_files.path_for_session(*context.chat_session_id), "");
}

TEST_F(PlanFileStep, TurnsWithoutARecordedPlanOrAReadableFileAreStoredUnchanged) {
    struct Case {
        const char* name;
        bool recorded;
        std::optional<std::string> failure;
        std::string tool_name;
        bool with_summary;
        // Whether the recorded path should survive the save. A turn that did not take the plan
        // leaves it for a later one; the first case has nothing to keep.
        bool path_kept;
    };
    const Case cases[] = {
        {"no plan file recorded", false, std::nullopt, "ExitPlanMode", true, false},
        {"the file cannot be read", true, "no such file", "ExitPlanMode", true, true},
        {"another tool answered", true, std::nullopt, "Read", true, true},
        {"saved without summary", true, std::nullopt, "ExitPlanMode", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        message_id = fresh("m");
        // Most cases leave their path behind, so the record is cleared before the next case sets
        // its own.
        plan_files.remove(*context.chat_session_id);
        if (c.recorded) plan_files.record(*context.chat_session_id, "/plan.md");
        read_failure = c.failure;
        // The arguments are deliberately no JSON: had the plan been carried in, they would have
        // been replaced by an object, as the end of this test shows with the same input.
        EXPECT_EQ(save({exit_plan_call("c1", "not json"), tool_result(c.tool_name, "c1")}, c.with_summary),
                  "not json");
        EXPECT_EQ(plan_files.path_for_session(*context.chat_session_id), c.path_kept ? "/plan.md" : "");
    }
    // Arguments that are no JSON object are replaced by one holding the plan.
    message_id = fresh("m");
    read_failure.reset();
    plan_files.record(*context.chat_session_id, "/plan.md");
    EXPECT_EQ(save({exit_plan_call("c1", "not json"), tool_result("ExitPlanMode", "c1")}),
              R"({"plan":"# Plan\n1. fix it"})");
}

// ---- what the compaction reads from the model catalogue ----

class CatalogueCompaction : public HistoryDbSuite<CatalogueCompaction> {
protected:
    void SetUp() override {
        HistoryDbSuite::SetUp();
        repo = std::make_shared<HistoryV2RepositoryImpl>(*db_);
        HistoryServiceHooks hooks{no_query_limit};
        // A plain pointer again, so `manager` is declared ahead of the service. Edits a test makes
        // later are seen by the next render.
        hooks.model_manager = &manager;
        service = std::make_shared<HistoryV2ServiceImpl>(repo, std::make_shared<todo_list::UnavailableTodoListService>(),
                                                         nullptr, std::make_shared<ServerHistoryRepositoryImpl>(*db_),
                                                         std::move(hooks));
        context.chat_session_id = fresh("s");
        context.user_info.user_id = "user-1";
        model = std::make_shared<model::CustomModel>();
        model->config_name = "cfg";
        model->model_name = "cfg-model";
        // Preset to begin with, which keeps the placeholder entry out until a test clears the
        // flag.
        model->is_preset = true;
        model->raw_chat_function = model::RawChatFunction::vond_coder;
        message_id = fresh("m");
        auto r = record(*context.chat_session_id, message_id, "answer");
        r.messages.mode = HistoryV2MessagesMode::FunctionCall;
        // Stored straight through the repository, so no plan step touches it. The turn holds tool
        // calls, which lets a test see whether they survive into the prompt.
        r.messages.raw_messages = {exit_plan_call("c1", "{}"), tool_result("ExitPlanMode", "c1")};
        EXPECT_TRUE(run(repo->create(r)));
    }
    // Stores a compaction prompt under the key made from the context, configuration, model name
    // and `exact`. The user text has a slot that the caller's instructions fill: "keep tests"
    // gives "compact now keep tests".
    void add_compact_entry(const std::string& config, const std::string& model_name, bool exact, std::string system) {
        model::VondCoderPrompts prompts;
        prompts.agents[2] = model::VondCoderAgentPrompt{std::move(system), {"compact now {{additional_instructions}}"},
                                                        std::nullopt, std::nullopt};
        const auto key =
            model::model_prompt_config_key(context, model::RawChatFunction::vond_coder, config, model_name, exact);
        edit_catalogue(manager, [&](model::ModelManager& m) { m.maps.prompt_templates[key] = prompts; });
    }
    // Renders afresh on each call, so changes to the catalogue or to `model` between two calls
    // show up in the second.
    std::vector<LLMRawChatMessage> prompt() {
        auto built = run(service->render_compress_prompt(std::string("keep tests"), context, nullptr, model,
                                                        {message_id}, std::nullopt, std::nullopt));
        EXPECT_TRUE(built);
        return built.value_or(std::vector<LLMRawChatMessage>{});
    }
    model::SharedModelManager manager;
    std::shared_ptr<HistoryV2RepositoryImpl> repo;
    std::shared_ptr<HistoryV2ServiceImpl> service;
    chat::AgentContext context;
    std::shared_ptr<model::CustomModel> model;
    std::string message_id;
};

std::string first_text(const LLMRawChatMessage& m) { return m.content.empty() ? std::string() : std::string(m.content[0].text.value_or("")); }

TEST_F(CatalogueCompaction, TheModelsOwnEntryThenThePlaceholdersThenTheBuiltInText) {
    // Taken while the catalogue is still empty, as the baseline for the fallback checks below.
    const std::string builtin = first_text(prompt().front());
    EXPECT_FALSE(builtin.empty());

    add_compact_entry(std::string(model::placeholder_config_name), std::string(model::placeholder_model_name), false,
                      "placeholder system");
    EXPECT_EQ(first_text(prompt().front()), builtin);  // a preset model does not take the placeholder's
    model->is_preset = false;
    EXPECT_EQ(first_text(prompt().front()), "placeholder system");

    add_compact_entry("cfg", "cfg-model", false, "own system");
    auto own = prompt();
    // The placeholder entry is still present and the model may still use it, so this shows that
    // the model's own entry wins.
    EXPECT_EQ(first_text(own.front()), "own system");
    EXPECT_EQ(first_text(own.back()), "compact now keep tests");
}

TEST_F(CatalogueCompaction, TheNativeFunctionCallSwitchDecidesTheHistoryForm) {
    // Rendered messages keep their structured tool calls only in the native form, so finding a
    // single one is enough to tell the forms apart.
    auto tool_calls_kept = [&] {
        for (const auto& m : prompt())
            if (m.tool_calls && !m.tool_calls->empty()) return true;
        return false;
    };
    ::unsetenv("VEMO_FORCE_NATIVE_FUNCTION_CALL");
    // The environment variable is removed first because it outranks the other settings and could
    // come from the shell that runs the tests.
    EXPECT_FALSE(tool_calls_kept());  // off when nothing is configured: the Raw form
    edit_catalogue(manager, [&](model::ModelManager& m) {
        model::ConfigExtraConfig flags;
        flags.native_function_call = true;
        // Filed under the model's own configuration name, `cfg`, so no fallback to the placeholder
        // is needed.
        m.maps.model_flags[model::model_config_key(context, model::RawChatFunction::vond_coder, "cfg", true)] = flags;
    });
    EXPECT_TRUE(tool_calls_kept());
    model->extra_config = extra_config_of({{"native_function_call", false}});
    EXPECT_FALSE(tool_calls_kept());  // the model's own setting comes first
}

// Adds one setting at a time, each contradicting the answer before it. The resulting order is: a
// decoupled turn is off, then the environment variable, then the model's own setting, then the
// catalogue.
TEST(NativeFunctionCallSwitch, DecisionOrder) {
    model::SharedModelManager manager;
    chat::AgentContext context;
    model::CustomModel custom;  // a user-configured model
    custom.config_name = "mine";
    custom.raw_chat_function = model::RawChatFunction::builder_v3;
    // Captures `custom` and the manager by reference, so each call judges their current state.
    auto enabled = [&](bool decoupled) {
        return run(plan::is_native_function_call_enabled(manager, context, custom, decoupled));
    };
    ::unsetenv("VEMO_FORCE_NATIVE_FUNCTION_CALL");
    EXPECT_FALSE(enabled(false));
    edit_catalogue(manager, [&](model::ModelManager& m) {
        model::ConfigExtraConfig flags;
        flags.native_function_call = true;
        // No entry exists for `mine`, so the switch can only be found through the placeholder's
        // key.
        m.maps.model_flags[model::model_config_key(context, model::RawChatFunction::builder_v3,
                                                   std::string(model::placeholder_config_name), false)] = flags;
    });
    EXPECT_TRUE(enabled(false));  // the placeholder configuration's switch
    EXPECT_FALSE(enabled(true));  // never in a decoupled turn
    custom.extra_config = extra_config_of({{"native_function_call", false}});
    EXPECT_FALSE(enabled(false));
    ::setenv("VEMO_FORCE_NATIVE_FUNCTION_CALL", "true", 1);
    // The variable overrides the model's own `false`, which is still set.
    EXPECT_TRUE(enabled(false));
    // Even the forced switch does not reach a decoupled turn. The variable belongs to the whole
    // process, so it is removed afterwards to keep it from later tests.
    EXPECT_FALSE(enabled(true));
    ::unsetenv("VEMO_FORCE_NATIVE_FUNCTION_CALL");
}

}  // namespace
}  // namespace history_test
