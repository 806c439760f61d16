/*
 * Exercises the path of a tool call: typed tools behind wrap_tool, the ToolBox that registers
 * them, the definitions map built from the box, and call_tool on top. JSON arguments are decoded
 * into a tool's record, pass through its hooks and come back as a response or an error. The fake
 * tools record what reached them in mutable fields, so a test sets the outcome first, drives the
 * coroutine with run(), then checks both the response and the recording. Tools must be registered
 * before the definitions are collected. The box is called by registered names, while call_tool
 * takes declared names and resolves them through the map.
 */
#include "framework/tool/definitions_index.hpp"
#include "framework/tool/tool_box.hpp"
#include "framework/tool/typed_tool.hpp"

#include "../../support/argument_stream_fakes.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>


namespace corvo::framework::tool {
namespace {

namespace bj = boost::json;
namespace te = core::tool_error;

// Turns a coroutine into a plain blocking call, so test bodies can stay ordinary functions.
template <class T>
T run(boost::asio::awaitable<T> a) {
    // get() blocks this thread until the coroutine ends, so another thread has to be driving the
    // runtime's io context. An exception that leaves the coroutine is rethrown here and fails the
    // test.
    return boost::asio::co_spawn(base::task_runtime().io(), std::move(a), boost::asio::use_future).get();
}

// Comparing serialized text also pins the order of the members, which comparing JSON values would
// not.
std::string text(const bj::value& v) { return json::to_text(v); }

// Decoding needs `text` but not `count`. With null_for_absent, a missing count is written as null,
// so {"text":"hi"} comes back as {"text":"hi","count":null}.
struct EchoParams {
    std::string text;
    std::optional<std::int32_t> count;
    // Lets the tests compare whole decoded records, including whether count was present.
    bool operator==(const EchoParams&) const = default;
};
CORVO_JSON_RECORD(EchoParams, (), (text, count))
constexpr json::RecordOptions corvo_json_options(const EchoParams*) { return {.null_for_absent = true}; }
// This string is what an InvalidParam error reports as its param_type; the decoder's own message
// says "struct EchoParams" instead.
CORVO_TOOL_PARAMS(EchoParams, "test::echo::EchoParams")

struct EchoData {
    std::string said;
};
CORVO_JSON_RECORD(EchoData, (), (said))

using EchoOutput = ToolcallResult<EchoData>;

// A typed tool whose outcome each test chooses; it records what the wrapper handed it.
class EchoTool final : public TypedTool<EchoParams, EchoOutput> {
public:
    // When set, call() returns this error, but after it has updated calls and seen, so a failing
    // run still leaves its trace.
    std::optional<ToolError> fail;
    std::optional<ToolError> fail_after_error;  // nothing: the default hook
    // When set, format_result fails with this text although the call itself succeeded.
    std::optional<std::string> format_fails;
    bool with_artifact = false;
    // Mutable because the tool's hooks are const. It counts call() alone; recovery and streaming
    // leave it untouched, so zero proves that call() did not run.
    mutable int calls = 0;
    // The parameters of the latest call() or overridden recovery. It is empty both before a run
    // and after a run without parameters, so it cannot tell the two apart.
    mutable std::optional<EchoParams> seen;
    // The decoded snapshots in the order the stream delivered them.
    mutable std::vector<EchoParams> streamed;

    std::string name() const override { return "Echo"; }
    std::string description() const override { return "says it back"; }
    bj::value parameters() const override { return bj::object{{"type", "object"}}; }

    boost::asio::awaitable<std::expected<EchoOutput, ToolError>> call(ToolContext,
                                                                      std::optional<EchoParams> params) const override {
        ++calls;
        seen = params;
        if (fail) co_return std::unexpected(*fail);
        EchoOutput out;
        // Absent parameters still give a successful output, with a marker text in place of the
        // missing argument.
        out.data.said = params ? params->text : "<nothing>";
        co_return out;
    }

