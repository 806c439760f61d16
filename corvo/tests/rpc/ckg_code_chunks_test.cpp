// The code knowledge graph's retrieval for the tool calls and the turn, over the process-wide
// client connected to a stand-in service: variables in their JSON form, the service's failures,
// the entity-then-relation road of a service without the one-step retrieval, build status and
// outlines, the relevant snippets with their references, and the document-set service's chunks
// and index calls.

#include "domain/ckg/ckg_calls.hpp"
#include "domain/ckg/ckg_client.hpp"
#include "domain/ckg/ckg_frame.hpp"
#include "domain/ckg/ckg_code_chunks.hpp"
#include "domain/ckg/ckg_json_rpc.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "domain/docset/docset_ckg_index.hpp"
#include "domain/docset/docset_service_impl.hpp"

#include "ckg_standin.hpp"
#include "corvo/base/queue.hpp"
#include "zuka/ipc/jsonrpc.hpp"
#include "../telemetry_events/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace corvo::ckg {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

chat::AgentContext user(std::string id) {
    chat::AgentContext context;
    context.user_info.user_id = std::move(id);
    context.user_info.token = "tok";
    context.workspace_folders = std::vector<std::string>{"/w"};
    return context;
}

constexpr const char* found_reply = R"pb(
    variables { code_chunk { file_path: "/w/a.rs" start_line: 2 end_line: 3 content: "x\ny" } }
    variables { method { file_path: "/w/b.rs" start_line: 7 end_line: 7 name: "go" content: "fn go()"
                         callers { file_path: "/w/c.rs" name: "main" } } }
    variables { folder { file_path: "/w/src" folder_tree: "src/\n  a.rs" } }
    references { file_path: "/w/a.rs" start_line: 2 end_line: 3 }
    references { file_path: "/w/z.rs" start_line: 0 end_line: 4 }
)pb";

class CkgGraphTest : public telemetry_test::CapturingTest {
protected:
    // The client and the set-up context live for the whole process, so a test would otherwise
    // start with the connection of the test before it. The body can already use run(), because
    // io_, guard_ and thread_ are built before it is entered.
    CkgGraphTest() { run(reset()); }
    // The categories of the retrieval events sent so far.
    std::vector<bj::object> retrieval_events() {
        // The captured events grow over the whole test and are not cleared here. A test that loops
        // over cases therefore has to note the size first and look at the events after that index.
        std::vector<bj::object> out;
        for (const auto& e : sent())
            if (e.name() == "kesto_corvo_ckg_retrieval") out.push_back(e.categories());
        return out;
    }
    // Dropping the guard lets io_.run() return once no work is left, and join waits for that. A
    // test that leaves a coroutine waiting on io_ would hang here, which is why tests with a
    // scripted IPC close their queue before they end.
    ~CkgGraphTest() override {
        guard_.reset();
        thread_.join();
    }
    // Puts the process-wide state back to unconnected: no gRPC client, no port, no IPC client, no
    // preference for the IPC, and no stored set-up context. Clearing the stored context matters as
    // much as clearing the client, since it decides whether a later call first sends the set-up
    // requests.
    static asio::awaitable<void> reset() {
        auto client = co_await shared_ckg_client().write();
        client->grpc_client.reset();
        client->port.reset();
        client->zuka_client.reset();
        client->prefer_zuka = client->use_zuka = false;
        auto setup = co_await setup_context_store().write();
        setup->reset();
    }
    void connect(const test::CkgStandIn& standin) {
        run(CKGServiceImpl().update_port(static_cast<std::uint32_t>(standin.port())));
    }
    template <class T>
    T run(asio::awaitable<T> call) {
        // Starts the coroutine on the fixture's thread and blocks the test thread until it ends,
        // rethrowing what it threw. It must not be called from a coroutine on io_: that context
        // has a single thread, which would then wait for itself.
        return asio::co_spawn(io_, std::move(call), asio::use_future).get();
    }

    // The order of these three members matters. The thread starts running io_ as soon as it is
    // constructed, so io_ must exist by then, and the guard must already hold it open, or run()
    // would find no work and return at once.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
    std::thread thread_{[this] { io_.run(); }};
};

// The search tool's query of `text` in the project "/w" and the folders.
CodeChunkQuery chunk_query(std::string text, std::vector<std::string> folders = {}) {
    CodeChunkQuery q;
    // The project matches the workspace folder that user() sets. Fields not set here keep their
    // defaults, so the log line for a query without folders shows an empty list, as in
    // "RetrieveCodeChunk q [] u1".
    q.project_ids = {"/w"};
    q.user_message = std::move(text);
    q.folder_paths = std::move(folders);
    return q;
}

// The facade's retrieval of `message` in the projects and folders.
asio::awaitable<std::expected<CodeChunks, common::ServiceError>> chunks_of(chat::AgentContext context,
                                                                         std::vector<std::string> projects,
                                                                         std::string message,
                                                                         std::vector<std::string> folders) {
    // The arguments are taken by value because an asio coroutine starts suspended: its body runs
    // only after run() has spawned it, when temporaries passed by reference could already be gone.
    // Unlike the tests that call CKGServiceImpl directly, this goes through the free function
    // retrieve_code_chunk.
    CodeChunkQuery query;
    query.project_ids = std::move(projects);
    query.user_message = std::move(message);
    query.folder_paths = std::move(folders);
    co_return co_await retrieve_code_chunk(std::move(context), std::move(query));
}

TEST_F(CkgGraphTest, TheVariablesOfTheReplyComeInTheirJsonFormByKind) {
    test::CkgFixture fixture;
    fixture.code_chunk_reply = found_reply;
    test::CkgStandIn standin(std::move(fixture));
    connect(standin);
    auto got = run(CKGServiceImpl().retrieve_code_chunk(user("u1"), chunk_query("retry loop", {"/w/src"})));
    ASSERT_TRUE(got) << got.error().text();
    const auto& variables = got->variables;
    ASSERT_EQ(variables.size(), 3u);
    // The whole object is compared, so the JSON form must hold the unset "provider" as an empty
    // string and not leave it out. The line numbers stay 2 and 3 here; the shift to zero-based
    // lines is a matter of the references.
    EXPECT_EQ(variables[0], bj::parse(R"pb({"code_chunk":{"file_path":"/w/a.rs","start_line":2,"end_line":3,
                                        "content":"x\ny","provider":""}})pb"));
    // The kind is the single key around the record, and nested records such as callers become
    // arrays of objects. The order of the variables is that of the reply: chunk, method, folder.
    EXPECT_EQ(variables[1].at("method").at("name"), "go");
    EXPECT_EQ(variables[1].at("method").at("callers").at(0).at("name"), "main");
    EXPECT_EQ(variables[2].at("folder").at("folder_tree"), "src/\n  a.rs");
    const auto events = retrieval_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("status"), "Success");
    EXPECT_EQ(events[0].at("ckg_action_code"), "success");
    // The scene comes from the direct call on the service, with nothing in the query that names
    // it.
    EXPECT_EQ(events[0].at("scene"), "searchCodebaseTool");
    const auto calls = standin.calls();
    // A log line holds the method, the message, the folders in brackets and the user id. It is
    // searched for anywhere in the log, so the test does not depend on which calls went before it,
    // such as those of the set-up.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "RetrieveCodeChunk retry loop [/w/src] u1"), calls.end());
}

TEST_F(CkgGraphTest, FailuresCarryTheServicesCodeOrStatus) {
    {
        test::CkgFixture fixture;
        // A reply that arrives normally at the transport level but carries a failure code. The
        // code decides the outcome: 102 becomes an error whose text holds both the number and the
        // error record, with the unset stack shown as an empty string.
        fixture.code_chunk_reply = R"pb(code: 102 error { message: "too many files" })pb";
        test::CkgStandIn standin(std::move(fixture));
        connect(standin);
        auto got = run(CKGServiceImpl().retrieve_code_chunk(user("u1"), chunk_query("q")));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), "System error: retrieve relation failed, error code: Code(102), error msg: Some(Error { message: "
                               "\"too many files\", stack: \"\" })");
        const auto events = retrieval_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].at("status"), "Failed");
        // The event names the code where the error text gives its number: 102 is reported as
        // FILE_LIMIT_EXCEED. The action code says which step failed and stays the same whatever
        // the service's code was.
        EXPECT_EQ(events[0].at("ckg_err_code"), "FILE_LIMIT_EXCEED");
        EXPECT_EQ(events[0].at("ckg_action_code"), "retrieveRelationAPIFailed");
    }
    // Takes the client away again, so that the second retrieval has no transport at all. Its
    // failure then has the form of a gRPC status, Unavailable, and not that of a service code.
    run(reset());
    auto got = run(CKGServiceImpl().retrieve_code_chunk(user("u1"), chunk_query("q")));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "System error: status: Unavailable, message: \"grpc client not initialized\"");
}

TEST_F(CkgGraphTest, AServiceWithoutTheOneStepRetrievalIsAskedForEntitiesThenRelations) {
    test::CkgFixture fixture;
    fixture.entity_reply = R"pb(entities_by_user_message { project_id: "/w" entity_id: "e1" })pb";
    fixture.relation_reply = R"pb(variables { text { file_path: "/w/r.md" start_line: 1 end_line: 1 content: "r" } })pb";
    test::CkgStandIn standin(std::move(fixture));
    connect(standin);
    auto got = run(CKGServiceImpl().retrieve_code_chunk(user("u1"), chunk_query("q")));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_FALSE(got->variables.empty());
    EXPECT_EQ(got->variables.at(0).at("text").at("file_path"), "/w/r.md");
    const auto calls = standin.calls();
    // The last three calls are compared as a block, which proves both the order and that nothing
    // came between them. The one-step call is tried first, and the 1 after RetrieveRelation
    // matches the one entity the entity reply gave.
    const std::vector<std::string> tail(calls.end() - 3, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"RetrieveCodeChunk q [] u1", "RetrieveEntity q", "RetrieveRelation 1"}));
}

