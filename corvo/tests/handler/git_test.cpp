/*
 * Sends git requests through the real router to a fake GitService and compares each reply text in
 * full. The fake plays a script of stream items into a queue and returns the reading end; the
 * handler turns the items into chat replies. The text and reasoning of the deltas add up, so a
 * progress reply carries everything so far, and the last reply is either the completed text or an
 * error. Bad requests must be refused before the service is started.
 */
#include "fixture.hpp"

#include "domain/git/git_service.hpp"

#include <gtest/gtest.h>

namespace corvo::handler {
namespace {

using testing::Captured;
using testing::CapturingSender;
using testing::make_request;
using testing::context_with;
using testing::route_texts;
using testing::run;

struct Started {
    std::string diff, language, message_id, model_name;
    std::optional<std::string> rules_content;
};

// Answers either with an error at the start or with a queue filled from the script. Both settings
// stay in place between calls, so a test resets them itself.
struct FakeGit final : git::GitService {
    std::optional<git::GitError> start_error;
    std::vector<git::GitStreamItem> script;
    std::vector<Started> started;
    boost::asio::awaitable<std::expected<git::GitStreamQueue::Receiver, git::GitError>> generate_commit_message(
        chat::AgentContext, std::string diff, std::string language, std::string message_id,
        std::string model_name, std::optional<std::string> rules_content) override {
        // Recorded before the error check, so starts that fail are counted as well.
        started.push_back({diff, language, message_id, model_name, rules_content});
        if (start_error) co_return std::unexpected(*start_error);
        auto ex = co_await boost::asio::this_coro::executor;
        auto [tx, rx] = git::GitStreamQueue::make(ex);
        // The whole script goes in before the receiver is handed out, so it has to fit in the
        // queue; nobody reads yet.
        for (const auto& e : script) (void)co_await tx.send(e);
        // The sender is destroyed when this coroutine ends, which closes the queue. A script
        // without a done event thus looks to the handler like a producer that stopped early.
        co_return std::move(rx);
    }
};

class GitHandler : public ::testing::Test {
protected:
    // Runs after the member initialisers, so the fake exists by the time it is registered.
    void SetUp() override { context = context_with<git::GitService>(service); }
    std::vector<std::string> call(std::string method, bj::value data) {
        return route_texts(make_request("git", std::move(method), std::move(data)), context);
    }
    std::shared_ptr<FakeGit> service = std::make_shared<FakeGit>();
    std::shared_ptr<const HandlerContext> context;
};

const bj::object request_data{{"diff", "+a"}, {"language", "en"}, {"message_id", "m1"}, {"model_name", "gpt"}};

// Content is inserted as raw JSON, so callers pass an object text. Progress and queue replies use
// the event name chat; the completed one passes done.
std::string chat(const std::string& status, const std::string& content, const std::string& event = "chat") {
    return R"({"message":"success","code":0,"data":{"event":")" + event +
           R"(","payload":{"role":"assistant","status":")" + status + R"(","content":)" + content + "}}}";
}
// Reasoning is raw JSON as well, so a real value must bring its own quotes, while the default
// gives a bare null.
std::string text(const std::string& response, const std::string& reasoning = "null") {
    return R"({"response":")" + response + R"(","reasoning_content":)" + reasoning + "}";
}
std::string git_error(std::int32_t code, const std::string& message) {
    return R"({"message":")" + message + R"(","code":)" + std::to_string(code) + R"(,"data":null})";
}

// Reasoning left out stays unset, which is different from an empty string: a reply shows null
// until the first piece arrives.
git::GitStreamItem delta(std::string t, std::optional<std::string> r = std::nullopt) {
    adapter::OutputEvent o;
    o.response = std::move(t);
    o.reasoning_content = std::move(r);
    return adapter::LLMStreamEvent(std::move(o));
}
git::GitStreamItem model_event(adapter::LLMStreamEvent e) { return e; }
adapter::ErrorEvent error_event(std::int32_t code, std::string message) {
    adapter::ErrorEvent e;
    e.code = code;
    e.message = std::move(message);
    return e;
}

