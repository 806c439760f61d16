/*
 * Drives the fast_apply router with a fake ApplyService and compares the reply texts with exact
 * JSON strings. A test sets the result the fake will return, sends a request through the fixture's
 * call method, then checks the captured replies and the requests the fake recorded. Timing events
 * are looked up by trace id, so the fake has to know the trace id in use before the handler
 * starts. They are checked twice: during the service call, where they must exist, and after the
 * handler is finished, where they must be gone. Malformed requests and unknown methods must be
 * answered without reaching the service.
 */
#include "fixture.hpp"

#include "corvo/base/trace.hpp"
#include "domain/apply/apply_service.hpp"
#include "handler/fast_apply.hpp"
#include "infrastructure/telemetry/timing_events.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace corvo::handler {
namespace {

using testing::Captured;
using testing::CapturingSender;
using testing::make_request;

// Only chat_request_fast_apply and fix_search_replace_blocks_api record what they get and answer
// from a settable result; both results start as successes holding a default response. The other
// overrides exist because the interface needs them and return a "not used" error, so a handler
// that took one of those paths would show up as a wrong reply.
struct FakeApply final : apply::ApplyService {
    std::string trace_id;
    std::vector<apply::ChatFastApplyRequest> applied;
    std::vector<bool> timing_started;  // whether the request's timing list held its first event during the call
    std::expected<apply::ChatFastApplyResponse, ApplyError> apply_result = apply::ChatFastApplyResponse{};
    std::vector<model::RawChatFunction> functions;
    std::vector<apply::FixSearchReplaceApiRequest> fixed;
    std::expected<apply::FixSearchReplaceApiResponse, ApplyError> fix_result = apply::FixSearchReplaceApiResponse{};

