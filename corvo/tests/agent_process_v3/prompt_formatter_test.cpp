// The default formatter and provider: the declared inputs, the variables of a turn (workspace
// folders and their mention, line padding, custom agents, the apply-patch name), the user input
// budget, the first-message decision, saving the user message, and a sub-agent's result.

#include "prompt_world.hpp"

#include "../telemetry_bridge/log_capture.hpp"

#include "domain/records/plan/plan_files.hpp"

#include <gtest/gtest.h>

namespace corvo::agent_process_v3 {
namespace {

namespace fp = framework::prompt;
using test::PromptWorld;
using test::run;
using test::ScopedEnv;

// Renders small templates through the default formatter and compares the resulting text, saved
// messages and log lines. FormatWorld adds the inputs of one turn to PromptWorld; format() gathers
// them afresh and uses a new formatter each time, so a test can change a field and format again on
// the same object. The plan shares its agent and chat contexts with the world by pointer, which
// keeps later edits to either visible in both. The last tests skip the formatter and call the
// budget formula and the common variables directly.
struct FormatWorld : PromptWorld {
    agent_v3::PromptPlanContext plan;
    agent_v3::AgentRole role = agent_v3::AgentRole::dev_main;
    agent_v3::PromptRenderOption option{"run-1", true};
    bool plan_mode = false;
    std::string instruction;