    // With fail_after_error unset this defers to the base class, so one fake covers both the
    // default recovery and a custom one. The default path records nothing in seen.
    boost::asio::awaitable<std::expected<EchoOutput, ToolError>> call_after_error(
        ToolContext context, std::optional<EchoParams> params, LLMError error) const override {
        if (!fail_after_error)
            co_return co_await TypedTool::call_after_error(std::move(context), std::move(params), std::move(error));
        seen = params;
        co_return std::unexpected(*fail_after_error);
    }

    // Drains the stream until next() gives nothing, which marks its end. Ending the loop earlier
    // would hide later snapshots from the test.
    boost::asio::awaitable<std::expected<void, ToolError>> call_stream(ToolContext,
                                                                       ParamStream<EchoParams> params) const override {
        for (;;) {
            std::optional<EchoParams> next = co_await params.next();
            if (!next) break;
            streamed.push_back(std::move(*next));
        }
        co_return std::expected<void, ToolError>{};
    }

    // The string built here becomes toolmessageResult in the response, apart from the output
    // record that displayResult and originalResult show.
    boost::asio::awaitable<std::expected<bj::value, std::string>> format_result(
        ToolContext, std::optional<EchoParams>, EchoOutput output) const override {
        if (format_fails) co_return std::unexpected(*format_fails);
        co_return bj::value("said " + output.data.said);
    }

