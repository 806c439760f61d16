/*
 * Sends "system_diagnosis" requests through the handler layer against a scripted service and
 * compares the complete reply texts. A test sets the script or the start error on the shared fake,
 * sends one request with call(), and then looks at the replies and at the decoded requests the
 * fake has kept. The fake never resets itself, so a test that calls more than once has to clear
 * whatever the next check must not see. Replies are compared as text, which makes key order and
 * number format part of what is checked.
 */
#include "fixture.hpp"

#include "domain/system_diagnosis/system_diagnosis_service.hpp"

#include <gtest/gtest.h>

namespace corvo::handler {
namespace {

namespace sd = system_diagnosis;
using testing::Captured;
using testing::CapturingSender;
using testing::make_request;
using testing::context_with;
using testing::route_texts;
using testing::run;

// Plays the service's part under the control of its three public members. start_error makes the
// start fail, script is replayed in order, and started collects the requests that got past
// decoding and validation. An empty started therefore means that the handler refused the request
// itself.
struct FakeDiagnosis final : sd::SystemDiagnosisService {
    std::optional<SystemDiagnosisError> start_error;
    std::vector<sd::DiagnosisEvent> script;
    std::vector<sd::SystemDiagnosisReq> started;
    boost::asio::awaitable<std::expected<sd::DiagnosisQueue::Receiver, SystemDiagnosisError>> generate_system_diagnosis(
        chat::AgentContext, sd::SystemDiagnosisReq request) override {
        // Recorded before start_error is looked at, so a start that fails still counts as a call.
        // The start-failure test depends on this when it expects four entries after four failures.
        started.push_back(std::move(request));
        if (start_error) co_return std::unexpected(*start_error);
        auto ex = co_await boost::asio::this_coro::executor;
        auto [tx, rx] = sd::DiagnosisQueue::make(ex);
        // The whole script is sent before the receiver is handed back, so nothing reads from the
        // queue during this loop. The results of the sends are dropped, so an event that was not
        // accepted would show only as a missing reply.
        for (const auto& e : script) (void)co_await tx.send(e);
        // tx goes away with the coroutine's locals, so a script without Done or StreamError ends
        // as a stream whose producer stopped. rx names a structured binding, which is not moved
        // implicitly, hence the explicit std::move.
        co_return std::move(rx);
    }
};

class SystemDiagnosisHandler : public ::testing::Test {
protected:
    // The context is given the same object the test holds, so a script or error set later on
    // service takes effect at the next call without building the context again.
    void SetUp() override { context = context_with<sd::SystemDiagnosisService>(service); }
    // Returns all the replies to one request in order. Comparing the whole vector thus also shows
    // that nothing came after the expected last reply.
    std::vector<std::string> call(std::string method, bj::value data) {
        return route_texts(make_request("system_diagnosis", std::move(method), std::move(data)), context);
    }
    std::shared_ptr<FakeDiagnosis> service = std::make_shared<FakeDiagnosis>();
    std::shared_ptr<const HandlerContext> context;
};

// A request with no optional member, which the tests copy and then change by one key. Its
// process_list and commands are empty, which is accepted; leaving either key out is not.
const bj::object minimal{{"process_list", bj::array{}}, {"ide_root_pid", 41}, {"os_info", "Linux"},
                         {"language", "en"},          {"commands", bj::array{}}, {"message_id", "m1"}};

// The payload is pasted in as raw JSON, so it must already be written with the key order and
// spacing of the real reply.
std::string event(const std::string& name, const std::string& payload) {
    return R"({"message":"success","code":0,"data":{"event":")" + name + R"(","payload":)" + payload + "}}";
}
// The message is not escaped here. A caller whose message holds quotes has to pass them in their
// JSON form, as the \"3\" case further down does.
std::string diagnosis_error(std::int32_t code, const std::string& message) {
    return R"({"message":")" + message + R"(","code":)" + std::to_string(code) + R"(,"data":null})";
}

// Text deltas carry their own piece and the text so far, while reasoning adds nothing to that
// text: after "A", "r" and "B" the accumulated value is "AB", and the done reply repeats it.
TEST_F(SystemDiagnosisHandler, StreamsEventsAndEndsWithExactlyOneFinalReply) {
    struct Case {
        std::string name;
        // Events placed after the end, such as "late" behind Done or the Done behind StreamError,
        // must give no reply.
        std::vector<sd::DiagnosisEvent> script;
        // The last entry is the closing reply. StreamError passes on its own code, 4321 in the
        // third case, while a script that runs out without Done or an error closes with 2000000,
        // even when the script was empty.
        std::vector<std::string> replies;
    } cases[] = {
        {"text, reasoning, text, done",
         {sd::TextDelta{"A"}, sd::ReasoningDelta{"r"}, sd::TextDelta{"B"}, sd::Done{}, sd::TextDelta{"late"}},
         {event("diagnosis", R"({"type":"text_delta","content":"A","accumulated":"A"})"),
          event("diagnosis", R"({"type":"reasoning_delta","content":"r"})"),
          event("diagnosis", R"({"type":"text_delta","content":"B","accumulated":"AB"})"),
          event("done", R"({"type":"done","content":"AB"})")}},
        {"tool calls and a trace id, then the producer stops",
         {sd::ToolCalls{{{"c1", "open", bj::object{{"path", "/x"}}}, {"c2", "ps", nullptr}}}, sd::TraceId{"t-9"}},
         {event("diagnosis",
                R"({"type":"tool_calls","tool_calls":[{"id":"c1","name":"open","arguments":{"path":"/x"}},{"id":"c2","name":"ps","arguments":null}]})"),
          event("diagnosis", R"({"type":"traceid","traceid":"t-9"})"),
          diagnosis_error(2000000, "system diagnosis stream ended before it was done")}},
        {"an error item ends the stream with its own code",
         {sd::TextDelta{"A"}, sd::StreamError{4321, "quota exceeded"}, sd::Done{}},
         {event("diagnosis", R"({"type":"text_delta","content":"A","accumulated":"A"})"), diagnosis_error(4321, "quota exceeded")}},
        {"nothing at all", {}, {diagnosis_error(2000000, "system diagnosis stream ended before it was done")}},
    };
    for (auto& c : cases) {
        service->script = c.script;
        EXPECT_EQ(call("generate_system_diagnosis", minimal), c.replies) << c.name;
    }
}

// Covers what ends a request before any event is streamed: a service that cannot start, data that
// does not decode or validate, and method names that are not known.
TEST_F(SystemDiagnosisHandler, StartFailuresValidationAndUnknownMethods) {
    using K = SystemDiagnosisError::Kind;
    // The cause nested inside the model_error case. The outer message is empty there, so the text
    // after "model error: " comes from this record.
    ModelCallError render{ModelCallError::Kind::render_error, "bad template", 0, {}, ""};
    struct Case {
        // The kind decides the reply. llm_remote_error keeps its own code 4001 and its bare
        // message, model_config_not_found answers 978 although its code field is 0, and the other
        // two answer 2000000 with a "[SystemDiagnosis]" prefix.
        SystemDiagnosisError start;
        std::string reply;
    } starts[] = {
        {{K::llm_remote_error, "remote down", 4001, {}}, diagnosis_error(4001, "remote down")},
        {{K::model_config_not_found, "no model m1", 0, {}}, diagnosis_error(978, "no model m1")},
        {{K::system_error, "x", 0, {}}, diagnosis_error(2000000, "[SystemDiagnosis] system error: x")},
        {{K::model_error, "", 0, render}, diagnosis_error(2000000, "[SystemDiagnosis] model error: render error: bad template")},
    };
    for (const auto& c : starts) {
        service->start_error = c.start;
        // A list of one reply: a failed start is answered by the error alone, with no event before
        // it.
        EXPECT_EQ(call("generate_system_diagnosis", minimal), std::vector<std::string>{c.reply});
    }
    service->start_error.reset();
    // One entry per start case. This has to be an ASSERT because the next lines index into the
    // vector.
    ASSERT_EQ(service->started.size(), 4u);
    EXPECT_TRUE(service->started[0].process_list.empty());
    // Optional members missing from the request decode to unset, not to empty records.
    EXPECT_FALSE(service->started[0].disk_info || service->started[0].unresponsive_extensions);
    EXPECT_EQ(service->started[0].ide_root_pid, 41u);
    // Emptied so that the last check of this test speaks about the refusals alone.
    service->started.clear();

    // Works on a copy, as minimal is shared by all the tests in this file.
    auto without = [](const char* key) {
        auto o = minimal;
        o.erase(key);
        return o;
    };
    auto invalid = [](const std::string& m) { return diagnosis_error(1010001, "Validate data failed, invalid json: " + m); };
    // Null data is a type error, while an empty string counts as no data and gets another message.
    // The method name is not trimmed, so a trailing space makes it unknown. "diagnose" with null
    // data is answered as an unknown method, so the name is judged before the data.
    struct Refusal {
        std::string method;
        bj::value data;
        std::string reply;
    } refusals[] = {
        {"generate_system_diagnosis", without("message_id"), invalid("missing field `message_id`")},
        {"generate_system_diagnosis", without("ide_root_pid"), invalid("missing field `ide_root_pid`")},
        {"generate_system_diagnosis", without("process_list"), invalid("missing field `process_list`")},
        {"generate_system_diagnosis", without("commands"), invalid("missing field `commands`")},
        {"generate_system_diagnosis", nullptr, invalid("invalid type: null, expected struct SystemDiagnosisReq")},
        {"generate_system_diagnosis", "", diagnosis_error(1010001, "Validate data failed, data is empty")},
        {"generate_system_diagnosis ", minimal, diagnosis_error(1010003, "unknown method generate_system_diagnosis ")},
        {"diagnose", nullptr, diagnosis_error(1010003, "unknown method diagnose")},
    };
    for (auto& c : refusals) EXPECT_EQ(call(c.method, std::move(c.data)), std::vector<std::string>{c.reply}) << c.reply;
    EXPECT_TRUE(service->started.empty());
}

// Fills in the optional parts as well and checks a sample of the decoded members, so the nested
// records are shown to arrive in the request the service receives.
TEST_F(SystemDiagnosisHandler, FullSnapshotDecodes) {
    auto full = minimal;
    // memory is given as the integer 2048 and is expected as 2048.0 below: floating point members
    // accept integers.
    full["process_list"] = bj::array{bj::object{{"pid", 7}, {"parent_pid", 1}, {"root_pid", 1}, {"name", "node"},
                                                 {"cpu", 12.5}, {"memory", 2048}, {"handles", 30}, {"command", "node x"}}};
    full["disk_info"] = bj::object{{"usage_ratio", 0.5}, {"total_mb", 100},        {"used_mb", 50},
                                   {"free_mb", 50},      {"vemo_total_mb", 9},     {"vemo_framework_mb", 3},
                                   {"vemo_extensions_mb", 2}, {"corvo_mb", 1},      {"ai_server_mb", 1},
                                   {"worktree_mb", 0}};
    full["focus_types"] = bj::array{"editor"};
    full["commands"] = bj::array{bj::object{{"name", "reload"}, {"description", "Reload"}, {"parameters", bj::object{}}}};
    full["unresponsive_extensions"] =
        bj::array{bj::object{{"extension_id", "e"}, {"display_name", "E"}, {"total_time_ms", 900}, {"percentage", 40.5},
                             {"profile_duration_ms", 5000}}};
    // Done with no text before it, so the closing reply carries an empty content.
    service->script = {sd::Done{}};
    // Here the data is a string that holds the JSON text, whereas the other tests pass the object
    // itself. Both forms have to decode.
    EXPECT_EQ(call("generate_system_diagnosis", bj::value(json::to_text(full))),
              std::vector<std::string>{event("done", R"({"type":"done","content":""})")});
    ASSERT_EQ(service->started.size(), 1u);
    const auto& r = service->started[0];
    // The checks below dereference both optionals, so the test must stop here if either is unset.
    ASSERT_TRUE(r.unresponsive_extensions && r.disk_info);
    ASSERT_EQ(r.process_list.size(), 1u);
    EXPECT_EQ(r.process_list[0].name, "node");
    EXPECT_EQ(r.process_list[0].memory, 2048.0);
    EXPECT_EQ(r.disk_info->total_mb, 100.0);
    ASSERT_EQ(r.commands.size(), 1u);
    EXPECT_EQ((*r.unresponsive_extensions)[0].percentage, 40.5);
    EXPECT_EQ(r.focus_types, std::vector<std::string>{"editor"});
}

// The snapshot's records, each checked where the request carries it; the refusals reach the IDE as
// "Validate data failed, ..." and the service is never called.
TEST_F(SystemDiagnosisHandler, SnapshotRecordsAndFieldRules) {
    // Leaves out parent_pid, root_pid and handles, and the first case expects that to be accepted.
    const bj::object process{{"pid", 7}, {"name", "node"}, {"cpu", 3}, {"memory", 1.5}, {"command", "node x"}};
    // Adds the key or replaces its value in a copy of minimal, so a case differs from an accepted
    // request in one member.
    auto with = [](const char* key, bj::value v) {
        auto o = minimal;
        o[key] = std::move(v);
        return o;
    };
    // The key "-command" with a null value is a marker that erases "command". A plain null could
    // not stand for that, since it would store the key with the value null.
    auto process_with = [&](const char* key, bj::value v) {
        auto p = process;
        if (v.is_null() && std::string_view(key) == "-command") p.erase("command");
        else p[key] = std::move(v);
        return with("process_list", bj::array{p});
    };
    auto invalid = [](const std::string& m) { return diagnosis_error(1010001, "Validate data failed, invalid json: " + m); };
    // A process may also be given as an array by position, but then all eight places are needed,
    // with null for the optional ones; seven give a length error. 4294967296 is 2^32, one above
    // the largest u32. An integer field refuses 12.0 although a floating point field takes 3. A
    // command's parameters may be null but not absent, and language may not be empty while os_info
    // may be a blank.
    struct Case {
        bj::object data;
        std::string reply;  // empty: accepted
    } cases[] = {
        {with("process_list", bj::array{process}), ""},
        {with("process_list", bj::array{bj::array{7, nullptr, nullptr, "node", 3, 1.5, nullptr, "node x"}}), ""},
        {with("disk_info", nullptr), ""},
        {with("unresponsive_extensions", bj::array{}), ""},
        {with("commands", bj::array{bj::object{{"name", "r"}, {"description", "d"}, {"parameters", nullptr}}}), ""},
        {with("os_info", " "), ""},
        {process_with("pid", -1), invalid("invalid value: integer `-1`, expected u32")},
        {process_with("pid", 4294967296), invalid("invalid value: integer `4294967296`, expected u32")},
        {process_with("handles", 12.0), invalid("invalid type: floating point `12.0`, expected u32")},
        {process_with("cpu", "3"), invalid(R"(invalid type: string \"3\", expected f64)")},
        {process_with("-command", nullptr), invalid("missing field `command`")},
        {with("process_list", bj::array{bj::array{7, nullptr, nullptr, "node", 3, 1.5, nullptr}}),
         invalid("invalid length 7, expected struct ProcessInfo with 8 elements")},
        {with("disk_info", bj::object{{"usage_ratio", 0.5}}), invalid("missing field `total_mb`")},
        {with("commands", bj::array{bj::object{{"name", "r"}, {"description", "d"}}}),
         invalid("missing field `parameters`")},
        {with("unresponsive_extensions", bj::array{bj::object{{"extension_id", "e"}}}),
         invalid("missing field `display_name`")},
        {with("language", ""),
         diagnosis_error(1010001, R"(Validating data failed: language: Validation error: length [{\"min\": Number(1), \"value\": String(\"\")}])")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(json::to_text(c.data));
        // started is emptied for each case so that the counts below belong to this case and not to
        // an earlier one.
        service->started.clear();
        service->script = {sd::Done{}};
        auto replies = call("generate_system_diagnosis", bj::value(c.data));
        // For accepted data the check is that the service was reached; the replies are left to the
        // streaming test.
        if (c.reply.empty()) {
            EXPECT_EQ(service->started.size(), 1u);
        } else {
            EXPECT_EQ(replies, std::vector<std::string>{c.reply});
            EXPECT_TRUE(service->started.empty());
        }
    }
    // When written, unset optional members appear as null instead of being left out, and a zero in
    // a floating point member appears as 0.0. The keys stand in the order that the positional
    // array form above uses.
    sd::ProcessInfo p;
    p.name = "n";
    EXPECT_EQ(json::to_text(json::encode(p)),
              R"({"pid":0,"parent_pid":null,"root_pid":null,"name":"n","cpu":0.0,"memory":0.0,"handles":null,"command":""})");
}

}  // namespace
}  // namespace corvo::handler
