// The v3 tool-call record: its transitions and texts, its JSON form, the sharded cache and the
// repository over it, the update event and analytics report built from it, and tool results read
// back from JSON.

#include "domain/agent_v3/model/tool_call.hpp"
#include "domain/agent_v3/model/toolcall_result_reading.hpp"
#include "domain/agent_v3/repo/tool_call_repository.hpp"
#include "domain/agent_v3/types/toolcall_store.hpp"
#include "domain/records/toolcall/toolcall_error.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_record_text.hpp"
#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <barrier>
#include <set>
#include <thread>

namespace {

using namespace corvo;
using namespace corvo::agent_v3;
namespace bj = boost::json;
namespace asio = boost::asio;

// Runs one coroutine to its end and returns its value, or throws what it threw, through the
// future. The io_context is local to the call, so run() returns once the work is done, and several
// threads can call this at the same time without sharing a context.
template <class T>
T run(asio::awaitable<T> work) {
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    return done.get();
}

// Fields not set here keep their defaults, so records from this helper differ in nothing but their
// state.
ToolCallModel in_state(ToolCallState state) {
    ToolCallModel record;
    record.id = "t1";
    record.name = "Read";
    record.state = std::move(state);
    return record;
}

const ToolCallState pending = ToolCallPhase::PendingConfirmation;
const ToolCallState confirmed = ToolCallPhase::Confirmed;
const ToolCallState skipped = ToolCallPhase::Skipped;
const ToolCallState streaming = ToolCallPhase::Streaming;
const ToolCallState running = ToolCallPhase::Running;
// The result "old" here and the message "boom" below differ from the values that ask() passes in,
// so a state that was replaced can be told from one that was left alone.
const ToolCallState completed = ToolCallCompletion{ToolCallCompletion::Kind::Success, bj::value("old")};
const ToolCallState failed = ToolCallFailure{"boom", std::nullopt};

// The test labels print these as numbers, from 0 for confirm to 4 for fail.
enum class Ask { confirm, skip, run, complete, fail };

Transition ask(ToolCallModel& record, Ask what) {
    switch (what) {
        case Ask::confirm: return record.to_confirmed();
        case Ask::skip: return record.to_skipped();
        case Ask::run: return record.to_running();
        case Ask::complete: return record.to_completed(bj::value("done"));
        case Ask::fail: return record.to_failed("bad", bj::value(7));
    }
    // None of the five enumerators gets here; it gives the function a return value on the path
    // after the switch.
    return {};
}

TEST(ToolCallTransitions, OnlyTheAllowedChangesHappenAndRefusalsLeaveTheStateAlone) {
    const ToolCallState now_completed = ToolCallCompletion{ToolCallCompletion::Kind::Success, bj::value("done")};
    const ToolCallState now_failed = ToolCallFailure{"bad", bj::value(7)};
    struct Case {
        std::string_view from_name;
        ToolCallState from;
        Ask ask;
        std::optional<ToolCallState> after;  // nothing: refused
    };
    // All 35 pairs of seven states and five requests, of which twelve are allowed. Pending can be
    // confirmed, skipped or failed; confirmed and streaming can only start running; running can do
    // anything but be skipped. Skipped accepts only another skip. Completed accepts nothing, while
    // failed can still fail again or complete.
    const std::vector<Case> cases = {
        {"pending", pending, Ask::confirm, confirmed},   {"pending", pending, Ask::skip, skipped},
        {"pending", pending, Ask::run, std::nullopt},    {"pending", pending, Ask::complete, std::nullopt},
        {"pending", pending, Ask::fail, now_failed},     {"confirmed", confirmed, Ask::confirm, std::nullopt},
        {"confirmed", confirmed, Ask::skip, std::nullopt}, {"confirmed", confirmed, Ask::run, running},
        {"confirmed", confirmed, Ask::complete, std::nullopt}, {"confirmed", confirmed, Ask::fail, std::nullopt},
        {"skipped", skipped, Ask::confirm, std::nullopt}, {"skipped", skipped, Ask::skip, skipped},
        {"skipped", skipped, Ask::run, std::nullopt},    {"skipped", skipped, Ask::complete, std::nullopt},
        {"skipped", skipped, Ask::fail, std::nullopt},   {"streaming", streaming, Ask::confirm, std::nullopt},
        {"streaming", streaming, Ask::skip, std::nullopt}, {"streaming", streaming, Ask::run, running},
        {"streaming", streaming, Ask::complete, std::nullopt}, {"streaming", streaming, Ask::fail, std::nullopt},
        {"running", running, Ask::confirm, confirmed},   {"running", running, Ask::skip, std::nullopt},
        {"running", running, Ask::run, running},         {"running", running, Ask::complete, now_completed},
        {"running", running, Ask::fail, now_failed},     {"completed", completed, Ask::confirm, std::nullopt},
        {"completed", completed, Ask::skip, std::nullopt}, {"completed", completed, Ask::run, std::nullopt},
        {"completed", completed, Ask::complete, std::nullopt}, {"completed", completed, Ask::fail, std::nullopt},
        {"failed", failed, Ask::confirm, std::nullopt},  {"failed", failed, Ask::skip, std::nullopt},
        {"failed", failed, Ask::run, std::nullopt},      {"failed", failed, Ask::complete, now_completed},
        {"failed", failed, Ask::fail, now_failed},
    };
    for (const auto& c : cases) {
        ToolCallModel record = in_state(c.from);
        Transition done = ask(record, c.ask);
        const std::string label = std::string(c.from_name) + " / " + std::to_string(static_cast<int>(c.ask));
        // Checked apart from the state, because for skipped to skipped and running to running the
        // state looks the same whether the change was accepted or refused.
        EXPECT_EQ(done.has_value(), c.after.has_value()) << label;
        EXPECT_EQ(record.state, c.after ? *c.after : c.from) << label;
        if (!done) {
            // The error keeps the state the record was in, so the caller can tell what stood in
            // the way.
            EXPECT_EQ(done.error().from, c.from) << label;
        }
    }
}

TEST(ToolCallTransitions, RefusalTextsNameBothStatesInTheirReadableForm) {
    ToolCallModel record = in_state(confirmed);
    // Asking for the state a record already has is not accepted in general: confirming twice is
    // refused, though skipping twice or running twice is not.
    EXPECT_EQ(record.to_confirmed().error().text(), "invalid state transition from Confirmed to Confirmed");
    record = in_state(running);
    EXPECT_EQ(record.to_skipped().error().text(), "invalid state transition from Running to Skipped");
    record = in_state(pending);
    // A refused completion asks for null, not for the result it was given.
    EXPECT_EQ(record.to_completed(bj::value("kept out")).error().text(),
              "invalid state transition from PendingConfirmation to Completed(Success(null))");
    record = in_state(completed);
    // The text shows all that the states carry: the quote in the message is escaped, and the given
    // result is printed as JSON inside Some(...), where a missing one reads None.
    EXPECT_EQ(record.to_failed("x\"y", bj::object{{"a", 1}}).error().text(),
              "invalid state transition from Completed(Success(\"old\")) to Failed { error_message: \"x\\\"y\", "
              "failed_result: Some({\"a\":1}) }");
    record = in_state(failed);
    EXPECT_EQ(record.to_running().error().text(),
              "invalid state transition from Failed { error_message: \"boom\", failed_result: None } to Running");
}

TEST(ToolCallTransitions, ALateSuccessClearsTheErrorMessage) {
    ToolCallModel record = in_state(running);
    ASSERT_TRUE(record.to_failed("first", std::nullopt));
    EXPECT_EQ(record.error_message(), "first");
    // A second failure is accepted and its message takes the place of the first.
    ASSERT_TRUE(record.to_failed("second", std::nullopt));
    EXPECT_EQ(record.error_message(), "second");
    // Failed is not final: a result that arrives after the failure still completes the record, and
    // from then on error_message gives nothing.
    ASSERT_TRUE(record.to_completed(bj::value(1)));
    EXPECT_EQ(record.error_message(), std::nullopt);
    // The free functions keep to the same rules as the members, so a completed record can be
    // neither confirmed nor skipped through them. Just the start of the text is compared, because
    // the result follows in brackets.
    EXPECT_TRUE(confirm_tool_call_state(record).error().text().starts_with("invalid state transition from Completed"));
    EXPECT_FALSE(skip_tool_call_state(record));
}

TEST(ToolCallReasoning, FiledUnderItsKeyOfAnObjectMeta) {
    ToolCallModel record = in_state(pending);
    // Empty reasoning is not filed, and it does not create an empty meta either.
    record.set_reasoning_content("");
    EXPECT_EQ(record.meta, std::nullopt);
    // A meta that is not an object cannot hold the key, so it is replaced by a new object and the
    // array's values are dropped.
    record.meta = bj::array{1, 2};
    record.set_reasoning_content("r");
    EXPECT_EQ(record.meta, bj::value(bj::object{{"reasoning_content", "r"}}));
    record.meta = bj::object{{"a", 1}, {"reasoning_content", "old"}, {"b", 2}};
    record.set_reasoning_content("new");
    // Compared as text because Boost.JSON ignores key order when it compares objects. The new
    // value has to take the old one's place between "a" and "b".
    EXPECT_EQ(bj::serialize(*record.meta), R"({"a":1,"reasoning_content":"new","b":2})");
}

TEST(ToolCallForm, EveryKeyAndEveryStateReadsBackAsWritten) {
    // The optional fields are given values so that the round trip has something to lose; a field
    // forgotten by the reader would come back empty and change the second encoding.
    ToolCallModel full;
    full.id = "id";
    full.name = "RunCommand";
    full.params = bj::object{{"command", "ls"}};
    full.thought = "look";
    full.created_by = "agent";
    full.model_toolcall_id = "call_1";
    full.agent_run_id = "run";
    full.meta = bj::object{{"reasoning_content", "why"}};
    full.run_mode_info.run_mode = "auto";
    full.run_mode_info.running_command_list = std::vector<std::string>{"ls"};
    full.run_mode_info.block_level = "none";
    full.run_mode_info.block_command_list = std::vector<std::string>{"rm"};
    full.run_mode_info.run_mode_version = "2";
    full.run_mode_info.sandbox_status = "on";
    full.run_mode_info.sandbox_recovery_type = "retry";
    full.run_mode_info.sandbox_config_command = "cfg";
    full.run_mode_info.hit_red_list = std::vector<std::string>{"r"};
    full.run_mode_info.hit_black_list = std::vector<std::string>{"b"};
    full.run_mode_info.now_run_mode = "ask";
    // The exact order of the written keys. The fields of run_mode_info stand at the top level
    // beside the record's own, not in an object of their own.
    const std::vector<std::string_view> keys = {
        "id", "name", "params", "state", "thought", "created_by", "model_toolcall_id", "agent_run_id", "meta",
        "run_mode", "running_command_list", "block_level", "block_command_list", "run_mode_version",
        "sandbox_status", "sandbox_recovery_type", "sandbox_config_command", "hit_red_list", "hit_black_list",
        "now_run_mode"};
    // Covers the bare phases as well as the states with data. A failure with a JSON null result
    // and one with no result are both in the list, and both are written as null.
    for (const ToolCallState& state :
         {pending, confirmed, skipped, streaming, running,
          ToolCallState(ToolCallCompletion{ToolCallCompletion::Kind::PartialSuccess, bj::array{1}}),
          ToolCallState(ToolCallFailure{"e", bj::value(nullptr)}), failed}) {
        full.state = state;
        bj::value written = json::encode(full);
        std::vector<std::string_view> seen;
        // The views point into the keys of written, which therefore has to outlive this
        // comparison.
        for (const auto& kv : written.as_object()) seen.push_back(kv.key());
        EXPECT_EQ(seen, keys);
        auto back = json::from_value<ToolCallModel>(written);
        ASSERT_TRUE(back) << back.error().message;
        // Compares the encoded forms and not the records: once written, an absent failed result
        // cannot be told from a null one.
        EXPECT_EQ(json::encode(*back), written);
    }
}

TEST(ToolCallForm, StateFormsAreFixed) {
    // A phase without data is written as a bare string. A completion or failure is an object with
    // the state's name as its single key, and a missing failed_result is written as null, not left
    // out.
    EXPECT_EQ(json::to_json_text(ToolCallState(streaming)), R"("Streaming")");
    EXPECT_EQ(json::to_json_text(completed), R"({"Completed":{"Success":"old"}})");
    EXPECT_EQ(json::to_json_text(failed), R"({"Failed":{"error_message":"boom","failed_result":null}})");
}

// Calls from this helper have the same arguments and, by default, the same name, so the id is what
// tells two of them apart.
framework::ToolCall model_call(std::string id, std::string name = "Read") {
    framework::ToolCall call;
    call.id = std::move(id);
    call.function.name = std::move(name);
    call.function.arguments = bj::object{{"path", "a"}};
    return call;
}

TEST(ToolCallRepository, BuildsSavesAndFindsRecordsByTheModelsId) {
    // The repository works on this same cache, so the test can look at directly what a repository
    // call stored.
    ToolCallCache cache = make_toolcall_store();
    auto repo = make_tool_call_repository({"coder", std::string("run-1")}, cache);

    auto built = run(repo->build_tool_call_record(model_call("c1")));
    ASSERT_TRUE(built);
    // Building only fills in a record. Storing it takes create_tool_call_record or
    // save_tool_call_record.
    EXPECT_EQ(cache->size(), 0u);
    // The record gets an id of its own. The model's id is kept in model_toolcall_id, and it is the
    // one the lookups below use.
    EXPECT_EQ(built->id.size(), 36u);
    EXPECT_EQ(built->name, "Read");
    EXPECT_EQ(built->model_toolcall_id, "c1");
    EXPECT_EQ(built->created_by, "coder");
    EXPECT_EQ(built->agent_run_id, "run-1");
    EXPECT_EQ(built->state, pending);

    auto missing = run(repo->get_tool_call_record("nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, 4040);
    EXPECT_EQ(missing.error().text(), "fake model toolcall with id nope not found");

    auto first = run(repo->create_tool_call_record(model_call("c1")));
    auto second = run(repo->create_tool_call_record(model_call("c1")));
    ASSERT_TRUE(first && second);
    // Creating is idempotent per model id: the second call gives back the record stored by the
    // first and not one with a fresh id.
    EXPECT_EQ(first->id, second->id);

    // A copy, so confirming it does not touch the cache until it is saved. Saving goes under the
    // same key and replaces the entry, which is why the size below stays at one.
    ToolCallModel changed = *first;
    ASSERT_TRUE(changed.to_confirmed());
    ASSERT_TRUE(run(repo->save_tool_call_record(changed)));
    EXPECT_EQ(run(repo->get_tool_call_record("c1"))->state, confirmed);
    EXPECT_EQ(cache->size(), 1u);
}

// Many creators of the same new calls at once: every creator of one call id gets the one record
// that was stored.
TEST(ToolCallRepository, ConcurrentCreatorsOfOneCallShareOneRecord) {
    constexpr int threads = 8;
    constexpr int calls = 400;
    ToolCallCache cache = make_toolcall_store();
    auto repo = make_tool_call_repository({"coder", std::nullopt}, cache);
    // Sized in full before the threads start, and each thread writes only to its own row, so the
    // results need no lock.
    std::vector<std::vector<std::string>> got(threads, std::vector<std::string>(calls));
    // Holds the workers until all eight have arrived. Without it the first thread could be well
    // ahead before the last one starts, and they would seldom meet on the same id.
    std::barrier start(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which is sound because the threads are joined before those locals go away.
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int c = 0; c < calls; ++c) {
                auto record = run(repo->create_tool_call_record(model_call("call-" + std::to_string(c))));
                // A failed create is stored as "error", which does not match the stored id and so
                // counts as a split below.
                got[t][c] = record ? record->id : "error";
            }
        });
    }
    for (auto& w : workers) w.join();
    int split = 0;
    for (int c = 0; c < calls; ++c) {
        const std::string stored = cache->get("call-" + std::to_string(c))->id;
        // Counts the callers whose id is not that of the stored record, such as a thread that
        // built its own record, lost the race and was handed its own one back.
        for (int t = 0; t < threads; ++t) split += got[t][c] != stored;
    }
    EXPECT_EQ(split, 0);
    // 8 threads times 400 calls make 3200 creations, which must leave 400 entries.
    EXPECT_EQ(cache->size(), static_cast<std::size_t>(calls));
}

