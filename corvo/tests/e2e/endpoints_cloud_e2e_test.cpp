// Cloud chats through corvo-host and the agent-server calls they make: a resume that starts the
// loop for every active run of the server task, and the summary stream whose history rows are
// written back masked.
#include "cloud_chat_host.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace corvo::e2e {
namespace {

using namespace std::chrono_literals;

// A failed turn resumed from the IDE whose server task has two active runs, neither with an answer
// of its own in the history: the resume status "resume" starts the loop once per run, and each
// start creates a task on the agent server; the turn then completes.
TEST(EndpointsCloudE2E, AResumeWithTwoActiveRunsStartsTheLoopForEachRun) {
    http_test::MockBackend backend;
    auto creations = std::make_shared<std::atomic<int>>(0);
    serve(backend,
          {{"/api/agent/v3/create_agent_task",
            [creations] {
                if (creations->fetch_add(1) == 0)
                    return http_test::sse({sse_event("task_created", R"({"agent_run_id":"r","task_id":"srv-1"})"),
                                           thought_event("half"), sse_event("done", R"({"finish_reason":"stop"})")});
                return http_test::sse({thought_event("the rest"), turn_completed});
            }},
           {"/api/agent/v3/get_resume_agent_task_status",
            [] {
                return http_test::json_reply(200, R"({"resume_strategy":"resume","active_run_ids":["r1","r2"]})");
            }}});
    ChatHost host(cloud_host(backend.url()));
    host.extra_data["agent_type"] = "chat";
    auto failed = host.chat("u1", "hi there");
    ASSERT_FALSE(failed.empty()) << host.stderr_text();
    ASSERT_EQ(kinds(failed).back(), "error 992") << host.stderr_text();
    const std::string response_id(failed.front().at("data").at("payload").at("message_id").as_string());

    auto resumed = host.chat(response_id, "hi there", "resume_chat");
    ASSERT_FALSE(resumed.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(resumed).back(), "done") << host.stderr_text();
    auto asked = requests_to(backend, "/api/agent/v3/get_resume_agent_task_status");
    ASSERT_EQ(asked.size(), 1u) << host.stderr_text();
    EXPECT_EQ(asked[0].body, R"({"user_id":"10001","task_id":"srv-1"})");
    EXPECT_EQ(requests_to(backend, "/api/agent/v3/create_agent_task").size(), 3u) << host.stderr_text();
    EXPECT_TRUE(requests_to(backend, "/api/agent/v3/resume_agent_task").empty());
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "completed");
    EXPECT_EQ(host.finish(), 0);
}

// The summary the server asks for streams the record back under the IDE's brand masking: the
// local history row and the server history row are updated with the masked texts.
TEST(EndpointsCloudE2E, TheSummaryStreamUpdatesTheHistoryRowsMasked) {
    http_test::MockBackend backend;
    serve(backend,
          {{"/api/agent/v3/create_agent_task",
            [] {
                return http_test::sse({sse_event("task_created", R"({"agent_run_id":"r-main","task_id":"srv-task"})"),
                                       sse_event("history", history_event("srv-h2", "assistant", "plain text", "")),
                                       sse_event("generate_summary",
                                                 R"({"agent_run_id":"r-main","history_id":"srv-h2"})"),
                                       thought_event("answer"), turn_completed});
            }},
           {"/api/agent/v3/generate_summary", [] {
                return http_test::sse({sse_event("history", history_event("srv-h2", "assistant", "made by Secretbrand",
                                                                           "short Secretbrand"))});
            }}});
    HostOptions options = cloud_host(backend.url());
    // The default model of the turn has the empty configuration name.
    json::object mask{{"enable", true},
                      {"config_name_list", json::array{""}},
                      {"mb_rules", json::array{json::object{{"mb", "Secretbrand"}, {"umb", "Neutral"}}}}};
    json::object app{{"featureGates", json::object{{"enableRemoteDCDNDomain", true}}}, {"mbConfig", mask}};
    options.commands = json::object{{"kesto.common.getDynamicConfig", json::object{{"kestoApp", app}}}};
    ChatHost host(options);
    host.extra_data["agent_type"] = "chat";
    auto replies = host.read(host.start("u1", "hi there"));
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();

    // The summary runs beside the turn: wait for its write.
    std::string summary;
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
        summary = host.one("SELECT summary FROM history_v2 WHERE history_v2_id = 'srv-h2'");
        if (summary != "" && summary != "NULL") break;
    }
    EXPECT_EQ(summary, "short Neutral") << host.stderr_text();
    auto asked = requests_to(backend, "/api/agent/v3/generate_summary");
    ASSERT_EQ(asked.size(), 1u) << host.stderr_text();
    EXPECT_EQ(asked[0].body, R"({"conversation_id":"s1","task_id":"srv-task","user_id":"10001",)"
                             R"("agent_run_id":"r-main","history_id":"srv-h2","request_seq":1,"queue_id":null})");
    const std::string server_messages =
        host.one("SELECT messages FROM server_history_info WHERE history_id = 'srv-h2'");
    EXPECT_NE(server_messages.find("made by Neutral"), std::string::npos) << server_messages;
    EXPECT_EQ(server_messages.find("Secretbrand"), std::string::npos) << server_messages;
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
