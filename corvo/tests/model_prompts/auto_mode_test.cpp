// Auto mode: the prefetch table and its background calls, waiting turns, expiry on a fake clock,
// the back-end request, and smart mode applying the pick to the catalogue.
#include "bootstrap/domain_module.hpp"
#include "domain/model/auto_mode.hpp"
#include "domain/model/auto_mode_catalogue.hpp"
#include "domain/model/smart_mode.hpp"
#include "handler/status.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/runtime.hpp"
#include "telemetry_bridge/log_capture.hpp"
#include "telemetry_events/support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

namespace corvo::model {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Answer = std::expected<AutoModelSelectionResponse, http::HTTPRequestError>;

// Drives AutoModePrefetch against a scripted gateway and a fake catalogue, then runs the selection
// step on top of it, first with that fake and later with a catalogue over a real
// SharedModelManager. A prefetch runs as a background task on the shared runtime and leaves its
// answer in a table under session, agent type and multimodal flag. A turn with the same three
// values takes that answer, or else calls the gateway itself. The gateway hands out its answers in
// the order calls reach them, so the tests queue them in that order. Holding a call, waiting for a
// visible effect and then releasing it fixes the order of the threads.
http::HTTPRequestError failure(std::int32_t code, std::string message) {
    http::HTTPRequestError e;
    e.code = code;
    e.message = std::move(message);
    return e;
}
using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Blocks the test thread until the coroutine has finished on the shared runtime; an exception
// thrown inside it comes out of get(). Work that waits on a held gateway call must have its
// release sent beforehand, or the test hangs here.
template <class T>
T run(asio::awaitable<T> work) {
    return asio::co_spawn(base::task_runtime().executor(), std::move(work), asio::use_future).get();
}

// Returns at once, unlike run(), so a test can release the gate while the work is still suspended
// and collect the result from the future afterwards.
template <class T>
std::future<T> start(asio::awaitable<T> work) {
    return asio::co_spawn(base::task_runtime().executor(), std::move(work), asio::use_future);
}

// Waits (bounded) for a condition the background tasks make true.
template <class Pred>
bool eventually(Pred pred) {
    // 1000 rounds of 10 ms give the background tasks roughly ten seconds. The check after the loop
    // covers a condition that turns true during the last sleep.
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// Builds an answer with exactly one configuration. FakeCatalogue::parse_pick takes the front of
// that list without checking, so an answer that gets as far as the parse needs at least one entry.
AutoModelSelectionResponse pick(std::string config_name) {
    AutoModelSelectionResponse response;
    response.request_at = {'a', 't'};
    response.request_pin = {'p'};
    ModelConfigInfo info;
    info.config_name = std::move(config_name);
    response.data.config_info_list.push_back(std::move(info));
    return response;
}

// Answers each call with the next scripted result; a held call waits until it is released.
class FakeGateway final : public adapter::LLMAdapter {
public:
    // Guards the answers and the recorded requests, which the runtime's threads change while a
    // test thread may be polling calls().
    std::mutex m;
    std::deque<Answer> results;
    std::vector<AutoModelSelectionRequest> requests;
    // Holds one call, not all of them: the call that sees true swaps it back to false, so later
    // calls pass straight through until a test sets it again.
    std::atomic<bool> hold{false};
    // The capacity of 1 lets a release be stored before anyone receives it. A request is counted
    // before its call reaches the gate, so a test that sees calls() == 1 may well release too
    // early, and without the buffer that signal would be lost.
    std::shared_ptr<Gate> gate = std::make_shared<Gate>(base::task_runtime().executor(), 1);

    std::size_t calls() {
        std::lock_guard lock(m);
        return requests.size();
    }
    void release() { gate->try_send(boost::system::error_code{}); }


    adapter::GatewayResult<AutoModelSelectionResponse> get_auto_model_info(chat::AgentContext,
                                                                         AutoModelSelectionRequest request) override {
        {
            std::lock_guard lock(m);
            requests.push_back(std::move(request));
        }
        // A held call has already been recorded but has not yet taken an answer. Its answer is
        // popped after the release, so a call that overtakes it here would get the front of the
        // queue.
        if (hold.exchange(false)) {
            // as_tuple delivers the error code as a value, so a closed or cancelled channel would
            // not throw out of the fake. No lock is held across this suspension; the mutex is
            // taken again afterwards.
            auto [ec] = co_await gate->async_receive(asio::as_tuple(asio::use_awaitable));
            (void)ec;
        }
        std::lock_guard lock(m);
        // Running out of answers is an ordinary failure with code 5001, so an unexpected extra
        // call shows up as an error result and does not hang the test.
        if (results.empty()) co_return std::unexpected(failure(5001, "no answer scripted"));
        Answer next = std::move(results.front());
        results.pop_front();
        co_return next;
    }
};

// Carries just the name from parse_pick to merge_pick. The downcast in merge_pick is valid because
// FakeCatalogue hands out no other kind of ParsedPick.
struct PickedMaps final : AutoModeCatalogue::ParsedPick {
    std::string config_name;
};

class FakeCatalogue final : public AutoModeCatalogue {
public:
    std::optional<CurrentConfigInfo> current = CurrentConfigInfo{"cfg", false};
    // Unlike the gateway's queued answers, this error and merge_error are not used up: they fail
    // each later call until the test resets them.
    std::optional<std::string> parse_error;
    std::optional<std::string> merge_error;
    int parses = 0;
    std::vector<std::string> merged;

    asio::awaitable<std::optional<CurrentConfigInfo>> current_config_info(chat::AgentContext,
                                                                          RawChatFunction) override {
        co_return current;
    }
    CustomModel build_model_info(const chat::AgentContext&, const ModelConfigInfo& first,
                                 const std::optional<ModelConfigMeta>&) override {
        CustomModel model;
        model.config_name = first.config_name;
        return model;
    }
    std::expected<std::unique_ptr<ParsedPick>, std::string> parse_pick(const chat::AgentContext&, RawChatFunction,
                                                                       AutoModelSelectionResponse response) override {
        // Counted before the error check, so failed parses count too and a zero proves that the
        // parse step was not reached at all.
        ++parses;
        if (parse_error) return std::unexpected(*parse_error);
        auto parsed = std::make_unique<PickedMaps>();
        parsed->config_name = response.data.config_info_list.front().config_name;
        return parsed;
    }
    asio::awaitable<std::expected<void, std::string>> merge_pick(std::unique_ptr<ParsedPick> parsed) override {
        if (merge_error) co_return std::unexpected(*merge_error);
        merged.push_back(static_cast<PickedMaps&>(*parsed).config_name);
        co_return std::expected<void, std::string>();
    }
};

class AutoModeTest : public telemetry_test::CapturingTest {
protected:
    void SetUp() override {
        CapturingTest::SetUp();
        context.user_info.user_id = "u";
        context.connect_session_id = "conn";
    }

    // The clock reads now_s afresh at each call, so a test moves time by changing that field. It
    // captures the fixture by pointer, so the service and its tasks must not ask for the time once
    // the fixture is gone. Each service starts with its own table.
    std::unique_ptr<AutoModePrefetch> service() {
        return std::make_unique<AutoModePrefetch>(gateway, catalogue, [this] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(now_s.load()));
        });
    }