// The entity-then-relation road reports its own failures and empty outcomes; the operation adds
// its event when a result comes back.
TEST_F(CkgGraphTest, TheEntityThenRelationRoadReportsItsOutcomes) {
    // Each row fixes both replies of the two-step road, then whether it succeeds, the action codes
    // in order, and the last call made. An entity failure must stop before the relation call,
    // while an empty entity list goes on and asks for relations with 0 entities. A success leaves
    // two events, one from the road and one from the operation; a failure leaves one.
    const struct {
        std::string name;
        std::string entity_reply;
        std::string relation_reply;
        bool succeeds;
        std::vector<std::string> actions;
        std::string last_call;
    } cases[] = {
        {"no entities", R"pb(empty_recall_reason: "the entity db is empty; all uri meta are of fodler type")pb",
         R"pb(code: 0)pb", true, {"emptyEntityDB", "success"}, "RetrieveRelation 0"},
        {"entity code", R"pb(code: 101)pb", R"pb(code: 0)pb", false, {"retrieveEntityAPIFailed"}, "RetrieveEntity q"},
        {"no references", R"pb(entities_by_user_message { project_id: "/w" entity_id: "e1" })pb",
         R"pb(variables { text { file_path: "/w/r.md" content: "r" } } err_metric: "{\"get_file_err_num\":0}")pb", true,
         {"noReferenceButNoErrFile", "noReferenceButNoErrFile"}, "RetrieveRelation 1"},
        {"relation code", R"pb(entities_by_user_message { project_id: "/w" entity_id: "e1" })pb", R"pb(code: 102)pb",
         false, {"retrieveRelationAPIFailed"}, "RetrieveRelation 1"},
    };
    for (const auto& c : cases) {
        run(reset());
        test::CkgFixture fixture;
        fixture.entity_reply = c.entity_reply;
        fixture.relation_reply = c.relation_reply;
        test::CkgStandIn standin(std::move(fixture));
        connect(standin);
        // Taken just before the call because events pile up over the cases. Those from this index
        // on belong to the current row.
        const std::size_t before = retrieval_events().size();
        auto got = run(chunks_of(user("u1"), {"/w"}, "q", {}));
        EXPECT_EQ(got.has_value(), c.succeeds) << c.name;
        // A success has the root "/" as its first file even where the service gave no references,
        // as in the "no entities" row. A failure of either step is reported with code 5000.
        if (got) { EXPECT_EQ(got->files.at(0).uri, "/") << c.name; }
        if (!got) { EXPECT_EQ(got.error().code, 5000) << c.name; }
        const auto events = retrieval_events();
        std::vector<std::string> actions;
        for (std::size_t i = before; i < events.size(); ++i)
            actions.emplace_back(events[i].at("ckg_action_code").as_string());
        EXPECT_EQ(actions, c.actions) << c.name;
        // Code 101 of the entity reply shows up in the event by name. The event is the last one,
        // since a failed road adds no event of the operation after its own.
        if (c.name == "entity code") { EXPECT_EQ(events.back().at("ckg_err_code"), "USER_ID_IS_MISSING"); }
        EXPECT_EQ(standin.calls().back(), c.last_call) << c.name;
    }
}

TEST_F(CkgGraphTest, BuildStatusGivesProgressPerProjectAndOutlinesTheirText) {
    test::CkgFixture fixture;
    // The value of "/v" is left empty on purpose: a project without progress must still appear in
    // the result, with 0.0, and not be dropped.
    fixture.build_status_reply = R"pb(status { key: "/w" value { progress: 0.75 } } status { key: "/v" value { } })pb";
    fixture.outline_reply = R"pb(file_outline: "fn a()")pb";
    test::CkgStandIn standin(std::move(fixture));
    connect(standin);
    CKGServiceImpl graph;
    auto status = run(graph.get_build_status(user("u1"), CKGGetBuildStatusRequest{}));
    ASSERT_TRUE(status) << status.error().text();
    ASSERT_EQ(status->status.size(), 2u);
    EXPECT_EQ(status->status.at("/w").progress, 0.75);
    EXPECT_EQ(status->status.at("/v").progress, 0.0);
    // The outline query is filled by position: file, project, first and last line to exclude, and
    // whether to add line numbers. The two absent lines are allowed, and the log shows only the
    // file and the project.
    auto outline = run(graph.get_file_outline(user("u1"), {"/w/a.rs", "/w", std::nullopt, std::nullopt, true}));
    EXPECT_EQ(outline, "fn a()");
    const auto calls = standin.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "GetBuildStatus []"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "GetFileOutline /w/a.rs /w"), calls.end());
}

TEST_F(CkgGraphTest, RelevantSnippetsGiveTheVariablesAndTheReferencesBehindTheRoot) {
    test::CkgFixture fixture;
    fixture.code_chunk_reply = found_reply;
    test::CkgStandIn standin(std::move(fixture));
    connect(standin);
    // A query text is all that is set. It is enough for a retrieval, while the default parameters
    // used at the end of the test carry none.
    SnippetRetrievalParams params;
    params.query = "where is the loop";
    auto got = run(CKGServiceImpl().retrieve_relevant_snippets(user("u1"), std::move(params)));
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->code_context.size(), 3u);
    const auto& refs = (*got)->references;
    // Two references in the reply give three here, because the root is put in front. Its reference
    // type comes from code 4, and the service's own references follow in the order of the reply.
    ASSERT_EQ(refs.size(), 3u);
    EXPECT_EQ(refs[0].uri, "/");
    EXPECT_EQ(refs[0].reference_type, context::ReferenceType::from_code(4));
    EXPECT_EQ(refs[1].uri, "/w/a.rs");
    EXPECT_EQ(refs[1].file_name, "a.rs");
    EXPECT_EQ(refs[1].start_line, 1u);  // made zero-based
    EXPECT_EQ(refs[1].end_line, 3u);
    EXPECT_EQ(refs[2].start_line, 0u);

    // Without a query the call succeeds but holds nothing. The value() is part of the check: it
    // would throw if the call had failed instead of coming back empty.
    EXPECT_FALSE(run(CKGService().retrieve_relevant_snippets(user("u1"), SnippetRetrievalParams{})).value());
}

TEST_F(CkgGraphTest, AWriterHoldingTheClientPastTheLimitFailsTheRetrievalUnsent) {
    test::CkgFixture fixture;
    fixture.code_chunk_reply = found_reply;
    test::CkgStandIn standin(std::move(fixture));
    // The client is connected first, so that the failure below can only come from waiting for the
    // lock and not from a missing transport.
    connect(standin);
    // The optional lets the guard outlive the coroutine that takes it and be given up at a chosen
    // moment. Taking and releasing both go through run(), so both happen on the fixture's thread.
    std::optional<CKGClientLock::WriteGuard> writer;
    auto take = [&]() -> asio::awaitable<void> { writer.emplace(co_await shared_ckg_client().write()); };
    run(take());
    // This test really waits for the limit of 15 s. The check below asks for at least 14 s, which
    // leaves a second of slack for timing while still ruling out an immediate failure.
    const auto started = std::chrono::steady_clock::now();
    auto got = run(chunks_of(user("u1"), {"/w"}, "held", {}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(14));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "CKG client lock acquisition timed out after 15s");
    auto release = [&]() -> asio::awaitable<void> {
        writer.reset();
        co_return;
    };
    run(release());
    // The message "held" is used by this retrieval alone, so no log line may contain it. The check
    // comes after the release, when a request that was merely delayed could also have shown up.
    for (const auto& call : standin.calls()) EXPECT_EQ(call.find("held"), std::string::npos) << call;
}

// The host IPC as the service's JSON-RPC peer: each request is recorded and answered by `answer`.
struct ScriptedIpc final : zuka::rpc::ClientTransport {
    // The two ends of one queue: send() puts each answer in at this end and receive() takes it out
    // at the other, so a request and its reply stay in this object without any real IPC.
    base::AsyncQueue<std::string>::Sender replies;
    base::AsyncQueue<std::string>::Receiver incoming;
    // Guards `asked`, which is filled on the fixture's thread and read by the test thread. Hold it
    // only while looking at the list: a call made through run() with this lock held would wait for
    // send(), which needs the same lock.
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> asked;  // (method, params as sent)
    // Called once for each request that is answered, with the params or a null value if the
    // request had none. It may be replaced between calls, as run() has returned by then and no
    // request is being handled.
    std::function<bj::value(const bj::value&)> answer;
    std::atomic<bool> silent{false};  // records requests and answers none

    asio::awaitable<std::expected<void, base::IoError>> send(std::string text) override {
        auto request = bj::parse(text);
        {
            // The request is recorded before it is answered, so once a caller has its reply the
            // request is already in the list. Missing params are stored as an empty string, which
            // tells them apart from an empty array, stored as "[]".
            std::lock_guard lock(m);
            const auto* sent_params = request.as_object().if_contains("params");
            asked.emplace_back(std::string(request.at("method").as_string()), sent_params ? bj::serialize(*sent_params) : "");
        }
        // The send itself counts as successful, so the client goes on to wait for a reply that
        // does not come. That is the state a time-out test needs, as opposed to a broken
        // connection.
        if (silent) co_return std::expected<void, base::IoError>{};
        const auto* params = request.as_object().if_contains("params");
        // The id is copied from the request because JSON-RPC matches a reply to its call by that
        // id. The answer goes in as the result, so service failures are scripted inside it and not
        // as JSON-RPC errors.
        bj::object reply{{"jsonrpc", "2.0"}, {"id", request.at("id")}, {"result", answer(params ? *params : bj::value())}};
        replies.try_send(bj::serialize(reply));
        co_return std::expected<void, base::IoError>{};
    }
    asio::awaitable<std::expected<std::string, base::IoError>> receive() override {
        // An empty item means the queue was closed. It is turned into broken_pipe, so the client's
        // reading ends as it would when the host goes away.
        auto m = co_await incoming.recv();
        if (!m) co_return std::unexpected(base::IoError{base::IoErrorKind::broken_pipe, "closed"});
        co_return std::move(*m);
    }
};

