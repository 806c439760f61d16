// The plan prompt: its template variables, the choice between remote and local templates, the
// section sets and tool texts of the render service, the plan feature switches, the plan context
// of a task run and the plan step's chat memory switch.
#include "domain/agent/agent_provider.hpp"
#include "fake_chat_context.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "telemetry/support.hpp"

#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/memory/chat_memory/chat_memory_gates.hpp"
#include "domain/plan/plan_context.hpp"
#include "domain/plan/plan_features.hpp"
#include "domain/plan/prompt_render/plan_prompt_render_service.hpp"
#include "domain/plan/prompt_render/plan_prompt_variables.hpp"
#include "domain/plan/prompt_render/render_prompt_v2.hpp"
#include "domain/plan/prompt_render/system_prompt.hpp"
#include "domain/plan/prompt_render/render_sources.hpp"
#include "domain/memory/memory_facade.hpp"
#include "domain/records/agent/custom_agent_records.hpp"
#include "domain/rules/rule_service.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "domain/web_search/search_service.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "infrastructure/util/string_store.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/runtime.hpp"
#include "../support/run_coroutine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>

namespace corvo::plan::prompt_render {
namespace {

using agent_v3::AgentType;
using telemetry_test::ScopedEnv;

using corvo::test_support::run;

// Tells a variable that is absent from one that is present with empty text, a difference the tests
// below depend on.
std::optional<std::string> var(const PlanPromptVariables& filled, const std::string& name) {
    auto it = filled.variables.find(name);
    if (it == filled.variables.end()) return std::nullopt;
    return it->second;
}

TEST(PlanPromptVariables, ADefaultContextGivesTheAlwaysPresentTexts) {
    // With the edition unset, is_use_npmmirror comes out false. The next test sets it to "other"
    // and expects true for the same default user.
    ScopedEnv edition("KESTO_PRODUCT_PROVIDER", std::nullopt);
    PlanPromptContext context;
    context.user_message_text = "fix the bug";
    context.image_parts.push_back(chat::ImagePart{"img-1"});
    const auto filled = fill_plan_prompt_variables(context, chat::AgentContext{}, AgentType::builder);

    const std::pair<const char*, const char*> expected[] = {
        {"agent_name", "Builder"},       {"enable_parallel_tool_calling", "false"},
        {"tool_list", ""},               {"available_tool_names", ""},
        {"is_use_npmmirror", "false"},   {"system_type", "linux"},
        {"locale", "en-US"},             {"agent_type", "builder"},
        {"is_in_plan_v2", "true"},       {"finish_tool_name", "finish"},
        {"response_can_be_text", "false"}, {"native_function_call", "false"},
        {"user_message_simplify", "false"}, {"use_session_context", "false"},
        {"disable_prompt_selected_code", "false"}, {"environment_context", ""},
        {"has_prd_documents", "false"},  {"is_vond_mode", "false"},
        {"is_workspace_folder_changed", "false"}, {"is_worktree", "false"}};
    // Each value is compared as text, since switches reach the templates as the words true and
    // false.
    for (const auto& [name, value] : expected) EXPECT_EQ(var(filled, name), std::optional<std::string>(value)) << name;
    for (const char* absent : {"workspace_folder", "global_rule", "project_memento", "left_turns", "is_in_chat_mode",
                               "enable_todo_list", "plan_mode_triggered", "language", "language_settings",
                               "mcp_server_list", "has_terminal_info", "memory_info"})
        EXPECT_FALSE(var(filled, absent)) << absent;
    EXPECT_TRUE(var(filled, "text_to_image_url")->ends_with("/api/ide/v1/text_to_image"));
    // The variable is expected only when the default text has content, so the check holds on
    // either outcome.
    EXPECT_EQ(var(filled, "blacklist_commands"), default_blacklist_commands_text().empty()
                                                     ? std::nullopt
                                                     : std::optional<std::string>(default_blacklist_commands_text()));
    // Guards the spelling of the switches: a flag written as a number would show up here whatever
    // its name.
    for (const auto& [name, value] : filled.variables) EXPECT_FALSE(value == "1" || value == "0") << name;

    // The typed text comes first and the images follow it.
    ASSERT_EQ(filled.user_content.size(), 2u);
    EXPECT_EQ(*std::get<chat::TextPart>(filled.user_content[0]).text_content, "fix the bug");
    EXPECT_EQ(std::get<chat::ImagePart>(filled.user_content[1]).image_id, "img-1");
    // The raw names are a fixed list and no sign of presence: memory_info and global_rule are
    // named here although neither variable exists in this context.
    EXPECT_EQ(filled.raw_variable_names, (std::vector<std::string>{"memory_info", "global_rule", "workspace_rule"}));
    EXPECT_EQ(filled.scene, PromptTemplateScene::PlanV2);
}

TEST(PlanPromptVariables, ConditionalVariablesFollowTheirFlags) {
    ScopedEnv edition("KESTO_PRODUCT_PROVIDER", "other");
    // One row changes a default pair of contexts through set and then names what must follow. The
    // entries in present are compared exactly and those in absent must not exist at all; variables
    // in neither list are not looked at.
    struct Case {
        const char* name;
        std::function<void(PlanPromptContext&, chat::AgentContext&)> set;
        std::map<std::string, std::string> present;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {"rules without workspace folders keep only the global rule",
         [](auto& c, auto&) { c.rules = std::make_pair(std::string("ws rule"), std::string("global rule")); },
         {{"global_rule", "global rule"}},
         {"workspace_folder", "workspace_folders", "workspace_rule"}},
        {"workspace folders with rules",
         [](auto& c, auto&) {
             // The first folder alone becomes workspace_folder and the whole list is joined with
             // newlines. The workspace rule is present here even with no text, because folders
             // exist, while the row above drops it for want of folders.
             c.workspace_folders = {"/w/a", "/w/b"};
             c.rules = std::make_pair(std::string(), std::string("g"));
         },
         {{"workspace_folder", "/w/a"}, {"workspace_folders", "/w/a\n/w/b"}, {"workspace_rule", ""}, {"global_rule", "g"}},
         {}},
        {"a memento of origin length 0 gives none of its variables",
         [](auto& c, auto&) {
             // The text and the cut length are set but the origin length stays 0, and that length
             // decides for all four variables.
             c.project_memento = "text";
             c.project_memento_cut_length = 4;
         },
         {},
         {"project_memento", "project_memento_cut_length", "project_memento_origin_length", "project_memento_cut"}},
        {"a cut memento",
         [](auto& c, auto&) {
             c.project_memento = "m";
             c.project_memento_origin_length = 2500;
             c.project_memento_cut_length = 2000;
             c.project_memento_cut = true;
         },
         {{"project_memento", "m"}, {"project_memento_cut_length", "2000"}, {"project_memento_origin_length", "2500"},
          {"project_memento_cut", "true"}},
         {}},
        {"a decoupled turn drops the four model switches",
         [](auto& c, auto&) {
             // native_function_call is switched on to show that decoupling removes the variable
             // and does not merely report false.
             c.decoupled = true;
             c.native_function_call = true;
         },
         {},
         {"enable_parallel_tool_calling", "native_function_call", "user_message_simplify", "use_session_context"}},
        {"one MCP text alone is not enough",
         [](auto& c, auto&) { c.mcp_server_list = "servers"; }, {}, {"mcp_server_list", "mcp_server_name_list"}},
        {"both MCP texts",
         [](auto& c, auto&) {
             // The list and the names are given together or not at all; the row above sets one and
             // gets neither.
             c.mcp_server_list = "servers";
             c.mcp_server_name_list = "a,b";
         },
         {{"mcp_server_list", "servers"}, {"mcp_server_name_list", "a,b"}},
         {}},
        {"plan mode false is absent", [](auto& c, auto&) { c.plan_mode_triggered = false; }, {}, {"plan_mode_triggered"}},
        {"plan mode true", [](auto& c, auto&) { c.plan_mode_triggered = true; }, {{"plan_mode_triggered", "true"}}, {}},
        {"todo flags need the todo list",
         [](auto& c, auto&) {
             // enable_todo_list is left off, so the two flags set here must not reach the
             // template.
             c.empty_todo_list = true;
             c.is_user_clear_todo_list = true;
         },
         {},
         {"enable_todo_list", "empty_todo_list", "is_user_clear_todo_list"}},
        {"todo flags with the todo list",
         [](auto& c, auto&) {
             // Flags of this group that are false are left out and not written as "false", as the
             // two absent names show.
             c.enable_todo_list = true;
             c.empty_todo_list = true;
         },
         {{"enable_todo_list", "true"}, {"empty_todo_list", "true"}},
         {"is_user_clear_todo_list", "is_not_updated_todo_list_recently"}},
        {"an internal user never uses the mirror",
         [](auto&, auto& a) { a.user_info.is_internal = true; }, {{"is_use_npmmirror", "false"}}, {}},
        {"an outside user of another edition does", [](auto&, auto&) {}, {{"is_use_npmmirror", "true"}}, {}},
        {"a chat agent", [](auto& c, auto&) { c.agent_type = AgentType::chat; },
         {{"is_in_chat_mode", "true"}, {"agent_type", "chat"}}, {}},
        {"language settings and the request's language",
         [](auto& c, auto& a) {
             // The settings feed variables of the same name, but only for known keys, so "other"
             // is dropped. The variable language_settings holds the language of the request and
             // not this map.
             c.language_settings = {{"language", "German"}, {"comment_style", "English"}, {"other", "x"}};
             a.language = "de";
         },
         {{"language", "German"}, {"comment_style", "English"}, {"language_settings", "de"}},
         {"other"}},
        {"terminals need the run_command tool",
         [](auto& c, auto& a) {
             // The tool names arrive as finished text, and the terminal variables depend on
             // whether run_command is in it.
             c.available_tool_names = "  - read_file";
             a.terminal_info = protocol::TerminalInfo{};
         },
         {},
         {"has_terminal_info"}},
        {"terminals with the run_command tool",
         [](auto& c, auto& a) {
             // The terminal record lists no terminals, so the available count is 0; the maximum of
             // 5 does not come from this row's input.
             c.available_tool_names = "  - read_file\n  - run_command";
             protocol::TerminalInfo info;
             info.default_shell_type = "bash";
             a.terminal_info = info;
         },
         {{"has_terminal_info", "true"}, {"terminal_shell_type", "bash"}, {"available_terminals_count", "0"},
          {"max_terminals_count", "5"}},
         {}},
        {"a product document among the attached files",
         [](auto& c, auto&) {
             // Both the documents folder and the .md ending are needed. The next row keeps the
             // folder, changes the ending and gets false.
             context::FileVariable file;
             file.file_path = "/w/.vemo/documents/prd.md";
             c.render_context.hash_files.push_back(file);
         },
         {{"has_prd_documents", "true"}}, {}},
        {"a document folder file that is not markdown",
         [](auto& c, auto&) {
             context::FileVariable file;
             file.file_path = "/w/.vemo/documents/prd.txt";
             c.render_context.hash_files.push_back(file);
         },
         {{"has_prd_documents", "false"}}, {}},
        {"left turns and flags that only appear when set",
         [](auto& c, auto&) {
             // None of these appears in a default context, so their presence here comes from the
             // assignments alone.
             c.left_turns = 12;
             c.refresh_project_memento_mode = true;
             c.shallow_memento_enabled = true;
             c.init_env_enabled = true;
             c.enable_multi_agent_reader = true;
         },
         {{"left_turns", "12"}, {"refresh_project_memento_mode", "true"}, {"shallow_memento_enabled", "true"},
          {"init_env_enabled", "true"}, {"enable_multi_agent_reader", "true"}},
         {}},
    };
    for (const auto& c : cases) {
        // Both contexts are new for each row, so no row can see what an earlier one set.
        PlanPromptContext context;
        chat::AgentContext agent_context;
        c.set(context, agent_context);
        // The type argument stays builder for every row. The chat row still expects "chat", so
        // agent_type and is_in_chat_mode are taken from the context and not from this argument.
        const auto filled = fill_plan_prompt_variables(context, agent_context, AgentType::builder);
        for (const auto& [name, value] : c.present)
            EXPECT_EQ(var(filled, name), std::optional<std::string>(value)) << c.name << ": " << name;
        for (const auto& name : c.absent) EXPECT_FALSE(var(filled, name)) << c.name << ": " << name;
    }
}

TEST(PlanPromptVariables, SceneFollowsTheAgentType) {
    // The numbers are the keys under which remote templates are stored by scene, so they must not
    // shift. Only the first five types have a scene of their own; the other five share scene 1.
    const std::pair<AgentType, std::uint8_t> cases[] = {
        {AgentType::reader, 8},        {AgentType::ui_builder, 9},  {AgentType::ui_builder_requirement, 10},
        {AgentType::ui_builder_project_preparation, 11}, {AgentType::ui_builder_coding, 12},
        {AgentType::custom, 1},        {AgentType::builder, 1},     {AgentType::chat, 1},
        {AgentType::ui_builder_dev, 1}, {AgentType::dsl_agent, 1}};
    for (const auto& [type, code] : cases)
        EXPECT_EQ(static_cast<std::uint8_t>(plan_prompt_scene(type)), code) << agent_v3::agent_type_as_str(type);
}

// ---- templates ----

struct Templates {
    // A model manager filled by hand, plus requests that look things up in it. put and request
    // must build the same key, which covers the context, the function, the configuration name, the
    // model name and the preset flag.
    chat::AgentContext context;
    model::SharedModelManager manager;

