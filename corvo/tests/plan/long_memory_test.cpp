// The plan-side long memory against the mock agent server: the workflow call and its stream, the
// message overview and the topics memory runs on a temporary memory folder, their input checks,
// and the topic log's whole-line appends.

#include "../http/agent_server_client.hpp"
#include "../http/mock_backend.hpp"
#include "../http/support.hpp"

#include "domain/plan/memory/long_memory_service.hpp"
#include "domain/plan/memory/memory_cleanup.hpp"
#include "domain/plan/memory/long_memory_workflow.hpp"
#include "domain/plan/memory/memory_store.hpp"
#include "domain/plan/memory/message_overview.hpp"
#include "domain/plan/memory/topics_memory.hpp"
#include "domain/context_enricher/memory_files.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace corvo::plan::memory {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using http_test::MockBackend;
using http_test::run;
using namespace std::chrono_literals;

using http_test::done;
using http_test::sse_event;

std::string thought(const std::string& text) {
    bj::object o{{"agent_type", "chat"}, {"agent_id", "a"}, {"agent_name", "a"}, {"agent_run_id", "r"},
                 {"first_data", false}, {"thought", text}};
    return sse_event("thought", bj::serialize(o));
}

// Bodies are "sealed:" and the JSON, so the mock can read them.
class PlainSealer final : public http::BodySealer {
public:
    std::expected<http::SealedBody, std::string> seal(std::string_view json) const override {
        return http::SealedBody{"sealed:" + std::string(json), {1, 2, 3, 4, 5, 6, 7, 8}, 1700000000};
    }
};

http::HTTPClient workflow_client(std::string base) {
    auto client = http_test::agent_client(std::move(base));
    client.sealer = std::make_shared<PlainSealer>();
    return client;
}

bj::object body_of(const http_test::RecordedRequest& request) {
    std::string body = request.body;
    EXPECT_TRUE(body.starts_with("sealed:")) << body;
    if (body.starts_with("sealed:")) body.erase(0, 7);
    return bj::parse(body).as_object();
}

std::vector<std::string> keys_of(const bj::object& o) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : o) keys.emplace_back(key);
    return keys;
}

std::string read_memory_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_memory_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(LongMemoryWorkflow, GathersThoughtTextsAndFailsOnAnErrorEventOnlyWhenTheStreamHasEnded) {
    struct Case {
        const char* name;
        std::vector<std::string> events;
        std::expected<std::string, std::string> answer;
    };
    const std::vector<Case> cases{
        {"thoughts", {thought("Hel"), thought(""), thought("lo"), done}, std::string("Hello")},
        {"error between thoughts",
         {thought("a"), sse_event("error", R"({"message":"bad","code":5})"), thought("b"), done},
         std::unexpected(std::string("Workflow error"))},
        {"no thought",
         {sse_event("strange", "raw"), sse_event("usage", R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})"),
          sse_event("workflow_finish", "{}"), done},
         std::string()},
        {"content check", {thought("fine"), thought("sensitive content"), done},
         std::unexpected(std::string("Workflow error"))},
        {"turn completion",
         {sse_event("turn_completion", R"({"agent_type":"chat","agent_run_id":"r","task_completion":true})"), done},
         std::string()},
    };
    for (const auto& c : cases) {
        MockBackend backend;
        backend.script({http_test::sse(c.events)});
        StartWorkflowRequest request;
        request.user_id = "u-1";
        request.workflow_info.workflow_name = "summarize_message";
        http_test::LogCapture log;
        auto answer = run(fetch_long_memory(request, workflow_client(backend.url())));
        EXPECT_EQ(answer, c.answer) << c.name;
        if (std::string(c.name) == "no thought") {
            EXPECT_EQ(log.count("WorkflowTask turn completion"), 1u);
            EXPECT_TRUE(log.contains("Unknown workflow event: UnknownEvent { content: \"raw\" }"));
        }
        auto requests = backend.requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].target, workflow_start_path);
        EXPECT_TRUE(requests[0].header("X-Request-Pin").has_value());
        auto body = body_of(requests[0]);
        EXPECT_EQ(keys_of(body), (std::vector<std::string>{"user_id", "device_id", "ide_version", "workflow_info",
                                                           "extra_context", "render_variables", "request_seq",
                                                           "queue_id"}));
        EXPECT_TRUE(body.at("device_id").is_null());
        EXPECT_TRUE(body.at("queue_id").is_null());
        EXPECT_EQ(body.at("workflow_info"),
                  (bj::object{{"workflow_name", "summarize_message"}, {"workflow_id", ""}, {"node_name", ""}}));
    }
}

