// The agent server's streamed calls against the mock back end (bodies, headers, decoded events),
// the DSL log stream, and the server history record's JSON form.

#include "../http/agent_server_client.hpp"
#include "../http/mock_backend.hpp"
#include "../http/support.hpp"

#include "domain/adapter/cloud_agent.hpp"
#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/records/adapter/server_history.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo::adapter {
namespace {

namespace bj = boost::json;
using http_test::agent_client;
using http_test::MockBackend;
using http_test::sse_event;
using http_test::Step;
using namespace std::chrono_literals;

// The items of a stream: the event's variant index, or "failure".
std::vector<std::string> drain(LLMEventSource& stream) {
    // Each item is an optional around a result. An empty optional ends the stream, while an error
    // inside it is noted as "failure" and the loop reads on, so the stream itself has to end after
    // a failure.
    std::vector<std::string> kinds;
    for (;;) {
        auto item = http_test::run(stream.next());
        if (!item) break;
        kinds.push_back(*item ? std::to_string((*item)->index()) : "failure");
    }
    return kinds;
}

// The request sets only its two ids, which shows what the body does with members left unset.
TEST(CloudAgent, ResumeWritesEveryKeyAndSendsTheTunnelAndDslHeaders) {
    MockBackend backend;
    backend.script({http_test::sse({sse_event("output", R"({"response":"hi"})"),
                                    sse_event("done", R"({"finish_reason":"stop"})")})});
    ResumeAgentTaskRequest request;
    request.task_id = "t1";
    request.agent_run_id = "r1";
    auto stream = resume_agent_task(agent_client(backend.url()), request, std::string("tun-1"), std::nullopt, true);
    auto kinds = drain(*stream);
    // The expected indexes are taken from default-made events, so reordering the event variant
    // doesn't break the test.
    EXPECT_EQ(kinds, (std::vector<std::string>{std::to_string(LLMStreamEvent(OutputEvent{}).index()),
                                               std::to_string(LLMStreamEvent(DoneEvent{}).index())}));
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/agent/v3/resume_agent_task");
    auto body = bj::parse(requests[0].body).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : body) keys.emplace_back(kv.key());
    // A boost::json object keeps its keys in the order they were parsed, so this compares the
    // order on the wire as well as the set of keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "agent_run_id", "last_history_id", "extra_context",
                                              "request_seq", "queue_id"}));
    // Unset members are written as null and not left out.
    EXPECT_TRUE(body["last_history_id"].is_null());
    EXPECT_TRUE(body["extra_context"].is_null());
    // The tunnel id travels in the header alone and must not leak into the body.
    EXPECT_EQ(requests[0].body.find("tun-1"), std::string::npos);
    EXPECT_EQ(requests[0].header("X-Tunnel-ID"), std::optional<std::string>("tun-1"));
    EXPECT_EQ(requests[0].header("x-ide-dsl"), std::optional<std::string>("1"));
}

// One commit is sent three times with different tunnel and DSL arguments. The body checks are the
// same each time; only the headers may change.
TEST(CloudAgent, CommitBodiesAndHeaderRules) {
    MockBackend backend;
    backend.script({http_test::sse({sse_event("done", R"({"finish_reason":"stop"})")})});
    CommitToolcallResultRequest commit;
    commit.conversation_id = "c1";
    commit.task_id = "t1";
    commit.user_id = "u1";
    plan::ToolCallResultToCommit result;
    result.agent_run_id = "r1";
    result.toolcall_id = "call-1";
    result.toolcall_name = "read_file";
    result.toolcall_resp = "ok";
    result.toolcall_status = "success";
    result.is_truncated = false;
    commit.toolcall_results.push_back(result);
    // The first copy is already in the list, so the two results differ only in their images. The
    // second image's sizes show that the numbers are signed and wider than 32 bits: 5000000000 and
    // -1 both reach the wire unchanged.
    result.images = std::vector<plan::LLMRawMessageImageUrl>{
        {"https://i/1.png", std::nullopt, std::nullopt},
        {"https://i/2.png", "high", plan::LLMRawMessageImageSize{5000000000, -1}}};
    commit.toolcall_results.push_back(result);
    plan::ExtraContext extra;
    extra.todo_list = std::vector<chat::TodoItem>{};
    commit.extra_context = extra;

    struct Case {
        std::optional<std::string> tunnel;
        bool dsl;
        std::optional<std::string> tunnel_header;
        std::optional<std::string> dsl_header;
    };
    // A tunnel id with a newline can't be a header value. The second row shows that the header is
    // then left out while the call still goes through.
    std::vector<Case> cases = {{std::nullopt, false, std::nullopt, std::nullopt},
                               {std::string("bad\nid"), false, std::nullopt, std::nullopt},
                               {std::string("tun-2"), true, std::string("tun-2"), std::string("1")}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto stream = commit_toolcall_result(agent_client(backend.url()), commit, cases[i].tunnel, std::nullopt,
                                             cases[i].dsl);
        EXPECT_EQ(drain(*stream).size(), 1u);
        auto requests = backend.requests();
        // The mock back end keeps the requests of earlier cases, so the count is i + 1 and the
        // last one belongs to this case.
        ASSERT_EQ(requests.size(), i + 1);
        const auto& r = requests.back();
        EXPECT_EQ(r.target, "/api/agent/v3/commit_toolcall_result");
        EXPECT_EQ(r.header("X-Tunnel-ID"), cases[i].tunnel_header) << i;
        EXPECT_EQ(r.header("x-ide-dsl"), cases[i].dsl_header) << i;
        auto body = bj::parse(r.body).as_object();
        EXPECT_EQ(json::to_text(body["extra_context"]), R"({"todo_list":[]})");
        const auto& results = body["toolcall_results"].as_array();
        // Absent images leave no key in a tool result, unlike queue_id further down, which is
        // written as null.
        EXPECT_FALSE(results[0].as_object().contains("images"));
        // The same goes inside an image: the first has neither detail nor size, and only its url
        // is written.
        EXPECT_EQ(json::to_text(results[1].as_object().at("images")),
                  R"([{"url":"https://i/1.png"},{"url":"https://i/2.png","detail":"high",)"
                  R"("size":{"width":5000000000,"height":-1}}])");
        EXPECT_TRUE(body.contains("request_seq"));
        EXPECT_TRUE(body["queue_id"].is_null());
    }
}

