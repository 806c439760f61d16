#include "fixture.hpp"

#include "domain/summary/summary_service.hpp"
#include "infrastructure/common/rate_limiter.hpp"

#include <gtest/gtest.h>

namespace corvo::handler {
namespace {

using testing::Captured;
using testing::CapturingSender;
using testing::make_request;
using testing::run;
using namespace std::chrono_literals;

struct FakeSummaries final : summary::SummaryService {
    std::vector<std::pair<std::string, std::uint64_t>> asked;
    std::map<std::string, std::vector<summary::SummaryEntity>> stored;
    bool fail = false;
    boost::asio::awaitable<summary::SummaryResult> get_recent_summary(std::string project_id,
                                                                      std::uint64_t limit) override {
        asked.emplace_back(project_id, limit);
        if (fail) co_return std::unexpected(ServiceError{ServiceError::Kind::database, "disk I/O error", "", "", 5000});
        co_return stored[project_id];
    }
};

struct FakeClock {
    std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};
};

class SummaryHandler : public ::testing::Test {
protected:
    void SetUp() override {
        auto m = framework::TypeRegistry::child_of(default_service_module());
        m->set_global<std::shared_ptr<summary::SummaryService>>(service);
        m->set_global<std::shared_ptr<common::RateLimiter>>(limiter);
        context = std::make_shared<HandlerContext>(HandlerContext{m});
    }
    std::string call(std::string method, bj::value data) {
        auto captured = std::make_shared<Captured>();
        run(route(make_request("summary", std::move(method), std::move(data)),
                  std::make_unique<CapturingSender>(captured), {}, context));
        auto texts = captured->texts();
        return texts.size() == 1 ? texts[0] : "replies: " + std::to_string(texts.size());
    }
    std::string get(std::string project, std::uint64_t limit = 5) {
        return call("get_recent_summary", bj::object{{"project_id", project}, {"limit", limit}});
    }

    std::shared_ptr<FakeSummaries> service = std::make_shared<FakeSummaries>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<common::RateLimiter> limiter =
        std::make_shared<common::RateLimiter>(60s, 86400s, [c = clock] { return c->now; });
    std::shared_ptr<const HandlerContext> context;
};

constexpr const char* too_frequent =
    R"({"message":"Request too frequent, please try again after 60 seconds","code":1010004,"data":null})";

TEST_F(SummaryHandler, RepliesValidationAndUnknownMethods) {
    service->stored["p1"] = {{"s1", "m1", "first", 20}, {"s2", "m2", std::nullopt, 10}};
    auto invalid = [](const std::string& m) {
        return R"({"message":"Validate data failed, invalid json: )" + m + R"(","code":1010001,"data":null})";
    };
    struct Case {
        std::string method;
        bj::value data;
        std::string reply;
    } cases[] = {
        {"get_recent_summary", bj::object{{"project_id", "p1"}, {"limit", 2}},
         R"({"message":"success","code":0,"data":{"summaries":[{"session_id":"s1","message_id":"m1","summary":"first","updated_at":20},{"session_id":"s2","message_id":"m2","summary":null,"updated_at":10}],"project_id":"p1"}})"},
        {"get_recent_summary", R"({"project_id":"empty","limit":3})",
         R"({"message":"success","code":0,"data":{"summaries":[],"project_id":"empty"}})"},
        {"get_recent_summary", "", R"({"message":"Validate data failed, data is empty","code":1010001,"data":null})"},
        {"get_recent_summary", bj::object{{"project_id", "v"}}, invalid("missing field `limit`")},
        {"get_recent_summary", bj::object{{"project_id", "v"}, {"limit", -1}},
         invalid("invalid value: integer `-1`, expected u64")},
        {"get_recent_summary", bj::object{{"project_id", "v"}, {"limit", 2.5}},
         invalid("invalid type: floating point `2.5`, expected u64")},
        {"get_recent_summary", bj::object{{"project_id", "v"}, {"limit", "5"}},
         invalid(R"(invalid type: string \"5\", expected u64)")},
        {"get_recent_summaryx", bj::object{{"project_id", "v"}, {"limit", 1}},
         R"({"message":"unknown method get_recent_summaryx","code":1010003,"data":null})"},
        {"Get_recent_summary", nullptr,
         R"({"message":"unknown method Get_recent_summary","code":1010003,"data":null})"},
    };
    for (auto& c : cases) EXPECT_EQ(call(c.method, std::move(c.data)), c.reply) << c.method << " " << c.reply;
    // only the two served requests reached the service and the limiter
    EXPECT_EQ(service->asked, (std::vector<std::pair<std::string, std::uint64_t>>{{"p1", 2}, {"empty", 3}}));
    EXPECT_EQ(limiter->size(), 2u);
    EXPECT_NE(get("v").find(R"("code":0)"), std::string::npos);
}

TEST_F(SummaryHandler, OneRequestPerProjectPerMinute) {
    const std::string served = R"({"message":"success","code":0,"data":{"summaries":[],"project_id":"p"}})";
    EXPECT_EQ(get("p"), served);
    clock->now += 30s;
    EXPECT_EQ(get("p"), too_frequent);
    EXPECT_NE(get("q").find(R"("code":0)"), std::string::npos);
    EXPECT_NE(get("P").find(R"("code":0)"), std::string::npos);  // keys compare with case
    clock->now += 30s;  // 60 s after the first allowed one; the denied one did not move the window
    EXPECT_EQ(get("p"), served);
    clock->now += 59s;
    EXPECT_EQ(get("p"), too_frequent);
    EXPECT_EQ(service->asked.size(), 4u);

    // a failed service call still counts
    service->fail = true;
    EXPECT_EQ(get("f"),
              R"({"message":"Failed to get summary: Database error: disk I/O error","code":1000000,"data":null})");
    service->fail = false;
    clock->now += 1s;
    EXPECT_EQ(get("f"), too_frequent);
}

TEST(RateLimiter, SweepsEntriesOlderThanTheExpiry) {
    auto now = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::seconds(1'000'000));
    common::RateLimiter limiter(60s, 86400s, [now] { return *now; });
    EXPECT_TRUE(limiter.check("old"));
    *now += 1s;
    EXPECT_TRUE(limiter.check("edge"));
    *now += 86400s;  // "old" is a day and a second old, "edge" exactly a day
    EXPECT_TRUE(limiter.check("other"));
    EXPECT_EQ(limiter.size(), 2u);
    EXPECT_FALSE(limiter.check("other"));
    // the clock set back: nothing is swept, and a key whose time lies ahead is allowed
    *now -= 100000s;
    EXPECT_TRUE(limiter.check("other"));
    EXPECT_EQ(limiter.size(), 2u);
}

TEST(RateLimiter, OfManyConcurrentRequestsForOneKeyExactlyOneIsAllowed) {
    common::RateLimiter limiter(60s, 86400s);
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) threads.emplace_back([&] { allowed += limiter.check("k") ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(allowed, 1);
}

}  // namespace
}  // namespace corvo::handler
