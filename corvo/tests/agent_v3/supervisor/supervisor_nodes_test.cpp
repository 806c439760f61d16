// The supervisor's dispatch passes, its single tool-call node and the image OCR step, each over
// fakes of what it asks of its neighbours.

#include "supervisor_fakes.hpp"
#include "support/count_lines.hpp"

#include "telemetry_bridge/log_capture.hpp"

#include "domain/agent_v3/agents/supervisor/call_tool/tool_call_handler.hpp"
#include "domain/agent_v3/agents/supervisor/dispatch/dispatch_handler.hpp"
#include "domain/agent_v3/agents/supervisor/image/image_handler.hpp"

#include <algorithm>

namespace corvo::agent_v3::supervisor::testing {

namespace {

namespace bj = boost::json;
using bridge_test::LogCapture;
using test_support::count_lines;

// ---- dispatch ----

std::string describe(const DispatchResult& result) {
    // Flattens a result to one string, so that a whole series of passes can be compared as a list.
    // The plural prefixes stand for the parallel forms and the singular ones for a lone call: two
    // agents x and y give "agents:x,y", one gives "agent:x".
    const auto& v = static_cast<const DispatchResult::variant_type&>(result);
    // The star marks a call whose generation is not empty. In "tools:Read*,Edit,Grep" the batch
    // holds three calls and the first alone carries the assistant text.
    auto tool_list = [](const std::vector<CallTool>& calls) {
        std::string out;
        for (const auto& c : calls)
            out += (out.empty() ? "" : ",") + names_of(c.tool_calls) + (c.generation.empty() ? "" : "*");
        return out;
    };
    auto agent_list = [](const std::vector<CallAgent>& calls) {
        std::string out;
        for (const auto& c : calls) {
            out += (out.empty() ? "" : ",") + c.agent_id;
            // These checks hold for agent calls in all the table's cases. They are EXPECT and not
            // ASSERT because ASSERT returns without a value, which a lambda returning a string
            // cannot do.
            EXPECT_EQ(c.tool_calls.size(), 1u);
            EXPECT_FALSE(c.resume);
            EXPECT_FALSE(c.task_id);
            EXPECT_FALSE(c.user_action);
        }
        return out;
    };
    if (const auto* a = std::get_if<dispatch_result::ParallelCallAgent>(&v)) return "agents:" + agent_list(a->value);
    if (const auto* t = std::get_if<dispatch_result::ParallelCallTool>(&v)) return "tools:" + tool_list(t->value);
    if (const auto* a = std::get_if<dispatch_result::CallAgent>(&v)) return "agent:" + agent_list({a->value});
    if (const auto* t = std::get_if<dispatch_result::CallTool>(&v)) return "tool:" + tool_list({t->value});
    // Whatever is none of the four forms above reads as finished, and that word ends the loop in
    // the test below.
    return "finished";
}

TEST(SupervisorDispatch, WorksOffATurnsCallsInPasses) {
    struct Case {
        const char* what;
        std::vector<std::string> calls;
        std::vector<std::string> passes;  // "*": the call carries the turn's assistant text
    };
    // Two or more agents go first and together, while a single agent waits until the plain calls
    // are out. So Read, run_agent_x, Edit, run_agent_y, Grep gives both agents, then three tools;
    // with run_agent_y left out, the tools would lead. The order within a batch is the order of
    // the calls. A run_agent_ name that the registry does not know is a plain tool and keeps its
    // full name.
    const std::vector<Case> cases = {
        {"nothing pending", {}, {"finished"}},
        {"agents before plain batches",
         {"Read", "run_agent_x", "Edit", "run_agent_y", "Grep"},
         {"agents:x,y", "tools:Read*,Edit,Grep", "finished"}},
        {"one agent waits for the one plain call", {"run_agent_x", "Read"}, {"tool:Read*", "agent:x", "finished"}},
        {"one agent among plain ones", {"Read", "run_agent_x", "Edit"}, {"tools:Read*,Edit", "agent:x", "finished"}},
        {"agent without the prefix keeps its name", {"planner"}, {"agent:planner", "finished"}},
        {"two agents alone", {"run_agent_y", "run_agent_x"}, {"agents:y,x", "finished"}},
        {"unknown tools count as plain", {"run_agent_z", "Nope"}, {"tools:run_agent_z*,Nope", "finished"}},
        {"a single plain call", {"Read"}, {"tool:Read*", "finished"}},
    };
    auto context = test_context();
    for (const auto& c : cases) {
        UserState state;
        for (std::size_t i = 0; i < c.calls.size(); ++i)
            state.pending_tool_call.push_back(call(c.calls[i], "id" + std::to_string(i)));
        state.pending_generation = "the turn's text";
        std::vector<std::string> passes;
        // Each pass takes its calls out of the state, and the longest case needs three. The bound
        // of eight turns a dispatch that never drains the state into a failed comparison instead
        // of an endless loop.
        for (int guard = 0; guard < 8; ++guard) {
            passes.push_back(describe(dispatch_pending_calls(*context, state, false)));
            if (passes.back() == "finished") break;
        }
        EXPECT_EQ(passes, c.passes) << c.what;
        // The text is gone at the end even where no plain call was there to carry it, as with two
        // agents alone.
        EXPECT_EQ(state.pending_generation, "") << c.what;
    }
}

TEST(SupervisorDispatch, TheNodeMovesWholeCallsOutOfTheStateAndCopiesTheRouteSwitch) {
    boost::asio::io_context io;
    SupervisorRunSettings settings;
    settings.default_sub_agent_route = false;  // set by default
    auto context = test_context(test_registry(settings));
    fa::AgentExecution execution;
    UserState state;
    // The agent comes first in the list but is the only one, so the plain call at index 1 is
    // dispatched before it.
    state.pending_tool_call = {call("run_agent_x", "c1", bj::object{{"subagent_type", "x"}}), call("Read", "c2")};
    state.pending_generation = "gen";
    // The execution works on its own copy. The local state keeps both calls and serves as the
    // expected value further down.
    execution.run_state.state = framework::DynData::of(state);

    DispatchHandler node;
    auto first = run_on(io, node.handle(fg::NoValue{}, context, execution));
    ASSERT_TRUE(first);
    const auto* tool = std::get_if<dispatch_result::CallTool>(&static_cast<const DispatchResult::variant_type&>(*first));
    ASSERT_TRUE(tool);
    // The whole call is compared, with its id and arguments and not just its name.
    EXPECT_EQ(tool->value.tool_calls, (std::vector<ToolCall>{state.pending_tool_call[1]}));
    EXPECT_EQ(tool->value.generation, "gen");
    EXPECT_EQ(user_state_of(execution.run_state).pending_generation, "gen");  // copied, not taken

    // The same execution is used again: what is still pending lives in its run state, and the
    // second pass depends on what the first one removed.
    auto second = run_on(io, node.handle(fg::NoValue{}, context, execution));
    ASSERT_TRUE(second);
    const auto* agent = std::get_if<dispatch_result::CallAgent>(&static_cast<const DispatchResult::variant_type&>(*second));
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->value.agent_id, "x");
    EXPECT_FALSE(agent->value.sub_agent_route);
    EXPECT_EQ(agent->value.tool_calls, (std::vector<ToolCall>{state.pending_tool_call[0]}));
    EXPECT_TRUE(user_state_of(execution.run_state).pending_tool_call.empty());
}

// ---- the single tool call ----

TEST(SupervisorToolCall, ReturnsTheSubAgentStepsResultUnchangedAndRunsNothingWithoutCalls) {
    boost::asio::io_context io;
    auto seen = std::make_shared<std::vector<CallTool>>();
    Interrupt asked;
    asked.task_id = "t";
    auto step = std::make_shared<FnStep<CallTool, ToolCallHandlerResult>>(
        [seen, asked](CallTool input, fa::AgentExecution&) -> fg::Outcome<ToolCallHandlerResult> {
            // Recorded before any branch, so the size of the list is the number of times the step
            // ran, failures included.
            seen->push_back(input);
            if (input.tool_calls.empty()) return ToolCallHandlerResult(tool_call_handler_result::RePlan{input});
            if (input.tool_calls.front().function.name == "ask")
                return ToolCallHandlerResult(tool_call_handler_result::Interrupt{asked});
            if (input.tool_calls.front().function.name == "fail") return std::unexpected(AgentError::internal("x"));
            // Changes the step's own copy after it was recorded. Finding this text in the node's
            // result shows that the result came from the step and was not rebuilt from the node's
            // input.
            input.generation = "changed by the step";
            return ToolCallHandlerResult(tool_call_handler_result::RePlan{input});
        });
    ToolCallHandler node(step);
    EXPECT_EQ(node.name(), node_name::supervisor_call_tool);
    auto context = test_context();
    fa::AgentExecution execution;
    auto with = [](std::string name) {
        CallTool c;
        c.tool_calls.push_back(call(std::move(name)));
        return c;
    };

    auto interrupted = run_on(io, node.handle(with("ask"), context, execution));
    ASSERT_TRUE(interrupted);
    EXPECT_EQ(fg::to_graph_value(*interrupted).value(),
              fg::to_graph_value(ToolCallHandlerResult(tool_call_handler_result::Interrupt{asked})).value());
    auto replanned = run_on(io, node.handle(with("Read"), context, execution));
    ASSERT_TRUE(replanned);
    const auto* r = std::get_if<tool_call_handler_result::RePlan>(&static_cast<const ToolCallHandlerResult::variant_type&>(*replanned));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value.generation, "changed by the step");
    auto error = run_on(io, node.handle(with("fail"), context, execution));
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().text(), AgentError::internal("x").text());
    // One run each for "ask", "Read" and "fail".
    EXPECT_EQ(seen->size(), 3u);

    // Capturing starts after the three runs above, so the one line counted below belongs to the
    // call without tools.
    LogCapture capture(spdlog::level::err);
    auto empty = run_on(io, node.handle(CallTool(), context, execution));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(std::holds_alternative<tool_call_handler_result::RePlan>(
        static_cast<const ToolCallHandlerResult::variant_type&>(*empty)));
    // Still three: the node answered the empty call with a RePlan of its own and did not reach the
    // step.
    EXPECT_EQ(seen->size(), 3u);
    EXPECT_EQ(count_lines(capture.lines(), "without tool calls"), 1u);
}

