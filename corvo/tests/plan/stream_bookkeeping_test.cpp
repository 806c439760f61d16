// What a server-driven step's events store beside the IDE: history records by role and update,
// the waiting assistant records their tool results complete, the session's server history ids,
// the agent-run and task rows of "task_created", and the compaction's plan item.

#include "history_v2/storage_fixture.hpp"
#include "http/agent_server_client.hpp"
#include "http/mock_backend.hpp"
#include "http/support.hpp"
#include "support/chat_context_fake.hpp"

#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/agent_run/agent_run_repository.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/chat/server_history_cache.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/model/model_call_reports.hpp"
#include "domain/model/model_config_lookup.hpp"
#include "domain/plan/simple_service_v2/stream_bookkeeping.hpp"
#include "domain/plan/simple_service_v2/toolcall_commit.hpp"
#include "domain/plan/simple_service_v2/turn_context.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "domain/task/server_task_id.hpp"
#include "domain/task/task_repository.hpp"
#include "domain/todo_list/todo_list_service.hpp"


#include "corvo/base/runtime.hpp"
#include "corvo/base/task_set.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace history_test {
namespace {

namespace bj = boost::json;
using plan::HistoryEventInputs;
using plan::TaskEntity;

// Finishes at once with an empty optional. SetUp gives it to the history service as its hook, so
// no query limit is supplied to the service in any test of this fixture.
boost::asio::awaitable<std::optional<std::uint64_t>> no_query_limit(chat::SharedTurnFacts,
                                                                   const chat::AgentContext&) {
    co_return std::nullopt;
}

// The context and the input are public and changeable because SetUp writes the session id and the
// cache limit into them after construction; the code under test reads the same objects through the
// two overrides.
class SessionEntity final : public corvo::testing::ChatContextEntityFake {
public:
    chat::AgentContext context;
    std::shared_ptr<agent_v3::GenTaskContext> input = std::make_shared<agent_v3::GenTaskContext>();
    const chat::AgentContext& agent_context() const override { return context; }
    std::shared_ptr<agent_v3::GenTaskContext> gen_task_context() const override { return input; }
};

// A server history item of one message; an assistant's may ask for tool calls.
adapter::ServerHistory item(std::string id, std::string role, std::vector<std::string> calls = {},
                            std::optional<std::string> answers = std::nullopt) {
    // The text is derived from the role, so an assistant item reads "assistant text". The update
    // test relies on this to tell a record that kept its old text from one that was replaced.
    LLMRawChatMessage m = message(role, role + " text");
    // The optional list is created only when there are calls to put in it, so an item without
    // calls has no tool call list at all rather than an empty one.
    if (!calls.empty()) {
        m.tool_calls.emplace();
        for (auto& call : calls) {
            LLMRawToolcallItem c;
            c.id = std::move(call);
            c.type = "function";
            m.tool_calls->push_back(std::move(c));
        }
    }
    // Only the items that play a tool's result pass this. It must equal an id given in the calls
    // of an earlier assistant item for the two to be joined.
    m.tool_call_id = std::move(answers);
    HistoryV2Messages set;
    set.raw_messages.push_back(std::move(m));
    adapter::ServerHistory h;
    h.history_id = std::move(id);
    h.conversation_id = "conv";
    // The messages travel as JSON text inside the event, so whatever a test wants stored has to be
    // encoded here and is decoded again on the way to the store.
    h.messages = json::to_json_text(set);
    h.agent_type = "builder";
    return h;
}

// Builds an event as the agent server would send it. Without parents the record belongs to the
// turn's own agent; with a list of parent run ids it is a sub-agent's, which is stored but not
// cached. Each event gets a fresh run id, so runs registered by different tests do not meet.
adapter::HistoryEvent history_event(adapter::ServerHistory data,
                                    std::optional<std::vector<std::string>> parents = std::nullopt) {
    adapter::HistoryEvent e;
    e.agent_id = "agent-1";
    e.agent_run_id = fresh("run");
    e.parent_agent_run_id = std::move(parents);
    e.history_data = std::move(data);
    return e;
}

class StreamBookkeeping : public HistoryDbSuite<StreamBookkeeping> {
protected:
    void SetUp() override {
        HistoryDbSuite::SetUp();
        // Both repositories work on the suite's database, so the history records and the rows that
        // map server ids to them can be read back through the same service.
        service = std::make_shared<HistoryV2ServiceImpl>(
            std::make_shared<HistoryV2RepositoryImpl>(*db_), std::make_shared<todo_list::UnavailableTodoListService>(),
            nullptr, std::make_shared<ServerHistoryRepositoryImpl>(*db_), HistoryServiceHooks{no_query_limit});
        runs = std::make_shared<agent_run::AgentRunRepositoryImpl>(*db_);
        task = std::make_shared<TaskEntity>(TaskEntity::Ids{fresh("task"), "conv", "user-msg", "msg", {}, {}}, nullptr,
                                            base::task_runtime().executor());
        // cached() dereferences this id, so it has to be set before any test body runs.
        entity->context.chat_session_id = fresh("session");
        // Ten is more than the number of ids any test here puts into the cache (five at most), so
        // a change in the cached count comes from the handler and not from the limit.
        entity->input->server_history_cache_limit = 10;
    }