TEST(ToolCallCache, ShardsKeepEveryEntryAndListThemInKeyOrder) {
    ToolCallCache cache = make_toolcall_store();
    // The keys run from k100 to k149. Starting at 100 gives them the same width, so their order as
    // text is also their order as numbers.
    for (int i = 0; i < 50; ++i) cache->insert("k" + std::to_string(100 + i), in_state(pending));
    EXPECT_EQ(cache->size(), 50u);
    // The shards are merged into one ordered listing here, so its first and last keys are those of
    // the whole cache and not of one shard.
    auto entries = cache->entries();
    EXPECT_EQ(entries.begin()->first, "k100");
    EXPECT_EQ(entries.rbegin()->first, "k149");
    // The key is taken, so the entry that is there comes back, still pending, and the running
    // record is not stored.
    auto [kept, inserted] = cache->insert_if_absent("k120", [] { return in_state(running); });
    EXPECT_FALSE(inserted);
    EXPECT_EQ(kept.state, pending);
    EXPECT_TRUE(cache->erase("k120"));
    EXPECT_FALSE(cache->contains("k120"));
}

// The store's text is written from each call's kept text: it must stay the codec's text through
// every kind of change, and a call written once must not be written stale after it changed.
TEST(ToolCallCache, ItsTextIsTheCodecsTextAfterEveryChange) {
    ToolCallCache cache = make_toolcall_store();
    // Writes the store in three ways that must agree: appended by the codec, encoded to a JSON
    // value and then to text, and through encoded_text. The middle one goes by way of a full JSON
    // value and so serves as the reference. The argument names the step that came before.
    const auto text_is_the_codecs = [&cache](const char* after) {
        std::string text;
        json::Codec<ToolCallStore>::append_text(text, cache);
        EXPECT_EQ(text, json::to_text(json::encode(cache))) << after;
        EXPECT_EQ(json::encoded_text(cache), text) << after;
    };
    text_is_the_codecs("empty");
    // 7 and 40 share no factor, so i * 7 % 40 hits each number from 0 to 39 once, in the order 0,
    // 7, 14 and so on. The calls are thus inserted out of order.
    for (int i = 0; i < 40; ++i) cache->insert("call_" + std::to_string(i * 7 % 40), in_state(pending));
    ToolCallModel quoted = in_state(failed);
    // Quotes, a newline and a non-ASCII character need care when written. They appear in a value
    // here and, in part, in the key used to insert it.
    quoted.params = bj::object{{"path", "a \"b\"\n\u00e9"}};
    cache->insert("k\"\u00e9", quoted);
    // One call far longer than the others, changed again near the end, so that the kept text is
    // also tried at this size.
    ToolCallModel large = in_state(ToolCallCompletion{ToolCallCompletion::Kind::Success, bj::value(std::string(100000, 'x'))});
    cache->insert("large", large);
    text_is_the_codecs("inserted");
    // Nothing changed since the last writing, so a text kept from then may be used again here and
    // has to be right.
    text_is_the_codecs("written again unchanged");
    // Changes the record in place inside the cache. The text kept for call_3 is out of date from
    // here on and must not be written again. The inner ASSERT leaves only the lambda when it
    // fails.
    ASSERT_TRUE(cache->update("call_3", [](ToolCallModel& call) { ASSERT_TRUE(call.to_confirmed()); }));
    text_is_the_codecs("updated");
    // A plain insert over an existing key replaces the record, where insert_if_absent would keep
    // it.
    cache->insert("call_4", in_state(completed));
    text_is_the_codecs("replaced");
    (void)cache->insert_if_absent("call_40", [] { return in_state(streaming); });
    // The erased call has to vanish from the text together with its separator, while call_40,
    // added just before, has to appear.
    ASSERT_TRUE(cache->erase("call_5"));
    text_is_the_codecs("added and erased");
    // Changes a short field of the long call; its result stays the same, but its text as a whole
    // is stale.
    ASSERT_TRUE(cache->update("large", [](ToolCallModel& call) { call.thought = "long"; }));
    text_is_the_codecs("long call updated");
    // A default-constructed store is written as an empty object.
    EXPECT_EQ(json::encoded_text(ToolCallStore()), "{}");
}

