// A cloud chat resumed from the IDE whose server task has two active runs, each with an answer of
// its own in the history: the two runs go on at the same time, each with its own run id and the
// server history of its own newest answer.
#include "cloud_chat_host.hpp"

#include <set>
#include <utility>

namespace corvo::e2e {
namespace {

// A history event of run `run_id`: one assistant answer stored under the server id `history_id`.
std::string run_answer(const std::string& run_id, const std::string& history_id, const std::string& text) {
    const json::object text_part{{"type", "text"}, {"text", text}};
    const json::object assistant{{"role", "assistant"}, {"content", json::array{text_part}}};
    const json::object history_data{
        {"history_id", history_id}, {"conversation_id", "s1"}, {"task_id", "srv-1"}, {"agent_run_id", run_id},
        {"messages", json::serialize(json::object{{"raw_messages", json::array{assistant}}})},
        {"token_usage", 0}, {"created_at", 1}, {"updated_at", 1}, {"source", "server"}, {"agent_type", "chat"},
        {"item_token_usage", 0}, {"history_source", "server"}, {"summarized_above", false}};
    return sse_event("history", json::serialize(json::object{{"agent_id", "a"}, {"agent_name", "a"},
                                                             {"agent_type", "chat"}, {"agent_run_id", run_id},
                                                             {"history_data", history_data}}));
}

TEST(ResumedRunsE2E, EachActiveRunResumesWithItsOwnRunAndHistory) {
    http_test::MockBackend backend;
    serve(backend,
          {{"/api/agent/v3/create_agent_task",
            [] {
                return http_test::sse({sse_event("task_created", R"({"agent_run_id":"r1","task_id":"srv-1"})"),
                                       run_answer("r1", "srv-h1", "first half"), run_answer("r2", "srv-h2", "second half"),
                                       thought_event("half"), sse_event("done", R"({"finish_reason":"stop"})")});
            }},
           {"/api/agent/v3/get_resume_agent_task_status",
            [] {
                return http_test::json_reply(200, R"({"resume_strategy":"resume","active_run_ids":["r1","r2"]})");
            }},
           {"/api/agent/v3/resume_agent_task",
            [] { return http_test::sse({thought_event("the rest"), turn_completed}); }}});
    ChatHost host(cloud_host(backend.url()));
    host.extra_data["agent_type"] = "chat";
    auto failed = host.chat("u1", "hi there");
    ASSERT_FALSE(failed.empty()) << host.stderr_text();
    ASSERT_EQ(kinds(failed).back(), "error 992") << host.stderr_text();
    const std::string response_id(failed.front().at("data").at("payload").at("message_id").as_string());

    auto resumed = host.chat(response_id, "hi there", "resume_chat");
    ASSERT_FALSE(resumed.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(resumed).back(), "done") << host.stderr_text();
    auto resumes = requests_to(backend, "/api/agent/v3/resume_agent_task");
    ASSERT_EQ(resumes.size(), 2u) << host.stderr_text();
    std::set<std::pair<std::string, std::string>> runs;
    for (const auto& r : resumes) {
        auto body = json::parse(r.body).as_object();
        EXPECT_EQ(body.at("task_id"), "srv-1") << r.body;
        runs.emplace(json::serialize(body.at("agent_run_id")), json::serialize(body.at("last_history_id")));
    }
    EXPECT_EQ(runs, (std::set<std::pair<std::string, std::string>>{{R"("r1")", R"("srv-h1")"},
                                                                   {R"("r2")", R"("srv-h2")"}}));
    EXPECT_EQ(requests_to(backend, "/api/agent/v3/create_agent_task").size(), 1u) << host.stderr_text();
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "completed");
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
