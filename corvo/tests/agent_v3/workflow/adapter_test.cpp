// The tool adapter over the tool-call layer's tools, the tool run configuration, the failed
// tool-call text, the plan prompt's tool blocks and the agent-run store.

#include "factory_fakes.hpp"

#include "domain/agent_v3/adapter/tool/v3_tool_adapter.hpp"
#include "domain/agent_v3/agent_run_provider/agent_run_store.hpp"
#include "domain/agent_v3/graph_provider/graph_helpers.hpp"
#include "domain/agent_v3/prompt_provider/plan_prompt_formatter.hpp"
#include "domain/agent_v3/types/tool_run_config.hpp"
#include "domain/agent_v3/tools/tool_catalogue.hpp"
#include "domain/common/repository_error.hpp"

#include <gtest/gtest.h>

namespace corvo::agent_v3 {
namespace {

namespace ft = framework::tool;
namespace bj = boost::json;
using test::run;

// A bridged tool that records what it was given and answers a fixed result.
class RecordingTool final : public toolcall::BaseTool {
public:
    RecordingTool(toolcall::ToolName name, std::expected<bj::value, toolcall::ToolcallError> answer)
        : BaseTool(definition_for(name)), answer_(std::move(answer)) {}

    static toolcall::ToolDefinition definition_for(toolcall::ToolName name) {
        toolcall::ToolDefinition d;
        d.name = toolcall::tool_name_as_str(name);
        d.tool = name;
        d.description = "own description";
        d.parameters = bj::object{{"type", "object"}};
        return d;
    }

    boost::asio::awaitable<std::expected<bj::value, toolcall::ToolcallError>> call(toolcall::SharedToolcallContext,
                                                                                  std::string run_argument,
                                                                                  bj::value params) override {
        seen_run_text = run_argument;
        seen_call = params;
        co_return answer_;
    }
    boost::asio::awaitable<std::string> format_result(toolcall::SharedToolcallContext, bj::value params,
                                                      toolcall::ToolcallResult result) override {
        seen_format = params;
        format_status = result.status;
        ++formats;
        co_return "text for the model";
    }
    boost::asio::awaitable<bj::value> params_json(bj::value params) override {
        seen_convert = params;
        co_return bj::value("shown params");
    }

