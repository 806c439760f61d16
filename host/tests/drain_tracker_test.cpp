#include "drain_tracker.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using corvo::host::DrainTracker;

struct DrainCase {
    const char* name;
    std::vector<std::string> sent;
    std::vector<std::string> received;
    bool drained;
};

void PrintTo(const DrainCase& c, std::ostream* out) { *out << c.name; }

class DrainTrackerCases : public testing::TestWithParam<DrainCase> {};

TEST_P(DrainTrackerCases, OwesExactlyWhatIsUnanswered) {
    const auto& c = GetParam();
    DrainTracker tracker;
    for (const auto& text : c.sent) tracker.on_sent(boost::json::parse(text));
    for (const auto& text : c.received) tracker.on_received(boost::json::parse(text));
    EXPECT_EQ(tracker.wait_drained(std::chrono::milliseconds(0)), c.drained);
}

const std::string request1 = R"({"jsonrpc":"2.0","id":1,"method":"request","params":{}})";
const std::string result1 = R"({"jsonrpc":"2.0","id":1,"result":{}})";
const std::string stream_result1 = R"({"jsonrpc":"2.0","id":1,"result":{"streamId":"s7"}})";
const std::string chunk_s7 = R"({"jsonrpc":"2.0","method":"rpc.stream.s7","params":{"data":1},"meta":{"stream":true,"streamId":"s7","chunkIndex":0}})";
const std::string done_s7 = R"({"jsonrpc":"2.0","method":"rpc.stream.s7","params":{"data":null},"meta":{"stream":true,"streamId":"s7","chunkIndex":1,"done":true}})";

INSTANTIATE_TEST_SUITE_P(
    Cases, DrainTrackerCases,
    testing::Values(
        DrainCase{"answered", {request1}, {result1}, true},
        DrainCase{"unanswered", {request1}, {}, false},
        DrainCase{"error_answers_too", {request1}, {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"x"}})"}, true},
        DrainCase{"id_type_matters", {request1}, {R"({"jsonrpc":"2.0","id":"1","result":{}})"}, false},
        DrainCase{"notification_owes_nothing", {R"({"jsonrpc":"2.0","method":"request","params":{}})"}, {}, true},
        DrainCase{"library_request_with_same_id_is_no_answer", {request1}, {R"({"jsonrpc":"2.0","id":1,"method":"execute_command","params":[]})"}, false},
        DrainCase{"open_stream", {request1}, {stream_result1, chunk_s7}, false},
        DrainCase{"ended_stream", {request1}, {stream_result1, chunk_s7, done_s7}, true},
        DrainCase{"end_before_open", {request1}, {done_s7, stream_result1}, true},
        DrainCase{"other_stream_ended", {request1}, {stream_result1, R"({"method":"rpc.stream.s8","meta":{"done":true}})"}, false},
        DrainCase{"repeated_id_is_owed_twice", {request1, request1}, {result1}, false},
        DrainCase{"repeated_id_answered_twice", {request1, request1}, {result1, result1}, true},
        // the library answers an id it cannot echo (not a string, integer or null) with a null id
        DrainCase{"unechoable_id_is_answered_as_null", {R"({"jsonrpc":"2.0","id":1.5,"method":"request"})"},
                  {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"}, true},
        // and takes a message without a method name for a response to one of its own calls
        DrainCase{"method_that_is_no_name_owes_nothing", {R"({"jsonrpc":"2.0","id":1,"method":7})"}, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DrainTracker, WaitReturnsWhenTheLastAnswerArrives) {
    DrainTracker tracker;
    tracker.on_sent(boost::json::parse(request1));
    std::thread answer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        tracker.on_received(boost::json::parse(result1));
    });
    EXPECT_TRUE(tracker.wait_drained(std::chrono::seconds(5)));
    answer.join();
    EXPECT_TRUE(tracker.pending_ids().empty());
}

}  // namespace