    // Returning nothing shows up as "artifact":null in the response; the fixed artifact has no
    // parts and no metadata, so it encodes as [] and null.
    std::optional<core::Artifact> artifact(const ToolContext&, const std::optional<EchoParams>&,
                                           const EchoOutput&) const override {
        if (!with_artifact) return std::nullopt;
        return core::Artifact{"a1", "plan.md", "plan.md", {}, std::nullopt};
    }
};

// The tool without parameters or output.
class NoArgsTool final : public TypedTool<NoParams, NoData> {
public:
    mutable std::vector<bool> seen;  // whether each call had parameters
    std::string name() const override { return "Task"; }
    std::string description() const override { return "runs a task"; }
    bj::value parameters() const override { return nullptr; }
    // Records presence instead of the value, because NoParams has no content to compare.
    boost::asio::awaitable<std::expected<NoData, ToolError>> call(ToolContext,
                                                                  std::optional<NoParams> params) const override {
        seen.push_back(params.has_value());
        co_return NoData{};
    }
};

// Holds the same tool twice: tests set outcomes and read recordings through `echo`, and make their
// calls through the wrapped `tool`. The wrapper must share the object and not clone it, or the two
// would drift apart.
class TypedToolWrapping : public ::testing::Test {
protected:
    ToolResult call(std::optional<bj::value> args) { return run(tool->call(ToolContext{}, std::move(args))); }
    // Supplies a cancelled request as the model error, so a test can recognise that same error
    // when it comes back.
    ToolResult call_after_error(std::optional<bj::value> args) {
        return run(tool->call_after_error(ToolContext{}, std::move(args), LLMError{core::llm_error::RequestCancelled{}}));
    }
    std::shared_ptr<EchoTool> echo = std::make_shared<EchoTool>();
    // Has to stay below echo: members are initialized in declaration order, and this initializer
    // reads echo.
    std::shared_ptr<Tool> tool = wrap_tool<EchoTool>(echo);
};

// One call produces the text for the model, the display result, the display parameters and the
// original result, with the artifact ahead of them.
TEST_F(TypedToolWrapping, ASuccessfulCallCarriesItsFourViewsInTheirOrder) {
    echo->with_artifact = true;
    // `extra` is no member of EchoParams and is dropped without an error, so it is missing from
    // displayParams below.
    auto response = call(bj::object{{"text", "hi"}, {"extra", 1}});
    ASSERT_TRUE(response);
    EXPECT_EQ(text(to_json(*response)),
              R"({"success":{"code":0,"artifact":{"artifact_id":"a1","name":"plan.md","description":"plan.md",)"
              R"("parts":[],"metadata":null},"toolmessageResult":"said hi",)"
              R"("displayResult":{"status":"success","error_message":"","data":{"said":"hi"},"render":null,)"
              R"("is_truncated":null,"interrupt":null,"images":null},)"
              R"("displayParams":{"text":"hi","count":null},)"
              R"("originalResult":{"status":"success","error_message":"","data":{"said":"hi"},"render":null,)"
              R"("is_truncated":null,"interrupt":null,"images":null}}})");
    EXPECT_EQ(echo->seen, (EchoParams{"hi", std::nullopt}));
}

// Absent arguments are not decoded into an empty record. If they were, this call would fail,
// because `text` is required.
TEST_F(TypedToolWrapping, NoArgumentsReachTheToolAsAbsentParameters) {
    auto response = call(std::nullopt);
    ASSERT_TRUE(response);
    const auto& success = std::get<SuccessResponse>(*response);
    EXPECT_FALSE(echo->seen);
    EXPECT_FALSE(success.display_params);
    // The artifact is null here because with_artifact was left false; the key itself is still
    // written.
    EXPECT_EQ(text(json::encode(success)).find(R"("artifact":null)") != std::string::npos, true);
    EXPECT_EQ(text(to_json(*response)).find(R"("displayParams":null)") != std::string::npos, true);
}

// Decoding is a gate in front of call(): a bad value is an error of the call, not a fail response,
// and the message names the first thing that did not fit.
TEST_F(TypedToolWrapping, UndecodableArgumentsFailBeforeTheToolRuns) {
    struct Case {
        bj::value args;
        std::string message;
    } cases[] = {
        {bj::object{{"count", 2}}, "missing field `text`"},
        {bj::object{{"text", 5}}, "invalid type: integer `5`, expected a string"},
        {bj::value("hi"), "invalid type: string \"hi\", expected struct EchoParams"},
    };
    for (auto& c : cases) {
        auto response = call(c.args);
        ASSERT_FALSE(response) << c.message;
        // get_if returns null for another alternative, so the assertion below it must pass before
        // the fields are read.
        const auto* invalid = std::get_if<te::InvalidParam>(&response.error());
        ASSERT_TRUE(invalid) << c.message;
        EXPECT_EQ(invalid->tool_name, "Echo");
        EXPECT_EQ(invalid->param_type, "test::echo::EchoParams");
        EXPECT_EQ(invalid->message, c.message);
    }
    // All three cases share one EchoTool, so a zero here covers the whole loop.
    EXPECT_EQ(echo->calls, 0);
}

// An error returned by the tool still leaves the expected in its success state. It holds a
// FailResponse with code 1 and the error's text, unlike the decoding errors above, which take the
// error side.
TEST_F(TypedToolWrapping, AToolFailureIsAFailOutcomeWithCodeOne) {
    echo->fail = ToolError{te::ToolNotFound{"x"}};
    auto response = call(bj::object{{"text", "hi"}});
    ASSERT_TRUE(response);
    EXPECT_EQ(text(to_json(*response)), R"({"fail":{"code":1,"error_message":"tool x not found"}})");
    // a model error raised by the tool's own call is an outcome too
    echo->fail = ToolError{te::LLMError{LLMError{core::llm_error::RequestCancelled{}}}};
    response = call(bj::object{{"text", "hi"}});
    ASSERT_TRUE(response);
    EXPECT_TRUE(std::holds_alternative<FailResponse>(*response));
}

// Formatting runs after a successful call, and its failure discards that success: the caller gets
// an error, not a fail response.
TEST_F(TypedToolWrapping, AFailingFormatTurnsSuccessIntoInvalidResponseFormat) {
    echo->format_fails = "key must be a string";
    auto response = call(bj::object{{"text", "hi"}});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text(), "invalid response format: key must be a string");
}

// Recovery is lenient where call() is strict. {"count":1} lacks `text`, yet the hook runs with a
// default EchoParams, and the count of 1 is not carried over.
TEST_F(TypedToolWrapping, AfterAModelErrorUndecodableArgumentsGiveTheDefaultRecord) {
    echo->fail_after_error = ToolError{te::RawError{"gave up"}};
    auto response = call_after_error(bj::object{{"count", 1}});
    ASSERT_TRUE(response);
    EXPECT_EQ(echo->seen, EchoParams{});
    EXPECT_EQ(text(to_json(*response)), R"({"fail":{"code":1,"error_message":"gave up"}})");

    // Absent arguments stay absent here; the default record stands in just for a value that was
    // given and did not decode. This run also clears the record left in seen by the first one.
    response = call_after_error(std::nullopt);
    ASSERT_TRUE(response);
    EXPECT_FALSE(echo->seen);
}

// A model error that comes out of the default recovery lands on the error side, whereas the same
// error returned by call() becomes a FailResponse. That difference lets a caller tell an unhandled
// model failure from a tool that failed.
TEST_F(TypedToolWrapping, TheDefaultRecoveryHandsTheModelErrorBack) {
    auto response = call_after_error(bj::object{{"text", "hi"}});
    ASSERT_FALSE(response);
    const auto* model = std::get_if<te::LLMError>(&response.error());
    ASSERT_TRUE(model);
    EXPECT_TRUE(std::holds_alternative<core::llm_error::RequestCancelled>(model->value));
}

// Of the four snapshots, the first has no `text` yet and the last has a string for `count`, so the
// tool sees "a" and then "ab" with 3. A half-written argument must not end the stream.
TEST_F(TypedToolWrapping, StreamedSnapshotsThatDoNotDecodeAreSkippedButStayInTheSlot) {
    ToolContext context;
    auto stream = std::make_unique<corvo::testing::ScriptedArguments>("Echo", std::vector<bj::value>{
        bj::object{{"te", nullptr}}, bj::object{{"text", "a"}}, bj::object{{"text", "ab"}, {"count", 3}},
        bj::object{{"text", "abc"}, {"count", "x"}}});
    auto done = run(tool->call_stream(context, std::move(stream)));
    ASSERT_TRUE(done);
    EXPECT_EQ(echo->streamed, (std::vector<EchoParams>{{"a", std::nullopt}, {"ab", 3}}));
    // The slot holds the last raw snapshot, including the one that did not decode. The context is
    // taken by value, so this also needs the slot to be shared between copies of a context.
    EXPECT_EQ(context.tool_slot_get(), (bj::value(bj::object{{"text", "abc"}, {"count", "x"}})));
}

// A tool that does not override definitions() is declared once, under its own name, description
// and parameters, with the plain tag.
TEST_F(TypedToolWrapping, TheDefaultDefinitionsDeclareThePlainTool) {
    auto declarations = run(tool->definitions(ToolContext{}));
    ASSERT_EQ(declarations.size(), 1u);
    EXPECT_EQ(declarations[0],
              (ToolDeclaration{"Echo", "says it back", std::nullopt, tag::Plain{}, bj::object{{"type", "object"}}}));
    EXPECT_FALSE(tool->aliases());
    EXPECT_FALSE(tool->label());
}

// Even an empty object is refused for a tool without parameters, and its param_type is reported as
// "()".
TEST(TypedToolWithoutParameters, OnlyNullOrNoArgumentsRun) {
    auto typed = std::make_shared<NoArgsTool>();
    auto tool = wrap_tool<NoArgsTool>(typed);
    auto refused = run(tool->call(ToolContext{}, bj::value(bj::object{})));
    ASSERT_FALSE(refused);
    const auto* invalid = std::get_if<te::InvalidParam>(&refused.error());
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->param_type, "()");
    EXPECT_EQ(invalid->tool_name, "Task");

