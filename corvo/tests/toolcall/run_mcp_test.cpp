// run_mcp over the library's real IPC road to an IDE the test plays: the command it sends, the
// display items taken out of the answer, the cut to the model's budget and the run mode reported.
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/run_mcp.hpp"

#include "ide_command/ide_host.hpp"
#include "telemetry_bridge/log_capture.hpp"
#include "toolcall_test_support.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo::toolcall {
namespace {

namespace bj = boost::json;
using namespace ide_test;

bj::value text_item(std::string text) { return bj::object{{"type", "text"}, {"text", std::move(text)}}; }

std::vector<bj::value> texts(std::initializer_list<std::string> items) {
    std::vector<bj::value> out;
    for (const auto& t : items) out.push_back(text_item(t));
    return out;
}

std::string compact(const std::vector<bj::value>& items) { return json::to_text(bj::value(bj::array(items.begin(), items.end()))); }

TEST(RunMcpContent, CutsTheTextsToTheBudgetInCharacters) {
    const std::string cjk = "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6\xE4\xB8\xB2\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6\xE4\xB8\xB2";  // ten
    struct Case {
        std::vector<bj::value> content;
        std::uint64_t budget;
        bool cut;
        std::vector<bj::value> expected;
    };
    std::vector<Case> cases;
    cases.push_back({texts({"abcde", "fghij"}), 10, false, texts({"abcde", "fghij"})});
    cases.push_back({texts({"abcde", "fghijk"}), 10, true, texts({"abcde", "fghij"})});
    cases.push_back({texts({"abcdef", "ghijklm"}), 10, true, texts({"abcdef", "ghij"})});
    cases.push_back({texts({"abcdefghij", "k"}), 10, true, texts({"abcdefghij"})});
    cases.push_back({texts({cjk}), 10, false, texts({cjk})});
    cases.push_back({texts({cjk}), 4, true, texts({cjk.substr(0, 12)})});
    {
        auto content = texts({"abc", "defg"});
        content.push_back(bj::object{{"type", "image"}, {"data", "x"}});
        cases.push_back({content, 5, true, texts({"abc", "de"})});
        // an image counts nothing and stays while the budget holds
        cases.push_back({content, 7, false, content});
    }
    for (auto& c : cases) {
        auto content = c.content;
        EXPECT_EQ(truncate_content_by_chars(content, c.budget), c.cut) << compact(c.content);
        EXPECT_EQ(compact(content), compact(c.expected)) << compact(c.content) << " budget " << c.budget;
    }
}

TEST(RunMcpContent, TakesTheAgentSpecItemsOutForTheDisplay) {
    std::vector<bj::value> content = texts({"AgentSpec:{\"a\":1}", "keep", "AgentSpec:not json", "x AgentSpec:{}"});
    content.push_back(bj::object{{"type", "image"}, {"text", "AgentSpec:{\"b\":2}"}});
    content.push_back(text_item("AgentSpec:[2]"));
    auto specs = extract_agent_specs(content);
    EXPECT_EQ(compact(specs), R"([{"a":1},[2]])");
    // the items left keep their order
    EXPECT_EQ(compact(content),
              R"([{"type":"text","text":"keep"},{"type":"text","text":"x AgentSpec:{}"},{"type":"image","text":"AgentSpec:{\"b\":2}"}])");
    // a spec nested past the parser's bound is unparsable: taken out, not returned
    std::vector<bj::value> deep = texts({"AgentSpec:" + std::string(200, '[') + std::string(200, ']'),
                                         "AgentSpec:" + std::string(100, '[') + std::string(100, ']')});
    auto bounded = extract_agent_specs(deep);
    EXPECT_TRUE(deep.empty());
    ASSERT_EQ(bounded.size(), 1u);
    EXPECT_TRUE(bounded[0].is_array());
}

struct Call {
    std::expected<bj::value, ToolcallError> outcome;
    std::optional<HostCall> command;
};

