// "test_toolcall" through corvo-host for the test set's GetDiagnostics (the IDE's answer), and
// WebSearch and Skill, which the set does not hold.
#include "handler_calls.hpp"

#include "../http/mock_backend.hpp"

#include <fstream>

namespace corvo::e2e {
namespace {

namespace fs = std::filesystem;
using http_test::MockBackend;
using http_test::Step;

// The parent folders are made first because std::ofstream does not create them. The stream is a
// temporary, so it is closed, and the text flushed, before the function returns.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Sends test tool calls over one host connection. It keeps references, so the host and the
// workspace must outlive it. `id` goes up by one per call, which gives each request of a run its
// own RPC id.
struct CatalogueToolRun {
    IpcHost& host;
    const TempDir& workspace;
    int id = 1;

    // Returns the "params" of the RPC result, or a null value when the response has no such
    // result; text_of turns that null into "no reply".
    json::value call(std::string name, json::value params, json::object extra = {}) {
        json::object data{{"name", name}, {"params", params}};
        // Extra entries land beside "name" and "params" and replace them if they share a key. The
        // Skill test passes its "custom_model" this way.
        for (auto& kv : extra) data[kv.key()] = kv.value();
        auto envelope = user_request("toolcall", "test_toolcall", std::move(data));
        envelope["client_info"].as_object()["workspace_folder"] = workspace.path().string();
        envelope["client_info"].as_object()["workspace_folders"] = json::array{workspace.path().string()};
        auto rpc = rpc_call(id++, "request", std::move(envelope));
        rpc["params"].as_array()[0].as_object()["session_id"] = "conn-1";
        auto response = host.call(std::move(rpc));
        const auto* result = response.if_contains("result");
        if (!result || !result->is_object() || !result->as_object().contains("params")) return json::value();
        return result->at("params");
    }
};

// The tool's text for the model, the failure's message, or the reply's own message.
std::string text_of(const json::value& reply) {
    // The order decides the text: a "success" entry first, then "fail", then the reply's own
    // message, and at last the whole reply as JSON, so that a failed comparison shows what came
    // back.
    if (!reply.is_object()) return "no reply";
    const auto* data = reply.as_object().if_contains("data");
    if (data && data->is_object()) {
        if (const auto* ok = data->as_object().if_contains("success"))
            return std::string(ok->at("toolmessageResult").as_string());
        if (const auto* fail = data->as_object().if_contains("fail"))
            return std::string(fail->at("error_message").as_string());
    }
    const auto* message = reply.as_object().if_contains("message");
    return message && message->is_string() ? std::string(message->as_string()) : json::serialize(reply);
}

TEST(V3CatalogueE2E, GetDiagnosticsReadsTheIdesAnswer) {
    TempDir workspace;
    const std::string file = (workspace.path() / "a.ts").string();
    write_file(file, "let a: number = 'x';\n");
    {
        // The workspace alone: no language server, no diagnostics.
        IpcHost host(HostOptions{.workspace = workspace.path()});
        CatalogueToolRun run{host, workspace};
        EXPECT_EQ(text_of(run.call("GetDiagnostics", json::object{})), "[]");
        EXPECT_EQ(host.finish(), 0);
    }
    json::object diagnostic{{"uri", file},
                            {"message", "Type 'string' is not assignable to type 'number'."},
                            {"severity", 8},
                            {"source", "ts"},
                            {"range", {{"startLineNumber", 1}, {"startColumn", 5}, {"endLineNumber", 1}, {"endColumn", 6}}}};
    json::object hint = diagnostic;
    hint["message"] = "unused";
    hint["severity"] = 1;
    HostOptions options;
    options.workspace = workspace.path();
    // The hint is listed before the error on purpose: the check that the error comes first then
    // holds only if the tool reorders the IDE's list.
    options.commands = json::object{{"kesto.common.commands.tooling.getDiagnostics",
                                     json::object{{"code", 0}, {"data", json::array{hint, diagnostic}}}}};
    IpcHost host(options);
    CatalogueToolRun run{host, workspace};
    const std::string all = text_of(run.call("GetDiagnostics", json::object{}));
    EXPECT_NE(all.find("\"uri\": \"file://" + file + "\""), std::string::npos) << all;
    const auto error_at = all.find("\"severity\": \"Error\"");
    const auto hint_at = all.find("\"severity\": \"Hint\"");
    // Both positions must be found before they are compared: npos is the largest size_t, so a
    // missing hint would pass the less-than check.
    ASSERT_NE(error_at, std::string::npos) << all;
    ASSERT_NE(hint_at, std::string::npos) << all;
    EXPECT_LT(error_at, hint_at) << all;
    EXPECT_NE(all.find("\"line\": 1"), std::string::npos) << all;

    const std::string one = text_of(run.call("GetDiagnostics", json::object{{"uri", "file://" + file}}));
    EXPECT_NE(one.find("Type 'string' is not assignable"), std::string::npos) << one;
    EXPECT_EQ(host.finish(), 0);
}

class WebSearchE2E : public ::testing::Test {
protected:
    // Called from the test body and not from SetUp, so that the back end's route is in place
    // before the host starts with its URL.
    void start() {
        HostOptions options;
        options.env = {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}};
        options.boot_config = boot_record_with_gateway(backend.url());
        options.workspace = workspace.path();
        host = std::make_unique<IpcHost>(std::move(options));
    }
    std::vector<std::string> search_bodies() const {
        std::vector<std::string> out;
        for (const auto& r : backend.requests())
            if (r.target == "/api/ide/v1/web_search") out.push_back(r.body);
        return out;
    }