    // The first entry is an optional that holds JSON null and the second is an empty optional.
    // They reach the tool as present and absent parameters, yet give the same response text.
    for (std::optional<bj::value> args : {std::optional<bj::value>(nullptr), std::optional<bj::value>()}) {
        auto response = run(tool->call(ToolContext{}, args));
        ASSERT_TRUE(response);
        EXPECT_EQ(text(to_json(*response)),
                  R"({"success":{"code":0,"artifact":null,"toolmessageResult":null,"displayResult":null,)"
                  R"("displayParams":null,"originalResult":null}})");
    }
    // after a model error a value other than null is ignored
    auto recovered = run(tool->call_after_error(ToolContext{}, bj::value(bj::object{}), LLMError{}));
    // The object that call() refused does not give InvalidParam here; the default recovery hands
    // back the model error instead.
    ASSERT_FALSE(recovered);
    EXPECT_TRUE(std::holds_alternative<te::LLMError>(recovered.error()));
    // Two entries show that neither the refused call nor the recovery reached the tool's call().
    EXPECT_EQ(typed->seen, (std::vector<bool>{true, false}));
}

// A plain tool with a fixed list of declarations and aliases, counting its calls.
class ListedTool final : public Tool {
public:
    ListedTool(std::string name, std::vector<ToolDeclaration> declarations,
               std::optional<std::vector<std::string>> aliases = std::nullopt)
        : name_(std::move(name)), declarations_(std::move(declarations)), aliases_(std::move(aliases)) {}