    void put(std::string config, std::string model_name, bool preset, std::uint8_t scene,
             model::PromptTemplateMap templates) {
        // try_write does not wait for the lock. A failed ASSERT in a helper leaves only the
        // helper, so the test would go on without the template and fail at its own checks. The
        // lock is released on return, before any render needs the manager.
        auto locked = manager.try_write();
        ASSERT_TRUE(locked);
        (*locked)->maps.prompt_template_sets[model::model_prompt_config_key(
            context, model::RawChatFunction::builder, std::move(config), std::move(model_name), preset)][scene] =
            std::move(templates);
    }

    // The model name is derived from the configuration name, so a template meant for "own" must be
    // stored under "own-model". The context and the builder function match those used by put.
    PlanTemplateRequest request(std::string config, bool preset, AgentType type = AgentType::builder) const {
        PlanTemplateRequest r;
        r.agent_context = context;
        r.model.config_name = config;
        r.model.model_name = config + "-model";
        r.model.is_preset = preset;
        r.function = model::RawChatFunction::builder;
        r.agent_type = type;
        return r;
    }
};

constexpr auto final_input = prompt::PromptTemplatePart::FinalInput;
// The template maps are keyed by the number of the part, so the enum values are converted once
// here.
constexpr std::uint8_t final_code = static_cast<std::uint8_t>(prompt::PromptTemplatePart::FinalInput);
constexpr std::uint8_t base_code = static_cast<std::uint8_t>(prompt::PromptTemplatePart::BasePrompt);

TEST(RenderPromptV2, RemoteTemplatesWinAndNeverFallBackForAMissingKind) {
    Templates t;
    // The placeholder shows that a remote template is rendered with the ordinary variables;
    // Builder is the name a default context gives.
    t.put("own", "own-model", true, 1, {{final_code, "remote final for {{ agent_name }}"}});
    // This set exists but holds only the base part. Asking it for the final input is an error,
    // because the local templates replace a whole set and not a single missing part.
    t.put("partial", "partial-model", true, 1, {{base_code, "base"}});
    // A set without any part counts as no remote set, unlike the partial one above.
    t.put("empty", "empty-model", true, 1, {});

    auto own = run(render_prompt_v2(&t.manager, t.request("own", true), final_input));
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, "remote final for Builder");

    auto partial = run(render_prompt_v2(&t.manager, t.request("partial", true), final_input));
    ASSERT_FALSE(partial);
    EXPECT_EQ(task::display_text(partial.error()), "[task] system error: template FinalInput not found");