TEST(ToolCallUpdateEvent, BuiltFromTheRecordWithItsReasoningTakenOutOfMeta) {
    ToolCallModel record = in_state(running);
    record.meta = bj::object{{"reasoning_content", "because"}, {"other", 1}};
    record.model_toolcall_id = "m1";
    record.agent_run_id = "own-run";
    record.run_mode_info.run_mode = "auto";
    record.run_mode_info.hit_black_list = std::vector<std::string>{"rm"};
    // The second argument describes the agent on whose behalf the event is sent; the record
    // supplies the rest.
    ToolcallUpdateEvent event = tool_call_update_event(record, {"coder", "Coder", "ctx-run", "fix it"});
    EXPECT_EQ(event.reasoning_content, "because");
    // The reasoning has moved to its own field, so its key is taken out of the event's meta and
    // the other keys stay.
    EXPECT_EQ(event.meta, bj::value(bj::object{{"other", 1}}));
    // The run id given with the agent wins over the record's own "own-run".
    EXPECT_EQ(event.agent_run_id, "ctx-run");
    EXPECT_EQ(event.agent_display_name, "Coder");
    EXPECT_EQ(event.sub_agent_call_description, "fix it");
    EXPECT_EQ(event.model_toolcall_id, "m1");
    EXPECT_EQ(event.state, running);
    EXPECT_EQ(event.run_mode, "auto");
    EXPECT_EQ(event.hit_black_list, record.run_mode_info.hit_black_list);
    EXPECT_FALSE(event.need_confirm);
    EXPECT_EQ(event.plan_type, std::nullopt);

    // Reasoning that is not a string is not passed on, but its key is taken out all the same. With
    // nothing else in it, the meta becomes an empty object and not an absent one.
    record.meta = bj::object{{"reasoning_content", 5}};
    record.name = "mcp_server_tool";
    event = tool_call_to_model(record);
    EXPECT_EQ(event.reasoning_content, std::nullopt);
    EXPECT_EQ(event.meta, bj::value(bj::object()));
    EXPECT_TRUE(event.need_confirm);
}