    // Collects what the history handler needs, sharing this fixture's service, task and entity. A
    // test that leaves out turn_history_id has no record of the turn's own to name. The append
    // callback captures the fixture itself, so inputs, and hooks that borrow the callback, must
    // not outlive the test.
    HistoryEventInputs inputs(std::optional<std::string> turn_history_id = std::nullopt) {
        auto append = [this](const chat::AgentContext& context, std::string id,
                             std::uint32_t limit) -> std::expected<void, std::string> {
            // The cache reports its own error type while the handler expects plain text, so the
            // error is turned into its display string here.
            auto appended = cache.append(context, std::move(id), limit);
            if (!appended) return std::unexpected(appended.error().display());
            return {};
        };
        return HistoryEventInputs{service, task, entity, nullptr, "model", std::move(turn_history_id), append, runs};
    }
    // Runs the handler to its end before returning, so a test can check the store, the task and
    // the cache on the next line.
    std::expected<void, TaskExecError> handle(adapter::HistoryEvent event,
                                              std::optional<std::string> turn_history_id = std::nullopt) {
        return run(plan::handle_history_event(inputs(std::move(turn_history_id)), std::move(event)));
    }
    // The stored local record of an id.
    std::optional<HistoryV2Entity> local(const std::string& id) {
        // A failed lookup and an id without a record both give nullopt; a test that expects a
        // record therefore asserts the optional before reading through it.
        auto found = run(service->get_client_histories_by_ids({id}));
        if (!found || found->empty()) return std::nullopt;
        return found->front();
    }
    // The local id the server-history row of `server_id` points to.
    std::string mapped(const std::string& server_id) {
        // Gives an empty string when there is no mapping, which never equals the ids the tests
        // compare it with.
        auto ids = run(service->server_mapping_to_client_history_ids({server_id}));
        return ids && !ids->empty() ? ids->front() : std::string();
    }
    std::vector<std::string> cached() { return run(cache.get(*entity->context.chat_session_id)); }