    mutable int calls = 0;
    mutable int calls_after_error = 0;
    // Overwritten by both call paths, so it describes the latest one. Keeping the context lets a
    // test inspect its slot and extensions after the coroutine has ended.
    mutable std::optional<ToolContext> last_context;
    mutable std::optional<bj::value> last_arguments;

    std::string name() const override { return name_; }
    std::string description() const override { return name_ + " tool"; }
    bj::value parameters() const override { return nullptr; }
    std::optional<std::vector<std::string>> aliases() const override { return aliases_; }
    boost::asio::awaitable<ToolResult> call(ToolContext context, std::optional<bj::value> args) const override {
        ++calls;
        last_context = context;
        last_arguments = args;
        // The response carries the tool's registered name, so a test can see which tool ran even
        // when it was called by another name.
        co_return ToolResponse(FailResponse{1, name_});
    }
    boost::asio::awaitable<ToolResult> call_after_error(ToolContext context, std::optional<bj::value> args,
                                                        LLMError) const override {
        ++calls_after_error;
        last_context = context;
        last_arguments = args;
        // The suffix tells a recovery from an ordinary call by the response alone.
        co_return ToolResponse(FailResponse{1, name_ + " after error"});
    }
    boost::asio::awaitable<std::expected<void, ToolError>> call_stream(ToolContext,
                                                                       std::unique_ptr<ArgumentStream>) const override {
        co_return std::expected<void, ToolError>{};
    }
    // The declared names are independent of name() and aliases(), which is what lets tests keep
    // registered and declared names apart.
    boost::asio::awaitable<std::vector<ToolDeclaration>> definitions(ToolContext) const override {
        co_return declarations_;
    }

private:
    std::string name_;
    std::vector<ToolDeclaration> declarations_;
    std::optional<std::vector<std::string>> aliases_;
};

// Fills in the fields the definition tests do not look at; the name and the tag are what they
// vary.
ToolDeclaration declared(std::string name, ToolDefinitionTag tag = tag::Plain{}) {
    return ToolDeclaration{std::move(name), "d", std::nullopt, std::move(tag), bj::object{}};
}

