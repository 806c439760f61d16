// The tools each agent kind offers the model: its own list on the real registry, the host and
// model switches, and the adaptation of `resolve_tools` (todo switch, command input, native
// variants, the patch choice, tools asked for by name).
#include "domain/toolcall/agent_tools.hpp"
#include "domain/toolcall/tools/finish.hpp"

#include "telemetry/support.hpp"
#include "toolcall_test_support.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo::toolcall {
namespace {

namespace bj = boost::json;
using agent_v3::AgentType;
using Names = std::vector<std::string>;
using telemetry_test::ScopedEnv;

// The order counts, since the tests compare whole lists and index into them: edit_file_update, for
// instance, is at index 7. The closing tool is left out because it differs between kinds.
const Names base17 = {"todo_write",      "search_codebase",      "file_search", "search_by_regex", "view_files",
                      "view_folder",     "write_to_file",        "edit_file_update", "edit_file_fast_apply",
                      "apply_patch",     "edit_file_rename",     "delete_file", "run_command",
                      "check_command_status", "stop_command",    "open_preview", "web_search"};

Names with(Names list, std::initializer_list<std::string> tail) {
    list.insert(list.end(), tail);
    return list;
}

// Removes each occurrence of a name and ignores names the list does not hold, so a misspelt name
// here shows up as a failed comparison later.
Names without(Names list, std::initializer_list<std::string> drop) {
    std::erase_if(list, [&](const std::string& n) { return std::find(drop.begin(), drop.end(), n) != drop.end(); });
    return list;
}

// The tests take their tools from this one shared registry, which is why they can compare tools by
// pointer and not by content.
const ToolRegistry& registry() { return *tool_registry().value(); }

Names kind_names(AgentType kind, const std::optional<model::ModelExtraConfig>& extra = std::nullopt,
                 bool sub_agent = false, chat::AgentContext context = {}) {
    return tool_list_names(kind_tools(registry(), tool_agent_of_kind(kind), context, sub_agent, extra));
}

class SwitchedTodos final : public todo_list::TodoListService {
public:
    explicit SwitchedTodos(bool on) : on_(on) {}
    int asked = 0;
    boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>> load_todo_list(
        chat::AgentContext, std::string, std::vector<std::string>, std::int64_t, std::vector<AgentType>,
        std::optional<std::string>) override {
        // Offering tools needs the switch and no list, so a load from here gets an error and not
        // made-up data.
        co_return std::unexpected(base::Status{1, "unused"});
    }
    boost::asio::awaitable<bool> is_enabled(std::string, chat::AgentContext, std::optional<agent::Agent>,
                                            bool) override {
        ++asked;
        co_return on_;
    }

private:
    bool on_;
};

struct Resolve {
    ToolAgent agent = tool_agent_of_kind(AgentType::builder);
    model::CustomModel model;
    bool native = false;
    bool todo = true;
    std::optional<Names> extra_names;

