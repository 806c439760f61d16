// Tool definitions and the built-in tool prompts, the registry, collects and the tool lists.
#include "domain/toolcall/tool_registry.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "infrastructure/util/string_store.hpp"

#include "toolcall_test_support.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace corvo::toolcall {
namespace {

namespace bj = boost::json;
using test::run;

// Walks all tool names, so a new tool whose prompt is missing or can't be parsed fails here by
// name. Tools without a definition are passed over.
TEST(ToolPrompts, EveryKeyOfEveryDefinitionExistsAndParses) {
    std::size_t with_definition = 0;
    for (auto t : all_tool_names()) {
        auto spec = tool_definition_spec(t);
        if (!spec) continue;
        ++with_definition;
        auto d = build_tool_definition(t);
        ASSERT_TRUE(d) << tool_name_text(t) << ": " << d.error().display();
        EXPECT_EQ(d->tool, t);
        // An empty prompt key is allowed and gives an empty description and empty parameters, so
        // the content checks hold only for tools that name a prompt.
        if (!spec->prompt_key.empty()) {
            EXPECT_FALSE(d->description.empty()) << spec->prompt_key;
            EXPECT_TRUE(d->parameters.is_object()) << spec->prompt_key;
            EXPECT_EQ(d->parameters.at("type"), "object") << spec->prompt_key;
        }
    }
    // An exact count: adding or removing a definition means changing this number too, which keeps
    // a definition from vanishing through the `continue` above unnoticed.
    EXPECT_EQ(with_definition, 87u);
    // every stored tool prompt reads as a tool prompt, also those no definition names
    std::size_t keys = 0;
    for (auto key : util::builtin_string_keys()) {
        if (!key.starts_with("toolcall_")) continue;
        ++keys;
        EXPECT_TRUE(builtin_tool_prompt(key)) << key;
    }
    // Only a lower bound, so new prompts need no change here. It keeps the loop from passing
    // because no key matched the prefix.
    EXPECT_GE(keys, 73u);
}

// The prompt key, the name offered to the model and the enum name are three separate things, and
// the table pins where they differ: view_folder is offered as list_dir, and Skill reads its text
// from toolcall_ls. Don't derive one from another.
TEST(ToolPrompts, KeysNamesCategoriesAndTemplates) {
    struct Case {
        ToolName tool;
        std::string key;
        std::string name;
        int category;
        bool non_mutating;
        std::string result_template;
    } cases[] = {
        {ToolName::view_folder, "toolcall_view_folder", "list_dir", 0, true, ""},
        {ToolName::GetDiagnostics, "toolcall_get_diagnostics", "GetDiagnostics", 5, true, ""},
        {ToolName::LS, "toolcall_ls", "LS", 0, true, ""},
        {ToolName::Skill, "toolcall_ls", "Skill", 5, true, ""},
        {ToolName::browser_click, "toolcall_browser_use_browser_click", "browser_click", 7, true, ""},
        {ToolName::write_to_product_document, "toolcall_write_to_document", "write_to_product_document", 1, false,
         "Wrote to file: {{- file_path -}}, rewrite: {{- rewrite -}}"},
        {ToolName::SearchReplace, "toolcall_edit_file_update_fc", "SearchReplace", 1, false,
         "Updated file: {{- file_path -}}"},
        {ToolName::OpenPreview, "toolcall_open_preview_and_wait_for_error", "OpenPreview", 4, true, ""},
        {ToolName::run_mcp, "toolcall_run_mcp_description", "run_mcp", 8, false, ""},
        {ToolName::CheckCommandStatus, "toolcall_check_command_status_v3", "CheckCommandStatus", 3, true, ""},
        {ToolName::edit_file_update_fc, "toolcall_edit_file_update_fc", "update_file", 1, false,
         "Updated file: {{- file_path -}}"},
        {ToolName::show_diff_fc, "toolcall_show_diff_fc", "show_diff", 0, true, "Show diff for file: {{- file_path -}}"},
        {ToolName::Task, "toolcall_task", "task", 5, false, ""},
        {ToolName::WebSearch, "toolcall_web_search", "web_search", 6, true, ""},
        {ToolName::unknown, "", "unknown", 8, false, ""},
        {ToolName::CompactFake, "toolcall_compact_fake", "CompactFake", 8, true, ""},
        {ToolName::view_files, "toolcall_view_files", "view_files", 0, false, ""},
        {ToolName::edit_file_rename, "toolcall_edit_file_rename", "rename_file", 1, false,
         "Renamed file: {{- file_path -}} -> {{- rename_file_path -}}"},
    };
    for (const auto& c : cases) {
        auto spec = tool_definition_spec(c.tool);
        ASSERT_TRUE(spec) << tool_name_text(c.tool);
        EXPECT_EQ(spec->prompt_key, c.key);
        // value() throws when the build fails, which ends this test with the error instead of
        // comparing fields of a definition that isn't there.
        auto d = build_tool_definition(c.tool).value();
        EXPECT_EQ(d.name, c.name) << c.key;
        EXPECT_EQ(d.category, c.category) << c.key;
        EXPECT_EQ(d.non_mutating, c.non_mutating) << c.key;
        EXPECT_EQ(d.result_template, c.result_template) << c.key;
    }
    // These enum values exist but have no definition, which is the case the first test skips.
    for (auto t : {ToolName::view_file, ToolName::edit_file_search_replace, ToolName::search_by_keyword,
                   ToolName::browser_lock, ToolName::browser_unlock})
        EXPECT_FALSE(tool_definition_spec(t)) << tool_name_text(t);
    EXPECT_TRUE(build_tool_definition(ToolName::open_project)->extra_flag);
    // The second argument selects another variant of some tools: with it ExitPlanMode takes a
    // snake_case name and a result template.
    EXPECT_EQ(build_tool_definition(ToolName::ExitPlanMode, true)->name, "exit_plan_mode");
    EXPECT_EQ(build_tool_definition(ToolName::ExitPlanMode, true)->result_template,
              "Plan saved to file: {{- file_path -}}");
    EXPECT_EQ(build_tool_definition(ToolName::edit_product_document_update_fc, true)->name, "edit_document_update");
    // Descriptions come out of the build with their placeholders already resolved, unlike
    // result_template, which still holds its "{{- file_path -}}" in the table above.
    EXPECT_EQ(build_tool_definition(ToolName::run_command)->description.find("{{"), std::string::npos);
    EXPECT_NE(build_tool_definition(ToolName::run_command)->description.find("linux"), std::string::npos);
    EXPECT_EQ(build_tool_definition(ToolName::browser_click)->defer_loading_group_name, "browser");
}

// Three cases that must stay distinct: an empty key is a valid definition without a prompt, an
// unknown key is an error, and a prompt text may lack parameters but not a description.
TEST(ToolPrompts, EmptyKeysMissingPromptsAndUnreadablePrompts) {
    auto empty = new_tool_definition(ToolName::Read, "", true, 9).value();
    EXPECT_EQ(empty.description, "");
    // The expected object is wrapped in a value so that two JSON values are compared. An empty key
    // gives {} here, not null.
    EXPECT_EQ(empty.parameters, bj::value(bj::object{}));
    EXPECT_FALSE(empty.defer_loading_group_name);
    // The category passed in was 9, and 8 comes back, the category that the unknown tool has too.
    // The next line shows that 3 is kept.
    EXPECT_EQ(empty.category, 8);
    EXPECT_EQ(new_tool_definition(ToolName::Read, "", true, 3)->category, 3);

    // A key that names no stored prompt fails with its name in the error and doesn't fall back to
    // the empty definition above.
    auto missing = new_tool_definition(ToolName::Read, "toolcall_not_there", true, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "system error: built-in tool prompt toolcall_not_there is missing");

    // An opening "{{" without its end is kept as plain text rather than refused, and the line's
    // final newline is dropped.
    auto no_params = parse_tool_prompt("description: x {{ unclosed\n");
    ASSERT_TRUE(no_params);
    EXPECT_EQ(no_params->description, "x {{ unclosed");
    EXPECT_TRUE(no_params->params.is_null());
    EXPECT_FALSE(parse_tool_prompt("params: {}\n"));                       // no description
    EXPECT_FALSE(parse_tool_prompt("description: a\ndescription: b\n"));  // repeated key
    // Parameter values keep their JSON types and key order: 3 stays a number, true a boolean and
    // "x" a string, so a schema isn't turned into text on the way.
    auto typed = parse_tool_prompt("description: d\nparams: {\"n\": 3, \"b\": true, \"s\": \"x\", \"l\": [1, null]}\n");
    EXPECT_EQ(json::to_text(typed->params), R"({"n":3,"b":true,"s":"x","l":[1,null]})");
}

// Stands in for per-model settings with two known answers: a prompt for Glob and a flag for m1.
// Everything else gets nullopt, which means "nothing configured" and lets the callers' fallbacks
// be tested.
class FixedView final : public ModelConfigView {
public:
    std::optional<ToolPrompt> tool_prompt(const model::CustomModel&, const ToolPromptSelection&,
                                          ToolName tool) const override {
        if (tool != ToolName::Glob) return std::nullopt;
        return ToolPrompt{"model glob", bj::object{{"type", "object"}}, std::nullopt};
    }
    std::optional<bool> model_flag(const chat::AgentContext&, std::string_view model, bool) const override {
        if (model == "m1") return true;
        return std::nullopt;
    }
};

// Gives a new view on each read and finishes without waiting, so a test can't look into the view
// afterwards. GatedReader below keeps its view for that purpose.
class FixedReader final : public ModelConfigReader {
public:
    boost::asio::awaitable<std::shared_ptr<const ModelConfigView>> read() override {
        co_return std::make_shared<FixedView>();
    }
};

// The lookup goes from the model's prompt to the definition's own: Glob gets "model glob", Read
// has no entry in the view and keeps its text, and a null view has the same effect as an empty
// one.
TEST(ToolPrompts, PerModelPromptElseTheDefinitionsOwn) {
    FixedView view;
    auto glob = build_tool_definition(ToolName::Glob).value();
    auto read = build_tool_definition(ToolName::Read).value();
    EXPECT_EQ(get_tool_prompt(glob, {}, {}, &view).description, "model glob");
    EXPECT_EQ(get_tool_prompt(read, {}, {}, &view).description, read.description);
    EXPECT_EQ(get_tool_prompt(read, {}, {}, nullptr).params, read.parameters);
    auto reader = std::make_shared<FixedReader>();
    chat::AgentContext ctx;
    EXPECT_TRUE(run(model_feature_flag("m1", ctx, std::nullopt, false, reader)));
    // FixedView has no flag for m2, so the default in the fourth argument, false, is the answer.
    EXPECT_FALSE(run(model_feature_flag("m2", ctx, std::nullopt, false, reader)));
    // A value in the third argument wins over the view: m1 is true there, and the given false
    // still comes back.
    EXPECT_FALSE(run(model_feature_flag("m1", ctx, false, false, reader)));
    EXPECT_FALSE(run(model_feature_flag("m1", ctx, std::nullopt, false)));  // the catalogue has no flags yet
}

// A tool of its own, for collects.
SharedTool tool_named(ToolName t, std::string name) {
    // The empty key means that no stored prompt is needed, so a test may pair any enum value with
    // any name.
    auto d = new_tool_definition(t, "", true, 0).value();
    d.name = std::move(name);
    return std::make_shared<BaseTool>(std::move(d));
}

// The tools list tells what was asked for, and tool_map tells what can be called. The two may
// differ, and every lookup that fails must end at the registry's unknown tool rather than at a
// null pointer.
TEST(ToolCollects, MapsListsAndTheUnknownFallback) {
    auto service = test::make_service();
    auto registry = tool_registry().value();
    for (auto name : {"unknown", "special_get_diagnostics_after_finish", "stop_command", "open_project"})
        EXPECT_TRUE(registry->find(name)) << name;

    // Three tools are asked for and all three stay in the list, though Glob has no entry in the
    // map. The update tool gets two entries, one under its enum text and one under the name the
    // model sees.
    auto c = service->get_tool_collect({ToolName::Glob, ToolName::stop_command, ToolName::edit_file_update_fc}).value();
    EXPECT_EQ(c.tools.size(), 3u);
    EXPECT_EQ(c.service, service);
    EXPECT_FALSE(c.tool_map.contains("Glob"));  // not in the registry
    EXPECT_TRUE(c.tool_map.contains("stop_command"));
    EXPECT_TRUE(c.tool_map.contains("edit_file_update_fc"));
    EXPECT_TRUE(c.tool_map.contains("update_file"));
    // Shared pointers compare by identity, so this expects the registry's own unknown tool, not
    // one that looks like it.
    EXPECT_EQ(get_tool_by_name(c, "Glob"), registry->unknown());
    // The loop's own diagnostics read runs though the turn does not offer it.
    EXPECT_EQ(get_tool_by_name(c, "special_get_diagnostics_after_finish"), registry->diagnostics_after_finish());
    // Turns the name offered to the model back into the enum text. A name without an entry gives
    // nullopt, while get_tool_name below answers an unregistered tool with an empty string.
    EXPECT_EQ(resolve_tool_name_alias(c, "update_file"), "edit_file_update_fc");
    EXPECT_EQ(resolve_tool_name_alias(c, "nope"), std::nullopt);
    EXPECT_EQ(service->get_tool_name(ToolName::edit_file_update_fc), "update_file");
    EXPECT_EQ(service->get_tool_name(ToolName::Glob), "");

    // Two tools share a name on purpose, to fix which one wins, and own_diag takes the name of a
    // tool that the registry provides itself.
    auto first = tool_named(ToolName::Read, "shared");
    auto second = tool_named(ToolName::Grep, "shared");
    auto own_diag = tool_named(ToolName::special_get_diagnostics_after_finish, "special_get_diagnostics_after_finish");
    auto by = service->get_tool_collect_by_tools({first, second, own_diag}).value();
    // The later tool takes the shared name, but the list still holds both in their given order.
    EXPECT_EQ(by.tool_map.at("shared"), second);
    EXPECT_EQ(by.tools, (std::vector<ToolName>{ToolName::Read, ToolName::Grep, ToolName::special_get_diagnostics_after_finish}));
    // The registry's diagnostics tool is returned even though the collect was given another tool
    // of that name.
    EXPECT_EQ(get_tool_by_name(by, "special_get_diagnostics_after_finish"), registry->diagnostics_after_finish());
    // For the cloud the rule is the reverse: the first tool keeps the shared name, and the second
    // is reached by its enum text, "Grep".
    auto cloud = service->get_tool_collect_by_tools_for_cloud({first, second}).value();
    EXPECT_EQ(cloud.tool_map.at("shared"), first);
    EXPECT_EQ(cloud.tool_map.at("Grep"), second);
}

// Spaces and dots become underscores and accented letters lose their accent, so the parts fit a
// plain tool name. Names that would grow too long are cut to 64 characters and end in a checksum,
// which tells apart names whose cut parts are the same.
TEST(McpNames, SanitisedTransliteratedAndShortened) {
    EXPECT_EQ(build_mcp_tool_name("Files", "read_file").name, "mcp_Files_read_file");
    EXPECT_EQ(build_mcp_tool_name("my server.v2", "a b").name, "mcp_my_server_v2_a_b");
    EXPECT_EQ(build_mcp_tool_name("Caf\xC3\xA9", "x").name, "mcp_Cafe_x");
    EXPECT_EQ(build_mcp_tool_name("\xE4\xB8\xAD", "x").name, "mcp_____x");  // "[?]" made "___"

    // The lengths add up as 4 for "mcp_", 43 of the 80 a's, 1 underscore, 11 of the 20 b's and 5
    // for the underscore with four hex digits: 64. Both parts are cut, not just the longer one.
    auto long_name = build_mcp_tool_name(std::string(80, 'a'), std::string(20, 'b'));
    EXPECT_EQ(long_name.server_part.size(), 43u);
    EXPECT_EQ(long_name.tool_part.size(), 11u + 5u);
    EXPECT_EQ(long_name.name.size(), 64u);
    EXPECT_TRUE(long_name.name.starts_with("mcp_" + std::string(43, 'a') + "_" + std::string(11, 'b') + "_"));

    // With an empty tool name the server may use more room: 54 of its 60 letters are kept, and 4 +
    // 54 + 2 + 4 is again 64. The double underscore is the separator followed by that of the
    // suffix, with nothing in between.
    auto no_tool = build_mcp_tool_name(std::string(60, 's'), "");
    EXPECT_EQ(no_tool.server_part, std::string(54, 's'));
    EXPECT_EQ(no_tool.name.size(), 4u + 54u + 2u + 4u);
    EXPECT_TRUE(no_tool.name.starts_with("mcp_" + std::string(54, 's') + "__"));
    // The prefix cuts the server the same way as the name above it, and has no underscore at its
    // end.
    EXPECT_EQ(mcp_server_tool_prefix(std::string(60, 's')), "mcp_" + std::string(54, 's'));
    EXPECT_EQ(mcp_server_tool_prefix("Files"), "mcp_Files");
    // the suffix is the first four hex digits of the CRC-32 of "label|tool"
    EXPECT_TRUE(no_tool.name.ends_with("__b3b5"));
    EXPECT_TRUE(long_name.name.ends_with("_ed4d"));
}

// Entries come in a fixed order: standard tools, then MCP tools, then agents. A name is used once,
// and the first owner keeps it. The cache marker has to sit on the last entry of the whole list,
// so it can be set only when all three groups are in.
TEST(ToolLists, StandardMcpAndAgentEntriesWithOneCacheMarker) {
    auto service = test::make_service();
    auto reader = std::make_shared<FixedReader>();
    auto glob = tool_named(ToolName::Glob, "Glob");
    auto glob_again = tool_named(ToolName::Glob, "Glob");
    auto project = std::make_shared<BaseTool>(build_tool_definition(ToolName::open_project).value());
    auto c = service->get_tool_collect_by_tools({glob, project, glob_again}).value();
    // Together with glob_again this makes Glob appear three times in the list, and just one entry
    // may come out.
    c.tools.push_back(ToolName::Glob);

    // Both servers carry the label "Files", so their read_file tools end up with the same name,
    // and the one of s2 is dropped. The tool x has an empty description and null parameters.
    std::vector<AgentExtension> servers{
        {"s1", "Files", std::nullopt, {{"read_file", "reads", bj::object{{"type", "object"}}}, {"x", "", nullptr}}},
        {"s2", "Files", std::nullopt, {{"read_file", "dup", nullptr}}},
    };
    // "My Agent" becomes agent_My_Agent while the hyphen of "My-Agent" is kept, so those two stay
    // apart. The third agent repeats the first one's name and is dropped.
    std::vector<AgentAsTool> agents{{"a1", "My Agent", "helps", bj::object{}}, {"a2", "My-Agent", "x", bj::object{}},
                                    {"a3", "My Agent", "dup", bj::object{}}};
    // Removing "type" makes the cleaner's work visible: the schema of read_file had that key
    // alone, so it must come out as {}.
    SchemaCleaner clean = [](bj::value v) {
        if (auto* o = v.if_object()) o->erase("type");
        return v;
    };
    auto list = run(build_llm_tool_list(c, {}, model::CustomModel{}, servers, agents, clean, reader));
    // One Glob, two MCP tools and two agents. The open_project tool was in the collect but is not
    // among the five.
    ASSERT_EQ(list.tools.size(), 5u);
    EXPECT_EQ(list.tools[0].function.name, "Glob");
    EXPECT_EQ(list.tools[0].function.description, "model glob");
    EXPECT_EQ(list.tools[1].function.name, "mcp_Files_read_file");
    EXPECT_EQ(json::to_text(list.tools[1].function.parameters), "{}");
    EXPECT_EQ(list.tools[2].function.name, "mcp_Files_x");
    // An empty description is left out of the entry rather than sent as an empty string.
    EXPECT_FALSE(list.tools[2].function.description);
    EXPECT_EQ(list.tools[3].function.name, "agent_My_Agent");
    EXPECT_EQ(list.tools[4].function.name, "agent_My-Agent");
    // Written as i + 1 < size so that the unsigned arithmetic can't wrap around on an empty list.
    // With five entries it checks 0 to 3, and the last one is checked on its own below.
    for (std::size_t i = 0; i + 1 < list.tools.size(); ++i) EXPECT_FALSE(list.tools[i].cache_control);
    EXPECT_TRUE(list.tools.back().cache_control);
    // These maps lead from the offered name back to the real target. The order in the pairs
    // differs: an MCP tool gives the server id and then the tool's raw name, an agent gives its
    // name and then its id. Both still point at the first owner, s1 and a1.
    EXPECT_EQ(list.mcp_tools.at("mcp_Files_read_file"), (std::pair<std::string, std::string>{"s1", "read_file"}));
    EXPECT_EQ(list.agent_tools.at("agent_My_Agent"), (std::pair<std::string, std::string>{"My Agent", "a1"}));
    // Exactly 30 characters, up to the end of the "function" key. This fixes the order of the keys
    // and the spelling "type_" with its underscore.
    EXPECT_EQ(json::to_json_text(list.tools[0]).substr(0, 30), R"({"type_":"function","function")");

    auto none = service->get_tool_collect({}).value();
    // Nothing to list also means no last entry to mark, and the missing server list, agent list
    // and cleaner must all be accepted.
    EXPECT_TRUE(run(build_llm_tool_list(none, {}, {}, std::nullopt, std::nullopt, nullptr, reader)).tools.empty());

    // This list takes neither servers nor agents, so Glob is left alone. No cleaner runs here
    // either, which is why "type" is still in the text.
    auto prompts = run(build_tool_prompt_list(c, {}, {}, reader));
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].name, "Glob");
    EXPECT_EQ(prompts[0].text, R"(<tool>
{"description":"model glob","name":"Glob","params":{"type":"object"}}
</tool>)");
}

