// Credentials inside a request's free JSON never reach standard error, with every log line on: one
// request to each handler that logs what it receives, and the router's own log of an unknown service.
#include "handler_calls.hpp"

namespace corvo::e2e {
namespace {

// Distinctive values, each one a credential somewhere in the requests below.
constexpr const char* handler_user_token = "UsrTok-6dQ1wz";
const std::vector<std::string> secret_values{
    handler_user_token,       "AkVal-3mR8tq",  "SkVal-9pL2vc",     "SessTok-4nB7xk", "ApiKey-8sW3jd", "Passw-2hG5ry",
    "Cookie-5kT9bn",  "Bearer-7yF4mc", "Nested-1cZ6hp",    "88119922",       "Common-4xJ8qe", "Custom-6vN2wa",
};

// A bag of credentials at several depths, under the names clients use for them.
json::object secrets_bag() {
    return {{"api_key", "ApiKey-8sW3jd"},
            {"password", "Passw-2hG5ry"},
            {"cookie", "Cookie-5kT9bn"},
            {"headers", {{"authorization", "Bearer Bearer-7yF4mc"}, {"accept", "text/plain"}}},
            {"providers", json::array{json::object{{"name", "p"}, {"credentials", {{"token", "Nested-1cZ6hp"}}}}}},
            {"auth", {{"sk", 88119922}}}};
}

json::object custom_model() {
    return {{"is_preset", false},        {"config_name", "c"},       {"use_remote_service", false},
            {"ak", "AkVal-3mR8tq"},      {"sk", "SkVal-9pL2vc"},     {"session_token", "SessTok-4nB7xk"},
            {"extra_config", secrets_bag()}};
}

// The handler's own fields plus credentials in free JSON, and in the envelope's free parameters.
json::object request(std::string service, std::string method, json::object data) {
    data["extra"] = secrets_bag();
    auto envelope = user_request(std::move(service), std::move(method), std::move(data));
    envelope["user_info"].as_object()["token"] = handler_user_token;
    envelope["common_params"] = json::object{{"access_token", "Common-4xJ8qe"}, {"device", "d"}};
    envelope["custom_params"] = json::object{{"x", {{"refreshToken", "Custom-6vN2wa"}}}};
    return envelope;
}

TEST(HandlerSecretsE2E, NoCredentialOfARequestReachesTheLog) {
    json::object fix{{"user_message_id", "u"},
                     {"file_path", "/w/a.rs"},
                     {"code_before", "a"},
                     {"edit_blocks", json::array{json::array{"a", "b"}}},
                     {"edit_instruction", "i"},
                     {"custom_model", custom_model()}};
    auto wrong_type_model = custom_model();
    wrong_type_model["ak"] = 88119922;  // a decode error must not show it either
    const std::vector<json::object> requests{
        request("fast_apply", "fast_apply",
                {{"user_input", "rename"}, {"editing_plan", "x -> y"}, {"file_path", "/w/a.rs"}, {"custom_model", custom_model()}}),
        request("fast_apply", "fix_search_replace_blocks", fix),
        request("fast_apply", "fast_apply",
                {{"user_input", "u"}, {"editing_plan", "p"}, {"file_path", "/w/a.rs"}, {"custom_model", wrong_type_model}}),
        request("git", "generate_commit_message",
                {{"diff", "+a"}, {"language", "en"}, {"message_id", "m1"}, {"model_name", "gpt"}}),
        request("task", "check_hit_red_list", {{"commands", json::array{"ls"}}}),
        request("toolcall", "test_toolcall", {{"name", "view_files"}, {"params", secrets_bag()}}),
        request("summary", "get_recent_summary", {{"project_id", "secrets-e2e"}, {"limit", 1}}),
        request("configuration", "update_user_configuration",
                {{"configuration", {{"shallow_memento", {{"enabled", false}}}, {"knowledges", {{"enabled", true}}},
                                    {"custom", secrets_bag()}}}}),
        request("commercial", "get_commercial_activity", {{"activity_ids", json::array{"a"}}}),
        request("privacy_mode", "operate_privacy_mode", {{"switch", "close"}}),
        request("nowhere", "m", {}),
    };

    IpcHost host(std::map<std::string, std::string>{{"KESTO_CORVO_LOG_LEVEL", "trace"}});
    int id = 0;
    for (const auto& r : requests) {
        auto reply = reply_of(host, ++id, r);
        EXPECT_FALSE(reply.starts_with("no reply")) << reply;
    }
    ASSERT_EQ(host.finish(), 0);
    auto notes = host.child().stderr_text();
    // each handler really logged its request, at trace level
    for (const char* line : {"[FastApplyHandler] start fast apply handler", "[GitHandler] start git handler",
                             "[TaskHandler] start task handler", "[ToolcallHandler] start toolcall handler",
                             "[SummaryHandler] message incomming", "[UserConfigurationHandler] message incomming",
                             "[CommercialHandler] start commercial handler",
                             "[PrivacyModeHandler] start privacy mode hanlder", "unknown service request:"})
        EXPECT_NE(notes.find(line), std::string::npos) << line << " is not in the log";
    for (const auto& secret : secret_values)
        EXPECT_EQ(notes.find(secret), std::string::npos) << secret << " appears in standard error";
}

TEST(HandlerSecretsE2E, ATokenThatIsNotAStringIsNotEchoedByTheDecodeError) {
    constexpr const char* number_token = "73310045";
    auto broken = user_request("healthcheck", "ping", nullptr);
    broken["user_info"].as_object()["token"] = json::parse(number_token);
    {
        IpcHost host(std::map<std::string, std::string>{{"KESTO_CORVO_LOG_LEVEL", "trace"}});
        EXPECT_EQ(reply_of(host, 1, broken), R"({"code":1000000,"message":"parse request error"})");
        ASSERT_EQ(host.finish(), 0);
        auto notes = host.child().stderr_text();
        EXPECT_NE(notes.find("[RPC] parse request error"), std::string::npos) << notes;
        EXPECT_EQ(notes.find(number_token), std::string::npos) << notes;
    }
    {
        const std::string ws_token = "ws-secrets-5c1e";
        WsHost host(ws_token, {{"KESTO_CORVO_LOG_LEVEL", "trace"}});
        WsClient client(host.port());
        ASSERT_FALSE(client.handshake({{"Authorization", "Bearer " + ws_token}})) << host.child().stderr_text();
        ASSERT_FALSE(client.write_text(json::serialize(broken)));
        EXPECT_TRUE(client.read().error);  // the connection ends
        ASSERT_EQ(host.stop(), 0);
        auto notes = host.child().stderr_text();
        EXPECT_NE(notes.find("[WebSocketTransport] text decode error"), std::string::npos) << notes;
        EXPECT_EQ(notes.find(number_token), std::string::npos) << notes;
    }
}

}  // namespace
}  // namespace corvo::e2e
