/*
 * Runs test_toolcall with a tool that talks to the chat entity, then checks both the reply texts
 * and what the tool was shown: ids, parameters, thought and model. A test sets the tool's outcome
 * or error, the fixture puts the tool in a box and runs the request through a handler with a
 * capturing sender, and the tool's recorded fields are read afterwards. Names the box lacks come
 * back as a legacy call instead of a reply. A separate test builds the box with test_tool_box and
 * compares its names in order, before and after more services are registered.
 */
#include "fixture.hpp"

#include "handler/chat/test_agent.hpp"
#include "handler/chat/test_toolcall.hpp"

#include "domain/agent_process_v3/roles.hpp"
#include "domain/agent_v3/tools/exit_plan_mode_tool.hpp"
#include "domain/agent_v3/tools/get_diagnostics_tool.hpp"
#include "domain/agent_v3/tools/run_mcp_tool.hpp"
#include "domain/agent_v3/tools/write_tool.hpp"
#include "domain/records/plan/plan_files.hpp"
#include "domain/toolcall/tool_registry.hpp"

#include <gtest/gtest.h>

namespace corvo::handler {
namespace {

using testing::Captured;
using testing::CapturingSender;
using testing::run;

// A tool that reports to the turn's entity as tools do in a chat.
struct ReportingTool final : framework::tool::Tool {
    // Either this or error must be set before a run: call dereferences the outcome unchecked when
    // there is no error.
    std::optional<framework::tool::ToolResponse> outcome;
    std::optional<framework::tool::ToolError> error;
    // what the run showed the tool (a tool's calls are const)
    mutable std::string session_id, message_id, entity_session_id, entity_name, thought, model_name, config_name;
    mutable bool entity_is_test_agent = false;
    mutable bj::value params;
    mutable int calls = 0;

    std::string name() const override { return "Reporter"; }
    std::string description() const override { return "reports to the chat"; }
    bj::value parameters() const override { return bj::object{}; }