TEST(LongMemoryWorkflow, AFailedStreamIsItsErrorAndTheLogLinesNameDeviceAndHeaders) {
    MockBackend backend;
    backend.script({http_test::json_reply(500, R"({"code":77,"message":"boom"})")});
    StartWorkflowRequest request;
    request.user_id = "u-1";
    request.device_id = "d-9";
    http_test::LogCapture log;
    auto answer = run(fetch_long_memory(request, workflow_client(backend.url())));
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error(), "Workflow error");
    EXPECT_TRUE(log.contains("user_id=u-1, device_id=Some(\"d-9\")")) << log.joined();

    EXPECT_EQ(optional_debug(std::nullopt), "None");
    EXPECT_EQ(workflow_header_line("w", "r-1", {{"Server-Timing", "t=1"}}),
              "[fetch_long_memory] get header info: workflow=w, request_id=r-1, logid=, server_timing=t=1");
}

// ---- the runs on a memory folder ----

class LongMemoryRuns : public ::testing::Test {
protected:
    fs::path root;
    std::optional<std::string> old_data_dir;
    MockBackend backend;
    std::shared_ptr<AgentLongMemoryServiceImpl> service;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "corvo-long-memory-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        if (const char* old = std::getenv("KESTO_USER_DATA_DIR")) old_data_dir = old;
        ::setenv("KESTO_USER_DATA_DIR", root.c_str(), 1);
        // An overview starts the day's cleanup unless one started lately: take the gate, so that no
        // cleanup outlives the folder.
        (void)claim_memory_cleanup_start(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count()));
        service = std::make_shared<AgentLongMemoryServiceImpl>(
            [url = backend.url()](const chat::AgentContext&) { return workflow_client(url); });
    }
    void TearDown() override {
        EXPECT_TRUE(service->wait_idle(10s));
        if (old_data_dir)
            ::setenv("KESTO_USER_DATA_DIR", old_data_dir->c_str(), 1);
        else
            ::unsetenv("KESTO_USER_DATA_DIR");
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    PlanContext plan_context(std::string session = "s-1", std::string workspace = "/w/app") const {
        PlanContext p;
        p.chat_session_id = std::move(session);
        chat::AgentContext context;
        context.user_info.user_id = "u-1";
        if (!workspace.empty()) context.workspace_folder = std::move(workspace);
        p.agent_context = std::make_shared<const chat::AgentContext>(std::move(context));
        return p;
    }
    fs::path project() const { return root / "memory" / "projects" / "-w-app"; }
    fs::path today_dir() const { return project() / day_folder_name(context_enricher::local_today(), 0); }
    fs::path overview_file() const { return today_dir() / "session_memory_s-1.jsonl"; }
};

TEST_F(LongMemoryRuns, AnOverviewIsStampedAndAppendedAsOneLineAfterTheNewestEarlierOnes) {
    write_memory_file(overview_file(), "{\"n\":\"A\"}\n{\"n\":\"B\"}\n{\"n\":\"C\"}\n");
    backend.script({http_test::sse({thought("```json\n{\"message_id\":\"old\", \"summary\": \"s\"}\n```"), done})});
    service->fetch_message_overview("m-1", plan_context(), {"h1", "h2"});
    ASSERT_TRUE(service->wait_idle(10s));

    auto lines = lines_of(read_memory_file(overview_file()));
    ASSERT_EQ(lines.size(), 4u);
    auto added = bj::parse(lines[3]).as_object();
    EXPECT_EQ(keys_of(added), (std::vector<std::string>{"message_id", "summary", "message_summary_time"}));
    EXPECT_EQ(added.at("message_id"), "m-1");
    const std::string stamp(added.at("message_summary_time").as_string());
    ASSERT_EQ(stamp.size(), 19u);
    EXPECT_EQ(stamp[4], '-');
    EXPECT_EQ(stamp[10], ' ');
    EXPECT_EQ(lines[3].find(" "), 68u) << "compact but for the time's own blank: " << lines[3];

    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto body = body_of(requests[0]);
    EXPECT_EQ(body.at("workflow_info").at("workflow_name"), "summarize_message");
    EXPECT_EQ(body.at("user_id"), "u-1");
    EXPECT_EQ(bj::parse(body.at("render_variables").as_string()),
              (bj::object{{"lastest_message_summaries", "{\"n\":\"C\"}\n{\"n\":\"B\"}\n{\"n\":\"A\"}"}}));
    EXPECT_EQ(body.at("extra_context").as_string(),
              R"({"history_id_list":["h1","h2"],"conversation_id":"s-1","session_id":"m-1"})");
}

