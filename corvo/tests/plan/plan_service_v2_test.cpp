/*
 * Runs the plan service against a scripted guideline pass and a small model catalogue held in
 * memory, to check when a failed pass is repeated on another model. The scripted pass hands out
 * queued results and records its arguments, and the tests compare the service's result, those
 * records and the retry telemetry. A remote error 3005 whose extra text names a known
 * configuration leads to one second pass, and the result of that pass is final. Further tests
 * cover the lookup of the retry model, the order in which a plan context picks its model, and the
 * error texts that the retry event carries. State is shared through the fixture, so a test that
 * executes more than once must call reset() in between.
 */
#include "domain/plan/plan_service_v2.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "plan/fake_chat_context.hpp"
#include "telemetry_events/support.hpp"

#include "corvo/base/runtime.hpp"
#include "../support/run_coroutine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>

namespace corvo::plan {
namespace {

using agent_v3::AgentType;
using model::RawChatFunction;
using task::TaskExecError;

using corvo::test_support::run;

// The extra is passed on as raw text, so a case can give the service an object, an array, broken
// JSON or nothing at all to find the retry model in.
TaskExecError remote(std::int32_t code, std::string message, std::optional<std::string> extra) {
    return TaskExecError::remote(code, std::move(message), std::move(extra));
}

// What one guideline pass was given.
struct PassCall {
    // The configuration name the plan context reported at the time of the call, or an empty string
    // when it had no model.
    std::string plan_model;
    std::string plan_task_id;
    // Kept as the shared pointer itself, so that a test can tell the turn's own context from a new
    // one by identity.
    chat::SharedChatContextEntity chat_context;
    PlanEventSender sender;
    RunHandle run;
    // Absent on the first pass and set on the retry, which is how the tests tell the two apart.
    std::optional<RetryParams> retry;
};

// Answers the queued results in order, success once they run out.
class ScriptedPass final : public GuidelinePass {
public:
    // Filled before execute(); each pass takes one result from the front.
    std::deque<PlanResult> results;
    // Index 0 is the first pass and index 1 the retry.
    std::vector<PassCall> calls;

    // The call is recorded before the answer is chosen, so a pass that fails leaves its record
    // too. The parameters are the coroutine's own copies and can be moved into the record.
    boost::asio::awaitable<PlanResult> execute_all_guidelines(PlanContext plan_context,
                                                              chat::SharedChatContextEntity chat_context,
                                                              PlanEventSender sender, RunHandle run,
                                                              std::optional<RetryParams> retry) override {
        auto model = plan_context.model_info();
        calls.push_back({model ? model->config_name : "", plan_context.task_id, std::move(chat_context),
                         std::move(sender), std::move(run), retry});
        // An unexpected extra pass therefore succeeds and shows up in the number of calls, instead
        // of reading from an empty queue.
        if (results.empty()) co_return PlanResult{};
        PlanResult r = std::move(results.front());
        results.pop_front();
        co_return r;
    }
};

// The catalogue keys and the turn's plan context are both built from this context. If they
// differed, a lookup key that depends on the context would no longer match.
chat::AgentContext agent_context() {
    chat::AgentContext ctx;
    ctx.user_info.user_id = "u1";
    return ctx;
}

// A catalogue holding `config_name` for one chat function, in the variants given.
void add_config(model::ModelMaps& maps, RawChatFunction function, const std::string& config_name,
                std::vector<std::string> variants, bool exact = true) {
    // The lookup needs three entries that agree with each other: prompt details for each variant,
    // a display entry for the configuration, and its list of variants. A non-exact entry is the
    // kind that a user's own model finds, as the lookup test below shows.
    const auto ctx = agent_context();
    for (const auto& name : variants) {
        model::ModelDetailInfo detail;
        detail.model_name = name;
        maps.prompt_configs[model::model_prompt_config_key(ctx, function, config_name, name, exact)] = detail;
    }
    maps.config_entries[model::model_config_key(ctx, function, config_name, exact)] = model::ModelDisplayConfig{};
    // The names are moved out last because the loop above still reads them. Their order matters:
    // without a variant to match, the lookup takes the first.
    maps.config_models[model::model_config_key(ctx, function, config_name, exact)] = std::move(variants);
}

class PlanServiceV2Test : public telemetry_test::CapturingTest {
protected:
    // The base class sets up the event capture first, since retry_events() reads what it has
    // collected.
    void SetUp() override {
        CapturingTest::SetUp();
        reset();
    }

