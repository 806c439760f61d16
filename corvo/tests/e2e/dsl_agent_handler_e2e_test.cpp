// Service "dsl_agent" through corvo-host against a local agent server: the DSL templates and the
// web UI files of one YAML version, both asked with the "x-ide-dsl: 1" header, and data that does
// not read refused with 400.
#include "handler_calls.hpp"

#include "http/mock_backend.hpp"

namespace corvo::e2e {
namespace {
namespace dsl_agent_handler_e2e {

// The backend answers by exact request target and the host's boot record points at it. The steps
// are ordered: successful calls, the header count, refused calls, then the log once the host has
// ended.
TEST(DslAgentHandlerE2E, TemplatesAndWebUiFilesComeFromTheAgentServerWithTheDslHeader) {
    http_test::MockBackend backend;
    // The version is the last part of the path, so "v3.1" finds its files while "v0" falls through
    // to the 404.
    backend.route([](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target == "/api/agent/v3/dsl/templates")
            return http_test::json_reply(200, R"({"templates":[{"name":"flow","description":"a flow","url":"https://t/flow"}],)"
                                              R"("code":0,"message":"ok"})");
        if (r.target == "/api/agent/v3/dsl/render/resources/v3.1")
            return http_test::json_reply(200, R"({"resources":{"go_mod_url":"g","model_func_url":"m",)"
                                              R"("builtin_tools_url":"b","web_view_html_url":"w","timestamp":1700}})");
        return http_test::json_reply(404, R"({"code":404,"message":"no such resources"})");
    });
    // Both spellings are set so that a proxy in the environment does not take the requests meant
    // for 127.0.0.1.
    IpcHost host(HostOptions{.env = {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}},
                             .boot_config = boot_record_with_gateway(backend.url())});
    int id = 0;
    auto call = [&](const char* method, json::value data) {
        return reply_of(host, ++id, user_request("dsl_agent", method, std::move(data)));
    };
    // The server's "templates" array becomes "data" itself, under the host's own message and code.
    // The comparison is of text, so key order counts.
    EXPECT_EQ(call("get_dsl_agent_templates", nullptr),
              R"({"message":"success","code":0,"data":[{"name":"flow","description":"a flow","url":"https://t/flow"}]})");
    EXPECT_EQ(call("fetch_web_ui_files", json::object{{"yaml_version", "v3.1"}}),
              R"({"message":"success","code":0,"data":{"go_mod_url":"g","model_func_url":"m","builtin_tools_url":"b",)"
              R"("web_view_html_url":"w","timestamp":1700}})");
    // Counted before the calls below, because a lookup of "v0" that reaches the server would add
    // to the two GETs expected here.
    std::size_t with_header = 0;
    for (const auto& r : backend.requests())
        if (r.method == "GET" && r.header("x-ide-dsl") == std::optional<std::string>("1")) ++with_header;
    EXPECT_EQ(with_header, 2u);

    // Null, a string that merely contains JSON text, and an object without yaml_version: three
    // ways for the data not to read.
    for (json::value data : {json::value(nullptr), json::value(R"({"yaml_version":"v3.1"})"), json::value(json::object{})}) {
        auto reply = json::parse(call("fetch_web_ui_files", data));
        EXPECT_EQ(reply.at("code"), 400) << json::serialize(data);
        EXPECT_TRUE(std::string(reply.at("message").as_string()).starts_with("Invalid request data: "))
            << json::serialize(reply);
    }
    // A version the server does not know: its error, not a success.
    auto missing = json::parse(call("fetch_web_ui_files", json::object{{"yaml_version", "v0"}}));
    EXPECT_NE(missing.at("code"), 0) << json::serialize(missing);
    // Method names are case-sensitive: the capital G alone makes this one unknown.
    EXPECT_EQ(call("Get_dsl_agent_templates", nullptr),
              R"({"message":"unknown method Get_dsl_agent_templates","code":1010003,"data":null})");
    EXPECT_EQ(host.finish(), 0);
    // Read after the exit, when the host has no more log lines to write.
    const std::string log = host.child().stderr_text();
    EXPECT_NE(log.find("[DSLAgentHandler] Unknown method: Get_dsl_agent_templates"), std::string::npos) << log;
    EXPECT_NE(log.find("[DSLAgentHandler] Failed to fetch web UI files: "), std::string::npos) << log;
}

}  // namespace dsl_agent_handler_e2e
}  // namespace
}  // namespace corvo::e2e