TEST_F(CkgGraphTest, WithTheIpcPreferredTheRetrievalGoesAsJsonRpcWithItsWholeBody) {
    auto ipc = std::make_shared<ScriptedIpc>();
    auto queue = base::AsyncQueue<std::string>::make(io_.get_executor());
    ipc->replies = queue.first;
    // The closer must be taken before the receiver is moved into the transport on the next line.
    // It is the handle the test uses at the end to stop a receive that is still waiting.
    auto closer = queue.second.closer();
    ipc->incoming = std::move(queue.second);
    ipc->answer = [](const bj::value&) {
        return bj::parse(R"({"variables":[{"code_chunk":{"file_path":"/w/a.rs","start_line":2,"end_line":3,
            "content":"x","provider":"ckg"}},{"class":{"file_path":"/w/k.rs","name":"K","start_line":1,"end_line":9,
            "comment":"","content":"struct K","provider":"ckg"}}],"references":null,"current_editor":null,
            "empty_recall_reason":"","json_result":"","err_metric":"","code":0})");
    };
    // The transport must have its queue ends and its answer in place before this, as the client
    // may start receiving at once.
    auto rpc = zuka::rpc::RpcClient::start(io_.get_executor(), ipc);
    // Only the client is handed over here. The preference for the IPC is left alone, so that the
    // environment variable and create_client() are what switch the road.
    auto hand_in = [&]() -> asio::awaitable<void> {
        auto client = co_await shared_ckg_client().write();
        client->zuka_client = rpc;
    };
    run(hand_in());
    // The preference is read from the environment at each connect (no port here: nothing else).
    ::setenv("CKG_USE_ZUKA_IPC", "1", 1);
    run(CKGServiceImpl().create_client());
    auto got = run(chunks_of(user("u1"), {"/w"}, "the loop", {"/w/src"}));
    ASSERT_TRUE(got) << got.error().message;
    // The same answer is given to every request, so the set-up and the token refresh got it too.
    // They read what they need from it, and the retrieval takes its two variables of different
    // kinds.
    ASSERT_EQ(got->variables.size(), 2u);
    EXPECT_EQ(got->variables.at(0).at("code_chunk").at("file_path"), "/w/a.rs");
    EXPECT_EQ(got->variables.at(1).at("class").at("name"), "K");
    {
        // The set-up before the first call takes the same road.
        std::lock_guard lock(ipc->m);
        // Three requests for one retrieval: nobody had been set up, so SetUp and RefreshToken go
        // first and the retrieval comes last.
        ASSERT_EQ(ipc->asked.size(), 3u);
        EXPECT_EQ(ipc->asked[0].first, "ckg.SetUp");
        EXPECT_EQ(ipc->asked[1].first, "ckg.RefreshToken");
        EXPECT_EQ(ipc->asked[2].first, "ckg.RetrieveCodeChunk");
        // Compared as text, which also fixes the order of the keys. Fields that were not set are
        // still written, as null for a record, [] for a list, 0 for a number and "" for a string.
        // The user id comes from the context and not from the query.
        EXPECT_EQ(ipc->asked[2].second,
                  R"([{"project_ids":["/w"],"user_message":"the loop","editor_info":null,"expect_entity_types":[],)"
                  R"("entity_num":0,"intent":"","folder_paths":["/w/src"],"user_id":"u1","session_id":""}])");
    }

    // A result without a required key fails the call and is reported; without the preference the
    // call takes gRPC, which is not connected here.
    ipc->answer = [](const bj::value&) { return bj::parse(R"({"empty_recall_reason":"","err_metric":"","code":0})"); };
    // The new answer has a code of 0 but no json_result. A success code does not make up for a
    // missing key, so the call must fail.
    auto broken = run(chunks_of(user("u1"), {"/w"}, "q", {}));
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message.find("jsonrpc error: missing field `json_result`"), std::string::npos)
        << broken.error().message;
    std::size_t failures = 0;
    for (const auto& e : sent())
        if (e.name() == "kesto_corvo_ckg_jrpc_call_failed") ++failures;
    // One event for the one reply that could not be read. The calls before it, set-up included,
    // must not have reported anything.
    EXPECT_EQ(failures, 1u);
    ::setenv("CKG_USE_ZUKA_IPC", "false", 1);
    // The environment is read when the client is made, so changing the variable has no effect
    // until this call. The variable can be removed straight after it for the same reason.
    run(CKGServiceImpl().create_client());
    ::unsetenv("CKG_USE_ZUKA_IPC");
    auto grpc = run(chunks_of(user("u1"), {"/w"}, "q", {}));
    ASSERT_FALSE(grpc);
    EXPECT_NE(grpc.error().message.find("grpc client not initialized"), std::string::npos) << grpc.error().message;
    {
        std::lock_guard lock(ipc->m);
        // Three requests from the first retrieval and one from the broken one. The set-up was not
        // repeated for the second, and the third retrieval went to gRPC and left no trace here.
        EXPECT_EQ(ipc->asked.size(), 4u);
    }
    // The shared client gives up the IPC client first. Then the queue is closed, so that a receive
    // still waiting ends and does not keep the fixture's thread busy when it is joined.
    run(reset());
    asio::post(io_, [closer] { closer.close(); });
}

// Every other call of the graph takes the same road when the IPC is preferred: "ckg." and the
// method, its request as the one element of the params in declaration order, and the reply's
// required keys checked before it is read.
TEST(CkgCallTimeout, LimitsAreWrittenCompactlyWithTheirUnit) {
    // Whole seconds are written without a fraction, 60000 ms as "60s"; a part of a second keeps
    // its digits, 1500 ms as "1.5s"; and below one second the unit changes, 250 ms to "250ms".
    // These texts end up in the time-out messages.
    const std::pair<int, std::string> cases[] = {{60000, "60s"}, {10000, "10s"}, {1500, "1.5s"}, {250, "250ms"}};
    for (const auto& [ms, text] : cases) EXPECT_EQ(compact_duration(std::chrono::milliseconds(ms)), text);
    // A call without its own limit gets 60 s. An unbounded one has no limit at all, expressed as
    // an empty optional and not as zero or a very large number.
    EXPECT_EQ(CallTimeout().limit(), std::chrono::milliseconds(60000));
    EXPECT_EQ(CallTimeout::custom(std::chrono::seconds(10)).limit(), std::chrono::milliseconds(10000));
    EXPECT_EQ(CallTimeout::unbounded().limit(), std::nullopt);
}

// A service that never answers the retrieval: the call ends at RetrieveCodeChunk's own limit with
// status 4, reported once as a time-out; the ping goes out without parameters.
TEST_F(CkgGraphTest, ASilentJsonRpcServiceTimesTheRetrievalOutAtItsOwnLimit) {
    // The limits are held for the process, so this shortens them for whatever runs until they are
    // put back at the end of the test. One second keeps the test short and is the "1s" expected in
    // the message.
    client_timings().chunk_call_limit = std::chrono::milliseconds(1000);
    auto ipc = std::make_shared<ScriptedIpc>();
    auto queue = base::AsyncQueue<std::string>::make(io_.get_executor());
    ipc->replies = queue.first;
    auto closer = queue.second.closer();
    ipc->incoming = std::move(queue.second);
    ipc->answer = [](const bj::value&) { return bj::parse(R"({"code":0})"); };
    auto rpc = zuka::rpc::RpcClient::start(io_.get_executor(), ipc);
    // The ping works with no gRPC client given, over the IPC alone, and before the user has been
    // set up.
    EXPECT_TRUE(run(ping(nullptr, rpc)));
    auto hand_in = [&]() -> asio::awaitable<void> {
        auto client = co_await shared_ckg_client().write();
        client->zuka_client = rpc;
        // Both flags are set by hand, so this test needs neither the environment variable nor
        // create_client().
        client->prefer_zuka = client->use_zuka = true;
    };
    run(hand_in());
    run(reinit_if_ckg_not_setup(nullptr, user("u1"), rpc));  // set up while the service answers
    // Switched on only after the set-up has been answered. Otherwise the set-up would be the call
    // that waits, and the time-out would not be the retrieval's own.
    ipc->silent = true;
    // Counted over all events and not just the retrieval ones, because the event wanted below has
    // another name. The loop there starts at this index and filters by name.
    const std::size_t events_before = sent().size();
    auto got = run(chunks_of(user("u1"), {"/w"}, "q", {}));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find("status: DeadlineExceeded, message: \"jsonrpc call ckg.RetrieveCodeChunk timeout (1s)\""),
              std::string::npos)
        << got.error().message;
    std::vector<bj::object> timeouts;
    const auto events = sent();
    for (std::size_t i = events_before; i < events.size(); ++i)
        if (events[i].name() == "kesto_corvo_ckg_jrpc_call_failed") timeouts.push_back(events[i].categories());
    // One silent call gives one report. Its error type is "timeout", which separates it from a
    // reply that came but could not be read.
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0].at("error_type"), "timeout");
    EXPECT_EQ(timeouts[0].at("method"), "ckg.RetrieveCodeChunk");
    {
        std::lock_guard lock(ipc->m);
        ASSERT_FALSE(ipc->asked.empty());
        // The first request on the wire was the ping. The empty second part shows that its params
        // key was left out altogether, not sent as an empty list.
        EXPECT_EQ(ipc->asked[0], (std::pair<std::string, std::string>{"ckg.Ping", ""}));
    }
    // Puts the default limits back, so later tests in the same process do not time out after one
    // second.
    client_timings() = ClientTimings{};
    run(reset());
    asio::post(io_, [closer] { closer.close(); });
}

// The graph client over a JSON-RPC peer answering every call with `reply_`, its preferred road, the
// user u1 set up already.
class CkgFacadeTest : public CkgGraphTest {
protected:
    // The base class has already cleared the shared client and started the thread, so the IPC
    // client can be built and handed in here. Storing user u1 as set up means that calls for u1 go
    // straight to their own method; the tests rely on this when they count one request per call.
    CkgFacadeTest() {
        auto queue = base::AsyncQueue<std::string>::make(io_.get_executor());
        ipc_->replies = queue.first;
        closer_.emplace(queue.second.closer());
        ipc_->incoming = std::move(queue.second);
        // reply_ is parsed anew for every request. A test can therefore assign it between two
        // calls and the next call sees the new text, which must be valid JSON or the parsing
        // throws.
        ipc_->answer = [this](const bj::value&) { return bj::parse(reply_); };
        rpc_ = zuka::rpc::RpcClient::start(io_.get_executor(), ipc_);
        // The captures of a coroutine lambda live in the lambda object, not in the coroutine. It
        // is therefore kept in a named variable that lasts until run() has returned.
        auto prefer = [rpc = rpc_]() -> asio::awaitable<void> {
            auto client = co_await shared_ckg_client().write();
            client->zuka_client = rpc;
            client->prefer_zuka = client->use_zuka = true;
            auto stored = co_await setup_context_store().write();
            *stored = user("u1");
        };
        run(prefer());
    }
    ~CkgFacadeTest() override {
        // Runs before the base destructor joins the thread. The closer is copied into the posted
        // handler, since the member it comes from may already be destroyed when the handler runs.
        run(reset());
        asio::post(io_, [closer = *closer_] { closer.close(); });
    }
    // The action codes of the retrieval events sent since `from`.
    std::vector<std::string> actions_since(std::size_t from) {
        // Counts from an index into all sent events, not into the retrieval events. Pass
        // sent().size() from before the call, not the size of a filtered list.
        std::vector<std::string> out;
        const auto events = sent();
        for (std::size_t i = from; i < events.size(); ++i)
            if (events[i].name() == "kesto_corvo_ckg_retrieval")
                out.emplace_back(events[i].categories().at("ckg_action_code").as_string());
        return out;
    }
    std::shared_ptr<ScriptedIpc> ipc_ = std::make_shared<ScriptedIpc>();
    std::shared_ptr<zuka::rpc::RpcClient> rpc_;
    std::optional<decltype(std::declval<base::AsyncQueue<std::string>::Receiver&>().closer())> closer_;
    std::string reply_;
};