// ---- image OCR ----

struct FakeOcr final : ImageOcr {
    bool enabled = true;
    // Nothing: no OCR model configured.
    std::optional<std::string> answer = std::string("text on the image");
    std::optional<AgentError> error;
    // One entry per read, holding the ids of its images. It is mutable because read_images is
    // const and still has to record.
    mutable std::vector<std::vector<std::string>> asked;

    boost::asio::awaitable<bool> enable_image_ocr(fg::SharedRunContext) const override { co_return enabled; }
    boost::asio::awaitable<std::expected<std::optional<std::string>, AgentError>> read_images(
        fg::SharedRunContext, std::vector<chat::ImagePart> images) const override {
        std::vector<std::string> ids;
        for (const auto& i : images) ids.push_back(i.image_id);
        // Recorded before the error is returned, so a failing read counts as asked.
        asked.push_back(ids);
        if (error) co_return std::unexpected(*error);
        co_return answer;
    }
};

// The parts become the user query of a task config in the registry, which is where the image node
// looks for images.
std::shared_ptr<fa::RunContext> request_with(std::vector<chat::StandardChatMessagePart> parts) {
    auto registry = test_registry();
    V2RunTaskConfig config;
    config.gen_task_context.user_query = std::move(parts);
    registry->set_global(config);
    return test_context(registry);
}