    boost::asio::awaitable<std::expected<apply::FastApplyOutput, ApplyError>> fast_apply(
        chat::AgentContext, apply::FastApplyRequest, model::CustomModel, apply::FastApplySourceType,
        RawChatFunction) override {
        co_return std::unexpected(ApplyError::system("not used"));
    }
    boost::asio::awaitable<std::expected<apply::AppliedContent, ApplyError>> search_replace_structure_blocks(
        chat::AgentContext, apply::SearchReplaceStructureBlocksRequest, model::CustomModel, RawChatFunction,
        std::optional<agent_v3::AgentType>) override {
        co_return std::unexpected(ApplyError::system("not used"));
    }
    boost::asio::awaitable<apply::LocatedBlocks> find_replaceable_blocks(chat::AgentContext,
                                                                         apply::FindReplaceableBlocksRequest,
                                                                         model::CustomModel, RawChatFunction) override {
        co_return std::unexpected(std::vector<std::string>{"not used"});
    }
    boost::asio::awaitable<std::expected<apply::AppliedContent, ApplyError>> search_replace(
        chat::AgentContext, apply::SearchReplaceRequest, model::CustomModel, RawChatFunction,
        std::optional<agent_v3::AgentType>) override {
        co_return std::unexpected(ApplyError::system("not used"));
    }
    boost::asio::awaitable<std::expected<apply::ChatFastApplyResponse, ApplyError>> chat_request_fast_apply(
        chat::AgentContext, apply::ChatFastApplyRequest request) override {
        // The lookup happens inside the call because the handler drops the list before it
        // finishes; a test that looked afterwards could not tell whether the list ever existed.
        auto events = telemetry::timing_events_of(trace_id, telemetry::TimingKind::fast_apply);
        // A missing list and a list without the first event both record false, so one flag covers
        // both cases.
        timing_started.push_back(events && events->contains("rs_01_chat_begin"));
        applied.push_back(std::move(request));
        co_return apply_result;
    }
    boost::asio::awaitable<std::expected<apply::FixSearchReplaceApiResponse, ApplyError>> fix_search_replace_blocks_api(
        chat::AgentContext, apply::FixSearchReplaceApiRequest request, RawChatFunction function) override {
        functions.push_back(function);
        fixed.push_back(std::move(request));
        co_return fix_result;
    }
};

// The message is pasted in without JSON escaping, so a quote or backslash in it would make the
// expected text invalid. The backticks in the parse errors below need no escaping.
std::string fast_apply_error(int code, const std::string& message) {
    return R"({"message":")" + message + R"(","code":)" + std::to_string(code) + R"(,"data":null})";
}
// The payload must already be JSON text. It is inserted as it stands, and the two closing braces
// end data and the reply.
std::string done(const std::string& payload) {
    return R"({"message":"success","code":0,"data":{"event":"done","payload":)" + payload + "}}";
}

// Has to stay above the two request bodies: objects at namespace scope in one source file are
// initialised in order of definition, and both bodies copy this one. It has no raw_chat_function,
// which the fix test relies on.
const bj::object model{{"is_preset", false}, {"config_name", "c"}, {"model_name", "m"}, {"use_remote_service", false}};
const bj::object apply_data{{"user_input", "rename x"}, {"editing_plan", "x -> y"}, {"file_path", "/w/a.rs"},
                            {"custom_model", model}};
// The single edit block is the pair x, y: old text first, new text second. Tests that need another
// shape copy this object and change the copy.
const bj::object fix_data{{"user_message_id", "u1"},
                          {"file_path", "/w/a.rs"},
                          {"code_before", "let x = 1;"},
                          {"edit_blocks", bj::array{bj::array{"x", "y"}}},
                          {"edit_instruction", "rename"},
                          {"custom_model", model}};

class FastApplyHandler : public ::testing::Test {
protected:
    // The fake is registered under the interface's pointer type, not under FakeApply, since the
    // type is the key of the registration. The registry is filled through the local pointer first,
    // because the member points to const.
    void SetUp() override {
        auto m = framework::TypeRegistry::child_of(default_service_module());
        m->set_global<std::shared_ptr<apply::ApplyService>>(service);
        module = m;
    }
    // Runs the handler on this thread while a trace span is current, as inside a traced route.
    std::vector<std::string> call(std::string method, bj::value data) {
        // The sender is moved into the base handler, so the test keeps its own shared hold on the
        // captured replies.
        auto captured = std::make_shared<Captured>();
        auto base = std::make_shared<BaseHandler>(std::make_unique<CapturingSender>(captured),
                                                  std::make_shared<telemetry::DrelmExtras>(), module);
        auto context = std::make_shared<chat::AgentContext>();
        boost::asio::io_context io;
        // The span stays entered until this method returns. Because the io_context is run on the
        // same thread, the handler executes while the span is current; a runtime with its own
        // threads would not give that.
        base::Span span("route");
        base::Span::Enter enter(span);
        // Must be set before the coroutine runs, as the fake uses it to find the timing list of
        // this very call.
        service->trace_id = span.trace_id();
        // The coroutine is only queued here and makes no progress until the context runs. The
        // local future hides the helper function of the same name for the rest of this method.
        auto done = boost::asio::co_spawn(
            io, fast_apply_router(make_request("fast_apply", std::move(method), std::move(data)), base, context),
            boost::asio::use_future);
        // Has to come before get: no other thread runs this context, so waiting on the future
        // first would block forever. After it, get rethrows whatever the handler threw.
        io.run();
        done.get();
        // Looked up by the span's id once the handler is finished. A list that is still there,
        // even an empty one, counts as left behind.
        left_behind = telemetry::timing_events_of(span.trace_id(), telemetry::TimingKind::fast_apply).has_value();
        return captured->texts();
    }
    // Held as the concrete type so that tests can set results and read the recorded requests after
    // the handler has used it through the interface.
    std::shared_ptr<FakeApply> service = std::make_shared<FakeApply>();
    std::shared_ptr<const ServiceModule> module;
    // Overwritten by each call, so it describes the latest one only and has to be checked before
    // the next.
    bool left_behind = false;
};

// Covers the success reply with and without timing events, then each kind of service error. One
// fake serves all the calls, so the recorded vectors keep growing from call to call.
TEST_F(FastApplyHandler, FastApplyAnswersOneDoneEventAndDropsItsTimingEvents) {
    apply::ChatFastApplyResponse response;
    response.code = 0;
    response.status = "success";
    response.model = "fast";
    // Above 2147483647, the largest signed 32-bit value, yet within the unsigned range, so a reply
    // that passed through a signed int would show a negative number.
    response.prompt_completion_id = 4000000000u;
    response.total_tokens = 12;
    service->apply_result = response;
    // Fields the response did not set still appear, as empty strings, zeros, false or null, and
    // the comparison is on text, so the order of the keys matters too.
    EXPECT_EQ(call("fast_apply", apply_data),
              std::vector<std::string>{done(
                  R"({"code":0,"status":"success","message":"","stop_reason":"","reason":"","model":"fast","error":"",)"
                  R"("prompt_completion_id":4000000000,"completion_tokens":0,"prompt_tokens":0,"total_tokens":12,)"
                  R"("show_message_from_server":false,"timing_events":null})")});
    EXPECT_FALSE(left_behind);
    ASSERT_EQ(service->applied.size(), 1u);
    EXPECT_EQ(service->timing_started, std::vector<bool>{true});
    EXPECT_EQ(service->applied[0].file_path, "/w/a.rs");
    // The request carries no code_before, so the field must arrive unset rather than as an empty
    // string.
    EXPECT_FALSE(service->applied[0].code_before);

    response.timing_events = std::map<std::string, std::uint64_t>{{"rs_01_chat_begin", 0}, {"rs_09_end", 31}};
    // The fake holds a copy, so the changed response has to be assigned again before the next call
    // sees it.
    service->apply_result = response;
    // The same body is sent as a JSON string this time, which the handler must accept just like an
    // object.
    auto replies = call("fast_apply", bj::value(json::to_text(apply_data)));
    ASSERT_EQ(replies.size(), 1u);
    // The four closing braces end timing_events, the payload, data and the reply, which also
    // proves that timing_events is the last field of the payload.
    EXPECT_NE(replies[0].find(R"("timing_events":{"rs_01_chat_begin":0,"rs_09_end":31}}}})"), std::string::npos)
        << replies[0];

    // Each error must become one reply with null data. The custom error keeps its own code, 4290,
    // while the system error is answered with 11000000.
    struct Failure {
        ApplyError error;
        std::string reply;
    } failures[] = {
        {ApplyError::not_changed(), fast_apply_error(982, "fast apply not changed")},
        {ApplyError::content_empty(), fast_apply_error(991, "fast apply model returned empty result")},
        {ApplyError::system("disk"), fast_apply_error(11000000, "disk")},
        {ApplyError::custom("quota", 4290), fast_apply_error(4290, "quota")},
    };
    for (auto& f : failures) {
        service->apply_result = std::unexpected(f.error);
        EXPECT_EQ(call("fast_apply", apply_data), std::vector<std::string>{f.reply});
        // The cleanup has to happen on the error path as well as on success.
        EXPECT_FALSE(left_behind);
    }
}

// No span is entered here and the coroutine runs on the task runtime, so the only trace id to go
// by is the one given to the base handler.
TEST_F(FastApplyHandler, TimingEventsFollowTheTraceOfTheBaseHandlerWithoutACurrentSpan) {
    auto captured = std::make_shared<Captured>();
    auto base = std::make_shared<BaseHandler>(std::make_unique<CapturingSender>(captured),
                                              std::make_shared<telemetry::DrelmExtras>(), module,
                                              "0123456789abcdef0123456789abcdef");
    // Read back from the handler rather than repeated as a literal, so the fake looks under
    // exactly the id the handler reports.
    service->trace_id = base->trace_id();
    testing::run(fast_apply_router(make_request("fast_apply", "fast_apply", apply_data), base,
                                   std::make_shared<chat::AgentContext>()));
    EXPECT_EQ(service->timing_started, std::vector<bool>{true});
    EXPECT_FALSE(telemetry::timing_events_of(base->trace_id(), telemetry::TimingKind::fast_apply));
    EXPECT_EQ(captured->texts().size(), 1u);
}

// Bad bodies and unknown methods share one table, since each must give a single error reply and
// touch nothing else.
TEST_F(FastApplyHandler, ValidationFailuresMakeNoServiceCallAndLeaveNoTimingEvents) {
    // Works on a copy, so the shared body keeps its valid blocks for the other cases.
    auto with_blocks = [](bj::value blocks) {
        bj::object o = fix_data;
        o["edit_blocks"] = std::move(blocks);
        return o;
    };
    auto without = [](bj::object o, const char* key) {
        o.erase(key);
        return o;
    };
    // Parse errors share code 1010001 and this prefix. The empty string has its own text, without
    // the prefix, and unknown methods use 1010003.
    auto invalid = [](const std::string& m) { return fast_apply_error(1010001, "Validate data failed, invalid json: " + m); };
    struct Case {
        std::string method;
        bj::value data;
        std::string reply;
    } cases[] = {
        {"fast_apply", without(apply_data, "custom_model"), invalid("missing field `custom_model`")},
        {"fast_apply", without(apply_data, "editing_plan"), invalid("missing field `editing_plan`")},
        {"fast_apply", "", fast_apply_error(1010001, "Validate data failed, data is empty")},
        {"fix_search_replace_blocks", without(fix_data, "edit_blocks"), invalid("missing field `edit_blocks`")},
        {"fix_search_replace_blocks", without(fix_data, "edit_instruction"), invalid("missing field `edit_instruction`")},
        // Each edit block is an array of exactly two strings; the record form is refused.
        {"fix_search_replace_blocks", with_blocks(bj::array{bj::object{{"old_str", "x"}, {"new_str", "y"}}}),
         invalid("invalid type: map, expected a tuple of size 2")},
        {"fix_search_replace_blocks", with_blocks(bj::array{bj::array{"x"}}),
         invalid("invalid length 1, expected a tuple of size 2")},
        {"fix_search_replace_blocks", with_blocks(bj::array{bj::array{"x", "y", "z"}}),
         invalid("invalid length 3, expected fewer elements in array")},
        {"fix_search_replace_blocks", with_blocks(bj::array{bj::array{"x", 1}}),
         invalid("invalid type: integer `1`, expected a string")},
        {"fix_search_replace_blocks", with_blocks(7), invalid("invalid type: integer `7`, expected a sequence")},
        {"fix_search_replace_blocks", "", fast_apply_error(1010001, "Validate data failed, data is empty")},
        {"fastapply", apply_data, fast_apply_error(1010003, "unknown method fastapply")},
        {"", apply_data, fast_apply_error(1010003, "unknown method ")},
    };
    for (auto& c : cases) {
        EXPECT_EQ(call(c.method, c.data), std::vector<std::string>{c.reply}) << c.reply;
        EXPECT_FALSE(left_behind);
    }
    // Checked once after the loop: the fake only ever appends, so a service call made by any of
    // the cases would still be visible here.
    EXPECT_TRUE(service->applied.empty());
    EXPECT_TRUE(service->fixed.empty());
}

// Blocks come in as pairs but go out as objects with old_str and new_str. The test also shows how
// raw_chat_function in the custom model picks the function handed to the service.
TEST_F(FastApplyHandler, FixSearchReplaceBlocksPassesTheModelFunctionAndAnswersTheBlocks) {
    apply::FixSearchReplaceApiResponse response;
    response.code = 0;
    response.message = "fixed";
    // The second block has an empty old_str, which must be written out as an empty string and not
    // be left out.
    response.edit_blocks = {{"let x", "let y"}, {"", "z"}};
    service->fix_result = response;
    const std::string reply =
        done(R"({"code":0,"message":"fixed","edit_blocks":[{"old_str":"let x","new_str":"let y"},)"
             R"({"old_str":"","new_str":"z"}],"error":""})");
    EXPECT_EQ(call("fix_search_replace_blocks", fix_data), std::vector<std::string>{reply});
    auto with_chat = fix_data;
    // Changes the nested object of the copy only; the shared body still has no such key when it is
    // sent again below.
    with_chat["custom_model"].as_object()["raw_chat_function"] = 1;
    EXPECT_EQ(call("fix_search_replace_blocks", bj::value(json::to_text(with_chat))), std::vector<std::string>{reply});
    // In call order: the body without the key gave builder, the one with 1 gave chat.
    EXPECT_EQ(service->functions, (std::vector{model::RawChatFunction::builder, model::RawChatFunction::chat}));
    ASSERT_EQ(service->fixed.size(), 2u);
    // The second string of the pair x, y has to land in new_str.
    EXPECT_EQ(service->fixed[0].edit_blocks[0].new_str, "y");
    EXPECT_FALSE(service->fixed[0].code_before_real);
    EXPECT_FALSE(left_behind);

    // The service's message goes out unchanged under code 11000002.
    service->fix_result = std::unexpected(ApplyError::fix_invalid_format("bad blocks"));
    EXPECT_EQ(call("fix_search_replace_blocks", fix_data), std::vector<std::string>{fast_apply_error(11000002, "bad blocks")});
}

}  // namespace
}  // namespace corvo::handler
