// The head of a call read from a message without building it, and the answer to a message over
// the size bound.
#include "zuka/ipc/jsonrpc.hpp"
#include "zuka/ipc/server_core.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace {

namespace bj = boost::json;

std::string id_text(const zuka::ipc::CallHead& head) {
    return head.id ? corvo::json::to_text(*head.id) : "none";
}

TEST(CallHead, ReadsTheTopLevelIdAndMethodOnly) {
    const std::string long_text(200000, 'x');
    struct Case {
        std::string text;
        std::string id;
        bool has_method;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"method":"request","params":[1]})", "7", true},
        {R"({"id":"a\"b","method":"m"})", R"("a\"b")", true},
        {R"({"id":-3,"result":{"id":9,"method":"x"}})", "-3", false},
        {R"({"id":null,"method":"m"})", "null", true},
        {R"({"id":18446744073709551615,"method":"m"})", "18446744073709551615", true},
        // the id after a long member, and a method that is not a text
        {R"({"params":")" + long_text + R"(","method":1,"id":"late"})", R"("late")", false},
        // ids of other types are no ids; nested members are never taken
        {R"({"id":1.5,"method":"m"})", "none", true},
        {R"({"id":{"id":1},"method":"m"})", "none", true},
        {R"({"params":{"id":1,"method":"m"}})", "none", false},
        {R"([{"id":1,"method":"m"}])", "none", false},
        // a repeated member: the last one counts
        {R"({"id":1,"id":2,"method":"m"})", "2", true},
        // what comes before a fault is kept
        {R"({"id":5,"method":"m","params":[1,2)", "5", true},
        {R"({"method":"m","params":"\uD800 broken "id":4})", "none", true},
        {"not json", "none", false},
        {"", "none", false},
        // keys that only start like the members
        {R"({"idx":1,"methods":"m","i":2})", "none", false},
        {R"({"\u0069d":8,"method":"m"})", "8", true},
    };
    for (const auto& c : cases) {
        auto head = zuka::ipc::read_call_head(c.text);
        EXPECT_EQ(id_text(head), c.id) << c.text.substr(0, 80);
        EXPECT_EQ(head.has_method, c.has_method) << c.text.substr(0, 80);
    }
}

TEST(CallHead, DeepNestingStopsTheReadNotTheProcess) {
    std::string deep = R"({"id":3,"params":)" + std::string(1000000, '[');
    auto head = zuka::ipc::read_call_head(deep);
    EXPECT_EQ(id_text(head), "3");
}

TEST(OversizedRequest, AnswersInTheErrorFormOfACall) {
    EXPECT_EQ(zuka::rpc::oversized_request_response(bj::value(7), 67108864),
              R"({"jsonrpc":"2.0","id":7,"error":{"code":-32007,"message":"Request is too big",)"
              R"("data":"Exceeded max limit of 67108864"}})");
    EXPECT_EQ(zuka::rpc::oversized_request_response(nullptr, 10),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32007,"message":"Request is too big",)"
              R"("data":"Exceeded max limit of 10"}})");
}

}  // namespace