    // A fresh turn, catalogue and guideline pass.
    void reset() {
        // The pass and the chat context are replaced, not cleared, so no queued result or recorded
        // call reaches the next case. The sender, the run handle and the captured events stay as
        // they are.
        pass = std::make_shared<ScriptedPass>();
        chat = std::make_shared<test::FakeChatContext>();
        plan = PlanContext{};
        model::ModelManager manager;
        // Two variants, so that the choice between them can be seen. The turn's model is
        // first__v2, and the retry is expected on retry-a__v2.
        add_config(manager.maps, RawChatFunction::builder_v3, "retry-cfg", {"retry-a__v2", "retry-a__max"});
        models = std::make_unique<model::SharedModelManager>(std::move(manager));

        auto current = std::make_shared<model::CustomModel>();
        current->config_name = "first-cfg";
        current->model_name = "first__v2";
        current->is_preset = true;
        current->persist_meta = model::PersistCustomModelMeta{};
        // The chat context and the plan hold the same model object, as neither is decoupled at the
        // start of a turn.
        chat->model_info = current;
        plan.task_id = "task-1";
        plan.chat_context_entity = chat;
        plan.agent_context = std::make_shared<const chat::AgentContext>(agent_context());
        plan.current_model_info = current;
    }

    PlanResult execute() {
        // The service gets a plain pointer to the catalogue, so the fixture must keep it alive for
        // the whole run. The run blocks until the plan has ended.
        PlanServiceV2Impl service(models.get(), pass);
        return run(service.execute_plan(plan, chat, sender, run_handle));
    }

    // Returns the retry events of the whole test, including those sent before the last reset(). A
    // caller that loops must skip the earlier ones.
    std::vector<telemetry_test::SentEvent> retry_events() {
        std::vector<telemetry_test::SentEvent> out;
        for (auto& e : sent())
            if (e.name() == "kesto_corvo_task_plan_retry") out.push_back(e);
        return out;
    }

