/*
 * Tests the IDE handler from its parts up to its routed methods. The network tests feed probe
 * results to network_response, then run probe_once and measure_network with the clock, the limit
 * and the ping replaced through NetworkProbeDeps. The range tests parse short sources and compare
 * kinds, names and offsets. The last group sends requests through the router with a context whose
 * module holds a recording graph service and a counting skill sync, so both the reply text and the
 * effects can be checked.
 */
#include "fixture.hpp"

#include "domain/ckg/ckg_service.hpp"
#include "domain/privacy_mode/privacy_policy_manager.hpp"
#include "domain/skill/builtin_skill_sync.hpp"
#include "handler/ide/ide_handler.hpp"
#include "handler/ide/network_status.hpp"

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace corvo::handler {
namespace {
namespace ide_handler_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::make_request;
using testing::route_texts;

// ---- the network probe ----

ProbeResult answered(std::chrono::milliseconds took) { return {"", took}; }

// The expected latency is the mean of the three times, rounded down: 399, 399 and 400 add up to
// 1198, which gives 399 and is still connected, while a mean of 400 is limited. A failed probe
// adds its time as well, so 10000, 10 and 10 give 3340. If all three fail, the latency is 0
// whatever they took.
TEST(IdeNetworkStatus, ThreeProbesGiveStatusLatencyAndErrors) {
    struct Case {
        std::vector<ProbeResult> results;
        std::string status;
        std::uint32_t latency;
    };
    const std::vector<Case> cases = {
        {{answered(50ms), answered(60ms), answered(70ms)}, "connected", 60},
        {{answered(399ms), answered(400ms), answered(401ms)}, "limited", 400},
        {{answered(399ms), answered(399ms), answered(400ms)}, "connected", 399},
        {{{"Request timeout", 10s}, answered(10ms), answered(10ms)}, "limited", 3340},
        {{{"couldn't connect", 1ms}, {"refused", 2ms}, {"Request timeout", 10s}}, "disconnected", 0},
    };
    // Errors are reported one per probe and in probe order, with an empty string for a probe that
    // answered.
    for (const auto& c : cases) {
        auto reply = network_response(c.results, std::nullopt, "2027-01-01 05:00:00");
        EXPECT_EQ(reply.status, c.status) << c.latency;
        EXPECT_EQ(reply.latency, c.latency) << c.status;
        // Fatal, so that the loop below cannot index past the end of a shorter list.
        ASSERT_EQ(reply.error.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(reply.error[i], c.results[i].error);
    }
    // Pins the written form, including the key order, the camel-case lastUpdateTime and a null
    // address when no proxy is given.
    auto reply = network_response(cases[0].results, std::nullopt, "2027-01-01 05:00:00");
    EXPECT_EQ(json::to_text(json::encode(reply)),
              R"({"error":["","",""],"status":"connected","address":null,"latency":60,)"
              R"("lastUpdateTime":"2027-01-01 05:00:00"})");
    EXPECT_EQ(*network_response(cases[0].results, "http://proxy:8080", "t").address, "http://proxy:8080");
}

// A clock that stands still until a test adds to ms, which makes measured times exact. The counter
// is atomic, so advancing it and reading it may happen on different threads.
struct FakeTime {
    std::atomic<std::int64_t> ms{0};
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load()));
    }
};