TEST_F(CkgFacadeTest, TheOtherCallsGoAsJsonRpcWithTheirBodiesAndRequiredReplyKeys) {
    const auto context = user("u1");

    // What a call gave, as text: its value or "error: " and the failure.
    using Call = std::function<std::string()>;
    // For calls whose error is plain text, which is why the error can be appended directly. The
    // outline and the build status carry a structured error and have their own functions below
    // that take its message.
    auto text_of = [](const auto& got) -> std::string {
        if (!got) return "error: " + got.error();
        return fmt::format("{}", *got);
    };
    auto outcome_of = [](const auto& got) -> std::string { return got ? std::string("ok") : "error: " + got.error(); };
    // An empty `params` means the request body is not compared in that row, used where only the
    // reply differs from an earlier row. `expected` is the outcome as text, so that calls with
    // quite different results fit in one table.
    struct Case {
        std::string name;
        Call call;
        std::string method;
        std::string params;
        std::string reply;
        std::string expected;
    };
    // The first line to exclude is given and the last is absent. The body shows how that is sent:
    // 12 for the one and 0, not null, for the other.
    FileOutlineQuery outline{"/w/a.rs", "/w", 12, std::nullopt, true};
    CKGServiceImpl facade;
    auto outline_of = [&]() -> std::string {
        auto got = run(facade.get_file_outline(context, outline));
        return got ? *got : "error: " + got.error().message;
    };
    auto build_status_of = [&]() -> std::string {
        auto got = run(facade.get_build_status(context, CKGGetBuildStatusRequest{}));
        if (!got) return "error: " + got.error().message;
        std::string out;
        // The projects are joined as "name=progress " with the trailing space, so one project at
        // 0.5 reads "/w=0.5 " in the table.
        for (const auto& [project, status] : got->status) out += fmt::format("{}={} ", project, status.progress);
        return out;
    };
    // Rows come in groups: a full reply, then replies with a required key taken out or a service
    // code set. A missing key names itself in the error. A service code is treated differently by
    // the calls: the outline is returned with code 3 in the reply, while a read with code 5 fails
    // with the service's message.
    const std::vector<Case> cases{
        {"outline", outline_of, "ckg.GetFileOutline",
         R"([{"file_path":"/w/a.rs","project_id":"/w","exclude_code_start_line":12,"exclude_code_end_line":0,)"
         R"("add_line_number":true}])",
         R"j({"file_outline":"fn a()","code":0,"error":null,"extra":1})j", "fn a()"},
        {"outline without its text", outline_of, "ckg.GetFileOutline", "", R"({"code":0})",
         "error: status: Unknown, message: \"jsonrpc error: missing field `file_outline`\""},
        // The outline whatever code the reply carries.
        {"outline the service refused", outline_of, "ckg.GetFileOutline", "",
         R"({"file_outline":"","code":3,"error":{"message":"no","stack":""}})", ""},
        {"build status", build_status_of, "ckg.GetBuildStatus", R"([{"project_ids":[],"user_id":"u1"}])",
         R"({"status":{"/w":{"status":1,"progress":0.5,"success_index_files":2,"failed_index_files":0,)"
         R"("total_index_files":4,"empty_project":false,"documents_status":null}},"code":0,"error":null})",
         "/w=0.5 "},
        {"build status without its code", build_status_of, "ckg.GetBuildStatus", "", R"({"status":{}})",
         "error: status: Unknown, message: \"jsonrpc error: missing field `code`\""},
        {"build status of a project without its progress", build_status_of, "ckg.GetBuildStatus", "",
         R"({"status":{"/w":{"status":1,"success_index_files":2,"failed_index_files":0,"total_index_files":4,)"
         R"("empty_project":false}},"code":0})",
         "error: status: Unknown, message: \"jsonrpc error: missing field `progress`\""},
        {"read", [&] { return text_of(run(cfs_read(context, "vemo://d/a.md"))); }, "ckg.CfsRead",
         R"([{"uri":"vemo://d/a.md","user_id":"u1"}])", R"({"content":"# A","code":0,"error":null})", "# A"},
        {"read the service refused", [&] { return text_of(run(cfs_read(context, "vemo://d/a.md"))); }, "ckg.CfsRead",
         "", R"({"content":"","code":5,"error":{"message":"gone","stack":"s"}})",
         "error: [cfs_read] CFS error (code=Code(5)): gone"},
        {"read not a record", [&] { return text_of(run(cfs_read(context, "vemo://d/a.md"))); }, "ckg.CfsRead", "",
         R"("text")",
         "error: [cfs_read] CKG error: status: Unknown, message: \"jsonrpc error: invalid type: string \"text\", "
         "expected struct CfsReadResponse\""},
        {"listing",
         [&] {
             auto got = run(cfs_list_dir(context, "vemo://d"));
             if (!got) return "error: " + got.error();
             std::string out;
             // A directory gets a slash after its name, so the expected text "sub/ a.md " checks
             // the kind of each entry and the order of the reply together.
             for (const auto& [name, dir] : *got) out += name + (dir ? "/ " : " ");
             return out;
         },
         "ckg.CfsListDir", R"([{"uri":"vemo://d","user_id":"u1"}])",
         R"({"entries":[{"name":"sub","is_dir":true,"size":0,"mod_time":""},)"
         R"({"name":"a.md","is_dir":false,"size":3,"mod_time":"2026-01-01"}],"code":0})",
         "sub/ a.md "},
        {"listing without entries",
         [&] { return outcome_of(run(cfs_list_dir(context, "vemo://d"))); },
         "ckg.CfsListDir", "", R"({"code":0})",
         "error: [cfs_list_dir] CKG error: status: Unknown, message: \"jsonrpc error: missing field `entries`\""},
        {"resolve", [&] { return text_of(run(cfs_resolve(context, "vemo://d/a.md"))); }, "ckg.CfsResolve",
         R"([{"uri":"vemo://d/a.md","user_id":"u1"}])", R"({"local_path":"/cache/a.md","code":0})", "/cache/a.md"},
        {"token refresh", [&] { return outcome_of(run(refresh_token(nullptr, context, rpc_))); },
         "ckg.RefreshToken", R"([{"token":"Velloc-JWT tok","user_id":"u1","scope":"","tenant_id":""}])",
         R"({"code":0,"error":null})", "ok"},
        {"token refresh without its code",
         [&] { return outcome_of(run(refresh_token(nullptr, context, rpc_))); },
         "ckg.RefreshToken", "", R"({})", "error: status: Unknown, message: \"jsonrpc error: missing field `code`\""},
    };
    std::size_t failed_events = 0;
    for (const auto& c : cases) {
        // Set before the call, as the scripted answer reads it while the request is being handled.
        reply_ = c.reply;
        std::size_t before = 0;
        {
            std::lock_guard lock(ipc_->m);
            // The lock is given up at the end of this block, before the call is made. The call is
            // answered on the other thread, where send() takes the same lock, so holding it here
            // would block both for good.
            before = ipc_->asked.size();
        }
        EXPECT_EQ(c.call(), c.expected) << c.name;
        std::lock_guard lock(ipc_->m);
        // Exactly one more request: the call neither repeats the set-up nor tries a second time
        // after a reply it could not read.
        ASSERT_EQ(ipc_->asked.size(), before + 1) << c.name;
        EXPECT_EQ(ipc_->asked.back().first, c.method) << c.name;
        if (!c.params.empty()) {
            EXPECT_EQ(ipc_->asked.back().second, c.params) << c.name;
        }
        // Counts the rows whose reply could not be read, six in this table. The read that the
        // service refused is an error too, but its reply was well formed, so it is not among them.
        if (c.expected.find("jsonrpc error") != std::string::npos) ++failed_events;
    }
    std::size_t reported = 0;
    for (const auto& e : sent())
        if (e.name() == "kesto_corvo_ckg_jrpc_call_failed") ++reported;
    // Compared after the loop, over the whole test. A refused or successful call that reported an
    // event would make the numbers differ just as a missing report would.
    EXPECT_EQ(reported, failed_events);

    // The set-up: every key in order, absent records as null, the app id and the login status as
    // numbers.
    reply_ = R"({"code":0,"error":null})";
    // The 1 passed here is the login status that the body is checked for below.
    ASSERT_TRUE(run(setup(nullptr, 1, context, rpc_)));
    std::lock_guard lock(ipc_->m);
    EXPECT_EQ(ipc_->asked.back().first, "ckg.SetUp");
    // The params are a list holding the request as its one element, hence at(0). Parsing keeps the
    // keys in the order they were sent, which is what makes the comparison of the key list below a
    // check of order as well.
    const auto body = bj::parse(ipc_->asked.back().second).at(0).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : body) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "region", "source_product", "device_cpu", "device_id",
                                              "machine_id", "device_brand", "device_type", "os_version", "is_internal",
                                              "quenby", "user_info", "login_status"}));
    // The app id must be a number in the JSON. The numeric type is checked and not the value, and
    // the body is printed on failure.
    EXPECT_TRUE(body.at("quenby").at("app_id").is_int64()) << ipc_->asked.back().second;
    EXPECT_EQ(body.at("user_info"), bj::parse(R"({"user_id":"u1"})"));
    EXPECT_EQ(body.at("login_status"), 1);
}