// Holds each prompt lookup until a second one is in flight (or a while has passed), so a build
// that looks the prompts up one after another shows a concurrency of one.
class GatedView final : public ModelConfigView {
public:
    // The view's methods are const, so all they change has to be mutable. The mutex guards both
    // counters.
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    mutable int in_flight = 0;
    mutable int most = 0;
    std::optional<ToolPrompt> tool_prompt(const model::CustomModel&, const ToolPromptSelection&,
                                          ToolName tool) const override {
        std::unique_lock lock(mutex);
        // Counts this lookup in and keeps the highest number ever seen at once, which is what the
        // test reads at the end.
        most = std::max(most, ++in_flight);
        cv.notify_all();
        // Waits on `most`, not on in_flight: a waiter that wakes after the other lookup has left
        // would otherwise miss it. Once two have met, later lookups pass at once. The time limit
        // lets a build that runs one by one finish with `most` at 1 instead of hanging.
        cv.wait_for(lock, std::chrono::seconds(2), [&] { return most >= 2; });
        --in_flight;
        // The text carries the enum name, not the offered name, so two tools both named "read" can
        // still be told apart in the result.
        return ToolPrompt{"about " + std::string(tool_name_text(tool)), bj::object{}, std::nullopt};
    }
    std::optional<bool> model_flag(const chat::AgentContext&, std::string_view, bool) const override {
        return std::nullopt;
    }
};

