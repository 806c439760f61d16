// "test_toolcall" through corvo-host for a tool that goes back to the IDE, for the todo list a run
// stores and the next one merges into, and for an edit whose stale block the apply service
// repairs over the scripted model gateway.
#include "handler_calls.hpp"

#include "../http/mock_backend.hpp"

#include <fstream>
#include <iterator>

namespace corvo::e2e {
namespace {

constexpr std::string_view open_preview_command = "kesto.common.commands.tooling.openPreview";
constexpr std::string_view toolcall_ide_raw_chat = "/api/ide/v2/llm_raw_chat";

// A test run over the IDE connection "conn-1", which the tool's IDE commands go back to; the
// lines the host passed over before the reply go to *passed.
json::object test_run(IpcHost& host, int id, json::object data, const std::filesystem::path& workspace,
                      std::vector<std::string>* passed = nullptr) {
    auto envelope = user_request("toolcall", "test_toolcall", std::move(data));
    auto& client = envelope["client_info"].as_object();
    client["workspace_folder"] = workspace.string();
    client["workspace_folders"] = json::array{workspace.string()};
    client["chat_session_id"] = "session-e2e";
    auto call = rpc_call(id, "request", std::move(envelope));
    call["params"].as_array()[0].as_object()["session_id"] = "conn-1";
    auto response = host.call(std::move(call), passed);
    const auto* result = response.if_contains("result");
    if (!result || !result->is_object() || !result->as_object().contains("params")) {
        ADD_FAILURE() << "no reply: " << json::serialize(response) << "\n" << host.child().stderr_text();
        return {};
    }
    return result->at("params").as_object();
}

TEST(ToolcallIdeE2E, OpenPreviewAsksTheIdeWithItsFixedArguments) {
    TempDir workspace;
    HostOptions options{.workspace = workspace.path()};
    options.commands = json::object{
        {std::string(open_preview_command), {{"code", 0}, {"data", {{"success", true}, {"serverNotRunning", false}}}}}};
    IpcHost host(std::move(options));
    std::vector<std::string> passed;
    auto reply = test_run(host, 1, json::object{{"name", "open_preview"}, {"params", {{"preview_url", "http://localhost:5173"}}}},
                          workspace.path(), &passed);
    ASSERT_EQ(reply.at("code"), 0) << json::serialize(reply);
    EXPECT_EQ(reply.at("data").at("name"), "open_preview");
    EXPECT_EQ(reply.at("data").at("status"), "success") << json::serialize(reply);

    auto sent = ide_command_args(passed, open_preview_command);
    ASSERT_EQ(sent.size(), 1u) << host.child().stderr_text();
    EXPECT_EQ(sent[0].at("url"), "http://localhost:5173");
    EXPECT_EQ(sent[0].at("waitForLoad"), true);
    EXPECT_EQ(sent[0].at("timeout"), 30000);
    EXPECT_EQ(sent[0].at("errorLimit"), 50);
    EXPECT_EQ(sent[0].at("chatSessionId"), "session-e2e");
    EXPECT_EQ(host.finish(), 0);
}

// The items of a todo_write reply, in their order, as "content:status".
std::vector<std::string> todo_items(const json::object& reply) {
    std::vector<std::string> out;
    const auto* success = reply.at("data").as_object().if_contains("success");
    if (!success) {
        ADD_FAILURE() << "not a success: " << json::serialize(reply);
        return out;
    }
    const auto& todos = success->at("displayResult").at("data").at("todo_list").at("todos").as_array();
    for (const auto& item : todos)
        out.push_back(std::string(item.at("content").as_string()) + ":" + std::string(item.at("status").as_string()));
    return out;
}

TEST(ToolcallIdeE2E, TodoWriteStoresTheListAndTheNextCallMergesIntoIt) {
    TempDir workspace;
    IpcHost host(HostOptions{.workspace = workspace.path()});
    json::array first{json::object{{"id", "1"}, {"status", "pending"}, {"content", "write the parser"}, {"priority", "high"}},
                      json::object{{"id", "2"}, {"status", "pending"}, {"content", "test it"}, {"priority", "medium"}}};
    auto written = test_run(host, 1, json::object{{"name", "todo_write"}, {"params", {{"todos", first}, {"merge", false}}}},
                            workspace.path());
    ASSERT_EQ(written.at("code"), 0) << json::serialize(written) << host.child().stderr_text();
    EXPECT_EQ(todo_items(written), (std::vector<std::string>{"write the parser:pending", "test it:pending"}));

    // Only the changed item is sent; the rest comes from the stored list.
    json::array change{json::object{{"id", "1"}, {"status", "completed"}, {"content", "write the parser"}, {"priority", "high"}}};
    auto merged = test_run(host, 2, json::object{{"name", "todo_write"}, {"params", {{"todos", change}, {"merge", true}}}},
                           workspace.path());
    ASSERT_EQ(merged.at("code"), 0) << json::serialize(merged) << host.child().stderr_text();
    EXPECT_EQ(todo_items(merged), (std::vector<std::string>{"write the parser:completed", "test it:pending"}));
    const auto& text = merged.at("data").at("success").at("toolmessageResult");
    ASSERT_TRUE(text.is_string()) << json::serialize(merged);
    EXPECT_NE(std::string_view(text.as_string()).find("test it"), std::string_view::npos) << text;

    // Parameters the tool cannot read are its failure, not the handler's.
    auto refused = test_run(host, 3, json::object{{"name", "todo_write"}, {"params", {{"todos", "not a list"}}}},
                            workspace.path());
    ASSERT_EQ(refused.at("code"), 0) << json::serialize(refused);
    EXPECT_TRUE(refused.at("data").as_object().contains("fail")) << json::serialize(refused);
    EXPECT_EQ(host.finish(), 0);
}

// The gateway answers every model call with the same SEARCH/REPLACE repair, and nothing else.
class RepairGateway {
public:
    explicit RepairGateway(std::string old_str, std::string new_str) {
        json::array blocks{json::object{{"old_str", std::move(old_str)}, {"new_str", std::move(new_str)}}};
        std::string text = "```json\n" + json::serialize(json::object{{"result", std::move(blocks)}}) + "\n```";
        std::string output = "event: output\ndata: " + json::serialize(json::object{{"response", text}}) + "\n\n";
        std::string done = "event: done\ndata: {\"finish_reason\":\"stop\"}\n\n";
        answer_ = http_test::sse({output, done});
        backend.route([this](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
            if (r.target == toolcall_ide_raw_chat) return answer_;
            http_test::Step missing;
            missing.status = 404;
            return missing;
        });
    }
    std::size_t model_calls() const {
        std::size_t n = 0;
        for (const auto& r : backend.requests()) n += r.target == toolcall_ide_raw_chat;
        return n;
    }
    http_test::MockBackend backend;

private:
    http_test::Step answer_;
};

TEST(ToolcallIdeE2E, AStaleEditBlockIsRepairedByTheApplyService) {
    TempDir workspace;
    const auto file = workspace.path() / "lib.rs";
    std::ofstream(file) << "fn a() {}\nfn b() {}\n";
    // The model read the file before b was renamed: its block names a line that is no longer there.
    RepairGateway gateway("fn b() {}", "fn z() {}");
    HostOptions options{.boot_config = boot_record_with_gateway(gateway.backend.url()), .workspace = workspace.path()};
    options.env = {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}, {"CORVO_PAYLOAD_SEAL_KEY", std::string(64, 'a')}};
    IpcHost host(std::move(options));
    auto reply = test_run(host, 1,
                          json::object{{"name", "edit_file_update_fc"},
                                       {"params", {{"file_path", file.string()}, {"old_str", "fn q() {}"}, {"new_str", "fn z() {}"}}}},
                          workspace.path());
    ASSERT_EQ(reply.at("code"), 0) << json::serialize(reply) << host.child().stderr_text();
    EXPECT_EQ(read_text(file), "fn a() {}\nfn z() {}\n") << json::serialize(reply);
    EXPECT_EQ(gateway.model_calls(), 1u);
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