// The call hands back a stream even when nothing can be reached; the failure arrives as an item of
// it. Only the last item is checked, so others may come before it.
TEST(CloudAgent, AnUnreachableServerIsAFailureItem) {
    auto stream = resume_agent_task(agent_client(http_test::dead_url()), ResumeAgentTaskRequest{}, std::nullopt,
                                    std::nullopt, false);
    auto kinds = drain(*stream);
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), "failure");
}

// interrupt gives the caller no result to look at, so a failure shows only in the log.
TEST(CloudAgent, InterruptLogsOnlyItsFailure) {
    MockBackend backend;
    Step answer;
    answer.headers.emplace_back("Content-Type", "application/json");
    answer.chunks.push_back({0ms, "{}"});
    Step refused;
    refused.status = 500;
    refused.chunks.push_back({0ms, R"({"code":1,"message":"no"})"});
    // The steps are used up in order: the first interrupt gets the "{}" answer, the second the
    // status 500.
    backend.script({answer, refused});
    http_test::LogCapture logs;
    http_test::run(interrupt(agent_client(backend.url()), "t9", true));
    // This check has to stay between the two calls, because the capture still holds earlier text
    // when the second call adds its failure line.
    EXPECT_EQ(logs.text().find("Failed to perform interrupt request: "), std::string::npos);
    http_test::run(interrupt(agent_client(backend.url()), "t9", false));
    EXPECT_NE(logs.text().find("Failed to perform interrupt request: "), std::string::npos);
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/agent/v3/interrupt");
    EXPECT_EQ(requests[0].body, R"({"task_id":"t9"})");
    EXPECT_EQ(requests[0].header("x-ide-dsl"), std::optional<std::string>("1"));
    // The last argument of interrupt decides on the DSL header: true sent "1" above, false sends
    // no header at all.
    EXPECT_EQ(requests[1].header("x-ide-dsl"), std::nullopt);
}