    boost::asio::awaitable<framework::tool::ToolResult> call(framework::tool::ToolContext context,
                                                             std::optional<bj::value> p) const override {
        ++calls;
        // Missing parameters are kept as null, which a test can tell from an empty object.
        params = p.value_or(nullptr);
        session_id = context.session_id.value_or("<none>");
        message_id = context.message_id.value_or("<none>");
        // The run must have stored the request and the entity among the extensions' globals before
        // calling the tool; both are used here without a null check.
        const auto& request = context.extensions->get_global<toolcall::LegacyToolCall>();
        thought = request.thought;
        auto entity = context.extensions->get_global<chat::SharedChatContextEntity>();
        const auto model = entity->current_model_info();
        model_name = model ? model->model_name : "<none>";
        config_name = model ? model->config_name : "<none>";
        entity_is_test_agent = entity->type_id() == std::type_index(typeid(TestAgent));
        entity_session_id = entity->session_id();
        entity_name = entity->agent_name();

        // From here on the tool reports through the entity. The tests expect a single reply text
        // per run, so none of these reports may reach the sender.
        const chat::GeneralChatStreamingData chunk{std::string("thinking"), "partial answer"};
        co_await entity->send_text_message(chunk);
        chat::ChatPlanItemEventPayload item;
        item.id = "p1";
        chat::TypedMessageContent update = chat::TaskContent{"t1", "", bj::object{}};
        co_await entity->send_plan_item(std::move(item), std::move(update));
        chat_turn::TokenUsageEvent turn_usage;
        turn_usage.name = "m";
        turn_usage.total_tokens = 15;
        co_await entity->token_usage(std::move(turn_usage));
        const chat::TokenUsage usage{10, 5, 15, std::nullopt, std::nullopt};
        co_await entity->update_token_usage_from_framework(usage);
        const chat::FeeUsageEvent fee;
        co_await entity->fee_usage(fee);
        // The run can complete only if the entity returns from this; an entity that waited for a
        // configuration would hold the tool here.
        co_await entity->wait_for_model_config();
        const chat::SessionTitleEventPayload title{"s", "A title"};
        co_await entity->send_session_title(title);

        // Decided after the reports, so a failing tool has made them too. An error wins over an
        // outcome.
        if (error) co_return std::unexpected(*error);
        co_return *outcome;
    }
    boost::asio::awaitable<framework::tool::ToolResult> call_after_error(framework::tool::ToolContext,
                                                                         std::optional<bj::value>,
                                                                         framework::tool::LLMError e) const override {
        // Returns the error it was given, wrapped as the tool's own failure.
        co_return std::unexpected(framework::tool::ToolError{framework::core::tool_error::LLMError{std::move(e)}});
    }
    boost::asio::awaitable<std::expected<void, framework::tool::ToolError>> call_stream(
        framework::tool::ToolContext, std::unique_ptr<framework::tool::ArgumentStream>) const override {
        // Succeeds without reading the argument stream.
        co_return std::expected<void, framework::tool::ToolError>{};
    }
    boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> definitions(
        framework::tool::ToolContext) const override {
        co_return std::vector<framework::tool::ToolDeclaration>{};
    }
};

class TestToolcallRun : public ::testing::Test {
protected:
    // Makes a new sender for the run, so the returned texts belong to this call alone, while tool
    // and box live on through the test. A second call therefore sees the same outcome, and the
    // call counter keeps rising.
    std::vector<std::string> call(bj::value data, const chat::AgentContext& context = {}) {
        auto captured = std::make_shared<Captured>();
        BaseHandler base(std::make_unique<CapturingSender>(captured), std::make_shared<telemetry::DrelmExtras>(),
                         default_service_module());
        // The box outlives a call, so the tool is added on the first one and not again.
        if (!box.contains("Reporter")) {
            EXPECT_TRUE(box.add_tool(tool));
        }
        auto outcome = run(test_toolcall(base, context, data, box));
        // This alternative means the run dealt with the request itself; a name missing from the
        // box would give a LegacyToolCall instead, and this check would fail.
        EXPECT_TRUE(std::holds_alternative<TestToolcallDone>(outcome));
        return captured->texts();
    }
    // Shared with the box, so a test can set the answer before a run and read the recorded fields
    // after it.
    std::shared_ptr<ReportingTool> tool = std::make_shared<ReportingTool>();
    framework::tool::ToolBox box;
};

TEST_F(TestToolcallRun, AToolReportingToTheEntityCompletesAndOnlyTheReplyReachesTheIde) {
    // The artifact is not set and appears in the reply as null. The other results come out under
    // camelCase keys, such as toolmessageResult for toolmessage_result.
    framework::tool::SuccessResponse success;
    success.code = 0;
    success.toolmessage_result = "for the model";
    success.display_result = bj::object{{"lines", 3}};
    success.display_params = bj::object{{"file", "a.txt"}};
    success.original_result = bj::array{1, 2};
    tool->outcome = framework::tool::ToolResponse(success);

    EXPECT_EQ(call(bj::object{{"name", "Reporter"}, {"thought", "look"}, {"params", {{"file", "a.txt"}}}}),
              std::vector<std::string>{
                  R"({"message":"success","code":0,"data":{"success":{"code":0,"artifact":null,)"
                  R"("toolmessageResult":"for the model","displayResult":{"lines":3},)"
                  R"("displayParams":{"file":"a.txt"},"originalResult":[1,2]}}})"});
    EXPECT_EQ(tool->calls, 1);
    EXPECT_TRUE(tool->entity_is_test_agent);
    EXPECT_EQ(tool->entity_name, "TestAgent");
    // The context carries no chat session here, so the run falls back to these fixed ids, and the
    // entity gets the same session id as the tool.
    EXPECT_EQ(tool->session_id, "test_session");
    EXPECT_EQ(tool->message_id, "test_message");
    EXPECT_EQ(tool->entity_session_id, "test_session");
    EXPECT_EQ(tool->thought, "look");
    EXPECT_EQ(tool->params, bj::value(bj::object{{"file", "a.txt"}}));
    EXPECT_EQ(tool->model_name, "");
    // Without a model of its own the run takes the built-in default.
    EXPECT_EQ(tool->config_name, "deepseek-v3.1");
    // A custom_model that cannot be read as a model is no error; the run goes on with the default
    // one.
    call(bj::object{{"name", "Reporter"}, {"custom_model", "not a model"}});
    EXPECT_EQ(tool->config_name, "deepseek-v3.1");
}

TEST_F(TestToolcallRun, RunIdsFollowTheChatSessionAndTheModelTheRequestGives) {
    tool->outcome = framework::tool::ToolResponse(framework::tool::FailResponse{1, "x"});
    chat::AgentContext context;
    // With a chat session in the context, its id serves as session id, message id and entity
    // session id alike, replacing both fixed test ids.
    context.chat_session_id = "chat-9";
    EXPECT_EQ(call(bj::object{{"name", "Reporter"},
                              {"custom_model", {{"is_preset", true}, {"config_name", "c"}, {"model_name", "m7"},
                                                {"use_remote_service", false}}}},
                   context),
              std::vector<std::string>{R"({"message":"success","code":0,"data":{"fail":{"code":1,"error_message":"x"}}})"});
    EXPECT_EQ(tool->session_id, "chat-9");
    EXPECT_EQ(tool->message_id, "chat-9");
    EXPECT_EQ(tool->entity_session_id, "chat-9");
    EXPECT_EQ(tool->model_name, "m7");
    // The request has no params, and the tool receives an empty object, not the null it would
    // record for missing ones.
    EXPECT_EQ(tool->params, bj::value(bj::object{}));
}

TEST_F(TestToolcallRun, FailuresAnswerOneReply) {
    // The two failures take different shapes. A FailResponse is still an answer from the tool, so
    // it sits under "fail" in a reply with code 0. A ToolError fails the reply itself: its text
    // becomes the message, with code 1000000 and null data.
    struct Case {
        std::optional<framework::tool::ToolResponse> outcome;
        std::optional<framework::tool::ToolError> error;
        std::string reply;
    } cases[] = {
        {framework::tool::ToolResponse(framework::tool::FailResponse{1, "file not found"}), std::nullopt,
         R"({"message":"success","code":0,"data":{"fail":{"code":1,"error_message":"file not found"}}})"},
        {std::nullopt, framework::tool::ToolError{framework::core::tool_error::RawError{"bad params"}},
         R"({"message":"bad params","code":1000000,"data":null})"},
    };
    for (auto& c : cases) {
        tool->outcome = c.outcome;
        // Both fields are assigned in every round because the cases share one tool, and an error
        // left from another case would hide the outcome.
        tool->error = c.error;
        EXPECT_EQ(call(bj::object{{"name", "Reporter"}}), std::vector<std::string>{c.reply}) << c.reply;
    }
    // names outside the box go to the legacy tools and answer nothing here
    auto captured = std::make_shared<Captured>();
    // Built by hand because the fixture's call expects a finished run, while this request must
    // come back as a legacy call.
    BaseHandler base(std::make_unique<CapturingSender>(captured), std::make_shared<telemetry::DrelmExtras>(),
                     default_service_module());
    auto outcome = run(test_toolcall(base, chat::AgentContext{}, bj::object{{"name", "view_files"}}, box));
    // ASSERT guards the std::get below, which throws if the variant holds the other alternative.
    ASSERT_TRUE(std::holds_alternative<toolcall::LegacyToolCall>(outcome));
    EXPECT_EQ(std::get<toolcall::LegacyToolCall>(outcome).name, "view_files");
    EXPECT_TRUE(captured->texts().empty());
    // Two runs come from the loop above; the view_files request adds none.
    EXPECT_EQ(tool->calls, 2);
    // Without the v3 tool services the test box is empty.
    EXPECT_FALSE(run(test_tool_box(nullptr, chat::AgentContext{}, model::CustomModel())).contains("Read"));
}

// Lists the tools' own names in box order. A tool entered again under an alias shows its own name
// twice, not the alias.
std::vector<std::string> tool_names(const framework::tool::ToolBox& box) {
    std::vector<std::string> names;
    for (const auto& tool : box.tools()) names.push_back(tool->name());
    return names;
}

TEST(TestToolBox, HoldsTheFixedTestSetInItsOrderAndLeavesOutWhatTheServicesCannotMake) {
    auto tools = std::make_shared<agent_process_v3::V3ToolServices>();
    auto registry = toolcall::tool_registry();
    // The registry may fail to build, so it is checked before it is dereferenced.
    ASSERT_TRUE(registry);
    tools->registry->set_global<std::shared_ptr<const toolcall::ToolRegistry>>(*registry);
    // This builder fails whenever it is asked for a context. The names below are still expected,
    // so filling the box does not depend on its result.
    tools->registry->set_global<agent_v3::tools::LegacyContextBuilder>(
        [](const framework::tool::ToolContext&) -> std::expected<toolcall::SharedToolcallContext, std::string> {
            return std::unexpected(std::string("not in this test"));
        });
    // Without the write, diagnostics, plan document and MCP services those four tools are left out.
    const std::vector<std::string> shared_legacy{"view_files",      "view_folder",      "file_search",
                                                 "search_by_regex", "write_to_file",    "edit_file_update",
                                                 "edit_file_update_fc", "edit_file_rename"};
    // These 15 names plus the 8 shared ones make 23 entries. The order matters, since the vectors
    // are compared element by element.
    std::vector<std::string> partial{"Glob",        "LS",           "Grep",         "Read",      "Edit",
                                     "MultiEdit",   "CheckCommandStatus", "run_command", "stop_command",
                                     "delete_file", "todo_write",   "search_codebase", "Task",  "CompactFake",
                                     "Complete"};
    partial.insert(partial.end(), shared_legacy.begin(), shared_legacy.end());
    EXPECT_EQ(tool_names(run(test_tool_box(tools, chat::AgentContext{}, model::CustomModel()))), partial);

    // The factories registered here return null environments, yet their tools are expected in the
    // box: a registered factory is what counts, not what it makes.
    tools->registry->set_global<agent_v3::tools::WriteToolEnvironmentFactory>(
        [](const framework::tool::ToolContext&) { return std::shared_ptr<agent_v3::tools::WriteToolEnvironment>(); });
    tools->registry->set_global<agent_v3::tools::DiagnosticsSourceFactory>(
        [](const framework::tool::ToolContext&) { return std::shared_ptr<agent_v3::tools::DiagnosticsSource>(); });
    tools->registry->set_global<agent_v3::tools::PlanDocumentEnvironmentFactory>(
        [](const framework::tool::ToolContext&) { return std::shared_ptr<agent_v3::tools::PlanDocumentEnvironment>(); });
    tools->registry->set_global<std::shared_ptr<plan::PlanFileRegistry>>(std::make_shared<plan::PlanFileRegistry>());
    tools->registry->set_global<agent_v3::tools::McpEnvironmentFactory>(
        [](const framework::tool::ToolContext&) { return std::shared_ptr<agent_v3::tools::McpEnvironment>(); });
    // Built anew from the same services object, which now has the added globals.
    const auto box = run(test_tool_box(tools, chat::AgentContext{}, model::CustomModel()));
    // 20 names plus the 8 shared ones make 28 entries, five more than before: Write,
    // GetDiagnostics, ExitPlanMode twice and run_mcp. They stand at their own places in the order,
    // not at the end.
    std::vector<std::string> whole{"Glob",        "LS",         "Grep",           "Read",          "Edit",
                                   "MultiEdit",   "Write",      "CheckCommandStatus", "run_command", "stop_command",
                                   "delete_file", "todo_write", "search_codebase", "GetDiagnostics",
                                   // once more under its snake_case alias
                                   "ExitPlanMode", "ExitPlanMode", "run_mcp",     "Task",       "CompactFake",    "Complete"};
    whole.insert(whole.end(), shared_legacy.begin(), shared_legacy.end());
    EXPECT_EQ(tool_names(box), whole);
    // The box is looked up by the name an entry was added under, so the alias is found here
    // although the name list shows ExitPlanMode for it.
    EXPECT_TRUE(box.contains("exit_plan_mode"));
    // The builder's own names are not in the test set: they take the legacy road.
    for (const char* name : {"RunCommand", "DeleteFile", "SearchCodebase", "TodoWrite", "WebSearch", "finish"})
        EXPECT_FALSE(box.contains(name)) << name;
}

}  // namespace
}  // namespace corvo::handler