// Hands out the same view each time, so the test can read its counters after the build.
class GatedReader final : public ModelConfigReader {
public:
    std::shared_ptr<GatedView> view = std::make_shared<GatedView>();
    boost::asio::awaitable<std::shared_ptr<const ModelConfigView>> read() override { co_return view; }
};

// Finishing order is up to the threads, so the names are compared in input order to show that
// results are put back in their places.
TEST(ToolLists, PromptItemsAreBuiltConcurrentlyAndKeepTheInputOrder) {
    // With a single CPU two lookups can't be counted on to overlap, and the concurrency check
    // would fail for no fault of the build.
    if (base::usable_cpus() < 2) GTEST_SKIP() << "one usable CPU";
    auto service = test::make_service();
    // Edit is offered as "read" too, so the eight tools give seven items.
    const std::vector<std::pair<ToolName, std::string>> tools{
        {ToolName::Glob, "glob"}, {ToolName::Read, "read"}, {ToolName::Grep, "grep"}, {ToolName::LS, "ls"},
        {ToolName::Edit, "read"}, {ToolName::Write, "write"}, {ToolName::Task, "task"}, {ToolName::Skill, "skill"}};
    std::vector<SharedTool> shared;
    for (const auto& [t, name] : tools) shared.push_back(tool_named(t, name));
    auto c = service->get_tool_collect_by_tools(shared).value();
    auto reader = std::make_shared<GatedReader>();
    auto items = run(build_tool_prompt_list(c, {}, {}, reader));
    std::vector<std::string> names;
    for (const auto& i : items) names.push_back(i.name);
    // the first of two tools with one name is kept
    EXPECT_EQ(names, (std::vector<std::string>{"glob", "read", "grep", "ls", "write", "task", "skill"}));
    // "about Read" shows that the kept item was built from the first tool of that name and not
    // from Edit.
    EXPECT_EQ(items[1].text, "<tool>\n{\"description\":\"about Read\",\"name\":\"read\",\"params\":{}}\n</tool>");
    EXPECT_GE(reader->view->most, 2);
}

