// The apply service over a scripted model service and an in-memory record store: the model call's
// stream reading, fast apply and its fallback, the block road, the repair of SEARCH/REPLACE blocks
// and the IDE's fix request.
#include "domain/apply/apply_service_impl.hpp"

#include "support/model_service_fakes.hpp"
#include "telemetry_events/support.hpp"

#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/privacy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace corvo::apply {
namespace {

namespace bj = boost::json;
using adapter::LLMStreamItem;

// Drives one coroutine to its end on a private io_context, so the tests can stay synchronous.
// io.run() returns when no work is left, and get() hands back the result or rethrows what the
// coroutine threw.
template <class T>
T run(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return done.get();
}

LLMStreamItem text(std::string t) { return adapter::LLMStreamEvent{adapter::OutputEvent{std::move(t), {}, {}}}; }
// A script needs this at its end to count as a complete answer; leaving it out is how a cut stream
// is imitated.
LLMStreamItem done() { return adapter::LLMStreamEvent{adapter::DoneEvent{"stop"}}; }
LLMStreamItem error_event(std::string m, int code) {
    return adapter::LLMStreamEvent{adapter::ErrorEvent{std::move(m), code, {}, {}}};
}
std::deque<LLMStreamItem> answer(std::string t) { return {text(std::move(t)), done()}; }

struct Call {
    model::CustomModel model;
    model::LlmRawChatArgs args;
    // Reads the last message, where the request text stands after the system message. It expects
    // at least one message with one content part.
    std::string prompt() const { return args.messages.back().content.front().text.value_or(""); }
};

class ScriptedModels final : public testing::UnusedModelService {
public:
    std::deque<std::deque<LLMStreamItem>> answers;  // one per call; the last repeats
    std::vector<Call> calls;

    boost::asio::awaitable<model::RawChatResult> llm_raw_chat(chat::AgentContext, model::CustomModel model,
                                                              model::LlmRawChatArgs args) override {
        // The call is recorded before a script is chosen, so calls counts each request, including
        // those whose stream ends in an error.
        calls.push_back({std::move(model), std::move(args)});
        // Copied, not moved, because the last script stays in the queue for later calls. With two
        // scripts the first call gets the first and each later call the second. front() needs at
        // least one script, so a test sets answers before it calls the service.
        std::deque<LLMStreamItem> items = answers.front();
        if (answers.size() > 1) answers.pop_front();
        co_return std::make_unique<testing::ScriptedStream>(std::move(items));
    }
};

class MemoryRecords final : public FastApplyRecordRepository {
public:
    std::vector<FastApplyRecord> rows;
    boost::asio::awaitable<std::expected<void, ApplyError>> create(FastApplyRecord record) override {
        // Rows are appended without looking for duplicates, so a second store of the same source
        // would show up in the row count.
        rows.push_back(std::move(record));
        co_return std::expected<void, ApplyError>{};
    }
    // Type and id must both match, so a tool call and a code block with the same id do not answer
    // for each other. A miss is an empty optional, not an error.
    boost::asio::awaitable<std::expected<std::optional<FastApplyRecord>, ApplyError>> find_by_source(
        FastApplySourceType type, std::string id) override {
        for (const auto& r : rows)
            if (r.source_type == type && r.source_id == id) co_return r;
        co_return std::nullopt;
    }
};

// Builds the reply the block prompts ask for: an object whose result array holds old_str and
// new_str pairs, wrapped in a json code fence as models often send it, so the parsing has to get
// past the fence.
std::string fix_answer(std::vector<std::pair<std::string, std::string>> blocks) {
    bj::array result;
    for (auto& [o, n] : blocks) result.push_back(bj::object{{"old_str", o}, {"new_str", n}});
    return "```json\n" + bj::serialize(bj::object{{"result", result}}) + "\n```";
}

std::string lines(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
}

class ApplyServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        telemetry::set_privacy_mode_source(
            std::make_shared<telemetry_test::FixedPrivacyMode>(telemetry::PrivacyMode::off));
        telemetry::set_drelm_event_sink([this](telemetry::DrelmRoute, bj::object record) {
            std::lock_guard lock(m);
            // Other telemetry records are dropped, so the tests can compare the kept list exactly.
            // The lock covers the push because invoke_types reads the same vector.
            if (record.at("payload").at("name").as_string() == "kesto_corvo_apply_invoke")
                events.push_back(record.at("payload").at("categories").as_object());
        });
        ApplyServiceOptions options;
        // The limit is read through this at each call, so a test may change it after the service
        // is built. The lambda is a coroutine and reaches its capture through the closure, which
        // therefore has to live as long as the coroutine runs.
        options.fix_edit_file_size_limit = [this](chat::AgentContext) -> boost::asio::awaitable<std::uint64_t> {
            co_return limit;
        };
        // Also read at call time, which lets one test switch environments between two calls on the
        // same service.
        options.ai_native_env = [this] { return env; };
        service = std::make_shared<ApplyServiceImpl>(models, records, nullptr, std::move(options));
        caller.config_name = "caller-config";
        caller.model_name = "caller-model";
    }
    void TearDown() override {
        // The sink captures this fixture, so it must be removed before the fixture is destroyed,
        // or a later event would write into freed memory.
        telemetry::set_drelm_event_sink({});
        telemetry::set_privacy_mode_source(nullptr);
    }
    std::vector<std::string> invoke_types() {
        std::lock_guard lock(m);
        std::vector<std::string> out;
        for (auto& e : events) {
            // Joins both fields, for example "FastApply:failed", in the order the events came in,
            // so one comparison checks the types, the outcomes and their order.
            out.push_back(std::string(e.at("invoke_type").as_string()) + ":" + std::string(e.at("status").as_string()));
        }
        return out;
    }
    // The .go path is what makes the expected language "go". The source id is the key of the
    // record store: a test that wants a second model call in the same fixture has to pass another
    // id, or it gets the stored answer.
    FastApplyRequest request(std::string code_before, std::string source = "call-1") {
        return {std::move(source), std::move(code_before), "rename x to y", "rename", "src/a.go", "m1",
                std::nullopt,      std::nullopt,           std::nullopt};
    }
    std::expected<FastApplyOutput, ApplyError> fast_apply(FastApplyRequest r,
                                                          FastApplySourceType t = FastApplySourceType::tool_call) {
        return run(service->fast_apply({}, std::move(r), caller, t, model::RawChatFunction::builder));
    }

    std::shared_ptr<ScriptedModels> models = std::make_shared<ScriptedModels>();
    std::shared_ptr<MemoryRecords> records = std::make_shared<MemoryRecords>();
    std::shared_ptr<ApplyServiceImpl> service;
    model::CustomModel caller;
    // Far above the small texts used here, so the fallback is allowed unless a test lowers it.
    std::uint64_t limit = 50000;
    std::optional<std::string> env;
    std::mutex m;
    std::vector<bj::object> events;
};

