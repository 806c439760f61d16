// The tool run policy through corvo-host: test_toolcall asks it before a tool runs, and a command
// the allow list does not cover runs inside the sandbox the linked back end configured.
#include "handler_calls.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view auto_run_command = "kesto.common.commands.tooling.getAutoRunConfig";
constexpr std::string_view cli_path_command = "kesto.common.commands.tooling.getSandboxCliPath";

json::object auto_run_reply(std::string_view command_mode, std::optional<std::string> version) {
    json::object flags{{"mcpAutoRun", "alwaysAsk"}, {"commandMode", command_mode}};
    json::object data{{"ide", flags},
                      {"vond", flags},
                      {"commands", {{"allowList", json::array{}}, {"denyList", json::array{}}}},
                      {"confirmMode", "default"}};
    if (version) data["runModeVersion"] = *version;
    return {{"code", 0}, {"data", std::move(data)}};
}

json::object run_command(std::string command, json::object client_info) {
    auto envelope = user_request("toolcall", "test_toolcall",
                                 json::object{{"name", "run_command"},
                                              {"toolcall_id", "call_policy_e2e_1"},
                                              {"params", {{"command", std::move(command)}, {"blocking", true}}}});
    for (auto& [k, v] : client_info) envelope["client_info"].as_object()[k] = v;
    return envelope;
}

// The reply of a request sent over the IDE connection "conn-1", which the policy's IDE commands go
// back to.
std::string reply_on_session(IpcHost& host, int id, json::object envelope) {
    auto call = rpc_call(id, "request", std::move(envelope));
    call["params"].as_array()[0].as_object()["session_id"] = "conn-1";
    auto response = host.call(std::move(call));
    const auto* result = response.if_contains("result");
    if (!result || !result->is_object() || !result->as_object().contains("params"))
        return "no reply: " + json::serialize(response);
    return json::serialize(result->at("params"));
}

std::string policy_read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(RunPolicyE2E, TestRunsAskThePolicy) {
    TempDir ws;
    HostOptions options;
    options.workspace = ws.path();
    options.commands = json::object{{std::string(auto_run_command), auto_run_reply("alwaysRun", std::nullopt)}};
    IpcHost host(options);
    const json::object client{{"workspace_folders", json::array{ws.path().string()}}};
    EXPECT_EQ(reply_on_session(host, 1, run_command("rm -rf x", client)),
              R"({"message":"in_red_list","code":1000000,"data":null})");
    const auto ran = reply_on_session(host, 2, run_command("echo policy-ran-it", client));
    EXPECT_NE(ran.find("policy-ran-it"), std::string::npos) << ran;
    EXPECT_NE(ran.find(R"("code":0)"), std::string::npos) << ran;
    EXPECT_EQ(host.finish(), 0);
}

TEST(RunPolicyE2E, NotAllowedUnderV2RunsInTheSandbox) {
    TempDir ws;
    TempDir data;
    HostOptions options;
    options.workspace = ws.path();
    options.data_dir = data.path();
    options.commands = json::object{{std::string(auto_run_command), auto_run_reply("whitelist", "v2")}};
    IpcHost host(options);
    const json::object client{{"workspace_folders", json::array{ws.path().string()}}, {"project_id", "proj-e2e"}};
    const auto ran = reply_on_session(host, 1, run_command("echo sandboxed > inside.txt", client));
    EXPECT_NE(ran.find(R"("code":0)"), std::string::npos) << ran << "\n" << host.child().stderr_text();
    const std::string log = host.child().stderr_text();
    EXPECT_NE(log.find("now_run_mode in_sandbox, will auto run"), std::string::npos) << log;
    EXPECT_NE(log.find("is_run_in_sandbox: true"), std::string::npos) << log;
    // The host runs a sandboxed command only with a configuration name ("Missing params." otherwise),
    // through vemo-sandbox exec over the configuration below.
    EXPECT_EQ(policy_read_text(ws.path() / "inside.txt"), "sandboxed\n");
    // The configuration the linked back end wrote names the workspace.
    bool found = false;
    for (const auto& e : fs::recursive_directory_iterator(data.path() / "corvo" / "sandbox"))
        if (e.path().filename().string().find("proj-e2e") != std::string::npos)
            found = policy_read_text(e.path()).find(ws.path().string()) != std::string::npos;
    EXPECT_TRUE(found);
    EXPECT_EQ(host.finish(), 0);
}

TEST(RunPolicyE2E, NoLauncherPathRefusesAndRunsNothing) {
    TempDir ws;
    HostOptions options;
    options.workspace = ws.path();
    options.commands = json::object{{std::string(auto_run_command), auto_run_reply("whitelist", "v2")},
                                    {std::string(cli_path_command), json::object{{"code", 0}}}};
    IpcHost host(options);
    const json::object client{{"workspace_folders", json::array{ws.path().string()}}, {"project_id", "p"}};
    EXPECT_EQ(reply_on_session(host, 1, run_command("touch made.txt", client)),
              R"({"message":"sandbox_unavailable","code":1000000,"data":null})");
    EXPECT_FALSE(fs::exists(ws.path() / "made.txt"));
    // The log line may reach standard error after the reply: read it once the host has ended.
    EXPECT_EQ(host.finish(), 0);
    EXPECT_NE(host.child().stderr_text().find("get sandbox cli path failed: "), std::string::npos);
}

}  // namespace
}  // namespace corvo::e2e