    // Declared before the cache, which is constructed with it. Members are destroyed in reverse
    // order, so the cache goes first and the task set is still there while it does.
    base::TaskSet tasks{"[test]"};
    chat::ServerHistoryIdsCache cache{tasks, [](const chat::AgentContext&) -> boost::asio::awaitable<std::chrono::seconds> {
                                          co_return std::chrono::seconds(5);
                                      }};
    std::shared_ptr<HistoryV2ServiceImpl> service;
    std::shared_ptr<agent_run::AgentRunRepositoryImpl> runs;
    std::shared_ptr<TaskEntity> task;
    // Created by its initializer rather than in SetUp, because SetUp already writes into its
    // context and input.
    std::shared_ptr<SessionEntity> entity = std::make_shared<SessionEntity>();
};

TEST_F(StreamBookkeeping, RecordsAreStoredByTheRoleOfTheirFirstMessage) {
    // One event per case. read_as is the role found by reading the stored record back, and waiting
    // is how many records the event adds to those the task holds open for tool results.
    struct Case {
        std::string role;
        std::vector<std::string> calls;
        plan::HistoryRecordRole read_as;
        std::size_t waiting;
    };
    // The second row asks for a call but is spelled with a capital, so it reads as a user record
    // and does not wait. The last two rows show that the role alone is not enough: an assistant
    // record waits only when it asks for a call.
    const Case cases[] = {
        {"user", {}, plan::HistoryRecordRole::user, 0},
        {"Assistant", {"c1"}, plan::HistoryRecordRole::user, 0},  // the match is exact
        {"system", {}, plan::HistoryRecordRole::user, 0},
        {"assistant", {}, plan::HistoryRecordRole::assistant, 0},
        {"assistant", {"c2"}, plan::HistoryRecordRole::assistant, 1},
    };
    for (const auto& c : cases) {
        const std::string id = fresh("srv");
        // All cases share one task, so the growth is measured and not the total. For the last case
        // it goes from 0 to 1.
        const std::size_t waiting_before = task->awaiting_count();
        ASSERT_TRUE(handle(history_event(item(id, c.role, c.calls)))) << c.role;
        auto stored = local(id);
        ASSERT_TRUE(stored) << c.role;
        EXPECT_EQ(plan::history_record_role(*stored), c.read_as) << c.role;
        EXPECT_EQ(stored->message_id, "user-msg") << c.role;
        // A new record is stored locally under its server id, so the mapping row points from the
        // id to itself.
        EXPECT_EQ(mapped(id), id) << c.role;
        EXPECT_EQ(task->awaiting_count() - waiting_before, c.waiting) << c.role;
    }
    // All five events were new records of the turn's own agent, so each left its id with the task
    // and in the session's cache.
    EXPECT_EQ(task->history_ids().size(), 5u);
    EXPECT_EQ(cached().size(), 5u);
}

TEST_F(StreamBookkeeping, ToolResultsCompleteTheAssistantRecordThatAskedForThem) {
    const std::string assistant = fresh("srv");
    // One record with two open calls counts once: the count is of waiting records, not of calls.
    ASSERT_TRUE(handle(history_event(item(assistant, "assistant", {"call-a", "call-b"}))));
    ASSERT_EQ(task->awaiting_count(), 1u);

    // The first result puts the record back waiting for one more; the second ends its wait.
    const std::string first = fresh("srv"), second = fresh("srv"), stray = fresh("srv");
    // The results arrive in the reverse order of the calls, call-b before call-a, so the match has
    // to be made by call id and not by position.
    ASSERT_TRUE(handle(history_event(item(first, "tool", {}, "call-b"))));
    EXPECT_EQ(task->awaiting_count(), 1u);
    ASSERT_TRUE(handle(history_event(item(second, "tool", {}, "call-a"))));
    EXPECT_EQ(task->awaiting_count(), 0u);
    auto merged = local(assistant);
    ASSERT_TRUE(merged);
    // The assistant message and its two results, now all in the one record.
    EXPECT_EQ(merged->messages.raw_messages.size(), 3u);
    // A merged result gets no record under its own id. Its server id is mapped to the assistant
    // record instead, so a later event that names the result's id still finds the place where its
    // content went.
    EXPECT_FALSE(local(first));
    EXPECT_EQ(mapped(first), assistant);
    EXPECT_EQ(mapped(second), assistant);

    // A result nobody waits for is a record of its own.
    ASSERT_TRUE(handle(history_event(item(stray, "tool", {}, "call-z"))));
    // With no waiting record that asked for call-z, the result is stored like any new record and
    // maps to itself.
    ASSERT_TRUE(local(stray));
    EXPECT_EQ(mapped(stray), stray);
}

TEST_F(StreamBookkeeping, AnUpdateReplacesTheMappedRecordAndOnlyTheTurnsOwnIsCached) {
    const std::string turn = fresh("srv"), other = fresh("srv");
    // Two ordinary assistant records, both stored with "assistant text" and both cached. Which of
    // them counts as the turn's own is decided later by the turn_history_id passed along with each
    // update.
    ASSERT_TRUE(handle(history_event(item(turn, "assistant"))));
    ASSERT_TRUE(handle(history_event(item(other, "assistant"))));
    const auto cached_before = cached().size();

    // The flag called cached stands for two outcomes that go together here: the update's id enters
    // the cache, and the stored messages are replaced.
    struct Case {
        std::string replaces;
        std::optional<std::string> turn_history_id;
        bool cached;
    };
    // The turn's own record is replaced whole; another only in its summary fields.
    const Case cases[] = {{turn, turn, true}, {other, turn, false}};
    for (const auto& c : cases) {
        // The update has a fresh server id of its own; the record it is meant for is named only by
        // update_history_id below.
        auto update = item(fresh("srv"), "assistant");
        update.messages =
            json::to_json_text(HistoryV2Messages{{message("assistant", "new text")}, std::nullopt, std::nullopt, std::nullopt});
        // The summary names the record, so a summary written to the wrong one would show.
        update.item_summary = "summary of " + c.replaces;
        update.update_history_id = c.replaces;
        // Taken again on each pass because the first pass adds an id: the count goes from 2 to 3
        // for the turn's own record and stays at 3 for the other.
        const auto before = cached().size();
        ASSERT_TRUE(handle(history_event(update), c.turn_history_id));
        auto stored = local(c.replaces);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->summary, std::optional<std::string>("summary of " + c.replaces));
        // The summary reaches both records, but the text differs: the turn's own now reads "new
        // text", the other still "assistant text".
        EXPECT_EQ(stored->messages.raw_messages.back().content.front().text,
                  std::optional<std::string>(c.cached ? "new text" : "assistant text"));
        // The new server id is mapped to the existing local record and gets no record of its own,
        // so a following update may name either id.
        EXPECT_EQ(mapped(update.history_id), c.replaces);
        EXPECT_FALSE(local(update.history_id));
        EXPECT_EQ(cached().size(), before + (c.cached ? 1 : 0));
    }
    EXPECT_EQ(cached().size(), cached_before + 1);
}

TEST_F(StreamBookkeeping, AnUpdateOfAnUnknownRecordIsStoredAsANewOne) {
    // Has the shape of an update but names an id that maps to nothing. The handler must fall back
    // to storing it under its own server id, mapped to itself, instead of failing and losing the
    // message.
    auto update = item(fresh("srv"), "user");
    update.update_history_id = "never-seen";
    auto handled = handle(history_event(update));
    ASSERT_TRUE(handled) << task::debug_text(handled.error());
    auto stored = local(update.history_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->message_id, "user-msg");
    EXPECT_EQ(mapped(update.history_id), update.history_id);
}