// Only a run_mcp call whose server_name is a string and matches a given server yields extra info.
// Every other case gives none rather than an error.
TEST(ToolcallService, ExtraInfoOfMcpCalls) {
    auto service = test::make_service();
    // Both servers have the id s1, and the first one's label is expected.
    std::vector<AgentExtension> servers{{"s1", "Label One", std::nullopt, {}}, {"s1", "second", std::nullopt, {}}};
    EXPECT_EQ(service->toolcall_extra_info("run_mcp", servers, bj::object{{"server_name", "s1"}}),
              (bj::object{{"mcp_label", "Label One"}}));
    EXPECT_FALSE(service->toolcall_extra_info("run_mcp", servers, bj::object{{"server_name", 5}}));
    EXPECT_FALSE(service->toolcall_extra_info("run_mcp", std::nullopt, bj::object{{"server_name", "s1"}}));
    EXPECT_FALSE(service->toolcall_extra_info("Read", servers, bj::object{{"server_name", "s1"}}));
    EXPECT_FALSE(service->toolcall_extra_info("run_mcp", servers, bj::object{{"server_name", "s9"}}));
    // to_shared returns a new service object that uses the same repository, so the pointers differ
    // while the repositories are equal. The cast gives null for another type, hence the assertion
    // before it is used.
    auto copy = std::dynamic_pointer_cast<ToolcallServiceImpl>(service->to_shared());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, service);
    EXPECT_EQ(copy->repository(), service->repository());
}

}  // namespace
}  // namespace corvo::toolcall