TEST(ToolCallUpdateEvent, CompactFakeIsAlwaysACompactionAndHiddenOnlyByReadableParameters) {
    ToolCallModel record = in_state(running);
    record.name = "CompactFake";
    // The summary is a number, so these parameters cannot be read. The plan type comes from the
    // tool's name and is set even so, while hide stays unset.
    record.params = bj::object{{"summary", 3}};
    ToolcallUpdateEvent event = tool_call_update_event(record, {});
    EXPECT_EQ(event.plan_type, "Compact");
    EXPECT_EQ(event.hide, std::nullopt);
    // With readable parameters the hide flag reaches the event.
    record.params = bj::object{{"summary", "s"}, {"is_finish", false}, {"hide", true}};
    EXPECT_EQ(tool_call_update_event(record, {}).hide, true);
}

TEST(ToolCallReport, FinishAndUnknownToolsAreNotReported) {
    ToolCallModel record = in_state(running);
    // The two finish names are turned away because of the name itself, whatever the phase or the
    // options.
    record.name = "agent_finish";
    EXPECT_FALSE(build_tool_call_report(record, ToolCallPhaseReport::running, {}));
    record.name = "finish";
    EXPECT_FALSE(build_tool_call_report(record, ToolCallPhaseReport::running, {}));
    record.name = "Read";
    // Here it is not the name that decides but known_tool, which is false.
    EXPECT_FALSE(build_tool_call_report(record, ToolCallPhaseReport::running, {.known_tool = false, .no_decision_needed = false, .elapsed_ms = std::nullopt}));
}

