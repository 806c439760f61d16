// A DSL agent's log lines: the listener that forwards its task's lines into the IDE's open stream,
// and the IDE's side of that stream through the "dsl_agent" handler.
#include "cloud_entry_fixture.hpp"
#include "../handler/fixture.hpp"

#include "domain/plan/simple_service_v2/dsl_agent_logs.hpp"

#include "corvo/base/runtime.hpp"
#include "corvo/base/task_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

namespace corvo::plan::cloud_entry_test {
namespace {

// A DSL agent's listener forwards its task's log lines, in the server's order and in the IDE's form,
// into the stream open in the slot; other events and unreadable lines never reach it. Without an
// open stream it subscribes and ends; a stream the IDE closed drops the lines; other agents start
// no listener at all.
TEST(CloudEntry, ADslAgentsListenerForwardsItsTasksLogLinesIntoTheOpenStream) {
    MockBackend backend;
    const std::string line_a =
        R"({"agent_name":"dsl","timestamp_ms":7,"level":"info","message":"step one","source":"runner"})";
    const std::string line_b =
        R"({"agent_name":"dsl","timestamp_ms":9,"level":"warn","message":"step two","source":"runner"})";
    backend.route([&](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target != "/api/agent/v3/dsl/logs/subscribe") return http_test::json_reply(404);
        return http_test::sse({sse_event("log", line_a), sse_event("progress", "{}"), sse_event("log", "{broken"),
                               sse_event("log", line_b), sse_event("done", "{}")});
    });
    auto client = [url = backend.url()](const chat::AgentContext&) { return agent_client(url); };
    auto entity = std::make_shared<Entity>();
    entity->type = AgentType::dsl_agent;
    base::TaskSet tasks("[test]");
    auto listen = [&](const std::shared_ptr<DslAgentLogSlots>& slots, const chat::SharedChatContextEntity& turn) {
        spawn_dsl_agent_log_listener(tasks, "srv-1", turn, client, slots);
        EXPECT_TRUE(tasks.wait_idle(10s));
    };