    // Lists the fallback value of each await event in the order sent() gives them: "false" where a
    // turn took the prefetched answer, "true" where it had to call the back end.
    std::vector<std::string> await_fallbacks() {
        std::vector<std::string> out;
        for (const auto& e : sent())
            if (e.name() == "kesto_corvo_auto_model_selection_await")
                out.push_back(std::string(e.categories().at("fallback").as_string()));
        return out;
    }

    std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
    std::shared_ptr<FakeCatalogue> catalogue = std::make_shared<FakeCatalogue>();
    // Atomic because background tasks can read the clock while the test advances it. The start
    // value lies far beyond the epoch, so an entry whose valid_before is still zero counts as
    // expired.
    std::atomic<std::int64_t> now_s{1'700'000'000};
    chat::AgentContext context;
};

TEST_F(AutoModeTest, BackgroundRequestCarriesTheAutoSelectionFields) {
    auto prefetch = service();
    gateway->results.push_back(pick("picked"));
    context.request_client_type = chat::RequestClientType::web;
    prefetch->prefetch_custom_model_for_auto_mode(context, "chat-1", AgentType::chat, false);
    // The request and the events are read after the background task has finished, so nothing is
    // still writing to them.
    ASSERT_TRUE(eventually([&] { return prefetch->prefetches_in_flight() == 0; }));
    ASSERT_EQ(gateway->calls(), 1u);
    // The comparison is on text, so it fixes the order of the members as well as their values. The
    // session id is empty because a prefetch is given the chat session but no turn.
    EXPECT_EQ(json::to_json_text(gateway->requests[0]),
              R"({"function":"chat","mode_type":1,"session_id":"","chat_session_id":"chat-1","need_prompt":true,)"
              R"("poly_prompt":true,"current_config_info":{"config_name":"cfg","is_custom_model":false},)"
              R"("require_multimodal":false,"agent_type":"chat","access_type":2})");
    auto events = sent();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name(), "kesto_corvo_auto_model_selection_fetch_remote");
    EXPECT_EQ(events.back().categories().at("success").as_string(), "true");