    auto empty = run(render_prompt_v2(&t.manager, t.request("empty", true), final_input));
    ASSERT_TRUE(empty);
    // A null manager can only give the local template, so equality proves that the empty set fell
    // back to it. The check that follows rules out two equal but empty texts.
    EXPECT_EQ(*empty, run(render_prompt_v2(nullptr, t.request("empty", true), final_input)).value());
    EXPECT_FALSE(empty->empty());
}

TEST(RenderPromptV2, OnlyAUserConfiguredModelTakesThePlaceholderTemplates) {
    Templates t;
    // Stored as not preset, the same flag that a user's own model carries. No set exists for
    // "mine", so the first request reaches this one.
    t.put(std::string(prompt_placeholder_config_name), std::string(prompt_placeholder_model_name), false, 1,
          {{final_code, "placeholder final"}});
    auto user_model = run(render_prompt_v2(&t.manager, t.request("mine", false), final_input));
    ASSERT_TRUE(user_model);
    EXPECT_EQ(*user_model, "placeholder final");
    auto preset = run(render_prompt_v2(&t.manager, t.request("mine", true), final_input));
    ASSERT_TRUE(preset);
    // The preset request differs only in its flag and must end at the local template.
    EXPECT_NE(*preset, "placeholder final");
}

TEST(RenderPromptV2, AReaderHasNoLocalFinalInput) {
    Templates t;
    // The manager holds no templates, so the reader scene has only the local ones to turn to, and
    // these have no final input. The result is an error and not an empty text.
    auto reader = run(render_final_input(&t.manager, t.request("x", true, AgentType::reader)));
    ASSERT_FALSE(reader);
    EXPECT_EQ(task::display_text(reader.error()), "[task] system error: template FinalInput not found");
}

TEST(RenderPromptV2, FinalInputIsTrimmedAndABlankOneIsNone) {
    Templates t;
    // Text made only of white space becomes nullopt, so a caller can leave out the message
    // entirely; the padded one loses its outer white space.
    t.put("blank", "blank-model", true, 1, {{final_code, "  \n\t \n"}});
    t.put("padded", "padded-model", true, 1, {{final_code, "\n  done  \n"}});
    EXPECT_EQ(run(render_final_input(&t.manager, t.request("blank", true))).value(), std::nullopt);
    EXPECT_EQ(run(render_final_input(&t.manager, t.request("padded", true))).value(), std::optional<std::string>("done"));
}

TEST(RenderPromptV2, HintFlagsAreAddedAsTexts) {
    Templates t;
    // The "is defined" tests tell a flag that is absent from one that is present as "false". An
    // unset flag leaves its place empty, so three unset flags give just the two semicolons.
    t.put("flags", "flags-model", true, 1,
          {{final_code,
            "{% if should_condense_shallow_memento is defined %}c={{ should_condense_shallow_memento }}{% endif %};"
            "{% if render_shallow_memento_hint is defined %}h={{ render_shallow_memento_hint }}{% endif %};"
            "{% if diagnostic_mode_activated is defined %}d={{ diagnostic_mode_activated }}{% endif %}"}});
    auto none = t.request("flags", true);
    EXPECT_EQ(run(render_prompt_v2(&t.manager, none, final_input)).value(), ";;");
    auto all = t.request("flags", true);
    // The three hints come from two places: condense is a field of the request, the other two
    // belong to the prompt context inside it.
    all.condense = true;
    all.context.shallow_memento_enabled = true;
    all.context.diagnostic_mode_activated = true;
    EXPECT_EQ(run(render_prompt_v2(&t.manager, all, final_input)).value(), "c=true;h=true;d=true");
    // A variable nobody defined fails the render, with its name in the error, and does not turn
    // into empty text.
    t.put("broken", "broken-model", true, 1, {{final_code, "{{ no_such_variable }}"}});
    auto failed = run(render_prompt_v2(&t.manager, t.request("broken", true), final_input));
    ASSERT_FALSE(failed);
    EXPECT_NE(task::display_text(failed.error()).find("no_such_variable"), std::string::npos);
}

// ---- the render service ----

TEST(PlanPromptRenderService, OnlyTheFourSectionSetsRenderWithoutACustomConfiguration) {
    // Pins the order in which the sections are printed, which the refusal message repeats further
    // down.
    EXPECT_EQ(debug_form(system_sections()),
              "PromptSectionRenderOptions { system: true, relevant_contexts: false, user_input: false, history: false, "
              "response: false, final_input: false, rules: false, session_context: true }");
    // The simplified turn moves response and rules from the user part to the system part, so the
    // two simplified sets must differ in both.
    EXPECT_TRUE(simplified_system_sections().response && simplified_system_sections().rules);
    EXPECT_FALSE(simplified_user_sections().response || simplified_user_sections().rules);
    EXPECT_TRUE(user_sections().response && !user_sections().system);

    // The flags are positional, in the order that debug_form prints: only the third, user_input,
    // is on. That matches none of the four known sets.
    prompt::PromptSectionRenderOptions only_user{false, false, true, false, false, false, false, false};
    RenderWithOptionsRequest request;
    request.options = only_user;
    auto refused = run(render_with_options(nullptr, request));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "[PlanPromptRenderServiceImpl] wrong render options " + debug_form(only_user));

    // The same options pass once the request says its configuration is custom, so the refusal
    // above depended only on that flag.
    request.custom_render_config = true;
    EXPECT_TRUE(run(render_with_options(nullptr, request)));
}

TEST(PlanPromptRenderService, TheSystemPartNamesItsBlocksInOrder) {
    RenderWithOptionsRequest request;
    request.options = system_sections();
    // The folder is there for the check on render_input below, since workspace_folder is absent
    // without one.
    request.context.workspace_folders = {"/w"};
    auto system = run(render_with_options(nullptr, request));
    ASSERT_TRUE(system) << system.error();
    ASSERT_FALSE(system->system_blocks.empty());
    // Ids are numbered by position from 0, so the third block is init_system_block_2.
    for (std::size_t i = 0; i < system->system_blocks.size(); ++i)
        EXPECT_EQ(system->system_blocks[i].id, "init_system_block_" + std::to_string(i));
    EXPECT_TRUE(system->render_input.as_object().at("variables").as_object().contains("workspace_folder"));

    // The other sets keep the renderer's names; both carry the response section.
    for (const auto& options : {simplified_system_sections(), user_sections()}) {
        // Only the options change between renders; the context with its folder is kept.
        request.options = options;
        auto other = run(render_with_options(nullptr, request));
        ASSERT_TRUE(other) << debug_form(options) << ": " << other.error();
        // The numbered ids belong to the plain system set alone, so the prefix must not turn up in
        // the other two.
        for (const auto& block : other->system_blocks) EXPECT_FALSE(block.id.starts_with("init_system_block_"));
    }
}

TEST(PlanPromptRenderService, ToolTexts) {
    std::vector<PromptTool> tools = {{"read_file", "Reads a file.", boost::json::parse(R"({"type":"object"})")},
                                     {"run_command", "Runs \"it\".", boost::json::parse("{}")}};
    const auto texts = format_tool_for_prompt(tools);
    // The comparison is exact: the keys stand in the order description, name, params, quotes in a
    // description are escaped, and a blank line separates the tools.
    EXPECT_EQ(texts.tool_list,
              "<tool>\n{\"description\":\"Reads a file.\",\"name\":\"read_file\",\"params\":{\"type\":\"object\"}}\n"
              "</tool>\n\n<tool>\n{\"description\":\"Runs \\\"it\\\".\",\"name\":\"run_command\",\"params\":{}}\n</tool>");
    EXPECT_EQ(texts.available_tool_names, "  - read_file\n  - run_command");
    const auto none = format_tool_for_prompt({});
    EXPECT_TRUE(none.tool_list.empty() && none.available_tool_names.empty());
    // This builder takes finished descriptions, so it adds no tool tags and joins them as they
    // are. The name list has the same form as above.
    const auto described = build_tool_texts({{"a", "A does."}, {"b", "B does."}});
    EXPECT_EQ(described.tool_list, "A does.\n\nB does.");
    EXPECT_EQ(described.available_tool_names, "  - a\n  - b");
}

TEST(PlanPromptRenderService, ResponseSchemaRendersInTwoPasses) {
    const auto& schema = default_response_schema();
    ASSERT_FALSE(schema.empty());
    // The default schema has to be valid JSON before any placeholder is filled in.
    EXPECT_TRUE(boost::json::parse(schema).is_object());
    // The fields are positional: the finish tool's name, the agent, the language and the tools
    // that must not run together. The checks below look for the first and the last of these in the
    // text.
    ResponseSchemaInputs inputs{"finish", "Builder", "English", {"run_command", "write_to_file"}};
    auto rendered = render_response_schema(schema, inputs);
    ASSERT_TRUE(rendered) << rendered.error();
    // The tool list is joined with a comma and a space and stands inside a sentence of the schema.
    EXPECT_NE(rendered->find("Never call run_command, write_to_file together"), std::string::npos) << *rendered;
    EXPECT_NE(rendered->find("call finish instead"), std::string::npos);
    // No opening braces may be left, so a placeholder that the first pass did not resolve would be
    // caught here.
    EXPECT_EQ(rendered->find("{{"), std::string::npos);

    // The order is fixed as well as the number, since the names are joined into the schema in this
    // order. The SystemPrompt tests search for neighbouring names in that text.
    EXPECT_EQ(not_allowed_concurrently_tools().size(), 9u);
    EXPECT_EQ(not_allowed_concurrently_tools().front(), "run_command");
    EXPECT_EQ(not_allowed_concurrently_tools().back(), "NotifyUser");
    // An unknown placeholder is an error, so a misspelt name in a schema cannot pass unnoticed.
    EXPECT_FALSE(render_response_schema("{{ missing }}", inputs));
}

TEST(PlanPromptRenderService, AgentTypesKeyRemoteConfigurationsByModelFunction) {
    using F = model::RawChatFunction;
    // The last three rows have no function of their own and use the builder's, so they share its
    // remote configurations.
    const std::pair<AgentType, F> cases[] = {
        {AgentType::chat, F::chat},           {AgentType::ui_builder_dev, F::ui_builder_v2},
        {AgentType::search, F::vond_coder},   {AgentType::custom_v3, F::builder_v3},
        {AgentType::chat_v3, F::chat_v3},     {AgentType::vond_builder_web_development, F::vond_builder},
        {AgentType::refactor_planner, F::refactor}, {AgentType::code_review_summary, F::code_review_summary},
        {AgentType::reader, F::builder},      {AgentType::dsl_agent, F::builder},
        {AgentType::vond_builder_project_preparation, F::builder}};
    for (const auto& [type, function] : cases)
        EXPECT_EQ(model_function_for_agent(type), function) << agent_v3::agent_type_as_str(type);
}

}  // namespace
}  // namespace corvo::plan::prompt_render