// The operations of the call frame over JSON-RPC: each request's body, the reply it reads, the
// required keys, and the facade's answer whatever code the reply carries.
TEST_F(CkgFacadeTest, TheFrameOperationsSendTheirBodiesAndReadTheirReplies) {
    const auto context = user("u1");
    CKGServiceImpl service;
    // Unlike the table before this one, errors are taken with text(), so the expected strings
    // start with "System error: ". Some rows take only the message, and theirs lack that prefix.
    auto outcome = [](const auto& got) -> std::string { return got ? std::string("ok") : got.error().text(); };
    struct Case {
        std::string name;
        std::function<std::string()> call;
        std::string method;  // empty: nothing is sent
        std::string params;
        std::string reply;
        std::string expected;
    };
    const std::string missing_code = R"(System error: status: Unknown, message: "jsonrpc error: missing field `code`")";
    // As the user-interaction resolver asks: the client's shared side held without a limit.
    auto snippets = [&](RetrieveRelevantSnippetRequest r) -> asio::awaitable<CallOutcome<RetrieveRelevantSnippetResponse>> {
        auto held = co_await take_client(LockForm::wait);
        co_return co_await retrieve_relevant_snippet(**held, context, std::move(r));
    };
    // Rows worth knowing: the cursor move accepts an empty reply, and a document action accepts
    // null, but a document action reply that has content must carry its code. A build status with
    // code 7 is still a success and passes the code on. A cancel with succeed false and code 105
    // is also "ok" to the caller, and shows its failure only in the telemetry checked at the end.
    const std::vector<Case> cases{
        {"cursor move",
         [&] { return outcome(run(service.cursor_move(context, {"/w", "/w/a.rs", 3, "u1", "9"}))); },
         "ckg.CursorMove", R"([{"project_id":"/w","file":"/w/a.rs","line":3,"user_id":"u1","version":"9"}])", "{}",
         "ok"},
        {"build status",
         [&] {
             // The result is written back to JSON to show what reading filled in: documents_status
             // goes from null to [], and keys the reply lacked, such as file_limit and
             // storage_size, come out as 0 or false.
             auto got = run(service.get_build_status(context, {}));
             return got ? json::to_text(json::encode(*got)) : got.error().text();
         },
         "ckg.GetBuildStatus", R"([{"project_ids":[],"user_id":"u1"}])",
         R"({"status":{"/w":{"status":1,"progress":0.5,"success_index_files":2,"failed_index_files":0,)"
         R"("total_index_files":4,"empty_project":false,"documents_status":null}},"code":7,)"
         R"("error":{"message":"m","stack":"s"}})",
         R"({"status":{"/w":{"status":1,"progress":0.5,"success_index_files":2,"failed_index_files":0,)"
         R"("total_index_files":4,"empty_project":false,"documents_status":[],"file_limit":0,"exceeded_limit":false,)"
         R"("actual_total_files":0}},"storage_size":0,"code":7,"error":{"message":"m","stack":"s"}})"},
        {"outline", [&] {
             auto outline = [&]() -> asio::awaitable<CallOutcome<FileOutline>> {
                 // Here the last line to exclude is given and the first is not, the reverse of the
                 // earlier table, and the body holds 0 and 4. The operation returns the reply's
                 // code next to the text, so an empty outline with code 3 reads " 3".
                 FileOutlineQuery query{"/w/a.rs", "/w", std::nullopt, 4, false};
                 auto held = co_await take_client(LockForm::deadline);
                 co_return co_await get_file_outline(**held, context, std::move(query));
             };
             auto got = run(outline());
             return got ? got->file_outline + " " + std::to_string(got->code) : got.error().text();
         },
         "ckg.GetFileOutline",
         R"([{"file_path":"/w/a.rs","project_id":"/w","exclude_code_start_line":0,"exclude_code_end_line":4,)"
         R"("add_line_number":false}])",
         R"({"file_outline":"","code":3})", " 3"},
        {"outline through the facade",
         [&] {
             // The same request through the service object gives just the text. Code 102 in the
             // reply is not visible to the caller, who gets "fn b()" as if it were 0.
             auto got = run(service.get_file_outline(context, {"/w/b.rs", "/w", 2, 9, true}));
             return got ? *got : got.error().text();
         },
         "ckg.GetFileOutline",
         R"([{"file_path":"/w/b.rs","project_id":"/w","exclude_code_start_line":2,"exclude_code_end_line":9,)"
         R"("add_line_number":true}])",
         R"j({"file_outline":"fn b()","code":102,"error":{"message":"big","stack":""}})j", "fn b()"},
        {"privacy mode",
         [&] {
             auto got = run(service.set_privacy_mode(false));
             return got ? std::to_string(got->code) : got.error().text();
         },
         "ckg.SetPrivacyMode", R"([{"is_privacy_mode":false}])", R"({"code":0,"error":null})", "0"},
        {"virtual projects",
         [&] {
             ::protocol::InitVirtualProjectsRequest r;
             r.set_user_id("u1");
             // Registers no projects at all: the body must still list "projects" as an empty array
             // and write the false flag. Code 104 in the reply is passed back in a successful
             // outcome.
             auto registered = [&]() -> asio::awaitable<CallOutcome<InitResponse>> {
                 auto held = co_await take_client(LockForm::wait);
                 co_return co_await init_virtual_projects(**held, context, r);
             };
             auto got = run(registered());
             return got ? std::to_string(got->code) : got.error().text();
         },
         "ckg.InitVirtualProjects", R"([{"projects":[],"load_files_from_fs":false,"user_id":"u1"}])",
         R"({"code":104})", "104"},
        {"docset index status",
         [&] {
             auto known = []() -> asio::awaitable<void> {
                 // Puts the id in the process-wide set directly, as no virtual project is really
                 // initialised in this test. The status is then asked for that id and its entry is
                 // picked from the reply's map.
                 auto ids = co_await docset::INITIALIZED_VIRTUAL_PROJECT_IDS().write();
                 ids->insert("vp-j");
             };
             run(known());
             auto got = run(docset::DocsetServiceImpl().get_ckg_docset_index_status(context, {"vp-j"}));
             if (!got) return got.error().text();
             return *got ? json::to_text(json::encode(**got)) : std::string("none");
         },
         "ckg.GetDocumentsIndexStatus", R"([{"project_ids":["vp-j"]}])",
         R"({"projects_status":{"vp-j":{"status":1,"documents_status":[{"status":2,"uri":"u","name":"n"}]}},)"
         R"("code":0,"error":null})",
         R"({"status":1,"documents_status":[{"status":2,"uri":"u","name":"n"}]})"},
        {"cancel", [&] { return outcome(run(service.cancel_index(context, {"p1", std::nullopt, true}))); },
         "ckg.CancelIndex", R"([{"project_id":"p1","user_id":"u1"}])", R"({"succeed":false,"code":105})", "ok"},
        {"delete without succeed",
         [&] { return outcome(run(service.delete_index(context, {"p1", std::nullopt, false}))); }, "ckg.DeleteIndex",
         R"([{"project_id":"p1","user_id":"u1"}])", R"({"code":0})",
         R"(System error: status: Unknown, message: "jsonrpc error: missing field `succeed`")"},
        {"document action",
         [&] {
             // The action's name selects the method, "document_select" giving ckg.DocumentSelect.
             // The match depends on case: the row with "Document_Create" sends nothing and still
             // counts as ok.
             return outcome(run(service.document_action(context, {"document_select", {"/w/a.rs"}, {{"/w/a.rs", "/w"}}})));
         },
         "ckg.DocumentSelect",
         R"([{"file_paths":["/w/a.rs"],"documents":[],"userID":"u1","files":[{"file_path":"/w/a.rs","project_path":"/w"}]}])",
         "null", "ok"},
        {"document action without its code",
         [&] { return outcome(run(service.document_action(context, {"document_create", {}, {}}))); },
         "ckg.DocumentCreate", R"([{"file_paths":[],"documents":[],"userID":"u1","files":[]}])",
         R"({"err_msgs":{"a":"b"}})", missing_code},
        {"relevant snippets for the user-interaction resolver",
         [&] {
             // Fills some fields and leaves others, so the expected body shows both: the selected
             // range is an object while the unset visible range is null. The editor's project_id
             // stays empty and is not filled from the request's own project.
             RetrieveRelevantSnippetRequest r;
             r.project_id = "/w";
             r.user_query = "why";
             r.current_editor.file_path = "/w/a.rs";
             r.current_editor.select_code_range = CkgLineRange{1, 2};
             r.version = "v1";
             r.user_id = "u1";
             auto got = run(snippets(r));
             if (!got) return got.error().message;
             // The reply's error record is reduced to its message, "partial", and does not fail
             // the call. Code 1 in the same reply does not either.
             return std::to_string(got->snippets_by_interaction.size()) + " " +
                    got->snippets_by_interaction[0].ckg_entity_id + " " + got->error;
         },
         "ckg.RetrieveRelevantSnippet",
         R"([{"project_id":"/w","user_query":"why","workspace":false,"selected_folders":[],"selected_files":[],)"
         R"("selected_codes":[],"current_editor":{"file_path":"/w/a.rs","project_id":"","cursor_line":0,)"
         R"("select_code_range":{"start_line":1,"end_line":2},"select_code_content":"","visible_code_range":null,)"
         R"("visible_code_content":"","user_file_content":""},"version":"v1","user_id":"u1","session_id":""}])",
         R"({"snippets_by_interaction":[{"project_id":"/w","type":1,"file_path":"/w/a.rs","start_line":1,)"
         R"("end_line":2,"content":"x","recall_type":3,"ckg_entity_id":"e1"}],"snippets_by_folder":null,"code":1,)"
         R"("error":{"message":"partial","stack":""}})",
         "1 e1 partial"},
        {"relevant snippets missing an entity id",
         [&] {
             // A default request is enough, as the row is about the reply. The missing key sits
             // inside a list element, which shows that required keys are checked in nested records
             // and not just at the top.
             auto got = run(snippets({}));
             return got ? std::string("ok") : got.error().message;
         },
         "ckg.RetrieveRelevantSnippet", "",
         R"({"snippets_by_code":[{"project_id":"/w","type":1,"file_path":"/w/a.rs","start_line":1,)"
         R"("end_line":2,"content":"x","recall_type":3}],"code":0})",
         R"(status: Unknown, message: "jsonrpc error: missing field `ckg_entity_id`")"},
        {"unknown document action",
         [&] { return outcome(run(service.document_action(context, {"Document_Create", {}, {}}))); }, "", "", "",
         "ok"},
        {"enabled",
         [&] {
             auto got = run(service.is_user_interaction_enabled(context, {"u7"}));
             return got ? json::to_text(json::encode(*got)) : got.error().text();
         },
         "ckg.IsCKGEnabledForNonWorkspaceScenario", R"([{"user_id":"u7"}])",
         R"({"is_enabled":false,"version":"v","code":0})",
         R"({"is_enabled":false,"version":"v","code":0,"error":null})"},
    };
    for (const auto& c : cases) {
        reply_ = c.reply;
        std::size_t before = 0;
        {
            std::lock_guard lock(ipc_->m);
            before = ipc_->asked.size();
        }
        EXPECT_EQ(c.call(), c.expected) << c.name;
        std::lock_guard lock(ipc_->m);
        // A row without a method stands for a call that must not reach the service, so the number
        // of requests has to stay the same and there is no request to compare.
        if (c.method.empty()) {
            EXPECT_EQ(ipc_->asked.size(), before) << c.name;
            continue;
        }
        ASSERT_EQ(ipc_->asked.size(), before + 1) << c.name;
        EXPECT_EQ(ipc_->asked.back().first, c.method) << c.name;
        if (!c.params.empty()) { EXPECT_EQ(ipc_->asked.back().second, c.params) << c.name; }
    }
    std::vector<std::string> requests;
    for (const auto& e : sent())
        if (e.name() == "kesto_ai_ckg_request") requests.push_back(json::to_text(e.categories()));
    // Of all the rows, only the cancel and the delete leave this event, in the order of the table.
    // The test therefore depends on those two rows staying in that order.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find(R"("ckg_method":"cancelIndex")"), std::string::npos) << requests[0];
    // The caller was told "ok" for this cancel, yet the event names the reply's code 105 as
    // TIMEOUT. The delete, whose reply could not be read, has no service code and is reported with
    // the error's own 5000.
    EXPECT_NE(requests[0].find(R"("ckg_err_code":"TIMEOUT")"), std::string::npos) << requests[0];
    EXPECT_NE(requests[1].find(R"("ckg_err_code":"5000")"), std::string::npos) << requests[1];
    EXPECT_NE(requests[1].find(R"("err_msg":"System error: )"), std::string::npos) << requests[1];
}

// Without a transport the facade's calls fail as the frame's missing client, and a call of the
// deadline form fails at the lock's limit while a writer holds the client.
TEST_F(CkgGraphTest, TheFrameFailsWithTheMissingClientOrTheLocksLimit) {
    CKGServiceImpl service;
    const auto context = user("u1");
    const std::string missing = R"(System error: status: Unavailable, message: "grpc client not initialized")";
    // No connect was made and the fixture has cleared the client, so the calls fail before
    // anything could be sent. The default requests are enough for that.
    EXPECT_EQ(run(service.cursor_move(context, {})).error().text(), missing);
    EXPECT_EQ(run(service.get_build_status(context, {})).error().text(), missing);
    EXPECT_EQ(run(service.delete_index(context, {"p", std::nullopt, false})).error().code, 5000);

    std::optional<CKGClientLock::WriteGuard> writer;
    auto take = [&]() -> asio::awaitable<void> { writer.emplace(co_await shared_ckg_client().write()); };
    run(take());
    // There is still no transport, but the message is now the lock's. The wait for the client
    // comes first, and whether it is connected is looked at only once it is held. This line takes
    // the full 15 s.
    auto held = run(service.cursor_move(context, {}));
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().text(), "System error: CKG client lock acquisition timed out after 15s");
    EXPECT_EQ(held.error().code, 5000);
    auto release = [&]() -> asio::awaitable<void> {
        writer.reset();
        co_return;
    };
    run(release());
}