// Runs one probe three times: the ping answers, the ping fails, and the limit runs out first. The
// clock carries on between the runs, so the times prove to be differences and not absolute
// readings.
TEST(IdeNetworkStatus, AProbeMeasuresItsPingAndATimedOutOneCountsTheLimit) {
    auto time = std::make_shared<FakeTime>();
    NetworkProbeDeps deps;
    deps.now = [time] { return time->now(); };
    // The limit passes at once on the fake clock; a ping that answered first still wins.
    std::atomic<bool> limit_asked{false};
    // Waits an hour of real time, so the ping has to win, and a probe that waited for both would
    // hang. The flag records that the limit asked for was exactly 10 seconds. It is captured by
    // reference and must outlive the runs that use this function.
    deps.sleep = [&limit_asked](std::chrono::steady_clock::duration limit) -> asio::awaitable<void> {
        limit_asked = limit == std::chrono::steady_clock::duration(10s);
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        co_await timer.async_wait(asio::use_awaitable);
    };
    // Moving the clock inside the ping is what the probe sees as elapsed time.
    deps.ping = [time]() -> asio::awaitable<std::expected<void, std::string>> {
        time->ms += 120;
        co_return std::expected<void, std::string>();
    };
    auto fast = testing::run(probe_once(deps));
    EXPECT_EQ(fast.error, "");
    EXPECT_EQ(fast.elapsed, 120ms);
    EXPECT_TRUE(limit_asked);

    // The clock goes from 120 to 123, so the probe reports 3 ms. The error text is passed through
    // unchanged, and the time of a failed ping is still measured.
    deps.ping = [time]() -> asio::awaitable<std::expected<void, std::string>> {
        time->ms += 3;
        co_return std::unexpected(std::string("Couldn't connect to server"));
    };
    auto dead = testing::run(probe_once(deps));
    EXPECT_EQ(dead.error, "Couldn't connect to server");
    EXPECT_EQ(dead.elapsed, 3ms);

    // Now the limit ends at once and the ping is the one that waits an hour.
    deps.sleep = [](std::chrono::steady_clock::duration) -> asio::awaitable<void> { co_return; };
    deps.ping = []() -> asio::awaitable<std::expected<void, std::string>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        co_await timer.async_wait(asio::use_awaitable);
        co_return std::expected<void, std::string>();
    };
    auto slow = testing::run(probe_once(deps));
    EXPECT_EQ(slow.error, "Request timeout");
    // The clock has not moved during this run, so the 10 seconds are the limit itself and not a
    // measurement.
    EXPECT_EQ(slow.elapsed, 10s);
}

