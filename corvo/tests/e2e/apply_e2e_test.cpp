// The "fast_apply" service through corvo-host, with the model gateway scripted on 127.0.0.1.
#include "handler_calls.hpp"

#include "../http/mock_backend.hpp"

namespace corvo::e2e {
namespace {

using http_test::MockBackend;
using http_test::Step;

std::string event(std::string name, std::string data) { return "event: " + name + "\ndata: " + data + "\n\n"; }
std::string output(const std::string& text) {
    return event("output", json::serialize(json::object{{"response", text}}));
}
std::string done() { return event("done", R"({"finish_reason":"stop"})"); }
Step answer(const std::string& text) { return http_test::sse({output(text), done()}); }

std::string fix_answer(std::vector<std::pair<std::string, std::string>> blocks) {
    json::array result;
    for (auto& [o, n] : blocks) result.push_back(json::object{{"old_str", o}, {"new_str", n}});
    return "```json\n" + json::serialize(json::object{{"result", result}}) + "\n```";
}

std::string numbered(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
}

constexpr std::string_view raw_chat = "/api/ide/v2/llm_raw_chat";

// The gateway answers the model calls in turn (the last answer repeats) and nothing else.
class ScriptedGateway {
public:
    explicit ScriptedGateway(std::vector<Step> answers) : answers_(std::move(answers)) {
        backend.route([this](const http_test::RecordedRequest& r) -> std::optional<Step> {
            if (r.target != raw_chat) {
                Step missing;
                missing.status = 404;
                return missing;
            }
            std::lock_guard lock(m_);
            Step s = answers_[std::min(next_, answers_.size() - 1)];
            ++next_;
            return s;
        });
    }
    std::vector<std::string> model_calls() const {
        std::vector<std::string> out;
        for (const auto& r : backend.requests())
            if (r.target == raw_chat) out.push_back(r.body);
        return out;
    }
    MockBackend backend;

private:
    std::mutex m_;
    std::vector<Step> answers_;
    std::size_t next_ = 0;
};

class ApplyE2E : public ::testing::Test {
protected:
    void start(std::vector<Step> answers, std::map<std::string, std::string> env = {}) {
        gateway = std::make_unique<ScriptedGateway>(std::move(answers));
        env["no_proxy"] = "127.0.0.1";
        env["NO_PROXY"] = "127.0.0.1";
        env["CORVO_PAYLOAD_SEAL_KEY"] = std::string(64, 'a');  // raw chat messages leave sealed
        host = std::make_unique<IpcHost>(HostOptions{
            .env = std::move(env), .boot_config = boot_record_with_gateway(gateway->backend.url()), .data_dir = dir.path()});
    }
    json::object apply(const std::string& code_before) {
        json::object data{{"user_input", "rename"},
                          {"editing_plan", "rename x to y"},
                          {"code_before", code_before},
                          {"file_path", "/w/a.rs"},
                          {"custom_model", {{"is_preset", true}, {"config_name", "c1"}, {"use_remote_service", true}}}};
        auto replies = stream_of(*host, ++id, user_request("fast_apply", "fast_apply", data));
        EXPECT_EQ(replies.size(), 1u) << host->child().stderr_text();
        if (replies.empty()) return {};
        return json::parse(replies.back()).as_object();
    }
    json::object fix(json::array blocks) {
        json::object data{{"user_message_id", "u1"},
                          {"file_path", "/w/a.rs"},
                          {"code_before", "let a = 1;\nlet b = 2;\n"},
                          {"edit_blocks", std::move(blocks)},
                          {"edit_instruction", "edit"},
                          {"custom_model", {{"is_preset", true}, {"config_name", "c1"}, {"use_remote_service", true}}}};
        auto replies = stream_of(*host, ++id, user_request("fast_apply", "fix_search_replace_blocks", data));
        EXPECT_EQ(replies.size(), 1u) << host->child().stderr_text();
        if (replies.empty()) return {};
        return json::parse(replies.back()).as_object();
    }
    std::vector<json::object> sql(const std::string& statement) { return host_sql(dir.path(), statement); }
    static bool is_fix_call(const std::string& body) { return body.find(R"("from":"fast_apply_fix")") != std::string::npos; }

