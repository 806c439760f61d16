// Handlers of workspace roots, projects, tasks and team agents, seen from the IDE through corvo-host.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

namespace corvo::e2e {
namespace {

// One request to the host; the reply inside the response.
json::value workspace_request(IpcHost& host, int id, std::string service, std::string method, json::value data) {
    // Wraps the data in a request packet, which travels as the single element of the JSON-RPC
    // params, and unwraps result.params from the answer. The given data replaces what
    // request_envelope put there, and the id also makes the channel name: 1 gives "c1".
    auto envelope = request_envelope(std::move(service), std::move(method));
    envelope["data"] = std::move(data);
    envelope["user_info"].as_object()["user_id"] = "10001";  // the built-in boot record's user
    json::object packet{{"packet_type", "request"}, {"channel_id", "c" + std::to_string(id)}, {"params", envelope}};
    json::object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", "request"}, {"params", json::array{packet}}};
    auto response = host.call(message);
    // Returned as a string instead of thrown, so the is_object checks of the callers fail and
    // print the whole response.
    if (!response.contains("result")) return json::string("no result: " + json::serialize(response));
    return response.at("result").at("params");
}

TEST(WorkspaceE2E, MultiRootPathsAreStoredOncePerCanonicalPath) {
    IpcHost host;
    TempDir root;
    std::filesystem::create_directories(root.path() / "a");
    // canonical() needs an existing folder, hence the create_directories before it. It also
    // resolves links in the temporary path, without which the comparison with the stored path
    // could fail.
    auto a = std::filesystem::canonical(root.path() / "a").string();
    // Three paths go in and one row comes out: "a" and "a/." are the same folder, and "missing"
    // does not exist.
    auto first = workspace_request(host, 1, "multi_root_path", "batch_add",
                                   json::object{{"root_paths", json::array{a, (root.path() / "a" / ".").string(),
                                                                           (root.path() / "missing").string()}}});
    ASSERT_TRUE(first.is_object()) << json::serialize(first);
    ASSERT_EQ(first.at("code"), 0) << json::serialize(first);
    const auto& list = first.at("data").as_array();
    ASSERT_EQ(list.size(), 1u);
    std::vector<std::string> keys;
    // The keys are collected in the order the reply has them, so the check covers their order as
    // well as their names.
    for (const auto& kv : list[0].as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "root_path_id", "root_absolute_path", "created_at", "updated_at",
                                              "deleted_at"}));
    EXPECT_EQ(list[0].at("root_absolute_path"), a.c_str());
    EXPECT_EQ(list[0].at("root_path_id").as_string().size(), 24u);
    EXPECT_EQ(list[0].at("created_at"), list[0].at("updated_at"));

    // a folder registered already is not inserted again, so the reply lists nothing
    EXPECT_EQ(json::serialize(workspace_request(host, 2, "multi_root_path", "batch_add",
                                                json::object{{"root_paths", json::array{a + "/."}}})),
              R"({"message":"success","code":0,"data":[]})");

    EXPECT_EQ(json::serialize(workspace_request(host, 3, "multi_root_path", "list", nullptr)),
              R"({"message":"unknown method list","code":1010003,"data":null})");
}

TEST(WorkspaceE2E, ProjectIsCreatedOnceAndFoundAgain) {
    IpcHost host;
    // Sent twice unchanged; the second reply has to carry the project_id of the first instead of a
    // new one.
    json::object data{{"biz_project_id", "ide-p1"}, {"name", "demo"}};
    auto first = workspace_request(host, 1, "project", "create_project", data);
    ASSERT_TRUE(first.is_object()) << json::serialize(first);
    ASSERT_EQ(first.at("code"), 0) << json::serialize(first);
    const auto& p = first.at("data").as_object();
    EXPECT_EQ(p.at("user_id"), "10001");
    EXPECT_EQ(p.at("name"), "demo");
    EXPECT_EQ(p.at("real_project_id"), p.at("project_id"));
    auto again = workspace_request(host, 2, "project", "create_project", data);
    EXPECT_EQ(again.at("data").at("project_id"), p.at("project_id"));
    // An empty biz_project_id breaks the minimum length of 1, and the message quotes the refused
    // value with its quotation marks escaped.
    EXPECT_EQ(json::serialize(workspace_request(host, 3, "project", "create_project", json::object{{"biz_project_id", ""}})),
              R"({"message":"Validating data failed: biz_project_id: Validation error: length [{\"min\": Number(1), )"
              R"(\"value\": String(\"\")}]","code":1010001,"data":null})");
}

TEST(WorkspaceE2E, TaskDecisionsAndRedList) {
    IpcHost host;
    // The data goes in as JSON text in a string here. The expected list holds all three commands,
    // with "git status" moved from second place to the end, so it is neither the input order nor a
    // filtered copy.
    EXPECT_EQ(json::serialize(workspace_request(host, 1, "task", "check_hit_red_list",
                                      R"({"commands":["rm -rf build","git status","git reset --hard"]})")),
              R"({"message":"success","code":0,"data":{"hit_red_list":["rm -rf build","git reset --hard",)"
              R"("git status"]}})");
    // No task was started on this host, so no confirmation is waiting for this pair of ids, and
    // the decision is refused with both of them named.
    EXPECT_EQ(json::serialize(workspace_request(host, 2, "task", "send_user_decision",
                                      json::object{{"task_id", "t1"}, {"type", "tool_confirm"},
                                                   {"toolcall_id", "c1"}, {"decision", "confirm"}})),
              R"({"message":"[chat] system error: Failed to send user decision: no pending confirmation for )"
              R"(task_id=t1, toolcall_id=c1","code":2000000,"data":null})");
    EXPECT_EQ(json::serialize(workspace_request(host, 3, "task", "send_decision", nullptr)),
              R"({"message":"unknown method send_decision","code":1010003,"data":null})");
}

TEST(WorkspaceE2E, TeamAgentListWithoutBackEnd) {
    IpcHost host;
    // 2147483648 is 2^31, one more than an i32 holds. Column 23 is the last digit of the number:
    // the text up to the colon takes 13 characters and the digits 10 more.
    EXPECT_EQ(json::serialize(workspace_request(host, 1, "team_agent", "list", R"({"page_size":2147483648})")),
              R"({"message":"Validate data failed, invalid json: invalid value: integer `2147483648`, expected i32 )"
              R"(at line 1 column 23","code":1010001,"data":null})");
    // No gateway is configured: the call fails as a network failure of the model gateway.
    auto unreachable = workspace_request(host, 2, "team_agent", "list", "{}");
    // The empty object gets past the validation that stopped the first call, so the code is that
    // of the failed network call.
    EXPECT_EQ(unreachable.as_object().at("code"), 997) << json::serialize(unreachable);
    EXPECT_TRUE(unreachable.as_object().at("data").is_null());
    EXPECT_EQ(json::serialize(workspace_request(host, 3, "team_agent", "details", nullptr)),
              R"({"message":"unknown team_agent method: details","code":1010003,"data":null})");
}

}  // namespace
}  // namespace corvo::e2e
