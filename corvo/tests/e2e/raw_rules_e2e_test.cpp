// The rules a decoupled cloud chat sends to the agent server as they are on disk, through
// `corvo-host chat` with the real library.

#include "cloud_chat_host.hpp"

#include "http/mock_backend.hpp"

namespace corvo::e2e {
namespace {

// Always-applied project rules first, the user's next, the model-decided ones last; rules for
// specific files are not sent. Each step is logged with "[RawRules] ".
TEST(RawRulesE2E, ADecoupledCloudChatSendsTheRulesInTheirOrder) {
    http_test::MockBackend backend;
    serve(backend, {{"/api/agent/v3/create_agent_task", [] {
                         return http_test::sse({sse_event("output", R"({"response":"Sure."})"), turn_completed});
                     }}});
    HostOptions options = cloud_host(backend.url());
    json::object specific{{"filePath", "/rules/ts.md"}, {"content", "Use strict types."},
                          {"mode", "applyToSpecificFiles"}, {"metadata", json::object{{"globs", json::array{"*.ts"}}}}};
    json::object always{{"filePath", "/rules/always.md"}, {"content", "Answer in English."}, {"mode", "alwaysApply"},
                        {"metadata", json::object{{"description", "language"}}}};
    json::object decided{{"filePath", "/rules/decide.md"}, {"content", "Prefer tables."}, {"mode", "modelDecision"}};
    options.commands = json::object{
        {"kesto.common.commands.tooling.getRulesDetails",
         json::object{{"code", 0},
                      {"data", json::object{{"rules", json::array{specific, always, decided}}, {"isComplete", true}}}}}};
    TempDir dir;
    options.workspace = dir.path();
    ChatHost host(std::move(options));
    host.extra_data["agent_type"] = "chat";
    host.extra_client["workspace_folders"] = json::array{dir.path().string()};
    host.extra_client["enable_decouple_model_extra_config"] = true;
    const auto stream = host.start("u1", "hi");
    ASSERT_FALSE(stream.empty()) << host.stderr_text();
    auto replies = host.read(stream);
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();

    auto requests = requests_to(backend, "/api/agent/v3/create_agent_task");
    ASSERT_EQ(requests.size(), 1u);
    auto body = json::parse(requests[0].body).as_object();
    ASSERT_TRUE(body.contains("raw_rules")) << requests[0].body;
    const auto& rules = body.at("raw_rules").as_array();
    ASSERT_GE(rules.size(), 2u) << requests[0].body << host.stderr_text();
    EXPECT_EQ(json::serialize(rules.front()),
              R"({"file_path":"/rules/always.md","content":"Answer in English.","rule_type":"AlwaysApply","description":"language"})");
    EXPECT_EQ(json::serialize(rules.back()),
              R"({"file_path":"/rules/decide.md","content":"Prefer tables.","rule_type":"ModelDecision","description":null})");
    for (const auto& rule : rules)
        if (rule.at("rule_type") != "user") EXPECT_NE(rule.at("file_path"), "/rules/ts.md") << requests[0].body;

    const std::string log = host.stderr_text();
    EXPECT_NE(log.find("project_rules_types=[AlwaysApply, ApplyToSpecificFiles, ModelDecision], should_mask=false"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[RawRules] rule[0]: type=AlwaysApply, path=/rules/always.md, content_len=18, desc_len=8"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[RawRules] pre_truncate=" + std::to_string(rules.size()) + ", post_truncate=" +
                       std::to_string(rules.size()) + ", raw_rules_max_chars=100000, total_chars="),
              std::string::npos)
        << log;
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
