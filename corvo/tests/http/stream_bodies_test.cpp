// The request bodies of streamed endpoints: their exact JSON, and the two fields the stream sets.
#include "infrastructure/http/event_stream.hpp"
#include "infrastructure/http/stream_bodies.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace corvo::http;
namespace bj = boost::json;

// Compares serialized text rather than parsed values, so a changed key order or a key left out
// instead of written as null fails the test.
TEST(StreamBodies, WriteTheirKeysInOrderWithNullForAbsent) {
    struct Case {
        std::string name;
        // A function returning a JSON value lets request types with nothing in common share one
        // table.
        std::function<bj::value()> encode;
        std::string json;
    };
    const Case cases[] = {
        {"dsl logs", [] { return corvo::json::encode(GetDSLAgentLogsRequest{"t1", std::nullopt, std::nullopt}); },
         R"({"task_id":"t1","request_seq":null,"queue_id":null})"},
        {"resume without context",
         [] { return corvo::json::encode(ResumeAgentTaskRequest{"t1", "r1", std::nullopt, std::nullopt, 0, std::nullopt}); },
         R"({"task_id":"t1","agent_run_id":"r1","last_history_id":null,"extra_context":null,"request_seq":0,"queue_id":null})"},
        {"resume with an object",
         [] {
             // The context is a JSON value here and is nested as an object, with its own null
             // kept. 4294967295 is the largest 32-bit unsigned number and must not turn negative.
             return corvo::json::encode(ResumeAgentTaskRequest{"t1", "r1", "h9", bj::parse(R"({"a":[1,{"b":null}]})"),
                                                               4294967295u, "q"});
         },
         R"({"task_id":"t1","agent_run_id":"r1","last_history_id":"h9","extra_context":{"a":[1,{"b":null}]},"request_seq":4294967295,"queue_id":"q"})"},
        {"summary", [] { return corvo::json::encode(SummarizeRequest{"c", "t", "u", "r", "h", 2, "q2"}); },
         R"({"conversation_id":"c","task_id":"t","user_id":"u","agent_run_id":"r","history_id":"h","request_seq":2,"queue_id":"q2"})"},
        {"workflow start",
         [] {
             // Here `extra_context` is a string that happens to hold JSON, so it is written as a
             // quoted string with escaped quotes, unlike the object in the resume case.
             return corvo::json::encode(StartWorkflowRequest{"u", std::nullopt, "1.2.3", {"memory", "w1", "overview"},
                                                             "{\"x\":1}", std::nullopt, 1, std::nullopt});
         },
         R"({"user_id":"u","device_id":null,"ide_version":"1.2.3","workflow_info":{"workflow_name":"memory","workflow_id":"w1","node_name":"overview"},"extra_context":"{\"x\":1}","render_variables":null,"request_seq":1,"queue_id":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(bj::serialize(c.encode()), c.json) << c.name;
}

// One body is encoded once for each attempt. The second call passes no queue id and must give null
// again: "q7" from the first call may not stick to the body.
TEST(StreamBodies, TheStreamSetsSequenceAndQueueOnEachAttempt) {
    auto body = stream_body(SummarizeRequest{"c", "t", "u", "r", "h", std::nullopt, std::nullopt});
    EXPECT_EQ(bj::serialize(body.encode(3, std::string("q7"))),
              R"({"conversation_id":"c","task_id":"t","user_id":"u","agent_run_id":"r","history_id":"h","request_seq":3,"queue_id":"q7"})");
    EXPECT_EQ(bj::serialize(body.encode(4, std::nullopt)),
              R"({"conversation_id":"c","task_id":"t","user_id":"u","agent_run_id":"r","history_id":"h","request_seq":4,"queue_id":null})");
}