TEST_F(ApplyServiceTest, ARewriteIsStoredAndAnsweredFromTheStoreTheSecondTime) {
    models->answers = {answer("let y = 1;\n")};
    auto first = fast_apply(request("let x = 1;\n"));
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->code_after, "let y = 1;\n");
    EXPECT_EQ(first->model_config_name, "caller-config");  // nothing configured: the caller's model
    ASSERT_EQ(models->calls.size(), 1u);
    EXPECT_EQ(models->calls[0].args.usage, model::LLMCallFrom::fast_apply);
    // Two messages are sent, and the checks on the prompt below look at the second.
    EXPECT_EQ(models->calls[0].args.messages.size(), 2u);
    EXPECT_NE(models->calls[0].prompt().find("let x = 1;"), std::string::npos);
    EXPECT_NE(models->calls[0].prompt().find("language=\"go\""), std::string::npos);
    ASSERT_EQ(records->rows.size(), 1u);
    EXPECT_EQ(records->rows[0].edit_context, (ApplyContext{"src/a.go", "go", std::nullopt}));
    // The record keeps the prompt exactly as sent, so a stored result can be traced to its
    // request.
    EXPECT_EQ(records->rows[0].full_prompt, models->calls[0].prompt());
    EXPECT_EQ(invoke_types(), std::vector<std::string>{"FastApply:success"});

    auto again = fast_apply(request("let x = 1;\n"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code_after, "let y = 1;\n");
    // No model took part in this answer, so no configuration is named. The unchanged counts below
    // show that the store was read and not written again.
    EXPECT_EQ(again->model_config_name, "");
    EXPECT_EQ(models->calls.size(), 1u);
    EXPECT_EQ(records->rows.size(), 1u);
    // a code-block record is never looked up
    auto block = fast_apply(request("let x = 1;\n", "b-1"), FastApplySourceType::code_block);
    ASSERT_TRUE(block);
    (void)fast_apply(request("let x = 1;\n", "b-1"), FastApplySourceType::code_block);
    // One call for the rewrite and one for each of the two code-block requests, although both used
    // the id b-1. The repeated tool call added none.
    EXPECT_EQ(models->calls.size(), 3u);
}

