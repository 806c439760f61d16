/*
 * Checks the tools that put a v3 interface in front of older implementations, the MCP tool that
 * forwards calls to the editor, and the creation of tools from a service registry. Fakes take the
 * place of the legacy tool and of the MCP environment: they return whatever answer the test has
 * set and record what they were given. JSON arguments go through the front, reach the fake, and
 * its answer comes back decoded and formatted, so a test can compare both ends of the path. The
 * fakes are shared by pointer and consulted at call time, which lets a test alter them between
 * steps. The last test registers services step by step, so its order matters.
 */
#include "domain/agent_v3/tools/catalogue_creation.hpp"
#include "domain/agent_v3/tools/get_diagnostics_tool.hpp"
#include "domain/agent_v3/tools/legacy_front_tools.hpp"
#include "domain/agent_v3/tools/run_mcp_tool.hpp"

#include "tool_test_support.hpp"

#include "../../telemetry_bridge/log_capture.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace corvo::agent_v3::tools {
namespace {

namespace bj = boost::json;
using framework::tool::ToolcallStatus;
using framework::tool::ToolContext;
using framework::tool::ToolDeclaration;
using testing::call_tool;
using testing::run;
using testing::shown;

// ---- the fronts over legacy tools ----

// A legacy tool that answers what it is told and writes its result's data and the params it got.
class FakeLegacyTool final : public toolcall::BaseTool {
public:
    explicit FakeLegacyTool(std::string name) : BaseTool(fake_definition(std::move(name))) {}

    // Static because it runs while the base class is being constructed, before the members of this
    // object exist.
    static toolcall::ToolDefinition fake_definition(std::string name) {
        toolcall::ToolDefinition made;
        made.name = std::move(name);
        made.description = "legacy description";
        made.parameters = bj::parse(R"({"type":"object","properties":{}})");
        return made;
    }

    // Holds a JSON null as a success until a test sets it. The fronts decode this value
    // themselves, so a test may put any JSON here, including shapes a real tool would not give.
    std::expected<bj::value, toolcall::ToolcallError> answer;
    std::vector<bj::value> calls;

