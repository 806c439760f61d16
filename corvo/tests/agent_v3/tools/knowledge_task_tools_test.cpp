/*
 * Checks what the Knowledge and Task tools tell the model, in their definitions and in their
 * answers to calls. A fake environment supplies the workspace folders and knowledge entries, and a
 * canned coroutine supplies the remote definitions, so a test sets both inputs and compares the
 * resulting text. The Knowledge tool consults its environment when it is called or asked for
 * definitions, which is why tests change the shared fake after the tool is made. A canned remote
 * answer is a copy, so changing a declaration needs a new tool.
 */
#include "domain/agent_v3/tools/knowledge_tool.hpp"
#include "domain/agent_v3/tools/task_tool.hpp"

#include "tool_test_support.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>


namespace corvo::agent_v3::tools {
namespace {

namespace bj = boost::json;
using framework::tool::ToolContext;
using framework::tool::ToolDeclaration;
using skill::KnowledgeEntry;
using testing::call_tool;
using testing::run;
using testing::shown;

// Gives the same answer for whatever tool name is asked. The answer is held by value in the
// closure and copied out on each call, so one source can be asked repeatedly, and editing the
// caller's declaration afterwards has no effect on it.
RemoteToolDefinitions remote_of(std::optional<std::vector<ToolDeclaration>> answer) {
    return [answer](ToolContext, std::string) -> boost::asio::awaitable<std::optional<std::vector<ToolDeclaration>>> {
        co_return answer;
    };
}

// ---- the Knowledge tool ----

class FakeKnowledges final : public KnowledgeEnvironment {
public:
    // One folder by default, so that tests about entries get past the workspace check. An empty
    // list and no list at all are both reported as a missing workspace.
    std::optional<std::vector<std::string>> folders = std::vector<std::string>{"/ws"};
    // Left alone, this is a successful load of no entries, since a default std::expected holds its
    // value type's default.
    std::expected<std::vector<KnowledgeEntry>, std::string> entries;