    std::unique_ptr<model::SharedModelManager> models;
    std::shared_ptr<ScriptedPass> pass = std::make_shared<ScriptedPass>();
    std::shared_ptr<test::FakeChatContext> chat = std::make_shared<test::FakeChatContext>();
    PlanContext plan;
    PlanEventSender sender = std::make_shared<PlanEventChannel>();
    RunHandle run_handle = std::make_shared<PlanRun>();
};

// Three things are checked for each outcome: the result, the number of passes and the event. For
// example, a 3005 naming "nowhere" finds no model, so there is one pass, the error comes back as
// 992 with its message "busy" and its extra kept, and one event carries the display text of that
// 992 error.
TEST_F(PlanServiceV2Test, RetryOutcomes) {
    // Also used with codes 3004 and 3006, where a model that could be found proves that the code
    // alone rules out the retry.
    const std::string named = R"({"config_name":"retry-cfg","reason":"overloaded"})";
    struct Case {
        const char* name;
        std::vector<PlanResult> passes;
        PlanResult want;
        std::size_t calls;
        // An empty text means that the retry succeeded. When the extra cannot be parsed it is the
        // bare message, and in the other failures the display text of the returned error.
        std::optional<std::string> event_error;  // absent: no event
    } cases[] = {
        {"first pass succeeds", {PlanResult{}}, PlanResult{}, 1, std::nullopt},
        {"other kind is returned unchanged",
         {std::unexpected(TaskExecError::system("boom"))},
         std::unexpected(TaskExecError::system("boom")), 1, std::nullopt},
        {"code 3004 is not retried",
         {std::unexpected(remote(3004, "m", named))},
         std::unexpected(remote(3004, "m", named)), 1, std::nullopt},
        {"code 3006 is not retried",
         {std::unexpected(remote(3006, "m", named))},
         std::unexpected(remote(3006, "m", named)), 1, std::nullopt},
        {"3005 without extra",
         {std::unexpected(remote(3005, "m", std::nullopt))},
         std::unexpected(remote(992, "Failed to parse PlanRetryModel", std::nullopt)), 1,
         "Failed to parse PlanRetryModel"},
        {"3005 with an empty object",
         {std::unexpected(remote(3005, "m", "{}"))},
         std::unexpected(remote(992, "Failed to parse PlanRetryModel", "{}")), 1, "Failed to parse PlanRetryModel"},
        {"3005 with text that is not JSON",
         {std::unexpected(remote(3005, "m", "retry-cfg"))},
         std::unexpected(remote(992, "Failed to parse PlanRetryModel", "retry-cfg")), 1,
         "Failed to parse PlanRetryModel"},
        {"3005 naming an unknown model",
         {std::unexpected(remote(3005, "busy", R"({"config_name":"nowhere"})"))},
         std::unexpected(remote(992, "busy", R"({"config_name":"nowhere"})")), 1,
         R"([task] LLM remote error, code: 992, message: busy, extra: Some("{\"config_name\":\"nowhere\"}"))"},
        {"retry succeeds", {std::unexpected(remote(3005, "m", named)), PlanResult{}}, PlanResult{}, 2, ""},
        {"retry fails with 3005 again: no third pass",
         {std::unexpected(remote(3005, "m", named)), std::unexpected(remote(3005, "again", R"(["retry-cfg"])"))},
         std::unexpected(remote(3005, "again", R"(["retry-cfg"])")), 2,
         R"([task] LLM remote error, code: 3005, message: again, extra: Some("[\"retry-cfg\"]"))"},
        {"retry fails otherwise",
         {std::unexpected(remote(3005, "m", R"(["retry-cfg"])")), std::unexpected(TaskExecError::infra("disk"))},
         std::unexpected(TaskExecError::infra("disk")), 2, "[task] infra error: disk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // Events of earlier cases are still in the capture, so their number is noted before the
        // run and that many are dropped after it.
        const std::size_t events_before = retry_events().size();
        pass->results.assign(c.passes.begin(), c.passes.end());
        const PlanResult got = execute();
        EXPECT_EQ(got, c.want);
        // Must hold before the records are indexed below, hence the assertion that stops the test.
        ASSERT_EQ(pass->calls.size(), c.calls);
        EXPECT_EQ(pass->calls[0].retry, std::nullopt);
        EXPECT_EQ(pass->calls[0].chat_context, chat);
        auto events = retry_events();
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(events_before));
        if (!c.event_error) {
            EXPECT_TRUE(events.empty());
        } else {
            // One event covers the whole retry, whether it could not start, succeeded or failed
            // again.
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].categories().at("error").as_string(), *c.event_error);
            // The reason is the code that set off the retry, even where the returned error has
            // become 992.
            EXPECT_EQ(events[0].categories().at("retry_reason").as_string(), "3005");
        }
    }
}

TEST_F(PlanServiceV2Test, RetryPassRunsOnTheNamedModelOverTheSameTurnState) {
    pass->results = {std::unexpected(remote(3005, "m", R"({"config_name":"retry-cfg"})")), PlanResult{}};
    ASSERT_TRUE(execute());
    ASSERT_EQ(pass->calls.size(), 2u);
    const PassCall& first = pass->calls[0];
    const PassCall& retry = pass->calls[1];
    EXPECT_EQ(first.plan_model, "first-cfg");
    EXPECT_EQ(retry.plan_model, "retry-cfg");
    EXPECT_EQ(retry.plan_task_id, "task-1");
    // The user's prompt belongs to the turn already begun, and the retry pass is told not to save
    // it again.
    EXPECT_EQ(retry.retry, (RetryParams{.save_user_prompt = false}));
    EXPECT_EQ(first.sender, sender);
    EXPECT_EQ(retry.sender, sender);
    EXPECT_EQ(retry.run, run_handle);
    // A new chat context carries the retry model; the turn's own is left as it was.
    ASSERT_TRUE(retry.chat_context);
    EXPECT_NE(retry.chat_context, chat);
    EXPECT_EQ(retry.chat_context->get_model_info()->config_name, "retry-cfg");
    // The first model is first__v2, and the __v2 variant of the new configuration is used.
    EXPECT_EQ(retry.chat_context->get_model_info()->model_name, "retry-a__v2");
    EXPECT_EQ(chat->get_model_info()->config_name, "first-cfg");
    // The service works on its own copy of the plan context, so the caller's plan still names the
    // first model.
    EXPECT_EQ(plan.model_info()->config_name, "first-cfg");
}