TEST(ToolCallReport, CarriesTheFlagsOfItsParametersAndTheElapsedTimeOfAnEnd) {
    ToolCallModel record = in_state(running);
    record.name = "Skill";
    // One flag is the text "true" and the other the boolean true, to show that text is not
    // converted.
    record.params = bj::object{{"name", "pdf"}, {"is_command_edited", "true"}, {"blocking", true}};
    // An elapsed time is passed in, but a call that has just started has not ended, so the report
    // leaves it out. The same 9 appears in the report of the failed phase below.
    auto started = build_tool_call_report(record, ToolCallPhaseReport::running, {.known_tool = true, .no_decision_needed = false, .elapsed_ms = 9});
    ASSERT_TRUE(started);
    EXPECT_EQ(started->phase, 4);
    EXPECT_EQ(started->skill_name, "pdf");
    EXPECT_FALSE(started->is_command_edited);  // only the boolean true counts
    EXPECT_TRUE(started->is_block);
    // The record has no current run mode, and the report says "unknown" instead of leaving the
    // field empty.
    EXPECT_EQ(started->now_run_mode, "unknown");
    EXPECT_EQ(started->elapsed_ms, std::nullopt);
    auto ended = build_tool_call_report(record, ToolCallPhaseReport::failed, {.known_tool = true, .no_decision_needed = true, .elapsed_ms = 9});
    EXPECT_EQ(ended->phase, 6);
    EXPECT_EQ(ended->elapsed_ms, 9u);
    auto params = tool_call_report_params(*ended, {});
    // The flags that were booleans become numbers in the parameters, and the elapsed time goes out
    // as run_duration.
    EXPECT_EQ(params.is_block, 1);
    EXPECT_EQ(params.auto_run, 1);
    EXPECT_EQ(params.skill_name, "pdf");
    EXPECT_EQ(params.run_duration, 9u);
}

