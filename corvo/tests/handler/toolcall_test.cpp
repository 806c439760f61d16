/*
 * Sends toolcall requests to the handler and compares whole reply texts. The fixture registers a
 * scripted service in a child registry of the default module, and a second registry holds a real
 * service for the test that needs a genuine failed record. Requests go either through the router,
 * which gives them no agent run, or straight to the toolcall router with a context that names one.
 * The scripted service counts and records what reaches it, so a test can show that a refused
 * request stopped earlier.
 */
#include "fixture.hpp"
#include "domain/ckg/ckg_service.hpp"

#include "domain/toolcall/toolcall_service.hpp"
#include "handler/toolcall.hpp"

#include <gtest/gtest.h>

namespace corvo::handler {
namespace {

using testing::Captured;
using testing::CapturingSender;
using testing::make_request;
using testing::run;

// Scripted service behind the handler. Only check_result and get_tool_collect do something a test
// relies on; the other overrides answer empty values.
struct FakeToolcallService final : toolcall::ToolcallService {
    // Ids in the order check_result received them; an id that is absent here was refused before
    // the service.
    std::vector<std::string> checked;
    // Read during each check_result call, so a test may change it between two requests.
    toolcall::ToolcallStatus status = toolcall::ToolcallStatus::running;
    // Counts get_tool_collect alone; the two by_tools variants do not raise it.
    int collects = 0;