TEST_F(PlanServiceV2Test, RetryModelComesFromTheChatFunctionOfTheAgentType) {
    using F = RawChatFunction;
    // Agent types without a chat function of their own, such as reader, dsl_agent and custom, fall
    // to builder.
    const std::pair<AgentType, F> table[] = {
        {AgentType::chat, F::chat},
        {AgentType::inline_chat, F::inline_chat},
        {AgentType::ui_builder, F::ui_builder_v2},
        {AgentType::ui_builder_requirement, F::ui_builder_v2},
        {AgentType::ui_builder_project_preparation, F::ui_builder_v2},
        {AgentType::ui_builder_coding, F::ui_builder_v2},
        {AgentType::ui_builder_dev, F::ui_builder_v2},
        {AgentType::vond_coder, F::vond_coder},
        {AgentType::search, F::vond_coder},
        {AgentType::builder_v3, F::builder_v3},
        {AgentType::builder_with_mcp_v3, F::builder_v3},
        {AgentType::custom_v3, F::builder_v3},
        {AgentType::chat_v3, F::chat_v3},
        {AgentType::vond_builder, F::vond_builder},
        {AgentType::vond_builder_search, F::vond_builder},
        {AgentType::vond_builder_document, F::vond_builder},
        {AgentType::vond_builder_dev, F::vond_builder},
        {AgentType::vond_builder_web_development, F::vond_builder},
        {AgentType::refactor_scoper, F::refactor},
        {AgentType::refactor_finder, F::refactor},
        {AgentType::refactor_planner, F::refactor},
        {AgentType::refactor_incrementer, F::refactor},
        {AgentType::code_reviewer, F::code_reviewer},
        {AgentType::code_review_summary, F::code_review_summary},
        {AgentType::reader, F::builder},
        {AgentType::vond_builder_project_preparation, F::builder},
        {AgentType::dsl_agent, F::builder},
        {AgentType::custom, F::builder},
        {AgentType::builder, F::builder},
        {AgentType::builder_with_mcp, F::builder},
        {AgentType::revavedu_update, F::builder},
    };
    // Keeps a row from being dropped unnoticed. The number must change together with the table; it
    // does not by itself tell whether the table covers the enumeration.
    static_assert(std::size(table) == 31);
    for (const auto& [type, function] : table) {
        SCOPED_TRACE(std::string(agent_v3::agent_type_as_str(type)));
        // Only the expected function knows the name.
        model::ModelManager manager;
        add_config(manager.maps, function, "retry-cfg", {"r__v2"});
        model::SharedModelManager only(std::move(manager));
        // The plan's chat context is this same object, so the lookup sees the type at once. The
        // current model names no chat function here, which leaves the agent type to decide.
        chat->type = type;
        auto found = run(override_model_info(only, plan, "retry-cfg"));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->config_name, "retry-cfg");
    }
}