// ---- plan context and switches ----

namespace corvo::plan {
namespace {

using telemetry_test::ScopedEnv;
using prompt_render::run;

model::CustomModel named_model(std::string config, bool preset) {
    model::CustomModel m;
    m.config_name = std::move(config);
    // The name is built from the member, because the parameter has already been moved from.
    m.model_name = m.config_name + "-model";
    m.is_preset = preset;
    return m;
}

// A manager holding model flags, and an entity shared by the plans made here. Changing the entity
// after a plan is built therefore changes what the switches see.
struct Switches {
    model::SharedModelManager manager;
    std::shared_ptr<test::FakeChatContext> entity = std::make_shared<test::FakeChatContext>();

    // The key uses a default agent context and the builder function, the same context that plan()
    // gives, so a stored record is found by configuration name and preset flag.
    void put(const std::string& config, bool preset, model::ConfigExtraConfig record) {
        auto locked = manager.try_write();
        ASSERT_TRUE(locked);
        (*locked)->maps.model_flags[model::model_config_key(chat::AgentContext{}, model::RawChatFunction::builder,
                                                             config, preset)] = std::move(record);
    }
    PlanContext plan(model::CustomModel model) const {
        PlanContext p;
        p.chat_context_entity = entity;
        p.agent_context = std::make_shared<const chat::AgentContext>();
        p.current_model_info = std::make_shared<const model::CustomModel>(std::move(model));
        return p;
    }
};

// Four switches are on, so a false result in the tests below means that the record was not used,
// or was overruled.
model::ConfigExtraConfig all_on() {
    model::ConfigExtraConfig s;
    s.parallel_tool_calling = true;
    s.native_keep_finish_tool = true;
    s.enable_force_explanation = true;
    s.enable_invalid_json_hint = true;
    return s;
}

TEST(PlanFeatures, ForcingVariablesOnlyTurnSwitchesOn) {
    Switches s;
    // No record is stored for this model, so only the variables can turn a switch on.
    const auto plan = s.plan(named_model("none", true));
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    // An empty value, "0", "f" and "FALSE" count as off, and "1" and "yes" as on. An off value
    // here only leaves the switch at its default.
    const Case cases[] = {{std::nullopt, false}, {"", false}, {"0", false}, {"f", false}, {"FALSE", false},
                          {"1", true},           {"yes", true}};
    for (const auto& c : cases) {
        ScopedEnv parallel("VEMO_FORCE_PARALLEL_TOOL_CALLING", c.value);
        ScopedEnv keep("VEMO_FORCE_NATIVE_KEEP_FINISH_TOOL", c.value);
        EXPECT_EQ(run(is_parallel_tool_calling_enabled(s.manager, plan, false)), c.on) << c.value.value_or("<unset>");
        EXPECT_EQ(run(is_native_keep_finish_tool_enabled(s.manager, plan)), c.on) << c.value.value_or("<unset>");
        // With the last argument true, parallel calls stay off even in the rows where the variable
        // forces them on.
        EXPECT_FALSE(run(is_parallel_tool_calling_enabled(s.manager, plan, true)));
    }
}

TEST(PlanFeatures, ModelConfigurationDecidesWithThePlaceholderForUserModels) {
    // Both variables are held unset, because a forced switch would hide what the configuration
    // decides.
    ScopedEnv parallel("VEMO_FORCE_PARALLEL_TOOL_CALLING", std::nullopt);
    ScopedEnv keep("VEMO_FORCE_NATIVE_KEEP_FINISH_TOOL", std::nullopt);
    Switches s;
    s.put("preset-cfg", true, all_on());
    // The placeholder record is stored as not preset, so it can answer only for models the user
    // configured.
    s.put(std::string(model::placeholder_config_name), false, all_on());

    const auto preset = s.plan(named_model("preset-cfg", true));
    EXPECT_TRUE(run(is_parallel_tool_calling_enabled(s.manager, preset, false)));
    EXPECT_TRUE(run(is_native_keep_finish_tool_enabled(s.manager, preset)));
    EXPECT_TRUE(run(is_force_explanation_enabled(s.manager, preset)));
    EXPECT_TRUE(run(is_invalid_json_hint_enabled(s.manager, preset)));

    // A preset model without a record of its own does not take the placeholder, although that has
    // all four switches on.
    const auto other_preset = s.plan(named_model("other", true));
    EXPECT_FALSE(run(is_parallel_tool_calling_enabled(s.manager, other_preset, false)));
    EXPECT_FALSE(run(is_invalid_json_hint_enabled(s.manager, other_preset)));

    const auto user_model = s.plan(named_model("mine", false));
    EXPECT_TRUE(run(is_parallel_tool_calling_enabled(s.manager, user_model, false)));
    EXPECT_TRUE(run(is_native_keep_finish_tool_enabled(s.manager, user_model)));
    // The placeholder record does have this switch on, so false shows that force explanation does
    // not look there, while the two switches above do.
    EXPECT_FALSE(run(is_force_explanation_enabled(s.manager, user_model)));
}

TEST(PlanFeatures, TheEntitysCurrentModelSettingBeatsTheConfiguration) {
    ScopedEnv parallel("VEMO_FORCE_PARALLEL_TOOL_CALLING", std::nullopt);
    Switches s;
    s.put("preset-cfg", true, all_on());
    auto current = named_model("preset-cfg", true);
    current.extra_config.emplace();
    // The stored record says true and the entity's model says false. An explicit false must win,
    // so the value has to be told apart from one that was never set.
    current.extra_config->parallel_tool_calling = false;
    s.entity->model_info = std::make_shared<model::CustomModel>(current);
    EXPECT_FALSE(run(is_parallel_tool_calling_enabled(s.manager, s.plan(named_model("preset-cfg", true)), false)));
}

TEST(PlanFeatures, ChatMemoryUpgradeIsAllowedForChatKinds0To2And4) {
    // Runs past the last allowed kind, so the gap at 3 and the kinds from 5 to 7 are checked as
    // refused.
    for (int kind = 0; kind < 8; ++kind)
        EXPECT_EQ(chat_memory_upgrade_allowed(static_cast<std::uint8_t>(kind)),
                  kind == 0 || kind == 1 || kind == 2 || kind == 4)
            << kind;
}

// An entity holding a task input.
class InputEntity final : public testing::ChatContextEntityFake {
public:
    // A null input stands for an entity that runs no task; the last part of the test resets it to
    // reach that case.
    std::shared_ptr<agent_v3::GenTaskContext> input;
    chat::SharedCustomModel model = std::make_shared<model::CustomModel>();
    bool decoupled = false;
    std::shared_ptr<agent_v3::GenTaskContext> gen_task_context() const override { return input; }
    chat::SharedCustomModel get_model_info() const override { return model; }
    chat::SharedCustomModel current_model_info() const override { return model; }
    bool is_model_decoupling_enabled() const override { return decoupled; }
};

TEST(NewPlanContext, CopiesTheTaskInputAndSharesItsObjects) {
    auto entity = std::make_shared<InputEntity>();
    entity->input = std::make_shared<agent_v3::GenTaskContext>();
    // A reference into the entity's input, so the assignments below change what new_plan_context
    // reads. It must not be used after the reset near the end.
    auto& input = *entity->input;
    input.message_id = "m1";
    input.chat_session_id = "s1";
    input.user_message_id = "u1";
    input.history_message_ids = {"h1", "h2"};
    input.user_query = std::vector<chat::StandardChatMessagePart>{chat::TextPart{base::SharedValue<std::string>("hi")}};
    input.resume_request = agent_v3::ResumeAgentTaskRequest{"server-task"};
    input.agent_context.project_id = "p1";
    input.model_info = named_model("cfg", true);
    input.server_history_cache_limit = 40;
    input.is_in_plan_mode = true;

    auto plan = new_plan_context("t1", entity);
    EXPECT_EQ(plan.task_id, "t1");
    EXPECT_EQ(plan.message_id, "m1");
    EXPECT_EQ(plan.chat_session_id, "s1");
    EXPECT_EQ(plan.user_message_id, "u1");
    EXPECT_EQ(plan.history_message_ids, (std::vector<std::string>{"h1", "h2"}));
    ASSERT_EQ(plan.user_query.size(), 1u);
    ASSERT_TRUE(plan.resume_request);
    EXPECT_EQ(plan.resume_request->server_task_id, "server-task");
    EXPECT_EQ(plan.agent().project_id, std::optional<std::string>("p1"));
    // Comparing addresses shows that the plan points at the input's own agent context and makes no
    // copy. The next line checks the same for the model information.
    EXPECT_EQ(plan.agent_context.get(), &input.agent_context);
    EXPECT_EQ(plan.current_model_info.get(), &input.model_info);
    EXPECT_EQ(plan.server_history_cache_limit, 40u);
    EXPECT_TRUE(plan.is_in_plan_mode);
    EXPECT_FALSE(plan.own_model_info);
    // The entity's model sets no turn limit, so the default of 35 applies.
    EXPECT_EQ(plan.max_turns, 35u);

    auto limited = std::make_shared<model::CustomModel>();
    // The model's own limit replaces the default. Decoupling then sets the result to 0 although
    // the same model still says 7.
    limited->max_turn = 7;
    entity->model = limited;
    EXPECT_EQ(new_plan_context("t1", entity).max_turns, 7u);
    entity->decoupled = true;
    EXPECT_EQ(new_plan_context("t1", entity).max_turns, 0u);

    // Without an input the plan still carries the task id and the entity, and the copied fields
    // keep their defaults.
    entity->input.reset();
    auto bare = new_plan_context("t2", entity);
    EXPECT_EQ(bare.task_id, "t2");
    EXPECT_TRUE(bare.chat_session_id.empty());
    EXPECT_EQ(bare.chat_context_entity, entity);
}

}  // namespace
}  // namespace corvo::plan