TEST_F(StreamBookkeeping, ASubAgentsRecordIsStoredAndItsRunRegisteredButNotCached) {
    // The parent run has to exist before the event is handled, since registering a run under a
    // parent that is not there fails in the store.
    auto parent = run(runs->create("agent-0", std::nullopt, fresh("run")));
    ASSERT_TRUE(parent);
    // The list holds two ids, and the row checked below takes the last as its direct parent.
    // "older" has no run row and is not needed as one.
    auto event = history_event(item(fresh("srv"), "user"), std::vector<std::string>{"older", parent->agent_run_id});
    const std::string run_id = event.agent_run_id;
    // The event is passed as a copy, so its history id can still be read afterwards.
    ASSERT_TRUE(handle(event));
    EXPECT_TRUE(local(event.history_data.history_id));
    // The record is stored, yet the session's cache stays empty: having parents is what keeps an
    // id out of it.
    EXPECT_TRUE(cached().empty());
    auto row = run(runs->find_by_agent_run_id(run_id));
    // Two checks in one: the query succeeded, and it found a row. Both are needed before the
    // double dereference below.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->parent_run_id, parent->agent_run_id);
    EXPECT_EQ((*row)->agent_id, "agent-1");
    // A second registration finds the row.
    run(plan::register_agent_run(runs, "agent-2", std::nullopt, run_id));
    // Still a single row, although the second registration gave another agent id for the same run.
    EXPECT_EQ(integer("SELECT count(*) FROM agent_run WHERE agent_run_id = ?", {run_id}), 1);
    // A parent that is no live run: the store fails, which is only logged.
    run(plan::register_agent_run(runs, "agent-3", std::string("gone"), fresh("run")));
}

TEST_F(StreamBookkeeping, TheTaskRowTakesTheFirstServerTaskIdOnly) {
    // Works on the task repository directly; the fixture's own task entity plays no part in this
    // test.
    auto rows = std::make_shared<task::TaskRepositoryImpl>(*db_);
    task::Task row;
    row.task_id = fresh("task");
    row.session_id = "s";
    row.message_id = "m";
    ASSERT_TRUE(run(rows->create(row)));
    ASSERT_TRUE(run(task::store_server_task_id(rows, row.task_id, "server-1")));
    // Succeeds like the first call although the row already has an id. The caller is not told that
    // "server-2" was dropped; only reading the row back shows that "server-1" was kept.
    ASSERT_TRUE(run(task::store_server_task_id(rows, row.task_id, "server-2")));
    auto stored = run(rows->get_by_task_id(row.task_id));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->server_task_id, std::optional<std::string>("server-1"));
    // No row: nothing to store, no failure.
    EXPECT_TRUE(run(task::store_server_task_id(rows, "no-such-task", "server-3")));
}

// A client of the mock with no user of its own.
http::HTTPClient mock_client(const std::string& base) { return http_test::agent_client(base, ""); }

// Writes one server-sent event: its name, its data as JSON, and the blank line that ends it. No
// parent run is set, so the handler takes the record for one of the turn's own agent.
std::string sse_history(const adapter::ServerHistory& data) {
    adapter::HistoryEvent e;
    e.agent_run_id = "run";
    e.history_data = data;
    return "event: history\ndata: " + json::to_json_text(e) + "\n\n";
}

// The summary's answer is written over the records it maps to; an unknown one is left, and a broken
// answer ends the summary with what was written before kept.
TEST_F(StreamBookkeeping, ASummaryWritesTheMappedRecordsOfItsAnswerUntilItBreaks) {
    // This record must be stored first, because a summary only writes over records that already
    // have a mapping.
    const std::string known = fresh("srv");
    ASSERT_TRUE(handle(history_event(item(known, "assistant"))));
    // Sent ahead of the known one, so the summary of the known record can only be written if the
    // unknown one is passed over without ending the stream.
    auto unknown = item(fresh("srv"), "assistant");
    unknown.item_summary = "lost";
    // Reuses the known server id as its own history id and sets no update id; the target is found
    // through the mapping of that id.
    auto summarized = item(known, "assistant");
    summarized.item_summary = "short";
    http_test::MockBackend backend;
    backend.route([&](const http_test::RecordedRequest&) -> std::optional<http_test::Step> {
        // The stream is cut after the two events with no completion event, which is the broken
        // answer this test is about.
        return http_test::sse({sse_history(unknown), sse_history(summarized)}, http_test::Step::End::abort);
    });
    entity->context.user_info.user_id = "user-7";
    // The empty second value is the server's task id, and it shows up as the empty task_id in the
    // body. The header text contains a line feed, which HTTP does not allow in a header value.
    plan::AsyncSummaryInputs in{"conv-1", "", "run-1", known, std::string("bad\nheader"), service, entity,
                                mock_client(backend.url())};
    // Gives back nothing to check, so the outcome is read from the recorded request and from the
    // store.
    run(plan::async_summarize(std::move(in)));

    auto requests = backend.requests();
    // The broken answer did not lead to a second request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/agent/v3/generate_summary");
    auto body = bj::parse(requests[0].body).as_object();
    EXPECT_EQ(body.at("conversation_id"), "conv-1");
    EXPECT_EQ(body.at("task_id"), "");  // no server task id yet: sent empty
    EXPECT_EQ(body.at("user_id"), "user-7");
    EXPECT_EQ(body.at("agent_run_id"), "run-1");
    EXPECT_EQ(body.at("history_id"), bj::value(known));
    EXPECT_FALSE(requests[0].header("X-Tunnel-ID"));  // not a header value: left out
    auto stored = local(known);
    ASSERT_TRUE(stored);
    // Written before the stream broke, and still there afterwards.
    EXPECT_EQ(stored->summary, std::optional<std::string>("short"));
    EXPECT_FALSE(local(unknown.history_id));
}

