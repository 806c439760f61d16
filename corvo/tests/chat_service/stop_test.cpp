// The stop of a chat over a real message store: the stop signal first, then the watch of the
// session's latest assistant message for a task that finished with products.
#include "../chat_message/fixture.hpp"

#include "domain/chat/chat_stop.hpp"

#include <numeric>

namespace chat_message_test {
namespace {

using corvo::chat::ChatRunStateMap;
using corvo::chat::MessageInfo;

// A finish entry, a plan item of another tool, or a text entry, as the task content stores them.
boost::json::object plan_entry(const std::string& tool, boost::json::value result) {
    return {{"id", "e1"},
            {"type", "plan_item"},
            {"plan_item",
             {{"id", "p1"},
              {"thought", ""},
              {"reasoning_content", ""},
              {"tool_call_info", {{"id", "c1"},
                                  {"name", tool},
                                  {"params", nullptr},
                                  {"result", std::move(result)},
                                  {"already_emitted_generating_event", false},
                                  {"already_emitted_run_event", false}}}}}};
}
boost::json::object finish_result(const std::string& status, bool with_products) {
    boost::json::object data{{"summary", "done"}};
    if (with_products) data["products"] = boost::json::object{{"previews", boost::json::array{}}};
    return {{"status", status}, {"error_message", ""}, {"data", std::move(data)}};
}

class StopChat : public ChatStoreSuite<StopChat> {
protected:
    ChatRunStateMap map;
    std::vector<std::chrono::milliseconds> waits;
    corvo::chat::StopSleep sleep = [this](std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
        waits.push_back(wait);
        co_return;
    };

    std::string session_with_task_entry(boost::json::value entry) {
        auto session = make_session();
        boost::json::array entries;
        if (!entry.is_null()) entries.push_back(std::move(entry));
        boost::json::object content{{"task_id", "t1"}, {"user_message_id", "u1"}, {"messages", std::move(entries)}};
        auto made = run(service->create_with_auto_index(session, TaskContent{"t1", std::move(content), ""},
                                                         ChatMessageRole::assistant, ChatMessageType::task,
                                                         std::string("u1"), std::nullopt, false, std::nullopt));
        EXPECT_TRUE(made);
        return session;
    }

    std::optional<MessageInfo> stop(std::optional<std::string> session, std::optional<std::string> message = {}) {
        return run(corvo::chat::stop_chat_run(map, *service, std::move(session), std::move(message), sleep));
    }
    std::chrono::milliseconds waited() {
        return std::accumulate(waits.begin(), waits.end(), std::chrono::milliseconds(0));
    }
};

TEST_F(StopChat, AFinishWithProductsIsReturnedAtTheFirstRead) {
    auto session = session_with_task_entry(plan_entry("finish", finish_result("success", true)));
    auto entry = stop(session);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->plan_item);
    EXPECT_EQ(entry->plan_item->tool_call_info.name, "finish");
    EXPECT_TRUE(waits.empty());
}

TEST_F(StopChat, WatchesFiftyTimesWhileTheTaskHasNotFinishedWithProducts) {
    for (auto entry : {plan_entry("read_file", nullptr), plan_entry("finish", finish_result("failed", true)),
                       plan_entry("finish", finish_result("success", false))}) {
        waits.clear();
        EXPECT_FALSE(stop(session_with_task_entry(entry)));
        EXPECT_EQ(waits.size(), 50u);
        EXPECT_EQ(waited(), std::chrono::milliseconds(4340));
    }
}

TEST_F(StopChat, GivesUpAtOnceWhenThereIsNothingToWatch) {
    const std::pair<std::string, std::string> cases[] = {
        {"text entry", session_with_task_entry(boost::json::object{{"id", "e"}, {"type", "summary"}})},
        {"no entries", session_with_task_entry(nullptr)},
        {"finish result unreadable", session_with_task_entry(plan_entry("finish", nullptr))},
        {"no assistant message", make_session()},
    };
    for (const auto& [name, session] : cases) {
        waits.clear();
        EXPECT_FALSE(stop(session)) << name;
        EXPECT_TRUE(waits.empty()) << name;
    }
}

TEST_F(StopChat, TheSignalGoesOutBeforeAnyRead) {
    auto claim = corvo::chat::claim_session(map, "s-running", "m1");
    ASSERT_TRUE(claim);
    EXPECT_FALSE(stop(std::string("s-running"), std::string("m1")));
    EXPECT_TRUE(claim->token().is_cancelled());

    // Without a session: every run is stopped and nothing is read.
    auto other = corvo::chat::claim_session(map, "s-other", "m2");
    ASSERT_TRUE(other);
    EXPECT_FALSE(stop(std::nullopt));
    EXPECT_TRUE(other->token().is_cancelled());
    EXPECT_TRUE(waits.empty());
}

}  // namespace
}  // namespace chat_message_test
