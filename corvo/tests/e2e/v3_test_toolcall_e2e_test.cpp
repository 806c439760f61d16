// "test_toolcall" through corvo-host over its fixed test tool set: each tool of the set runs on the
// workspace folder; names outside it take the legacy road.
#include "handler_calls.hpp"

#include <fstream>
#include <iterator>

namespace corvo::e2e {
namespace {

struct ToolRun {
    IpcHost& host;
    const TempDir& workspace;
    int id = 1;
    // Where the lines read beside the replies go (the IDE commands asked for among them).
    std::vector<std::string>* passed = nullptr;

    // `extra`: further members of the request's data.
    json::value call(std::string name, json::object params, json::object extra = {}) {
        json::object data{{"name", name}, {"params", params}};
        for (auto& kv : extra) data[kv.key()] = kv.value();
        auto envelope = user_request("toolcall", "test_toolcall", std::move(data));
        envelope["client_info"].as_object()["workspace_folder"] = workspace.path().string();
        envelope["client_info"].as_object()["workspace_folders"] = json::array{workspace.path().string()};
        auto rpc = rpc_call(id++, "request", std::move(envelope));
        rpc["params"].as_array()[0].as_object()["session_id"] = "conn-1";
        auto response = host.call(std::move(rpc), passed);
        const auto* result = response.if_contains("result");
        if (!result || !result->is_object() || !result->as_object().contains("params")) return json::value();
        return result->at("params");
    }
};

TEST(V3TestToolcallE2E, EachToolOfTheTestSetRunsOnTheWorkspace) {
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

    EXPECT_EQ(text_of(run.call("Grep", {{"pattern", "beta"}, {"path", root}})), "Found 1 file\n" + file);

    json::value ran = run.call("run_command", {{"command", "touch made.txt"}, {"cwd", root}, {"blocking", true}});
    EXPECT_NE(text_of(ran).find("<command_exit_code>0</command_exit_code>"), std::string::npos) << json::serialize(ran);
    EXPECT_TRUE(std::filesystem::exists(workspace.path() / "made.txt"));
    EXPECT_NE(text_of(run.call("CheckCommandStatus", {{"command_id", "none"}})).find("command_id not found"),
              std::string::npos);
    // The legacy tool's failed result is what the run shows.
    json::value stopped = run.call("stop_command", {{"command_id", "none"}});
    ASSERT_EQ(code_of(stopped), 0) << json::serialize(stopped);
    EXPECT_EQ(stopped.at("data").at("success").at("displayResult").at("error_message"), "Command is not found.")
        << json::serialize(stopped);
    // The builder's own command front is not in the set: the legacy road does not know it.
    EXPECT_NE(json::serialize(run.call("RunCommand", {{"command", "true"}}))
                  .find("Tool's name RunCommand is not available in given tool list."),
              std::string::npos);

    // Complete runs the built-in finish in the call's tool-call context.
    json::value finished = run.call("Complete", {{"conclusion", "done"}});
    EXPECT_EQ(code_of(finished), 0) << json::serialize(finished);
    EXPECT_TRUE(finished.at("data").as_object().contains("success")) << json::serialize(finished);
    EXPECT_EQ(code_of(run.call("CompactFake", {{"summary", "s"}, {"is_finish", false}})), 0);

    json::value wrote = run.call("Write", {{"file_path", (workspace.path() / "w.txt").string()}, {"content", "w\n"}});
    EXPECT_EQ(code_of(wrote), 0) << json::serialize(wrote);
    EXPECT_EQ(read_text(workspace.path() / "w.txt"), "w\n");
    // The rest of the set answers as its own tools do, never as a name the legacy road lacks.
    for (const char* name : {"ExitPlanMode", "run_mcp", "Task", "GetDiagnostics", "view_folder", "file_search"}) {
        const std::string reply = json::serialize(run.call(name, {{"unknown", true}}));
        EXPECT_EQ(reply.find("is not available in given tool list"), std::string::npos) << name << ": " << reply;
    }

    // The edit changes the file (this build keeps no snapshots); deleting always waits for the
    // user, which a test run refuses.
    json::value replaced = run.call("Edit", {{"file_path", file}, {"old_string", "gamma"}, {"new_string", "delta"}});
    EXPECT_EQ(code_of(replaced), 0) << json::serialize(replaced);
    EXPECT_EQ(read_text(file), "alpha\nbeta\ndelta\n");
    EXPECT_EQ(json::serialize(run.call("delete_file", {{"file_paths", json::array{(workspace.path() / "gone.txt").string()}}})),
              R"({"message":"user_enable_protect_delete_file","code":1000000,"data":null})");
    EXPECT_TRUE(std::filesystem::exists(workspace.path() / "gone.txt"));
    EXPECT_EQ(host.finish(), 0);
}

// Edit and MultiEdit are in the test set whatever the model's switches: one replacement and its
// numbered snippet, every occurrence, a stale text refused, several edits written once, and a file
// outside the workspace refused.
TEST(V3TestToolcallE2E, EditAndMultiEditRunWhateverTheModelsSwitches) {
    TempDir workspace;
    TempDir outside;
    const std::filesystem::path file = workspace.path() / "a.txt";
    const std::filesystem::path other = outside.path() / "o.txt";
    {
        std::ofstream(file) << "one\nfoo\ntwo\nfoo\n";
        std::ofstream(other) << "keep me\n";
    }
    HostOptions options;
    options.workspace = workspace.path();
    IpcHost host(options);
    ToolRun run{host, workspace};
    const json::object model{
        {"is_preset", true},
        {"config_name", "c1"},
        {"model_name", "m1"},
        {"use_remote_service", true},
        {"extra_config", {{"v3_replace_edit_tools_by_edit_file_update", false}, {"v3_enable_multi_edit_tool", true}}}};
    const json::object with_edit{{"custom_model", model}};
    auto text_of = [](const json::value& reply) -> std::string {
        const auto* data = reply.is_object() ? reply.as_object().if_contains("data") : nullptr;
        if (!data || !data->is_object()) return json::serialize(reply);
        if (const auto* ok = data->as_object().if_contains("success"))
            return std::string(ok->at("toolmessageResult").as_string());
        if (const auto* fail = data->as_object().if_contains("fail"))
            return std::string(fail->at("error_message").as_string());
        return json::serialize(reply);
    };
    auto edit = [&](const std::filesystem::path& path, std::string old_text, std::string new_text, bool all) {
        return text_of(run.call("Edit",
                                {{"file_path", path.string()}, {"old_string", old_text}, {"new_string", new_text},
                                 {"replace_all", all}},
                                with_edit));
    };

    // Without the switches as well.
    EXPECT_EQ(text_of(run.call("Edit", {{"file_path", file.string()}, {"old_string", "absent"}, {"new_string", "1"}})),
              "String to replace not found in file.\nString: absent");

    EXPECT_EQ(edit(file, "two", "2", false),
              "The file " + file.string() +
                  " has been updated. Here's the result of running `cat -n` on a snippet of the edited file:\n\n"
                  "1\u2192one\n2\u2192foo\n3\u21922\n4\u2192foo");
    EXPECT_EQ(read_text(file), "one\nfoo\n2\nfoo\n");

    EXPECT_EQ(edit(file, "foo", "x\ny", true),
              "The file " + file.string() + " has been updated. All occurrences of 'foo' were successfully replaced with 'x\ny'.");
    EXPECT_EQ(read_text(file), "one\nx\ny\n2\nx\ny\n");

    EXPECT_EQ(edit(file, "foo", "bar", false), "String to replace not found in file.\nString: foo");
    EXPECT_EQ(read_text(file), "one\nx\ny\n2\nx\ny\n");

    const json::array edits{json::object{{"old_string", "one"}, {"new_string", "1"}},
                            json::object{{"old_string", "x"}, {"new_string", "z"}, {"replace_all", true}}};
    EXPECT_EQ(text_of(run.call("MultiEdit", {{"file_path", file.string()}, {"edits", edits}}, with_edit)),
              "Applied 2 edit to " + file.string() + ":\n\n1. Replaced \"one\" with \"1\"\n2. Replaced \"x\" with \"z\"\n");
    EXPECT_EQ(read_text(file), "1\nz\ny\n2\nz\ny\n");

    // The IDE reads nothing outside the workspace, so the file's text is not found there; a new file
    // outside it is refused when written.
    EXPECT_EQ(edit(other, "keep", "lose", false), "String to replace not found in file.\nString: keep");
    EXPECT_EQ(read_text(other), "keep me\n");
    const std::filesystem::path created = outside.path() / "new.txt";
    const std::string refused = edit(created, "", "made\n", false);
    EXPECT_NE(refused.find(created.string()), std::string::npos) << refused;
    EXPECT_NE(refused.find("Access denied."), std::string::npos) << refused;
    EXPECT_FALSE(std::filesystem::exists(created));
    EXPECT_EQ(host.finish(), 0);
}

// The builder's TodoWrite, OpenPreview and WebFetch are not in the test set, whatever the todo switch
// and the model offer: the legacy road does not know them and the IDE is asked nothing; the set's
// own todo_write runs.
TEST(V3TestToolcallE2E, TheBuildersTodoPreviewAndFetchToolsAreOutsideTheTestSet) {
    TempDir workspace;
    const std::string tooling = "kesto.common.commands.tooling.";
    json::array pages{json::object{{"title", "Guide"}, {"link", "https://example.com/guide"}, {"content", "the guide text"}}};
    HostOptions options;
    options.workspace = workspace.path();
    options.commands = json::object{
        {"kesto.common.getDynamicConfig",
         json::object{{"kestoApp", {{"featureGates", {{"enableRemoteDCDNDomain", true}}}, {"todoListToolCall", {{"enable", true}}}}}}},
        {tooling + "openPreview", json::object{{"code", 0}, {"data", {{"success", true}, {"serverNotRunning", true}}}}},
        {tooling + "batchFetchCrawlerContent", json::object{{"code", 0}, {"data", pages}}}};
    IpcHost host(options);
    std::vector<std::string> passed;
    ToolRun run{host, workspace, 1, &passed};
    const json::object model{{"is_preset", true},
                             {"config_name", "c1"},
                             {"model_name", "m1"},
                             {"use_remote_service", true},
                             {"extra_config", {{"v3_enable_web_fetch_tool", true}}}};
    const json::object with_model{{"custom_model", model}};

    const json::array todos{json::object{{"id", "1"}, {"content", "write the plan"}, {"status", "pending"}, {"priority", "high"}}};
    const std::pair<const char*, json::object> outside[] = {
        {"TodoWrite", {{"todos", todos}, {"merge", false}}},
        {"OpenPreview", {{"preview_url", "http://localhost:5173"}, {"command_id", "c-1"}}},
        {"WebFetch", {{"url", "http://example.com/guide"}}},
    };
    for (const auto& [name, params] : outside) {
        const std::string reply = json::serialize(run.call(name, params, with_model));
        EXPECT_NE(reply.find(std::string("Tool's name ") + name + " is not available in given tool list."), std::string::npos)
            << reply;
    }
    EXPECT_TRUE(ide_command_args(passed, tooling + "openPreview").empty());
    EXPECT_TRUE(ide_command_args(passed, tooling + "batchFetchCrawlerContent").empty());

    json::value written = run.call("todo_write", {{"todos", todos}, {"merge", false}}, with_model);
    EXPECT_EQ(written.at("code"), 0) << json::serialize(written);
    EXPECT_TRUE(written.at("data").as_object().contains("success")) << json::serialize(written);
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