// A cloud turn whose user message the preparation stored: the agent server's updates of that
// record, by its local id and then by the server id of the first update, each replace it whole and
// go into the session's cache.
class CloudTurnEntity final : public corvo::testing::ChatContextEntityFake {
public:
    chat::AgentContext context;
    std::shared_ptr<agent_v3::GenTaskContext> input = std::make_shared<agent_v3::GenTaskContext>();
    // The user's request of this turn. The preparation stores it as the user message whose record
    // the server then updates twice.
    std::vector<chat::ContentPart> parts{chat::ContentPart{0, std::string("hi")}};
    const chat::AgentContext& agent_context() const override { return context; }
    std::shared_ptr<agent_v3::GenTaskContext> gen_task_context() const override { return input; }
    const std::vector<chat::ContentPart>& original_request() const override { return parts; }
    agent_v3::AgentType agent_type() const override { return agent_v3::AgentType::chat; }
};

TEST_F(StreamBookkeeping, EveryUpdateOfTheTurnsOwnUserRecordReplacesItWhole) {
    auto turn_entity = std::make_shared<CloudTurnEntity>();
    // Shares the fixture's session id, so cached() reads the ids that this turn appends.
    turn_entity->context.chat_session_id = entity->context.chat_session_id;
    turn_entity->input->server_history_cache_limit = 10;
    // A repository of the test's own on the same database, used by the mock's handler and by the
    // checks to find the local record by message id.
    auto repo = std::make_shared<HistoryV2RepositoryImpl>(*db_);
    const std::string message_id = fresh("msg"), first = fresh("srv"), second = fresh("srv");
    // Builds an update with its own server id that names the record it replaces. The two texts
    // differ, so the final content tells which update was applied last.
    auto update = [](std::string id, std::string replaces, std::string text) {
        auto h = item(std::move(id), "user");
        h.messages = json::to_json_text(
            HistoryV2Messages{{message("user", std::move(text))}, std::nullopt, std::nullopt, std::nullopt});
        h.update_history_id = std::move(replaces);
        return h;
    };
    http_test::MockBackend backend;
    // Runs when a request arrives and captures the test's locals by reference. They are declared
    // before the backend, so they are destroyed after it.
    backend.route([&](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target != "/api/agent/v3/create_agent_task") return http_test::json_reply(404);
        // The turn start comes after the user's message was stored: the server names its record.
        auto rows = run(repo->get_history_messages_by_message_id(message_id, std::nullopt));
        // The local id is created during the preparation and cannot be known earlier, so it is
        // looked up while answering. "none" stands in if no row is found.
        const std::string own = rows && !rows->empty() ? rows->front().history_v2_id : std::string("none");
        // The second update names the server id of the first, not the local id. It can reach the
        // record only through the mapping that the first update wrote, so the order of the two
        // matters.
        return http_test::sse(
            {sse_history(update(first, own, "as the server keeps it")), sse_history(update(second, first, "compacted")),
             "event: turn_completion\ndata: {\"agent_type\":\"chat\",\"agent_run_id\":\"run\",\"task_completion\":true}\n\n"});
    });

    plan::SimplePlanServiceHooks hooks;
    // The address is copied into the hook, which is called later, while the turn is being
    // prepared.
    hooks.client = [url = backend.url()](const chat::AgentContext&) { return mock_client(url); };
    hooks.append_server_history_id = inputs().append_server_history_id;
    auto plans = std::make_shared<plan::SimplePlanServiceImpl>(nullptr, service, std::move(hooks));
    // Unlike the fixture's task, this one has a plan service behind it. Its fresh message id keeps
    // the lookups by message id to this test's rows.
    auto turn_task = std::make_shared<TaskEntity>(TaskEntity::Ids{fresh("task"), "conv", "user-msg", message_id, {}, {}},
                                                  plans, base::task_runtime().executor());
    plan::PlanContext plan_context;
    plan_context.task_id = turn_task->task_id();
    plan_context.chat_session_id = *turn_entity->context.chat_session_id;
    plan_context.user_message_id = "user-msg";
    plan_context.chat_context_entity = turn_entity;
    plan_context.agent_context = std::make_shared<const chat::AgentContext>(turn_entity->context);
    plan_context.current_model_info = std::make_shared<const model::CustomModel>();
    // Nothing here reads the receiver; it is held so that both ends of the queue exist while the
    // preparation runs.
    auto [sender, receiver] = plan::TurnOutputQueue::make(base::task_runtime().executor());

    auto done = run(plan::prepare_turn_context(*plans, std::nullopt, plan_context, turn_entity, sender, turn_task, false));
    ASSERT_TRUE(done) << task::debug_text(done.error());
    auto rows = run(repo->get_history_messages_by_message_id(message_id, std::nullopt));
    ASSERT_TRUE(rows);
    // Still the one record that the preparation stored: both updates replaced it and neither added
    // a row.
    ASSERT_EQ(rows->size(), 1u);
    const auto& own = rows->front();
    // The text went from "hi" to "as the server keeps it" to "compacted".
    EXPECT_EQ(own.messages.raw_messages.back().content.front().text, std::optional<std::string>("compacted"));
    EXPECT_EQ(mapped(first), own.history_v2_id);
    EXPECT_EQ(mapped(second), own.history_v2_id);
    // Both ids are cached, in the order the updates arrived. The second counts as the turn's own
    // too, although it named the record by a server id.
    EXPECT_EQ(cached(), (std::vector<std::string>{first, second}));
}

