// Initialisation order and errors, proxy changes, the log bridge and the engine parameters, seen
// through the harness and the engine's call trace.
#include "e2e_util.hpp"

namespace zuka_net::test {
namespace {

namespace json = boost::json;

TEST(ZukaNetInit, ErrorsBeforeAndDuringInitInOrder) {
    TestServer server;
    server.route("/hello", [](const SeenRequest&) { return Reply::text("hi"); });
    auto r = run_harness({
        fetch_cmd("early", server.url("/hello")),
        {{"op", "set_proxy"}, {"json", "\"None\""}},
        {{"op", "init_null"}},
        init_cmd({{"domain_httpdns", nullptr}}),
        init_cmd({{"domain_httpdns", ""}}),
        init_cmd({{"app_id", nullptr}}),
        init_cmd({{"proxy", "{\"Fixed\":{\"host\":\"h\",\"port\":65536}}"}, {"storage_path", nullptr}}),
        init_cmd({{"storage_path", nullptr}}),
        // The runtime exists now but no configuration: requests end with NotReady.
        fetch_cmd("not_ready", server.url("/hello")),
        wait_cmd("not_ready"),
        init_cmd(),
        init_cmd({{"proxy", "not json"}}),
        init_cmd({{"logger_name", "second"}}),
        fetch_cmd("ok", server.url("/hello")),
        wait_cmd("ok"),
    });
    auto inits = r.find("op", "init");
    ASSERT_EQ(inits.size(), 8u);
    EXPECT_EQ(s(r.find("op", "fetch")[0], "result"), "Global runtime not initialized");
    EXPECT_EQ(s(r.one("op", "set_proxy"), "result"), "Update proxy failed: net2 not ready init");
    EXPECT_EQ(s(r.one("op", "init_null"), "result"), "init_config is null");
    EXPECT_EQ(s(inits[0], "result"), "domain_httpdns is required");
    EXPECT_EQ(s(inits[1], "result"), "domain_httpdns is required");  // an empty domain is reported like a missing one
    EXPECT_EQ(s(inits[2], "result"), "app_id is required");
    EXPECT_TRUE(s(inits[3], "result").starts_with("Invalid proxy JSON: "));  // the proxy is checked first
    EXPECT_EQ(s(inits[4], "result"), "storage_path is required");
    EXPECT_EQ(inits[5].at("result"), nullptr);
    EXPECT_EQ(n(inits[5], "out_flag"), 1);
    EXPECT_TRUE(s(inits[6], "result").starts_with("Invalid proxy JSON: "));
    EXPECT_EQ(inits[7].at("result"), nullptr);
    EXPECT_EQ(n(inits[7], "out_flag"), 0);  // a configuration was installed already

    auto not_ready = r.one("cb", "complete", "not_ready");
    EXPECT_EQ(n(not_ready, "error_code"), 1000);
    EXPECT_EQ(s(not_ready, "error_message"), "Request failed: net2 not ready init");
    EXPECT_EQ(n(r.one("cb", "complete", "ok"), "error_code"), 0);

    // Only the first logger receives lines.
    EXPECT_FALSE(r.find("cb", "log").empty());
    EXPECT_TRUE(r.find("cb", "log2").empty());
    // Refused inits created no engine; the one that installed the configuration started it once.
    EXPECT_EQ(r.trace_of("Cronet_Engine_StartWithParams").size(), 1u);
    // Every network-stack parameter object made was destroyed again.
    EXPECT_EQ(r.trace_of("Cronet_PyloxParams_Create").size(), r.trace_of("Cronet_PyloxParams_Destroy").size());
}

TEST(ZukaNetInit, RefusedEngineStartIsRetriedByTheNextRequest) {
    TestServer server;
    server.route("/hello", [](const SeenRequest&) { return Reply::text("hi"); });
    auto r = run_harness({init_cmd(), fetch_cmd("a", server.url("/hello")), wait_cmd("a")},
                         {{"FERROK_FAULTS", "start_refused=1"}});
    auto init = r.one("op", "init");
    EXPECT_EQ(s(init, "result"), "Cronet Result Code: -201");
    EXPECT_EQ(n(init, "out_flag"), 7);  // not written on an error
    EXPECT_EQ(n(r.one("cb", "complete", "a"), "error_code"), 0);
    auto starts = r.trace_of("Cronet_Engine_StartWithParams");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(n(starts[0], "result"), -201);
    EXPECT_EQ(n(starts[1], "result"), 0);
    // The refused engine was shut down and destroyed.
    EXPECT_EQ(r.trace_of("Cronet_Engine_Destroy").size(), 1u);
}

TEST(ZukaNetInit, EngineParametersReachTheEngine) {
    auto r = run_harness({init_cmd({{"gorv_host_first", ""},
                                    {"is_main_process", false},
                                    {"bypass_proxy", true},
                                    {"enable_opaque_data_store", true},
                                    {"gorv_headers", json::array{json::array{"x-a", "1"}}}}),
                          {{"op", "set_proxy"}, {"json", "{\"Fixed\":{\"host\":\"proxy.test\",\"port\":81,\"bypass_list\":\"localhost\"}}"}},
                          {{"op", "set_proxy"}, {"json", "\"None\""}},
                          {{"op", "set_proxy"}, {"json", ""}}});
    EXPECT_EQ(r.one("op", "init").at("result"), nullptr);
    EXPECT_TRUE(r.trace_of("Cronet_PyloxParams_gorv_host_first_set").empty());
    EXPECT_EQ(s(r.trace_of("Cronet_PyloxParams_is_main_process_set").at(0), "value"), "0");
    EXPECT_TRUE(r.trace_of("Cronet_PyloxParams_is_drop_first_gorv_set").empty());
    EXPECT_EQ(n(r.trace_of("Cronet_PyloxParams_gorv_load_flags_set").at(0), "value"), 128);
    EXPECT_EQ(s(r.trace_of("Cronet_PyloxParams_device_platform_set").at(0), "value"), "mac");
    EXPECT_EQ(s(r.trace_of("Cronet_PyloxParams_domain_ovra_set").at(0), "value"), ".");
    EXPECT_EQ(s(r.trace_of("Cronet_PyloxParams_gorv_headers_add").at(0), "name"), "x-a");
    const auto doc = s(r.trace_of("Cronet_PyloxParams_get_domain_default_json_set").at(0), "value");
    EXPECT_TRUE(doc.starts_with("{\n    \"data\": {\n        \"gorv_update_interval\": 3600,")) << doc;
    EXPECT_GT(n(r.trace_of("Cronet_Engine_StartWithParams").at(0), "opaque_data_entries"), 100);

    auto proxies = r.trace_of("Cronet_Engine_SetProxyConfig");
    ASSERT_EQ(proxies.size(), 2u);
    EXPECT_EQ(s(proxies[0], "proxy"), "http=proxy.test:81;https=proxy.test:81~BYPASS~localhost");
    EXPECT_EQ(s(proxies[1], "proxy"), "");
    auto results = r.find("op", "set_proxy");
    EXPECT_EQ(results[0].at("result"), nullptr);
    EXPECT_TRUE(s(results[2], "result").starts_with("Invalid proxy JSON: "));
}

TEST(ZukaNetInit, ListenersAndInnerRecordsReachTheHost) {
    auto r = run_harness({
        init_cmd({{"report", true}, {"inner_log_flags", 3}}),
        {{"op", "add_store_region_listener"}},
        {{"op", "add_store_region_listener"}},
        {{"op", "add_event_listener"}, {"name", "net"}},
        {{"op", "add_event_listener"}, {"name", "quiet"}, {"null_callback", true}},
        {{"op", "update_store_region"}, {"headers", json::array{json::array{"x-store-region", "eu"}}}, {"content", "body"}},
        {{"op", "trigger_get_domains"}, {"null", true}},
        {{"op", "trigger_get_domains"}, {"params", {{"domain_netlog", nullptr}}}},
        {{"op", "trigger_get_domains"}},
        {{"op", "sleep"}, {"ms", 500}},
        {{"op", "add_event_listener"}, {"name", "after"}},
    });
    auto listeners = r.find("op", "add_event_listener");
    ASSERT_EQ(listeners.size(), 3u);  // the last one shows the process outlived the events
    EXPECT_EQ(s(listeners[0], "result"), "listener:net");
    // A registration without a callback is accepted and never called.
    EXPECT_EQ(s(listeners[1], "result"), "listener:quiet");
    EXPECT_EQ(s(listeners[2], "result"), "listener:after");
    // Two engine listeners, both ending in the first host callback.
    auto regions = r.find("cb", "store_region");
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(s(regions[0], "first"), "eu");
    EXPECT_EQ(s(regions[0], "second"), "body");
    auto domains = r.find("op", "trigger_get_domains");
    EXPECT_EQ(s(domains[0], "result"), "pylox_params is null");
    EXPECT_EQ(s(domains[1], "result"), "domain_netlog is required");
    EXPECT_EQ(domains[2].at("result"), nullptr);
    // The engine's inner request record: logged, and reported with code 0 (it failed).
    EXPECT_EQ(r.logs_containing("inner request info url=\"https://httpdns.test/get_domains\" succ=false").size(), 1u);
    EXPECT_EQ(r.logs_containing("inner event log info log_type=\"get_domains\"").size(), 1u);
    auto reports = r.find("cb", "report");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(n(reports[0], "code"), 0);
    EXPECT_EQ(r.find("cb", "event").size(), 1u);
}

}  // namespace
}  // namespace zuka_net::test