    boost::asio::awaitable<std::expected<bj::value, toolcall::ToolcallError>> call(toolcall::SharedToolcallContext,
                                                                                std::string, bj::value params) override {
        calls.push_back(std::move(params));
        co_return answer;
    }
    boost::asio::awaitable<std::string> format_result(toolcall::SharedToolcallContext, bj::value params,
                                                      toolcall::ToolcallResult result) override {
        // Echoing both inputs makes the formatted text show which data and which parameters the
        // front passed on, so a mix-up of either appears in the comparison.
        co_return "legacy text of " + bj::serialize(result.data) + " for " + bj::serialize(params);
    }
};

// The context is default-constructed, which is enough because the fake ignores the one it is
// handed.
LegacyToolRun legacy_of(std::shared_ptr<FakeLegacyTool> fake) {
    return LegacyToolRun(fake, [](const ToolContext&) -> std::expected<toolcall::SharedToolcallContext, std::string> {
        return toolcall::SharedToolcallContext();
    });
}

const char* const todo_result =
    R"({"status":"success","error_message":"","data":{"result":"Todos have been modified","todo_list":{"todos":[]}}})";

// Shows the full round trip for three fronts. The arguments are decoded into the typed parameters
// and encoded again for the legacy tool, so optional fields the caller left out appear in what the
// fake receives, in the form the parameter type gives them.
TEST(LegacyFrontTools, ArgumentsReachTheLegacyToolAsJsonAndItsTextReachesTheModel) {
    auto todo = std::make_shared<FakeLegacyTool>("todo_write");
    todo->answer = bj::parse(todo_result);
    auto todo_tool = create_todo_write_tool(legacy_of(todo), {});
    // The capture has to exist before the call, since the line looked for below is written during
    // it.
    bridge_test::LogCapture log;
    auto result = call_tool(*todo_tool, bj::parse(R"({"todos":[{"id":"1","status":"pending","content":"x"}]})"));
    ASSERT_TRUE(result) << shown(result);
    // An absent merge and summary go as null, not as false or left out.
    ASSERT_EQ(todo->calls.size(), 1u);
    // at throws for a missing key, so this check tells an explicit null from a field that was left
    // out.
    EXPECT_TRUE(todo->calls[0].at("merge").is_null());
    EXPECT_TRUE(todo->calls[0].at("summary").is_null());
    EXPECT_EQ(todo->calls[0].at("todos").get_array()[0].at("content"), "x");
    EXPECT_TRUE(log.contains("call params: ")) << log.text();
    // The formatter must get the very parameters the call got, which is why the expected text is
    // built from the recorded ones.
    EXPECT_EQ(shown(result), "legacy text of {\"result\":\"Todos have been modified\",\"todo_list\":{\"todos\":[]}} for " +
                                 bj::serialize(todo->calls[0]));

    auto preview = std::make_shared<FakeLegacyTool>("open_preview");
    preview->answer = bj::parse(R"({"status":"success","error_message":"","data":{"success":true,"log":[]}})");
    auto preview_tool = create_open_preview_tool(legacy_of(preview), {});
    EXPECT_EQ(shown(call_tool(*preview_tool, bj::parse(R"({"preview_url":"http://localhost:5173"})"))),
              R"(legacy text of {"success":true,"log":[]} for {"preview_url":"http://localhost:5173","command_id":""})");

    auto search = std::make_shared<FakeLegacyTool>("search_codebase");
    search->answer = bj::parse(R"({"status":"success","error_message":"","data":{"result":"found"}})");
    auto search_tool = create_search_codebase_tool(legacy_of(search), {});
    // The target directories pass through unchanged, while the missing field takes its place
    // between the two given ones, in the order of the parameter type.
    EXPECT_EQ(shown(call_tool(*search_tool, bj::parse(R"({"query":"q","target_directories":["src"]})"))),
              R"(legacy text of {"result":"found"} for {"query":"q","information_request":"","target_directories":["src"]})");
}

// The legacy tool itself succeeds in all these cases; what fails is turning its JSON into the
// typed result. The cases break the envelope as well as the data inside it: a missing or mistyped
// field, an unknown status, or a value that is no object.
TEST(LegacyFrontTools, AnUnreadableLegacyResultFailsWithTheDecodersMessage) {
    const struct {
        std::string name;
        std::string answer;
    } cases[] = {
        {"todo_write", R"({"status":"success"})"},                                      // no error_message
        {"todo_write", R"({"status":"success","error_message":"","data":{"result":7}})"},  // data not a todo result
        {"todo_write", R"({"status":"done","error_message":"","data":null})"},           // unknown status
        {"open_preview", R"("just text")"},
        {"open_preview", R"({"status":"success","error_message":3,"data":{}})"},
        {"search_codebase", "[1, 2]"},
        {"search_codebase", R"({"status":"success","error_message":""})"},  // no data
    };
    for (const auto& c : cases) {
        auto legacy = std::make_shared<FakeLegacyTool>(c.name);
        legacy->answer = bj::parse(c.answer);
        // The name in the table picks the front, because each front decodes the data into its own
        // result type.
        std::shared_ptr<framework::tool::Tool> tool =
            c.name == "todo_write"     ? create_todo_write_tool(legacy_of(legacy), {})
            : c.name == "open_preview" ? create_open_preview_tool(legacy_of(legacy), {})
                                       : create_search_codebase_tool(legacy_of(legacy), {});
        // These are small arguments the chosen front accepts, so the failure can only stem from
        // the answer and not from the parameters.
        auto result = call_tool(*tool, bj::parse(c.name == "todo_write"     ? R"({"todos":[]})"
                                                 : c.name == "open_preview" ? R"({"preview_url":"u"})"
                                                                            : R"({"query":"q"})"));
        // A decoding failure is still a response, of the fail kind, and not the error side of the
        // outer value. Both levels are checked for that reason.
        ASSERT_TRUE(result) << c.answer;
        const auto* fail = std::get_if<framework::tool::FailResponse>(&*result);
        ASSERT_NE(fail, nullptr) << c.name << " passed " << c.answer;
        EXPECT_FALSE(fail->error_message.empty()) << c.answer;
    }
    // The message is the decoder's own.
    auto todo = std::make_shared<FakeLegacyTool>("todo_write");
    todo->answer = bj::parse(R"({"status":"success"})");
    // Calling the typed tool without the wrapper exposes the error text unchanged. The temporary
    // tool lives until the end of this full expression, which covers the whole run of its
    // coroutine.
    auto direct = run(TodoWriteTool(legacy_of(todo), {}).call(ToolContext(), toolcall::TodoWriteParams()));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().text(), "missing field `error_message`");
}

// Raw means that the text of the legacy error comes through without a prefix naming the v3 tool or
// its execution.
TEST(LegacyFrontTools, LegacyFailuresAreRawErrorsAndTheDefinitionIsTheLegacyOneUnderTheV3Name) {
    auto search = std::make_shared<FakeLegacyTool>("search_codebase");
    search->answer = std::unexpected(toolcall::ToolcallError::of(toolcall::ToolcallError::Kind::SearchCodebaseError, "no index"));
    EXPECT_EQ(shown(call_tool(*create_search_codebase_tool(legacy_of(search), {}), bj::parse(R"({"query":"q"})"))),
              "fail: search codebase failed: no index please continue exploring codebase with other tools");
    auto todo = std::make_shared<FakeLegacyTool>("todo_write");
    todo->answer = std::unexpected(toolcall::ToolcallError::invalid_params("Todo item with id '9' has no 'priority' field"));
    EXPECT_EQ(shown(call_tool(*create_todo_write_tool(legacy_of(todo), {}), bj::parse(R"({"todos":[]})"))),
              "fail: invalid params: Todo item with id '9' has no 'priority' field");

    auto tool = create_todo_write_tool(legacy_of(todo), {});
    EXPECT_EQ(tool->name(), "TodoWrite");
    auto local = run(tool->definitions(ToolContext()));
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0], (ToolDeclaration{"TodoWrite", "legacy description", std::nullopt, framework::tool::tag::Plain{},
                                         todo->definition().parameters}));
    // Both entries carry the name of another tool and the two differ in description. They must
    // come back exactly so, which shows that a configured list is neither renamed, filtered nor
    // reduced to its first entry.
    std::vector<ToolDeclaration> configured = {{"TodoWrite", "remote", std::nullopt, framework::tool::tag::Plain{}, bj::object{}},
                                               {"TodoWrite", "second", std::nullopt, framework::tool::tag::Plain{}, bj::object{}}};
    auto remote = create_open_preview_tool(
        legacy_of(todo), [configured](ToolContext, std::string name)
                             -> boost::asio::awaitable<std::optional<std::vector<ToolDeclaration>>> {
            // The lookup must be asked with the v3 name. Any other name yields nothing, the front
            // would fall back to the legacy definition, and the comparison below would fail.
            if (name != "OpenPreview") co_return std::nullopt;
            co_return configured;
        });
    EXPECT_EQ(run(remote->definitions(ToolContext())), configured);
}

// ---- RunMcp ----

class FakeMcp final : public McpEnvironment {
public:
    // Empty until a test sets it, which means that no server list could be had at all; the tool
    // then offers no definitions.
    std::optional<std::vector<toolcall::AgentExtension>> servers;
    // The declaration the model is said to have called. Its tag holds the extension id and the
    // original tool name, which can't be recovered from the flattened public name.
    std::optional<ToolDeclaration> called;
    std::expected<bj::value, std::string> answer;
    // Parameters are stored encoded, so a test can compare the exact JSON the editor would receive
    // together with the time limit.
    std::vector<std::pair<bj::value, std::chrono::milliseconds>> requests;

    boost::asio::awaitable<std::optional<std::vector<toolcall::AgentExtension>>> list_mcp_tools() override {
        co_return servers;
    }
    std::optional<ToolDeclaration> called_definition() const override { return called; }
    boost::asio::awaitable<std::expected<bj::value, std::string>> run_agent_extension(
        ide_command::RunAgentExtensionParams params, std::chrono::milliseconds timeout) override {
        requests.emplace_back(json::encode(params), timeout);
        co_return answer;
    }
};

// The tool asks for its environment through this lambda and always gets the same fake, so servers
// and answers may be set after the tool was created.
std::shared_ptr<framework::tool::Tool> mcp_tool(std::shared_ptr<FakeMcp> fake) {
    return create_run_mcp_tool([fake](const ToolContext&) -> std::shared_ptr<McpEnvironment> { return fake; });
}

toolcall::AgentExtensionTool mcp_entry(std::string name, std::string schema) {
    // Built before the name is moved into the result; in the other order it would read a
    // moved-from string.
    std::string description = "does " + name;
    return toolcall::AgentExtensionTool{std::move(name), std::move(description), bj::parse(schema)};
}

// Characters such as a blank, a dot or an exclamation mark become underscores in the public name.
// So my server and my!server both give my_server, and read.file of the second server collides with
// that of the first. Only the colliding entry is skipped: write, from the same server, is still
// offered.
TEST(RunMcpTool, OneDefinitionPerMcpToolAndTheFirstOfARepeatedNameWins) {
    auto fake = std::make_shared<FakeMcp>();
    auto tool = mcp_tool(fake);
    // No servers have been set at this point, and that gives an empty list and not an error.
    EXPECT_TRUE(run(tool->definitions(ToolContext())).empty());
    fake->servers = std::vector<toolcall::AgentExtension>{
        {"id-1", "my server", std::nullopt,
         {mcp_entry("read.file", R"({"type":"object","properties":{"p":{"type":"string","x-odd":1}},"$schema":"s"})")}},
        {"id-2", "my!server", std::nullopt, {mcp_entry("read.file", "{}"), mcp_entry("write", "{}")}},
    };
    bridge_test::LogCapture log;
    auto definitions = run(tool->definitions(ToolContext()));
    ASSERT_EQ(definitions.size(), 2u);
    EXPECT_EQ(definitions[0].name, "mcp_my_server_read_file");
    EXPECT_EQ(definitions[0].description, "does read.file");
    // The tag keeps the spelling the server uses, so a later call can address read.file although
    // the model sees read_file.
    EXPECT_EQ(definitions[0].tag, framework::tool::ToolDefinitionTag(framework::tool::tag::Mcp{"id-1", "read.file"}));
    // Keys outside the accepted schema vocabulary are dropped at both depths: x-odd inside the
    // property and $schema at the top.
    EXPECT_EQ(bj::serialize(definitions[0].parameters), R"({"type":"object","properties":{"p":{"type":"string"}}})");
    EXPECT_EQ(definitions[1].name, "mcp_my_server_write");
    EXPECT_TRUE(log.contains("MCP tool name mcp_my_server_read_file already exists, skip. (id: id-2, label: my!server, "
                             "tool_name: read.file)"))
        << log.text();
}

// The steps run in the order in which the tool rejects a call: missing arguments first, then a tag
// of the wrong kind, then the failure of the editor, and at last the answers that do come back.
TEST(RunMcpTool, ACallRunsTheTaggedToolOfItsExtensionThroughTheIde) {
    auto fake = std::make_shared<FakeMcp>();
    auto tool = mcp_tool(fake);
    // No called definition is set either, so this message also shows that the arguments are looked
    // at before the definition.
    EXPECT_EQ(shown(call_tool(*tool, std::nullopt)), "fail: invalid argument error: Missing parameters");
    fake->called = ToolDeclaration{"x", "", std::nullopt, framework::tool::tag::Plain{}, bj::object{}};
    EXPECT_EQ(shown(call_tool(*tool, bj::parse("{}"))), "fail: invalid argument error: Tool definition tag is not MCP type");

    fake->called->tag = framework::tool::tag::Mcp{"id-1", "read"};
    fake->answer = std::unexpected(std::string("no answer within 660000 ms"));
    EXPECT_EQ(shown(call_tool(*tool, bj::parse(R"({"path":"/a"})"))), "fail: mcp error: no answer within 660000 ms");
    // A count of one proves that the two rejected calls before this one sent nothing to the
    // editor.
    ASSERT_EQ(fake->requests.size(), 1u);
    EXPECT_EQ(bj::serialize(fake->requests[0].first), R"({"extensionId":"id-1","toolName":"read","args":{"path":"/a"}})");
    // The tool passes a limit of 660000 ms, eleven minutes. The same number in the error text
    // above is part of the fake's answer and proves nothing about the limit.
    EXPECT_EQ(fake->requests[0].second, std::chrono::milliseconds(660000));

    fake->answer = bj::parse(R"({"content":[{"type":"text","text":"hi"}],"isError":false})");
    // A success text is enclosed on both sides by a line break and 24 blanks. The blanks are part
    // of what the model gets, so the comparison includes them.
    const std::string frame = "\n" + std::string(24, ' ');
    EXPECT_EQ(shown(call_tool(*tool, bj::parse("{}"))),
              frame + R"(The MCP server responded with: [{"type":"text","text":"hi"}])" + frame);
    fake->answer = bj::parse(R"({"content":"denied","isError":true})");
    // An error answer has no such frame, and its content is still written as JSON, hence the
    // quotation marks around denied.
    EXPECT_EQ(shown(call_tool(*tool, bj::parse("{}"))), R"(The MCP server responded with error: "denied")");
}

TEST(RunMcpTool, SkippedAndFailedResultsHaveTheirOwnTextsInBothToolFamilies) {
    RunMcpOutput skipped;
    skipped.status = ToolcallStatus::skipped;
    // The content is filled in to show that it does not leak into the text of a skipped call.
    skipped.data.content = "would have answered";
    EXPECT_EQ(mcp_result_text(skipped, 24), run_mcp_skipped_note);
    // Pins the length of the note, so that an accidental edit of its wording is noticed even
    // though the other checks compare it with itself.
    EXPECT_EQ(run_mcp_skipped_note.size(), 233u);
    RunMcpOutput failed;
    failed.status = ToolcallStatus::failed;
    failed.error_message = "boom";
    EXPECT_EQ(mcp_result_text(failed, 24), "run_mcp failed with error: boom");

    toolcall::ToolcallResult legacy;
    legacy.data = bj::parse(R"({"content":{"a":1},"isError":null})");
    // The older family indents by 32 blanks and not 24; otherwise the sentence is the same. An
    // isError of null is taken as no error.
    const std::string frame = "\n" + std::string(32, ' ');
    EXPECT_EQ(legacy_run_mcp_result_text(legacy), frame + R"(The MCP server responded with: {"a":1})" + frame);
    // Data that can't be read as an MCP answer gives an empty text, not an error message.
    legacy.data = "not an answer";
    EXPECT_EQ(legacy_run_mcp_result_text(legacy), "");
    // The data is still unreadable here, yet the note appears, so the status is looked at before
    // the data is decoded.
    legacy.status = ToolcallStatus::skipped;
    EXPECT_EQ(legacy_run_mcp_result_text(legacy), run_mcp_skipped_note);
}

// An answer larger than a prompt template may render is given whole all the same.
TEST(RunMcpTool, AnAnswerPastTheTemplateBoundIsGivenWhole) {
    RunMcpOutput large;
    // Shifting 17 by 20 gives 17825792 characters in a single text field. The status is left at
    // its default, which renders as a success.
    large.data.content = bj::array{bj::object{{"type", "text"}, {"text", std::string(17u << 20, 'T')}}};
    const std::string text = mcp_result_text(large, 24);
    const std::string wide = "\n" + std::string(24, ' ');
    // 31 is the length of the sentence up to and including the blank after the colon. Each frame
    // adds 25 characters, so apart from the serialised content the text has 81. Together with the
    // checks of both ends, this rules out a shortened middle.
    EXPECT_EQ(text.size(), 2 * wide.size() + 31 + bj::serialize(large.data.content).size());
    EXPECT_TRUE(text.starts_with(wide + R"(The MCP server responded with: [{"type":"text","text":"TTT)"));
    EXPECT_TRUE(text.ends_with(R"(TTT"}])" + wide));
}

// ---- creation from the factory's services ----

TEST(ToolCreation, ToolsAreCreatedFromTheServicesTheyNeedAndNameWhatIsMissing) {
    // The registry starts empty and is shared with the input below, so services added later are
    // visible through the same input.
    auto services = std::make_shared<framework::TypeRegistry>();
    ToolCreationInput input{nullptr, services};
    // The spelled-out pointer type selects the overload that takes the creation input. These two
    // marker tools need nothing from the registry, so they can be made while it is empty.
    for (auto create : std::initializer_list<CreatedTool (*)(const ToolCreationInput&)>{&create_compact_fake_tool,
                                                                                      &create_notify_user_tool}) {
        auto made = create(input);
        ASSERT_TRUE(made) << made.error();
        EXPECT_FALSE((*made)->description().empty()) << (*made)->name();
    }
    auto missing = create_get_diagnostics_tool(input);
    ASSERT_FALSE(missing);
    // Start and end are compared without the middle: the error must name the tool and say that
    // something is not available, while the wording of the missing service stays open.
    EXPECT_TRUE(missing.error().starts_with("GetDiagnostics: ")) << missing.error();
    EXPECT_TRUE(missing.error().ends_with(" not available")) << missing.error();
    EXPECT_FALSE(create_todo_write_tool(input));
    EXPECT_FALSE(create_run_mcp_tool(input));

    // Both factories return null pointers, and creation succeeds regardless. It requires a
    // registered factory, not a working source or environment behind it.
    services->set_global<DiagnosticsSourceFactory>([](const ToolContext&) { return std::shared_ptr<DiagnosticsSource>(); });
    services->set_global<McpEnvironmentFactory>([](const ToolContext&) { return std::shared_ptr<McpEnvironment>(); });
    auto made = create_get_diagnostics_tool(input);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)->name(), "GetDiagnostics");
    EXPECT_FALSE((*made)->description().empty());
    ASSERT_TRUE(create_run_mcp_tool(input));
    EXPECT_EQ((*create_run_mcp_tool(input))->name(), "run_mcp");
}

}  // namespace
}  // namespace corvo::agent_v3::tools