    auto open = std::make_shared<DslAgentLogSlots>();
    auto [sender, receiver] = DslAgentLogQueue::make(base::task_runtime().executor(), dsl_agent_log_capacity);
    {
        auto slot = open->sender.try_write();
        ASSERT_TRUE(slot);
        **slot = sender;
    }
    http_test::LogCapture log;
    listen(open, entity);
    EXPECT_TRUE(log.contains("[DSLAgentHandler] Spawn async get dsl agent logs for task_id: srv-1")) << log.text();
    std::vector<std::string> forwarded;
    for (std::optional<DslAgentLogMessage> item; receiver.try_recv(item) == base::RecvStatus::item;) {
        ASSERT_TRUE(std::holds_alternative<DSLAgentServerSendEvent>(*item));
        forwarded.push_back(bj::serialize(dsl_agent_event_json(std::get<DSLAgentServerSendEvent>(*item))));
    }
    ASSERT_EQ(forwarded.size(), 2u) << log.text();
    EXPECT_EQ(forwarded[0], std::string(R"({"session_id":")") + entity->session_id() +
                                R"(","task_id":"srv-1","event":{"Log":{"timestamp_ms":7,"level":"info",)"
                                R"("message":"step one","source":"runner","agent_name":"dsl"}}})");
    EXPECT_NE(forwarded[1].find("step two"), std::string::npos);
    auto asked = requests_to(backend, "/api/agent/v3/dsl/logs/subscribe");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(bj::parse(asked[0].body).at("task_id"), "srv-1");
    EXPECT_EQ(asked[0].header("x-ide-dsl"), std::optional<std::string>("1"));
    EXPECT_FALSE(log.contains("Async get dsl agent logs failed")) << log.text();

    // The IDE's stream has ended: the lines are dropped and the listener reads the server to its end.
    { auto gone = std::move(receiver); }
    listen(open, entity);
    EXPECT_EQ(requests_to(backend, "/api/agent/v3/dsl/logs/subscribe").size(), 2u);
    EXPECT_FALSE(log.contains("Async get dsl agent logs failed")) << log.text();

    // Another agent: no listener at all.
    const auto subscribed = requests_to(backend, "/api/agent/v3/dsl/logs/subscribe").size();
    const auto spawned = log.count("Spawn async get dsl agent logs");
    auto chat = std::make_shared<Entity>();
    listen(open, chat);
    EXPECT_EQ(log.count("Spawn async get dsl agent logs"), spawned);
    EXPECT_EQ(requests_to(backend, "/api/agent/v3/dsl/logs/subscribe").size(), subscribed);

    // No stream was ever opened: the listener says so and ends (its request, dropped unread, may
    // or may not reach the server).
    listen(std::make_shared<DslAgentLogSlots>(), entity);
    EXPECT_TRUE(log.contains("[DSLAgentHandler] No sender found for dsl agent logs")) << log.text();
}

// The IDE's side of the DSL log stream through the "dsl_agent" handler, with the plan service's
// slots: "start_listen_logs" acknowledges and then forwards each line a listener of a DSL task
// reads, as a further reply to the same request, until "stop_listen_logs" (no reply of its own)
// stops it. A second start replaces the first, whose stream ends once its channel closes; a stop
// then stops the second.
TEST(CloudEntry, TheIdesLogStreamForwardsTheListenersLinesUntilItIsStopped) {
    MockBackend backend;
    const std::string line =
        R"({"agent_name":"dsl","timestamp_ms":7,"level":"info","message":"step one","source":"runner"})";
    backend.route([&](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target != "/api/agent/v3/dsl/logs/subscribe") return http_test::json_reply(404);
        return http_test::sse({sse_event("log", line), sse_event("progress", "{}"), sse_event("done", "{}")});
    });
    auto service = service_for(backend.url());
    auto handlers = handler::testing::context_with<SimplePlanService>(service);
    auto entity = std::make_shared<Entity>();
    entity->type = AgentType::dsl_agent;
    auto client = [url = backend.url()](const chat::AgentContext&) { return agent_client(url); };
    base::TaskSet tasks("[test]");
    http_test::LogCapture log;
    auto eventually = [](const std::function<bool()>& done) {
        for (auto until = std::chrono::steady_clock::now() + 10s; !done() && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        return done();
    };
    auto open_stream = [&](const std::shared_ptr<handler::testing::Captured>& replies) {
        auto request = handler::testing::make_request("dsl_agent", "start_listen_logs");
        return boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()),
                                     handler::route(std::move(request),
                                                    std::make_unique<handler::testing::CapturingSender>(replies), {},
                                                    handlers),
                                     boost::asio::use_future);
    };
    auto registered = [&] {
        auto slot = service->dsl_agent_log_slots()->cancel_token.try_read();
        return slot && slot->operator*().has_value();
    };
    auto stop = [&] {
        return handler::testing::route_texts(handler::testing::make_request("dsl_agent", "stop_listen_logs"), handlers);
    };

    // No stream yet: the stop only says so.
    EXPECT_TRUE(stop().empty());
    EXPECT_EQ(log.count("[DSLAgentHandler] No active log stream found"), 1u) << log.text();

    auto first = std::make_shared<handler::testing::Captured>();
    auto first_done = open_stream(first);
    ASSERT_TRUE(eventually([&] { return registered() && first->texts().size() == 1; })) << log.text();
    EXPECT_EQ(first->texts()[0], R"({"message":"success","code":0,"data":null})");
    EXPECT_TRUE(log.contains("[DSLAgentHandler] Matched start_listen_logs method")) << log.text();