// One call with the given run modes recorded and budget set, its command answered with `reply`.
Call run(std::int64_t conn, const std::string& session, std::string_view params, std::optional<std::string> reply,
         std::vector<std::pair<std::string, std::string>> modes = {}, std::optional<std::uint64_t> budget = {},
         std::shared_ptr<chat::AgentContext> request = nullptr) {
    if (!request) request = std::make_shared<chat::AgentContext>(context_of(session));
    for (auto& [key, value] : modes) request->kv_store->values[key] = bj::value(value);
    auto model = std::make_shared<model::CustomModel>();
    if (budget) {
        model->extra_config.emplace();
        model->extra_config->run_mcp_result_max_char_count = budget;
    }
    auto entity = std::make_shared<const ToolcallEntity>(
        new_toolcall_entity("m1", "run_mcp", ToolcallStatus::running, "{}", "{}", "", ""));
    auto context = build_toolcall_context(entity, request, test::make_service(), model, nullptr, nullptr, nullptr, 0);
    RunMcpTool tool(build_tool_definition(ToolName::run_mcp).value());
    auto fut = start(tool.call(context, "", bj::parse(params)));
    Call out{std::unexpected(ToolcallError::system("unset")), std::nullopt};
    if (reply) {
        out.command = next_call(conn);
        if (!out.command) throw std::runtime_error("no command");
        answer(conn, out.command->id, command_reply(*reply));
    }
    out.outcome = fut.get();
    return out;
}

TEST(RunMcp, SendsTheCommandAndBuildsTheResult) {
    connect_session(921, "s921");
    bridge_test::LogCapture logs("%v", spdlog::level::info);
    const std::string reply =
        R"({"code":0,"data":{"code":0,"result":{"content":[{"type":"text","text":"AgentSpec:{\"spec\":1}"},)"
        R"({"type":"text","text":"0123456789"}],"isError":true,"historyRunMode":"from ide"}}})";
    auto ok = run(921, "s921", R"({"server_name":"srv","tool_name":"t","args":{"q":1}})", reply,
                  {{"toolcall_history_run_mode_m1", "auto"}, {"toolcall_history_run_mode_", "bare"}}, 4);
    ASSERT_TRUE(ok.outcome) << ok.outcome.error().display();
    EXPECT_EQ(ok.command->request.at("command_id"), "kesto.common.commands.tooling.runAgentExtension");
    EXPECT_EQ(ok.command->request.at("timeout_ms"), 660000);
    EXPECT_EQ(bj::parse(ok.command->request.at("args").at(0).as_string()).at("extensionId"), "srv");
    EXPECT_EQ(json::to_text(*ok.outcome),
              R"({"status":"success","error_message":"","data":{"content":[{"type":"text","text":"0123"}],)"
              R"("isError":true,"historyRunMode":"auto"},"render":[{"spec":1}],"is_truncated":true,"interrupt":null,"images":null})");
    EXPECT_TRUE(logs.contains("run_mcp truncated, limit=4")) << logs.text();

    // No result: empty content, no render; the bare key's mode when the call's is absent, then "manual".
    auto request = std::make_shared<chat::AgentContext>(context_of("s921"));
    auto empty = run(921, "s921", R"({"server_name":"srv","tool_name":"t"})", R"({"code":0,"data":{"code":0}})",
                     {{"toolcall_history_run_mode_", "bare"}}, std::nullopt, request);
    ASSERT_TRUE(empty.outcome);
    EXPECT_EQ(bj::parse(empty.command->request.at("args").at(0).as_string()).at("args"), bj::object{});
    EXPECT_EQ(json::to_text(*empty.outcome),
              R"({"status":"success","error_message":"","data":{"content":[],"isError":null,"historyRunMode":"bare"},)"
              R"("render":null,"is_truncated":false,"interrupt":null,"images":null})");
    auto again = run(921, "s921", R"({"server_name":"srv","tool_name":"t"})", R"({"code":0,"data":{"code":0}})", {},
                     std::nullopt, request);
    ASSERT_TRUE(again.outcome);
    EXPECT_EQ(again.outcome->at("data").at("historyRunMode"), "manual");
}

TEST(RunMcp, BadParamsSendNothingAndIdeFailuresAreMcpErrors) {
    connect_session(922, "s922");
    for (const char* params : {R"({"server_name":"srv"})", R"({"server_name":1,"tool_name":"t"})"}) {
        auto bad = run(922, "s922", params, std::nullopt);
        ASSERT_FALSE(bad.outcome) << params;
        EXPECT_TRUE(bad.outcome.error().display().starts_with("invalid params: deserialize params error: "))
            << bad.outcome.error().display();
    }
    EXPECT_TRUE(nothing_written(922, std::chrono::milliseconds(200)));
    auto coded = run(922, "s922", R"({"server_name":"srv","tool_name":"t"})", R"({"code":4001,"errorMessage":"bad"})",
                     {{"toolcall_history_run_mode_m1", "auto"}});
    ASSERT_FALSE(coded.outcome);
    EXPECT_EQ(coded.outcome.error().kind, ToolcallError::Kind::MCPError);
    EXPECT_TRUE(coded.outcome.error().display().starts_with("mcp error: ")) << coded.outcome.error().display();
}

}  // namespace
}  // namespace corvo::toolcall