    Names operator()() const {
        ToolResolveServices services{std::make_shared<SwitchedTodos>(todo), nullptr};
        auto tools = test::run(resolve_tools(tool_registry().value(), agent, chat::AgentContext(), false, model,
                                             native, extra_names, services));
        return tool_list_names(tools);
    }
};

// Starts from a default config, so the switches set by the callback are the only difference from a
// model without any.
model::ModelExtraConfig extra_with(auto set) {
    model::ModelExtraConfig e;
    set(e);
    return e;
}

TEST(AgentToolLists, BuilderHasTheDefaultToolsThenFinish) {
    // The host is read from this variable, and some hosts lose tools. Unsetting it keeps the
    // environment the tests run in from changing the lists.
    ScopedEnv env("AI_NATIVE_ENV", std::nullopt);
    EXPECT_EQ(kind_names(AgentType::builder), with(base17, {"finish"}));
    // A sub-agent run ends with a fresh agent_finish instead.
    auto agent = tool_agent_of_kind(AgentType::builder);
    auto a = kind_tools(registry(), agent, {}, true, std::nullopt);
    auto b = kind_tools(registry(), agent, {}, true, std::nullopt);
    // The 17 default tools and the closing one.
    ASSERT_EQ(a.size(), 18u);
    EXPECT_EQ(a.back()->definition().tool, ToolName::agent_finish);
    // Two runs must not share the object, because a finish schema gives the tool parameters of its
    // own; changing a shared one would reach other runs.
    EXPECT_NE(a.back(), b.back());
    EXPECT_EQ(a.back()->definition().parameters, registry().find(ToolName::agent_finish)->definition().parameters);
    // The top-level finish is the registry's shared one.
    EXPECT_EQ(kind_tools(registry(), agent, {}, false, std::nullopt).back(), registry().find(ToolName::finish));
    // A finish schema replaces the agent_finish parameters whole.
    agent.finish_schema = bj::parse(R"({"type":"object","properties":{"x":{"type":"string"}}})");
    EXPECT_EQ(kind_tools(registry(), agent, {}, true, std::nullopt).back()->definition().parameters,
              *agent.finish_schema);
}

TEST(AgentToolLists, KindsAndModelSwitches) {
    ScopedEnv env("AI_NATIVE_ENV", std::nullopt);
    auto file_search_on = extra_with([](auto& e) { e.v2_add_file_search_tool = true; });
    auto read_on = extra_with([](auto& e) { e.v2_multi_agent_read_enable = true; });
    const Names reading = {"view_files", "view_folder", "file_search", "search_by_regex", "search_codebase"};
    // The hand-off: run_agent first (the reader is a member), the reading tools but `kept` gone.
    auto handed_off = [&](std::optional<std::string> kept) {
        // Without a kept tool, the 17 names lose the five reading ones, and run_agent and finish
        // bring the 12 left to 14. With file_search kept there are 15, and it stays at its usual
        // place. An empty `kept` equals no name, so the comparison needs no check of its own.
        Names out{"run_agent"};
        for (const auto& n : base17)
            if (n == kept || std::find(reading.begin(), reading.end(), n) == reading.end()) out.push_back(n);
        out.push_back("finish");
        return out;
    };
    // The default list already holds file_search, so the name now appears twice, at index 1 and at
    // index 3. The inserted entry does not replace the old one.
    auto builder_file_search = base17;
    builder_file_search.insert(builder_file_search.begin() + 1, "file_search");
    struct Case {
        const char* what;
        Names got;
        Names want;
    } cases[] = {
        {"builder, file_search inserted second", kind_names(AgentType::builder, file_search_on),
         with(builder_file_search, {"finish"})},
        {"inline chat offers nothing", kind_names(AgentType::inline_chat), {}},
        {"chat: read-only tools and response_to_user",
         kind_names(AgentType::chat, extra_with([](auto& e) {
                        e.v2_add_file_search_tool = true;
                        e.enable_search_replace_apply_in_chat = true;
                    })),
         {"show_diff", "todo_write", "file_search", "search_codebase", "file_search", "search_by_regex", "view_folder",
          "check_command_status", "open_preview", "web_search", "response_to_user"}},
        {"chat as a sub-agent still ends with response_to_user", Names{kind_names(AgentType::chat, {}, true).back()},
         {"response_to_user"}},
        {"builder hands reading to the reader", kind_names(AgentType::builder, read_on), handed_off(std::nullopt)},
        {"the inserted file_search is handed off too",
         kind_names(AgentType::builder, extra_with([](auto& e) {
                        // Both entries of file_search have to go, the inserted one and the default
                        // one, so the result equals the hand-off without this switch.
                        e.v2_multi_agent_read_enable = true;
                        e.v2_add_file_search_tool = true;
                    })),
         handed_off(std::nullopt)},
        {"builder blacklisted from the hand-off",
         kind_names(AgentType::builder, extra_with([](auto& e) {
                        // The blacklist undoes the whole hand-off for this kind: the reading tools
                        // stay and there is no run_agent, because the reader does not become a
                        // member.
                        e.v2_multi_agent_read_enable = true;
                        e.v2_multi_agent_read_agent_blacklist = Names{"builder"};
                    })),
         with(base17, {"finish"})},
        {"ui_builder_dev follows builder's blacklist entry",
         kind_names(AgentType::ui_builder_dev, extra_with([](auto& e) {
                        // The kind's own name in the blacklist has no effect, and the hand-off
                        // still takes place.
                        e.v2_multi_agent_read_enable = true;
                        e.v2_multi_agent_read_agent_blacklist = Names{"ui_builder_dev"};
                    })),
         handed_off(std::nullopt)},
        {"hand-off keeps a blacklisted reader tool",
         kind_names(AgentType::builder, extra_with([](auto& e) {
                        // This blacklist holds tool names, where the one above holds agent names.
                        // The hand-off still happens, with run_agent in front, but the listed tool
                        // stays with the builder as well.
                        e.v2_multi_agent_read_enable = true;
                        e.v2_multi_agent_read_handoff_tools_blacklist = Names{"file_search"};
                    })),
         handed_off("file_search")},
        {"builder_with_mcp adds run_mcp after finish", kind_names(AgentType::builder_with_mcp),
         with(base17, {"finish", "run_mcp"})},
        {"reader keeps its support tools", kind_names(AgentType::reader),
         {"search_codebase", "file_search", "search_by_regex", "view_files", "view_folder", "finish"}},
        {"ui_builder: read-only, no open_preview, members first", kind_names(AgentType::ui_builder),
         {"run_agent", "todo_write", "search_codebase", "file_search", "search_by_regex", "view_folder",
          "check_command_status", "web_search", "finish"}},
        {"ui_builder_project_preparation", kind_names(AgentType::ui_builder_project_preparation),
         with(without(base17, {"open_preview"}), {"init_env", "finish"})},
        {"a v3 kind takes the default list", kind_names(AgentType::builder_v3), with(base17, {"finish"})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(AgentToolLists, PluginHostAndWorktreeDropTheirTools) {
    ScopedEnv env("AI_NATIVE_ENV", "plugin_remote");
    chat::AgentContext context;
    // Host and worktree are set together, so the expected list shows their joint effect: 17 tools
    // less five, and finish. view_files, view_folder and search_by_regex are still there to read
    // with.
    context.is_worktree = true;
    EXPECT_EQ(kind_names(AgentType::builder, std::nullopt, false, context),
              with(without(base17, {"todo_write", "open_preview", "web_search", "file_search", "search_codebase"}),
                   {"finish"}));
    // From here the host is a desktop, and the call below uses a default context without a
    // worktree, so the full list is back.
    ScopedEnv other("AI_NATIVE_ENV", "desktop");
    EXPECT_EQ(kind_names(AgentType::builder), with(base17, {"finish"}));
}

TEST(AgentToolLists, CustomAgentsByGroupMembersAndMcpMode) {
    ScopedEnv env("AI_NATIVE_ENV", std::nullopt);
    auto custom = [](std::vector<std::string> groups, std::vector<std::string> members,
                     std::vector<agent::McpRelationType> mcp) {
        // Builds a custom agent from three independent parts: groups of built-in tools, member
        // ids, and one server relation for each mode given. An empty part adds no tools of its
        // own.
        ToolAgent a;
        a.record.type = AgentType::custom;
        for (auto& g : groups) a.record.built_in_tool_list.push_back({g});
        a.record.members = std::move(members);
        for (auto m : mcp) a.record.mcp_list.push_back({"s", m, std::nullopt});
        return a;
    };
    auto names = [](const ToolAgent& a, std::optional<model::ModelExtraConfig> extra = std::nullopt) {
        return tool_list_names(kind_tools(registry(), a, {}, false, extra));
    };
    // edit keeps the edit tools and the system ones; members bring run_agent first.
    EXPECT_EQ(names(custom({"edit"}, {"x"}, {})),
              (Names{"run_agent", "write_to_file", "edit_file_update", "edit_file_fast_apply", "apply_patch",
                     "edit_file_rename", "delete_file", "finish"}));
    // A server relation in Blacklist mode alone brings no run_mcp. In the next check a single
    // Whitelist relation beside it is enough, and run_mcp then comes before finish, whereas
    // builder_with_mcp has it after.
    EXPECT_EQ(names(custom({"terminal"}, {}, {agent::McpRelationType::Blacklist})),
              (Names{"run_command", "check_command_status", "stop_command", "finish"}));
    EXPECT_EQ(names(custom({"terminal"}, {}, {agent::McpRelationType::Blacklist, agent::McpRelationType::Whitelist})),
              (Names{"run_command", "check_command_status", "stop_command", "run_mcp", "finish"}));
    // With readonly the hand-off applies: the reader joins the members, the reading tools leave.
    auto read_on = extra_with([](auto& e) { e.v2_multi_agent_read_enable = true; });
    auto readonly = custom({"readonly"}, {}, {});
    EXPECT_EQ(member_ids(readonly, read_on), Names{"reader"});
    EXPECT_EQ(names(readonly, read_on), (Names{"run_agent", "todo_write", "finish"}));
    // The model switch alone does not add the reader: an agent with just the edit group gets no
    // member, though the same switch added one for the readonly group.
    EXPECT_EQ(member_ids(custom({"edit"}, {}, {}), read_on), Names{});
}

TEST(ResolveTools, TodoSwitchByKind) {
    struct Case {
        AgentType kind;
        bool todo;
        bool keeps;
    } cases[] = {
        {AgentType::builder, true, true},           {AgentType::builder, false, false},
        {AgentType::chat, true, false},             {AgentType::ui_builder_coding, false, true},
        {AgentType::ui_builder_requirement, true, false}, {AgentType::custom, true, true},
        {AgentType::custom, false, false},
    };
    for (const auto& c : cases) {
        Resolve r;
        r.agent = tool_agent_of_kind(c.kind);
        if (c.kind == AgentType::custom) r.agent.record.built_in_tool_list = {{"readonly"}};
        r.todo = c.todo;
        auto names = r();
        // Comparing the count and not mere presence also catches a tool that is offered twice.
        EXPECT_EQ(std::count(names.begin(), names.end(), "todo_write"), c.keeps ? 1 : 0)
            << agent_v3::agent_type_as_str(c.kind) << " todo " << c.todo;
    }
}

TEST(ResolveTools, CommandInputNativeVariantsPatchChoiceAndExtras) {
    ScopedEnv env("AI_NATIVE_ENV", std::nullopt);
    // The default: no extra config drops apply_patch; no feature record asks the model config (none).
    EXPECT_EQ(Resolve()(), with(without(base17, {"apply_patch"}), {"finish"}));

    Resolve command;
    // The feature record has to be created first, as the optional is empty by default. The added
    // tool ends up behind finish, at the very end of the list.
    command.model.function_extra_config = model::ConfigExtraConfig();
    command.model.function_extra_config->enable_send_to_command_tool = true;
    EXPECT_EQ(command().back(), "send_to_command");
    // Without check_command_status the feature adds nothing.
    command.agent = tool_agent_of_kind(AgentType::reader);
    auto reader = command();
    EXPECT_EQ(std::count(reader.begin(), reader.end(), "send_to_command"), 0);

    Resolve native;
    native.native = true;
    auto n = native();
    // Index 7 is the place of edit_file_update in the default list. Dropping apply_patch does not
    // shift it, because that comes later, at index 9. The variant takes over the place and is not
    // appended.
    EXPECT_EQ(n[7], "edit_file_update_fc");
    native.model.extra_config = extra_with([](auto& e) { e.nfc_force_use_edit_file_update = true; });
    EXPECT_EQ(native()[7], "edit_file_update");
    // Chat's show_diff becomes show_diff_fc in place, forced update or not.
    native.agent = tool_agent_of_kind(AgentType::chat);
    native.model.extra_config->enable_search_replace_apply_in_chat = true;
    EXPECT_EQ(native().front(), "show_diff_fc");

    Resolve patch;
    patch.native = true;
    // The choice works both ways: this switch keeps apply_patch and drops the three tools that
    // write or edit content. Renaming and deleting stay, since they are not among those three.
    // That leaves 14 tools and finish.
    patch.model.extra_config = extra_with([](auto& e) { e.replace_edit_tools_by_apply_patch = true; });
    EXPECT_EQ(patch(), with(without(base17, {"write_to_file", "edit_file_update", "edit_file_fast_apply"}),
                            {"finish"}));

    Resolve extras;
    // The list mixes a name asked for twice, one the agent already has, one that does not exist
    // and two that are new. An unknown name is passed over without an error.
    extras.extra_names = Names{"send_to_command", "todo_write", "no_such_tool", "init_env", "send_to_command"};
    auto e = extras();
    // Registry order, each once, nothing for a name the list holds or the registry lacks.
    EXPECT_EQ(Names(e.end() - 2, e.end()), (Names{"send_to_command", "init_env"}));
    EXPECT_EQ(std::count(e.begin(), e.end(), "todo_write"), 1);
}

TEST(AgentToolLists, MemberAgentsAreTheBuiltInOnesInCatalogueOrder) {
    auto ids_of = [](std::vector<std::string> members, std::optional<model::ModelExtraConfig> extra = std::nullopt,
                     AgentType kind = AgentType::custom) {
        ToolAgent a;
        a.record.type = kind;
        a.record.members = std::move(members);
        Names out;
        // The results are entries of the built-in catalogue and not copies of the ids asked for,
        // so an id the catalogue lacks cannot appear.
        for (const auto* entry : member_agents(a, extra)) out.push_back(entry->agent.agent_id);
        return out;
    };
    EXPECT_EQ(ids_of({"chat", "custom_0123"}), Names{"chat"});
    // Asked for as code_reviewer, builder and returned the other way round: the order of the
    // request has no influence.
    EXPECT_EQ(ids_of({"code_reviewer", "builder"}), (Names{"builder", "code_reviewer"}));
    EXPECT_EQ(ids_of({}), Names{});
    // Only custom agents as members: run_agent is offered, yet no built-in agent is a member.
    ToolAgent only_custom;
    only_custom.record.members = {"custom_0123"};
    // The tool list looks at whether members are named at all and not at whether they are built
    // in, so run_agent comes first although member_agents finds nobody.
    EXPECT_EQ(tool_list_names(default_tools(registry(), only_custom, {}, std::nullopt)).front(), "run_agent");
    EXPECT_EQ(ids_of({"custom_0123"}), Names{});
    // The hand-off makes the reader a member of a builder.
    auto read_on = extra_with([](auto& e) { e.v2_multi_agent_read_enable = true; });
    EXPECT_EQ(ids_of({}, read_on, AgentType::builder), Names{"reader"});
}

TEST(AgentToolLists, ARegistryWithoutAListedToolIsADefectNamingIt) {
    const auto& full = registry();
    // A registry is built from the unknown tool, the diagnostics tool and a list of the others.
    // Here that list has one entry, so nearly the whole default list is missing.
    ToolRegistry small({full.unknown(), full.diagnostics_after_finish(), full.find(ToolName::view_files)});
    EXPECT_EQ(registry_tool(small, ToolName::view_files), full.find(ToolName::view_files));
    // Many tools are missing, and the message names the first one the builder's list asks for. It
    // is thrown as a logic_error, since a listed but unregistered tool is a mistake in the program
    // and not an answer for the model.
    try {
        (void)default_tools(small, tool_agent_of_kind(AgentType::builder), {}, std::nullopt);
        ADD_FAILURE() << "no defect reported";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "the tool registry lacks todo_write");
    }
    // By name, the registry knows each tool once under its wire name and nothing else.
    EXPECT_FALSE(full.find("no_such_tool"));
    EXPECT_EQ(full.find("finish"), full.find(ToolName::finish));
}

TEST(FinishTool, SucceedsWithAnEmptySummaryAndRefusesBadParams) {
    auto tool = registry().find("finish");
    ASSERT_TRUE(tool);
    // A null context will do, because finish works from its params alone.
    auto ok = test::run(tool->call(nullptr, "", bj::parse(R"({"summary":"all done"})")));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->at("status"), "success");
    // The summary passed in, "all done", is not echoed: the data holds an empty text. Comparing
    // the serialised form also fixes the key order and that products is null and not absent.
    EXPECT_EQ(json::to_text(ok->at("data")), R"({"summary":"","products":null})");
    auto bad = test::run(tool->call(nullptr, "", bj::parse(R"({"text":1})")));
    ASSERT_FALSE(bad);
    // rfind with position 0 tests for a prefix. The parser's own detail after it may change
    // without breaking the test.
    EXPECT_EQ(bad.error().display().rfind("invalid params: deserialize params error: ", 0), 0u) << bad.error().display();
    // Every registered tool has its own work now; search_codebase reads its params before its context.
    auto search = test::run(registry().find("search_codebase")->call(nullptr, "", bj::parse(R"({"query":1})")));
    ASSERT_FALSE(search);
    EXPECT_EQ(search.error().kind, ToolcallError::Kind::InvalidParams);
}

}  // namespace
}  // namespace corvo::toolcall
