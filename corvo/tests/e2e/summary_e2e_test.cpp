// The "summary" service through corvo-host.
#include "handler_calls.hpp"

namespace corvo::e2e {
namespace {

TEST(SummaryE2E, ServedOncePerProjectPerMinute) {
    IpcHost host;
    json::object data{{"project_id", "e2e-project"}, {"limit", 5}};
    int id = 0;
    EXPECT_EQ(reply_of(host, ++id, user_request("summary", "get_recent_summary", json::value(json::serialize(data)))),
              R"({"message":"success","code":0,"data":{"summaries":[],"project_id":"e2e-project"}})");
    EXPECT_EQ(reply_of(host, ++id, user_request("summary", "get_recent_summary", data)),
              R"({"message":"Request too frequent, please try again after 60 seconds","code":1010004,"data":null})");
    EXPECT_EQ(reply_of(host, ++id, user_request("summary", "get_recent_summary", json::object{{"project_id", "x"}})),
              R"({"message":"Validate data failed, invalid json: missing field `limit`","code":1010001,"data":null})");
    EXPECT_EQ(reply_of(host, ++id, user_request("summary", "get_summary", nullptr)),
              R"({"message":"unknown method get_summary","code":1010003,"data":null})");
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
