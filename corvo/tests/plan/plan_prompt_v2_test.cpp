// The client loop's prompt through the render service: the section sets of each part, the token
// checks before anything is saved, the session context and the user input kept in the history.
#include "domain/plan/client_loop/plan_prompt_v2.hpp"
#include "domain/plan/client_loop/tool_messages.hpp"
#include "domain/agent_v3/agents/subagent/planning/render/render_with_cache.hpp"
#include "domain/agent_v3/prompt_provider/plan_prompt_provider.hpp"
#include "domain/plan/prompt_render/plan_prompt.hpp"
#include "domain/plan/prompt_render/plan_prompt_formatter.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "plan/fake_chat_context.hpp"

#include "corvo/base/runtime.hpp"
#include "framework/type_registry.hpp"
#include "../support/scoped_env.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

namespace corvo::plan {
namespace {

namespace asio = boost::asio;
using task::TaskExecError;

// Blocks the test thread on the future until the coroutine has finished on the task runtime, so a
// reference to the test's locals stays valid meanwhile. A failure carried in the returned expected
// comes back as a value, while an exception thrown inside is rethrown by get(). Calling this from
// a thread that the executor needs could block for good.
template <class T>
T run(asio::awaitable<T> work) {
    return asio::co_spawn(base::task_runtime().executor(), std::move(work), asio::use_future).get();
}

using corvo::test_support::ScopedEnv;

// Renders each part as the test scripts it and records what was asked.
class ScriptedRender final : public prompt_render::PlanPromptRenderService {
public:
    // One entry answers one render_with_options call, taken from the front. A test that renders
    // again with the same fixture has to fill this anew, since the earlier calls have used up
    // their parts.
    std::deque<std::vector<prompt::Message>> parts;
    // Requests are kept in call order, so asked[0] belongs to the first scripted part and asked[1]
    // to the second.
    std::vector<prompt_render::RenderWithOptionsRequest> asked;
    std::vector<prompt_render::SystemPromptRequest> gathered;