TEST(CompactFakeItem, TheSummaryGrowsAndTheResultFollowsTheFinishedFlag) {
    std::vector<chat::MessageInfo> items;
    // Every call uses the id "cmp-1" on the same list, so the first creates the item and the later
    // ones update it. The summary argument is a piece to append, not the whole text.
    auto update = [&](std::optional<std::string> summary, std::optional<std::string> reasoning, bool finished) {
        return plan::upsert_compact_fake_plan_item(items, {"cmp-1", "agent", "Agent", "run-1", summary, reasoning,
                                                            finished});
    };
    auto first = update("Sum", std::nullopt, false);
    ASSERT_TRUE(first.plan_item);
    const auto& call = first.plan_item->tool_call_info;
    EXPECT_EQ(call.id, "cmp-1");
    EXPECT_EQ(call.name, "CompactFake");
    // is_finish is already true in the parameters although this update is not the last one. What
    // tells a running compaction from a finished one is the result, which is still null.
    EXPECT_EQ(call.params, bj::parse(R"({"summary":"Sum","is_finish":true})"));
    EXPECT_TRUE(call.result.is_null());
    // Both marks are set from the first update on.
    EXPECT_TRUE(call.already_emitted_generating_event && call.already_emitted_run_event);

    auto reasoning_only = update(std::nullopt, "why", false);
    // An update without a summary piece leaves the collected text as it was.
    EXPECT_EQ(reasoning_only.plan_item->tool_call_info.params.at("summary"), "Sum");
    EXPECT_EQ(reasoning_only.plan_item->reasoning_content, "why");

    auto finished = update("mary", std::nullopt, true);
    // "Sum" and "mary" joined. The finished flag of the same update also sets the success result.
    EXPECT_EQ(finished.plan_item->tool_call_info.params.at("summary"), "Summary");
    EXPECT_EQ(finished.plan_item->tool_call_info.result, bj::parse(R"({"status":"success"})"));
    EXPECT_EQ(items.size(), 1u);

    // Stored parameters that hold no summary text start it again from the delta.
    items.front().plan_item->tool_call_info.params = bj::parse(R"({"summary":7})");
    // The stored summary is the number 7, so there is no text to append to and "again" becomes the
    // whole. The update is not finished, so the earlier success result is cleared as well.
    auto reset = update("again", std::nullopt, false);
    EXPECT_EQ(reset.plan_item->tool_call_info.params.at("summary"), "again");
    EXPECT_TRUE(reset.plan_item->tool_call_info.result.is_null());
}

TEST(ModelConfigLookup, AUserModelWithoutARecordTakesThePlaceholdersOfItsFunction) {
    chat::AgentContext context;
    model::ModelManager manager;
    // Each record sets a different flag, so comparing the two flags tells which of them the lookup
    // returned.
    model::ConfigExtraConfig own, placeholder;
    own.parallel_tool_calling = true;
    placeholder.native_function_call = true;
    const auto builder = model::RawChatFunction::builder;
    // The key combines the function, the model's name and whether it is built in. The same name
    // under another function or with the other flag is a different entry.
    manager.maps.model_flags[model::model_config_key(context, builder, "mine", false)] = own;
    manager.maps.model_flags[model::model_config_key(context, builder, "custom_model_placeholder", false)] = placeholder;
    manager.maps.model_flags[model::model_config_key(context, builder, "empty", true)] = model::ConfigExtraConfig{};
    struct Case {
        std::string name;
        model::RawChatFunction function;
        bool built_in;
        std::optional<model::ConfigExtraConfig> found;
    };
    const Case cases[] = {
        {"mine", builder, false, own},
        {"other", builder, false, placeholder},
        {"other", model::RawChatFunction::chat, false, std::nullopt},  // the placeholder is kept per function
        {"catalogue", builder, true, std::nullopt},                    // a built-in model never takes it
        {"empty", builder, true, model::ConfigExtraConfig{}},          // a record with nothing set is a record
    };
    for (const auto& c : cases) {
        auto found = model::lookup_model_config(manager, context, c.name, c.function, c.built_in);
        // Asserted first, so that the comparison below runs only when both sides hold a record.
        // Two empty sides also pass.
        ASSERT_EQ(found.has_value(), c.found.has_value()) << c.name;
        if (found) {
            EXPECT_EQ(found->parallel_tool_calling, c.found->parallel_tool_calling) << c.name;
            EXPECT_EQ(found->native_function_call, c.found->native_function_call) << c.name;
        }
    }
}