    std::string seen_run_text;
    bj::value seen_call = "unset", seen_format = "unset", seen_convert = "unset";
    toolcall::ToolcallStatus format_status = toolcall::ToolcallStatus::success;
    int formats = 0;

private:
    std::expected<bj::value, toolcall::ToolcallError> answer_;
};

ft::ToolContext call_context(std::string run_text = "run text") {
    ft::ToolContext context;
    context.extensions->set_global<adapter::ToolcallContextSource>([](const ft::ToolContext&) {
        auto c = std::make_shared<toolcall::ToolcallContext>();
        c->state = std::make_shared<toolcall::ToolcallSharedState>();
        return c;
    });
    V2ToolRunConfig run_config;
    run_config.run_text = std::move(run_text);
    return attach_tool_call_context(std::move(context), std::move(run_config));
}

TEST(V3ToolAdapter, ACallWithoutParametersPassesNullEverywhere) {
    bj::value raw = {{"status", "success"}, {"error_message", ""}, {"data", {{"n", 1}}}};
    auto tool = std::make_shared<RecordingTool>(toolcall::ToolName::view_file, raw);
    adapter::V3ToolAdapter adapted(tool);
    auto result = run(adapted.call(call_context(), std::nullopt));
    ASSERT_TRUE(result);
    const auto& success = std::get<ft::SuccessResponse>(*result);
    EXPECT_EQ(success.toolmessage_result, bj::value("text for the model"));
    EXPECT_EQ(success.original_result, raw);
    EXPECT_EQ(success.display_params, bj::value("shown params"));
    EXPECT_TRUE(tool->seen_call.is_null());
    EXPECT_TRUE(tool->seen_format.is_null());
    EXPECT_TRUE(tool->seen_convert.is_null());
    EXPECT_EQ(tool->seen_run_text, "run text");
    EXPECT_EQ(tool->format_status, toolcall::ToolcallStatus::success);
}

TEST(V3ToolAdapter, AResultThatIsNoToolResultStillGivesAnOutput) {
    auto tool = std::make_shared<RecordingTool>(toolcall::ToolName::view_file, bj::value("plain"));
    adapter::V3ToolAdapter adapted(tool);
    auto result = run(adapted.call(call_context(), bj::value(bj::object{{"a", 1}})));
    ASSERT_TRUE(result);
    EXPECT_EQ(std::get<ft::SuccessResponse>(*result).original_result, bj::value("plain"));
    EXPECT_EQ(tool->format_status, toolcall::default_toolcall_result().status);
    EXPECT_EQ(tool->seen_call, (bj::object{{"a", 1}}));
}

TEST(V3ToolAdapter, AFailingCallIsAFailedOutputWithTheErrorsText) {
    const auto error = toolcall::ToolcallError::system("disk gone");
    auto tool = std::make_shared<RecordingTool>(toolcall::ToolName::view_file, std::unexpected(error));
    adapter::V3ToolAdapter adapted(tool);
    auto result = run(adapted.call(call_context(), std::nullopt));
    ASSERT_TRUE(result);
    EXPECT_EQ(std::get<ft::FailResponse>(*result).error_message, error.display());
    EXPECT_EQ(tool->formats, 0);
}

TEST(V3ToolAdapter, DefinitionsCarryTheFinishTagAndTheScenesDescription) {
    adapter::V3ToolAdapter finish(std::make_shared<RecordingTool>(toolcall::ToolName::finish, bj::value()));
    auto finish_defs = run(finish.definitions(ft::ToolContext()));
    ASSERT_EQ(finish_defs.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ft::tag::Finish>(finish_defs[0].tag));
    EXPECT_EQ(finish_defs[0].description, "own description");

    adapter::V3ToolAdapter view(std::make_shared<RecordingTool>(toolcall::ToolName::view_file, bj::value()),
                                std::string("view"));
    EXPECT_EQ(view.aliases(), (std::vector<std::string>{"view"}));

    auto manager = std::make_shared<model::SharedModelManager>();
    chat::AgentContext context;
    model::CustomModel model;
    model.config_name = "cfg";
    model.model_name = "m";
    model.is_preset = true;
    {
        auto locked = manager->try_write();
        ASSERT_TRUE(locked);
        auto& tools = (*locked)->maps.tool_descriptions;
        const auto code = static_cast<std::uint8_t>(toolcall::ToolName::view_file);
        tools[model::model_prompt_config_key(context, model::RawChatFunction::chat_v3, "cfg", "m", true)][code] =
            model::ToolPromptEntry{"chat scene", std::nullopt, std::nullopt};
        tools[model::model_prompt_config_key(context, model::RawChatFunction::builder, "cfg", "m", true)][code] =
            model::ToolPromptEntry{"builder scene", std::nullopt, std::nullopt};
    }
    for (const auto& [type, expected] : {std::pair{AgentType::chat_v3, "chat scene"},
                                         std::pair{AgentType::revavedu_update, "builder scene"}}) {
        V2RunTaskConfig run_config;
        run_config.agent_type = type;
        run_config.gen_task_context.model_info = model;
        ft::ToolContext tool_context;
        tool_context.extensions->set_global<V2RunTaskConfig>(run_config);
        tool_context.extensions->set_global<std::shared_ptr<model::SharedModelManager>>(manager);
        auto defs = run(view.definitions(tool_context));
        ASSERT_EQ(defs.size(), 1u);
        EXPECT_EQ(defs[0].description, expected);
        EXPECT_TRUE(std::holds_alternative<ft::tag::Plain>(defs[0].tag));
    }
}

TEST(ToolRunConfig, ASecondAttachReplacesTheFirst) {
    V2ToolRunConfig first, second;
    first.run_text = "first";
    second.run_text = "second";
    auto input = attach_tool_call_context(attach_tool_call_context(ft::ToolContext(), first), second);
    ASSERT_TRUE(input.extensions->try_get_global<V2ToolRunConfig>());
    EXPECT_EQ(input.extensions->try_get_global<V2ToolRunConfig>()->run_text, "second");
}

TEST(FailedToolCall, TagsSurroundEvenAnEmptyDetail) {
    EXPECT_EQ(graph_provider::failed_tool_call_text(""),
              "<toolcall_status>failed</toolcall_status>\n<toolcall_result>\n\n</toolcall_result>");
    EXPECT_EQ(graph_provider::failed_tool_call_text("boom", "retry"),
              "<toolcall_status>failed</toolcall_status>\n<toolcall_result>\nboom\n</toolcall_result>\nretry");
    framework::ToolCall call;
    call.id = "call_1";
    auto message = graph_provider::failed_tool_call_message(call, "boom");
    const auto& tool = std::get<framework::ToolMessage>(message);
    EXPECT_EQ(tool.toolcall.id, "call_1");
    EXPECT_EQ(tool.result, bj::value(graph_provider::failed_tool_call_text("boom")));
}

// A tool collection of two tools, one kept from the model.
toolcall::ToolCollect collect_of() {
    toolcall::ToolCollect collect;
    auto view = toolcall::ToolDefinition();
    view.name = "view_file";
    view.tool = toolcall::ToolName::view_file;
    view.description = "Views a file";
    view.parameters = bj::object{};
    view.further_text_a = "note";
    auto hidden = view;
    hidden.name = "finish";
    hidden.tool = toolcall::ToolName::finish;
    hidden.extra_flag = true;
    collect.tools = {toolcall::ToolName::view_file, toolcall::ToolName::finish};
    collect.tool_map["view_file"] = std::make_shared<toolcall::BaseTool>(view);
    collect.tool_map["finish"] = std::make_shared<toolcall::BaseTool>(hidden);
    return collect;
}

TEST(ToolBlock, ObjectKeysInOrderAndNoTrailingLineBreak) {
    const auto collect = collect_of();
    model::CustomModel model;
    chat::AgentContext context;
    prompt_provider::ToolBlockInput input{&collect, &context, {}, &model, nullptr};
    auto block = prompt_provider::format_tool_block(input, toolcall::ToolName::view_file);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->block, "<tool>\n{\"description\":\"Views a file\",\"name\":\"view_file\",\"params\":{}}\n</tool>");
    EXPECT_EQ(block->note, "note");
    EXPECT_FALSE(prompt_provider::format_tool_block(input, toolcall::ToolName::finish));
}

TEST(PromptFormatter, DefaultAndForBothAnswerTheFormatterOrTheError) {
    auto formatter = std::make_shared<int>(3);
    EXPECT_EQ(*prompt_provider::default_formatter(formatter), formatter);
    EXPECT_EQ(*prompt_provider::formatter_for(formatter, 42), formatter);
    auto none = prompt_provider::default_formatter(std::shared_ptr<int>());
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().text().find("No default prompt formatter registered"), std::string::npos);
}