    // Without a current configuration the member is null; the caller's session id is sent as given.
    catalogue->current.reset();
    gateway->results.push_back(pick("again"));
    // The reader type goes out as function "builder", so the request shows the mapped function and
    // not the agent type's own name.
    auto direct = run(prefetch->fetch_auto_model_info(context, "turn-9", "chat-2", AgentType::reader, true));
    ASSERT_TRUE(direct);
    const auto& sent_request = gateway->requests.back();
    EXPECT_EQ(sent_request.function, "builder");
    EXPECT_EQ(sent_request.session_id, "turn-9");
    EXPECT_FALSE(sent_request.current_config_info);
    EXPECT_NE(json::to_json_text(sent_request).find(R"("current_config_info":null)"), std::string::npos);
}

TEST_F(AutoModeTest, TurnWaitsForTheRunningPrefetchAndTakesItOnce) {
    auto prefetch = service();
    // Keeps the prefetch unfinished, so the turn below finds an entry in the table that has no
    // answer yet.
    gateway->hold = true;
    gateway->results.push_back(pick("prefetched"));
    prefetch->prefetch_custom_model_for_auto_mode(context, "s", AgentType::chat, false);
    ASSERT_TRUE(eventually([&] { return gateway->calls() == 1; }));

    // Started and not run, because the turn cannot finish before the release further down; run()
    // would block here for good.
    auto turn = start(prefetch->resolve_auto_model_info(context, "turn", "s", AgentType::chat, false));
    EXPECT_EQ(turn.wait_for(50ms), std::future_status::timeout);  // still waiting for the prefetch
    gateway->release();
    auto result = turn.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->data.config_info_list[0].config_name, "prefetched");
    EXPECT_EQ(gateway->calls(), 1u);
    // Taking the answer also removes the entry. Were it left behind, the next turn would reuse an
    // old pick and "fresh" would stay in the queue.
    EXPECT_FALSE(prefetch->has_prefetch_entry({"s", AgentType::chat, false}));

    // The prefetched answer is used once: the next turn calls the back end.
    gateway->results.push_back(pick("fresh"));
    auto second = run(prefetch->resolve_auto_model_info(context, "turn", "s", AgentType::chat, false));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data.config_info_list[0].config_name, "fresh");
    EXPECT_EQ(await_fallbacks(), (std::vector<std::string>{"false", "true"}));
}

TEST_F(AutoModeTest, MultimodalFlagIsPartOfTheKey) {
    auto prefetch = service();
    gateway->results.push_back(pick("text only"));
    gateway->results.push_back(pick("multimodal"));
    // This prefetch is awaited before the turn starts, so it takes "text only" and leaves
    // "multimodal" for the turn's own call.
    prefetch->prefetch_custom_model_for_auto_mode(context, "s", AgentType::chat, false);
    ASSERT_TRUE(eventually([&] { return prefetch->prefetches_in_flight() == 0; }));
    auto result = run(prefetch->resolve_auto_model_info(context, "turn", "s", AgentType::chat, true));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->data.config_info_list[0].config_name, "multimodal");
    EXPECT_EQ(gateway->calls(), 2u);
    // The turn asked under the key with true, so the entry stored under false is neither used nor
    // removed by it.
    EXPECT_TRUE(prefetch->has_prefetch_entry({"s", AgentType::chat, false}));
}