TEST(ModelCallReports, TheRequestAndSuccessRecordsNameTheAgentModelAndUsage) {
    using agent_v3::AgentType;
    // max and automatic are the expected 0 or 1 of the two mode fields. The builder row has the
    // enterprise flag set and still expects "builtin", so that flag alone does not decide the
    // source.
    struct Case {
        AgentType type;
        bool enterprise;
        std::optional<model::SmartSelectionStrategy> selection;
        std::string source;
        std::uint64_t max, automatic;
    };
    const Case cases[] = {
        {AgentType::custom_v3, false, std::nullopt, "personal", 0, 0},
        {AgentType::custom, true, model::SmartSelectionStrategy::max, "enterprise", 1, 0},
        {AgentType::builder, true, model::SmartSelectionStrategy::automatic, "builtin", 0, 1},
        {AgentType::chat, false, model::SmartSelectionStrategy::manual, "builtin", 0, 0},
    };
    for (const auto& c : cases) {
        model::CustomModel m;
        m.model_name = "gpt";
        // Only the custom row is not a preset, so it is the one that expects is_custom_model to be
        // 1.
        m.is_preset = c.type != AgentType::custom;
        // Without a selection the model carries no persisted data at all; the first row checks
        // that both mode fields are then 0, the same as for a manual selection.
        if (c.selection) {
            m.persist_meta.emplace();
            m.persist_meta->smart_selection = model::ModelSmartSelection{*c.selection, std::nullopt, std::nullopt};
        }
        const model::ModelCallAgent agent{c.type, "chat-type", "Agent", c.enterprise};
        auto request = model::build_code_comp_request_params(m, "s", "m", agent, model::ModelUsageKind::summary);
        EXPECT_EQ(request.agent_source, c.source);
        EXPECT_EQ(request.is_max_mode, c.max);
        EXPECT_EQ(request.is_auto_mode, c.automatic);
        EXPECT_EQ(request.is_custom_model, m.is_preset ? 0u : 1u);
        EXPECT_EQ(request.chat_model, "gpt");
        EXPECT_EQ(request.model_usage, "summary");
        const auto written = json::encode(request).as_object();
        // Values that were not set are left out of the written record, not sent as null.
        EXPECT_FALSE(written.contains("command_type"));
        EXPECT_FALSE(written.contains("parent_agent_type"));
        auto success = model::build_code_comp_success_params(m, "s", "m", agent, model::ModelUsageKind::chat_completion,
                                                             std::chrono::microseconds(2'500'900));
        // 2,500,900 microseconds are 2500.9 milliseconds; the record holds whole milliseconds, cut
        // off and not rounded up to 2501.
        EXPECT_EQ(success.duration, 2500.0);
        EXPECT_EQ(success.model_usage, "chat_completion");
        EXPECT_EQ(success.agent_source, c.source);
    }
    // The success record carries every key of its request, whichever road filled it.
    telemetry::AgentCodeCompRequestQuenbyParams full;
    // Filled by hand, including fields the builder above leaves unset, so a field that the
    // conversion forgets to copy shows up as a missing key.
    full.chat_model = "gpt";
    full.agent_type = "builder";
    full.is_plan_mode = 1;
    full.is_spec_mode = 1;
    full.command_type = "plan";
    full.parent_agent_type = "builder";
    full.model_source = 2;
    auto expected = json::encode(full).as_object();
    auto success = json::encode(model::code_comp_success_of(full, 12)).as_object();
    EXPECT_EQ(success["duration"], 12.0);
    // The duration is the one key the success record has beyond its request. With it removed, the
    // two objects must be equal key by key.
    success.erase("duration");
    EXPECT_EQ(success, expected);
    EXPECT_EQ(model::model_usage_kind_as_str(model::ModelUsageKind::default_usage), "default");
    EXPECT_EQ(model::model_usage_kind_as_str(model::ModelUsageKind::unknown), "unknown");
}


// ---- a result committed on its own ----

