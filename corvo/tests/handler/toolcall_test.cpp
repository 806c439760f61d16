#include "fixture.hpp"

#include "domain/toolcall/toolcall_service.hpp"
#include "handler/toolcall.hpp"

#include <gtest/gtest.h>

namespace corvo::handler {
namespace {

using testing::Captured;
using testing::CapturingSender;
using testing::make_request;
using testing::run;

struct RunCall {
    std::vector<std::string> collection;
    std::string name, thought, agent_run_id;
    bj::value params;
    bool custom_model = false;
};

struct FakeToolcallService final : toolcall::ToolcallService {
    std::vector<std::string> checked;
    std::expected<toolcall::ToolcallStatus, ServiceError> status = toolcall::ToolcallStatus::running;
    std::vector<RunCall> runs;
    std::expected<std::optional<toolcall::Toolcall>, framework::core::ToolError> run_result = std::optional<toolcall::Toolcall>{};

    boost::asio::awaitable<std::expected<toolcall::ToolcallStatus, ServiceError>> check_result(
        const chat::AgentContext&, std::string toolcall_id) override {
        checked.push_back(toolcall_id);
        co_return status;
    }
    toolcall::ToolCollection get_tool_collect(const std::vector<std::string>& names) override { return {names}; }
    boost::asio::awaitable<std::expected<std::optional<toolcall::Toolcall>, framework::core::ToolError>> run_tool(
        toolcall::ToolCollection collection, const chat::AgentContext&, toolcall::LegacyToolCall call,
        std::string agent_run_id) override {
        runs.push_back({collection.names, call.name, call.thought, agent_run_id, call.params, call.custom_model.has_value()});
        co_return run_result;
    }
};

std::string error(int code, const std::string& message) {
    return R"({"message":")" + message + R"(","code":)" + std::to_string(code) + R"(,"data":null})";
}

class ToolcallHandler : public ::testing::Test {
protected:
    void SetUp() override {
        auto m = framework::TypeRegistry::child_of(default_service_module());
        m->set_global<std::shared_ptr<toolcall::ToolcallService>>(service);
        module = m;
    }
    // Through the router, whose request context has no agent run id.
    std::vector<std::string> call(std::string method, bj::value data) {
        auto captured = std::make_shared<Captured>();
        auto context = std::make_shared<HandlerContext>(HandlerContext{module});
        run(route(make_request("toolcall", std::move(method), std::move(data)),
                  std::make_unique<CapturingSender>(captured), {}, context));
        return captured->texts();
    }
    // Straight to the handler, with a request context that names an agent run.
    std::vector<std::string> call_in_run(bj::value data) {
        auto captured = std::make_shared<Captured>();
        auto base = std::make_shared<BaseHandler>(std::make_unique<CapturingSender>(captured),
                                                  std::make_shared<telemetry::DrelmExtras>(), module);
        auto context = std::make_shared<chat::AgentContext>();
        context->agent_run_id = "run-7";
        run(toolcall_router(make_request("toolcall", "test_toolcall", std::move(data)), base, context));
        return captured->texts();
    }
    std::shared_ptr<FakeToolcallService> service = std::make_shared<FakeToolcallService>();
    std::shared_ptr<const ServiceModule> module;
};

TEST_F(ToolcallHandler, CheckResultAnswersTheStatusTextOrOneError) {
    const std::string empty_id =
        R"(Validating data failed: toolcall_id: Validation error: length [{\"min\": Number(1), \"value\": String(\"\")}])";
    struct Case {
        bj::value data;
        std::string reply;
    } cases[] = {
        {bj::object{{"toolcall_id", "c1"}}, R"({"message":"success","code":0,"data":{"status":"running"}})"},
        {R"({"toolcall_id":"c2"})", R"({"message":"success","code":0,"data":{"status":"running"}})"},
        {R"({"extra":{"toolcall_id":"nested"},"toolcall_id":"c3","extra2":1})",
         R"({"message":"success","code":0,"data":{"status":"running"}})"},
        {bj::object{{"toolCallId", "c"}, {"toolcall_idx", "c"}},
         error(1010001, "Validate data failed, invalid json: missing field `toolcall_id`")},
        {bj::object{{"toolcall_id", ""}}, error(1010001, empty_id)},
        {bj::object{}, error(1010001, "Validate data failed, invalid json: missing field `toolcall_id`")},
        {"", error(1010001, "Validate data failed, data is empty")},
        {nullptr, error(1010001, "Validate data failed, invalid json: invalid type: null, expected struct "
                                 "ToolcallCheckResultArgs")},
    };
    for (auto& c : cases) EXPECT_EQ(call("check_result", c.data), std::vector<std::string>{c.reply}) << c.reply;
    EXPECT_EQ(service->checked, (std::vector<std::string>{"c1", "c2", "c3"}));

    service->status = toolcall::ToolcallStatus::no_need_execute;
    EXPECT_EQ(call("check_result", bj::object{{"toolcall_id", "c3"}}),
              std::vector<std::string>{R"({"message":"success","code":0,"data":{"status":"no_need_execute"}})"});
    ServiceError failure;
    failure.kind = ServiceError::Kind::system;
    failure.message = "IDE gone";
    failure.code = 2000000;
    service->status = std::unexpected(failure);
    EXPECT_EQ(call("check_result", bj::object{{"toolcall_id", "c4"}}),
              std::vector<std::string>{error(2000000, "System error: IDE gone")});
}

TEST_F(ToolcallHandler, UnknownMethodsAnswer1010003) {
    for (std::string method : {"", "checkResult", "test_toolcall_", "run"})
        EXPECT_EQ(call(method, bj::object{{"toolcall_id", "c"}}),
                  std::vector<std::string>{error(1010003, "unknown method " + method)});
    EXPECT_TRUE(service->checked.empty());
}

TEST_F(ToolcallHandler, TestRunRefusesBadNamesAndCommandToolsAndNeedsAnAgentRun) {
    const std::string refused = " is not run by test_toolcall: tools that run commands or delete files need the tool "
                                "run policy";
    const std::string no_run = error(1010001, "test_toolcall needs an agent run id, and the request context has none");
    struct Case {
        bj::value data;
        std::string reply;
    } cases[] = {
        {bj::object{}, error(1000000, "missing field: name")},
        {bj::object{{"name", 3}}, error(1000000, "missing field: name")},
        {R"({"name":"view_files"})", error(1000000, "missing field: name")},
        {bj::object{{"name", "run_command"}, {"params", {{"command", "rm -rf /"}}}},
         error(1000000, "tool run_command" + refused)},
        {bj::object{{"name", "delete_file"}}, error(1000000, "tool delete_file" + refused)},
        {bj::object{{"name", "view_files"}}, no_run},
    };
    for (auto& c : cases) EXPECT_EQ(call("test_toolcall", c.data), std::vector<std::string>{c.reply}) << c.reply;
    // the refusal holds inside an agent run too
    EXPECT_EQ(call_in_run(bj::object{{"name", "run_command"}}),
              std::vector<std::string>{error(1000000, "tool run_command" + refused)});
    EXPECT_TRUE(service->runs.empty());
}

TEST_F(ToolcallHandler, TestRunOfALegacyToolAnswersItsRecordOrNull) {
    EXPECT_EQ(call_in_run(bj::object{{"name", "view_files"}, {"thought", 5}, {"custom_model", "not a model"}}),
              std::vector<std::string>{R"({"message":"success","code":0,"data":null})"});
    ASSERT_EQ(service->runs.size(), 1u);
    const auto& first = service->runs[0];
    EXPECT_EQ(first.collection.size(), 17u);
    EXPECT_EQ(first.collection.front(), "delete_file");
    EXPECT_EQ(first.collection.back(), "run_mcp");
    EXPECT_EQ(first.agent_run_id, "run-7");
    EXPECT_EQ(first.thought, "");
    EXPECT_EQ(first.params, bj::value(bj::object{}));
    EXPECT_FALSE(first.custom_model);

    toolcall::Toolcall record;
    record.toolcall_id = "tc1";
    record.name = "view_files";
    record.status = toolcall::ToolcallStatus::success;
    record.params = R"({"files":["a"]})";
    record.result = "{}";
    record.params_for_message = bj::object{{"files", bj::array{"a"}}};
    record.created_by = "u1";
    record.agent_run_id = "run-7";
    service->run_result = std::optional<toolcall::Toolcall>(record);
    EXPECT_EQ(call_in_run(bj::object{{"name", "view_files"},
                                     {"thought", "look"},
                                     {"params", {{"files", bj::array{"a"}}}},
                                     {"custom_model", {{"is_preset", true}, {"config_name", "c"}, {"model_name", "m"}, {"use_remote_service", false}}}}),
              std::vector<std::string>{
                  R"({"message":"success","code":0,"data":{"id":null,"toolcall_id":"tc1","name":"view_files",)"
                  R"("status":"success","params":"{\"files\":[\"a\"]}","result":"{}",)"
                  R"("params_for_message":{"files":["a"]},"result_for_message":null,"created_by":"u1",)"
                  R"("agent_run_id":"run-7"}})"});
    EXPECT_EQ(service->runs[1].thought, "look");
    EXPECT_TRUE(service->runs[1].custom_model);

    service->run_result = std::unexpected(framework::core::ToolError{framework::core::tool_error::ToolNotFound{"nope"}});
    EXPECT_EQ(call_in_run(bj::object{{"name", "nope"}}), std::vector<std::string>{error(1000000, "tool nope not found")});
}

TEST(ToolcallServiceImpl, KnowsNoLegacyToolYet) {
    toolcall::ToolcallServiceImpl impl(nullptr, nullptr);
    auto collection = impl.get_tool_collect({"view_files"});
    EXPECT_TRUE(collection.names.empty());
    auto ran = run(impl.run_tool(collection, chat::AgentContext{}, toolcall::LegacyToolCall{"view_files", {}, "", {}},
                                 "run-1"));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().text(), "tool view_files not found");
}

}  // namespace
}  // namespace corvo::handler