// Each script is one complete stream, and the table covers the ways in which it can end. Whatever
// comes after the final reply must produce nothing.
TEST_F(GitHandler, StreamsTheWholeTextSoFarAndEndsWithExactlyOneFinalReply) {
    // The reply to a queue that closes without a done event or an error, with or without text
    // before it.
    const std::string ended = git_error(2000000, "commit message stream ended before it was done");
    // The item named late and the B after the error event follow the end of the stream and must be
    // ignored. In the second case token usage and queue continue give no reply, while queue begin
    // and end do without disturbing the text: T and U add up to TU, r1 and r2 to r1r2. The empty
    // delta still gives a reply because its reasoning grew.
    struct Case {
        std::string name;
        std::vector<git::GitStreamItem> script;
        std::vector<std::string> replies;
    } cases[] = {
        {"three deltas and a finish",
         {delta("A"), delta("B"), delta("C"), model_event(adapter::DoneEvent{"stop"}), delta("late")},
         {chat("in_progress", text("A")), chat("in_progress", text("AB")), chat("in_progress", text("ABC")),
          chat("completed", text("ABC"), "done")}},
        {"queue events, reasoning, and events of other kinds",
         {model_event(adapter::QueueBeginEvent{"q", 2, true, std::nullopt}), delta("T", "r1"),
          model_event(adapter::TokenUsageEvent{}), model_event(adapter::QueueContinueEvent{"q"}), delta("U"),
          model_event(adapter::QueueEndEvent{"q", 1, std::nullopt}), delta("", "r2"),
          model_event(adapter::DoneEvent{"stop"})},
         {chat("queuing", R"({"queue_id":"q","queue_type":2,"is_async":true})"),
          chat("in_progress", text("T", R"("r1")")), chat("in_progress", text("TU", R"("r1")")),
          chat("queuing", R"({"queue_id":"q","contact_type":1})"),
          chat("in_progress", text("TU", R"("r1r2")")), chat("completed", text("TU", R"("r1r2")"), "done")}},
        {"a model error event", {delta("A"), model_event(error_event(4077, "rate limited")), delta("B")},
         {chat("in_progress", text("A")), git_error(4077, "rate limited")}},
        {"a remote git error from the channel",
         {git::GitError::llm_remote(993, "stream timeout")}, {git_error(993, "stream timeout")}},
        {"a model git error from the channel",
         {delta("A"), git::GitError::of_model(model::ModelCallError::of(model::ModelCallError::Kind::system, "boom"))},
         {chat("in_progress", text("A")), git_error(2000000, "[Git] model error: system error: boom")}},
        {"the producer stops early", {delta("A")}, {chat("in_progress", text("A")), ended}},
        {"the producer stops at once", {}, {ended}},
    };
    for (auto& c : cases) {
        service->script = c.script;
        EXPECT_EQ(call("generate_commit_message", request_data), c.replies) << c.name;
    }
}

// Goes from errors at the start, through a request with rules, to requests that must be refused.
// The fake's error and its record are cleared in between so that the later counts start from zero.
TEST_F(GitHandler, StartFailuresValidationAndUnknownMethods) {
    // A remote error keeps its own code and bare message, whereas the system error below is
    // answered with 2000000 and the prefixed text.
    service->start_error = git::GitError::llm_remote(4011, "model refused");
    EXPECT_EQ(call("generate_commit_message", request_data), std::vector<std::string>{git_error(4011, "model refused")});
    service->start_error = git::GitError::system("prompt failed");
    EXPECT_EQ(call("generate_commit_message", request_data),
              std::vector<std::string>{git_error(2000000, "[Git] system error: prompt failed")});
    ASSERT_EQ(service->started.size(), 2u);
    EXPECT_EQ(service->started[0].diff, "+a");
    EXPECT_EQ(service->started[0].model_name, "gpt");
    // The body has no rules_content, so the service must see it unset and not empty.
    EXPECT_FALSE(service->started[0].rules_content);
    service->start_error.reset();
    service->started.clear();

    auto with_rules = request_data;
    with_rules["rules_content"] = "feat: ...";
    service->script = {model_event(adapter::DoneEvent{"stop"})};
    // The body is sent as JSON text this time. With no delta before the done event, the completed
    // reply holds an empty response and null reasoning.
    EXPECT_EQ(call("generate_commit_message", bj::value(json::to_text(with_rules))),
              std::vector<std::string>{chat("completed", text(""), "done")});
    ASSERT_EQ(service->started.size(), 1u);
    EXPECT_EQ(service->started[0].rules_content, "feat: ...");
    service->started.clear();

    auto without = [](const char* key) {
        auto o = request_data;
        o.erase(key);
        return o;
    };
    auto invalid = [](const std::string& m) { return git_error(1010001, "Validate data failed, invalid json: " + m); };
    // The body with only a numeric diff also lacks the other fields, but the wrong type is what
    // gets reported.
    struct Refusal {
        std::string method;
        bj::value data;
        std::string reply;
    } refusals[] = {
        {"generate_commit_message", without("diff"), invalid("missing field `diff`")},
        {"generate_commit_message", without("model_name"), invalid("missing field `model_name`")},
        {"generate_commit_message", bj::object{{"diff", 1}}, invalid("invalid type: integer `1`, expected a string")},
        {"generate_commit_message", "", git_error(1010001, "Validate data failed, data is empty")},
        {"generate_commit_messages", request_data, git_error(1010003, "unknown method generate_commit_messages")},
        {"commit", nullptr, git_error(1010003, "unknown method commit")},
    };
    // Data is moved out of the table, as each row is used once; the reply is still intact for the
    // failure message.
    for (auto& c : refusals) EXPECT_EQ(call(c.method, std::move(c.data)), std::vector<std::string>{c.reply}) << c.reply;
    // The record was cleared before the table ran, so a single refused request that reached the
    // service would show here.
    EXPECT_TRUE(service->started.empty());
}

}  // namespace
}  // namespace corvo::handler