    asio::awaitable<std::expected<prompt_render::PlanPromptContext, TaskExecError>> prepare_system_prompt(
        prompt_render::PrepareSystemPromptRequest) override {
        // Leaves no trace in gathered or asked, so the counts that tests take from those do not
        // cover this call.
        co_return prompt_render::PlanPromptContext{};
    }
    asio::awaitable<std::expected<prompt_render::PlanPromptContext, TaskExecError>> render_system_prompt(
        prompt_render::SystemPromptRequest request) override {
        gathered.push_back(request);
        prompt_render::PlanPromptContext context;
        // A fixed text that differs from the queries the tests pass in, so a test can tell that a
        // value came from this context and not from the request.
        context.user_message_text = "the user's words";
        co_return context;
    }
    asio::awaitable<std::expected<prompt_render::RenderedPlanPrompt, std::string>> render_with_options(
        prompt_render::RenderWithOptionsRequest request) override {
        asked.push_back(request);
        prompt_render::RenderedPlanPrompt out;
        // With no part left the answer is a default prompt without scripted messages, the same as
        // for an empty part. A render too many therefore shows up as a missing message in the
        // caller and not as a crash here.
        if (!parts.empty()) {
            out.messages = std::move(parts.front());
            parts.pop_front();
        }
        co_return out;
    }
};

// An in-memory history that adds up over all renders of one fixture. One save call may append
// several messages to saved but adds exactly one entry to texts, so texts.size() counts the saves
// and saved.size() the messages.
class KeptHistory final : public LoopHistory {
public:
    std::vector<LLMRawChatMessage> saved;
    std::vector<std::optional<std::string>> texts;
    // Stands in for the budget left to the user part. While unset, render_token_limit hands back
    // the total it was given; with 4000 set and a total of 10000 it answers 4000.
    std::optional<std::uint64_t> budget;
    asio::awaitable<TurnResult<std::vector<LLMRawChatMessage>>> load(TurnScope) override { co_return saved; }
    asio::awaitable<TurnResult<std::uint64_t>> render_token_limit(TurnScope, std::uint64_t total) override {
        co_return budget.value_or(total);
    }
    // The unnamed string and the prompt sections are dropped, so no test can assert on them
    // through this class.
    asio::awaitable<TurnResult<void>> save(TurnScope, std::vector<LLMRawChatMessage> messages,
                                           std::optional<std::string> text, std::string,
                                           std::optional<UserPromptSections>) override {
        for (auto& m : messages) saved.push_back(std::move(m));
        texts.push_back(std::move(text));
        co_return TurnResult<void>{};
    }
    // Reports success with nothing compressed, and saved stays as it was.
    asio::awaitable<TurnResult<bool>> compress(TurnScope) override { co_return false; }
};

prompt::Message message(std::string role, std::string text) { return prompt::Message{std::move(role), std::move(text), {}}; }

// A text of about `tokens` tokens by the local estimate (ten characters are three tokens).
std::string text_of_tokens(std::size_t tokens) { return std::string(tokens * 10 / 3, 'a'); }

// Measures with the estimator itself, as one system message with a single text part, so expected
// counts follow any change in how estimate_messages_tokens counts. The role stays "system" even
// where the text was scripted as a user message, as with the session context.
std::uint64_t tokens_of(const std::string& text) {
    LLMRawChatMessage m;
    m.role = "system";
    m.content.push_back(text_part(text));
    return static_cast<std::uint64_t>(estimate_messages_tokens({m}));
}

// The members are shared pointers, so a test can adjust the model, the budget or the parts after
// calling inputs() as well as before, and can read the recorders once the render is done.
struct Fixture {
    std::shared_ptr<ScriptedRender> render = std::make_shared<ScriptedRender>();
    std::shared_ptr<KeptHistory> history = std::make_shared<KeptHistory>();
    std::shared_ptr<test::FakeChatContext> chat = std::make_shared<test::FakeChatContext>();
    std::shared_ptr<model::CustomModel> model = std::make_shared<model::CustomModel>();