TEST_F(ApplyServiceTest, UnchangedAnswersEndWithoutAFallback) {
    // The first reply contains the marker sentence inside other text. The second equals the old
    // code once the whitespace at both ends is removed. Both must be told apart from a failure,
    // which would start the fallback.
    for (std::string reply : {"some <File before editing is no change> text", "  let x = 1;  \n\n"}) {
        models->calls.clear();
        models->answers = {answer(reply)};
        auto r = fast_apply(request("let x = 1;"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ApplyError::Kind::not_changed) << reply;
        // One call proves that no fallback ran: asking again would be pointless when the model
        // found nothing to change.
        EXPECT_EQ(models->calls.size(), 1u);
    }
    EXPECT_TRUE(records->rows.empty());
}

TEST_F(ApplyServiceTest, AnEmptyAnswerFallsBackToGeneratedBlocks) {
    // The rewrite gets nothing, so the second script serves the fallback. Replacing "let x" by
    // "let y" in "let x = 1;\n" gives the expected "let y = 1;\n".
    models->answers = {answer(""), answer(fix_answer({{"let x", "let y"}}))};
    auto r = fast_apply(request("let x = 1;\n"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->code_after, "let y = 1;\n");
    EXPECT_EQ(r->model_config_name, "caller-config");
    ASSERT_EQ(models->calls.size(), 2u);
    EXPECT_EQ(models->calls[1].args.usage, model::LLMCallFrom::fast_apply_fix);
    // The fallback asks for structured blocks, so its prompt carries a JSON schema that the
    // rewrite prompt has no need of.
    EXPECT_NE(models->calls[1].prompt().find("\"$schema\""), std::string::npos);
    EXPECT_EQ(invoke_types(), (std::vector<std::string>{"FastApply:failed", "FastApplyFix:success"}));
    ASSERT_EQ(records->rows.size(), 1u);
    // The stored prompt is that of the rewrite, even though the result came from the fallback's
    // blocks.
    EXPECT_EQ(records->rows[0].full_prompt, models->calls[0].prompt());
}

TEST_F(ApplyServiceTest, FailuresOfBothAttemptsKeepTheirOwnErrors) {
    // the model's error event, then the same for the fallback
    models->answers = {{error_event("m", 7)}};
    // One script serves both attempts, so both fail with code 7 and message "m". The code and text
    // of the event must reach the caller unaltered.
    auto custom = fast_apply(request("a\n"));
    ASSERT_FALSE(custom);
    EXPECT_EQ(custom.error().kind, ApplyError::Kind::custom_error);
    EXPECT_EQ(custom.error().code, 7);
    EXPECT_EQ(custom.error().message, "m");
    EXPECT_EQ(models->calls.size(), 2u);

    // blocks that match nothing: both errors in one FixInvalidFormat
    models->calls.clear();
    models->answers = {answer(""), answer(fix_answer({{"nowhere to be found in it", "x"}}))};
    auto unplaced = fast_apply(request("a\n", "call-2"));
    ASSERT_FALSE(unplaced);
    EXPECT_EQ(unplaced.error().kind, ApplyError::Kind::fix_invalid_format);
    // rfind with position 0 can match just at the start, so this tests a prefix. Both causes
    // appear in order: why the rewrite failed, then why its blocks could not be placed.
    EXPECT_EQ(unplaced.error().message.rfind("fast_apply error: ModelResponseContentEmpty, search replace fix error: "
                                             "search content not found",
                                             0),
              0u)
        << unplaced.error().message;

    // above the repair size limit: the rewrite's error, no second call
    models->calls.clear();
    models->answers = {answer("")};
    // "abcd" is four bytes and so over the limit of 3. The fallback is skipped, and the caller
    // gets the rewrite's own error instead of a combined one.
    limit = 3;
    auto big = fast_apply(request("abcd", "call-3"));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, ApplyError::Kind::model_response_content_empty);
    EXPECT_EQ(models->calls.size(), 1u);
}

// A stream that ends without its done event carries a cut answer: it must not become the file.
TEST_F(ApplyServiceTest, AStreamCutBeforeItsDoneEventIsAnError) {
    models->answers = {{text("let y")}};
    auto r = fast_apply(request("let x = 1;\n"));
    ASSERT_FALSE(r);
    // The text "let y" did arrive, but without the done event it cannot be told from a finished
    // answer, so it is reported as a system error and nothing is stored.
    EXPECT_EQ(r.error().kind, ApplyError::Kind::system);
    EXPECT_EQ(models->calls.size(), 2u);  // the rewrite and the fallback, both cut
    EXPECT_TRUE(records->rows.empty());
}

TEST_F(ApplyServiceTest, ThePluginFlowUsesTheBuiltInFastApplyModel) {
    env = "plugin_remote";
    models->answers = {answer("new\n")};
    auto r = fast_apply(request("old\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->model_config_name, "fast_apply");
    EXPECT_EQ(models->calls[0].model.model_name, "fast_apply");
    // Starting with "plugin" is not enough to select the built-in model; this value goes back to
    // the caller's model.
    env = "plugin-ish";
    // A new source id keeps the record stored by the first call from answering this one.
    auto general = fast_apply(request("old\n", "call-9"));
    ASSERT_TRUE(general);
    EXPECT_EQ(models->calls[1].model.model_name, "caller-model");
}

TEST_F(ApplyServiceTest, ChatRequestsTakeTheRewriteOrTheBlockRoadByLineCount) {
    ChatFastApplyRequest chat;
    chat.user_input = "u";
    chat.editing_plan = "rename";
    chat.file_path = "a.txt";
    chat.custom_model.config_name = "picked";
    chat.custom_model.model_name = "raw";
    // 1000 lines is the largest size tried that still takes the rewrite road; one line more,
    // below, goes to blocks.
    chat.code_before = lines(1000);
    models->answers = {answer("changed\n")};
    auto rewrite = run(service->chat_request_fast_apply({}, chat));
    ASSERT_TRUE(rewrite) << rewrite.error().display();
    EXPECT_EQ(rewrite->message, "changed\n");
    EXPECT_EQ(rewrite->model, "picked");
    EXPECT_EQ(models->calls.back().args.usage, model::LLMCallFrom::fast_apply);
    EXPECT_EQ(models->calls.back().args.function, model::RawChatFunction::builder);

    chat.code_before = lines(1001);
    // The old text includes its newline and occurs once, as the final line. Replacing it leaves
    // the first 1000 lines as they were, which the expected message spells out.
    models->answers = {answer(fix_answer({{"line 1000\n", "last\n"}}))};
    auto blocks = run(service->chat_request_fast_apply({}, chat));
    ASSERT_TRUE(blocks) << blocks.error().display();
    EXPECT_EQ(models->calls.size(), 2u);
    EXPECT_EQ(models->calls.back().args.usage, model::LLMCallFrom::fast_apply_fix);
    EXPECT_EQ(models->calls.back().model.model_name, "picked");  // model_name := config_name
    EXPECT_EQ(blocks->message, lines(1000) + "last\n");
    EXPECT_EQ(invoke_types().back(), "SearchReplace:success");

    // Neither block occurs in the file. A large file has no rewrite to return to, so the failure
    // is reported as file_too_large with the placing error after a fixed prefix.
    models->answers = {answer(fix_answer({{"e1 not here", "x"}, {"e2 not here", "y"}}))};
    auto unresolved = run(service->chat_request_fast_apply({}, chat));
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().kind, ApplyError::Kind::file_too_large);
    EXPECT_EQ(unresolved.error().message.rfind("fast_apply downgrade to search replace fix error: ", 0), 0u);
}

TEST_F(ApplyServiceTest, FailedBlocksAreRepairedOnceAndUnchangedEditsAskAgain) {
    // The code has no "fn c() {}", so the first resolution fails and the model is asked for better
    // blocks. Its answer turns "fn b() {}" into "fn d() {}".
    SearchReplaceStructureBlocksRequest req{"m1", "a.rs", "fn a() {}\nfn b() {}\n", {{"fn c() {}", "fn d() {}"}},
                                            "rename", std::nullopt};
    models->answers = {answer(fix_answer({{"fn b() {}", "fn d() {}"}}))};
    auto repaired = run(service->search_replace_structure_blocks({}, req, caller, model::RawChatFunction::chat, {}));
    ASSERT_TRUE(repaired) << repaired.error().display();
    EXPECT_EQ(repaired->first, "fn a() {}\nfn d() {}\n");
    EXPECT_EQ(models->calls.back().args.usage, model::LLMCallFrom::search_replace_fix);
    EXPECT_EQ(models->calls.back().args.function, model::RawChatFunction::chat);
    EXPECT_EQ(invoke_types(), (std::vector<std::string>{"SearchReplace:failed", "SearchReplaceFix:success"}));

    // repaired blocks that still miss: the errors of the first resolution
    models->answers = {answer(fix_answer({{"zzz", "y"}}))};
    auto still = run(service->search_replace_structure_blocks({}, req, caller, model::RawChatFunction::chat, {}));
    ASSERT_FALSE(still);
    // The message names "fn c() {}" from the request, not the model's "zzz": the caller needs to
    // hear about the block it sent.
    EXPECT_EQ(still.error().display(), "Invalid data for edit_plan: " + not_found_error_text("fn c() {}"));

    // an edit that changes nothing: the second prompt's blocks apply
    req.edit_blocks = {{"fn a() {}", "fn a() {}"}};
    // The block is found, but its old and new text are equal, so the code would come back
    // unchanged. The service asks once more and applies the new block.
    models->answers = {answer(fix_answer({{"fn a() {}", "fn z() {}"}}))};
    auto nothing = run(service->search_replace_structure_blocks({}, req, caller, model::RawChatFunction::chat, {}));
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->first, "fn z() {}\nfn b() {}\n");
    // an answer that is no JSON at all leaves the first result
    models->answers = {answer("no json here")};
    auto kept = run(service->search_replace_structure_blocks({}, req, caller, model::RawChatFunction::chat, {}));
    ASSERT_TRUE(kept);
    // The second question is an attempt to improve a result that was already valid, so an unusable
    // answer returns the unchanged code instead of an error.
    EXPECT_EQ(kept->first, req.code_before);
}

TEST_F(ApplyServiceTest, TheFixRequestLocatesRepairedBlocksOrReportsWhyNot) {
    FixSearchReplaceApiRequest req;
    req.user_message_id = "m1";
    req.file_path = "a.rs";
    req.code_before = "let a = 1;\nlet b = 2;\n";
    // Neither block is in the code. The prompt must then list both errors, joined by a newline and
    // in the order of the request, so the model can repair them together.
    req.edit_blocks = {{"let c = 1;", "x"}, {"let d = 2;", "y"}};
    req.edit_instruction = "edit";
    // The name is expected to reach the model call as the model name.
    req.custom_model.config_name = "unknown-config";
    models->answers = {answer(fix_answer({{"let a = 1;", "let a = 5;"}}))};
    auto ok = run(service->fix_search_replace_blocks_api({}, req, model::RawChatFunction::builder));
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->code, 0);
    EXPECT_EQ(ok->message, "success");
    EXPECT_EQ(ok->error, "");
    // The answer carries the model's repaired blocks, here one, not the two that were sent.
    ASSERT_EQ(ok->edit_blocks.size(), 1u);
    EXPECT_EQ(models->calls.size(), 1u);
    EXPECT_EQ(models->calls[0].model.model_name, "unknown-config");
    EXPECT_NE(models->calls[0].prompt().find(not_found_error_text("let c = 1;") + "\n" +
                                             not_found_error_text("let d = 2;")),
              std::string::npos);

    models->calls.clear();
    models->answers = {answer(fix_answer({{"nope nope nope", "z"}}))};
    auto failed = run(service->fix_search_replace_blocks_api({}, req, model::RawChatFunction::builder));
    // The call itself succeeds even though the repair did not: the failure travels in code and
    // message, so a caller must look at code and not just at the expected.
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, 1);
    EXPECT_EQ(failed->message, "failed to find replaceable blocks");
    // The repaired block is still returned with the failure, so the caller can see what was tried.
    EXPECT_EQ(failed->edit_blocks.size(), 1u);
    EXPECT_EQ(models->calls.size(), 2u);  // the repair and the second repair inside the location
}

