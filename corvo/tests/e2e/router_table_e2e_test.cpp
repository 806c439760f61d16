// Every service of the router through corvo-host, over IPC and over WebSocket: each request and the
// one reply the IDE gets for it. The back-end services are absent on this machine, so the handlers
// that need them answer with their failure; the handlers of later areas answer "unknown method".
#include "handler_calls.hpp"

namespace corvo::e2e {
namespace {

// Expected replies are compared as text, so the order message, code, data is part of what is
// checked.
std::string router_table_failure(long code, const std::string& message) {
    return json::serialize(json::object{{"message", message}, {"code", code}, {"data", nullptr}});
}
// The wording without a colon. Services that answer "unknown method: name" have their text spelled
// out in the table instead.
std::string unknown(const std::string& method) { return router_table_failure(1010003, "unknown method " + method); }
// Takes only the decoder's own message, such as "missing field `task_id`", and puts the shared
// prefix and code in front of it.
std::string invalid(const std::string& decoding) {
    return router_table_failure(1010001, "Validate data failed, invalid json: " + decoding);
}

// Pairs of a request and its exact reply, built anew on each call. Both transports run the same
// list, so a reply that differs between IPC and WebSocket fails one of the tests. A new service
// needs its cases only here.
std::vector<ExpectedReply> table() {
    // The model names no provider, so the fast_apply case that uses it ends with a fixed error
    // text and depends on no model server.
    json::object model{{"is_preset", false}, {"config_name", "c"}, {"use_remote_service", false}};
    // A complete argument set: it has to decode without error for the request to get as far as the
    // missing provider. The other case of the same method sends an empty string and stops earlier,
    // with "data is empty".
    json::object fix{{"user_message_id", "u"},
                     {"file_path", "/w/a.rs"},
                     {"code_before", "a"},
                     {"edit_blocks", json::array{json::array{"a", "b"}}},
                     {"edit_instruction", "i"},
                     {"custom_model", model}};
    // Several cases pin down how data is decoded. Null data is an invalid type where a struct is
    // expected; "toolCallId" doesn't stand in for "toolcall_id"; the string "1" isn't taken as a
    // number. For batch_add an empty list decodes but fails the minimum length of 1, and an extra
    // "rootPaths" key is refused even when its value is null. Some data is tolerated:
    // get_tenant_user_config succeeds although its data isn't JSON. The red list check is given
    // "shred x" twice and names it once.
    std::vector<ExpectedReply> cases{
        {user_request("healthcheck", "ping", nullptr), R"({"message":"success","code":0,"data":{"message":"pong"}})"},
        {user_request("healthcheck", "status", nullptr), router_table_failure(1010003, "unknown method: status")},

        {user_request("privacy_mode", "operate_privacy_mode", json::object{{"switch", "on"}}),
         invalid("unknown variant `on`, expected `open` or `close`")},
        {user_request("privacy_mode", "set_privacy_mode", nullptr), unknown("set_privacy_mode")},

        {user_request("commercial", "get_commercial_activity", json::object{{"activity_ids", json::array{"a"}}}),
         // no gateway is configured: the call reaches the host's network and fails there
         router_table_failure(997, "network request failed: system exception (code: -102)")},
        {user_request("commercial", "get_commercial_activity", json::object{}), invalid("missing field `activity_ids`")},
        {user_request("commercial", "get_tenant_user_config", "not json"),
         R"({"message":"success","code":0,"data":{"config_info":{"blacklist_repos":[]},"security_rules":[]}})"},
        {user_request("commercial", "get_activity", nullptr), unknown("get_activity")},

        {user_request("toolcall", "check_result", json::object{{"toolcall_id", "t1"}}),
         R"({"message":"success","code":0,"data":{"status":"running"}})"},
        {user_request("toolcall", "check_result", json::object{{"toolCallId", "t1"}}),
         invalid("missing field `toolcall_id`")},
        {user_request("toolcall", "test_toolcall", json::object{{"thought", "x"}}),
         router_table_failure(1000000, "missing field: name")},
        {user_request("toolcall", "test_toolcall", json::object{{"name", "delete_file"}}),
         router_table_failure(1000000, "user_enable_protect_delete_file")},
        {user_request("toolcall", "run", nullptr), unknown("run")},

        {user_request("fast_apply", "fix_search_replace_blocks", fix),
         router_table_failure(11000000, "llm remote error: http request error: the custom model has no provider")},
        {user_request("fast_apply", "fix_search_replace_blocks", ""),
         router_table_failure(1010001, "Validate data failed, data is empty")},
        {user_request("fast_apply", "fast_apply", json::object{{"user_input", "u"}}), invalid("missing field `editing_plan`")},
        {user_request("fast_apply", "apply", nullptr), unknown("apply")},

        {user_request("project", "create_project", nullptr),
         invalid("invalid type: null, expected struct ValidateCreateArgs")},
        {user_request("project", "delete_project", nullptr), unknown("delete_project")},

        {user_request("multi_root_path", "batch_add", json::object{{"root_paths", json::array{}}}),
         router_table_failure(1010001, R"(Invalid request data: Error 1010001: Validating data failed: root_paths: Validation )"
                          R"(error: length [{"min": Number(1), "value": Array []}])")},
        {user_request("multi_root_path", "batch_add", json::object{{"root_paths", json::array{"/a"}}, {"rootPaths", nullptr}}),
         router_table_failure(1010001, "Invalid request data: Error 1010001: Validate data failed, invalid json: unknown field "
                          "`rootPaths`, expected `root_paths`")},

        {user_request("task", "send_user_decision", json::object{}), invalid("missing field `task_id`")},
        {user_request("task", "check_hit_red_list", json::object{{"commands", json::array{"shred x", "shred x"}}}),
         R"({"message":"success","code":0,"data":{"hit_red_list":["shred x"]}})"},
        {user_request("task", "check_hit_red_list", json::object{}), invalid("missing field `commands`")},
        {user_request("task", "cancel", nullptr), unknown("cancel")},

        {user_request("team_agent", "list", nullptr), invalid("invalid type: null, expected struct TeamAgentListReq")},

        {user_request("summary", "get_recent_summary", json::object{{"project_id", "p"}, {"limit", "1"}}),
         invalid(R"(invalid type: string "1", expected u64)")},

        {user_request("configuration", "update_user_configuration", json::object{}),
         invalid("missing field `configuration`")},

        {user_request("git", "generate_commit_message", json::object{{"diff", "+a"}}), invalid("missing field `language`")},
        {user_request("system_diagnosis", "generate_system_diagnosis", json::object{}),
         invalid("missing field `process_list`")},

        {user_request("skill_import", "list", nullptr), router_table_failure(1010003, "unknown method: list")},
        {user_request("skill_import", "cleanup_temp_dir", nullptr),
         router_table_failure(1010001, "Invalid params: invalid type: null, expected struct CleanupTempDirRequest")},

        {user_request("nowhere", "m", nullptr), router_table_failure(1010003, "unknown service: nowhere")},
    };
    // These services share one expected answer, in the wording without a colon. When one of them
    // gains a "list" method, its name has to leave this loop and get a case of its own above.
    for (const char* later : {"chat", "model", "multimodal", "snapshot", "ckg", "ide", "docset", "agent", "todo_list",
                              "core_memory", "dsl_agent", "sandbox"})
        cases.push_back({user_request(later, "list", nullptr), unknown("list")});
    // The wiki service names its unknown methods after a colon.
    cases.push_back({user_request("revavedu", "list", nullptr),
                     router_table_failure(1010003, "unknown method: list")});
    return cases;
}

// One host serves the whole table in order, so a request that brought it down would also fail the
// cases after it.
TEST(RouterTableE2E, EveryServiceOverIpc) {
    IpcHost host;
    int id = 0;
    // A non-const reference, because each request is moved out of the table when it is sent.
    for (auto& c : table()) {
        // Serialized before the move, so that a failing case can still print the request it
        // belongs to.
        auto request = json::serialize(c.request);
        EXPECT_EQ(reply_of(host, ++id, std::move(c.request)), c.reply) << request;
    }
    // After all these failed and refused requests the host must still exit with status 0.
    EXPECT_EQ(host.finish(), 0);
}

TEST(RouterTableE2E, EveryServiceOverWebSocket) {
    // The host is started with this token and the client sends the same one as a bearer token in
    // the handshake.
    const std::string token = "ws-router-table-2b7f";
    WsHost host(token);
    // The client needs the port of a host that is already running, so the host is created first.
    WsClient client(host.port());
    // The handshake's result is false when it succeeds, hence ASSERT_FALSE. Without a connection
    // no case could be answered, so the test stops here and prints the host's stderr.
    ASSERT_FALSE(client.handshake({{"Authorization", "Bearer " + token}})) << host.child().stderr_text();
    expect_ws_replies(host, client, table());
}

}  // namespace
}  // namespace corvo::e2e