TEST(ToolcallResultReading, ObjectsArraysAndOtherValues) {
    struct Case {
        std::string_view input;
        std::string_view outcome;  // the record written back, or the error message
    };
    // An object is read by key: unknown ones such as "foo" are passed over, the order is free, and
    // the optional ones may be missing and come back as null. A data of null counts as present,
    // while leaving data out is an error. An array is read by position and must have all seven
    // elements: three are too few and eight too many, even though the last four may be null.
    const Case cases[] = {
        {R"({"status":"success","error_message":"","data":null})",
         R"({"status":"success","error_message":"","data":null,"render":null,"is_truncated":null,"interrupt":null,"images":null})"},
        {R"({"foo":1,"data":{"a":1},"error_message":"e","status":"failed"})",
         R"({"status":"failed","error_message":"e","data":{"a":1},"render":null,"is_truncated":null,"interrupt":null,"images":null})"},
        {R"({"status":"success","error_message":""})", "missing field `data`"},
        {R"({"error_message":"","data":1})", "missing field `status`"},
        {R"({"status":"success","data":1})", "missing field `error_message`"},
        {R"({"status":"done","error_message":"","data":1})", "unknown variant `done`, expected one of `success`, "
                                                             "`partial_success`, `failed`, `skipped`, `running`, "
                                                             "`no_need_execute`"},
        {R"(["success","",{}])", "invalid length 3, expected struct ToolcallResult with 7 elements"},
        {R"(["running","",{},null,true,null,null])",
         R"({"status":"running","error_message":"","data":{},"render":null,"is_truncated":true,"interrupt":null,"images":null})"},
        {R"(["running","",{},null,true,null,null,1])", "invalid length 8, expected fewer elements in array"},
        {R"("success")", "invalid type: string \"success\", expected struct ToolcallResult"},
    };
    for (const auto& c : cases) {
        auto read = read_toolcall_result<bj::value>(bj::parse(c.input));
        // Success and failure are folded into one text, so the table needs a single column for
        // both.
        EXPECT_EQ(read ? json::to_json_text(*read) : read.error(), c.outcome) << c.input;
    }
}