// Proves that the probes overlap by making each ping depend on the other two.
TEST(IdeNetworkStatus, ThreeProbesRunAtOnce) {
    auto time = std::make_shared<FakeTime>();
    NetworkProbeDeps deps;
    deps.now = [time] { return time->now(); };
    // Each ping waits until all three have started: probes in a row would never end.
    auto started = std::make_shared<std::atomic<int>>(0);
    deps.ping = [started]() -> asio::awaitable<std::expected<void, std::string>> {
        ++*started;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Awaiting a short timer in each round gives the thread back, so the other pings can start
        // even if all three share one. A loop that never suspended could keep them from starting.
        while (*started < 3) {
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return std::expected<void, std::string>();
    };
    deps.local_time = [] { return std::string("now"); };
    auto reply = testing::run(measure_network(deps));
    // The clock stands still, so each probe takes 0 ms and the mean stays far below the limited
    // range.
    EXPECT_EQ(reply.status, "connected");
    EXPECT_EQ(reply.error, (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(reply.lastUpdateTime, "now");
    EXPECT_FALSE(reply.address);
}

// ---- ranges ----

GetFunctionRangesRequest ranges_request(std::string language, std::string text, context::Position start = {},
                                        context::Position end = {}) {
    // Callers that leave out start and end get default positions. That is enough for the class
    // range tests, which find declarations throughout the text without passing a selection.
    GetFunctionRangesRequest r;
    r.language_id = std::move(language);
    r.uri = "file:///w/a";
    r.text = std::move(text);
    r.scheme = "file";
    r.selection.start = start;
    r.selection.end = end;
    return r;
}

// Writes each range as kind, name, start and end. A range without a kind therefore begins with a
// space, as the function tests expect.
std::string shown(const std::vector<prompt::IFunctionsRange>& list) {
    std::string out;
    for (const auto& r : list)
        out += r.node_type + " " + r.identifier + " " + std::to_string(r.start_index) + "-" +
               std::to_string(r.end_index) + ";";
    return out;
}

// Covers which declarations count as class-like per language identifier, and how far each range
// reaches.
TEST(IdeRanges, ClassLikeDeclarationsInElevenLanguages) {
    struct Case {
        std::string language;
        std::string text;
        std::string found;
    };
    // Offsets start at 0 and the end is exclusive. In the Python row class B starts at 13, nine
    // characters of the first line plus four of indent, and both classes end at 34, before the
    // last newline; the outer one is listed first. A TypeScript decorator belongs to the range, a
    // semicolon after a C++ struct does not. The last two identifiers give an empty list, not an
    // error.
    const std::vector<Case> cases = {
        {"python", "class A:\n    class B:\n        pass\n",
         "class_definition A 0-34;class_definition B 13-34;"},
        {"javascript", "const A = class {};\nclass K {}\n", "lexical_declaration A 0-19;class_declaration K 20-30;"},
        {"typescript", "@dec\nclass Foo {}\n", "class_declaration Foo 0-17;"},
        {"typescriptreact", "interface I {}\n", "interface_declaration I 0-14;"},
        {"tsx", "enum E { a }\n", "enum_declaration E 0-12;"},
        {"java", "class J {}\n", "class_declaration J 0-10;"},
        {"csharp", "namespace N { struct S {} }\n", "namespace_declaration N 0-27;struct_declaration S 14-25;"},
        {"cpp", "struct S {};\n", "struct_specifier S 0-11;"},
        {"c", "typedef struct { int x; } P;\n", "type_definition P 0-28;"},
        {"rust", "struct R;\ntrait T {}\n", "struct_item R 0-9;trait_item T 10-20;"},
        {"ruby", "class Rb\nend\n", "class Rb 0-12;"},
        {"go", "package p\ntype A struct{}\n", "type_declaration A 10-25;"},
        {"javascriptreact", "class K {}\n", ""},
        {"cobol", "class K {}\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(class_ranges(ranges_request(c.language, c.text))), c.found) << c.language;
}

TEST(IdeRanges, AClassRangeCarriesThePositionsOfItsDocument) {
    auto list = class_ranges(ranges_request("python", "x = 1\nclass A:\n    pass\n"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(json::to_text(json::encode(list[0])),
              R"({"range":{"start":{"line":1,"character":0},"end":{"line":2,"character":8},"is_empty":false,)"
              R"("is_single_line":false},"uri":"file:///w/a","version":0,"text":"","identifier":"A",)"
              R"("node_type":"class_definition","start_index":6,"end_index":23})");
}

// Function ranges depend on the selection: a function is returned whole if the selection touches
// its body, and a function nested in a returned one is dropped.
TEST(IdeRanges, TheSelectionWidensToWholeFunctionsAndKeepsTheOutermost) {
    const std::string single = "def f():\n    return 1\n";
    auto one = function_ranges(ranges_request("python", single, {1, 4}, {1, 5}));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].identifier, "f");
    EXPECT_EQ(one[0].text, "");
    EXPECT_EQ(one[0].version, 0u);
    EXPECT_EQ(one[0].uri, "file:///w/a");

    const std::string nested = "def f():\n    def g():\n        pass\n    return 1\n\ndef h():\n    pass\n";
    // The function positions carry no node kind.
    EXPECT_EQ(shown(function_ranges(ranges_request("python", nested, {2, 8}, {2, 9}))), " f 0-47;");
    EXPECT_EQ(shown(function_ranges(ranges_request("python", nested, {2, 8}, {6, 5}))), " f 0-47; h 49-66;");
}

// Checks the filter on plain offsets, without parsing any source.
TEST(IdeRanges, OutermostFunctionsDropNestedOverlappingAndTouching) {
    auto range = [](std::string id, std::uint64_t start, std::uint64_t end) {
        prompt::IFunctionsRange r;
        r.identifier = std::move(id);
        r.start_index = start;
        r.end_index = end;
        return r;
    };
    // Joins the names, so one string shows both which ranges survived and in what order.
    auto ids = [](const std::vector<prompt::IFunctionsRange>& list) {
        std::string out;
        for (const auto& r : list) out += r.identifier;
        return out;
    };
    // The result is ordered by start even though b was passed in first. Gaps of one, such as 10 to
    // 11, are enough to keep neighbours apart.
    EXPECT_EQ(ids(outermost_functions({range("b", 20, 30), range("a", 0, 10), range("c", 11, 19)})), "acb");
    // A range that starts exactly where the kept one ends, here at 10, is dropped.
    EXPECT_EQ(ids(outermost_functions({range("a", 0, 10), range("touch", 10, 20), range("c", 21, 30)})), "ac");
    // Partial overlap counts like nesting: the third range starts at 40, before 50, and is dropped
    // although it ends later.
    EXPECT_EQ(ids(outermost_functions({range("outer", 0, 50), range("inner", 5, 10), range("over", 40, 60)})),
              "outer");
    // Two ranges with the same start leave one, here the one that is both longer and first in the
    // input.
    EXPECT_EQ(ids(outermost_functions({range("first", 0, 10), range("same", 0, 8)})), "first");
    EXPECT_EQ(ids(outermost_functions({})), "");
}

// ---- the handler through the router ----

struct FakeGraph final : ckg::CKGService {
    // Keeps each mode in call order, so a test can check the number of calls as well as their
    // values.
    std::vector<bool> modes;
    asio::awaitable<std::expected<ckg::SetPrivacyModeResponse, common::ServiceError>> set_privacy_mode(
        bool enabled) override {
        modes.push_back(enabled);
        // The service answers with an error each time, so a successful reply from the handler
        // shows that this result does not decide its answer.
        co_return std::unexpected(common::ServiceError{});
    }
};

// Counts the runs and does no work; the agent context it receives is ignored.
struct CountingSkillSync final : skill::BuiltinSkillSync {
    std::atomic<int> runs{0};
    asio::awaitable<void> sync_builtin_skills(chat::AgentContext) override {
        ++runs;
        co_return;
    }
};

class IdeHandlerTest : public ::testing::Test {
protected:
    // Registers both services on a child module before building the context, so requests routed
    // with this context reach the objects the test can inspect.
    void SetUp() override {
        auto m = framework::TypeRegistry::child_of(default_service_module());
        m->set_global<std::shared_ptr<ckg::CKGService>>(graph);
        m->set_global<std::shared_ptr<skill::BuiltinSkillSync>>(skills);
        context = std::make_shared<HandlerContext>(HandlerContext{m});
    }
    // Returns the text of the one reply expected. Any other number of replies becomes a string
    // such as replies: 2, which fails the caller's comparison and shows the count.
    std::string call(std::string method, bj::value data) {
        auto texts = route_texts(make_request("ide", std::move(method), std::move(data)), context);
        return texts.size() == 1 ? texts[0] : "replies: " + std::to_string(texts.size());
    }
    // The fixture keeps its own pointers next to those in the module, so recorded calls can be
    // read after a request. GoogleTest builds a new fixture for each test, so both records start
    // empty.
    std::shared_ptr<FakeGraph> graph = std::make_shared<FakeGraph>();
    std::shared_ptr<CountingSkillSync> skills = std::make_shared<CountingSkillSync>();
    std::shared_ptr<const HandlerContext> context;
};

constexpr const char* reply_true = R"({"message":"success","code":0,"data":true})";
// Data that cannot be read still gets the success message and code 0; only the data is false. An
// unknown method has its own code instead.
constexpr const char* reply_false = R"({"message":"success","code":0,"data":false})";

// Goes through the range methods with good and bad data, then through method names and the skill
// sync.
TEST_F(IdeHandlerTest, MethodsAnswerTheirDataAndFalseForDataTheyCannotRead) {
    bj::object selection{{"start", bj::object{{"line", 0}, {"character", 0}}},
                         {"end", bj::object{{"line", 0}, {"character", 0}}},
                         {"active", bj::object{{"line", 0}, {"character", 0}}},
                         {"anchor", bj::object{{"line", 0}, {"character", 0}}},
                         {"is_empty", true},
                         {"text", ""},
                         {"is_single_line", true}};
    bj::object ranges{{"language_id", "python"}, {"uri", "file:///w/a.py"}, {"selection", selection},
                      {"text", "class A:\n    pass\n"}, {"scheme", "file"}};
    // Each copy spoils one thing in an otherwise valid request, so a false reply can be traced to
    // that change.
    bj::object no_scheme = ranges;
    no_scheme.erase("scheme");
    bj::object no_uri = ranges;
    no_uri["uri"] = "";
    EXPECT_EQ(call("get_class_ranges", no_scheme), reply_false);
    EXPECT_EQ(call("get_class_ranges", no_uri), reply_false);
    EXPECT_EQ(call("get_function_ranges", no_uri), reply_false);
    EXPECT_EQ(call("get_function_ranges", ""), reply_false);
    const std::string classes = call("get_class_ranges", ranges);
    // Looks only for the name and kind, since the offsets are pinned by the range tests above.
    EXPECT_NE(classes.find(R"("identifier":"A","node_type":"class_definition")"), std::string::npos) << classes;
    // The source has a class but no function. Finding nothing gives an empty list, which callers
    // can tell from the false for unreadable data.
    EXPECT_EQ(call("get_function_ranges", ranges), R"({"message":"success","code":0,"data":[]})");

    // Method names are matched exactly: a capital letter here and a trailing space below each make
    // the method unknown.
    EXPECT_EQ(call("Get_network_data", nullptr),
              R"({"message":"unknown method Get_network_data","code":1010003,"data":null})");
    EXPECT_EQ(call("sync_builtin_skills ", nullptr),
              R"({"message":"unknown method sync_builtin_skills ","code":1010003,"data":null})");
    EXPECT_EQ(call("sync_builtin_skills", bj::object{{"ignored", 1}}), reply_true);
    // Exactly one run, so the request with the trailing space did not start a sync.
    EXPECT_EQ(skills->runs, 1);
}

// Follows a mode from the request into the manager and on to the graph service, which fails on
// each call.
TEST_F(IdeHandlerTest, PrivacyModeIsStoredAndHandedToTheGraphWhateverItAnswers) {
    // The manager does not come from the fixture's module, so its mode may be left over from
    // earlier work. Each check therefore follows a request that sets the mode.
    auto& manager = privacy_mode::privacy_policy_manager();
    EXPECT_EQ(call("set_app_privacy_policy", bj::object{{"mode", "off"}}), reply_true);
    EXPECT_EQ(manager.mode(), ide_command::AppPrivacyMode::off);
    // The mode may also be an object with the name as its key and null as its value.
    EXPECT_EQ(call("set_app_privacy_policy", bj::object{{"mode", bj::object{{"on", nullptr}}}}), reply_true);
    EXPECT_EQ(manager.mode(), ide_command::AppPrivacyMode::on);
    // The data can be a string holding JSON, which is read like the object itself.
    EXPECT_EQ(call("set_app_privacy_policy", R"({"mode":"unknown"})"), reply_true);
    EXPECT_EQ(manager.mode(), ide_command::AppPrivacyMode::unknown);
    // The graph service gets a plain boolean: on becomes true, while off and unknown both become
    // false.
    EXPECT_EQ(graph->modes, (std::vector<bool>{false, true, false}));
    // Names are case-sensitive: nothing is stored or handed on.
    EXPECT_EQ(call("set_app_privacy_policy", bj::object{{"mode", "ON"}}), reply_false);
    EXPECT_EQ(call("set_app_privacy_policy", bj::object{}), reply_false);
    // Still the value of the third request: the two refused ones changed neither the mode nor the
    // number of calls to the graph.
    EXPECT_EQ(manager.mode(), ide_command::AppPrivacyMode::unknown);
    EXPECT_EQ(graph->modes.size(), 3u);
}

}  // namespace ide_handler_test
}  // namespace
}  // namespace corvo::handler