TEST(SupervisorImage, ReadsTheImagesOnlyWhenTheRequestHasThemAndTheSwitchIsOn) {
    boost::asio::io_context io;
    const std::string intro =
        "\nHere is the ocr information from the images: ( If you can see the image, you should ignore this info )\n";
    struct Case {
        const char* what;
        bool has_image;
        bool enabled;
        std::optional<std::string> answer;
        std::optional<std::string> ocr;  // the stored text; nothing: image_info unchanged
    };
    // Both conditions are needed for a read. The answer "x" in the first three rows must not turn
    // up anywhere, since nothing is read there. The last row does read, but gets no text and so
    // stores nothing.
    const std::vector<Case> cases = {
        {"image, switch off", true, false, "x", std::nullopt},
        {"no image, switch on", false, true, "x", std::nullopt},
        {"no image, switch off", false, false, "x", std::nullopt},
        {"image, switch on", true, true, "text on the image", intro + "text on the image\n"},
        {"image, no OCR model", true, true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto ocr = std::make_shared<FakeOcr>();
        ocr->enabled = c.enabled;
        ocr->answer = c.answer;
        std::vector<chat::StandardChatMessagePart> parts{chat::TextPart{"look"}};
        // Two images with a text between them: the node has to skip the text, keep the images in
        // order and send both in one read.
        if (c.has_image) {
            parts.push_back(chat::ImagePart{"img-1"});
            parts.push_back(chat::TextPart{"and"});
            parts.push_back(chat::ImagePart{"img-2"});
        }
        auto context = request_with(parts);
        fa::AgentExecution execution;
        execution.run_state.state = framework::DynData::of(UserState{});
        LogCapture capture(spdlog::level::info);
        ASSERT_TRUE(run_on(io, ImageHandler(ocr).handle(fg::NoValue{}, context, execution))) << c.what;
        auto lines = capture.lines();
        EXPECT_EQ(count_lines(lines, std::string("info ImageHandler handling request has_image: ") +
                                         (c.has_image ? "true" : "false") +
                                         ", enable_image_ocr: " + (c.enabled ? "true" : "false")),
                  1u)
            << c.what;
        // An image request with the switch off also logs the "does not contain" line, so that line
        // stands for "not read". The has_image line checked before it tells the two cases apart.
        const bool reads = c.has_image && c.enabled;
        EXPECT_EQ(count_lines(lines, "Request does not contain image content."), reads ? 0u : 1u) << c.what;
        EXPECT_EQ(count_lines(lines, "Request contains image content."), reads ? 1u : 0u) << c.what;
        EXPECT_EQ(ocr->asked.size(), reads ? 1u : 0u) << c.what;
        if (reads) {
            EXPECT_EQ(ocr->asked[0], (std::vector<std::string>{"img-1", "img-2"}));
        }
        auto info = user_state_of(execution.run_state).image_info;
        // Without a stored text image_info stays unset; it does not become an empty record. This
        // covers the case where a read took place but no model answered.
        if (!c.ocr) {
            EXPECT_FALSE(info) << c.what;
            continue;
        }
        ASSERT_TRUE(info) << c.what;
        EXPECT_EQ(info->description, "");
        EXPECT_EQ(info->ocr, *c.ocr);
        EXPECT_EQ(count_lines(lines, "[ImageHandler] get ocr info."), 1u);
    }
}

TEST(SupervisorImage, ASecondRequestReplacesTheTextAndAModelErrorFailsTheNode) {
    boost::asio::io_context io;
    auto ocr = std::make_shared<FakeOcr>();
    auto context = request_with({chat::ImagePart{"img"}});
    fa::AgentExecution execution;
    UserState state;
    // Both fields are filled so that the run shows the whole record being replaced: the earlier
    // description is blanked too, not kept beside the new text.
    state.image_info = ImageInfo{"earlier description", "earlier"};
    execution.run_state.state = framework::DynData::of(state);
    ASSERT_TRUE(run_on(io, ImageHandler(ocr).handle(fg::NoValue{}, context, execution)));
    auto info = user_state_of(execution.run_state).image_info;
    ASSERT_TRUE(info);
    EXPECT_EQ(info->description, "");
    EXPECT_NE(info->ocr.find("text on the image"), std::string::npos);

    // The same execution already holds a text from the first run. An error from the model is
    // passed up with its text unchanged, while a missing model, in the test above, lets the node
    // succeed.
    ocr->error = AgentError(framework::core::LLMError(framework::core::llm_error::OtherError{"model down"}));
    auto failed = run_on(io, ImageHandler(ocr).handle(fg::NoValue{}, context, execution));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), ocr->error->text());
}