TEST(ApplySelection, TurnAgentTypesChooseTheModelCallFunction) {
    using A = agent_v3::AgentType;
    using F = model::RawChatFunction;
    // No agent type counts as chat, while several agents without a function of their own map to
    // builder. Similar names can part ways: custom gives builder but custom_v3 gives builder_v3,
    // so each pair is written out instead of derived from its name.
    const std::pair<std::optional<A>, F> cases[] = {
        {std::nullopt, F::chat},          {A::chat, F::chat},
        {A::inline_chat, F::inline_chat}, {A::reader, F::builder},
        {A::ui_builder_dev, F::ui_builder_v2}, {A::search, F::vond_coder},
        {A::custom_v3, F::builder_v3},    {A::chat_v3, F::chat_v3},
        {A::vond_builder_web_development, F::vond_builder}, {A::vond_builder_project_preparation, F::builder},
        {A::refactor_planner, F::refactor}, {A::code_reviewer, F::code_reviewer},
        {A::dsl_agent, F::builder},       {A::code_review_summary, F::code_review_summary},
        {A::custom, F::builder},          {A::revavedu_update, F::builder},
    };
    for (auto [agent, function] : cases) EXPECT_EQ(selection_code_for_agent(agent), function);
}

}  // namespace
}  // namespace corvo::apply