// The bodies are compared as text, so these checks fix the order of the keys as well as the way
// unset fields are written.
TEST(CkgJsonRpcBody, AbsentRecordsAreNullAtEveryDepthAndListsAreNeverLeftOut) {
    ::protocol::RetrieveEntityRequest none;
    EXPECT_EQ(bj::serialize(json_rpc_body(none)),
              R"({"project_ids":[],"user_message":"","editor_info":null,"expect_entity_types":[],"entity_num":0,)"
              R"("intent":"","folder_paths":[],"user_id":"","session_id":""})");
    ::protocol::RetrieveEntityRequest selected;
    // Setting one field inside the record is enough to make the whole record present. Its own
    // unset parts then follow the same rule: ranges are null, texts are "" and the cursor line is
    // 0.
    selected.mutable_editor_info()->set_select_code_content("x");
    // Added as 3 and then 1 to show that the list keeps the order of insertion and that the types
    // are sent as numbers, not as names.
    selected.add_expect_entity_types(3);
    selected.add_expect_entity_types(1);
    const auto body = json_rpc_body(selected);
    EXPECT_EQ(bj::serialize(body.at("editor_info")),
              R"({"file_path":"","project_id":"","cursor_line":0,"select_code_range":null,"select_code_content":"x",)"
              R"("visible_code_range":null,"visible_code_content":"","user_file_content":""})");
    EXPECT_EQ(bj::serialize(body.at("expect_entity_types")), "[3,1]");
    ::protocol::RetrieveRelationRequest relation;
    // A record in a list shows its fields in full, and the editor, which was not set, is null here
    // as it is in the entity request.
    auto* entity = relation.add_entities_by_user_message();
    entity->set_project_id("/w");
    entity->set_entity_id("e1");
    EXPECT_EQ(bj::serialize(json_rpc_body(relation)),
              R"({"entities_by_user_message":[{"project_id":"/w","entity_id":"e1"}],"editor_info":null,"user_id":""})");
}

// ---- the rework of the retrieved variables ----

bj::value folder_entry(std::string path) {
    // The tree "old" marks an entry that came with the retrieval. The fake IDE answers with "new",
    // so a test can tell which of the two survived.
    return bj::value(bj::object{{"folder", bj::object{{"file_path", std::move(path)}, {"folder_tree", "old"}}}});
}
bj::value chunk_entry(std::string kind, std::string path) {
    // The content is a fixed "x" because the rework is judged by kind and path alone. Any kind can
    // be given, including "file" and "embedding_chunk".
    return bj::value(bj::object{{std::move(kind), bj::object{{"file_path", std::move(path)}, {"content", "x"}}}});
}

// An IDE whose listings each wait until `wanted` of them run at once (or the last one starts),
// so the greatest number running together shows the cap; folders named "*bad" fail.
struct FakeSnippetIde {
    // Plain counters without a lock. The fixture runs the coroutine on a strand of a context that
    // only the test thread runs, so two listings can overlap at their waits but not in between.
    std::size_t running = 0;
    std::size_t most = 0;
    std::vector<std::string> listed;
    std::vector<std::string> read;
    std::set<std::string> unreadable;

    // The returned functions keep a pointer to this object, so it must outlive every coroutine
    // that uses them. They also share its records, which is how a test sees what was asked.
    SnippetIde ide(asio::any_io_executor ex) {
        SnippetIde out;
        out.folder_tree = [this, ex](std::string folder) -> asio::awaitable<std::optional<bj::value>> {
            ++running;
            most = std::max(most, running);
            listed.push_back(folder);
            // Three short waits let other listings start while this one still counts as running.
            // Without a suspension here each listing would end before the next began, and `most`
            // would stay at 1 whatever the cap.
            asio::steady_timer yield(ex);
            for (int i = 0; i < 3; ++i) {
                yield.expires_after(std::chrono::milliseconds(1));
                co_await yield.async_wait(asio::use_awaitable);
            }
            --running;
            if (folder.ends_with("bad")) co_return std::nullopt;
            co_return bj::value(bj::object{{"folder", bj::object{{"file_path", folder}, {"folder_tree", "new"}}}});
        };
        out.readable = [this](std::string path) -> asio::awaitable<bool> {
            // Recorded before the answer is given, so the list also shows paths that turn out to
            // be unreadable and would show a path that was asked for twice.
            read.push_back(path);
            co_return !unreadable.contains(path);
        };
        return out;
    }
};

class SnippetRework : public ::testing::Test {
protected:
    template <class T>
    T run(asio::awaitable<T> call) {
        // The context runs on the calling thread, so run() must come before get(), which would
        // otherwise wait for work nobody does. restart() is needed from the second call on,
        // because a context that ran out of work stays stopped.
        auto strand = asio::make_strand(io_);
        auto done = asio::co_spawn(strand, std::move(call), asio::use_future);
        io_.restart();
        io_.run();
        return done.get();
    }
    asio::io_context io_;
};

std::vector<std::string> trees_of(const std::vector<bj::value>& list) {
    // Gives "path:tree" for the folder entries and skips the other kinds, so the size of the
    // result is the number of trees and not of variables.
    std::vector<std::string> out;
    for (const auto& v : list)
        if (const auto* f = v.as_object().if_contains("folder"))
            out.push_back(std::string(f->at("file_path").as_string()) + ":" +
                          std::string(f->at("folder_tree").as_string()));
    return out;
}

TEST_F(SnippetRework, TheQuerysFoldersComeBackAsFreshTreesListedAtMostTenAtOnce) {
    FakeSnippetIde fake;
    std::vector<std::string> folders;
    for (int i = 0; i < 23; ++i) folders.push_back("/f" + std::to_string(i));
    // With this one there are 24 folders to list, well above the cap, and the last is the one
    // whose listing fails. It is asked for like the others but must leave no entry.
    folders.push_back("/gbad");
    // Four entries, each for a different rule: "/f0" is one of the query's folders and gives way
    // to the fresh tree, "/f0/" is not the same text, "/other" was not asked for, and the code
    // chunk is no folder although it lies in one.
    std::vector<bj::value> found{folder_entry("/f0"), folder_entry("/f0/"), folder_entry("/other"),
                                 chunk_entry("code_chunk", "/f0/a.rs")};
    auto got = run(rework_snippet_variables(found, folders, false, fake.ide(io_.get_executor())));
    EXPECT_EQ(fake.listed.size(), 24u);
    // An exact match is wanted: a lower number would mean the listings do not run side by side as
    // far as they may, a higher one that the cap is not kept.
    EXPECT_EQ(fake.most, folder_tree_jobs);
    auto trees = trees_of(got);
    ASSERT_EQ(trees.size(), 2u + 23u);  // "/f0/" differs by its slash and stays, as does "/other"
    EXPECT_EQ(trees[0], "/f0/:old");
    EXPECT_EQ(trees[1], "/other:old");
    // The kept entries come first and the fresh trees after them in the order of the query, from
    // "/f0" to "/f22", even though the listings overlapped.
    EXPECT_EQ(trees[2], "/f0:new");
    EXPECT_EQ(trees.back(), "/f22:new");  // the failed listing gives nothing
    EXPECT_TRUE(fake.read.empty());       // no file check asked
}

// The folder trees a chat message asks for: both lists as one set, trailing slashes dropped.
TEST_F(SnippetRework, FolderTreesListEachFolderOfBothListsOnce) {
    // "/b/" and "/b" become one entry, as do "/a" and "/a//", where both slashes go. "/" is kept
    // as the root and not trimmed to nothing. The result comes sorted, not in the order of the
    // lists.
    EXPECT_EQ(folder_tree_paths({"/b/", "/a", "/b"}, std::vector<std::string>{"/a//", "/c", "/"}),
              (std::vector<std::string>{"/", "/a", "/b", "/c"}));
    EXPECT_EQ(folder_tree_paths({}, std::nullopt), std::vector<std::string>{});
    FakeSnippetIde fake;
    // The folder that cannot be listed leaves no gap and no error, and the other two keep their
    // order.
    auto got = run(list_folder_trees({"/x", "/gbad", "/y"}, fake.ide(io_.get_executor()).folder_tree));
    EXPECT_EQ(trees_of(got), (std::vector<std::string>{"/x:new", "/y:new"}));
}

TEST_F(SnippetRework, TheFileCheckReadsEachPathOnceAndDropsUnreadableBinaryAndPathlessEntries) {
    FakeSnippetIde fake;
    fake.unreadable = {"/w/gone.rs"};
    // Two entries share the unreadable path and two the readable one, which shows that the answer
    // for a path applies to every entry with it. The others are an image with an upper-case
    // ending, an entry without a kind or path, and a folder.
    std::vector<bj::value> found{chunk_entry("code_chunk", "/w/gone.rs"),
                                 chunk_entry("method", "/w/gone.rs"),
                                 chunk_entry("text", "/w/ok.md"),
                                 chunk_entry("embedding_chunk", "/w/ok.md"),
                                 chunk_entry("file", "/w/logo.PNG"),
                                 bj::value(bj::object{}),
                                 folder_entry("/missing")};
    auto got = run(rework_snippet_variables(found, {}, true, fake.ide(io_.get_executor())));
    // Two questions for six paths. The image is dropped by its name without being asked about, the
    // folder is kept without being asked about, and the repeated paths are asked about once.
    EXPECT_EQ(fake.read, (std::vector<std::string>{"/w/gone.rs", "/w/ok.md"}));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(variable_file_path(got[0]), "/w/ok.md");
    EXPECT_TRUE(got[0].as_object().contains("text"));
    EXPECT_TRUE(got[1].as_object().contains("embedding_chunk"));
    EXPECT_EQ(variable_file_path(got[2]), "/missing");

    FakeSnippetIde unchecked;
    // With the check off nothing is dropped: the unreadable, the binary and the pathless entries
    // are all still there, and the IDE is not asked.
    auto kept = run(rework_snippet_variables(found, {}, false, unchecked.ide(io_.get_executor())));
    EXPECT_EQ(kept.size(), found.size());
    EXPECT_TRUE(unchecked.read.empty());
}