    TempDir dir;
    std::unique_ptr<ScriptedGateway> gateway;
    std::unique_ptr<IpcHost> host;
    int id = 0;
};

TEST_F(ApplyE2E, AShortFileIsRewrittenAndItsRecordStored) {
    std::string before = numbered(30);
    std::string after = "let y = 0;\n" + before;
    start({answer(after)});
    auto reply = apply(before);
    ASSERT_EQ(reply.at("code"), 0) << json::serialize(reply);
    const auto& payload = reply.at("data").at("payload").as_object();
    EXPECT_EQ(payload.at("message"), after.c_str());
    EXPECT_EQ(payload.at("code"), 0);
    EXPECT_EQ(payload.at("status"), "success");
    ASSERT_TRUE(payload.at("timing_events").is_object()) << json::serialize(payload);
    EXPECT_TRUE(payload.at("timing_events").as_object().contains("rs_06_get_custom_model"));
    EXPECT_EQ(gateway->model_calls().size(), 1u);
    EXPECT_EQ(host->finish(), 0);
    auto rows = sql("SELECT source_type, code_after, edit_context FROM fast_apply_record");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("source_type"), "code_block");
    EXPECT_EQ(rows[0].at("code_after"), after.c_str());
    EXPECT_EQ(rows[0].at("edit_context"), R"({"target_file":"/w/a.rs","language":"rust","guideline":null})");
}

TEST_F(ApplyE2E, TheNoChangeMarkerEndsWithOneModelCall) {
    start({answer("<File before editing is no change>")});
    auto reply = apply("let x = 1;\n");
    EXPECT_EQ(json::serialize(reply), R"({"message":"fast apply not changed","code":982,"data":null})");
    EXPECT_EQ(gateway->model_calls().size(), 1u);
    EXPECT_EQ(host->finish(), 0);
}

TEST_F(ApplyE2E, AnEmptyRewriteFallsBackToGeneratedBlocks) {
    start({answer(""), answer(fix_answer({{"let x", "let y"}}))});
    auto reply = apply("let x = 1;\n");
    ASSERT_EQ(reply.at("code"), 0) << json::serialize(reply);
    EXPECT_EQ(reply.at("data").at("payload").at("message"), "let y = 1;\n");
    auto calls = gateway->model_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(is_fix_call(calls[0]));
    EXPECT_TRUE(is_fix_call(calls[1]));
    EXPECT_EQ(host->finish(), 0);
}

TEST_F(ApplyE2E, ALongFileTakesTheBlockRoad) {
    std::string before = numbered(1001);
    start({answer(fix_answer({{"line 1000\n", "last\n"}}))});
    auto reply = apply(before);
    ASSERT_EQ(reply.at("code"), 0) << json::serialize(reply);
    EXPECT_EQ(reply.at("data").at("payload").at("message"), (numbered(1000) + "last\n").c_str());
    auto calls = gateway->model_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(is_fix_call(calls[0]));
    EXPECT_EQ(host->finish(), 0);
}

TEST_F(ApplyE2E, ModelErrorsReachTheIdeAfterTheFallback) {
    start({http_test::sse({event("error", R"({"message":"m","code":7})")})});
    EXPECT_EQ(json::serialize(apply("let x = 1;\n")), R"({"message":"m","code":7,"data":null})");
    EXPECT_EQ(gateway->model_calls().size(), 2u);
    EXPECT_EQ(host->finish(), 0);
}

TEST_F(ApplyE2E, AnAnswerCutBeforeItsDoneEventIsNeverTheFile) {
    start({http_test::sse({output("let y")})});
    auto reply = apply("let x = 1;\n");
    EXPECT_EQ(reply.at("code"), 11000000) << json::serialize(reply);
    EXPECT_EQ(gateway->model_calls().size(), 2u);
    EXPECT_EQ(host->finish(), 0);
}

TEST_F(ApplyE2E, ThePluginInstallationUsesTheFastApplyModel) {
    start({answer("let y = 1;\n")}, {{"AI_NATIVE_ENV", "plugin"}});
    auto reply = apply("let x = 1;\n");
    ASSERT_EQ(reply.at("code"), 0) << json::serialize(reply);
    EXPECT_EQ(reply.at("data").at("payload").at("model"), "fast_apply");
    auto calls = gateway->model_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find(R"("model_name":"fast_apply")"), std::string::npos) << calls[0];
    EXPECT_EQ(host->finish(), 0);
}

TEST_F(ApplyE2E, RepairedBlocksAreLocatedOrReportedAfterASecondRepair) {
    start({answer(fix_answer({{"let a = 1;", "let a = 5;"}}))});
    auto placed = fix(json::array{json::array{"let c = 1;", "x"}});
    ASSERT_EQ(placed.at("code"), 0) << json::serialize(placed);
    const auto& ok = placed.at("data").at("payload").as_object();
    EXPECT_EQ(ok.at("code"), 0);
    EXPECT_EQ(ok.at("message"), "success");
    EXPECT_EQ(json::serialize(ok.at("edit_blocks")), R"([{"old_str":"let a = 1;","new_str":"let a = 5;"}])");
    EXPECT_EQ(host->finish(), 0);

    start({answer(fix_answer({{"nowhere in the file at all", "z"}}))});
    auto unplaced = fix(json::array{json::array{"let c = 1;", "x"}});
    ASSERT_EQ(unplaced.at("code"), 0) << json::serialize(unplaced);
    const auto& failed = unplaced.at("data").at("payload").as_object();
    EXPECT_EQ(failed.at("code"), 1);
    EXPECT_EQ(failed.at("message"), "failed to find replaceable blocks");
    EXPECT_EQ(gateway->model_calls().size(), 2u);
    EXPECT_EQ(host->finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