class MemoryRuns final : public agent_run::AgentRunRepository {
public:
    std::vector<agent_run::AgentRun> runs;
    bool fail = false;
    boost::asio::awaitable<common::RepoResult<agent_run::AgentRun>> create(std::string agent_id,
                                                                          std::optional<std::string> parent,
                                                                          std::optional<std::string> id) override {
        if (fail) co_return std::unexpected(common::not_found_error("AgentRun with id", parent.value_or("")));
        runs.push_back(agent_run::AgentRun::make(std::move(agent_id), std::move(parent), std::move(id)));
        co_return runs.back();
    }
    boost::asio::awaitable<common::RepoResult<std::optional<agent_run::AgentRun>>> find_by_agent_run_id(
        std::string id) override {
        for (const auto& r : runs)
            if (r.agent_run_id == id) co_return std::optional<agent_run::AgentRun>(r);
        co_return std::optional<agent_run::AgentRun>();
    }
    boost::asio::awaitable<common::RepoResult<std::optional<std::string>>> get_parent_run_id(std::string) override {
        co_return std::optional<std::string>();
    }
    boost::asio::awaitable<common::RepoResult<std::vector<agent_run::AgentRun>>> find_by_agent_run_ids(
        std::vector<std::string>, std::optional<agent_run::ParentFilter>) override {
        co_return std::vector<agent_run::AgentRun>();
    }
};

TEST(AgentRunStore, ANewRunHasNoAgentIdAndFailuresCarryTheRepositoryText) {
    auto runs = std::make_shared<MemoryRuns>();
    agent_run_provider::AgentRunStore store(runs);
    auto created = run(store.create_agent_run("run-1", std::nullopt));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->agent_run_id, "run-1");
    auto id = run(store.get_agent_id("run-1"));
    ASSERT_TRUE(id);
    EXPECT_FALSE(*id);
    auto missing = run(store.get_agent_run("nope"));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    runs->fail = true;
    auto failed = run(store.create_agent_run("run-2", "parent"));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text().find("parent"), std::string::npos) << failed.error().text();
}

TEST(ToolCatalogue, ListsTheToolsOfThisBuildAndNamesWhatTheyLack) {
    std::vector<std::string> names;
    for (const auto& item : tools::v3_tool_catalogue()) names.emplace_back(item.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Write", "ExitPlanMode", "Task", "RunCommand", "CheckCommandStatus",
                                               "StopCommand", "AskUserQuestion", "Complete", "ApplyPatch",
                                               "GetDiagnostics", "SearchCodebase", "WebFetch", "WebSearch", "CompactFake",
                                               "NotifyUser", "Knowledge", "TodoWrite", "OpenPreview", "run_mcp", "Read",
                                               "Edit", "MultiEdit", "SearchReplace", "DeleteFile", "LS", "Glob",
                                               "Grep", "write_to_file", "write_to_product_document",
                                               "WriteRefactorOutput", "Skill"}));
    const auto* write = tools::find_v3_tool(toolcall::ToolName::Write);
    ASSERT_TRUE(write);
    auto made = write->create(tools::ToolCreationInput{});
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find("Write"), std::string::npos);
    // Without the factory's services a tool either needs none and reports the catalogue's name, or
    // fails naming itself.
    for (const auto& item : tools::v3_tool_catalogue()) {
        auto created = item.create(tools::ToolCreationInput{});
        if (created) {
            EXPECT_EQ((*created)->name(), item.name);
        } else {
            EXPECT_NE(created.error().find(std::string(item.name)), std::string::npos) << created.error();
        }
    }
}

}  // namespace
}  // namespace corvo::agent_v3