// ---- the plan step's chat memory switch ----

namespace corvo::memory {
namespace {

using plan::prompt_render::run;

TEST(ChatMemorySwitch, UserSettingUpgradeAndDynamicConfiguration) {
    struct Case {
        const char* name;
        // No value means that the user has no configuration, which the last two rows treat like a
        // setting that is on.
        std::optional<ChatMemorySettings> user;
        bool model_upgrades;
        bool upgrade_allowed;
        // absent: the read fails; otherwise the section (or none)
        std::optional<std::optional<bool>> dynamic;
        bool result;
        bool dynamic_read;
    };
    // Passed as a value, this empty inner optional fills the outer one and means a successful read
    // without the section. Writing nullopt in the table would empty the outer one and mean a
    // failed read.
    const std::optional<bool> no_section;
    // Two steps decide. A user setting that is off ends the matter without a read, unless the
    // model upgrades and the chat kind allows it. After that the dynamic configuration is read,
    // and only an explicit false turns memory off; a failed read or a missing section leaves it
    // on.
    const Case cases[] = {
        {"user off", ChatMemorySettings{false, true, true}, false, true, std::optional<bool>(true), false, false},
        {"user unavailable", ChatMemorySettings{true, false, true}, false, true, std::optional<bool>(true), false, false},
        {"user off, model upgrades but the chat kind forbids", ChatMemorySettings{false, true, true}, true, false,
         std::optional<bool>(true), false, false},
        {"user off, upgrade", ChatMemorySettings{false, true, true}, true, true, std::optional<bool>(true), true, true},
        {"user off, upgrade, dynamic off", ChatMemorySettings{false, true, true}, true, true, std::optional<bool>(false),
         false, true},
        {"user off, upgrade, read fails", ChatMemorySettings{false, true, true}, true, true, std::nullopt, true, true},
        {"user on, dynamic silent", ChatMemorySettings{true, true, true}, false, true, no_section, true, true},
        {"user on, dynamic off", ChatMemorySettings{true, true, true}, false, true, std::optional<bool>(false), false,
         true},
        {"no user configuration, read fails", std::nullopt, false, false, std::nullopt, true, true},
        {"no user configuration, dynamic off", std::nullopt, false, false, std::optional<bool>(false), false, true},
    };
    for (const auto& c : cases) {
        // The counter is shared because the lambda that counts is moved into the gates, while the
        // test still reads the number afterwards.
        auto reads = std::make_shared<int>(0);
        ChatMemorySources sources;
        // A coroutine lambda uses its captures through the closure object, so the closure must
        // live until run returns. Capturing the row's value keeps it independent of the loop
        // variable.
        sources.user_settings = [user = c.user](chat::AgentContext) -> boost::asio::awaitable<std::optional<ChatMemorySettings>> {
            co_return user;
        };
        sources.dynamic_config = [dynamic = c.dynamic, reads](chat::AgentContext)
            -> boost::asio::awaitable<std::expected<dynamic_config::DynamicConfigData, std::string>> {
            ++*reads;
            if (!dynamic) co_return std::unexpected(std::string("unreachable IDE"));
            dynamic_config::DynamicConfigData data;
            // The section is filled in only when the row names a value. The two stars unwrap the
            // read and then the section.
            if (*dynamic) data.kesto_app.chat_memory_config = dynamic_config::ChatMemoryConfig{**dynamic};
            co_return data;
        };
        ChatMemoryGates gates(std::move(sources));
        std::optional<model::ApplicationConfig> application;
        // Without an upgrade no application configuration is passed at all, so these rows also
        // cover its absence.
        if (c.model_upgrades) {
            application.emplace();
            application->upgrade_core_memory_by_chat_memory = true;
        }
        auto result = run(gates.is_chat_memory_enabled(application, chat::AgentContext{}, c.upgrade_allowed));
        EXPECT_EQ(result, std::optional<bool>(c.result)) << c.name;
        // Checks whether the configuration was asked for and not how often. The rows that expect
        // no read prove that the user's setting is decided first.
        EXPECT_EQ(*reads > 0, c.dynamic_read) << c.name;
    }
}

}  // namespace
}  // namespace corvo::memory

// ---- the turn's prompt inputs ----