    TempDir workspace;
    MockBackend backend;
    // Declared last and so destroyed first, while the back end and the workspace it uses still
    // exist.
    std::unique_ptr<IpcHost> host;
};

// WebSearch is not in the test tool set: the legacy road does not know it, and the back end is not
// asked.
TEST_F(WebSearchE2E, WebSearchIsOutsideTheTestSetAndTheBackEndIsNotAsked) {
    // The search path would get a valid empty answer, so a request that did go out would be
    // recorded and not fail for want of a route.
    backend.route([](const http_test::RecordedRequest& r) -> std::optional<Step> {
        if (r.target != "/api/ide/v1/web_search") return http_test::json_reply(404);
        return http_test::json_reply(200, R"({"references":[],"code":0})");
    });
    start();
    CatalogueToolRun run{*host, workspace};
    const std::string reply = json::serialize(run.call("WebSearch", json::object{{"query", "asio coroutines"}, {"num", 2}}));
    EXPECT_NE(reply.find("Tool's name WebSearch is not available in given tool list."), std::string::npos) << reply;
    // Only requests to the search path count; others the host makes get a 404 and do not matter
    // here.
    EXPECT_TRUE(search_bodies().empty());
    EXPECT_EQ(host->finish(), 0);
}

TEST(V3CatalogueE2E, SkillIsOutsideTheTestSet) {
    TempDir workspace;
    // A real skill named "deploy" is on disk, so the refusal cannot come from a missing skill.
    write_file(workspace.path() / ".vemo" / "skills" / "deploy" / "SKILL.md",
               "---\nname: deploy\ndescription: Deploys the app\n---\nRun the deploy script.");
    IpcHost host(HostOptions{.workspace = workspace.path()});
    CatalogueToolRun run{host, workspace};
    const json::object model{{"is_preset", true},
                             {"config_name", "c1"},
                             {"model_name", "m1"},
                             {"use_remote_service", true},
                             {"extra_config", {{"v3_enable_skill_tool", true}}}};
    // With the model's skill switch or without.
    for (const json::object& extra : {json::object{}, json::object{{"custom_model", model}}}) {
        const std::string reply = json::serialize(run.call("Skill", json::object{{"name", "deploy"}}, extra));
        EXPECT_NE(reply.find("Tool's name Skill is not available in given tool list."), std::string::npos) << reply;
    }
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