// Names and aliases share one namespace, and the first holder of a name keeps it.
TEST(ToolBoxRegistry, NamesAreUniqueAndKeepTheirOrder) {
    ToolBox box;
    auto first = std::make_shared<ListedTool>("Read", std::vector<ToolDeclaration>{});
    auto second = std::make_shared<ListedTool>("Read", std::vector<ToolDeclaration>{});
    auto aliased = std::make_shared<ListedTool>("Patch", std::vector<ToolDeclaration>{},
                                                std::vector<std::string>{"apply_patch", "Read", "late"});
    ASSERT_TRUE(box.add_tool(first));
    auto taken = box.add_tool(second);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text(), "tool Read has already exists");
    // The refused tool has the same name, so comparing pointers is what proves that the first one
    // was not replaced.
    EXPECT_EQ(box.get("Read")->get(), first.get());

    // an alias that is taken ends the registration; the names before it stay
    auto clash = box.add_tool(aliased);
    // The names are tried in order: "Patch" and "apply_patch" go in, "Read" is taken, and "late"
    // is not reached. Registration is not rolled back, so a caller that sees an error may still
    // find the tool in the box.
    ASSERT_FALSE(clash);
    EXPECT_TRUE(std::holds_alternative<te::ToolExists>(clash.error()));
    EXPECT_TRUE(box.contains("Patch"));
    EXPECT_TRUE(box.contains("apply_patch"));
    EXPECT_FALSE(box.contains("late"));
    // Lookup is case-sensitive: "Read" is held, "read" is not.
    EXPECT_FALSE(box.contains("read"));

    auto tools = box.tools();
    // The list has one entry for each held name, not for each tool, so the aliased tool appears
    // twice: Read, Patch, apply_patch.
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0].get(), first.get());
    EXPECT_EQ(tools[1].get(), aliased.get());
    EXPECT_EQ(tools[2].get(), aliased.get());
}

// An empty name and an unknown name give different errors, and both are settled before a tool is
// touched.
TEST(ToolBoxRegistry, CallsCheckTheNameFirst) {
    ToolBox box;
    auto read = std::make_shared<ListedTool>("Read", std::vector<ToolDeclaration>{});
    ASSERT_TRUE(box.add_tool(read));
    auto empty = run(box.call("", ToolContext{}, bj::object{}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "tool name empty");
    auto unknown = run(box.call("Write", ToolContext{}, bj::object{}));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "tool Write not found");
    // Streaming goes through the same name check, so the stream given here is not handed to a
    // tool.
    auto streamed = run(box.call_stream("Write", ToolContext{}, std::make_unique<corvo::testing::ScriptedArguments>(
                                                      "Echo", std::vector<bj::value>{})));
    ASSERT_FALSE(streamed);
    EXPECT_TRUE(std::holds_alternative<te::ToolNotFound>(streamed.error()));

    auto ran = run(box.call("Read", ToolContext{}, bj::object{{"a", 1}}));
    ASSERT_TRUE(ran);
    EXPECT_EQ(std::get<FailResponse>(*ran).error_message, "Read");
    // The box passes the JSON on as it is; decoding is left to the tool.
    EXPECT_EQ(read->last_arguments, std::optional<bj::value>(bj::object{{"a", 1}}));
    auto recovered = run(box.call_with_error("Read", ToolContext{}, bj::object{}, LLMError{}));
    ASSERT_TRUE(recovered);
    EXPECT_EQ(std::get<FailResponse>(*recovered).error_message, "Read after error");
    // One count on each path: the ordinary call and the recovery do not run each other.
    EXPECT_EQ(read->calls, 1);
    EXPECT_EQ(read->calls_after_error, 1);
}