    spawn_dsl_agent_log_listener(tasks, "srv-1", entity, client, service->dsl_agent_log_slots());
    EXPECT_TRUE(tasks.wait_idle(10s));
    ASSERT_TRUE(eventually([&] { return first->texts().size() == 2; })) << log.text();
    EXPECT_EQ(first->texts()[1], std::string(R"({"message":"success","code":0,"data":{"session_id":")") +
                                     entity->session_id() +
                                     R"(","task_id":"srv-1","event":{"Log":{"timestamp_ms":7,"level":"info",)"
                                     R"("message":"step one","source":"runner","agent_name":"dsl"}}}})");

    // A second stream replaces the first: the first's channel closes, its stream ends without a
    // closing reply, and it leaves the second's stop token in place.
    auto second = std::make_shared<handler::testing::Captured>();
    auto second_done = open_stream(second);
    ASSERT_EQ(first_done.wait_for(10s), std::future_status::ready) << log.text();
    first_done.get();
    EXPECT_TRUE(log.contains("[DSLAgentHandler] Channel closed, stopping log listener")) << log.text();
    EXPECT_EQ(first->texts().size(), 2u);
    ASSERT_TRUE(eventually([&] { return second->texts().size() == 1; })) << log.text();
    spawn_dsl_agent_log_listener(tasks, "srv-2", entity, client, service->dsl_agent_log_slots());
    EXPECT_TRUE(tasks.wait_idle(10s));
    ASSERT_TRUE(eventually([&] { return second->texts().size() == 2; })) << log.text();
    EXPECT_NE(second->texts()[1].find(R"("task_id":"srv-2")"), std::string::npos) << second->texts()[1];

    // The stop ends the second stream; nothing is left to stop afterwards.
    EXPECT_TRUE(stop().empty());
    ASSERT_EQ(second_done.wait_for(10s), std::future_status::ready) << log.text();
    second_done.get();
    EXPECT_TRUE(log.contains("[DSLAgentHandler] Cancellation requested, stopping log listener")) << log.text();
    EXPECT_EQ(second->texts().size(), 2u);
    EXPECT_TRUE(stop().empty());
    EXPECT_EQ(log.count("[DSLAgentHandler] No active log stream found"), 2u) << log.text();
    EXPECT_FALSE(log.contains("No sender found")) << log.text();
}

// Method names match byte for byte; anything else is the base handler's unknown method.
TEST(CloudEntry, TheDslAgentHandlersUnknownMethods) {
    auto handlers = handler::testing::context_with<SimplePlanService>(service_for("http://127.0.0.1:9"));
    http_test::LogCapture log;
    for (const char* method : {"start_listen_logs ", "Stop_listen_logs", "Fetch_web_ui_files"}) {
        auto replies = handler::testing::route_texts(handler::testing::make_request("dsl_agent", method), handlers);
        ASSERT_EQ(replies.size(), 1u) << method;
        EXPECT_EQ(bj::parse(replies[0]).at("code"), 1010003) << replies[0];
        EXPECT_EQ(bj::parse(replies[0]).at("message"), bj::value(std::string("unknown method ") + method)) << replies[0];
        EXPECT_TRUE(log.contains(std::string("[corvo::handler::dsl_agent::DSLAgentHandler] unknown method: ") + method))
            << log.text();
    }
    EXPECT_TRUE(log.contains("[DSLAgentHandler] Unknown method: start_listen_logs ")) << log.text();
    EXPECT_FALSE(log.contains("Matched")) << log.text();
}


// Two DSL tasks' listeners feed the one open stream; a listener whose server stream stays open
// does not keep a new stream from taking the slot: the new stream registers at once, gets the
// later lines, and the one it replaced ends. The stop ends the new one.
TEST(CloudEntry, ListenersTakeTheOpenStreamPerLineAndNeverHoldANewStartBack) {
    MockBackend backend;
    auto line = [](const std::string& message) {
        return sse_event("log", R"({"agent_name":"dsl","timestamp_ms":1,"level":"info","message":")" + message +
                                    R"(","source":"runner"})");
    };
    backend.route([&](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target != "/api/agent/v3/dsl/logs/subscribe") return http_test::json_reply(404);
        const std::string task(bj::parse(r.body).at("task_id").as_string());
        if (task == "srv-b") return http_test::sse({line("from b"), sse_event("done", "{}")});
        // srv-a: one line, then other events every 200 ms for as long as the listener reads.
        auto step = http_test::sse({line("first from a")}, http_test::Step::End::stall);
        step.chunks.push_back({200ms, sse_event("progress", "{}"), 0});
        return step;
    });
    auto service = service_for(backend.url());
    auto handlers = handler::testing::context_with<SimplePlanService>(service);
    auto entity = std::make_shared<Entity>();
    entity->type = AgentType::dsl_agent;
    auto client = [url = backend.url()](const chat::AgentContext&) { return agent_client(url); };
    http_test::LogCapture log;
    auto eventually = [](const std::function<bool()>& done) {
        for (auto until = std::chrono::steady_clock::now() + 10s; !done() && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        return done();
    };
    auto open_stream = [&](const std::shared_ptr<handler::testing::Captured>& replies) {
        return boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()),
                                     handler::route(handler::testing::make_request("dsl_agent", "start_listen_logs"),
                                                    std::make_unique<handler::testing::CapturingSender>(replies), {},
                                                    handlers),
                                     boost::asio::use_future);
    };
    auto stream_of_slot = [&]() -> std::uint64_t {
        auto slot = service->dsl_agent_log_slots()->cancel_token.try_read();
        return slot && slot->operator*() ? slot->operator*()->stream : 0;
    };
    auto texts_with = [](const std::shared_ptr<handler::testing::Captured>& replies, const std::string& part) {
        std::size_t n = 0;
        for (const auto& t : replies->texts()) n += t.find(part) != std::string::npos;
        return n;
    };
    {
        base::TaskSet tasks("[test]");
        auto first = std::make_shared<handler::testing::Captured>();
        auto first_done = open_stream(first);
        ASSERT_TRUE(eventually([&] { return stream_of_slot() != 0 && first->texts().size() == 1; })) << log.text();
        const auto first_stream = stream_of_slot();

        spawn_dsl_agent_log_listener(tasks, "srv-a", entity, client, service->dsl_agent_log_slots());
        spawn_dsl_agent_log_listener(tasks, "srv-b", entity, client, service->dsl_agent_log_slots());
        ASSERT_TRUE(eventually([&] {
            return texts_with(first, "first from a") == 1 && texts_with(first, "from b") == 1;
        })) << log.text();
        EXPECT_EQ(tasks.in_flight(), 1u);  // srv-a's server stream is still open

        // A new start is not held back by the listener still reading srv-a.
        auto second = std::make_shared<handler::testing::Captured>();
        auto second_done = open_stream(second);
        ASSERT_TRUE(eventually([&] { return stream_of_slot() != first_stream && second->texts().size() == 1; }))
            << log.text();
        ASSERT_EQ(first_done.wait_for(10s), std::future_status::ready) << log.text();
        first_done.get();
        EXPECT_TRUE(log.contains("[DSLAgentHandler] Channel closed, stopping log listener")) << log.text();

        spawn_dsl_agent_log_listener(tasks, "srv-b", entity, client, service->dsl_agent_log_slots());
        ASSERT_TRUE(eventually([&] { return texts_with(second, "from b") == 1; })) << log.text();
        EXPECT_EQ(first->texts().size(), 3u);

        EXPECT_TRUE(handler::testing::route_texts(handler::testing::make_request("dsl_agent", "stop_listen_logs"),
                                                  handlers)
                        .empty());
        ASSERT_EQ(second_done.wait_for(10s), std::future_status::ready) << log.text();
        second_done.get();
        EXPECT_TRUE(log.contains("[DSLAgentHandler] Cancellation requested, stopping log listener")) << log.text();
        tasks.cancel_all();
        EXPECT_TRUE(tasks.wait_idle(10s));
    }
}