// A log event that can't be decoded isn't dropped. It comes back as an unknown event with its name
// and data untouched, and a warning says why.
TEST(DslLogStream, DecodesLogEventsAndPassesOthersOn) {
    const std::string full =
        R"({"agent_name":"a","timestamp_ms":17,"level":"info","message":"m","source":"s","extra":[1]})";
    struct Case {
        std::string event;
        std::string data;
        // True when the event must decode to a log line; otherwise it must come back as an unknown
        // event.
        bool log;
        // A piece of the expected warning. Rows that decode are checked for an empty log instead.
        std::string warning;
    };
    std::vector<Case> cases = {
        {"log", full, true, ""},
        {"log", R"({"agent_name":"a","timestamp_ms":17,"level":"info","message":"m"})", false,
         "Failed to parse log event: missing field `source`"},
        {"log", "not json", false, "Failed to parse log event: "},
        {"log", R"({"agent_name":"a","agent_name":"b","timestamp_ms":1,"level":"l","message":"m","source":"s"})",
         false, "Failed to parse log event: duplicate field `agent_name`"},
        {"status", "{}", false, "Unknown event: status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event + " " + c.data);
        http_test::LogCapture logs;
        // The event's name picks the route: "log" is decoded, while "status" is passed on without
        // a look at its data.
        auto item = decode_dsl_log_event(http::SseEvent{c.event, c.data, "", std::nullopt});
        if (c.log) {
            ASSERT_TRUE(std::holds_alternative<DslLogLine>(item));
            EXPECT_EQ(std::get<DslLogLine>(item).log.timestamp_ms, 17u);
            EXPECT_EQ(logs.text(), "");
        } else {
            ASSERT_TRUE(std::holds_alternative<DslUnknownEvent>(item));
            EXPECT_EQ(std::get<DslUnknownEvent>(item).event, c.event);
            EXPECT_EQ(std::get<DslUnknownEvent>(item).data, c.data);
            EXPECT_NE(logs.text().find(c.warning), std::string::npos) << logs.text();
        }
    }
}

// ---- server history ----

const std::string required_keys =
    R"("history_id":"h","conversation_id":"c","task_id":"t","messages":"[]","token_usage":-5,"created_at":1,)"
    R"("updated_at":2,"source":"s","agent_type":"chat_v3","item_token_usage":3,"history_source":"hs",)"
    R"("summarized_above":true)";

// The unknown key, the null session_id and the empty client_history_id are all accepted on reading
// and gone after writing, so just the required keys come out, in the record's own order.
TEST(ServerHistoryRecord, RequiredKeysOnlyRoundTripInTableOrder) {
    auto read = json::from_text<ServerHistory>("{" + required_keys + R"(,"unknown":{"x":[1,2]},"session_id":null,)"
                                               R"("client_history_id":""})");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->session_id, std::nullopt);
    // This member is a plain string and not an optional: being empty is what keeps it out of the
    // written record.
    EXPECT_EQ(read->client_history_id, "");
    EXPECT_EQ(read->token_usage, -5);
    EXPECT_EQ(json::to_text(json::encode(*read)),
              R"({"history_id":"h","conversation_id":"c","task_id":"t","messages":"[]","token_usage":-5,)"
              R"("created_at":1,"updated_at":2,"source":"s","agent_type":"chat_v3","item_token_usage":3,)"
              R"("history_source":"hs","summarized_above":true})");
}

// Presence decides, not the value: is_deleted is false here and is written all the same.
TEST(ServerHistoryRecord, OptionalMembersAndClientIdWrittenOnlyWhenPresent) {
    auto read = json::from_text<ServerHistory>("{" + required_keys +
                                               R"(,"is_deleted":false,"client_history_id":"cl","update_history_id":"u",)"
                                               R"("expired_at":9})");
    ASSERT_TRUE(read) << read.error().message;
    const std::string text = json::to_text(json::encode(*read));
    EXPECT_NE(text.find(R"("is_deleted":false)"), std::string::npos);
    // expired_at came last in the text that was read but is written before history_source, because
    // the record's order and not the input's is used.
    EXPECT_NE(text.find(R"("expired_at":9,"history_source")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("client_history_id":"cl","update_history_id":"u"})"), std::string::npos) << text;
    auto again = json::from_text<ServerHistory>(text);
    ASSERT_TRUE(again);
    // Writing and reading again gives an equal record, so no member that was set gets lost.
    EXPECT_EQ(*again, *read);
}

// The texts also show which error wins when a record has several.
TEST(ServerHistoryRecord, ReadErrorsNameTheKey) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Cuts from the comma before summarized_above to the end. That only works while it is the last
    // of the required keys; a key added after it would be cut off too.
    std::string without_summarized = required_keys.substr(0, required_keys.find(R"(,"summarized_above")"));
    // Values are decoded as they are met and missing keys are looked for last, so a lone
    // token_usage of 1.5 fails on its type and not on the missing history_id. A repeated key is
    // refused before its value is looked at: the second token_usage is also 1.5 but is reported as
    // a duplicate. 9223372036854775808 is one more than a signed 64-bit number can hold, which
    // gives "invalid value".
    std::vector<Case> cases = {
        {"{" + without_summarized + "}", "missing field `summarized_above`"},
        {R"({"conversation_id":"c"})", "missing field `history_id`"},
        {"{" + required_keys + R"(,"token_usage":1.5})", "duplicate field `token_usage`"},
        {R"({"token_usage":1.5})", "invalid type"},
        {R"({"token_usage":9223372036854775808})", "invalid value"},
    };
    for (const auto& c : cases) {
        auto read = json::from_text<ServerHistory>(c.text);
        ASSERT_FALSE(read) << c.text;
        // The expected text may stand anywhere in the message.
        EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
    }
}

}  // namespace
}  // namespace corvo::adapter