    // Fails on purpose after counting the call. The reply shows this text behind `system error: `,
    // which tells a test that the request got past the refusals and as far as collecting tools.
    std::expected<toolcall::ToolCollect, toolcall::ToolcallError> get_tool_collect(std::vector<toolcall::ToolName>) override {
        ++collects;
        return std::unexpected(toolcall::ToolcallError::system("built-in tool prompt toolcall_x is missing"));
    }
    std::expected<toolcall::ToolCollect, toolcall::ToolcallError> get_tool_collect_by_tools(
        std::vector<toolcall::SharedTool>) override {
        return toolcall::ToolCollect{};
    }
    std::expected<toolcall::ToolCollect, toolcall::ToolcallError> get_tool_collect_by_tools_for_cloud(
        std::vector<toolcall::SharedTool>) override {
        return toolcall::ToolCollect{};
    }
    std::string get_tool_name(toolcall::ToolName) override { return {}; }
    std::string convert_toolcall_result_text(std::vector<std::string>, const toolcall::ToolcallMap&) override { return {}; }
    std::unordered_map<std::string, std::string> convert_toolcall_result(std::vector<std::string>,
                                                                        const toolcall::ToolcallMap&) override {
        return {};
    }
    boost::asio::awaitable<toolcall::CheckResultOutcome> check_result(chat::AgentContext,
                                                                      std::string toolcall_id) override {
        checked.push_back(toolcall_id);
        co_return toolcall::CheckResultOutcome{std::nullopt, status};
    }
    std::optional<bj::object> toolcall_extra_info(std::string_view, const std::optional<std::vector<toolcall::AgentExtension>>&,
                                                  bj::value) override {
        return std::nullopt;
    }
    std::shared_ptr<toolcall::ToolcallService> to_shared() override { return nullptr; }
};

// Most collaborators are the Unavailable kinds and the eighth argument is null. That is enough for
// a tool name that is not found, the one use made of it here.
std::shared_ptr<toolcall::ToolcallServiceImpl> real_service() {
    return std::make_shared<toolcall::ToolcallServiceImpl>(
        std::make_shared<toolcall::ToolcallRepositoryImpl>(), std::make_shared<toolcall::UnavailableApplyOperations>(),
        std::make_shared<snapshot::UnavailableAgentSnapshotService>(), std::make_shared<toolcall::RememberedCommands>(),
        std::make_shared<ckg::CKGService>(), std::make_shared<toolcall::UnavailableTodoListService>(),
        std::make_shared<toolcall::UnavailableDiagnosticService>(), nullptr,
        std::make_shared<web_search::UnavailableSearchService>());
}

// The message is pasted in without JSON escaping, so a message with quotes has to be passed
// already escaped.
std::string toolcall_failure(int code, const std::string& message) {
    return R"({"message":")" + message + R"(","code":)" + std::to_string(code) + R"(,"data":null})";
}

class ToolcallHandler : public ::testing::Test {
protected:
    // Both modules are children of the default one and set just the toolcall service; they differ
    // in which service that is.
    void SetUp() override {
        auto m = framework::TypeRegistry::child_of(default_service_module());
        m->set_global<std::shared_ptr<toolcall::ToolcallService>>(service);
        module = m;
        auto r = framework::TypeRegistry::child_of(default_service_module());
        r->set_global<std::shared_ptr<toolcall::ToolcallService>>(real_service());
        real_module = r;
    }
    // Through the router, whose request context has no agent run id.
    std::vector<std::string> call(std::string method, bj::value data) {
        // Shared with the sender, which the router takes over; this copy keeps the texts readable
        // after the run.
        auto captured = std::make_shared<Captured>();
        auto context = std::make_shared<HandlerContext>(HandlerContext{module});
        run(route(make_request("toolcall", std::move(method), std::move(data)),
                  std::make_unique<CapturingSender>(captured), {}, context));
        return captured->texts();
    }
    // Straight to the handler, with a request context that names an agent run.
    std::vector<std::string> call_in_run(bj::value data, bool real = false) {
        auto captured = std::make_shared<Captured>();
        auto base = std::make_shared<BaseHandler>(std::make_unique<CapturingSender>(captured),
                                                  std::make_shared<telemetry::DrelmExtras>(), real ? real_module : module);
        auto context = std::make_shared<chat::AgentContext>();
        // Comes back as `agent_run_id` in the record of the tool that was run.
        context->agent_run_id = "run-7";
        run(toolcall_router(make_request("toolcall", "test_toolcall", std::move(data)), base, context));
        return captured->texts();
    }
    std::shared_ptr<FakeToolcallService> service = std::make_shared<FakeToolcallService>();
    std::shared_ptr<const ServiceModule> module;
    std::shared_ptr<const ServiceModule> real_module;
};

// Covers the object form, the JSON text form and the refusals. The third case hides another
// toolcall_id inside `extra`; the reply would not show which one was taken, so the recorded ids
// are compared afterwards.
TEST_F(ToolcallHandler, CheckResultAnswersTheStatusTextOrOneError) {
    // The backslashes are literal in this raw string: the message holds quotes, and the reply
    // carries them escaped.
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
         toolcall_failure(1010001, "Validate data failed, invalid json: missing field `toolcall_id`")},
        {bj::object{{"toolcall_id", ""}}, toolcall_failure(1010001, empty_id)},
        {bj::object{}, toolcall_failure(1010001, "Validate data failed, invalid json: missing field `toolcall_id`")},
        {"", toolcall_failure(1010001, "Validate data failed, data is empty")},
        {nullptr, toolcall_failure(1010001, "Validate data failed, invalid json: invalid type: null, expected struct "
                                 "ToolcallCheckResultArgs")},
    };
    for (auto& c : cases) EXPECT_EQ(call("check_result", c.data), std::vector<std::string>{c.reply}) << c.reply;
    // Eight cases but three ids: the five refused ones, the empty id among them, did not reach the
    // service. `c3` instead of `nested` shows that the outer key was read.
    EXPECT_EQ(service->checked, (std::vector<std::string>{"c1", "c2", "c3"}));

    service->status = toolcall::ToolcallStatus::no_need_execute;
    EXPECT_EQ(call("check_result", bj::object{{"toolcall_id", "c3"}}),
              std::vector<std::string>{R"({"message":"success","code":0,"data":{"status":"no_need_execute"}})"});
}

// Names are matched exactly: other casing, a trailing underscore or an empty name is refused. For
// the empty name the message ends in the space after `method`.
TEST_F(ToolcallHandler, UnknownMethodsAnswer1010003) {
    for (std::string method : {"", "checkResult", "test_toolcall_", "run"})
        EXPECT_EQ(call(method, bj::object{{"toolcall_id", "c"}}),
                  std::vector<std::string>{toolcall_failure(1010003, "unknown method " + method)});
    // The data held a usable id, so the empty list shows that the method name was refused first.
    EXPECT_TRUE(service->checked.empty());
}