namespace corvo::plan::prompt_render {
namespace {

// An entity whose answers are plain public fields, so a test sets up a turn by assignment and can
// change it between two renders. Whatever is not overridden comes from the fake it derives from.
class PromptEntity final : public testing::ChatContextEntityFake {
public:
    agent_v3::AgentType type = agent_v3::AgentType::builder;
    chat::SharedCustomModel model = std::make_shared<model::CustomModel>();
    bool decoupled = false;
    std::optional<chat::ShallowMementoType> memento_mode;
    std::optional<bool> refresh;
    std::optional<std::string> agent_prompt;
    std::optional<protocol::RuntimeEnvironmentListResponse> environments;
    agent_v3::AgentType agent_type() const override { return type; }
    std::optional<protocol::RuntimeEnvironmentListResponse> runtime_environment_list() const override {
        return environments;
    }
    std::string agent_name() const override { return "Coder"; }
    chat::SharedCustomModel get_model_info() const override { return model; }
    chat::SharedCustomModel current_model_info() const override { return model; }
    bool is_model_decoupling_enabled() const override { return decoupled; }
    std::optional<chat::ShallowMementoType> smt() const override { return memento_mode; }
    std::optional<bool> refresh_project_memento() const override { return refresh; }
    boost::asio::awaitable<std::optional<std::string>> custom_agent_prompt() override { co_return agent_prompt; }
    std::shared_ptr<agent::AgentProvider> provider;
    std::shared_ptr<agent::AgentProvider> agent_provider() const override {
        // Without a provider of its own a test gets the fake's, so only tests about agents and
        // their members need to set one.
        return provider ? provider : testing::ChatContextEntityFake::agent_provider();
    }
};

// A turn's agent: a built-in one by id, or a custom one with its record.
std::shared_ptr<agent::AgentProvider> turn_agent(agent_v3::AgentType type, std::string id,
                                                 std::optional<agent::Agent> record = std::nullopt) {
    // A given record keeps its id and members, and only its type is overwritten.
    if (record) {
        record->type = type;
        return agent::provider_of_stored_agent(std::move(*record), nullptr);
    }
    agent::Agent named;
    // A known id starts from the catalogue's record and so brings its members. An unknown id
    // starts from an empty agent. Type, name and id are then set in either case.
    if (const auto* builtin = agent::find_builtin_agent(id)) named = builtin->agent;
    named.type = type;
    // The name is copied before the next line moves the id away; the other order would leave the
    // name without its text.
    named.name = id;
    named.agent_id = std::move(id);
    return agent::provider_of_record(std::move(named), nullptr);
}

TEST(SystemPrompt, MementoIsCutByCharacters) {
    const std::string long_text(2500, 'a');
    auto cut = cut_memento(long_text);
    // The limit is 2,000 characters when none is given, and cut_length reports what was kept.
    EXPECT_EQ(cut.text.size(), 2000u);
    EXPECT_EQ(cut.origin_length, 2500u);
    EXPECT_EQ(cut.cut_length, 2000u);
    EXPECT_TRUE(cut.cut);
    auto kept = cut_memento(std::string(1500, 'b'));
    EXPECT_EQ(kept.origin_length, 1500u);
    EXPECT_EQ(kept.cut_length, 1500u);
    EXPECT_FALSE(kept.cut);
    // Each of these characters takes three bytes, so a limit of 2 keeps 6 of the 9 bytes. Both
    // lengths count characters, and the cut never falls inside one.
    std::string wide;
    for (int i = 0; i < 3; ++i) wide += "\xE4\xB8\xAD";  // three CJK characters
    auto two = cut_memento(wide, 2);
    EXPECT_EQ(two.text, "\xE4\xB8\xAD\xE4\xB8\xAD");
    EXPECT_EQ(two.origin_length, 3u);
    EXPECT_EQ(two.cut_length, 2u);
}

TEST(SystemPrompt, GathersTheTurnsInputs) {
    // Both variables are held unset, so that the check for two switches being off at the end does
    // not depend on the shell.
    ScopedEnv session("VEMO_ENABLE_USE_SESSION_CONTEXT", std::nullopt);
    ScopedEnv selected("VEMO_DISABLE_PROMPT_SELECTED_CODE", std::nullopt);
    auto entity = std::make_shared<PromptEntity>();
    entity->type = agent_v3::AgentType::ui_builder;
    entity->memento_mode = chat::ShallowMementoType::enabled;
    entity->refresh = true;
    entity->agent_prompt = "be brief";
    protocol::RuntimeEnvironmentListResponse environments;
    environments.supported_environments = {{"node"}, {"python"}};
    protocol::RuntimeEnvironment node;
    node.name = "node";
    node.version = "20.1";
    // A binary the IDE names goes by that name, one it does not by its file name.
    node.binaries = std::vector<protocol::RuntimeEnvironmentBinary>{
        {.path = "/opt/node/bin/node"}, {.name = "npm", .version = "10.2", .path = "/opt/node/lib/npm-cli.js"}};
    environments.actived_environments = {node};
    entity->environments = environments;
    SystemPromptSources sources;
    sources.project_memento = [](chat::AgentContext) -> boost::asio::awaitable<
                                                          std::expected<std::optional<std::string>, std::string>> {
        // 2,100 characters are over the limit of 2,000, so the result must be marked as cut and
        // still report the original length.
        co_return std::optional<std::string>(std::string(2100, 'm'));
    };
    sources.rules = [](chat::AgentContext)
        -> boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> {
        co_return std::make_pair(std::string("ws"), std::string("global"));
    };
    sources.memory_info = [](chat::AgentContext) -> boost::asio::awaitable<std::string> { co_return "memory"; };
    SystemPromptRequest request;
    request.entity = entity;
    request.agent_context.workspace_folders = std::vector<std::string>{"/w"};
    // The image stands before the texts and there are two texts. Only the first text becomes the
    // user message, and the image is collected separately.
    request.content = {chat::ImagePart{"i1"}, chat::TextPart{base::SharedValue<std::string>("first")},
                       chat::TextPart{base::SharedValue<std::string>("second")}};
    request.tool_texts = {"tools", "  - run_command"};
    // The flag separates the two outputs: the text of both servers is listed, but only the one
    // marked true is named in mcp_server_name_list.
    request.mcp_servers = std::vector<McpServerPrompt>{{"a", "server a", true}, {"b", "server b", false}};
    // The flags are positional. The checks below read the first as enable_todo_list, the second as
    // empty_todo_list and the third as is_user_clear_todo_list.
    request.todo_flags = {true, false, true, false};
    request.plan_mode_triggered = true;
    auto built = run(render_system_prompt(nullptr, sources, request));
    ASSERT_TRUE(built) << task::display_text(built.error());
    const auto& c = *built;
    EXPECT_FALSE(c.render_id.empty());
    EXPECT_EQ(c.agent_name, "Coder");
    EXPECT_EQ(c.locale, "English");
    EXPECT_EQ(c.agent_type, agent_v3::AgentType::ui_builder);
    EXPECT_TRUE(c.init_env_enabled);
    // Each active environment ends its line with a newline, while the supported ones are only
    // joined by newlines and have none at the end.
    EXPECT_EQ(c.actived_environments, "- node@20.1 has installed, available commands: node, npm\n");
    EXPECT_EQ(c.supported_environments, "- node: tls\n- python: tls");
    EXPECT_EQ(c.user_message_text, "first");
    ASSERT_EQ(c.image_parts.size(), 1u);
    EXPECT_EQ(c.workspace_folders, (std::vector<std::string>{"/w"}));
    EXPECT_EQ(c.custom_agent_prompt, std::optional<std::string>("be brief"));
    EXPECT_EQ(c.mcp_server_list, std::optional<std::string>("server a\nserver b"));
    // Only "a", since server b is listed but not marked true.
    EXPECT_EQ(c.mcp_server_name_list, std::optional<std::string>("a"));
    EXPECT_EQ(c.rules, (std::optional<std::pair<std::string, std::string>>(std::make_pair("ws", "global"))));
    EXPECT_EQ(c.memory_info, "memory");
    EXPECT_TRUE(c.shallow_memento_enabled && c.refresh_project_memento_mode && c.project_memento_cut);
    EXPECT_EQ(c.project_memento_origin_length, 2100u);
    EXPECT_EQ(c.project_memento.size(), 2000u);
    EXPECT_TRUE(c.enable_todo_list && !c.empty_todo_list && c.is_user_clear_todo_list);
    EXPECT_EQ(c.render_limit, (std::optional<std::pair<std::uint64_t, bool>>(std::make_pair(999999u, true))));
    // No wire names are supplied in these sources, so the tools appear under their own names,
    // starting with the first of the fixed list.
    EXPECT_NE(c.response_schema.find("run_command, RunCommand, delete_file"), std::string::npos);
    // NotifyUser is the last of the nine fixed names, so write_to_file has been added after them
    // for this turn.
    EXPECT_NE(c.response_schema.find("NotifyUser, write_to_file"), std::string::npos);
    EXPECT_FALSE(c.use_session_context || c.disable_prompt_selected_code);

    // A copy with one source replaced, so nothing but the memento can cause the failure. A memento
    // that cannot be read fails the whole prompt and is not treated as missing.
    auto failing = sources;
    failing.project_memento = [](chat::AgentContext) -> boost::asio::awaitable<
                                                          std::expected<std::optional<std::string>, std::string>> {
        co_return std::unexpected(std::string("memento store closed"));
    };
    EXPECT_FALSE(run(render_system_prompt(nullptr, failing, request)));
}

TEST(SystemPrompt, ADecoupledTurnHasNoSchemaAndNoModelSwitches) {
    // The session variable and the model's reader switch are both on, so false values in the
    // decoupled half come from the turn itself.
    ScopedEnv session("VEMO_ENABLE_USE_SESSION_CONTEXT", "1");
    auto entity = std::make_shared<PromptEntity>();
    entity->decoupled = true;
    // Kept as a pointer that is not const, because the test edits this model later and the entity
    // must see the change.
    auto model = std::make_shared<model::CustomModel>();
    model->extra_config.emplace();
    model->extra_config->v2_multi_agent_read_enable = true;
    entity->model = model;
    SystemPromptRequest request;
    request.entity = entity;
    request.native_function_call = true;
    request.mcp_servers = std::vector<McpServerPrompt>{{"a", "server a", true}};
    auto built = run(render_system_prompt(nullptr, {}, request));
    ASSERT_TRUE(built);
    EXPECT_TRUE(built->decoupled);
    EXPECT_TRUE(built->response_schema.empty());
    EXPECT_FALSE(built->use_session_context || built->enable_multi_agent_reader);
    EXPECT_FALSE(built->mcp_server_list);

    // The request holds the entity by pointer, so changing this field is the only difference
    // between the two renders.
    entity->decoupled = false;
    auto coupled = run(render_system_prompt(nullptr, {}, request));
    ASSERT_TRUE(coupled);
    EXPECT_TRUE(coupled->use_session_context && coupled->enable_multi_agent_reader);
    // The reader stays enabled in the model, but an agent named in the blacklist does without it.
    // The entity's type is builder.
    model->extra_config->v2_multi_agent_read_agent_blacklist = std::vector<std::string>{"builder"};
    EXPECT_FALSE(run(render_system_prompt(nullptr, {}, request))->enable_multi_agent_reader);
}

// The tool texts come from the tool-call service unless the turn is decoupled; plan mode is never
// triggered on this road, and the schema names the concurrency-limited tools by their wire names.
TEST(SystemPrompt, PreparingBuildsTheToolTextsOfACoupledTurnOnly) {
    auto entity = std::make_shared<PromptEntity>();
    // Records every list of tools that is asked for, so the test can tell that the service was not
    // called at all from a call whose result was dropped.
    std::vector<std::vector<std::string>> asked;
    SystemPromptSources sources;
    sources.tool_texts = [&asked](chat::AgentContext, chat::SharedChatContextEntity, std::vector<std::string> tools)
        -> boost::asio::awaitable<ToolTexts> {
        asked.push_back(tools);
        co_return build_tool_texts({{"read_file", "reads"}, {"run_command", "runs"}});
    };
    // Only one name is translated, to a word that is not among the tools, so its appearance in the
    // schema proves that the translation was used.
    sources.tool_wire_name = [](std::string_view name) { return name == "run_command" ? "RunTerminal" : std::string(name); };
    PrepareSystemPromptRequest request;
    request.system.entity = entity;
    // Set to true so that the false expected below must have been written by the preparing step.
    request.system.plan_mode_triggered = true;
    request.tools = {"read_file", "run_command"};

    auto coupled = run(prepare_system_prompt(nullptr, sources, request));
    ASSERT_TRUE(coupled) << task::display_text(coupled.error());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], request.tools);
    EXPECT_EQ(coupled->tool_list, "reads\n\nruns");
    EXPECT_EQ(coupled->available_tool_names, "  - read_file\n  - run_command");
    EXPECT_EQ(coupled->plan_mode_triggered, std::optional<bool>(false));
    // The first fixed name is translated and its neighbour RunCommand, an entry of its own, passes
    // through unchanged.
    EXPECT_NE(coupled->response_schema.find("RunTerminal, RunCommand"), std::string::npos) << coupled->response_schema;