// The map is keyed by declared name, and its entries hold the registered name of the tool behind
// it. One tool may declare several names, as ApplyPatch does here.
TEST(ToolBoxDefinitions, EveryDeclarationMapsToTheToolThatGaveIt) {
    ToolBox box;
    ASSERT_TRUE(box.add_tool(std::make_shared<ListedTool>(
        "ApplyPatch", std::vector<ToolDeclaration>{declared("apply_patch"), declared("patch")})));
    ASSERT_TRUE(box.add_tool(std::make_shared<ListedTool>(
        "Task", std::vector<ToolDeclaration>{declared("coder", tag::Agent{"coder"})})));
    auto map = run(box.call_tool_box(ToolContext{}));
    ASSERT_TRUE(map);
    std::vector<std::pair<std::string, std::string>> seen;
    // Collected in iteration order, so the comparison also checks that the map follows
    // registration order and then declaration order.
    for (const auto& [name, definition] : *map) seen.emplace_back(name, definition.tool_name);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"apply_patch", "ApplyPatch"}, {"patch", "ApplyPatch"}, {"coder", "Task"}}));
    EXPECT_EQ(*resolve_tool_name(*map, "patch"), "ApplyPatch");
    EXPECT_TRUE(is_agent_tool(*map, "coder"));
    EXPECT_FALSE(is_agent_tool(*map, "patch"));
    // An unknown name is simply not an agent tool; the question does not produce an error.
    EXPECT_FALSE(is_agent_tool(*map, "nobody"));
    EXPECT_TRUE(has_definition(*map, "coder"));
    // A registered name is no key of the map unless the tool also declares it. ApplyPatch declares
    // just apply_patch and patch.
    EXPECT_EQ(resolve_tool_name(*map, "ApplyPatch").error().text(), "tool ApplyPatch not found");
    EXPECT_EQ(resolve_tool_name(*map, "").error().text(), "tool name empty");
    // With an empty map the name passes through unchanged, whereas a map with entries rejects
    // names it does not hold.
    EXPECT_EQ(*resolve_tool_name(DefinitionsMap{}, "Anything"), "Anything");

    // The run context sees the same answers through its tool index.
    DefinitionsIndex index(*map);
    // A name comes back for agent-tagged declarations; a plain tool and an unknown name both give
    // nothing.
    EXPECT_EQ(index.agent_tool_name("coder"), std::optional<std::string>("coder"));
    EXPECT_EQ(index.agent_tool_name("patch"), std::nullopt);
    EXPECT_EQ(index.agent_tool_name("nobody"), std::nullopt);
    EXPECT_EQ(index.resolve("patch"), std::optional<std::string>("ApplyPatch"));
    // Where resolve_tool_name gives an error, the index gives an empty optional.
    EXPECT_EQ(index.resolve("ApplyPatch"), std::nullopt);
}

// Both tools register without trouble because their own names differ. The clash on "shared"
// appears when the map is built, and it fails the whole map instead of dropping one entry.
TEST(ToolBoxDefinitions, ANameDeclaredTwiceFailsEvenAcrossTools) {
    ToolBox box;
    ASSERT_TRUE(box.add_tool(std::make_shared<ListedTool>("A", std::vector<ToolDeclaration>{declared("shared")})));
    ASSERT_TRUE(box.add_tool(std::make_shared<ListedTool>("B", std::vector<ToolDeclaration>{declared("shared")})));
    auto map = run(box.call_tool_box(ToolContext{}));
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error().text(), "duplicate tool name shared");
}

// The box holds this tool under two names. Collecting its definitions once per name would meet
// "ExitPlanMode" twice and fail as a duplicate, so the tool has to be visited once.
TEST(ToolBoxDefinitions, AToolHeldUnderAnAliasDeclaresItsNamesOnce) {
    ToolBox box;
    ASSERT_TRUE(box.add_tool(std::make_shared<ListedTool>("ExitPlanMode", std::vector<ToolDeclaration>{declared("ExitPlanMode")},
                                                          std::vector<std::string>{"exit_plan_mode"})));
    ASSERT_TRUE(box.contains("exit_plan_mode"));
    auto map = run(box.call_tool_box(ToolContext{}));
    ASSERT_TRUE(map) << map.error().text();
    ASSERT_EQ(map->size(), 1u);
    EXPECT_EQ(*resolve_tool_name(*map, "ExitPlanMode"), "ExitPlanMode");
}