TEST_F(CkgFacadeTest, TheQueryGoesWholeAndTheFilesComeBehindTheRoot) {
    reply_ = R"({"variables":[{"code_chunk":{"file_path":"/w/a.rs","start_line":10,"end_line":12,"content":"x",
        "provider":"ckg"}}],"references":[{"file_path":"/w/a.rs","uri":"","start_line":10,"end_line":12,"name":""},
        {"file_path":"/w/b.rs","uri":"","start_line":0,"end_line":4,"name":""},
        {"file_path":"/w/c.rs","uri":"","start_line":-2,"end_line":1,"name":""}],
        "empty_recall_reason":"","json_result":"","err_metric":"","code":0})";
    CodeChunkQuery query;
    query.project_ids = {"/w"};
    query.user_message = "the loop";
    query.entity_num = 5;
    // These ids replace the project "/w" set above, as the body shows further down. They are a
    // separate parameter and not part of what is sent under their own name.
    query.custom_params = bj::object{{"ckg_project_ids", bj::array{"p1", "p2"}}};
    query.editor = SnippetEditor{};
    // One character past the limit, the smallest content that has to be cut. The body must then
    // hold exactly the limit.
    query.editor->selected_code = std::string(MAX_EDITOR_CONTENT_CHARS + 1, 'a');
    query.agent_type = "builder";
    const std::size_t from = sent().size();
    auto got = run(CKGServiceImpl().retrieve_code_chunk(user("u1"), std::move(query)));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->variables.size(), 1u);
    EXPECT_EQ(got->variables[0].at("code_chunk").at("file_path"), "/w/a.rs");
    // The root and three references. 10 becomes 9 and 0 stays 0. The reference with the negative
    // start line is kept as well, and its place in the list is what is checked.
    ASSERT_EQ(got->files.size(), 4u);
    EXPECT_EQ(got->files[0].uri, "/");
    EXPECT_EQ(got->files[0].reference_type, context::ReferenceType::from_code(4));
    EXPECT_EQ(got->files[1].uri, "/w/a.rs");
    EXPECT_EQ(got->files[1].start_line, 9u);
    EXPECT_EQ(got->files[1].end_line, 12u);
    EXPECT_EQ(got->files[2].start_line, 0u);
    EXPECT_EQ(got->files[3].uri, "/w/c.rs");
    EXPECT_EQ(actions_since(from), (std::vector<std::string>{"success"}));
    const auto events = sent();
    // The agent type goes into the last event only through telemetry. It is not a key of the
    // request body.
    EXPECT_EQ(events.back().categories().at("agent_type"), "builder");
    std::lock_guard lock(ipc_->m);
    // A single request, since the fixture has already stored u1 as set up. Were the set-up to run
    // again, index 0 would no longer be the retrieval.
    ASSERT_EQ(ipc_->asked.size(), 1u);
    EXPECT_EQ(ipc_->asked[0].first, "ckg.RetrieveCodeChunk");
    const auto body = bj::parse(ipc_->asked[0].second).at(0).as_object();
    EXPECT_EQ(body.at("project_ids"), bj::parse(R"(["p1","p2"])"));
    EXPECT_EQ(body.at("entity_num"), 5);
    EXPECT_EQ(body.at("folder_paths"), bj::array{});
    const auto& editor = body.at("editor_info").as_object();
    EXPECT_EQ(editor.at("select_code_content").as_string().size(), MAX_EDITOR_CONTENT_CHARS);
    // The editor was given without a file or a cursor, so these are written as 0 and "" and not
    // left out.
    EXPECT_EQ(editor.at("cursor_line"), 0);
    EXPECT_EQ(editor.at("file_path"), "");
}

// Editor content is cut by characters, only when its bytes pass the limit.
TEST_F(CkgFacadeTest, EditorContentIsCutOnlyPastTheLimitInBytes) {
    reply_ = R"({"variables":[],"empty_recall_reason":"","json_result":"","err_metric":"","code":0})";
    std::string two_byte;
    // 600000 characters of two bytes each, 1200000 bytes in all. Its expected size below is the
    // full 1200000, so a text within the limit in characters stays whole although it has twice as
    // many bytes.
    for (int i = 0; i < 600000; ++i) two_byte += "\xc3\xa9";
    // Four borders: exactly the limit stays, one more is cut to the limit, many bytes but few
    // enough characters stay, and the limit plus one two-byte character loses that character
    // entirely. In the last case the cut falls between characters, not inside the two bytes.
    const std::pair<std::string, std::size_t> cases[] = {
        {std::string(MAX_EDITOR_CONTENT_CHARS, 'a'), MAX_EDITOR_CONTENT_CHARS},
        {std::string(MAX_EDITOR_CONTENT_CHARS + 1, 'a'), MAX_EDITOR_CONTENT_CHARS},
        {two_byte, two_byte.size()},
        {std::string(MAX_EDITOR_CONTENT_CHARS, 'a') + "\xc3\xa9", MAX_EDITOR_CONTENT_CHARS}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        CodeChunkQuery query;
        query.editor = SnippetEditor{};
        query.editor->selected_code = cases[i].first;
        ASSERT_TRUE(run(CKGServiceImpl().retrieve_code_chunk(user("u1"), std::move(query))));
        std::lock_guard lock(ipc_->m);
        // The last request is the one just made, since the fixture's user needs no set-up. The
        // lock is taken after the call has ended and released at the end of each round.
        const auto body = bj::parse(ipc_->asked.back().second).at(0);
        EXPECT_EQ(body.at("editor_info").at("select_code_content").as_string().size(), cases[i].second) << i;
    }
    // Without an editor the record is null. This differs from the rows above, where an editor was
    // given and the record was present.
    CodeChunkQuery none;
    ASSERT_TRUE(run(CKGServiceImpl().retrieve_code_chunk(user("u1"), std::move(none))));
    std::lock_guard lock(ipc_->m);
    EXPECT_TRUE(bj::parse(ipc_->asked.back().second).at(0).at("editor_info").is_null());
}

// Empty outcomes report their reason's code and then the operation's own event.
TEST_F(CkgFacadeTest, EmptyOutcomesAreReportedByTheirReason) {
    // Variables were found but the list of references is empty. The outcome then depends on the
    // error metric and not on the reason, which these rows leave blank.
    const char* with_variables = R"("variables":[{"text":{"file_path":"/w/r.md","start_line":1,"end_line":1,
        "content":"r","provider":""}}],"references":[])";
    // Some reasons fit more than one code, so the order of the checks matters: "empty project;
    // entity db is empty" is reported as emptyProject, not as emptyEntityDB. No reason at all
    // gives narrowCondition. The error metric is matched as text: "\":0" counts as no failed file,
    // while the same value after a space does not and gives noReference.
    const struct {
        std::string variables;
        std::string reason;
        std::string err_metric;
        std::vector<std::string> actions;
    } cases[] = {
        {R"("variables":[])", "the entity db is empty now", "", {"emptyEntityDB", "success"}},
        {R"("variables":[])", "empty project; entity db is empty", "", {"emptyProject", "success"}},
        {R"("variables":[])", "all uri meta are of fodler type", "", {"allFolderEntity", "success"}},
        {R"("variables":[])", "", "", {"narrowCondition", "success"}},
        {with_variables, "", R"({\"get_file_err_num\":0})", {"noReferenceButNoErrFile", "noReferenceButNoErrFile"}},
        {with_variables, "", R"({\"get_file_err_num\": 0})", {"noReference", "noReference"}},
        {with_variables, "", R"({\"get_file_err_num\":3})", {"noReference", "noReference"}},
    };
    for (const auto& c : cases) {
        // The reply is put together as text, so the metric is placed inside a JSON string. That is
        // why its quotes carry backslashes in the table: they are undone when the reply is parsed.
        reply_ = "{" + c.variables + R"(,"empty_recall_reason":")" + c.reason + R"(","json_result":"","err_metric":")" +
                 c.err_metric + R"(","code":0})";
        const std::size_t from = sent().size();
        auto got = run(CKGServiceImpl().retrieve_code_chunk(user("u1"), CodeChunkQuery{}));
        ASSERT_TRUE(got) << got.error().text();
        // The root alone: none of these outcomes has references, but each is a success with the
        // root in its files.
        ASSERT_EQ(got->files.size(), 1u);
        EXPECT_EQ(got->files[0].uri, "/");
        // Where nothing was found, the reason's event is followed by "success". Where variables
        // came without references, the operation repeats the same code instead.
        EXPECT_EQ(actions_since(from), c.actions) << c.reason << c.err_metric;
    }
}

// A failure code of the service fails with 5000 and its name; an error reply is a failure with no
// fallback over JSON-RPC.
TEST_F(CkgFacadeTest, FailuresAreSystemErrorsWithCode5000) {
    // The required keys are present, so the reply can be read and the failure comes from code 102
    // itself. The second reply below lacks them and fails earlier, while it is being read.
    reply_ = R"({"empty_recall_reason":"","json_result":"","err_metric":"","code":102,
        "error":{"message":"too many","stack":""}})";
    auto failed = run(CKGServiceImpl().retrieve_code_chunk(user("u1"), CodeChunkQuery{}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, common::ServiceError::Kind::system);
    EXPECT_EQ(failed.error().code, 5000);
    EXPECT_TRUE(failed.error().message.starts_with("retrieve relation failed, error code: Code(102)"))
        << failed.error().message;

    reply_ = R"({"code":0})";
    const std::size_t from = sent().size();
    auto broken = run(CKGServiceImpl().retrieve_code_chunk(user("u1"), CodeChunkQuery{}));
    ASSERT_FALSE(broken);
    // The same code 5000 for both kinds of failure. A caller that needs to tell them apart has the
    // message for it.
    EXPECT_EQ(broken.error().code, 5000);
    EXPECT_NE(broken.error().message.find("missing field"), std::string::npos) << broken.error().message;
    EXPECT_EQ(actions_since(from), (std::vector<std::string>{"retrieveRelationAPIFailed"}));
    std::lock_guard lock(ipc_->m);
    // Over gRPC a service without the one-step method is asked for entities and relations instead.
    // Here no such request may appear after either failure.
    for (const auto& [method, params] : ipc_->asked) EXPECT_EQ(method, "ckg.RetrieveCodeChunk");
}