    // Gives each prompt type its own system text, so the rendered prompt tells which templates
    // were chosen. "SYS" is followed by a folder only when workspace_folder is defined, which
    // makes an unset variable visible as the bare word.
    FormatWorld() {
        set_agent(PromptType::master_agent, "SYS{% if workspace_folder is defined %} {{ workspace_folder }}{% endif %}",
                  {"{{ user_input }}"});
        set_agent(PromptType::custom_sub_agent, "CUSTOM", {"{{ user_input }}"}, "R={{ result }}");
        set_agent(PromptType::search_agent, "SEARCH", {"{{ user_input }}"}, "S={{ result }}");
        plan.agent_context = agent_context;
        plan.chat_context = chat;
        plan.user_message_id = "msg-1";
        plan.user_query = {UserQueryPart{"text", "fix #Workspace now", "", 0, 0}};
    }
    // Packs the current field values into a new input set. The chat is converted explicitly so
    // that it goes in under the shared entity type the formatter asks for, not under the type the
    // world holds it in.
    fp::PromptInputs inputs() const {
        fp::PromptInputs in;
        in.set(plan);
        in.set(chat::SharedChatContextEntity(chat));
        in.set(agent_v3::CodeContextData{});
        in.set(agent_v3::SubAgentInstruction{instruction});
        in.set(role);
        in.set(option);
        in.set(agent_v3::PlanModeContext{plan_mode});
        return in;
    }
    DefaultV3PromptFormatter formatter() { return DefaultV3PromptFormatter(formatter_services()); }
    fp::FormatResult format() { return run(formatter().format_checked(inputs())); }
};

TEST(PromptProvider, HandsOutItsDefaultFormatterOnly) {
    auto provider = make_default_v3_prompt_provider(FormatterServices());
    auto first = run(provider->get_default_formatter());
    auto second = run(provider->get_default_formatter());
    ASSERT_TRUE(first && second);
    // Equal addresses show that the provider keeps one formatter and does not make a new one per
    // call.
    EXPECT_EQ(first->get(), second->get());
    auto tmpl = run(provider->get_prompt_template("x"));
    ASSERT_FALSE(tmpl);
    EXPECT_NE(tmpl.error().text().find("get_prompt_template not implemented for DefaultV3PromptProvider"), std::string::npos);

    DefaultV3PromptProvider empty({});
    // Asked twice to show that the failure is repeatable: the first miss leaves nothing behind
    // that a second call would return.
    for (int i = 0; i < 2; ++i) {
        auto none = run(empty.get_default_formatter());
        ASSERT_FALSE(none);
        EXPECT_NE(none.error().text().find("No default prompt formatter registered"), std::string::npos);
    }
}

TEST(PromptFormatter, TheFirstMissingDeclaredInputIsNamed) {
    FormatWorld w;
    // The names as they have to appear in the error. Each pass below leaves out one input and
    // supplies the rest, so a message with the right name can only come from the check on that
    // input.
    const std::vector<std::string> names = {"plan_context", "chat_context", "code_context_data", "instruction",
                                            "agent_info", "render_option"};
    for (const auto& name : names) {
        fp::PromptInputs in;
        if (name != "plan_context") in.set(w.plan);
        if (name != "chat_context") in.set(chat::SharedChatContextEntity(w.chat));
        if (name != "code_context_data") in.set(agent_v3::CodeContextData{});
        if (name != "instruction") in.set(agent_v3::SubAgentInstruction{});
        if (name != "agent_info") in.set(w.role);
        if (name != "render_option") in.set(w.option);
        // Supplied in every pass, so that the lack of a plan mode cannot be what makes the call
        // fail.
        in.set(agent_v3::PlanModeContext{});
        auto out = run(w.formatter().format_checked(in));
        ASSERT_FALSE(out) << name;
        EXPECT_NE(out.error().text().find(name), std::string::npos) << out.error().text();
    }
    // The plan mode input is not declared: format itself names its type.
    fp::PromptInputs without;
    without.set(w.plan);
    without.set(chat::SharedChatContextEntity(w.chat));
    without.set(agent_v3::CodeContextData{});
    without.set(agent_v3::SubAgentInstruction{});
    without.set(w.role);
    without.set(w.option);
    auto out = run(w.formatter().format_checked(without));
    ASSERT_FALSE(out);
    // An undeclared input has no short name to report, so the message carries the type's name,
    // unlike the declared ones above.
    EXPECT_NE(out.error().text().find("PlanModeContext"), std::string::npos) << out.error().text();
}

TEST(PromptFormatter, WorkspaceFoldersAndTheirMention) {
    struct Case {
        std::optional<std::vector<std::string>> folders;
        bool mentioned;
        std::string system, user;
    };
    // The mention is replaced only if it is flagged and there are folders to put in its place: the
    // first row is flagged without folders and keeps "#Workspace". The system prompt shows the
    // first folder alone, while the mention expands to all of them, each in backticks.
    const Case cases[] = {
        {std::nullopt, true, "SYS", "fix #Workspace now"},
        {std::vector<std::string>{"/a", "/b"}, false, "SYS /a", "fix #Workspace now"},
        {std::vector<std::string>{"/a", "/b"}, true, "SYS /a", "fix `/a` `/b` now"},
    };
    for (const auto& c : cases) {
        FormatWorld w;
        w.agent_context->workspace_folders = c.folders;
        w.chat->workspace_mentioned = c.mentioned;
        auto out = w.format();
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(framework::message_text(out->system_prompt), c.system);
        // The user text is the rendered template, a blank line and the query as typed, so the
        // second part keeps "#Workspace" even where the first has the folder paths.
        EXPECT_EQ(out->user_text, c.user + "\n\nfix #Workspace now");
    }
}

TEST(PromptFormatter, TurnVariablesFromTheModelAndTheAgent) {
    // The expected tool names depend on this variable being unset; the second half turns the
    // rename on through the model's settings instead.
    ScopedEnv rename("VEMO_FORCE_V3_RENAME_CUSTOM_TOOL_APPLY_PATCH_NAME", std::nullopt);
    FormatWorld w;
    // Variables that may be missing print "-" through default. The other two have no default and
    // so must be set, because an undefined variable makes the render fail.
    w.set_agent(PromptType::master_agent,
                "{{ enable_padding_line_number | default('-') }}|{{ apply_patch_tool_name }}|"
                "{{ is_custom_agent | default('-') }}|{{ enable_terminal_tool | default('-') }}|"
                "{{ custom_agent_prompt | default('-') }}|{{ system_type }}|{{ is_init_command | default('-') }}",
                {"{{ user_input }}"});
    auto out = w.format();
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(framework::message_text(out->system_prompt), "true|ApplyPatch|-|-|-|macos|-");

    FormatWorld custom;
    // The custom agent's variables have no default here, so the render itself fails if one of them
    // is not set.
    custom.set_agent(PromptType::master_agent, "{{ enable_padding_line_number | default('-') }}|{{ apply_patch_tool_name }}|"
                     "{{ is_custom_agent }}|{{ enable_terminal_tool }}|{{ custom_agent_prompt }}|{{ is_init_command }}",
                     {"{{ user_input }}"});
    // Switching the padding off leaves the variable undefined, not "false", so "-" is expected in
    // its place.
    custom.model->extra_config.emplace().v3_padding_line_num_before_line_content = false;
    // Goes through the arrow, since a second emplace would discard the padding setting made just
    // above.
    custom.model->extra_config->v3_rename_custom_tool_apply_patch_name = true;
    // The "terminal" entry in the tool list is what turns enable_terminal_tool on.
    custom.chat->custom_agent = boost::json::value{{"agent_id", "custom_1"},
                                                   {"built_in_tool_list", boost::json::array{{{"value", "terminal"}}}}};
    custom.chat->custom_prompt = "be nice";
    // The command is recognised inside a longer text, by its backticked form.
    custom.plan.user_query = {UserQueryPart{"text", "go `command:init`", "", 0, 0}};
    out = custom.format();
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(framework::message_text(out->system_prompt), "-|apply_patch|true|true|be nice|true");
}

TEST(PromptFormatter, ACustomSubAgentRendersWithItsOwnTemplates) {
    FormatWorld w;
    w.chat->custom_agent = boost::json::value{{"agent_id", "custom_1"}};
    // The custom templates need both a custom agent and a sub-agent role. The same agent at the
    // main level, tried next, renders with the master templates.
    w.role = agent_v3::AgentRole::dev_sub;
    auto out = w.format();
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(framework::message_text(out->system_prompt), "CUSTOM");
    w.role = agent_v3::AgentRole::dev_main;
    out = w.format();
    ASSERT_TRUE(out);
    EXPECT_EQ(framework::message_text(out->system_prompt), "SYS");
    // The custom agent is still set, so this shows that the search type picks the templates even
    // then.
    w.chat->type = AgentType::search;
    out = w.format();
    ASSERT_TRUE(out);
    EXPECT_EQ(framework::message_text(out->system_prompt), "SEARCH");
}

TEST(UserInputBudget, FiguresOfTheFormula) {
    struct Case {
        std::uint32_t limit;
        // Signed and wide, so that usage above the limit gives a negative remainder and does not
        // wrap around.
        std::int64_t used;
        std::int32_t minimum;
        double ratio;
        std::uint32_t budget;
    };
    // The budget is the remaining tokens times the ratio, but never below the minimum. First row:
    // (45000 - 20000) * 0.75 = 18750. Second row: 2000 * 0.5 = 1000, raised to 15000, which is
    // more than the tokens left. A ratio that is not a number also gives the minimum, and in the
    // last row the negative product is raised to 0.
    const Case cases[] = {
        {45000, 20000, 15000, 0.75, 18750},  // first message, all defaults
        {30000, 28000, 15000, 0.5, 15000},   // compacted usage leaves little
        {100000, 20000, 15000, 0.75, 60000},
        {45000, 20000, 15000, std::nan(""), 15000},
        {45000, 90000, 0, 0.75, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(user_input_token_budget(c.limit, c.used, c.minimum, c.ratio), c.budget) << c.limit << " " << c.used;
}

TEST(PromptFormatter, BudgetAndFirstMessageOfEachTurnKind) {
    struct Case {
        std::string name;
        agent_v3::AgentRole role;
        std::vector<std::string> history;
        // What the history fake replies when asked, as opposed to the field first below, which is
        // the decision expected from the formatter.
        std::expected<bool, std::string> first_answer;
        std::expected<std::uint32_t, std::string> usage;
        std::optional<std::int32_t> limit;  // the model's prompt token limit
        std::string budget_text;
        bool first;
    };
    // With no history, and for a sub-agent, the history's answers are not used: the turn counts as
    // first and a usage of 20000 is assumed, so (45000 - 20000) * 0.75 = 18750. Otherwise the
    // history decides: 28000 used of 30000 leaves 1500 after the ratio, raised to 15000, and 0
    // used of 100000 gives 75000. If the usage cannot be read, the budget drops to the minimum of
    // 15000 even though the limit is 100000, and the turn still renders.
    const std::vector<Case> cases = {
        {"empty history", agent_v3::AgentRole::dev_main, {}, false, 0u, std::nullopt, "Some(18750)", true},
        {"sub-agent", agent_v3::AgentRole::dev_sub, {"h"}, false, 0u, std::nullopt, "Some(18750)", true},
        {"history, not first", agent_v3::AgentRole::dev_main, {"h"}, false, 28000u, 30000, "Some(15000)", false},
        {"history, first", agent_v3::AgentRole::dev_main, {"h"}, true, 0u, 100000, "Some(75000)", true},
        {"usage fails", agent_v3::AgentRole::dev_main, {"h"}, false, std::unexpected(std::string("x")), 100000,
         "Some(15000)", false},
    };
    for (const auto& c : cases) {
        FormatWorld w;
        // Prints "no" when the variable is undefined, which is how a turn that is not the first
        // shows up.
        w.set_agent(PromptType::master_agent, "{{ is_first_message_in_session | default('no') }}", {"{{ user_input }}"});
        w.set_agent(PromptType::custom_sub_agent, "x", {"{{ user_input }}"});
        w.role = c.role;
        w.plan.history_message_ids = c.history;
        w.history->first = c.first_answer;
        w.history->usage = c.usage;
        w.model->prompt_max_tokens = c.limit;
        // Has to exist before format() runs, because the budget is checked through the logged line
        // and not through a field of the result.
        bridge_test::LogCapture log;
        auto out = w.format();
        ASSERT_TRUE(out) << c.name << ": " << out.error().text();
        // For the sub-agent row only the budget and the limit are compared, not the flag in the
        // system prompt.
        if (c.role == agent_v3::AgentRole::dev_main) {
            EXPECT_EQ(framework::message_text(out->system_prompt), c.first ? "true" : "no") << c.name;
        }
        EXPECT_TRUE(log.contains("v3_prompt_render user_input_messages_len=1, should_save_user_message=true, token_limit=" +
                                 c.budget_text))
            << c.name << "\n" << log.text();
        // This is the model's whole prompt limit, not the budget figured from it; 45000 stands in
        // when the model sets none.
        EXPECT_EQ(out->user_input_token_limit, static_cast<std::uint32_t>(c.limit.value_or(45000))) << c.name;
    }
}

TEST(PromptFormatter, SavesTheUserMessageOnlyWhenItRendersIt) {
    FormatWorld w;
    w.plan.history_message_ids = {"h1"};
    auto out = w.format();
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_EQ(w.history->saved.size(), 1u);
    // A reference into the fake's list of saves; it stays valid because this world does not format
    // again.
    const auto& args = w.history->saved[0];
    EXPECT_EQ(args.user_message_id, "msg-1");
    EXPECT_EQ(args.content_source, "user_input");
    EXPECT_EQ(args.agent_run_id, "run-1");
    ASSERT_EQ(args.messages.size(), 1u);
    EXPECT_EQ(args.messages[0].role, "user");
    EXPECT_EQ(out->user_input_messages.size(), 1u);

    FormatWorld quiet;
    // Without rendering the user input there is nothing to save and no budget to figure, hence the
    // empty lists and the "None" in the log.
    quiet.option.render_user_input = false;
    bridge_test::LogCapture log;
    out = quiet.format();
    ASSERT_TRUE(out);
    EXPECT_TRUE(quiet.history->saved.empty());
    EXPECT_TRUE(out->user_input_messages.empty());
    EXPECT_TRUE(log.contains("token_limit=None"));
    EXPECT_FALSE(log.contains("skip save"));

    FormatWorld failing;
    // A failed save fails the whole format call, so no prompt is returned for a message that was
    // not stored.
    failing.history->save_result = std::unexpected(std::string("disk full"));
    out = failing.format();
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().text().find("Save user message error: disk full"), std::string::npos);

    FormatWorld broken;
    // An undefined variable without a default is an error and not an empty string; the message
    // says which of the prompts could not be rendered.
    broken.set_agent(PromptType::master_agent, "{{ nope }}", {"x"});
    out = broken.format();
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().text().find("Render error: error render system prompt: "), std::string::npos);
}

TEST(PromptFormatter, ParentInstructionOnlyForRoleOne) {
    // All three roles receive the same instruction, so "-" means that the formatter held it back
    // and not that it was missing.
    for (auto [role, expected] : {std::pair{agent_v3::AgentRole::ui_builder_sub, std::string("do it")},
                                  std::pair{agent_v3::AgentRole::dev_sub, std::string("-")},
                                  std::pair{agent_v3::AgentRole::vond_builder_sub, std::string("-")}}) {
        FormatWorld w;
        w.set_agent(PromptType::master_agent, "{{ parent_agent_instruction | default('-') }}", {"{{ user_input }}"});
        w.role = role;
        w.instruction = "do it";
        auto out = w.format();
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(framework::message_text(out->system_prompt), expected) << static_cast<int>(role);
    }
}

TEST(PromptFormatter, PlanModeNotTriggeredForgetsTheSessionsPlanFile) {
    FormatWorld w;
    w.chat->session = "plan-session";
    // The registry is reached through a global accessor and not through the world, so the test
    // uses a session name of its own to stay clear of entries from elsewhere.
    plan::plan_file_registry().record("plan-session", "/w/plan.md");
    w.plan_mode = true;
    ASSERT_TRUE(w.format());
    // Checked before the flag is turned off, to show that it is the missing plan mode that clears
    // the entry and not formatting as such.
    EXPECT_EQ(plan::plan_file_registry().path_for_session("plan-session"), "/w/plan.md");
    w.plan_mode = false;
    ASSERT_TRUE(w.format());
    // A forgotten session reads back as an empty path.
    EXPECT_EQ(plan::plan_file_registry().path_for_session("plan-session"), "");
}

TEST(SubAgentResult, SearchAndCustomAgentsOnly) {
    FormatWorld w;
    auto formatter = w.formatter();
    // Rendering a result takes a different set of inputs from format(): the result's variables,
    // the agent's type, the model and the two contexts. The world is captured by reference, so
    // each call picks up its current state.
    auto inputs_for = [&](AgentType type) {
        fp::PromptInputs in;
        // The variable's name has to match the {{ result }} placeholder in the templates set up by
        // the constructor.
        in.set(agent_v3::SubAgentResultVariables{{{"result", "done"}}});
        in.set(type);
        in.set(chat::SharedCustomModel(w.model));
        in.set(chat::SharedChatContextEntity(w.chat));
        // Converted to a pointer to const so that the entry goes in under that exact type.
        in.set(std::shared_ptr<const chat::AgentContext>(w.agent_context));
        return in;
    };
    auto search = run(formatter.render_sub_agent_result(inputs_for(AgentType::search)));
    ASSERT_TRUE(search) << search.error().text();
    EXPECT_EQ(*search, "S=done");
    // A custom agent's result uses the template of the custom_sub_agent prompt, told apart from
    // the search one by its "R=" prefix.
    auto custom = run(formatter.render_sub_agent_result(inputs_for(AgentType::custom_v3)));
    ASSERT_TRUE(custom);
    EXPECT_EQ(*custom, "R=done");
    auto builder = run(formatter.render_sub_agent_result(inputs_for(AgentType::builder_v3)));
    ASSERT_FALSE(builder);
    EXPECT_NE(builder.error().text().find("agent type: BuilderV3 not applicable for sub agent result rendering"),
              std::string::npos);

    // Sets the search prompt again without a result template. That is reported as an error and
    // does not produce an empty result.
    w.set_agent(PromptType::search_agent, "s", {"u"}, std::nullopt);
    auto empty = run(w.formatter().render_sub_agent_result(inputs_for(AgentType::search)));
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error().text().find("Render sub agent result error: error render sub agent result due to empty template"),
              std::string::npos);