TEST_F(LongMemoryRuns, AnswersThatCannotBeReadLeaveTheOverviewFileAsItWas) {
    struct Case {
        const char* name;
        std::vector<std::string> events;
        std::optional<std::string> appended;  // the new line, if any
        const char* logged;
    };
    const std::vector<Case> cases{
        {"empty answer", {done}, std::nullopt, "fetch_message_overview: failed to repair JSON: "},
        {"workflow error", {sse_event("error", R"({"message":"x","code":1})"), done}, std::nullopt,
         "[fetch_message_overview] fetch_long_memory failed: Workflow error"},
        {"array", {thought("[1, 2]"), done}, std::string("[1,2]"), "summary appended to jsonl"},
    };
    for (const auto& c : cases) {
        write_memory_file(overview_file(), "{\"n\":1}\n");
        backend.script({http_test::sse(c.events)});
        http_test::LogCapture log;
        service->fetch_message_overview("m-1", plan_context(), {});
        ASSERT_TRUE(service->wait_idle(10s));
        const std::string expected = "{\"n\":1}\n" + (c.appended ? *c.appended + "\n" : std::string());
        EXPECT_EQ(read_memory_file(overview_file()), expected) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name << ": " << log.joined();
    }
}

TEST_F(LongMemoryRuns, OperationsWithoutASessionAProjectOrHistoryStartNothing) {
    http_test::LogCapture log;
    service->fetch_message_overview("m", plan_context(""), {});
    service->fetch_message_overview("m", plan_context("s-1", ""), {});
    service->fetch_message_overview("m", plan_context("../s"), {});
    service->fetch_topics_memory("m", plan_context(""), {"h"}, false, "u");
    service->fetch_topics_memory("m", plan_context("s-1"), {}, false, "u");
    service->fetch_topics_memory("m", plan_context("s-1", ""), {"h"}, false, "u");
    ASSERT_TRUE(service->wait_idle(10s));
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_TRUE(log.contains("[fetch_message_overview] empty chat_session_id"));
    EXPECT_TRUE(log.contains("[fetch_topics_memory] empty chat_session_id, invocation_id="));
    EXPECT_TRUE(log.contains("[fetch_topics_memory] empty history_ids, session_id=s-1"));
    EXPECT_FALSE(fs::exists(root / "memory" / "projects"));
}

TEST_F(LongMemoryRuns, ANewMemoryAnswerReplacesTheProfileAndAppendsTheDaysTopic) {
    write_memory_file(root / "memory" / "user_profile.md", "old profile");
    write_memory_file(project() / "project_memory.md", "old project");
    backend.script({http_test::sse(
        {thought("new_memory```json\n{\"user_profile_changed\":true,\"user_profile\":\"P\",\"project_memory\":\"X\","
                 "\"conversation_topics\":\"t1\",\"extra\":1}\n```"),
         done})});
    auto context = plan_context();
    service->fetch_topics_memory("m-1", context, {"h1"}, true, "in-1");
    ASSERT_TRUE(service->wait_idle(10s));

    EXPECT_EQ(read_memory_file(root / "memory" / "user_profile.md"), "P");
    EXPECT_EQ(read_memory_file(project() / "project_memory.md"), "old project");  // its switch was not on
    auto topics = lines_of(read_memory_file(today_dir() / "topics.md"));
    ASSERT_EQ(topics.size(), 1u);
    EXPECT_TRUE(topics[0].starts_with("[session_id: s-1 | topic_summary_time: ")) << topics[0];
    EXPECT_TRUE(topics[0].ends_with("]t1")) << topics[0];

    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto body = body_of(requests[0]);
    EXPECT_EQ(body.at("workflow_info").at("workflow_name"), "extract_topics_and_update_memory");
    EXPECT_EQ(body.at("render_variables").as_string(),
              R"({"current_user_memory":"old profile","current_project_memory":"old project","lastest_message_summaries":""})");
    EXPECT_EQ(body.at("extra_context").as_string(),
              R"({"user_input":{"id":"in-1","messages":[]},"history_id_list":["h1"],"conversation_id":"s-1","force_update":true,"session_id":"m-1"})");
}