TEST(ToolcallErrorDisplay, PrefixesOfEveryKind) {
    using toolcall::ToolcallError;
    using K = ToolcallError::Kind;
    // Most kinds put a fixed prefix before the message. The further arguments, "timeout" for a
    // command or the server and tool of an mcp error, do not show in the text. SearchCodebaseError
    // also adds advice after the message, and V3ToolExecutionError shows the message alone.
    const std::pair<ToolcallError, std::string_view> cases[] = {
        {ToolcallError::system("x"), "system error: x"},
        {ToolcallError::of(K::FileSizeExceeded, "x"), "file size exceeded: x"},
        {ToolcallError::of(K::InvalidCommand, "x"), "invalid command: x"},
        {ToolcallError::invalid_params("x"), "invalid params: x"},
        {ToolcallError::of(K::ApplyFileError, "x"), "apply file failed: x"},
        {ToolcallError::command("timeout", "x"), "command error: x"},
        {ToolcallError::mcp("server", "tool", "x"), "mcp error: x"},
        {ToolcallError::unexpect("c", "x"), "unexpect error: x"},
        {ToolcallError::of(K::SearchCodebaseError, "x"),
         "search codebase failed: x please continue exploring codebase with other tools"},
        {ToolcallError::of(K::V3ToolExecutionError, "x"), "x"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