    entity->decoupled = true;
    // Texts left over in the request must not reach a decoupled prompt, so the step has to clear
    // them and not only skip the service.
    request.system.tool_texts = {"stale", "  - stale"};
    auto decoupled = run(prepare_system_prompt(nullptr, sources, request));
    ASSERT_TRUE(decoupled);
    // The count is still 1 from the first half, so the decoupled turn did not ask for tool texts.
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_TRUE(decoupled->tool_list.empty() && decoupled->available_tool_names.empty());
}

// The library's sources: the memory text lists only the commands still running (finished ones are
// forgotten first); without an IDE the selected-code switch is off.
TEST(SystemPrompt, TheLibrarysSourcesListTheRunningCommandsOnly) {
    // Stands in for the IDE's status check: one id is running and any other counts as exited.
    auto commands = std::make_shared<memory::MemoryServiceImpl>(
        [](chat::AgentContext, ide_command::CheckCommandStatusParams params)
            -> boost::asio::awaitable<std::expected<ide_command::RunTerminalResult, std::string>> {
            ide_command::RunTerminalResult result;
            result.status = params.command_id == "c-running" ? ide_command::TerminalCommandStatus::Running
                                                            : ide_command::TerminalCommandStatus::Exited;
            co_return result;
        });
    chat::AgentContext context;
    context.project_id = "p-1";
    commands->add_background_command(context, "c-running", "npm run dev", "/w", "t-1");
    // Same project and folder as the first command, so only its status can keep it out of the
    // text.
    commands->add_background_command(context, "c-done", "npm test", "/w", "t-2");
    auto sources = render_sources(nullptr, nullptr, commands);
    ASSERT_TRUE(sources.memory_info);
    const std::string text = run(sources.memory_info(context));
    EXPECT_NE(text.find("npm run dev"), std::string::npos) << text;
    EXPECT_EQ(text.find("npm test"), std::string::npos) << text;
    // A source is filled in only when what it needs was passed. Without a tool-call service and a
    // memento store the three functions stay empty, and callers test for that.
    EXPECT_FALSE(sources.tool_texts || sources.tool_wire_name || sources.project_memento);

    ASSERT_TRUE(sources.prompt_selected_code);
    // Accepts both no answer and a plain false, because either leaves the switch off.
    EXPECT_FALSE(run(sources.prompt_selected_code(context)).value_or(false));
}

// Through the tool-call service: the turn's tools by name become their prompt texts (a name that
// is no tool is left out), and a tool's wire name is the service's.
TEST(SystemPrompt, TheToolcallServiceGivesTheToolTextsAndWireNames) {
    // A real service over a repository, with placeholders for most of its neighbours. Looking up
    // names and building texts needs none of them.
    auto service = std::make_shared<toolcall::ToolcallServiceImpl>(
        std::make_shared<toolcall::ToolcallRepositoryImpl>(), std::make_shared<toolcall::UnavailableApplyOperations>(),
        std::make_shared<snapshot::UnavailableAgentSnapshotService>(), std::make_shared<toolcall::RememberedCommands>(),
        std::make_shared<ckg::CKGService>(), std::make_shared<toolcall::UnavailableTodoListService>(),
        std::make_shared<toolcall::UnavailableDiagnosticService>(), nullptr,
        std::make_shared<web_search::UnavailableSearchService>());
    auto sources = render_sources(service, nullptr);
    ASSERT_TRUE(sources.tool_wire_name && sources.tool_texts);
    // Compared with the service's own answer and not with a literal, so changing a wire name does
    // not break this test.
    EXPECT_EQ(sources.tool_wire_name("run_command"), service->get_tool_name(toolcall::ToolName::run_command));
    EXPECT_EQ(sources.tool_wire_name("not_a_tool"), "not_a_tool");

    auto entity = std::make_shared<PromptEntity>();
    // One real name and one unknown one: the unknown name is dropped without an error and the
    // other still gets its text.
    auto texts = run(sources.tool_texts(chat::AgentContext{}, entity, {"view_files", "not_a_tool"}));
    EXPECT_EQ(texts.available_tool_names, "  - view_files") << texts.available_tool_names;
    EXPECT_FALSE(texts.tool_list.empty());
}