    // May be called several times on one fixture. Each result points at the same render, history
    // and model, so a later render goes on with the messages and requests already recorded.
    PlanPromptRenderInputs inputs() {
        PlanPromptRenderInputs in;
        in.scope.agent_context = std::make_shared<const chat::AgentContext>();
        in.scope.chat_context = chat;
        in.scope.model = model;
        // The scope and the chat context must name the same model here, otherwise settings made on
        // the fixture's model could be seen through one and missed through the other.
        chat->model_info = model;
        in.service = render;
        in.history = history;
        return in;
    }
};

TEST(PlanPromptV2, TheSystemAndUserPartsRenderTheirSectionsAndTheUserInputIsKept) {
    // The session context depends on this variable, so it is pinned before rendering and not left
    // to the shell that starts the tests.
    ScopedEnv session("VEMO_ENABLE_USE_SESSION_CONTEXT", nullptr);
    // The response and rules sections belong to one part at a time: user_message_simplify moves
    // them from the user part into the system part. Both positions run, each with a fresh fixture.
    for (const bool rules_in_system : {false, true}) {
        Fixture f;
        f.model->prompt_max_tokens = 10000;
        f.history->budget = 4000;
        // The outer list has one entry for each render call. The user part has two messages on
        // purpose: both must reach the history, which is why two saved messages are expected
        // below.
        f.render->parts = {{message("system", "the system")}, {message("user", "the input"), message("user", "more")}};
        auto in = f.inputs();
        in.context.user_message_simplify = rules_in_system;
        in.pass_through = "kept text";
        auto rendered = run(render_plan_prompt_v2(std::move(in)));
        ASSERT_TRUE(rendered) << task::display_text(rendered.error());
        ASSERT_EQ(f.render->asked.size(), 2u);
        const auto& system = f.render->asked[0].options;
        const auto& user = f.render->asked[1].options;
        EXPECT_TRUE(system.system && system.session_context && !system.user_input);
        EXPECT_EQ(system.response && system.rules, rules_in_system);
        EXPECT_TRUE(user.user_input && user.history && user.relevant_contexts && !user.system);
        EXPECT_EQ(user.response || user.rules, !rules_in_system);
        // A first pass has no final input: the user part renders without one.
        EXPECT_FALSE(user.final_input);
        // Each part gets its own limit: the system part the model's 10000, the user part the 4000
        // that the history answered when asked for the budget.
        EXPECT_EQ(f.render->asked[0].prompt_token_limit, std::optional<std::int32_t>(10000));
        EXPECT_EQ(f.render->asked[1].prompt_token_limit, std::optional<std::int32_t>(4000));

        EXPECT_EQ(rendered->prompt_max_tokens, 10000u);
        EXPECT_EQ(rendered->system_message.role, "system");
        EXPECT_EQ(rendered->system_prompt_tokens, tokens_of("the system"));
        EXPECT_FALSE(rendered->session_context_message);
        ASSERT_EQ(f.history->saved.size(), 2u);
        EXPECT_EQ(f.history->saved[0].content.back().text, std::optional<std::string>("the input"));
        // Two messages but a single text: the user part is saved in one call, and pass_through
        // goes along with it.
        EXPECT_EQ(f.history->texts, (std::vector<std::optional<std::string>>{"kept text"}));
    }
}

TEST(PlanPromptV2, SessionContextIsTheSecondSystemMessageWhenTheTurnUsesIt) {
    ScopedEnv session("VEMO_ENABLE_USE_SESSION_CONTEXT", "1");
    Fixture f;
    // The session text comes as the second message of the first part and carries the user role.
    // The message of the next part is the user input, so the two must not be mixed up.
    f.render->parts = {{message("system", "sys"), message("user", "session")}, {message("user", "in")}};
    auto rendered = run(render_plan_prompt_v2(f.inputs()));
    ASSERT_TRUE(rendered);
    ASSERT_TRUE(rendered->session_context_message);
    EXPECT_EQ(rendered->session_context_tokens, tokens_of("session"));

    // One message only: no session context.
    f.render->parts = {{message("system", "sys")}, {message("user", "in")}};
    EXPECT_FALSE(run(render_plan_prompt_v2(f.inputs()))->session_context_message);
}

// A model rendering by DSL with one function: one render of every section without token checks,
// split into the system message, the session context when the turn uses it, and the user input;
// a render that leaves no user input saves nothing.
TEST(PlanPromptV2, AOneFunctionDslRenderIsSplitAndSavesOnlyTheUserInputItLeaves) {
    struct Case {
        const char* name;
        bool session_context;
        // Counts every message of the single render, the system one included. For 4 with session
        // context these are the system message, m1 as the session context, and m2 and m3, which
        // gives the 2 saved ones.
        std::size_t rendered;
        std::size_t saved;
        const char* error;  // null: renders
    };
    const Case cases[] = {
        {"system and user input", false, 2, 1, nullptr},
        {"the session context takes the only input", true, 2, 0, nullptr},
        {"session context and two inputs", true, 4, 2, nullptr},
        {"a system message alone", false, 1, 0, "[PlanServiceV2] failed to render system prompt, expected 1 but got 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With the variable pinned, the model's v2_use_session_context is what differs between the
        // cases.
        ScopedEnv session("VEMO_ENABLE_USE_SESSION_CONTEXT", nullptr);
        Fixture f;
        f.model->extra_config = model::ModelExtraConfig{};
        f.model->extra_config->v2_render_by_dsl = true;
        f.model->extra_config->v2_render_by_dsl_with_one_function = true;
        f.model->extra_config->v2_use_session_context = c.session_context;
        f.model->prompt_max_tokens = 5;  // far below the render: no check applies
        // text_of_tokens(50) is 500 / 3 = 166 characters, about 50 tokens against a limit of 5, so
        // a token check applied here would refuse the render.
        std::vector<prompt::Message> all{message("system", text_of_tokens(50))};
        // Starts at 1 because the system message is already in the list; with rendered at 1 the
        // loop adds nothing and no user input exists.
        for (std::size_t i = 1; i < c.rendered; ++i) all.push_back(message("user", "m" + std::to_string(i)));
        f.render->parts = {all};
        auto rendered = run(render_plan_prompt_v2(f.inputs()));
        ASSERT_EQ(f.render->asked.size(), 1u);
        // Default options are the request for every section, in contrast to the two-part render,
        // where each request switches some sections off.
        EXPECT_TRUE(prompt_render::same_options(f.render->asked[0].options, prompt::PromptSectionRenderOptions{}));
        EXPECT_TRUE(f.render->asked[0].custom_render_config);
        if (c.error) {
            ASSERT_FALSE(rendered);
            EXPECT_EQ(rendered.error().kind, TaskExecError::Kind::SystemError);
            EXPECT_EQ(rendered.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(rendered) << task::display_text(rendered.error());
        EXPECT_EQ(rendered->session_context_message.has_value(), c.session_context);
        // The first message after the system one becomes the session context, hence the count of
        // m1; without a session context the count is zero and not left unset.
        EXPECT_EQ(rendered->session_context_tokens, c.session_context ? tokens_of("m1") : 0u);
        EXPECT_EQ(f.history->saved.size(), c.saved);
    }
}

TEST(PlanPromptV2, TokenChecksComeBeforeAnythingIsSaved) {
    ScopedEnv session("VEMO_ENABLE_USE_SESSION_CONTEXT", nullptr);
    struct Case {
        const char* what;
        std::string model_name;
        bool preset;
        // Goes into the model's prompt_max_tokens; nullopt leaves the model without a limit, so
        // that the default applies.
        std::optional<std::int32_t> limit;
        std::size_t system_tokens;
        // The history's answer for the user part; nullopt passes the total through, which makes
        // the model's limit the user limit too.
        std::optional<std::uint64_t> budget;
        std::size_t user_tokens;
        // Searched for inside the displayed error and not compared whole, so a case may give just
        // the start of the text when the exact count does not matter.
        std::string error;  // empty: renders and saves
    };
    // The division rounds down, 5000 / 3 = 1666 characters, so the real count is measured with
    // tokens_of and not taken to be 500. The first case needs it exact.
    const std::string top = text_of_tokens(500);
    const std::uint64_t top_tokens = tokens_of(top);
    // In the first case count and limit are equal and the prompt is still refused, so a system
    // prompt has to stay below its limit. The next three put 400 user tokens against a budget of
    // 100: the refusal needs both the name tarnel_m8 and the preset flag. For max mode, 70000 is
    // over the default of 64000, while 30000 passes with a limit of -5 because that falls back to
    // 64000 and not to 28000.
    const std::vector<Case> cases{
        {"a top prompt at the limit", "m", false, static_cast<std::int32_t>(top_tokens), 500, std::nullopt, 10,
         "System prompt token count " + std::to_string(top_tokens) + " exceed limit " + std::to_string(top_tokens)},
        {"over the budget, most models", "m", false, 28000, 500, 100, 400, ""},
        {"over the budget, the enforcing model", "tarnel_m8", true, 28000, 500, 100, 400, "User input token count "},
        {"the enforcing name not preset", "tarnel_m8", false, 28000, 500, 100, 400, ""},
        {"max mode over its limit of 64000 by default", "big__max", false, std::nullopt, 500, std::nullopt, 70000,
         "User input token count "},
        {"a negative limit counts as unset: 64000 for max mode", "big__max", false, -5, 500, std::nullopt, 30000, ""},
    };
    for (const auto& c : cases) {
        // A new fixture for each case keeps the history empty at the start, so the checks on saved
        // speak for this case alone.
        Fixture f;
        f.model->model_name = c.model_name;
        f.model->is_preset = c.preset;
        f.model->prompt_max_tokens = c.limit;
        f.history->budget = c.budget;
        f.render->parts = {{message("system", text_of_tokens(c.system_tokens))},
                           {message("user", text_of_tokens(c.user_tokens))}};
        auto rendered = run(render_plan_prompt_v2(f.inputs()));
        if (c.error.empty()) {
            EXPECT_TRUE(rendered) << c.what;
            EXPECT_EQ(f.history->saved.size(), 1u) << c.what;
            continue;
        }
        ASSERT_FALSE(rendered) << c.what;
        EXPECT_EQ(rendered.error().kind, TaskExecError::Kind::PromptTokenExceedLimit) << c.what;
        EXPECT_NE(task::display_text(rendered.error()).find(c.error), std::string::npos)
            << c.what << ": " << task::display_text(rendered.error());
        // In the user input cases the user part has already been rendered in order to be counted,
        // so this shows that the check sits between rendering and saving.
        EXPECT_TRUE(f.history->saved.empty()) << c.what;
    }

    // The cases above tell pass from refusal; this render reads the limit itself. Without a max
    // mode name, -5 is replaced by 28000 and the result reports that value.
    Fixture negative;
    negative.model->prompt_max_tokens = -5;
    negative.render->parts = {{message("system", "s")}, {message("user", "u")}};
    auto rendered = run(render_plan_prompt_v2(negative.inputs()));
    ASSERT_TRUE(rendered);
    EXPECT_EQ(rendered->prompt_max_tokens, 28000u);
}

TEST(PlanPromptV2, EmptyPartsFailAndARetrySavesNothing) {
    Fixture f;
    f.render->parts = {{}};
    auto no_system = run(render_plan_prompt_v2(f.inputs()));
    ASSERT_FALSE(no_system);
    EXPECT_NE(task::display_text(no_system.error()).find("failed to render system prompt, expected 1 but got 0"),
              std::string::npos);

    f.render->parts = {{message("system", "s")}, {}};
    auto no_user = run(render_plan_prompt_v2(f.inputs()));
    ASSERT_FALSE(no_user);
    EXPECT_NE(task::display_text(no_user.error()).find("failed to render user input prompt, expected 1 but got 0"),
              std::string::npos);

    f.render->parts = {{message("system", "s")}, {message("user", "u")}};
    auto retry = f.inputs();
    // The render still has to succeed and return its messages; turning this off affects the saving
    // alone.
    retry.save_user_prompt = false;
    EXPECT_TRUE(run(render_plan_prompt_v2(std::move(retry))));
    // Covers all three renders, as they share one history: neither the two failures nor the retry
    // has left a message behind.
    EXPECT_TRUE(f.history->saved.empty());
}

// Over the local templates: the first pass's user input carries no final input ("All steps are
// done..."); a turn with a final input renders it.
TEST(PlanPromptV2, TheLocalTemplatesRenderTheFinalInputOnlyForATurnWithOne) {
    for (const bool final_input : {false, true}) {
        Fixture f;
        auto in = f.inputs();
        // Replaces the scripted service that inputs() filled in, so the saved text comes from the
        // real templates and f.render is not asked.
        in.service = std::make_shared<prompt_render::PlanPromptRenderServiceImpl>(nullptr);
        in.context.user_message_text = "fix the bug";
        in.final_input = final_input;
        auto rendered = run(render_plan_prompt_v2(std::move(in)));
        ASSERT_TRUE(rendered) << task::display_text(rendered.error());
        // Joins the text of all saved messages, because the test does not depend on which message
        // or part holds the query. Parts without text add nothing.
        std::string saved;
        for (const auto& m : f.history->saved)
            for (const auto& p : m.content) saved += p.text.value_or("");
        EXPECT_NE(saved.find("fix the bug"), std::string::npos) << saved;
        // Compares presence with the flag, so one line demands the final input in one round and
        // forbids it in the other.
        EXPECT_EQ(saved.find("All steps are done") != std::string::npos, final_input) << saved;
    }
}

// ---- the plan's prompt component ----

std::string error_text(const framework::prompt::PromptProviderError& error) {
    // The cast gives std::visit the variant that the error derives from. Each alternative needs a
    // value member of one common type, or this does not compile. Which alternative it was is lost,
    // so tests that use this check the text alone.
    return std::visit([](const auto& e) { return e.value; }, static_cast<const framework::core::prompt_provider_error::Variant&>(error));
}

struct ComponentFixture {
    std::shared_ptr<ScriptedRender> render = std::make_shared<ScriptedRender>();
    std::shared_ptr<KeptHistory> history = std::make_shared<KeptHistory>();
    std::shared_ptr<test::FakeChatContext> chat = std::make_shared<test::FakeChatContext>();
    // Must stay below render and history: members are initialised in declaration order, and the
    // component takes both pointers.
    prompt_render::PlanPrompt component{render, history, nullptr};

    ComponentFixture() {
        chat->type = agent_v3::AgentType::builder;
        // The space at the end of "first " matters, since the component joins the user messages
        // without adding a separator.
        render->parts = {{message("system", "sys")}, {message("user", "first "), message("user", "second")}};
    }

    // Fills every input the component reads, so a test can take one away and see that one
    // reported. The role is the one value that varies.
    framework::prompt::RenderContext all_inputs(std::uint8_t role) {
        PlanContext plan;
        plan.chat_context_entity = chat;
        plan.agent_context = std::make_shared<const chat::AgentContext>();
        plan.current_model_info = chat->model_info;
        // A text and an image, so a test can check that a change to the text leaves the number of
        // parts alone.
        plan.user_query = {chat::TextPart{base::SharedValue<std::string>("fix it")}, chat::ImagePart{"img"}};
        framework::prompt::RenderContext inputs;
        inputs.set(plan);
        // Entries are stored and taken by type, so the chat pointer is wrapped in the exact type
        // the component looks for.
        inputs.set(chat::SharedChatContextEntity(chat));
        inputs.set(prompt_render::CodeContextData{std::vector<boost::json::value>{boost::json::value("record")}});
        inputs.set(prompt_render::PlanInstruction{"do the sub-task"});
        inputs.set(prompt_render::AgentRole{role});
        // The first value is the text saved along with the user input.
        inputs.set(prompt_render::RenderOption{"kept", false, false, false, true});
        inputs.set(prompt_render::PlanModeContext{true});
        return inputs;
    }
};

TEST(PlanPrompt, MissingInputsFailByNameBeforeAnythingRenders) {
    ComponentFixture f;
    auto names = f.component.inputs();
    // all_inputs sets seven entries; PlanModeContext is the one not declared here, so the check of
    // the declared names cannot catch its absence.
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names.front().name, "plan_context");
    EXPECT_EQ(names.back().name, "render_option");

    auto inputs = f.all_inputs(0);
    inputs.take<prompt_render::RenderOption>();
    auto refused = run(f.component.render(std::move(inputs)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), "render_option");
    // An empty list shows that the refusal came before the system prompt was asked for, not after
    // a wasted render.
    EXPECT_TRUE(f.render->gathered.empty());

    // All declared inputs but no plan-mode context: found missing while the inputs are read.
    inputs = f.all_inputs(0);
    inputs.take<prompt_render::PlanModeContext>();
    auto unread = run(f.component.render(std::move(inputs)));
    ASSERT_FALSE(unread);
    // An undeclared entry is reported under a long type name, where a declared one gives its short
    // name, such as render_option.
    EXPECT_EQ(error_text(unread.error()), "corvo::domain::agent_v3::agents::subagent::planning::PlanModeContext");
    EXPECT_TRUE(f.render->gathered.empty());
}

TEST(PlanPrompt, TheAgentsRoleDecidesBetweenTheParentsInstructionAndTheCarriedRecords) {
    // Both the instruction and the records are present in each round, so the role alone decides
    // which one is passed on.
    for (const std::uint8_t role : {std::uint8_t{0}, std::uint8_t{1}}) {
        ComponentFixture f;
        auto inputs = f.all_inputs(role);
        // The second string is added to the query's text as it stands, its leading space included:
        // "fix it" becomes "fix it (suffix)". The first string does not appear.
        inputs.set(prompt_render::MessageSuffix{"unused", " (suffix)", true});
        auto rendered = run(f.component.render(std::move(inputs)));
        ASSERT_TRUE(rendered) << error_text(rendered.error());
        ASSERT_EQ(f.render->gathered.size(), 1u);
        const auto& asked = f.render->gathered[0];
        if (role == 1) {
            EXPECT_EQ(asked.parent_agent_instruction, std::optional<std::string>("do the sub-task"));
            EXPECT_FALSE(asked.carried_records);
        } else {
            EXPECT_FALSE(asked.parent_agent_instruction);
            ASSERT_TRUE(asked.carried_records);
            EXPECT_EQ(asked.carried_records->size(), 1u);
        }
        ASSERT_EQ(asked.content.size(), 2u);
        EXPECT_EQ(*std::get<chat::TextPart>(asked.content[0]).text_content, "fix it (suffix)");
        EXPECT_EQ(asked.plan_mode_triggered, std::optional<bool>(true));
    }
}

TEST(PlanPrompt, TheOutputCarriesTheUserPromptTheFinalInputAndTheRenderInput) {
    ComponentFixture f;
    auto rendered = run(f.component.render(f.all_inputs(0)));
    ASSERT_TRUE(rendered) << error_text(rendered.error());
    EXPECT_EQ(rendered->user_prompt, "first second");
    EXPECT_EQ(rendered->system_prompt, "sys");
    ASSERT_TRUE(rendered->final_input);
    EXPECT_TRUE(rendered->final_input->starts_with("All steps are done"));
    EXPECT_FALSE(rendered->unused || rendered->plan_loop_text);
    // This is the text of the gathered context, not the "fix it" of the query.
    EXPECT_EQ(rendered->render_input.at("user_input"), "the user's words");
    // Saved with the render option's text.
    EXPECT_EQ(f.history->texts, (std::vector<std::optional<std::string>>{"kept"}));

    // A reader has no local final input: the render fails naming it.
    ComponentFixture reader;
    // The constructor has set the type to builder; the component sees the change because it works
    // on the same chat object.
    reader.chat->type = agent_v3::AgentType::reader;
    auto failed = run(reader.component.render(reader.all_inputs(0)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(error_text(failed.error()), "Render error: [task] system error: template FinalInput not found");
}

// The road of the component: an agent that keeps the default prompt provider (the code reviewers)
// renders its planning step through it. The step's entries become the component's inputs (a
// sub-agent run gives the parent's instruction and agent mode 1, the step's tools are listed, the
// run id is kept with the saved user input); the output becomes the step's rendering, cached.
TEST(PlanPrompt, APlanningStepOfTheDefaultProviderRendersThroughIt) {
    ComponentFixture f;
    // The formatter wants shared ownership, which the fixture's own component member cannot give.
    // This one uses the same render and history, so the fixture's recorders still show what
    // happened.
    auto component = std::make_shared<prompt_render::PlanPrompt>(f.render, f.history, nullptr);
    framework::TypeRegistry services;
    services.set_global<agent_v3::prompt_provider::PlanPromptFormatterSlot>(
        {std::make_shared<prompt_render::PlanPromptFormatter>(component)});

    auto view = std::make_shared<agent_v3::subagent::planning::SubAgentRunView>();
    view->agent_id = "code_reviewer";
    view->prompt_provider = agent_v3::prompt_provider::plan_prompt_provider("code_reviewer", &services);
    view->agent_run_id = "run-9";
    // The pieces are joined without a separator, so the first keeps its trailing space to give
    // "review the diff".
    view->instruction = {"review ", "the diff"};
    view->chat_context = f.chat;
    agent_v3::V2RunTaskConfig config;
    config.parent_agent_type = agent_v3::AgentType::builder_v3;
    view->run_config = std::make_shared<const agent_v3::V2RunTaskConfig>(config);
    framework::tool::DefinitionsMap tools;
    for (const char* name : {"Read", "Grep"}) {
        framework::tool::ToolDefinition definition;
        definition.name = name;
        definition.description = std::string(name) + " does.";
        definition.parameters = boost::json::object{};
        tools.insert(name, std::move(definition));
    }
    const auto shared = std::make_shared<const framework::tool::DefinitionsMap>(std::move(tools));
    // Holds the cached rendering. Passing the same state again gives a cache hit, and a new state
    // forces a render.
    agent_v3::UserState state;
    auto first = run(agent_v3::subagent::planning::render_with_cache(view, shared, state));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->system_prompt, "sys");
    ASSERT_TRUE(first->final_input);
    EXPECT_TRUE(first->final_input->starts_with("All steps are done"));
    EXPECT_FALSE(first->trace_render_input);  // the model does not collect it
    ASSERT_EQ(f.render->gathered.size(), 1u);
    const auto& asked = f.render->gathered[0];
    EXPECT_EQ(asked.agent_mode, 1);
    EXPECT_EQ(asked.parent_agent_instruction, std::optional<std::string>("review the diff"));
    EXPECT_FALSE(asked.carried_records);
    EXPECT_FALSE(asked.sub_agents);
    // The names follow the order of insertion, Read before Grep, and not the alphabet.
    EXPECT_EQ(asked.tool_texts.available_tool_names, "  - Read\n  - Grep");
    EXPECT_NE(asked.tool_texts.tool_list.find("\"description\":\"Grep does.\""), std::string::npos);
    EXPECT_EQ(f.history->texts, (std::vector<std::optional<std::string>>{"run-9"}));

    // The next step with the same tools is served from the run's cache.
    auto second = run(agent_v3::subagent::planning::render_with_cache(view, shared, state));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->system_prompt, "sys");
    // The count stays at one from the first step. A new render would also have found no scripted
    // parts left.
    EXPECT_EQ(f.render->gathered.size(), 1u);

    // A model that collects the raw prompt input gets the render input with the rendering.
    auto collecting = std::make_shared<model::CustomModel>(*f.chat->model_info);
    // emplace() puts in a fresh extra config and discards any that was copied with the model, so
    // this flag is the one setting that differs from the defaults.
    collecting->extra_config.emplace().collect_raw_prompt_input = true;
    f.chat->model_info = collecting;
    f.render->parts = {{message("system", "sys")}, {message("user", "again")}};
    agent_v3::UserState traced_state;
    auto traced = run(agent_v3::subagent::planning::render_with_cache(view, shared, traced_state));
    ASSERT_TRUE(traced) << traced.error().text();
    ASSERT_TRUE(traced->trace_render_input && traced->trace_render_input->is_object());
    EXPECT_TRUE(traced->trace_render_input->as_object().contains("variables"));

    // Without the component registered the step fails as a provider without a formatter does.
    view->prompt_provider = agent_v3::prompt_provider::plan_prompt_provider("code_reviewer", nullptr);
    // The earlier state already holds a rendering for these tools, which could answer the step
    // before the missing formatter is noticed.
    agent_v3::UserState fresh;
    auto refused = run(agent_v3::subagent::planning::render_with_cache(view, shared, fresh));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("No default prompt formatter registered"), std::string::npos)
        << refused.error().text();
}

}  // namespace
}  // namespace corvo::plan