// The templates and the web UI files of one YAML version come from the agent server with the DSL
// header; data that does not read is 400 "Invalid request data: ", and a failed call the request
// error's status.
TEST(CloudEntry, TheDslAgentHandlersTemplatesAndWebUiFiles) {
    MockBackend backend;
    std::atomic<bool> templates_fail{false};
    backend.route([&](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target == "/api/agent/v3/dsl/templates") {
            if (templates_fail) return http_test::json_reply(500, R"({"code":5000,"message":"busy"})");
            return http_test::json_reply(200, r.header("x-ide-dsl") == std::optional<std::string>("1")
                                                  ? R"({"templates":[{"name":"flow","description":"d","url":"u"}]})"
                                                  : R"({"templates":[]})");
        }
        if (r.target.starts_with("/api/agent/v3/dsl/render/resources/"))
            return http_test::json_reply(200, R"({"resources":{"go_mod_url":"g","model_func_url":"m",)"
                                              R"("builtin_tools_url":"b","web_view_html_url":"w","timestamp":42},"code":0})");
        return http_test::json_reply(404);
    });
    auto handlers = handler::testing::context_with<SimplePlanService>(service_for(backend.url()));
    auto call = [&](const char* method, bj::value data) {
        auto replies = handler::testing::route_texts(handler::testing::make_request("dsl_agent", method, data), handlers);
        return replies.size() == 1 ? replies[0] : "replies: " + std::to_string(replies.size());
    };
    http_test::LogCapture log;
    EXPECT_EQ(call("get_dsl_agent_templates", nullptr),
              R"({"message":"success","code":0,"data":[{"name":"flow","description":"d","url":"u"}]})");
    EXPECT_EQ(call("fetch_web_ui_files", bj::object{{"yaml_version", "v1"}, {"other", 1}}),
              R"({"message":"success","code":0,"data":{"go_mod_url":"g","model_func_url":"m","builtin_tools_url":"b",)"
              R"("web_view_html_url":"w","timestamp":42}})");
    EXPECT_TRUE(call("fetch_web_ui_files", bj::array{""}).starts_with(R"({"message":"success","code":0,)"));
    auto asked = requests_to(backend, "/api/agent/v3/dsl/render/resources/v1");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("x-ide-dsl"), std::optional<std::string>("1"));
    EXPECT_EQ(asked[0].method, "GET");
    EXPECT_EQ(requests_to(backend, "/api/agent/v3/dsl/render/resources/").size(), 1u);
    EXPECT_TRUE(log.contains("[DSLAgentHandler] Matched get_dsl_agent_templates method")) << log.text();
    EXPECT_TRUE(log.contains("[DSLAgentHandler] Matched fetch_web_ui_files method")) << log.text();

    for (bj::value data : {bj::value(nullptr), bj::value(R"({"yaml_version":"v1"})"), bj::value(bj::object{}),
                           bj::value(bj::array{"v1", "v2"}), bj::value(7)}) {
        auto reply = bj::parse(call("fetch_web_ui_files", data));
        EXPECT_EQ(reply.at("code"), 400) << bj::serialize(data);
        EXPECT_TRUE(std::string(reply.at("message").as_string()).starts_with("Invalid request data: "))
            << reply.at("message");
        EXPECT_TRUE(reply.at("data").is_null());
    }
    EXPECT_TRUE(log.contains("[DSLAgentHandler] Failed to parse request data: ")) << log.text();

    templates_fail = true;
    auto failed = bj::parse(call("get_dsl_agent_templates", nullptr));
    EXPECT_NE(failed.at("code"), 0) << failed;
    EXPECT_TRUE(log.contains("[DSLAgentHandler] Failed to get templates: ")) << log.text();
}

}  // namespace
}  // namespace corvo::plan::cloud_entry_test
