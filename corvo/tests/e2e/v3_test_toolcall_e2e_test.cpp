// "test_toolcall" through corvo-host over the builder_v3 role's tool box: each tool the box holds
// runs on the workspace folder.
#include "handler_calls.hpp"

#include <fstream>
#include <iterator>

namespace corvo::e2e {
namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct ToolRun {
    IpcHost& host;
    const TempDir& workspace;
    int id = 1;

    // `extra`: further members of the request's data.
    json::value call(std::string name, json::object params, json::object extra = {}) {
        json::object data{{"name", name}, {"params", params}};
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

TEST(V3TestToolcallE2E, EachToolOfTheBuilderBoxRunsOnTheWorkspace) {
    TempDir workspace;
    std::filesystem::create_directories(workspace.path() / "src");
    {
        std::ofstream(workspace.path() / "src" / "a.txt") << "alpha\nbeta\ngamma\n";
        std::ofstream(workspace.path() / "gone.txt") << "x\n";
    }
    // Commands run without asking.
    json::object flags{{"mcpAutoRun", "alwaysAsk"}, {"commandMode", "alwaysRun"}};
    json::object auto_run{{"code", 0},
                          {"data", {{"ide", flags}, {"vond", flags},
                                    {"commands", {{"allowList", json::array{}}, {"denyList", json::array{}}}},
                                    {"confirmMode", "default"}}}};
    HostOptions options;
    options.workspace = workspace.path();
    options.commands = json::object{{"kesto.common.commands.tooling.getAutoRunConfig", auto_run}};
    IpcHost host(options);
    ToolRun run{host, workspace};
    const std::string root = workspace.path().string();
    const std::string file = (workspace.path() / "src" / "a.txt").string();

    // The reply's tool output: the success part's text for the model, or the failure's message.
    auto text_of = [](const json::value& reply) -> std::string {
        const auto* data = reply.is_object() ? reply.as_object().if_contains("data") : nullptr;
        if (!data || !data->is_object()) return "";
        if (const auto* ok = data->as_object().if_contains("success"))
            return std::string(ok->at("toolmessageResult").as_string());
        if (const auto* fail = data->as_object().if_contains("fail"))
            return std::string(fail->at("error_message").as_string());
        return "";
    };
    auto code_of = [](const json::value& reply) { return reply.is_object() ? reply.at("code").to_number<int>() : -1; };

    json::value ls = run.call("LS", {{"path", root}});
    ASSERT_EQ(code_of(ls), 0) << json::serialize(ls);
    EXPECT_NE(text_of(ls).find("- src/\n    - a.txt\n  - gone.txt"), std::string::npos) << text_of(ls);

    EXPECT_EQ(text_of(run.call("Read", {{"file_path", file}, {"offset", 2}, {"limit", 1}})), "2\u2192beta");
    // A model the tool cannot read is no failure: the run takes the default model.
    for (const json::value& model : {json::value("not a model"), json::value(json::object{{"config_name", 7}})})
        EXPECT_EQ(text_of(run.call("Read", {{"file_path", file}, {"offset", 2}, {"limit", 1}}, {{"custom_model", model}})),
                  "2\u2192beta")
            << json::serialize(model);

    const std::string globbed = text_of(run.call("Glob", {{"pattern", "**/*.txt"}, {"path", root}}));
    EXPECT_NE(globbed.find("src/a.txt"), std::string::npos) << globbed;
    EXPECT_NE(globbed.find("gone.txt"), std::string::npos) << globbed;

    EXPECT_EQ(text_of(run.call("Grep", {{"pattern", "beta"}, {"path", root}})), file);

    json::value ran = run.call("RunCommand", {{"command", "touch made.txt"}, {"cwd", root}, {"blocking", true}});
    EXPECT_NE(text_of(ran).find("<command_exit_code>0</command_exit_code>"), std::string::npos) << json::serialize(ran);
    EXPECT_TRUE(std::filesystem::exists(workspace.path() / "made.txt"));
    EXPECT_NE(text_of(run.call("CheckCommandStatus", {{"command_id", "none"}})).find("command_id not found"),
              std::string::npos);
    EXPECT_NE(text_of(run.call("StopCommand", {{"command_id", "none"}})).find("Command is not found."),
              std::string::npos);

    // The built-in "finish" runs in the call's tool-call context.
    json::value finished = run.call("finish", {{"summary", "done"}});
    EXPECT_EQ(code_of(finished), 0);
    EXPECT_TRUE(finished.at("data").as_object().contains("success")) << json::serialize(finished);
    EXPECT_EQ(code_of(run.call("CompactFake", {{"summary", "s"}, {"is_finish", false}})), 0);

    // The edit changes the file (this build keeps no snapshots); deleting always waits for the
    // user, which a test run refuses.
    json::value replaced = run.call("SearchReplace", {{"file_path", file}, {"old_str", "gamma"}, {"new_str", "delta"}});
    EXPECT_EQ(code_of(replaced), 0) << json::serialize(replaced);
    EXPECT_EQ(read_text(file), "alpha\nbeta\ndelta\n");
    EXPECT_EQ(json::serialize(run.call("DeleteFile", {{"file_paths", json::array{(workspace.path() / "gone.txt").string()}}})),
              R"({"message":"user_enable_protect_delete_file","code":1000000,"data":null})");
    EXPECT_TRUE(std::filesystem::exists(workspace.path() / "gone.txt"));
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