TEST_F(AutoModeTest, FailedPrefetchWakesTheWaitingTurnWhichCallsItself) {
    bridge_test::LogCapture log;
    auto prefetch = service();
    gateway->hold = true;
    gateway->results.push_back(std::unexpected(failure(4001, "gateway down")));
    gateway->results.push_back(pick("own call"));
    prefetch->prefetch_custom_model_for_auto_mode(context, "s", AgentType::chat_v3, false);
    ASSERT_TRUE(eventually([&] { return gateway->calls() == 1; }));
    auto turn = start(prefetch->resolve_auto_model_info(context, "turn", "s", AgentType::chat_v3, false));
    // Waits until the turn is really parked on the prefetch. Releasing earlier could let the
    // prefetch fail before the turn looks, and the wake-up would go untested.
    ASSERT_TRUE(eventually([&] { return log.contains("[AutoPrefetch] wait notify"); }));
    gateway->release();
    auto result = turn.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->data.config_info_list[0].config_name, "own call");
    EXPECT_EQ(gateway->requests[1].function, "chat_v3");
    // Request 0 was the prefetch. Request 1 is the turn's own call, recognisable by its session
    // id.
    EXPECT_EQ(gateway->requests[1].session_id, "turn");
    // The failed prefetch left no lifetime behind, so valid_before is still the epoch and the
    // entry is refused by the same expiry check as an old answer.
    EXPECT_TRUE(log.contains("[AutoPrefetch] data expired, valid_before: 1970-01-01T00:00:00Z"));
    EXPECT_TRUE(log.contains("[AutoPrefetch] prefetch result not found session_id s agent_type ChatV3"));
    // The background task logs its error after it has woken the turn; the capture outlives the task.
    ASSERT_TRUE(eventually([&] { return prefetch->prefetches_in_flight() == 0; }));
    EXPECT_TRUE(log.contains("[AutoPrefetch] prefetch_custom_model_for_auto_mode: error gateway down"));
}

TEST_F(AutoModeTest, APrefetchIsUsedOnlyWithinItsLifetime) {
    // The limit is inclusive at 600 seconds: a prefetch made at time T serves a turn at T + 600
    // but not at T + 601.
    for (auto [age, used] : {std::pair{599, true}, std::pair{600, true}, std::pair{601, false}}) {
        auto prefetch = service();
        // A round that uses the prefetch leaves "fallback" in the queue; without clearing it, the
        // next round's prefetch would take that answer.
        gateway->results.clear();
        gateway->requests.clear();
        gateway->results.push_back(pick("prefetched"));
        gateway->results.push_back(pick("fallback"));
        prefetch->prefetch_custom_model_for_auto_mode(context, "s", AgentType::chat, false);
        ASSERT_TRUE(eventually([&] { return prefetch->prefetches_in_flight() == 0; }));
        // The time adds up over the rounds, which does no harm because each prefetch counts its
        // lifetime from the moment it is made.
        now_s += age;
        auto result = run(prefetch->resolve_auto_model_info(context, "turn", "s", AgentType::chat, false));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->data.config_info_list[0].config_name, used ? "prefetched" : "fallback") << age;
        // The entry is gone in all three rounds, so an expired one is removed as well and does not
        // block a later prefetch for its key.
        EXPECT_FALSE(prefetch->has_prefetch_entry({"s", AgentType::chat, false}));
    }
}

TEST_F(AutoModeTest, ASecondPrefetchForAKeyInTheTableIsSkipped) {
    bridge_test::LogCapture log;
    auto prefetch = service();
    gateway->results.push_back(pick("first"));
    prefetch->prefetch_custom_model_for_auto_mode(context, "s", AgentType::chat, false);
    ASSERT_TRUE(eventually([&] { return prefetch->prefetches_in_flight() == 0; }));
    prefetch->prefetch_custom_model_for_auto_mode(context, "s", AgentType::chat, false);
    // Checked without polling, since a skipped prefetch starts no task. The first one has already
    // finished here: an untaken answer is enough to block the key, despite the log line's wording.
    EXPECT_EQ(prefetch->prefetches_in_flight(), 0u);
    EXPECT_EQ(gateway->calls(), 1u);
    EXPECT_TRUE(log.contains("[AutoPrefetch] session_id s is running, skip"));
}