    std::optional<std::vector<std::string>> workspace_folders() const override { return folders; }
    boost::asio::awaitable<std::expected<std::vector<KnowledgeEntry>, std::string>> load() override { co_return entries; }
};

// Derives the texts from the title, so an expected output can be written down from the title
// alone. The shown path is the same for all entries; only file_path, which feeds the header of a
// get, can differ or be empty.
KnowledgeEntry entry(std::string title, std::string file_path = "/ws/.vemo/knowledges/k.md") {
    return KnowledgeEntry{title, "about " + title, "detail of " + title, ".vemo/knowledges/k.md", std::move(file_path)};
}

// The factory hands out the same fake for each call, so a change to the fake shows in the next
// call on an existing tool. An empty remote leaves the tool with its local definition.
std::shared_ptr<framework::tool::Tool> knowledge_tool(std::shared_ptr<FakeKnowledges> fake,
                                                      RemoteToolDefinitions remote = {}) {
    return create_knowledge_tool(std::move(remote), [fake](const ToolContext&) -> std::shared_ptr<KnowledgeEnvironment> {
        return fake;
    });
}

TEST(KnowledgeTool, ListsAndGetsKnowledgesWithTheTextsTheModelIsShown) {
    auto fake = std::make_shared<FakeKnowledges>();
    // Two entries share the title Style but differ in file path, which lets the get below prove
    // which one was picked. Build has no file path.
    fake->entries = std::vector<KnowledgeEntry>{entry("Style"), entry("Build", ""), entry("Style", "/ws/second.md")};
    auto tool = knowledge_tool(fake);
    const std::string block_style =
        "<knowledge>\n<title>\nStyle\n</title>\n<description>\nabout Style\n</description>\n<path>\n"
        ".vemo/knowledges/k.md\n</path>\n</knowledge>\n";
    // Only the first block and the closing tags are compared, so this pins the order and the
    // wrapper but not the number of blocks.
    const std::string listed = shown(call_tool(*tool, bj::parse(R"({"command":"list"})")));
    EXPECT_TRUE(listed.starts_with("<available_knowledges>\n" + block_style)) << listed;
    EXPECT_TRUE(listed.ends_with("</knowledge>\n</available_knowledges>"));

    // Titles and commands match by exact case: 'style' does not find Style, and 'GET' is
    // unsupported even with a valid title. The list of available titles keeps the load order and
    // its duplicates. An empty title or command counts as a missing one.
    const struct {
        std::string arguments;
        std::string expected;
    } cases[] = {
        // The first of two entries of one title, with its file path in front.
        {R"({"command":"get","title":"Style"})",
         "**Knowledge Path:** /ws/.vemo/knowledges/k.md\n\n<knowledge>\n<title>\nStyle\n</title>\n<description>\n"
         "about Style\n</description>\n<path>\n.vemo/knowledges/k.md\n</path>\n<detail>\ndetail of Style\n</detail>\n"
         "</knowledge>"},
        // No file path: no header.
        {R"({"command":"get","title":"Build"})",
         "<knowledge>\n<title>\nBuild\n</title>\n<description>\nabout Build\n</description>\n<path>\n"
         ".vemo/knowledges/k.md\n</path>\n<detail>\ndetail of Build\n</detail>\n</knowledge>"},
        {R"({"command":"get","title":"style"})",
         "fail: Knowledge 'style' not found. Available knowledges: Style, Build, Style"},
        {R"({"command":"get"})", "fail: The 'title' parameter is required when command is 'get'."},
        {R"({"command":"get","title":""})", "fail: The 'title' parameter is required when command is 'get'."},
        {R"({"command":"List"})", "fail: Unsupported command 'List'. Supported commands: list, get"},
        {R"({"command":"GET","title":"Style"})", "fail: Unsupported command 'GET'. Supported commands: list, get"},
        {R"({"command":""})", "fail: The 'command' parameter is required."},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(call_tool(*tool, bj::parse(c.arguments))), c.expected) << c.arguments;
}

TEST(KnowledgeTool, AnEmptyWorkspaceListsNothingAndWorkspaceOrLoadFailuresFailEveryCommand) {
    auto fake = std::make_shared<FakeKnowledges>();
    fake->entries = std::vector<KnowledgeEntry>{};
    auto tool = knowledge_tool(fake);
    // An empty list is a successful answer with its own sentence, whereas a get on the same
    // workspace is a failure whose list of titles is simply blank.
    EXPECT_EQ(shown(call_tool(*tool, bj::parse(R"({"command":"list"})"))), "No knowledges found in the workspace.");
    EXPECT_EQ(shown(call_tool(*tool, bj::parse(R"({"command":"get","title":"X"})"))),
              "fail: Knowledge 'X' not found. Available knowledges: ");

    // The unsupported command is chosen on purpose: the load failure is what comes back, so
    // loading happens before the command is judged.
    fake->entries = std::unexpected(std::string("disk gone"));
    EXPECT_EQ(shown(call_tool(*tool, bj::parse(R"({"command":"nonsense"})"))), "fail: Failed to load knowledges: disk gone");
    // The load is still set to fail here, yet the answer speaks of the workspace. The folder check
    // therefore comes before the outcome of the load.
    fake->folders = std::vector<std::string>{};
    EXPECT_EQ(shown(call_tool(*tool, bj::parse(R"({"command":"list"})"))), "fail: No workspace folder");
    fake->folders.reset();
    EXPECT_EQ(shown(call_tool(*tool, bj::parse(R"({"command":"list"})"))), "fail: No workspace folder");
}

TEST(KnowledgeTool, TheDefinitionAdvertisesTheKnowledgesInTheRemoteOrLocalDescription) {
    auto fake = std::make_shared<FakeKnowledges>();
    fake->entries = std::vector<KnowledgeEntry>{entry("Style")};
    // Uses both template variables, separated by a bar so that the text each one produces can be
    // told apart.
    ToolDeclaration remote{"Knowledge", "Remote. {{ available_knowledges }}|{{ knowledges }}", "note",
                           framework::tool::tag::Plain{}, bj::parse(R"({"type":"object"})")};

    // Without a remote source the description and the parameters are both the local ones.
    auto local = run(knowledge_tool(fake)->definitions(ToolContext()));
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0].description, local_knowledge_description(*fake->entries));
    EXPECT_TRUE(local[0].description.starts_with("Get available knowledges from the workspace\n<knowledge_instructions>\n"));
    EXPECT_NE(local[0].description.find("- First call with `command: \"list\"` to inspect available knowledges\n"),
              std::string::npos);
    EXPECT_EQ(local[0].parameters, knowledge_parameters());

    auto rendered = run(knowledge_tool(fake, remote_of(std::vector{remote}))->definitions(ToolContext()));
    ASSERT_EQ(rendered.size(), 1u);
    // The first variable becomes the whole available-knowledges text and the second the bare
    // blocks. With one entry the latter equals that entry's block.
    EXPECT_EQ(rendered[0].description,
              "Remote. " + available_knowledges_text(*fake->entries) + "|" + knowledge_block(fake->entries->front()));
    // Rendering replaces the description alone; note and parameters come through from the remote
    // declaration.
    EXPECT_EQ(rendered[0].note, "note");
    EXPECT_EQ(rendered[0].parameters, remote.parameters);

    // A template naming an unknown variable is offered unrendered instead of giving way to the
    // local text. The Task tool below does the opposite.
    remote.description = "Broken {{ unknown_variable }}";
    EXPECT_EQ(run(knowledge_tool(fake, remote_of(std::vector{remote}))->definitions(ToolContext()))[0].description,
              "Broken {{ unknown_variable }}");

