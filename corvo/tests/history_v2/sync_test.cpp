// Server history sync against the mock agent server, and the owned sync tasks.
#include "storage_fixture.hpp"
#include "history_hooks_helpers.hpp"

#include "../dal/helpers.hpp"
#include "mock_backend.hpp"

#include "domain/history_v2/history_sync.hpp"
#include "domain/history_v2/history_tasks.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/todo_list/todo_list_service.hpp"

#include <boost/json/parse.hpp>

namespace history_test {
namespace {

using http_test::MockBackend;

// Builds a client whose requests all go to one base address. Retries are off, so one sync makes
// one request and the request counts in the tests are exact.
http::HTTPClient client_to(const std::string& base) {
    http::LlmApiPaths paths;
    paths.base_url = base + "/";
    paths.dcdn_base_url = base + "/";
    paths.app_id = "app-1";
    http::HTTPTimeoutConfig timeouts;
    timeouts.http_response_header_timeout = 5;
    timeouts.max_retry_count = 0;
    return http::HTTPClient(http::ClientContext{}, paths, http::fixed_http_settings(false, timeouts));
}

// The service gets its client from a hook, which is how its sync requests reach the mock server
// instead of a real one.
class HistorySync : public HistoryDbSuite<HistorySync> {
protected:
    void SetUp() override {
        HistoryDbSuite::SetUp();
        repo = std::make_shared<HistoryV2RepositoryImpl>(*db_);
        servers = std::make_shared<ServerHistoryRepositoryImpl>(*db_);
        // The hook captures a copy of the address, so it does not depend on the fixture object
        // when it runs.
        std::string url = backend.url();
        HistoryServiceHooks hooks{no_query_limit, [url](const chat::AgentContext&) { return client_to(url); }};
        service = std::make_shared<HistoryV2ServiceImpl>(repo, std::make_shared<todo_list::UnavailableTodoListService>(),
                                                         nullptr, servers, std::move(hooks));
        context.chat_session_id = fresh("s");
        http_test::Step reply;
        reply.headers = {{"Content-Type", "application/json"}};
        reply.chunks = {{std::chrono::milliseconds(0), R"({"ok":true})"}};
        // The default answer is a JSON success; a test that needs another behaviour replaces the
        // script.
        backend.script({reply});
    }
    // Sync tasks run on after the call that started them. Waiting here lets them finish before the
    // mock server and the repositories are destroyed.
    void TearDown() override { EXPECT_TRUE(wait_history_tasks_idle(std::chrono::seconds(10))); }
    MockBackend backend;
    std::shared_ptr<HistoryV2RepositoryImpl> repo;
    std::shared_ptr<ServerHistoryRepositoryImpl> servers;
    std::shared_ptr<HistoryV2ServiceImpl> service;
    chat::AgentContext context;
};

TEST_F(HistorySync, DeletionReachesTheServerOnlyForCloudRuns) {
    const std::string m1 = fresh("m"), m2 = fresh("m");
    for (const auto& m : {m1, m2}) {
        ASSERT_TRUE(run(repo->create(record(*context.chat_session_id, m))));
        // Maps each client id to a server id made from it, so the expected request body can be
        // written out from m1 and m2.
        adapter::ServerHistory h;
        h.history_id = "server-" + m;
        h.client_history_id = m;
        ASSERT_TRUE(run(service->insert_or_update_server_history(h)));
    }
    context.agent_task_service_strategy = chat::AgentTaskServiceStrategy::local;
    ASSERT_TRUE(run(service->mark_deleted_by_message_ids({m1}, context)));
    // Without this wait, an empty request list could just mean that a request had not been sent
    // yet.
    EXPECT_TRUE(wait_history_tasks_idle(std::chrono::seconds(10)));
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_TRUE(run(repo->get_history_messages_by_message_id(m1, std::nullopt)).value().empty());

    context.agent_task_service_strategy = chat::AgentTaskServiceStrategy::cloud_agent;
    // m1 is already deleted locally, yet its server id is sent again. The third id has no server
    // record and is left out of the list.
    ASSERT_TRUE(run(service->mark_deleted_by_message_ids({m1, m2, fresh("m")}, context)));
    ASSERT_EQ(backend.wait_for_requests(1), 1u);
    const auto request = backend.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_NE(request.target.find(sync_history_state.path.text), std::string::npos);
    EXPECT_EQ(boost::json::parse(request.body),
              boost::json::parse(R"({"received":[],"deleted":["server-)" + m1 + R"(","server-)" + m2 + R"("],"missing":[]})"));

    // The mappings still answer after the deletion, in both directions, and an id without a
    // mapping is skipped rather than reported as an error.
    EXPECT_EQ(run(service->client_mapping_to_server_history_ids({m2, "unmapped"})).value(),
              (std::vector<std::string>{"server-" + m2}));
    EXPECT_EQ(run(service->server_mapping_to_client_history_ids({"server-" + m1})).value(),
              (std::vector<std::string>{m1}));
}

TEST_F(HistorySync, NotifySendsEvenEmptyListsAndLogsFailures) {
    // Absent lists are not a reason to skip the request: both are sent as empty arrays.
    EXPECT_TRUE(run(service->notify_server_history_change(context, std::nullopt, std::nullopt)));
    ASSERT_EQ(backend.wait_for_requests(1), 1u);
    EXPECT_EQ(boost::json::parse(backend.requests().at(0).body),
              boost::json::parse(R"({"received":[],"deleted":[],"missing":[]})"));
    EXPECT_EQ(optional_ids_debug(std::vector<std::string>{"a", "b"}), R"(Some(["a", "b"]))");
    EXPECT_EQ(optional_ids_debug(std::nullopt), "None");

    auto& log = dal_test::log_capture();
    // The log capture is shared, so earlier lines are cleared to make the count of one meaningful.
    log.clear();
    // Nothing answers at this address. The failure has no result to return through, so the log
    // line is what shows it.
    run(perform_sync_request(client_to(http_test::dead_url()), std::vector<std::string>{"x"}, std::nullopt));
    EXPECT_EQ(dal_test::count_lines(log.lines(), "Failed to perform sync request: "), 1u);
}

TEST_F(HistorySync, UnfinishedSyncTasksAreCancelled) {
    http_test::Step silent;
    // The server takes the request but sends no response head, which keeps the task waiting until
    // it is cancelled.
    silent.mode = http_test::Step::Mode::no_head;
    backend.script({silent});
    EXPECT_TRUE(run(service->notify_server_history_change(context, std::vector<std::string>{"r"}, std::nullopt)));
    // Once the request has arrived, the task is surely running, so the count of one does not
    // depend on timing.
    ASSERT_EQ(backend.wait_for_requests(1), 1u);
    EXPECT_EQ(history_tasks_in_flight(), 1u);
    cancel_history_tasks();
    EXPECT_TRUE(wait_history_tasks_idle(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace history_test
