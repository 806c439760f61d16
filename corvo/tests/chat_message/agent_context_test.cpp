// Reading the stored agent context: required keys, optional keys, types.
#include "domain/records/chat/agent_context.hpp"

#include <gtest/gtest.h>

namespace corvo::chat {
namespace {

// The required user object is kept as a bare key and value, so that each text below can wrap it in
// its own object.
const std::string user_info = R"("user_info":{"name":"n","token":"t","region":"r","user_id":"u","scope":"s"})";

// Splices `extra` in before the closing brace. A non-empty `extra` must bring its own leading
// comma: `,"version_code":-1` ends the text as `"ide","version_code":-1}`.
std::string with(const std::string& extra) {
    return "{" + user_info + R"(,"connect_session_id":"c","kv_store":{},"request_client_type":"ide")" + extra + "}";
}

TEST(AgentContextReader, AcceptsTheLeastObjectAndReadsOptionalKeys) {
    auto least = json::from_text<AgentContext>(with(""));
    ASSERT_TRUE(least) << least.error().message;
    EXPECT_FALSE(least->language);
    EXPECT_FALSE(least->evaluation_traffic_control);

    // 18446744073709551615 is 2^64 - 1, so a reader going through a signed integer or a double
    // would lose it. The unknown key is skipped with its nested value, null for an optional key
    // reads as absent, and an empty object reads as present with its own fields absent.
    auto full = json::from_text<AgentContext>(
        with(R"(,"agent_task_service_strategy":"local","version_code":18446744073709551615,"unknown_key":[1,{"x":null}],)"
             R"("evaluation_traffic_control":{},"agent_run_id":null)"));
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->agent_task_service_strategy, AgentTaskServiceStrategy::local);
    EXPECT_EQ(full->version_code, 18446744073709551615ull);
    ASSERT_TRUE(full->evaluation_traffic_control);
    EXPECT_FALSE(full->evaluation_traffic_control->ab_force_vids);
    EXPECT_FALSE(full->agent_run_id);

    auto lite = json::from_text<AgentContext>(
        "{" + user_info + R"(,"connect_session_id":"c","kv_store":{"a":"b"},"request_client_type":"lite"})");
    ASSERT_TRUE(lite);
    EXPECT_EQ(lite->request_client_type, RequestClientType::lite);
    EXPECT_EQ(lite->kv_store->values.at("a"), boost::json::value("b"));
}

TEST(AgentContextReader, RejectsMissingOrMistypedValues) {
    // Each text breaks one rule: a required key left out or null, a value of the wrong type or
    // range, an unknown client type, or a repeated key, which is refused rather than letting the
    // last one win.
    struct Case {
        std::string text;
        std::string fragment;
    } cases[] = {
        {"{" + user_info + R"(,"connect_session_id":"c","request_client_type":"ide"})", "missing field `kv_store`"},
        {"{" + user_info + R"(,"connect_session_id":"c","kv_store":null,"request_client_type":"ide"})", "kv_store"},
        {"{" + user_info + R"(,"connect_session_id":"c","kv_store":{"a":1},"request_client_type":"ide"})", "kv_store"},
        {"{" + user_info + R"(,"connect_session_id":"c","kv_store":{},"request_client_type":"desktop"})", "desktop"},
        {with(R"(,"version_code":-1)"), "version_code"},
        {with(R"(,"version_code":1.5)"), "version_code"},
        {with(R"(,"is_vond_mode":"true")"), "is_vond_mode"},
        {with(R"(,"language":"a","language":"b")"), "duplicate field `language`"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<AgentContext>(c.text);
        ASSERT_FALSE(r) << c.text;
        // The offending key may be named by the message or by the path, so either place counts.
        bool named = r.error().message.find(c.fragment) != std::string::npos ||
                     r.error().path.find(c.fragment) != std::string::npos;
        EXPECT_TRUE(named) << r.error().message << " / " << r.error().path;
    }
}

}  // namespace
}  // namespace corvo::chat
