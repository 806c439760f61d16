// The project's and the user's rules through `corvo-host chat` on v3: the IDE's getRulesDetails
// answers (scripted per scope with --commands) become the rules block of the model's request, and
// a file rule attaches to the Read of a matching file once per conversation, as a row of the
// attached rules records. The tenant's content-security rules (--request-info) block or mask the
// user's message before the model sees it; a blocked message's audit record reaches the back end.
#include "chat_cli_fixture.hpp"

namespace corvo::e2e {
namespace {

// Each test writes a JSON file into the fixture's directory, names it in extra_args, scripts the
// model endpoint's completions and then runs a chat. All of this must be in place before chat() is
// called, since the run takes its inputs from there. The outcome is read back from the request
// bodies the endpoint kept, from the exit status, error output and chat.log, and for file rules
// from the database. The tests that run several chats share one endpoint, so they note the request
// count before each run and empty the data directory to keep one run's evidence out of the next.
json::object rule_detail(const std::string& path, const std::string& content, const std::string& mode,
                         json::value metadata = nullptr) {
    return json::object{{"filePath", path}, {"content", content}, {"mode", mode}, {"metadata", std::move(metadata)}};
}

// The IDE's reply envelope around the rule details.
json::object rules_reply(json::array rules) {
    return json::object{{"code", 0}, {"data", {{"rules", std::move(rules)}, {"isComplete", true}}}};
}

class RulesChat : public ChatCli {
protected:
    // getRulesDetails: the user rules, the project rules, and the file rule for a target file.
    void script_rules(const std::string& always_content) {
        // The test builds its root through the same canonical call, so a.ts and the rule paths
        // share one prefix even when the temporary directory is reached through a symbolic link.
        const std::string root = std::filesystem::canonical(workspace()).string();
        file_rule = root + "/.vemo/rules/ts.md";
        json::array user{rule_detail("/home/u/.vemo/rules/mine.md", "USER-RULE-BODY", "alwaysApply")};
        // One rule for each of four modes, each body with its own marker text, so a plain search
        // of the request tells which rule got in.
        json::array project{
            rule_detail(root + "/.vemo/rules/always.md", always_content, "alwaysApply",
                        json::object{{"description", "always desc"}}),
            rule_detail(root + "/.vemo/rules/decide.md", "DECIDE-BODY-NEVER-SHOWN", "modelDecision",
                        json::object{{"description", "when deciding"}}),
            rule_detail(file_rule, "TS-RULE-BODY", "applyToSpecificFiles", json::object{{"globs", json::array{"*.ts"}}}),
            rule_detail(root + "/.vemo/rules/by-hand.md", "MANUAL-BODY", "manual"),
        };
        json::array on_demand{
            rule_detail(file_rule, "TS-RULE-BODY", "applyToSpecificFiles", json::object{{"globs", json::array{"*.ts"}}})};
        // A project request with null target fields fits both project cases, so the narrower one
        // stands before the general one. The general case then answers the requests that name a
        // target file, with the file rule alone.
        json::array cases{
            json::object{{"when", {{"scope", "user"}}}, {"payload", rules_reply(std::move(user))}},
            json::object{{"when", {{"scope", "project"}, {"targetFilePath", nullptr}, {"targetFilePaths", nullptr}}},
                         {"payload", rules_reply(std::move(project))}},
            json::object{{"when", {{"scope", "project"}}}, {"payload", rules_reply(std::move(on_demand))}},
        };
        // The $corvo_host object tells the host how to choose a reply by the request's arguments;
        // it is not itself the reply, unlike the plain getDiagnostics answer further down.
        json::object commands{{"kesto.common.commands.tooling.getRulesDetails",
                               {{"$corvo_host", {{"reply", "cases"}, {"cases", std::move(cases)}}}}}};
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the chat can open it.
        std::ofstream(dir_.path() / "commands.json") << json::serialize(commands);
        extra_args = {"--commands", (dir_.path() / "commands.json").string()};
    }
    // Empty until script_rules runs; afterwards the exact path expected in the attached_rules
    // column.
    std::string file_rule;
};

TEST_F(RulesChat, TheRulesBlockShowsEachKindInItsOrderAndAFileRuleAttachesOnce) {
    v2_road = false;
    script_rules("ALWAYS-BODY");
    std::ofstream(workspace() / "a.ts") << "export const a = 1;\n";
    const std::string root = std::filesystem::canonical(workspace()).string();
    // The call id is the only difference between the two Reads, so both are separate calls on the
    // same file.
    auto read = [&](const char* id) {
        return completion("reading", json::array{json::object{
                                         {"id", id}, {"name", "Read"}, {"arguments", {{"file_path", root + "/a.ts"}}}}});
    };
    // The completions are used in order: the first request is answered by one Read, the second
    // brings its result and is answered by the other, so the third is the earliest that can hold
    // both results. Hence the minimum of three requests below.
    endpoint.script({read("call_read_1"), read("call_read_2"),
                     completion("", json::array{json::object{
                                        {"id", "call_finish"}, {"name", "finish"}, {"arguments", {{"summary", "read"}}}}}),
                     completion("Done.", json::array{})});
    auto run = chat("read a.ts twice", {}, true);
    const auto log = read_text(data() / "chat.log");
    // Prints only the last 20000 characters of the log; the size test keeps the unsigned
    // subtraction from wrapping on a shorter one.
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    auto requests = endpoint.requests();
    ASSERT_GE(requests.size(), 3u);

    // The block: always-applied (header and body), agent-requestable (header only), user (body only).
    const std::string& first = requests[0].body;
    const auto always = first.find("<always_applied_workspace_rules");
    const auto requestable = first.find("<agent_requestable_workspace_rules");
    const auto user = first.find("<user_rules");
    // Serves only as the failure message: the log lines that speak of rules.
    std::string rule_lines;
    {
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (line.find("Rule") != std::string::npos || line.find("rules") != std::string::npos) rule_lines += line + "\n";
    }
    // These three must be assertions that stop the test. npos is the largest size value, so a
    // missing user block would otherwise pass the order checks below.
    ASSERT_NE(always, std::string::npos) << rule_lines;
    ASSERT_NE(requestable, std::string::npos) << first.substr(0, 6000);
    ASSERT_NE(user, std::string::npos) << first.substr(0, 6000);
    EXPECT_LT(always, requestable);
    EXPECT_LT(requestable, user);
    EXPECT_NE(first.find("/.vemo/rules/always.md: always desc"), std::string::npos);
    EXPECT_NE(first.find("ALWAYS-BODY"), std::string::npos);
    EXPECT_NE(first.find("/.vemo/rules/decide.md: when deciding"), std::string::npos);
    EXPECT_EQ(first.find("DECIDE-BODY-NEVER-SHOWN"), std::string::npos);
    EXPECT_NE(first.find("USER-RULE-BODY"), std::string::npos);
    EXPECT_EQ(first.find("MANUAL-BODY"), std::string::npos);
    EXPECT_EQ(first.find("TS-RULE-BODY"), std::string::npos) << "a file rule waits for its file";

    // The file rule comes with the first Read of a.ts only.
    const std::string& last = requests.back().body;
    // Zero would mean the rule never attached, two that it came with both Reads.
    EXPECT_EQ(count_of(last, "TS-RULE-BODY"), 1u) << last.substr(0, 8000);
    EXPECT_EQ(one("SELECT attached_rules FROM rules_attachment WHERE deleted_at IS NULL"),
              json::serialize(json::array{file_rule.c_str()}));
}

// One tenant rule of the chat scene, checked before the turn: 1 blocks, 2 masks.
json::object security_rule(const std::string& name, int action, const std::string& pattern) {
    // The ids and the detail name derive from the name: "leak" gives r-leak, d-leak and "leak
    // detail".
    return json::object{{"rule_id", "r-" + name}, {"tenant_id", "t-1"}, {"rule_name", name}, {"rule_type", 1},
                        {"scene_type", 1}, {"execution_points", json::array{1}}, {"action_type", action},
                        {"is_enabled", true},
                        {"rule_details", json::array{json::object{{"rule_detail_id", "d-" + name},
                                                                 {"rule_detail_name", name + " detail"},
                                                                 {"regex_pattern", pattern},
                                                                 {"sequence", 0}}}}};
}

TEST_F(ChatCli, TheTenantsContentRulesBlockOrMaskTheMessageBeforeTheModel) {
    struct Case {
        const char* name;
        const char* scope;
        json::object rule;
        const char* message;
        int status;               // of the chat
        const char* at_model;     // in the model's request, when it is asked
        // Null where the case has no text that must stay out of the request.
        const char* not_at_model;
        const char* in_log;
    };
    // The expected texts follow from the patterns: "secret-4242" is 7 + 4 = 11 characters, hence
    // matched_length=11, and the eleven digits of the phone number become "***". "(x" fails to
    // compile because its group is never closed. The last case repeats the first one's rule and
    // message, so the scope alone makes the difference.
    const std::vector<Case> cases = {
        {"a block rule refuses the message", "saas", security_rule("leak", 1, "secret-\\d+"), "my secret-4242 here", 1,
         nullptr, nullptr, "[ContentSecurity] Reporting audit log: rule=leak, matched_length=11"},
        {"a masking rule hides the number", "saas", security_rule("phone", 2, "\\d{11}"), "call 13800138000 now", 0,
         "call *** now", "13800138000", "[ChatService] content desensitized by rule: phone"},
        {"an invalid pattern is an error, the message goes on", "saas", security_rule("broken", 2, "(x"), "plain words", 0,
         "plain words", nullptr, "[ChatService] content security error: Invalid regex pattern: (x"},
        {"another scope is not checked", "default", security_rule("leak", 1, "secret-\\d+"), "my secret-4242 here", 0,
         "my secret-4242 here", nullptr, "[ContentSecurity] should_apply check: is_tob=false, user_scope=default"},
    };
    v2_road = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        endpoint.script({completion("Nothing to do.", json::array{})});
        // The endpoint keeps the requests of earlier cases, so this count is also the index of the
        // first request this case makes.
        const auto before = endpoint.requests().size();
        json::object info{{"user_info", {{"scope", c.scope}}},
                          {"client_info", {{"security_rules", json::array{c.rule}}}}};
        std::ofstream(dir_.path() / "request.json") << json::serialize(info);
        extra_args = {"--request-info", (dir_.path() / "request.json").string()};
        // Without this, a log line left by an earlier case could satisfy the searches below.
        std::filesystem::remove_all(data());
        auto run = chat(c.message, {});
        const auto log = read_text(data() / "chat.log");
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(log.find(c.in_log), std::string::npos) << c.in_log;
        auto requests = endpoint.requests();
        // The texts in this branch are fixed to the rule "leak" and its message, so another
        // blocking case would need its own expectations.
        if (c.status != 0) {
            EXPECT_NE(run.err.find("4410"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("Content blocked by security rule: leak"), std::string::npos) << run.err;
            EXPECT_EQ(requests.size(), before) << "the model is never asked";
            const auto audit = log.find("[ContentSecurity] Reporting audit log");
            ASSERT_NE(audit, std::string::npos);
            // Looks at the one log line only, from the audit text to its line end: it may give the
            // length of the match but not the match itself.
            EXPECT_EQ(log.substr(audit, log.find('\n', audit) - audit).find("secret-4242"), std::string::npos);
            // The back end took the audit record; only the record carries the matched text.
            EXPECT_NE(log.find("back-end stand-in: audit record of type 55 taken"), std::string::npos);
            EXPECT_EQ(log.find("Failed to report audit log"), std::string::npos);
            // A blocked case has a null at_model, which must not reach the string search below.
            continue;
        }
        // Guards the index in the next line; a failure here ends the whole test, not just this
        // case.
        ASSERT_GT(requests.size(), before) << run.err;
        EXPECT_NE(requests[before].body.find(c.at_model), std::string::npos) << requests[before].body.substr(0, 3000);
        if (c.not_at_model) { EXPECT_EQ(requests[before].body.find(c.not_at_model), std::string::npos); }
    }
}

// A file the message mentions (--mention), with the mention linter switch on: the file's errors
// become the block of errors inside their code, twenty of them at most, on both roads.
TEST_F(ChatCli, AMentionedFilesErrorsBecomeTheirBlockOfTwentyAtMost) {
    const std::string root = std::filesystem::canonical(workspace()).string();
    const std::string file = root + "/bad.ts";
    {
        // The inner scope closes the file, so all sixty lines are on disk before the chat reads
        // them.
        std::ofstream out(file);
        for (int i = 1; i <= 60; ++i) out << "const v" << i << " = " << i << ";\n";
    }
    json::array errors;
    for (int i = 1; i <= 25; ++i)
        errors.push_back(json::object{
            {"uri", file},
            {"range", {{"startLineNumber", 2 * i}, {"startColumn", 1}, {"endLineNumber", 2 * i}, {"endColumn", 6}}},
            {"message", "MENTION-ERROR-" + std::to_string(i)},
            {"severity", 8},
            {"source", "ts"}});
    const json::object commands{
        {"kesto.common.commands.tooling.getDiagnostics", json::object{{"code", 0}, {"data", std::move(errors)}}}};
    std::ofstream(dir_.path() / "commands.json") << json::serialize(commands);
    for (const bool v2 : {true, false}) {
        SCOPED_TRACE(v2 ? "v2" : "v3");
        v2_road = v2;
        std::filesystem::remove_all(data());
        extra_args = {"--commands", (dir_.path() / "commands.json").string(), "--mention", "bad.ts"};
        endpoint.script({completion("Seen.", json::array{})});
        const auto before = endpoint.requests().size();
        auto run = chat("look at this file", {}, false, {{"VEMO_ENABLE_MENTION_LINTER_ERROR", "true"}});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto log = read_text(data() / "chat.log");
        const std::string lead = "[mention linter error] Successfully retrieved linter errors, Linter Error is ";
        const auto at = log.find(lead);
        ASSERT_NE(at, std::string::npos) << log.substr(0, 6000);
        const std::string end = "more linter errors are truncated";
        const auto stop = log.find(end, at);
        ASSERT_NE(stop, std::string::npos);
        // Cuts from just after the lead through the end of the truncation notice. With at 100, a
        // lead of 70 characters, stop 900 and an end of 32, that is 762 characters from 170.
        const std::string block = log.substr(at + lead.size(), stop + end.size() - at - lead.size());
        EXPECT_TRUE(block.starts_with("1\t| const v1 = 1;\n2\t| const v2 = 2;\nErr\t| MENTION-ERROR-1\n")) << block;
        EXPECT_EQ(count_of(block, "Err\t| MENTION-ERROR-"), 20u) << block;
        // Together with the count, this shows that the first twenty errors are kept, not just some
        // twenty.
        EXPECT_EQ(block.find("MENTION-ERROR-21"), std::string::npos) << block;
        // The model sees the file and its block.
        const auto requests = endpoint.requests();
        ASSERT_GT(requests.size(), before);
        const auto message = json::parse(requests[before].body).at("messages").as_array();
        // Holds serialized JSON, where tabs and newlines are written as escapes. The raw strings
        // below therefore search for a backslash and a letter, while the log block above has the
        // real characters.
        std::string sent;
        for (const auto& m : message) sent += json::serialize(m.at("content"));
        EXPECT_NE(sent.find("const v60 = 60;"), std::string::npos) << sent.substr(0, 6000);
        EXPECT_NE(sent.find(R"(Err\t| MENTION-ERROR-1\n)"), std::string::npos) << sent.substr(0, 6000);
        EXPECT_EQ(count_of(sent, R"(Err\t| MENTION-ERROR-)"), 20u) << sent.substr(0, 6000);
        EXPECT_NE(sent.find("more linter errors are truncated"), std::string::npos);
    }
}

}  // namespace
}  // namespace corvo::e2e