namespace zuka_net::test {
namespace {

TEST(ZukaNetInit, ConsoleLogOnlyWhenAskedExactly) {
    TestServer server;
    server.route("/x", [](const SeenRequest&) { return Reply::text("x"); });
    server.route("/down", [](const SeenRequest&) { return Reply::text("down", 503); });
    const std::vector<boost::json::object> script{init_cmd({{"logger", false}, {"report", true}}),
                                                  fetch_cmd("a", server.url("/x")), wait_cmd("a"),
                                                  fetch_cmd("b", server.url("/down")), wait_cmd("b"),
                                                  {{"op", "sleep"}, {"ms", 200}}};
    auto lower = run_harness(script, {{"ZUKANET_CONSOLE_LOG", "on"}});
    EXPECT_EQ(lower.stderr_text.find("start request"), std::string::npos);
    auto on = run_harness(script, {{"ZUKANET_CONSOLE_LOG", "ON"}, {"NO_COLOR", "1"}});
    // A request's trace events are in its "fetch" span; the request report is not.
    const std::string& err = on.stderr_text;
    for (const char* line : {"INFO fetch: zuka_net::fetch::layer::trace: start request host=",
                             "INFO fetch: zuka_net::fetch::layer::trace: response received status=200",
                             "WARN fetch: zuka_net::fetch::layer::trace: response failed classification=Status code: 503"})
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    EXPECT_NE(err.find(" INFO zuka_net::ffi::capi: [rlog]"), std::string::npos) << err;
    EXPECT_EQ(err.find("fetch: zuka_net::ffi::capi"), std::string::npos) << err;
    EXPECT_EQ(err.find("\x1b["), std::string::npos);
    EXPECT_TRUE(on.find("cb", "log").empty());  // no host logger was given
    // With colours, the span's name is bold.
    auto colored = run_harness(script, {{"ZUKANET_CONSOLE_LOG", "ON"}});
    EXPECT_NE(colored.stderr_text.find("\x1b[1mfetch\x1b[0m: "), std::string::npos) << colored.stderr_text;
}

}  // namespace
}  // namespace zuka_net::test
