// The rules budget and a compaction through `corvo-host chat` on v3: the model's settings (the
// model file's "extra_config") give a rules budget of 100 bytes, so of two always-applied rules of
// 60 and 50 bytes the first is shown with the omission note; a step whose usage passes the
// compaction limit compacts the history, which stores the clear marker, and the file rule given
// with the first Read of a.ts comes again with the next one.
#include "chat_cli_fixture.hpp"

#include <fmt/core.h>

namespace corvo::e2e {
namespace {

json::object budget_rule_detail(const std::string& path, const std::string& content, const std::string& mode,
                                json::value metadata = nullptr) {
    return json::object{{"filePath", path}, {"content", content}, {"mode", mode}, {"metadata", std::move(metadata)}};
}

json::object budget_rules_reply(json::array rules) {
    return json::object{{"code", 0}, {"data", {{"rules", std::move(rules)}, {"isComplete", true}}}};
}

// A streamed answer whose usage is `tokens` prompt tokens.
Step completion_using(const std::string& text, const json::array& calls, int tokens) {
    auto events = openai_completion_events(text, calls);
    const std::string usual = R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})";
    const std::string used = fmt::format(R"("usage":{{"prompt_tokens":{},"completion_tokens":5,"total_tokens":{}}})",
                                         tokens, tokens + 5);
    for (auto& event : events)
        if (auto at = event.find(usual); at != std::string::npos) event.replace(at, usual.size(), used);
    return http_test::sse(std::move(events));
}

class RulesBudgetChat : public ChatCli {
protected:
    // The model file with its settings.
    void model_settings(json::object extra_config) {
        std::ofstream(model_file()) << json::serialize(json::object{{"provider", "openai"},
                                                                    {"base_url", endpoint.url() + "/v1"},
                                                                    {"model", "m-1"},
                                                                    {"extra_config", std::move(extra_config)}});
    }
    // getRulesDetails: two always-applied rules (60 and 50 bytes as the block shows them), and the
    // file rule of "*.ts" for a target file.
    void script_budget_rules() {
        file_rule = std::filesystem::canonical(workspace()).string() + "/.vemo/rules/ts.md";
        json::array project{
            budget_rule_detail("/r/a.md", "FIRST-RULE-" + std::string(38, 'a'), "alwaysApply"),
            budget_rule_detail("/r/b.md", "SECOND-RULE-" + std::string(27, 'b'), "alwaysApply"),
            budget_rule_detail(file_rule, "TS-RULE-BODY", "applyToSpecificFiles",
                               json::object{{"globs", json::array{"*.ts"}}}),
        };
        json::array on_demand{budget_rule_detail(file_rule, "TS-RULE-BODY", "applyToSpecificFiles",
                                                 json::object{{"globs", json::array{"*.ts"}}})};
        json::array cases{
            json::object{{"when", {{"scope", "user"}}}, {"payload", budget_rules_reply(json::array{})}},
            json::object{{"when", {{"scope", "project"}, {"targetFilePath", nullptr}, {"targetFilePaths", nullptr}}},
                         {"payload", budget_rules_reply(std::move(project))}},
            json::object{{"when", {{"scope", "project"}}}, {"payload", budget_rules_reply(std::move(on_demand))}},
        };
        json::object commands{{"kesto.common.commands.tooling.getRulesDetails",
                               {{"$corvo_host", {{"reply", "cases"}, {"cases", std::move(cases)}}}}}};
        std::ofstream(dir_.path() / "commands.json") << json::serialize(commands);
        extra_args = {"--commands", (dir_.path() / "commands.json").string()};
    }
    std::string file_rule;
};

TEST_F(RulesBudgetChat, TheBudgetShowsTheFirstRuleAndACompactionGivesTheFileRuleAgain) {
    v2_road = false;
    // Rules within 100 bytes; a history over 1000 tokens (of the default 60000) is compacted.
    model_settings(json::object{{"v3_custom_rules_max_chars", 100}, {"v3_compaction_token_limit_ratio", 1000.0 / 60000}});
    script_budget_rules();
    std::ofstream(workspace() / "a.ts") << "export const a = 1;\n";
    const std::string root = std::filesystem::canonical(workspace()).string();
    auto read = [&](const char* id) {
        return json::array{json::object{{"id", id}, {"name", "Read"}, {"arguments", {{"file_path", root + "/a.ts"}}}}};
    };
    endpoint.script({completion_using("reading", read("call_read_1"), 5000), completion("COMPACTED-SUMMARY", json::array{}),
                     completion("reading again", read("call_read_2")),
                     completion("", json::array{json::object{
                                        {"id", "call_finish"}, {"name", "finish"}, {"arguments", {{"summary", "read"}}}}}),
                     completion("Done.", json::array{})});
    auto run = chat("read a.ts", {}, true);
    const auto log = read_text(data() / "chat.log");
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    auto requests = endpoint.requests();
    ASSERT_GE(requests.size(), 3u);

    // The first rule (60 bytes) fits the budget of 100, the second (50 more) does not.
    const std::string& first = requests[0].body;
    EXPECT_NE(first.find("FIRST-RULE-"), std::string::npos) << first.substr(0, 6000);
    EXPECT_EQ(first.find("SECOND-RULE-"), std::string::npos);
    EXPECT_NE(first.find("[always applied workspace rules omitted due to size limit]"), std::string::npos);

    // The compaction stored the clear marker; the file rule then came with the second Read too.
    EXPECT_NE(log.find("[RuleService::clear_rules_on_compress] Cleared rules attachment for session="), std::string::npos)
        << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    // After the compaction the history holds the summary, not the first Read's rule; the second
    // Read of a.ts gives the rule again.
    std::size_t compacted = 0;
    while (compacted < requests.size() && requests[compacted].body.find("COMPACTED-SUMMARY") == std::string::npos)
        ++compacted;
    ASSERT_GT(compacted, 0u);
    ASSERT_LT(compacted + 1, requests.size()) << "a request after the compaction and after the second Read";
    EXPECT_EQ(count_of(requests[compacted - 1].body, "TS-RULE-BODY"), 1u) << "the first Read gave it";
    EXPECT_EQ(count_of(requests[compacted].body, "TS-RULE-BODY"), 0u);
    EXPECT_EQ(count_of(requests.back().body, "TS-RULE-BODY"), 1u) << requests.back().body.substr(0, 8000);
    EXPECT_EQ(count_of(log, "[RuleService::record_attached_rules] Successfully recorded rules for message_id="), 2u);
    EXPECT_EQ(one("SELECT attached_rules FROM rules_attachment WHERE deleted_at IS NULL ORDER BY updated_at DESC, id DESC"),
              json::serialize(json::array{file_rule.c_str()}));
}

}  // namespace
}  // namespace corvo::e2e