TEST_F(PlanServiceV2Test, LookupUsesTheModelsOwnFunctionKindAndPersistMeta) {
    model::ModelManager manager;
    // The preset configuration is filed under chat_v3 alone, while the agent type set below leads
    // to builder_v3. Finding it proves that the model's own function was used.
    add_config(manager.maps, RawChatFunction::chat_v3, "retry-cfg", {"r__v2", "r__max"});
    add_config(manager.maps, RawChatFunction::builder_v3, "user-cfg", {"u1", "u2"}, false);
    model::SharedModelManager catalogue(std::move(manager));
    chat->type = AgentType::builder_v3;

    model::PersistCustomModelMeta meta;
    meta.smart_selection = model::ModelSmartSelection{};
    auto current = std::make_shared<model::CustomModel>();
    current->config_name = "first-cfg";
    // The __max kind has to be matched against the second variant in the list, so taking the first
    // one would fail the check.
    current->model_name = "first__max";
    current->is_preset = true;
    current->raw_chat_function = RawChatFunction::chat_v3;  // wins over the agent type
    current->persist_meta = meta;
    plan.current_model_info = current;

    auto found = run(override_model_info(catalogue, plan, "retry-cfg"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->model_name, "r__max");  // the variant of the current model's kind
    ASSERT_TRUE(found->persist_meta);
    // The smart selection comes over from the current model; the catalogue entry has none to give.
    EXPECT_EQ(found->persist_meta->smart_selection, meta.smart_selection);

    // A user's own model looks among the user's configurations, by the first variant.
    auto own = std::make_shared<model::CustomModel>();
    own->config_name = "mine";
    // With no chat function set on this model the agent type counts again, so the lookup goes to
    // builder_v3 and to the non-exact entries.
    own->is_preset = false;
    plan.current_model_info = own;
    // Filed as exact and under another function, so a user's own model does not reach it.
    EXPECT_FALSE(run(override_model_info(catalogue, plan, "retry-cfg")));
    found = run(override_model_info(catalogue, plan, "user-cfg"));
    ASSERT_TRUE(found);
    // This model has no variant name to match, so the first in the list is taken.
    EXPECT_EQ(found->model_name, "u1");
    // The current model has no persisted data, so nothing is carried over.
    EXPECT_FALSE(found->persist_meta);
}

TEST(PlanContextModel, OwnModelThenDecoupledEntityThenCurrent) {
    auto entity = std::make_shared<test::FakeChatContext>();
    auto entity_model = std::make_shared<model::CustomModel>();
    entity_model->config_name = "entity";
    entity->model_info = entity_model;
    auto current = std::make_shared<model::CustomModel>();
    current->config_name = "current";

    PlanContext plan;
    plan.chat_context_entity = entity;
    plan.current_model_info = current;
    // The entity has a model too, but it counts only once the entity is decoupled.
    EXPECT_EQ(plan.model_info()->config_name, "current");
    entity->decoupled = true;
    EXPECT_EQ(plan.model_info()->config_name, "entity");
    // Ranks above the entity even while that is still decoupled.
    plan.own_model_info = model::CustomModel{};
    plan.own_model_info->config_name = "own";
    EXPECT_EQ(plan.model_info()->config_name, "own");

    // A copy has its own model slots but shares the chat context entity, so a change to the entity
    // is seen through both.
    PlanContext copy = plan;
    auto other = std::make_shared<model::CustomModel>();
    other->config_name = "other";
    copy.own_model_info.reset();
    // Otherwise the entity's model would hide the current model that is set next.
    entity->decoupled = false;
    copy.set_model_info(other);
    EXPECT_EQ(copy.model_info()->config_name, "other");
    // The field is read directly, because plan.model_info() would answer "own" and hide a change
    // to the current model.
    EXPECT_EQ(plan.current_model_info->config_name, "current");
    EXPECT_EQ(copy.chat_context_entity, plan.chat_context_entity);
}

TEST(TaskExecErrorText, DisplayAndDebugForms) {
    // The display form puts the message in as it is, quotes included, and shows an absent extra as
    // None.
    EXPECT_EQ(task::display_text(remote(-1, "m \"q\"", std::nullopt)),
              "[task] LLM remote error, code: -1, message: m \"q\", extra: None");
    // The debug form quotes and escapes strings: the extra x"y appears as "x\"y". It also lists
    // the model call chain, which the display form leaves out.
    EXPECT_EQ(task::debug_text(remote(3005, "m", "x\"y")),
              R"(LLMRemoteError { code: 3005, message: "m", extra: Some("x\"y"), model_call_chain: None })");
    EXPECT_EQ(task::display_text(TaskExecError::system("s")), "[task] system error: s");
    EXPECT_EQ(task::debug_text(TaskExecError::system("s")), R"(SystemError("s"))");
    // The limit given to the error, here 5, becomes part of the text.
    EXPECT_EQ(task::display_text(TaskExecError::stop_dup_tool_call(5)),
              "[task] stop duplicated tool calls: use the same tool calls more than 5 times");
}

}  // namespace
}  // namespace corvo::plan