    // The framework's default for a formatter without a result render.
    class Plain final : public fp::PromptFormatter {
    public:
        boost::asio::awaitable<fp::FormatResult> format(fp::PromptInputs) const override { co_return fp::FormattedPrompt(); }
        std::vector<fp::RequiredEntry> input_keys() const override { return {}; }
    };
    // Both temporaries live until the end of this full expression, and run finishes the coroutine
    // within it, so neither is gone while the coroutine still uses it.
    auto plain = run(Plain().render_sub_agent_result(fp::PromptInputs()));
    ASSERT_FALSE(plain);
    EXPECT_NE(plain.error().text().find("Not implemented"), std::string::npos);
}

TEST(CommonVariables, CursorLineOnlyWhenItExistsAndCappedAt2000Characters) {
    struct Case {
        std::string name;
        std::int32_t cursor;
        std::string content;
        // Unset means that the variable must be absent, which is a different outcome from an empty
        // string.
        std::optional<std::string> line, line_content;
    };
    const std::string long_line(2500, 'q');
    const std::vector<Case> cases = {
        {"line 2", 2, "a\nbb\nccc", "2", "bb"},
        {"line 0", 0, "a\nbb", std::nullopt, std::nullopt},
        {"beyond the end", 5, "a\nbb", "5", std::nullopt},
        {"long line", 1, long_line, "1", std::string(2000, 'q') + "[... 500 chars omitted ...]"},
    };
    for (const auto& c : cases) {
        // Only the render context is filled in; the variables must still come out with no agent
        // context or model on the plan.
        agent_v3::PromptPlanContext plan;
        auto ctx = std::make_shared<context::Context>();
        context::CodeCurrentEditor editor;
        editor.file_path = "/w/a.cpp";
        editor.content = c.content;
        editor.cursor_line = c.cursor;
        ctx->current_file = editor;
        plan.render_context = ctx;
        const auto vars = fill_common_prompt_variables(plan).variables;
        // Looks the key up without inserting it and returns nullopt when it is missing, so absence
        // can be compared directly.
        auto get = [&](const std::string& k) -> std::optional<std::string> {
            auto it = vars.find(k);
            return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        EXPECT_EQ(get("current_file_path"), "/w/a.cpp") << c.name;
        EXPECT_EQ(get("cursor_line"), c.line) << c.name;
        EXPECT_EQ(get("cursor_line_content"), c.line_content) << c.name;
        EXPECT_EQ(get("system_type"), "macos");
    }
}

TEST(CommonVariables, TerminalsAutoModeAndInitCommand) {
    agent_v3::PromptPlanContext plan;
    auto agent = std::make_shared<chat::AgentContext>();
    agent->terminal_info.emplace().default_shell_type = "bash";
    // Present but empty, which yields a count of 0 and the explanatory text checked below.
    agent->terminal_info->available_terminals = std::vector<protocol::TerminalInfoItem>();
    plan.agent_context = agent;
    auto model = std::make_shared<model::CustomModel>();
    model->display_model_name = "Shown";
    // The plan holds a pointer to the same model, so the change made further down reaches the
    // second fill without setting it again.
    plan.model_info = model;
    plan.user_query = {UserQueryPart{"text", "run `command:init` please", "", 0, 0}};
    auto vars = fill_common_prompt_variables(plan).variables;
    EXPECT_EQ(vars["has_terminal_info"], "true");
    EXPECT_EQ(vars["max_terminals_count"], "5");
    EXPECT_EQ(vars["available_terminals_count"], "0");
    EXPECT_EQ(vars["available_terminals"],
              "<available_terminal>\nNo available terminals. Running command will automatically create a new "
              "terminal.\n</available_terminal>");
    EXPECT_EQ(vars["terminal_shell_type"], "bash");
    EXPECT_EQ(vars["powered_by"], "Shown");
    EXPECT_EQ(vars["is_init_command"], "true");
    // Uses contains because indexing a map would insert the missing key and hide its absence.
    EXPECT_FALSE(vars.contains("is_auto_mode"));

    // With automatic selection the model's display name is withheld, although it is still set on
    // the model.
    model->persist_meta.emplace().smart_selection.emplace().strategy = model::SmartSelectionStrategy::automatic;
    vars = fill_common_prompt_variables(plan).variables;
    // This flag is written as "1", unlike the "true" used by the other flags here, so a template
    // comparing its text has to expect that.
    EXPECT_EQ(vars["is_auto_mode"], "1");
    EXPECT_FALSE(vars.contains("powered_by"));
}

}  // namespace
}  // namespace corvo::agent_process_v3