// The server's own call goes back by itself: one commit of that result alone (with the sub-agent
// action when it asked to run in the background), whose answer's history completes the waiting
// assistant record and reaches the session's history cache. A cache that refuses the id, or a
// commit the server refuses, is only logged: the job never fails.
TEST_F(StreamBookkeeping, AResultCommittedOnItsOwnKeepsTheHistoryOfItsAnswer) {
    // The flags are independent: background decides what the commit sends, cache_fails makes the
    // append hook refuse, and server_fails makes the backend answer with an error.
    struct Row {
        const char* what;
        bool background, cache_fails, server_fails;
    };
    const Row rows[] = {{"kept and cached", false, false, false},
                        {"a background run, the cache refusing", true, true, false},
                        {"refused by the server", false, false, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // New for every row, so the recorded requests belong to this row alone.
        http_test::MockBackend backend;
        const std::string assistant = fresh("srv"), answer = fresh("srv");
        if (row.server_fails)
            backend.answer(500, R"({"code":7,"message":"busy"})");
        else
            backend.script({http_test::sse({sse_history(item(answer, "tool", {}, "s1")),
                                            "event: turn_completion\ndata: {\"agent_type\":\"dsl_agent\","
                                            "\"agent_run_id\":\"run\",\"task_completion\":false}\n\n"})});
        plan::SimplePlanServiceHooks hooks;
        hooks.client = [url = backend.url()](const chat::AgentContext&) { return mock_client(url); };
        // Only the hook given to the plan service refuses. The setup below goes through the
        // fixture's own inputs, whose append still works.
        if (row.cache_fails)
            hooks.append_server_history_id = [](const chat::AgentContext&, std::string,
                                                std::uint32_t) -> std::expected<void, std::string> {
                return std::unexpected(std::string("cache gone"));
            };
        else
            hooks.append_server_history_id = inputs().append_server_history_id;
        auto plans = std::make_shared<plan::SimplePlanServiceImpl>(nullptr, service, std::move(hooks));
        // A task with the plan service behind it, and new for every row, so its waiting count
        // starts at zero.
        auto owner = std::make_shared<TaskEntity>(TaskEntity::Ids{fresh("task"), "conv", "user-msg", "msg", {}, {}},
                                                  plans, base::task_runtime().executor());
        // The assistant record that asked for the call waits for its result.
        auto asked = inputs();
        // The record has to wait on the task that the commit works for; left with the fixture's
        // task, the answer would find nothing to complete there.
        asked.task = owner;
        ASSERT_TRUE(run(plan::handle_history_event(asked, history_event(item(assistant, "assistant", {"s1"})))));
        // Taken after the assistant record was stored, since that already added its own id to the
        // cache.
        const auto cached_before = cached().size();

        plan::PlanItem done;
        done.tool_id = "s1";
        done.tool_call.agent_run_id = "run";
        done.tool_call.toolcall_id = "s1";
        // The item carries this marker as its tool name, while the real name is inside the result
        // as origin_tool_name. The commit is checked below to send "search_web".
        done.tool_call.tool_name = "no_need_execute";
        // The arguments are JSON text held as a string inside the result, and run_in_background is
        // written in that text as well as being announced by the action passed to the job.
        const std::string argument = row.background ? R"({"q":"x","run_in_background":true})" : R"({"q":"x"})";
        done.tool_call.tool_result = json::to_json_text(toolcall::make_toolcall_result(
            toolcall::ToolcallStatus::no_need_execute, std::nullopt,
            bj::object{{"argument", argument}, {"origin_tool_name", "search_web"}}));
        plan::PlanContext plan_context;
        plan_context.chat_session_id = "conv";
        plan_context.chat_context_entity = entity;
        plan_context.agent_context = std::make_shared<const chat::AgentContext>(entity->context);
        plan_context.current_model_info = std::make_shared<const model::CustomModel>();
        auto info = row.background ? std::optional(plan::BackgroundAgentInfo::run_sub_agent) : std::nullopt;
        plan::ParallelCommitInputs job{done, info, plan_context, entity, owner, {}, nullptr, nullptr};
        // Has to exist before the commit runs, because the log lines are the only trace of a
        // refused commit or a refused cache id.
        http_test::LogCapture log;
        // Holds for all three rows: the failures go to the log and the job itself still succeeds.
        EXPECT_TRUE(run(plan::parallel_toolcall_commit(std::move(job))));

        auto requests = backend.requests();
        // The number of requests is left open and only the first is examined.
        ASSERT_GE(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, "/api/agent/v3/commit_toolcall_result");
        const auto body = bj::parse(requests[0].body);
        EXPECT_EQ(body.at("task_id").as_string(), owner->task_id());
        const auto& results = body.at("toolcall_results").as_array();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].at("toolcall_id"), "s1");
        EXPECT_EQ(results[0].at("toolcall_status"), "no_need_execute");
        EXPECT_EQ(results[0].at("toolcall_name"), "search_web");
        // The extra context may be missing or have another shape, so each check guards the next
        // before the action is read.
        const auto* extra = body.as_object().if_contains("extra_context");
        const bool sub_agent = extra && extra->is_object() && extra->as_object().contains("background_agent") &&
                               extra->at("background_agent").at("action") == "run_sub_agent";
        EXPECT_EQ(sub_agent, row.background) << requests[0].body;
        if (row.server_fails) {
            EXPECT_TRUE(log.contains("[parallel_toolcall_commit] commit of toolcall s1 failed")) << log.joined();
            // Without an answer there is no result to merge, so the assistant record is still
            // waiting. The checks below need an answer and are skipped.
            EXPECT_EQ(owner->awaiting_count(), 1u);
            continue;
        }
        // The answer completed the waiting record.
        EXPECT_EQ(mapped(answer), assistant);
        EXPECT_EQ(owner->awaiting_count(), 0u);
        if (row.cache_fails) {
            EXPECT_TRUE(log.contains("Append to history cache error: cache gone")) << log.joined();
            // The answer was merged into the record before this point, so a refusing cache costs
            // only the cache entry and not the stored history.
            EXPECT_EQ(cached().size(), cached_before);
        } else {
            // Looks for the id itself instead of a count, since the session's cache also holds ids
            // from the setup and from earlier rows.
            auto ids = cached();
            EXPECT_NE(std::find(ids.begin(), ids.end(), answer), ids.end());
        }
    }
}

}  // namespace
}  // namespace history_test