TEST(CkgProjectIds, TheCustomListReplacesTheQuerysOwnWhenItIsOne) {
    const std::vector<std::string> own{"/w"};
    // The list replaces the query's own only if it is an array made up of strings. A missing key,
    // a single string or an array with a number in it leaves "/w" in place. An empty array does
    // count as a list, so it removes the projects and gives none.
    const std::pair<std::optional<bj::object>, std::vector<std::string>> cases[] = {
        {std::nullopt, own},
        {bj::object{{"other", 1}}, own},
        {bj::object{{"ckg_project_ids", bj::array{"p1", "p2"}}}, {"p1", "p2"}},
        {bj::object{{"ckg_project_ids", bj::array{}}}, {}},
        {bj::object{{"ckg_project_ids", "p1"}}, own},
        {bj::object{{"ckg_project_ids", bj::array{"p1", 2}}}, own},
    };
    for (const auto& [params, expected] : cases) EXPECT_EQ(get_ckg_project_ids(own, params), expected);
}

namespace docset_calls {

// The team id is stored as the entry's project_id, which is the field the chunk retrieval reads
// ids from. Leaving it out gives a document that can be matched by its entry point alone.
docset::DocsetEntry document(std::string tag, std::string entry_point, std::optional<std::string> team_id) {
    docset::DocsetEntry d;
    d.tag = std::move(tag);
    d.entry_point = std::move(entry_point);
    d.project_id = std::move(team_id);
    d.doc_type = "enterprise";
    d.kind = docset::DocsetKind::enterprise;
    return d;
}

// One passage as "title|url|content|tag|type|entry point|project".
std::string passage_text(const context::ExternalDocument& p) {
    // Joins the fields so that a whole passage is compared in one string. The order matters for
    // reading the expected values: after the content come the tag, the type, the entry point and
    // the project of the related document.
    return p.title + "|" + p.url + "|" + p.content + "|" + p.related_doc.tag + "|" + p.related_doc.type + "|" +
           p.related_doc.entry_point + "|" + p.related_doc.project_id;
}

}  // namespace docset_calls

// Enterprise chunks: the attached documents' team ids in order, six chunks, each chunk titled by its
// document (team id, else entry point; the later of two), a stranger as the built-in document.
TEST_F(CkgGraphTest, EnterpriseChunksAreTitledByTheirDocuments) {
    using docset_calls::document;
    test::CkgFixture fixture;
    fixture.doc_chunk_reply = R"pb(
        result { document_id: "d1" team_document_id: "t1" content: "one" }
        result { document_id: "d2" team_document_id: "e3" content: "two" }
        result { document_id: "d3" team_document_id: "zz" content: "three" }
        code: 1
    )pb";
    test::CkgStandIn standin(std::move(fixture));
    connect(standin);
    const docset::DocsetServiceImpl service;
    // "First" and "Again" share the team id t1, and "Plain" has none. The chunk for t1 must
    // therefore be titled "Again", and the chunk whose id is e3 finds "Plain" by its entry point.
    std::vector<docset::DocsetEntry> docs{document("First", "e1", "t1"), document("Second", "e2", "t2"),
                                          document("Again", "e5", "t1"), document("Plain", "e3", std::nullopt)};
    auto got = run(service.retrieve_doc_chunk(user("u1"), docs, "how to"));
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::string> passages;
    for (const auto& p : *got) passages.push_back(docset_calls::passage_text(p));
    // The title also stands in for the url and the tag. The related document's entry point is the
    // chunk's document_id, such as d1, and its project is the team id from the reply, not the
    // attached document's own entry point. The reply's code 1 does not fail the call.
    EXPECT_EQ(passages, (std::vector<std::string>{
                            "Again|Again|one|Again|enterprise|d1|t1",
                            "Plain|Plain|two|Plain|enterprise|d2|e3",
                            "Enterprise Built-in Document|Enterprise Built-in Document|three|"
                            "Enterprise Built-in Document|enterprise|d3|zz",
                        }));
    const auto calls = standin.calls();
    // The ids are sent in the order of the documents with the repeated t1 kept, and "Plain" adds
    // none. The 6 is the number of chunks asked for.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "RetrieveDocChunk [t1,t2,t1] how to 6 u1"), calls.end());
}

TEST_F(CkgGraphTest, EnterpriseChunksFailWithoutTeamIdsOnErrorsAndWhereTheServiceLacksTheMethod) {
    using docset_calls::document;
    const docset::DocsetServiceImpl service;
    // Nothing attached, or nothing with a team id: no call, connected or not.
    auto none = run(service.retrieve_doc_chunk(user("u1"), {}, "q"));
    // Nothing attached is a success without passages. Documents that are attached but have no
    // usable team id are an error instead, and an empty id counts like an absent one.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto no_ids = run(service.retrieve_doc_chunk(user("u1"), {document("A", "e1", std::nullopt), document("B", "e2", "")}, "q"));
    ASSERT_FALSE(no_ids);
    EXPECT_EQ(no_ids.error().message, "System error: Invalid parameter: team_document_id is empty");
    EXPECT_EQ(no_ids.error().code, 990);

    test::CkgFixture erring;
    // The reply holds both a passage and an error. The error wins and the passage is not returned.
    erring.doc_chunk_reply = R"pb(result { document_id: "d1" team_document_id: "t1" content: "one" }
                                  error { message: "index gone" stack: "s" })pb";
    test::CkgStandIn with_error(std::move(erring));
    connect(with_error);
    auto failed = run(service.retrieve_doc_chunk(user("u1"), {document("A", "e1", "t1")}, "q"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "System error: index gone");
    EXPECT_EQ(failed.error().code, 5000);

    test::CkgStandIn without_method(test::CkgFixture{});
    connect(without_method);
    auto missing = run(service.retrieve_doc_chunk(user("u1"), {document("A", "e1", "t1")}, "q"));
    ASSERT_FALSE(missing);
    // Its own code, 4041, separates a service that lacks the method from one that failed with
    // 5000. There is no second road to fall back to here.
    EXPECT_EQ(missing.error().code, 4041);
    EXPECT_TRUE(missing.error().message.starts_with("Method not found: status: Unimplemented")) << missing.error().message;
}

// A docset's index: a deletion that went through forgets the initialised virtual project; one
// whose reply carries an error fails with its message and forgets nothing; a cancel changes nothing.
TEST_F(CkgGraphTest, DocsetIndexDeletionForgetsTheVirtualProjectOnlyWhenItWentThrough) {
    // The id is a parameter of the inner coroutine and not a capture. The inner lambda is a
    // temporary that is gone before the coroutine ends, while its parameters are kept in the
    // coroutine itself.
    auto known = [this](std::string id) {
        return run([](std::string id) -> asio::awaitable<bool> {
            auto ids = co_await docset::INITIALIZED_VIRTUAL_PROJECT_IDS().read();
            co_return ids->contains(id);
        }(std::move(id)));
    };
    auto remember = [this](std::string id) {
        run([](std::string id) -> asio::awaitable<void> {
            // Takes the writing side of the lock, where the check above takes the reading side.
            // The set belongs to the process, so what is added here stays after the block below
            // has ended.
            auto ids = co_await docset::INITIALIZED_VIRTUAL_PROJECT_IDS().write();
            ids->insert(std::move(id));
        }(std::move(id)));
    };
    const docset::DocsetServiceImpl service;
    {
        test::CkgStandIn standin(test::CkgFixture{});
        connect(standin);
        remember("vp1");
        remember("vp2");
        // The cancel is made for vp2 and the deletion for vp1, so the two effects can be told
        // apart: vp2 must still be known after its cancel.
        ASSERT_TRUE(run(service.cancel_ckg_docset_index_build(user("u1"), "vp2")));
        EXPECT_TRUE(known("vp2"));
        auto deleted = run(service.delete_ckg_docset_index(user("u1"), "vp1"));
        ASSERT_TRUE(deleted) << deleted.error().message;
        EXPECT_TRUE(deleted->succeed);
        EXPECT_FALSE(known("vp1"));
        const auto calls = standin.calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "CancelIndex vp2 u1"), calls.end());
        EXPECT_NE(std::find(calls.begin(), calls.end(), "DeleteIndex vp1 u1"), calls.end());
    }
    test::CkgFixture erring;
    // The reply says succeed and code 0 but has an error text as well. The text alone is enough to
    // make the deletion fail, and its message is what the caller gets.
    erring.delete_index_reply = R"pb(succeed: true code: 0 error: "busy")pb";
    test::CkgStandIn standin(std::move(erring));
    connect(standin);
    auto refused = run(service.delete_ckg_docset_index(user("u1"), "vp2"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "System error: busy");
    EXPECT_EQ(refused.error().code, 5000);
    // vp2 is still there from the first block. Had the set been changed before the reply was
    // looked at, it would be missing here.
    EXPECT_TRUE(known("vp2"));
}

}  // namespace
// The folder's tree keeps the entries the IDE was asked for: an IDE that sends more cannot grow
// the prompt past that.
TEST(FolderTreeOf, KeepsAtMostTheEntriesAskedForWithTheFolderPrefixCut) {
    std::vector<ide_command::ListItem> listed;
    // Three times as many files as may be shown. Counting from 1000 gives names of equal length,
    // each with a single ".rs" in it, which is what the count further down relies on.
    for (int i = 0; i < 3 * static_cast<int>(folder_tree_entries); ++i)
        listed.push_back(ide_command::ListItem{.path = "/w/src/f" + std::to_string(1000 + i) + ".rs", .is_file = true});
    // The directory is put at the front so that it falls within the limit. It takes up one of the
    // entries, like a file.
    listed.insert(listed.begin(), ide_command::ListItem{.path = "/w/src/lib", .is_directory = true});
    const auto tree = std::string(folder_tree_of("/w/src", listed).at("folder").at("folder_tree").as_string());
    EXPECT_TRUE(tree.starts_with("// Directory tree (3 levels, limited to 200 entries)\n")) << tree.substr(0, 80);
    EXPECT_NE(tree.find("lib/"), std::string::npos);
    // The folder's own path must not appear anywhere in the text, not even in the heading, so
    // entries are shown relative to it.
    EXPECT_EQ(tree.find("/w/src"), std::string::npos);
    std::size_t files = 0;
    for (std::size_t at = tree.find(".rs"); at != std::string::npos; at = tree.find(".rs", at + 1)) ++files;
    // One less than the limit, because the directory "lib" uses one place: with the 200 entries
    // named in the heading, 199 files are left.
    EXPECT_EQ(files, folder_tree_entries - 1);
    // A folder without entries gives this one line and no heading, so the tree is not an empty
    // string.
    EXPECT_EQ(std::string(folder_tree_of("/w/empty", {}).at("folder").at("folder_tree").as_string()),
              "// folder is empty...");
}

}  // namespace corvo::ckg