TEST_F(LongMemoryRuns, TopicAnswersOtherThanANewMemoryTouchNoFile) {
    struct Case {
        std::string output;
        const char* logged;
    };
    const std::vector<Case> cases{
        {" no_update \n", "fetch_topics_memory: no_update, skip writing"},
        {"No_update", "fetch_topics_memory: unexpected output format"},
        {"no_update.", "fetch_topics_memory: unexpected output format"},
        {"", "fetch_topics_memory: unexpected output format"},
        {"new_memory{\"user_profile_changed\":\"yes\"}", "fetch_topics_memory: failed to parse JSON payload: "},
    };
    for (const auto& c : cases) {
        std::vector<std::string> events;
        if (!c.output.empty()) events.push_back(thought(c.output));
        events.push_back(done);
        backend.script({http_test::sse(events)});
        http_test::LogCapture log;
        service->fetch_topics_memory("m", plan_context(), {"h"}, false, "u");
        ASSERT_TRUE(service->wait_idle(10s));
        EXPECT_TRUE(log.contains(c.logged)) << "output " << c.output << ": " << log.joined();
        EXPECT_FALSE(fs::exists(project())) << c.output;
        EXPECT_FALSE(fs::exists(root / "memory" / "user_profile.md")) << c.output;
    }
}

TEST(TopicsMemory, AnswerForms) {
    EXPECT_TRUE(std::holds_alternative<NoUpdate>(read_topics_answer("\t no_update\r\n")));
    auto update = read_topics_answer("  new_memory {\"a\":1}  ");
    ASSERT_TRUE(std::holds_alternative<NewMemory>(update));
    EXPECT_EQ(std::get<NewMemory>(update).rest, " {\"a\":1}");
    EXPECT_TRUE(std::holds_alternative<UnexpectedAnswer>(read_topics_answer("NO_UPDATE")));

    EXPECT_EQ(topic_entry("s", "2026-01-02 03:04:05", ""), "[session_id: s | topic_summary_time: 2026-01-02 03:04:05]");
    // A cut inside a two-byte character goes back to its start.
    const std::string text = std::string(199, 'a') + "\xc3\xa9" + std::string(99, 'b');
    EXPECT_EQ(cut_at_char_boundary(text, 200), std::string(199, 'a'));
    EXPECT_EQ(cut_at_char_boundary("short", 200), "short");
}

TEST(TopicsMemory, OverlappingAppendsNeverSplitAnEntryFromItsLineEnd) {
    std::string pattern = (fs::temp_directory_path() / "corvo-topics-XXXXXX").string();
    const fs::path dir = ::mkdtemp(pattern.data());
    const fs::path file = dir / "20260101" / "topics.md";
    constexpr int writers = 8, entries = 200;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&file, w] {
            for (int i = 0; i < entries; ++i)
                ASSERT_TRUE(append_topic_entry(file, topic_entry("s" + std::to_string(w), "t", std::string(300, 'x'))));
        });
    for (auto& t : threads) t.join();
    auto lines = lines_of(read_memory_file(file));
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(writers * entries));
    for (const auto& line : lines) {
        ASSERT_TRUE(line.starts_with("[session_id: s")) << line.substr(0, 40);
        ASSERT_TRUE(line.ends_with(std::string(300, 'x'))) << line.substr(0, 40);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(LongMemoryProjects, TheEnricherGetsTheProjectIdOfTheWorkspace) {
    PlanMemoryProjects projects;
    chat::AgentContext context;
    context.workspace_folders = std::vector<std::string>{"C:\\Users\\dev\\app", "/other"};
    EXPECT_EQ(projects.get_project_id_by_workspace_folder(context), std::optional<std::string>("-c-Users-dev-app"));
}

}  // namespace
}  // namespace corvo::plan::memory