TEST_F(AutoModeTest, DroppingTheServiceEndsHeldPrefetches) {
    auto prefetch = service();
    gateway->hold = true;
    // No answer is queued, so the released call ends with the fake's 5001 failure, after the
    // service has gone.
    prefetch->prefetch_custom_model_for_auto_mode(context, "s", AgentType::chat, false);
    ASSERT_TRUE(eventually([&] { return gateway->calls() == 1; }));
    prefetch.reset();
    // The held call itself is not cancellable here; releasing it lets the task end.
    gateway->release();
    // A count of one leaves just the fixture's own pointer, so both the service and the background
    // task have let go of the gateway. It is polled because the task ends on another thread.
    EXPECT_TRUE(eventually([&] { return gateway.use_count() == 1; }));
}

TEST(AgentTypeFunctions, MappingAndLogNames) {
    struct Case {
        AgentType type;
        RawChatFunction function;
    };
    // The function often differs from the type's name: search maps to vond_coder, and reader,
    // project preparation and revavedu_update all share builder.
    const Case cases[] = {
        {AgentType::chat, RawChatFunction::chat},
        {AgentType::inline_chat, RawChatFunction::inline_chat},
        {AgentType::ui_builder_dev, RawChatFunction::ui_builder_v2},
        {AgentType::search, RawChatFunction::vond_coder},
        {AgentType::custom_v3, RawChatFunction::builder_v3},
        {AgentType::chat_v3, RawChatFunction::chat_v3},
        {AgentType::vond_builder_web_development, RawChatFunction::vond_builder},
        {AgentType::refactor_incrementer, RawChatFunction::refactor},
        {AgentType::code_reviewer, RawChatFunction::code_reviewer},
        {AgentType::code_review_summary, RawChatFunction::code_review_summary},
        {AgentType::reader, RawChatFunction::builder},
        {AgentType::vond_builder_project_preparation, RawChatFunction::builder},
        {AgentType::revavedu_update, RawChatFunction::builder},
    };
    for (const auto& c : cases)
        EXPECT_EQ(raw_chat_function_of_agent_type(c.type), c.function) << agent_type_as_str(c.type);
    EXPECT_EQ(agent_type_log_name(AgentType::inline_chat), "InlineChat");
    EXPECT_EQ(agent_type_log_name(AgentType::builder_v3), "BuilderV3");
}

// ---- smart mode ----

class SmartModeTest : public AutoModeTest {
protected:
    // Uses the fixed key "s", chat, false, so a prefetch made with those values is the one found.
    // The outer result carries a failure; an empty optional inside a success means the strategy
    // picked no model.
    std::expected<std::optional<CustomModel>, AutoModelSelectionError> apply(AutoModePrefetch& prefetch,
                                                                            SmartSelectionStrategy strategy) {
        ModelSmartSelection selection;
        selection.strategy = strategy;
        return run(apply_auto_selected_model(prefetch, *catalogue, context, "turn", "s", AgentType::chat, false,
                                             RawChatFunction::chat, selection));
    }
};

TEST_F(SmartModeTest, OnlyAutoAsksTheBackEnd) {
    auto prefetch = service();
    gateway->hold = true;
    gateway->results.push_back(pick("prefetched"));
    prefetch->prefetch_custom_model_for_auto_mode(context, "s", AgentType::chat, false);
    for (auto strategy : {SmartSelectionStrategy::manual, SmartSelectionStrategy::max}) {
        auto result = apply(*prefetch, strategy);
        ASSERT_TRUE(result);
        EXPECT_FALSE(*result);
    }
    // The entry is still there, so neither manual nor max took it, and the automatic round below
    // can be served from it.
    EXPECT_TRUE(prefetch->has_prefetch_entry({"s", AgentType::chat, false}));
    // Has to come before the automatic apply, which blocks the test thread until the prefetch has
    // answered.
    gateway->release();
    auto result = apply(*prefetch, SmartSelectionStrategy::automatic);
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->config_name, "prefetched");
    EXPECT_EQ(catalogue->merged, std::vector<std::string>{"prefetched"});
    EXPECT_EQ(gateway->calls(), 1u);
}