// The rules of the prompt come from the project's rule index, scanned on first use: the project's
// always-applied rules and the user's own reach the rendered prompt; rules for specific files and
// requestable ones stay out. A project without rules renders none.
TEST(SystemPrompt, TheRenderedPromptHoldsTheProjectsRules) {
    // With the session context on, the first renders take the path described for the system part.
    // An inner scope switches it off further down.
    ScopedEnv session("VEMO_ENABLE_USE_SESSION_CONTEXT", "1");
    auto rule = [](const std::string& path, const std::string& mode, const std::string& content) {
        return ide_command::RuleDetail{.file_path = path, .content = content, .mode = mode};
    };
    // Keyed by project id and scope, the two values by which a scan is answered.
    std::map<std::pair<std::string, std::string>, std::vector<ide_command::RuleDetail>> answers;
    answers[{"p-rules", "user"}] = {rule("/u/kind.md", "alwaysApply", "USER RULE: be kind"),
                                    rule("/u/tabs.md", "alwaysApply", "USER RULE: use tabs")};
    // Three modes in one scope, of which only alwaysApply may reach the prompt. The texts begin
    // differently, so a search can tell them apart.
    answers[{"p-rules", "project"}] = {rule("/w/.rules/style.md", "alwaysApply", "PROJECT RULE: no macros"),
                                       rule("/w/.rules/ts.md", "applyToSpecificFiles", "FILE RULE: ts only"),
                                       rule("/w/.rules/ask.md", "modelDecision", "ASKED RULE: on request")};
    // Counts the calls that reach the source, which is how the test sees whether the index was
    // reused.
    int scans = 0;
    auto registry = std::make_shared<rules::RuleServiceRegistry>(
        [&answers, &scans](chat::AgentContext context, std::string scope, std::optional<std::vector<std::string>>)
            -> boost::asio::awaitable<std::expected<ide_command::GetRulesDetailsResponse, std::string>> {
            ++scans;
            ide_command::GetRulesDetailsResponse response;
            response.is_complete = true;
            // A project without an entry gets a complete answer with no rules and not an error.
            auto found = answers.find({context.project_id.value_or(""), scope});
            if (found != answers.end()) response.rules = found->second;
            co_return response;
        },
        nullptr);
    const auto sources = render_sources(nullptr, nullptr, nullptr, registry);
    ASSERT_TRUE(sources.rules);

    auto entity = std::make_shared<PromptEntity>();
    // Renders both parts for one project and returns the rules as gathered together with the text
    // of all messages, so a test can check the two stages separately.
    auto rendered_text = [&](const std::string& project) {
        SystemPromptRequest request;
        request.entity = entity;
        request.agent_context.project_id = project;
        request.agent_context.workspace_folders = std::vector<std::string>{"/w"};
        auto context = run(render_system_prompt(nullptr, sources, request));
        EXPECT_TRUE(context) << task::display_text(context.error());
        std::string text;
        for (const auto& options : {system_sections(), user_sections()}) {
            RenderWithOptionsRequest render;
            render.agent_context = request.agent_context;
            render.context = *context;
            render.options = options;
            auto rendered = run(render_with_options(nullptr, render));
            EXPECT_TRUE(rendered) << rendered.error();
            if (rendered)
                for (const auto& message : rendered->messages) text += json::to_json_text(message);
        }
        return std::make_pair(context->rules, text);
    };

    auto [with_rules, text] = rendered_text("p-rules");
    ASSERT_TRUE(with_rules);
    // The first of the pair holds the project's rules and the second the user's, joined with a
    // newline in the order they were returned.
    EXPECT_EQ(with_rules->first, "PROJECT RULE: no macros");
    EXPECT_EQ(with_rules->second, "USER RULE: be kind\nUSER RULE: use tabs");
    for (const char* kept : {"PROJECT RULE: no macros", "USER RULE: be kind", "USER RULE: use tabs"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << " in " << text;
    for (const char* left_out : {"FILE RULE", "ASKED RULE"}) EXPECT_EQ(text.find(left_out), std::string::npos) << left_out;
    // The number of calls needed for the first load is not fixed, only that there was at least
    // one. What counts is that it does not grow afterwards.
    const int first_scans = scans;
    EXPECT_GT(first_scans, 0);

    // The rules are loaded once; a later turn reads them as they are. Without the session context the
    // rules travel in the user part.
    {
        // Hides the outer value for this block only, so the renders after it run with the session
        // context again.
        ScopedEnv no_session("VEMO_ENABLE_USE_SESSION_CONTEXT", std::nullopt);
        auto [again, user_part] = rendered_text("p-rules");
        EXPECT_EQ(again, with_rules);
        for (const char* kept : {"PROJECT RULE: no macros", "USER RULE: be kind", "USER RULE: use tabs"})
            EXPECT_NE(user_part.find(kept), std::string::npos) << kept << " in " << user_part;
        EXPECT_EQ(user_part.find("FILE RULE"), std::string::npos);
    }
    EXPECT_EQ(scans, first_scans);

    // The pair is present with two empty texts, which differs from having no rules value at all.
    auto [no_rules, bare] = rendered_text("p-empty");
    EXPECT_EQ(no_rules, (std::optional<std::pair<std::string, std::string>>(std::make_pair("", ""))));
    // Every fixture text contains this word with its colon, so one search covers rules leaking in
    // from the other project.
    EXPECT_EQ(bare.find("RULE:"), std::string::npos);
    // The wrapping element has to be missing too, so an empty list of rules leaves no empty shell
    // in the prompt.
    EXPECT_EQ(bare.find("custom_instructions"), std::string::npos) << bare;
}

// The finish tool follows the turn's agent and its mode: a run for a parent agent finishes with
// agent_finish (by its wire name), a chat agent and a v3 role always with finish; a caller's own
// finish tool wins.
TEST(SystemPrompt, TheFinishToolFollowsTheAgentAndItsMode) {
    using T = agent_v3::AgentType;
    // given is the caller's own finish tool, and expected is a wire name, since the result is
    // translated last.
    struct Case {
        T type;
        std::uint8_t mode;
        std::optional<std::string> given;
        std::string expected;
    };
    // The builder rows differ only in mode, which isolates its effect. The chat, code_reviewer and
    // builder_v3 rows repeat mode 1 and still expect Finish. In the last row the caller's choice
    // beats the mode but is translated all the same.
    const Case cases[] = {
        {T::builder, 0, std::nullopt, "Finish"},       {T::builder, 1, std::nullopt, "AgentFinish"},
        {T::ui_builder_coding, 1, std::nullopt, "AgentFinish"}, {T::chat, 1, std::nullopt, "Finish"},
        {T::code_reviewer, 1, std::nullopt, "Finish"},  {T::builder_v3, 1, std::nullopt, "Finish"},
        {T::builder, 1, std::string("finish"), "Finish"},
    };
    SystemPromptSources sources;
    // The wire names differ from the internal ones in their capitals, so a name that skipped the
    // translation would fail the comparison.
    sources.tool_wire_name = [](std::string_view name) {
        return name == "finish" ? std::string("Finish") : name == "agent_finish" ? std::string("AgentFinish") : std::string(name);
    };
    for (const auto& c : cases) {
        auto entity = std::make_shared<PromptEntity>();
        entity->type = c.type;
        // The id is builder in every row and only the type changes, so the outcome follows the
        // type and not the id.
        entity->provider = turn_agent(c.type, "builder");
        SystemPromptRequest request;
        request.entity = entity;
        request.agent_mode = c.mode;
        request.finish_tool_name = c.given;
        auto built = run(render_system_prompt(nullptr, sources, request));
        ASSERT_TRUE(built) << task::display_text(built.error());
        // The mode is cast because an eight-bit value would otherwise be printed as a character.
        EXPECT_EQ(built->finish_tool_name, c.expected) << static_cast<int>(c.type) << "/" << int(c.mode);
        // The name has to reach the schema's sentence as well, or the model would be told to call
        // a tool under another name.
        EXPECT_NE(built->response_schema.find("call " + c.expected + " instead"), std::string::npos)
            << built->response_schema;
    }
}

// The sub-agent text lists the agent's built-in members in catalogue order, each with its input
// schema; only a coupled text-mode turn that asks for sub-agents carries it, and an agent with no
// built-in member carries none.
TEST(SystemPrompt, TheSubAgentTextListsTheAgentsBuiltInMembers) {
    auto entity = std::make_shared<PromptEntity>();
    // The id leads to the catalogue's record, which brings the members listed below; no test data
    // defines them.
    entity->provider = turn_agent(agent_v3::AgentType::ui_builder, "ui_builder");
    SystemPromptRequest request;
    request.entity = entity;
    request.sub_agents = true;
    auto built = run(render_system_prompt(nullptr, {}, request));
    ASSERT_TRUE(built && built->sub_agents);
    const std::string& text = *built->sub_agents;
    // The opening is compared as one string, which fixes the nesting of the elements and shows
    // that the list begins with vond_document.
    EXPECT_TRUE(text.starts_with("<sub_agents>\n<sub_agent>\n<agent_id>vond_document</agent_id>\n<agent_name>")) << text;
    EXPECT_TRUE(text.ends_with("</args_schema>\n</sub_agent>\n</sub_agents>")) << text;
    const auto document = text.find("<agent_id>vond_document<");
    const auto coding = text.find("<agent_id>vond_coding<");
    const auto dev = text.find("<agent_id>vond_dev_builder<");
    // A failed search gives npos, the largest value. With the chain increasing and the last
    // position not npos, all three must have been found.
    EXPECT_TRUE(document < coding && coding < dev && dev != std::string::npos) << text;
    EXPECT_NE(text.find("</sub_agent>\n\n<sub_agent>"), std::string::npos);
    EXPECT_NE(text.find("\"instruction\""), std::string::npos);
    // Carries the same text one stage further, to the variable that the templates use.
    EXPECT_EQ(var(fill_plan_prompt_variables(*built, {}, agent_v3::AgentType::ui_builder), "sub_agents"), text);

    struct Off {
        const char* why;
        bool sub_agents, native, decoupled;
    };
    // Each row breaks exactly one condition and keeps the other two, so a condition that was no
    // longer checked would show under its own label.
    for (const Off off : {Off{"not asked", false, false, false}, Off{"native calls", true, true, false},
                          Off{"decoupled", true, false, true}}) {
        auto other = request;
        other.sub_agents = off.sub_agents;
        other.native_function_call = off.native;
        // This changes the entity shared by all the requests, which is why it is put back after
        // the loop.
        entity->decoupled = off.decoupled;
        auto rendered = run(render_system_prompt(nullptr, {}, other));
        ASSERT_TRUE(rendered);
        EXPECT_FALSE(rendered->sub_agents) << off.why;
    }
    entity->decoupled = false;

    // A custom agent's members come from its record; only built-in agents are listed.
    agent::Agent custom;
    custom.agent_id = "custom_1";
    custom.type = agent_v3::AgentType::custom;
    // One member is unknown to the catalogue and one is built in; only the second can appear in
    // the text.
    custom.members = {"custom_2", "reader"};
    // The record is passed by value, so custom stays usable and is changed again below for the
    // next case.
    entity->provider = turn_agent(agent_v3::AgentType::custom, "custom_1", custom);
    auto listed = run(render_system_prompt(nullptr, {}, request));
    ASSERT_TRUE(listed && listed->sub_agents);
    EXPECT_NE(listed->sub_agents->find("<agent_id>reader</agent_id>"), std::string::npos);
    EXPECT_EQ(listed->sub_agents->find("custom_2"), std::string::npos);

    // With only the unknown member left there is nothing to list, and the value is absent instead
    // of an empty element.
    custom.members = {"custom_2"};
    entity->provider = turn_agent(agent_v3::AgentType::custom, "custom_1", custom);
    EXPECT_FALSE(run(render_system_prompt(nullptr, {}, request))->sub_agents);
    // The built-in builder goes through the same request and also ends without a text, as it has
    // no built-in member.
    entity->provider = turn_agent(agent_v3::AgentType::builder, "builder");
    EXPECT_FALSE(run(render_system_prompt(nullptr, {}, request))->sub_agents);
}

}  // namespace
}  // namespace corvo::plan::prompt_render