    // No knowledges, a failed load or no run configuration: the short text, remote or local.
    fake->entries = std::unexpected(std::string("x"));
    // The remote description is still the broken template, but with nothing to list it is not used
    // at all.
    EXPECT_EQ(run(knowledge_tool(fake, remote_of(std::vector{remote}))->definitions(ToolContext()))[0].description,
              no_knowledges_description);
    fake->entries = std::vector<KnowledgeEntry>{};
    EXPECT_EQ(run(knowledge_tool(fake)->definitions(ToolContext()))[0].description, no_knowledges_description);
    // A null environment must still yield a definition, because definitions can be asked for
    // before there is a run to take a workspace from.
    auto without_config = create_knowledge_tool({}, [](const ToolContext&) { return std::shared_ptr<KnowledgeEnvironment>(); });
    EXPECT_EQ(run(without_config->definitions(ToolContext()))[0].description, no_knowledges_description);
    // Pins the length of the constant itself. The checks above compare against that same constant
    // and would follow an accidental edit of its wording.
    EXPECT_EQ(no_knowledges_description.size(), 98u);
}

// ---- the Task tool ----

TEST(TaskTool, TheDescriptionListsTheSubAgentsWithTheirVisibleTools) {
    // Stands for an agent that brings its own declaration. The name and description here are shown
    // in place of the ones in the agent's entry.
    ToolDeclaration as_tool{"reviewer", "Reviews changes.", std::nullopt, framework::tool::tag::Plain{}, bj::object{}};
    // The first agent mixes visible and hidden tools, so finish drops out and "Read, Grep"
    // remains. The second has hidden tools only and the third has no list; both lose the "(Tools:
    // ...)" part altogether instead of showing an empty one.
    std::vector<TaskSubAgent> agents = {
        {"searcher", "Finds code.", std::nullopt, std::vector<std::string>{"Read", "finish", "Grep"}},
        {"ignored name", "ignored", as_tool, std::vector<std::string>{"finish", "CompactFake", "agent_finish", "Complete"}},
        {"plain", "No tools.", std::nullopt, std::nullopt},
    };
    TaskTool tool("Agents:\n{{ sub_agent_description }}end", bj::parse(R"({"type":"object"})"), agents, {});
    // Each agent's line ends with a newline, which is why "end" stands on a line of its own
    // although the template has no break before it.
    EXPECT_EQ(tool.description(),
              "Agents:\n- searcher: Finds code.(Tools: Read, Grep)\n- reviewer: Reviews changes.\n- plain: No tools.\nend");
    // No agents render as nothing, not as a blank line.
    EXPECT_EQ(TaskTool("[{{ sub_agent_description }}]", bj::object{}, {}, {}).description(), "[]");
    // A local template that does not parse is returned as written, so a description is available
    // even then.
    EXPECT_EQ(TaskTool("bad {% if %}", bj::object{}, agents, {}).description(), "bad {% if %}");

    auto local = run(tool.definitions(ToolContext()));
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0].name, "Task");
    EXPECT_EQ(local[0].description, tool.description());
    // The tag is Agent with an empty name, not Plain. The remote case below expects the same tag.
    EXPECT_EQ(local[0].tag, framework::tool::ToolDefinitionTag(framework::tool::tag::Agent{""}));
    EXPECT_EQ(local[0].note, std::nullopt);
}

TEST(TaskTool, OnlyTheFirstRemoteDefinitionIsOfferedAndOneThatDoesNotRenderGivesWayToTheLocalOne) {
    std::vector<TaskSubAgent> agents = {{"a", "does a", std::nullopt, std::nullopt}};
    // Declared Plain on purpose: the offered definition must carry the Agent tag whatever the
    // remote declaration says.
    ToolDeclaration first{"Task", "Remote {{ sub_agent_description }}", "n", framework::tool::tag::Plain{}, bj::object{}};
    ToolDeclaration second{"Task", "second", std::nullopt, framework::tool::tag::Plain{}, bj::object{}};
    TaskTool tool("Local {{ sub_agent_description }}", bj::object{}, agents, remote_of(std::vector{first, second}));
    auto remote = run(tool.definitions(ToolContext()));
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0].description, "Remote - a: does a\n");
    EXPECT_EQ(remote[0].note, "n");
    EXPECT_EQ(remote[0].tag, framework::tool::ToolDefinitionTag(framework::tool::tag::Agent{""}));

    // The tool above holds its own copy of the first declaration, so the changed text is tried
    // through a second tool.
    first.description = "Remote {{ missing }}";
    TaskTool broken("Local {{ sub_agent_description }}", bj::object{}, agents, remote_of(std::vector{first}));
    EXPECT_EQ(run(broken.definitions(ToolContext()))[0].description, "Local - a: does a\n");

    // The call ignores whatever it is given.
    auto wrapped = framework::tool::make_tool<TaskTool>("d", bj::object{}, agents, RemoteToolDefinitions());
    // An array and null do not fit the parameters an agent would send, yet they must succeed too,
    // which shows that the arguments are not parsed into fields before the call.
    for (const char* arguments : {R"({"subagent_type":"a","prompt":"go"})", "[1]", "null"}) {
        auto result = call_tool(*wrapped, bj::parse(arguments));
        ASSERT_TRUE(result);
        EXPECT_EQ(std::get<framework::tool::SuccessResponse>(*result).original_result.at("status"), "success");
    }
}

}  // namespace
}  // namespace corvo::agent_v3::tools