// Runs call_tool against a real box and the map built from it. ApplyPatch is registered under one
// name and declared under another, so a test can see which name is used at which step.
class AgentToolCall : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(box->add_tool(tool));
        // Registered but declaring nothing, so it is in the box and missing from the map.
        ASSERT_TRUE(box->add_tool(std::make_shared<ListedTool>("Hidden", std::vector<ToolDeclaration>{})));
        auto built = run(box->call_tool_box(ToolContext{}));
        ASSERT_TRUE(built);
        definitions = std::move(*built);
    }
    // Copies `definitions` at the time of the call, so a test can replace the map first. The
    // literal 1 reaches the tool as its mode_flag, and an `error` selects the recovery path.
    std::expected<ToolResponse, core::AgentError> call(std::string name, std::shared_ptr<const ToolBox> with_box,
                                                       std::optional<LLMError> error = std::nullopt) {
        ToolCallInput input;
        input.context.session_id = "s1";
        input.context.extensions = run_registry;
        input.arguments = bj::object{{"patch", "+x"}};
        input.error = std::move(error);
        return run(call_tool(std::make_shared<const DefinitionsMap>(definitions), std::move(with_box), 1, std::move(name),
                             std::move(input)));
    }
    std::shared_ptr<ListedTool> tool =
        std::make_shared<ListedTool>("ApplyPatch", std::vector<ToolDeclaration>{declared("apply_patch", tag::Mcp{"srv", "t"})});
    std::shared_ptr<ToolBox> box = std::make_shared<ToolBox>();
    // Held by the fixture and also given to the call, so a test can check afterwards that the
    // run's registry was not written to.
    std::shared_ptr<TypeRegistry> run_registry = std::make_shared<TypeRegistry>();
    DefinitionsMap definitions;
};

// The tool gets the session and the run's values, plus the arguments in its slot and the
// definition it was called by.
TEST_F(AgentToolCall, TheCalledNameRunsItsToolInAContextOfItsOwn) {
    run_registry->set_global<std::string>("run value");
    auto response = call("apply_patch", box);
    ASSERT_TRUE(response);
    EXPECT_EQ(std::get<FailResponse>(*response).error_message, "ApplyPatch");
    ASSERT_TRUE(tool->last_context);
    const ToolContext& seen = *tool->last_context;
    EXPECT_EQ(seen.session_id, std::optional<std::string>("s1"));
    EXPECT_EQ(seen.mode_flag, 1);
    EXPECT_EQ(seen.tool_slot_get(), (bj::value(bj::object{{"patch", "+x"}})));
    // The definition is the one for the declared name, so a tool with several declarations can
    // tell which of them was called.
    const auto* definition = seen.extensions->try_get_global<ToolDefinition>();
    ASSERT_TRUE(definition);
    EXPECT_EQ(definition->name, "apply_patch");
    EXPECT_EQ(definition->tag, ToolDefinitionTag(tag::Mcp{"srv", "t"}));
    // Values set on the run's registry stay readable through the call's own registry.
    EXPECT_EQ(seen.extensions->get_global<std::string>(), "run value");
    // the run's registry itself is left as it was
    EXPECT_FALSE(run_registry->try_get_global<ToolDefinition>());

    auto recovered = call("apply_patch", box, LLMError{});
    ASSERT_TRUE(recovered);
    EXPECT_EQ(tool->calls_after_error, 1);
}

// The definition is looked up before the tool, so a tool that is in the box but declares nothing
// cannot be reached.
TEST_F(AgentToolCall, NamesOutsideTheDefinitionsOrAMissingBoxFail) {
    auto hidden = call("Hidden", box);
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().text(), "tool Hidden not found");
    auto empty = call("", box);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "tool name empty");
    // The name is in the map here, so the failure comes from the missing box alone.
    auto unboxed = call("apply_patch", nullptr);
    ASSERT_FALSE(unboxed);
    EXPECT_EQ(unboxed.error().text(), "Toolbox is not initialized");
    EXPECT_TRUE(std::holds_alternative<core::agent_error::InternalError>(unboxed.error()));
    // over an empty definitions map every call fails at the definition
    definitions = DefinitionsMap{};
    // An empty map is no pass-through at this level: resolve_tool_name would return "ApplyPatch"
    // unchanged, but call_tool also needs a definition and finds none.
    auto unmapped = call("ApplyPatch", box);
    ASSERT_FALSE(unmapped);
    EXPECT_EQ(unmapped.error().text(), "tool ApplyPatch not found");
    // Holds for the whole test: none of the refused calls got as far as the tool.
    EXPECT_EQ(tool->calls, 0);
}

}  // namespace
}  // namespace corvo::framework::tool