TEST_F(SmartModeTest, FailuresAndTheirStatuses) {
    bridge_test::LogCapture log;
    auto prefetch = service();

    // The back end fails: its own code and message.
    gateway->results.push_back(std::unexpected(failure(4321, "remote said no")));
    auto remote = apply(*prefetch, SmartSelectionStrategy::automatic);
    ASSERT_FALSE(remote);
    // The error's text adds a prefix for the reader of the log, while the status below passes on
    // the gateway's bare message and code.
    EXPECT_EQ(remote.error().text(), "failed to call remote service: remote said no");
    auto remote_status = handler::model_selection_error_to_status(remote.error());
    EXPECT_EQ(remote_status.code, 4321);
    EXPECT_EQ(remote_status.message, "remote said no");

    // An empty pick fails before any parse.
    AutoModelSelectionResponse empty;
    gateway->results.push_back(empty);
    auto nothing = apply(*prefetch, SmartSelectionStrategy::automatic);
    ASSERT_FALSE(nothing);
    // An empty list must be turned away before the catalogue sees it, as the fake's parse would
    // read the front of an empty vector.
    EXPECT_EQ(catalogue->parses, 0);
    auto status = handler::model_selection_error_to_status(nothing.error());
    EXPECT_EQ(status.code, 978);
    EXPECT_EQ(status.message, "model info is empty");
    EXPECT_TRUE(log.contains("[chat error] failed to override config_name automatically: model info is empty"));

    // A pick that does not parse is never merged.
    catalogue->parse_error = "failed to parse prompt yaml: bad";
    gateway->results.push_back(pick("broken"));
    auto unparsed = apply(*prefetch, SmartSelectionStrategy::automatic);
    ASSERT_FALSE(unparsed);
    EXPECT_EQ(unparsed.error().message, "failed to parse prompt yaml: bad");
    EXPECT_TRUE(catalogue->merged.empty());
    EXPECT_TRUE(log.contains("parse auto selected model info failed: failed to parse prompt yaml: bad"));

    // Cleared first, since a remaining parse error would end the round before the merge is tried.
    catalogue->parse_error.reset();
    catalogue->merge_error = "merge refused";
    gateway->results.push_back(pick("unmerged"));
    auto unmerged = apply(*prefetch, SmartSelectionStrategy::automatic);
    ASSERT_FALSE(unmerged);
    EXPECT_EQ(handler::model_selection_error_to_status(unmerged.error()).message, "merge refused");
    EXPECT_TRUE(log.contains("update model info failed: merge refused"));
    // The last pick did parse, yet the closing line is missing, so a refused merge also keeps it
    // from being logged.
    EXPECT_FALSE(log.contains("parse auto selected model info done"));
}

// ---- the catalogue's part over a real model manager ----

class ManagerCatalogueTest : public SmartModeTest {
protected:
    // Fills in what the real catalogue turns into a CustomModel: one model detail, display data,
    // and metadata whose client_config is JSON text that comes back as application_config.
    static AutoModelSelectionResponse full_pick() {
        ModelDetailInfo detail;
        detail.model_name = "picked-model";
        detail.provider = "prov";
        detail.prompt_max_tokens = 1000;
        detail.max_tokens = 200;
        ModelDisplayConfig display;
        display.display_name = "Picked";
        ModelConfigInfo info;
        info.config_name = "auto-cfg";
        info.usage = ModelUsage::chat_completion;
        info.extra_config = "{}";
        info.display_config = display;
        info.model_detail_list = std::vector<ModelDetailInfo>{detail};
        AutoModelSelectionResponse response;
        response.request_at = {'1', '7'};
        response.data.config_info_list.push_back(std::move(info));
        ModelConfigMeta meta;
        meta.ab_versions = std::vector<std::string>{"ab-1"};
        meta.client_config = R"({"enable_vond_next":true})";
        response.data.metadata = meta;
        return response;
    }