TEST_F(ToolcallHandler, TestRunRefusesBadNamesAndHeldCallsAndRunsOutsideAnAgentRun) {
    // Without an IDE the default auto-run settings hold: commands always ask, deletions are protected;
    // a held call is refused with the reason's wire name.
    struct Case {
        // The form matters: the third case gives a valid name inside JSON text and is still told
        // that `name` is missing, whereas check_result accepts such text.
        bj::value data;
        std::string reply;
    } cases[] = {
        {bj::object{}, toolcall_failure(1000000, "missing field: name")},
        {bj::object{{"name", 3}}, toolcall_failure(1000000, "missing field: name")},
        {R"({"name":"view_files"})", toolcall_failure(1000000, "missing field: name")},
        {bj::object{{"name", "run_command"}, {"params", {{"command", "rm -rf /"}}}},
         toolcall_failure(1000000, "in_red_list")},
        {bj::object{{"name", "run_command"}, {"params", {{"command", "ls"}}}}, toolcall_failure(1000000, "user_not_enable_auto_run")},
        {bj::object{{"name", "delete_file"}}, toolcall_failure(1000000, "user_enable_protect_delete_file")},
    };
    for (auto& c : cases) EXPECT_EQ(call("test_toolcall", c.data), std::vector<std::string>{c.reply}) << c.reply;
    // the refusal holds inside an agent run too
    EXPECT_EQ(call_in_run(bj::object{{"name", "run_command"}}),
              std::vector<std::string>{toolcall_failure(1000000, "user_not_enable_auto_run")});
    // The refusals above were decided before tools were collected.
    EXPECT_EQ(service->collects, 0);
    // outside a turn the request names no agent run, and a legacy tool outside the test set still runs
    EXPECT_EQ(call("test_toolcall", bj::object{{"name", "search_by_keyword"}}),
              std::vector<std::string>{toolcall_failure(1000000, "system error: built-in tool prompt toolcall_x is missing")});
    EXPECT_EQ(service->collects, 1);
}

TEST_F(ToolcallHandler, TestRunOfALegacyToolAnswersItsRecordOrTheCollectError) {
    // a collect that cannot be built (a broken built-in prompt) is one error reply
    EXPECT_EQ(call_in_run(bj::object{{"name", "search_by_keyword"}}),
              std::vector<std::string>{toolcall_failure(1000000, "system error: built-in tool prompt toolcall_x is missing")});
    EXPECT_EQ(service->collects, 1);

    // a name the legacy tools lack runs as `unknown`: a failed record with the corrective text
    auto replies = call_in_run(bj::object{{"name", "view_filez"}, {"thought", "look"}, {"params", {{"a", 1}}}}, true);
    // Stops on a wrong count, since the next line reads the first reply.
    ASSERT_EQ(replies.size(), 1u);
    auto reply = bj::parse(replies[0]).as_object();
    // Code 0 although the tool failed: the request itself succeeded, and the record's status tells
    // of the failure.
    EXPECT_EQ(reply.at("code"), 0);
    const auto& record = reply.at("data").as_object();
    EXPECT_TRUE(record.at("id").is_null());
    // The id is generated during the run, so only its length is checked.
    EXPECT_EQ(record.at("toolcall_id").as_string().size(), 24u);
    EXPECT_EQ(record.at("name"), "view_filez");
    EXPECT_EQ(record.at("status"), "failed");
    EXPECT_EQ(record.at("params"), R"({"a":1})");
    EXPECT_EQ(record.at("agent_run_id"), "run-7");
    // `result` is a string that holds JSON and takes a second parse; `result_for_message` below is
    // a nested object and takes none.
    EXPECT_EQ(bj::parse(record.at("result").as_string()).at("error_message"),
              "Tool's name view_filez is not available in given tool list. Can model try again with the right "
              "toolcall? Or use tool to finish this conversation.");
    EXPECT_EQ(record.at("result_for_message").at("status"), "failed");
}

}  // namespace
}  // namespace corvo::handler