TEST(SupervisorImage, TheInformationTextIsCutOnACharacterBoundaryPastTheLimit) {
    const std::string intro =
        "\nHere is the ocr information from the images: ( If you can see the image, you should ignore this info )\n";
    // The finished text is the intro, the OCR text and a closing newline, hence the extra 1. A
    // text of exactly this length fits and keeps its newline.
    const std::size_t room = ocr_info_limit - intro.size() - 1;  // the text that makes exactly the limit
    EXPECT_EQ(ocr_information_text(std::string(room, 'a')), intro + std::string(room, 'a') + "\n");

    // One byte more makes the finished text one over the limit. The cut keeps the first
    // ocr_info_limit bytes, so what is lost is the newline, and the marker is added after the cut.
    // The result is therefore longer than the limit by the marker's 14 bytes.
    std::string over = ocr_information_text(std::string(room + 1, 'a'));
    EXPECT_EQ(over, intro + std::string(room + 1, 'a') + "...[truncated]");
    EXPECT_EQ(over.size(), ocr_info_limit + std::string_view("...[truncated]").size());

    // A three-byte character across the limit is left out whole.
    std::string text = std::string(room - 1, 'a') + "\xE2\x82\xAC" + "tail";
    // The intro and the letters end two bytes short of the limit, so two of the character's three
    // bytes would fit and the third would not. Cutting at the limit would leave broken UTF-8; the
    // cut moves back to the start of the character instead.
    std::string cut = ocr_information_text(text);
    EXPECT_EQ(cut, intro + std::string(room - 1, 'a') + "...[truncated]");
}

}  // namespace
}  // namespace corvo::agent_v3::supervisor::testing