    // Declared before the catalogue that keeps a plain pointer to it, so it is destroyed after the
    // fixture's reference to that catalogue.
    SharedModelManager manager;
    std::shared_ptr<ModelManagerAutoCatalogue> real = std::make_shared<ModelManagerAutoCatalogue>(&manager);
};

TEST_F(ManagerCatalogueTest, APickIsMergedWhileTheFunctionsListStaysThatOfTheLastSync) {
    const auto f = RawChatFunction::chat;
    ModelConfigInfo synced;
    synced.config_name = "synced-cfg";
    {
        // The write access ends with this block. Kept any longer, it would stand in the way of the
        // merge, which has to change the same state.
        auto state = *manager.try_write();
        state->maps.config_lists[model_function_key(context, f)] = {synced};
    }
    auto prefetch = std::make_unique<AutoModePrefetch>(gateway, real);
    gateway->results.push_back(full_pick());
    ModelSmartSelection selection;
    selection.strategy = SmartSelectionStrategy::automatic;
    auto applied = run(apply_auto_selected_model(*prefetch, *real, context, "turn", "s", AgentType::chat, false, f,
                                                 selection));
    ASSERT_TRUE(applied) << applied.error().text();
    ASSERT_TRUE(*applied);
    EXPECT_EQ((*applied)->config_name, "auto-cfg");
    EXPECT_EQ((*applied)->model_name, "picked-model");
    EXPECT_EQ((*applied)->ab_versions, std::vector<std::string>{"ab-1"});
    ASSERT_TRUE((*applied)->application_config);
    EXPECT_EQ((*applied)->application_config->enable_vond_next, true);

    auto state = *manager.try_read();
    // The merged pick can be found by name although the function's list, checked next, still holds
    // just the synced entry.
    auto found = get_model_config_by_name(*state, context, f, "auto-cfg", ModelPick{}, true);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->model_name, "picked-model");
    const auto& list = state->maps.config_lists.at(model_function_key(context, f));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].config_name, "synced-cfg");
}

TEST_F(ManagerCatalogueTest, CurrentConfigurationAndAFailedParse) {
    const auto f = RawChatFunction::chat;
    EXPECT_FALSE(run(real->current_config_info(context, f)));
    {
        auto state = *manager.try_write();
        state->current_config_name = "mine";
        ModelDisplayConfig display;
        display.is_custom_model = true;
        // The current name alone is not enough: the entry is stored for one function, so chat
        // finds "mine" while git_ai, under the same name, finds nothing.
        state->maps.config_entries[model_config_key(context, f, "mine", true)] = display;
    }
    auto current = run(real->current_config_info(context, f));
    ASSERT_TRUE(current);
    EXPECT_EQ(current->config_name, "mine");
    EXPECT_TRUE(current->is_custom_model);
    EXPECT_FALSE(run(real->current_config_info(context, RawChatFunction::git_ai)));

    // A pin that is no text fails the parse; nothing reaches the manager.
    auto broken = full_pick();
    // The bytes 0xff and 0xfe cannot occur in UTF-8, so the conversion to text must fail.
    broken.request_pin = {0xff, 0xfe};
    auto parsed = real->parse_pick(context, f, std::move(broken));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "failed to process template ingredients: failed to convert seasoning info: invalid utf-8 sequence");
    auto state = *manager.try_read();
    EXPECT_TRUE(state->maps.prompt_configs.empty());
}

TEST(AutoModeWiring, TheDomainModuleMakesThePrefetchOverTheManagersCatalogue) {
    auto module = bootstrap::build_domain_module(dal::AgentDbConnection{});
    const auto* prefetch = module->try_get_global<std::shared_ptr<AutoModePrefetch>>();
    // Two checks in one: the module has a value registered under this type, and the shared pointer
    // in it is not null.
    ASSERT_TRUE(prefetch && *prefetch);
    const auto* catalogue = module->try_get_global<std::shared_ptr<AutoModeCatalogue>>();
    ASSERT_TRUE(catalogue);
    // The module registers the catalogue under its interface type, so a cast is needed to see
    // which implementation was wired in.
    EXPECT_TRUE(std::dynamic_pointer_cast<ModelManagerAutoCatalogue>(*catalogue));
}

}  // namespace
}  // namespace corvo::model
