// The process-wide knowledge graph client: its service address, its connection to a stand-in
// service on 127.0.0.1 and the file-system calls with their failure texts.

#include "domain/ckg/ckg_client.hpp"
#include "domain/ckg/ckg_json_rpc.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "domain/memory/chat_memory/chat_memory_gates.hpp"
#include "domain/toolcall/tools/file_edit_tools.hpp"

#include "ckg_standin.hpp"
#include "scoped_env.hpp"
#include "../telemetry_bridge/log_capture.hpp"
#include "../telemetry_events/support.hpp"

#include "infrastructure/telemetry/events/emitter.hpp"
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "infrastructure/ckg/code_kg_client.hpp"
#include "infrastructure/llm_client/sigv4.hpp"
#include "infrastructure/towel/rpc.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace corvo::ckg {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// Builds the least context a call needs: a user id and the token "tok". The token type stays
// unset, and the recorded RefreshToken lines then read "Velloc-JWT tok", so the call lists
// expected below depend on both defaults.
chat::AgentContext user(std::string id) {
    chat::AgentContext context;
    context.user_info.user_id = std::move(id);
    context.user_info.token = "tok";
    return context;
}

// Formatting and checking are tested as two steps: service_address joins whatever it is given, and
// check_socket_address decides whether the result is a numeric address with a port in range.
TEST(CkgAddress, HostAndPortMakeTheServiceAddress) {
    struct Case {
        std::string host;
        std::optional<std::uint32_t> port;
        std::string address;
        bool parses;
    };
    // A missing port becomes 0. A bare IPv6 host gains brackets, so "::1" with 9000 gives
    // "[::1]:9000", while a bracketed one is left alone. Surrounding blanks are trimmed. The last
    // three rows are still formatted but do not parse: a host name is no numeric address, an empty
    // host leaves ":9000", and 70000 is above 65535.
    const Case cases[] = {
        {"127.0.0.1", 8080, "127.0.0.1:8080", true},
        {"127.0.0.1", std::nullopt, "127.0.0.1:0", true},
        {"::1", 9000, "[::1]:9000", true},
        {"[::1]", 9000, "[::1]:9000", true},
        {"  127.0.0.1\t", 1, "127.0.0.1:1", true},
        {"localhost", 9000, "localhost:9000", false},
        {"", 9000, ":9000", false},
        {"127.0.0.1", 70000, "127.0.0.1:70000", false},
    };
    for (const auto& c : cases) {
        const std::string address = service_address(c.host, c.port);
        EXPECT_EQ(address, c.address) << c.host;
        EXPECT_EQ(check_socket_address(address).has_value(), c.parses) << address;
    }
}

// Status 1 stands for a logged-in user and 2 for one who is not. An id made of blanks counts as no
// id, so " \t " gives 2 just as "" does.
TEST(CkgSetUp, ABlankUserIsNotLoggedIn) {
    EXPECT_EQ(login_status_from_user_id(user("u1")), 1);
    EXPECT_EQ(login_status_from_user_id(user(" \t ")), 2);
    EXPECT_EQ(login_status_from_user_id(user("")), 2);
}

// The key is the first workspace path, or "empty" without one, then "_" and the first non-empty
// value of the device id, IDE_ENVIRONMENT_ID and MERROW_WORKSPACE_ID. The folder name is "u_"
// followed by the SHA-256 of that key in hex, so a change to the key's form moves every user's
// storage.
TEST(CkgInit, TheStorageKeyFallsBackFromTheDeviceToTheEnvironment) {
    struct Case {
        std::optional<std::string> first_workspace;
        std::string device;
        std::optional<std::string> environment_id;
        std::optional<std::string> workspace_id;
        std::string key;
    };
    // An empty value falls through to the next one, as "" for the environment does in the row
    // ending in "/w_w1". With nothing set the key ends after the underscore. A device id of one
    // blank is not trimmed and wins over "e1", unlike a blank user id, which counts as missing.
    const Case cases[] = {
        {std::nullopt, "d1", "e1", "w1", "empty_d1"},
        {"/w", "d1", std::nullopt, std::nullopt, "/w_d1"},
        {"/w", "", "e1", "w1", "/w_e1"},
        {"/w", "", "", "w1", "/w_w1"},
        {"/w", "", std::nullopt, "w1", "/w_w1"},
        {"/w", "", std::nullopt, std::nullopt, "/w_"},
        {"/w", " ", "e1", "w1", "/w_ "},
    };
    for (const auto& c : cases) {
        // Both variables are under the row's control, because a value from the surrounding process
        // would change the key in the rows with an empty device id.
        test_support::ScopedEnv environment("IDE_ENVIRONMENT_ID", c.environment_id);
        test_support::ScopedEnv workspace("MERROW_WORKSPACE_ID", c.workspace_id);
        CKGInitRequest request;
        request.global_storage_path = "/g";
        request.first_workspace_path = c.first_workspace;
        request.device_id = c.device;
        const std::string digest = llm_client::sha256_hex(c.key);
        EXPECT_EQ(storage_folder(request), "/g/.ckg/storage/u_" + digest) << c.key;
    }
    CKGInitRequest request;
    request.global_storage_path = "/g";
    request.device_id = "d1";
    // The same input as the first row, key "empty_d1", checked against a written-out digest. The
    // loop takes its expected value from sha256_hex, so this line is what also pins the hash and
    // its hex form.
    EXPECT_EQ(storage_folder(request),
              "/g/.ckg/storage/u_e26e3eb34d5773a7cdd866547fd76bfffe99cea93511b3f4c7bc9359e2d413bc");
}

TEST(CkgInit, ProjectsGetTheirIgnoreFileAndTheStorageFolderUnlessTheirOwnIsHonoured) {
    const std::vector<CKGProject> projects = {{"/w/p", "/own"}, {"/w/q", std::nullopt}, {"rel", std::nullopt}};
    // Flattens each project to "id|storage|ignore file", so that one comparison covers all three
    // fields and the order of the projects.
    auto described = [&](bool specify) {
        std::vector<std::string> out;
        for (const auto& p : init_project(projects, specify, "/store"))
            out.push_back(p.project_id() + "|" + p.storage_path() + "|" + p.ignore_file());
        return out;
    };
    // With the flag off, even "/w/p", which names "/own", gets the shared store. The ignore file
    // is the project id with "/.vemo/.ignore" appended, also for the relative id "rel".
    EXPECT_EQ(described(false), (std::vector<std::string>{"/w/p|/store|/w/p/.vemo/.ignore",
                                                          "/w/q|/store|/w/q/.vemo/.ignore", "rel|/store|rel/.vemo/.ignore"}));
    // With the flag on, a project's own path is used where it has one. The two without a path
    // still fall back to "/store".
    EXPECT_EQ(described(true), (std::vector<std::string>{"/w/p|/own|/w/p/.vemo/.ignore",
                                                         "/w/q|/store|/w/q/.vemo/.ignore", "rel|/store|rel/.vemo/.ignore"}));
    EXPECT_TRUE(init_project({}, true, "/store").empty());
}

class CkgClientTest : public ::testing::Test {
protected:
    // The body runs after all members are built, so the thread is already serving io_ when reset()
    // is handed to it.
    CkgClientTest() {
        // One record per process: every test starts without a connection.
        run(reset());
    }
    // The order matters: dropping the guard lets io_.run() return once no work is left, and the
    // join must finish before io_ is destroyed. A test that leaves a loop or a pending operation
    // on io_ would hang here. The timings are process-wide, so a test's shortened limits are put
    // back for the next one.
    ~CkgClientTest() override {
        client_timings() = ClientTimings{};
        guard_.reset();
        thread_.join();
    }

    // Clears the connection record, the stored set-up and the registered Init requests together.
    // If the last two stayed, a later connect would send an earlier test's SetUp and Init again
    // and the exact call lists would not match. Each write access is held until the coroutine
    // ends.
    static asio::awaitable<void> reset() {
        auto client = co_await shared_ckg_client().write();
        client->grpc_client.reset();
        client->zuka_client.reset();
        client->use_zuka = client->prefer_zuka = false;
        client->port.reset();
        auto setup = co_await setup_context_store().write();
        setup->reset();
        auto inits = co_await init_request_store().write();
        inits->clear();
    }

    template <class T>
    T run(asio::awaitable<T> call) {
        // Blocks the calling thread until the coroutine has finished on io_'s thread, and rethrows
        // what it threw. It must not be called from a coroutine on io_: the single thread there
        // would wait for itself.
        return asio::co_spawn(io_, std::move(call), asio::use_future).get();
    }
    template <class T>
    std::future<T> start(asio::awaitable<T> call) {
        // Starts the call without waiting, for tests that need it still in flight while they do
        // something else. What the coroutine refers to must outlive it, since nothing here waits
        // for its end.
        return asio::co_spawn(io_, std::move(call), asio::use_future);
    }

    // These three members depend on their order: the guard needs the context, and the thread needs
    // both. Without the guard, run() would find no work and return before the first coroutine is
    // posted.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
    std::thread thread_{[this] { io_.run(); }};
};

TEST_F(CkgClientTest, WithoutAConnectionEveryCallFailsAsNotInitialized) {
    CKGServiceImpl service;
    run(service.create_client());  // no port: nothing to connect to
    // One status text serves all three calls. They differ in the bracketed name before it, which
    // tells a reader which operation failed.
    const std::string status = "status: Unavailable, message: \"grpc client not initialized\"";
    auto read = run(cfs_read(user("u1"), "vemo://a"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "[cfs_read] CKG error: " + status);
    auto listed = run(cfs_list_dir(user("u1"), "vemo://"));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "[cfs_list_dir] CKG error: " + status);
    auto resolved = run(cfs_resolve(user("u1"), "vemo://a"));
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), "[cfs_resolve] CKG error: " + status);
}

TEST_F(CkgClientTest, APortChangeConnectsAndTheFileSystemAnswersThroughIt) {
    test::CkgFixture fixture;
    fixture.files["vemo://docs/a.md"] = "YQ==";
    // "a.md" is listed twice on purpose: the reply's order and its repeated entries must come
    // through unchanged, neither sorted nor merged.
    fixture.dirs["vemo://docs/"] = {{"a.md", false}, {"img/", true}, {"a.md", false}};
    fixture.resolved["vemo://docs/a.md"] = "/work/docs/a.md";
    fixture.resolved["vemo://empty"] = "";
    fixture.resolved["vemo://relative"] = "docs/a.md";
    fixture.resolved["vemo://climbing"] = "/work/docs/../../etc/passwd";
    fixture.resolved["vemo://dotted"] = "/work/./docs/a.md";
    fixture.resolved["vemo://doubled"] = "/work//docs/a.md";
    fixture.failures["vemo://big"] = {102, "file limit exceeded"};
    fixture.failures["vemo://slow"] = {105, ""};
    test::CkgStandIn standin(std::move(fixture));

    CKGServiceImpl service;
    run(service.update_port(static_cast<std::uint32_t>(standin.port())));
    // Connecting sends a Ping and nothing more, because no set-up is stored yet to be sent along.
    ASSERT_EQ(standin.calls(), std::vector<std::string>{"Ping"});

    EXPECT_EQ(run(cfs_read(user("u1"), "vemo://docs/a.md")), "YQ==");
    auto entries = run(cfs_list_dir(user("u1"), "vemo://docs/"));
    ASSERT_TRUE(entries) << entries.error();
    const std::vector<std::pair<std::string, bool>> expected{{"a.md", false}, {"img/", true}, {"a.md", false}};
    EXPECT_EQ(*entries, expected);
    EXPECT_EQ(run(cfs_resolve(user("u1"), "vemo://docs/a.md")), "/work/docs/a.md");
    // Tools write where the path points: an empty, relative or un-normalised one is refused.
    for (const auto& [uri, local] : std::vector<std::pair<std::string, std::string>>{
             {"vemo://empty", ""},
             {"vemo://relative", "docs/a.md"},
             {"vemo://climbing", "/work/docs/../../etc/passwd"},
             {"vemo://dotted", "/work/./docs/a.md"},
             {"vemo://doubled", "/work//docs/a.md"}}) {
        // The refused path is quoted in the error, which keeps an empty one visible as "".
        // "/work//docs/a.md" names the same file as a usable path but is refused too: the path has
        // to be in normal form already, it is not tidied up.
        EXPECT_EQ(run(cfs_resolve(user("u1"), uri)).error(),
                  "[cfs_resolve] the service gave no usable local path: \"" + local + "\"")
            << uri;
    }

    // A reply's own code is written in its diagnostic form, the service's message after it.
    EXPECT_EQ(run(cfs_read(user("u1"), "vemo://big")).error(), "[cfs_read] CFS error (code=Code(102)): file limit exceeded");
    EXPECT_EQ(run(cfs_list_dir(user("u1"), "vemo://big")).error(),
              "[cfs_list_dir] CFS error (code=Code(102)): file limit exceeded");
    // With an empty message the text still ends in a colon and a blank, so the prefix has the same
    // shape with or without a message.
    EXPECT_EQ(run(cfs_resolve(user("u1"), "vemo://slow")).error(), "[cfs_resolve] CFS error (code=Code(105)): ");

    // The first call sets the service up for its user; the others find the set-up done.
    const auto calls = standin.calls();
    // Guards the begin() + 4 below, which would run past the end of a shorter list.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
              (std::vector<std::string>{"Ping", "SetUp u1 1", "RefreshToken u1 Velloc-JWT tok",
                                        "CfsRead vemo://docs/a.md u1"}));
    // The first four calls show that the set-up comes before the first read. Counting over the
    // whole list shows that none of the later calls repeated it.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("SetUp"); }), 1);
}

// The client stays installed after its service is gone, so the failure arises in the call itself.
// The check covers the prefix and the status, since the rest of the message is the transport's own
// wording.
TEST_F(CkgClientTest, AServiceThatWentAwayIsAClientErrorWithItsStatus) {
    auto standin = std::make_unique<test::CkgStandIn>(test::CkgFixture{});
    CKGServiceImpl service;
    run(service.update_port(static_cast<std::uint32_t>(standin->port())));
    standin.reset();
    auto read = run(cfs_read(user("u1"), "vemo://a"));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("[cfs_read] CKG error: status: Unavailable, message: ")) << read.error();
}

// The file tools' path resolution asks the virtual-path gate for every path and the service only
// for product URIs while the gate is open.
TEST_F(CkgClientTest, TheEditToolsResolveProductUrisBehindTheGate) {
    test::CkgFixture fixture;
    fixture.resolved["vemo://docs/a.md"] = "/work/docs/a.md";
    test::CkgStandIn standin(std::move(fixture));
    CKGServiceImpl service;
    run(service.update_port(static_cast<std::uint32_t>(standin.port())));

    // The flag is shared with the closure below, so changing it opens the gate without installing
    // new gates. The test thread writes it between two run() calls, never while a coroutine could
    // be reading it.
    auto gate = std::make_shared<bool>(false);
    memory::ChatMemorySources sources;
    sources.dynamic_config = [gate](chat::AgentContext)
        -> asio::awaitable<std::expected<dynamic_config::DynamicConfigData, std::string>> {
        dynamic_config::DynamicConfigData data;
        data.kesto_app.virtual_path = dynamic_config::VirtualPathConfig{*gate};
        co_return data;
    };
    // These settings stay the same throughout, so the virtual-path flag is the one thing that
    // differs between the first two lookups of the same URI.
    sources.user_settings = [](chat::AgentContext) -> asio::awaitable<std::optional<memory::ChatMemorySettings>> {
        co_return memory::ChatMemorySettings{.enabled = false, .available = false, .with_history_enabled = false};
    };
    memory::install_chat_memory_gates(std::make_shared<const memory::ChatMemoryGates>(std::move(sources)));
    auto env = toolcall::ide_file_edit_environment();
    chat::AgentContext context = user("u7");
    // An explicit token type takes the place of the default: RefreshToken is recorded with
    // "Bearer" here, not "Velloc-JWT".
    context.user_info.jwt_token_type = "Bearer";

    // With the gate closed the URI comes back as it went in, as a success and not as an error.
    EXPECT_EQ(run(env->resolve_cfs_path(context, "vemo://docs/a.md")), "vemo://docs/a.md");
    *gate = true;
    EXPECT_EQ(run(env->resolve_cfs_path(context, "vemo://docs/a.md")), "/work/docs/a.md");
    EXPECT_EQ(run(env->resolve_cfs_path(context, "Vemo://docs/a.md")), "Vemo://docs/a.md");
    EXPECT_EQ(run(env->resolve_cfs_path(context, "vemo://gone")).error(),
              "[cfs_resolve] CFS error (code=Code(1)): no such uri: vemo://gone");
    // The full list proves what did not happen: neither the lookup behind the closed gate nor the
    // one with the capital letter reached the service. The set-up was sent by the first lookup
    // that did.
    EXPECT_EQ(standin.calls(),
              (std::vector<std::string>{"Ping", "SetUp u7 1", "RefreshToken u7 Bearer tok", "CfsResolve vemo://docs/a.md u7",
                                        "CfsResolve vemo://gone u7"}));
    // The gates are process-wide. Removing them keeps this test's configuration out of the tests
    // that run later.
    memory::install_chat_memory_gates(nullptr);
}

// A port change to a port where nothing answers keeps calls going over the client there meanwhile:
// the ten attempts hold no access to the record. The old client stays after they all failed.
TEST_F(CkgClientTest, AFailingConnectLeavesCallsToTheClientThere) {
    // Set before the connect starts. With nine pauses the failing connect lasts at least 4.5
    // seconds, which leaves ample room for the read in the middle.
    client_timings().connect_pause = std::chrono::milliseconds(500);
    test::CkgFixture fixture;
    fixture.files["vemo://a"] = "YQ==";
    test::CkgStandIn standin(std::move(fixture));
    CKGServiceImpl service;
    run(service.update_port(static_cast<std::uint32_t>(standin.port())));

    test::RefusingPort nobody;
    auto moving = start(service.update_port(static_cast<std::uint32_t>(nobody.port())));
    // After a tenth of a second the connect must still be trying; otherwise the read below would
    // not overlap it and would prove nothing about access to the record.
    EXPECT_EQ(moving.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(run(cfs_read(user("u1"), "vemo://a")), "YQ==");
    // Ten attempts with nine pauses of half a second between them take longer than the read.
    EXPECT_EQ(moving.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    moving.get();
    EXPECT_EQ(run(cfs_read(user("u1"), "vemo://a")), "YQ==");
    auto port = [&]() -> asio::awaitable<std::optional<std::uint32_t>> { co_return (co_await shared_ckg_client().read())->port; };
    // The record takes the new port although no connect to it succeeded. Port and installed client
    // can therefore name different services, and a later reconnect goes to the recorded port.
    EXPECT_EQ(run(port()), static_cast<std::uint32_t>(nobody.port()));
}

namespace {

// A connection that answers no request of the graph ("ckg." methods, counted), until it is
// closed; any other request (the IDE's commands) is refused at once.
struct MuteIpc final : zuka::rpc::ClientTransport {
    // The transport holds a sender of its own to answer refused requests. The queue closes when
    // its last sender is gone, so dropping the test's handle alone does not end receive() while
    // this one is set.
    base::AsyncQueue<std::string>::Sender replies;
    base::AsyncQueue<std::string>::Receiver incoming;
    // Atomic because io_'s thread counts while the test thread polls it.
    std::atomic<int> sent{0};
    asio::awaitable<std::expected<void, base::IoError>> send(std::string text) override {
        auto request = bj::parse(text).as_object();
        if (request.at("method").as_string().starts_with("ckg.")) {
            ++sent;
        } else {
            // The refusal repeats the request's id, by which JSON-RPC matches a reply to its call.
            // -32601 is the protocol's code for an unknown method.
            bj::object refused{{"jsonrpc", "2.0"}, {"id", request.at("id")}, {"error", {{"code", -32601}, {"message", "no"}}}};
            replies.try_send(bj::serialize(refused));
        }
        // Graph requests report a successful send as well, so their caller goes on to wait for a
        // reply that never comes.
        co_return std::expected<void, base::IoError>{};
    }
    // Waits until a reply is queued or the last sender is gone. In the second case it reports a
    // broken pipe with the text "closed", which the test below finds again inside the call's
    // error.
    asio::awaitable<std::expected<std::string, base::IoError>> receive() override {
        auto m = co_await incoming.recv();
        if (!m) co_return std::unexpected(base::IoError{base::IoErrorKind::broken_pipe, "closed"});
        co_return std::move(*m);
    }
};

}  // namespace

// With the IPC preferred and no "ckg" server to connect to (no host here), the connect fails at
// once and the calls after it take the gRPC road, which has no client and fails at once: none goes
// to the session's connection, where nobody answers the graph. A live connection that drops
// while a call waits ends the call with its reason.
TEST_F(CkgClientTest, AFailedIpcConnectLeavesTheCallsToTheGrpcRoadWhichFailsAtOnce) {
    client_timings().call_limit = std::chrono::milliseconds(2000);
    test_support::ScopedEnv prefer("CKG_USE_ZUKA_IPC", "1");
    // Returns the test's sender next to the transport. That sender is the handle that keeps the
    // connection open: resetting it, together with the transport's own, closes the connection.
    auto mute = [&] {
        auto queue = base::AsyncQueue<std::string>::make(io_.get_executor());
        auto ipc = std::make_shared<MuteIpc>();
        ipc->replies = queue.first;
        ipc->incoming = std::move(queue.second);
        return std::pair{std::move(queue.first), ipc};
    };
    auto [session_open, session] = mute();
    // Registered under the id that the context carries below, so a session connection really is on
    // offer to these calls. Without it, a count of zero requests would show nothing.
    towel::register_session_client("conn-ckg-test", zuka::rpc::RpcClient::start(io_.get_executor(), session));
    chat::AgentContext context = user("u1");
    context.connect_session_id = "conn-ckg-test";

    CKGServiceImpl service;
    run(service.create_client());
    const std::string failure = "grpc client not initialized";
    auto read = run(cfs_read(context, "vemo://a"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "[cfs_read] CKG error: status: Unavailable, message: \"" + failure + "\"");
    CodeChunkQuery query;
    query.project_ids = {"/w"};
    auto chunks = run(service.retrieve_code_chunk(context, std::move(query)));
    ASSERT_FALSE(chunks);
    EXPECT_NE(chunks.error().message.find(failure), std::string::npos) << chunks.error().message;
    EXPECT_EQ(session->sent.load(), 0);

    // A later connect that fails again keeps the calls failing at once.
    run(service.create_client());
    EXPECT_EQ(run(cfs_list_dir(context, "vemo://")).error(),
              "[cfs_list_dir] CKG error: status: Unavailable, message: \"" + failure + "\"");

    // The same shape as a call on a connection that drops while the call waits.
    auto [graph_open, graph] = mute();
    // Leaves graph_open as the last sender of this queue, so that resetting it later is enough to
    // drop the connection.
    graph->replies.reset();  // the graph's connection asks nothing of the IDE
    // Puts the client straight into the record under write access, going round the connect, which
    // cannot succeed here.
    auto hand_in = [&, graph = graph]() -> asio::awaitable<void> {
        auto client = co_await shared_ckg_client().write();
        client->zuka_client = zuka::rpc::RpcClient::start(io_.get_executor(), graph);
    };
    run(hand_in());
    auto waiting = start(cfs_read(context, "vemo://a"));
    while (graph->sent.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop above has seen a graph request go out, so the connection drops under a call that is
    // already waiting and not under one still to be sent.
    graph_open.reset();
    // The reason travels from receive() through the RPC client into the text: "closed" becomes
    // RestartNeeded("closed") under status Unknown. A missing client gives Unavailable instead, so
    // the two cases can be told apart.
    EXPECT_EQ(waiting.get().error(), R"x([cfs_read] CKG error: status: Unknown, message: "jsonrpc error: RestartNeeded("closed")")x");
    EXPECT_EQ(session->sent.load(), 0);
    towel::clear_session_client("conn-ckg-test", towel::session_client("conn-ckg-test").get());
    // Both senders have to go, this one and session_open, before receive() returns and the
    // session's client stops reading on io_.
    session->replies.reset();  // nothing is asked any more: the session's connection ends
    session_open.reset();
}

// A service restarted on a new port knows nothing: the connect there sends the stored set-up again
// before any call, under the exclusive access it installs the new client with.
TEST_F(CkgClientTest, AReconnectSendsTheStoredSetUpAgain) {
    test::CkgFixture fixture;
    fixture.files["vemo://a"] = "YQ==";
    // The fixture is copied, not moved, because the restarted service is built from the same one.
    auto first = std::make_unique<test::CkgStandIn>(fixture);
    CKGServiceImpl service;
    run(service.update_port(static_cast<std::uint32_t>(first->port())));
    // This read does more than check the connection: as the first call it sets the service up and
    // leaves the set-up stored for the reconnect to repeat.
    EXPECT_EQ(run(cfs_read(user("u1"), "vemo://a")), "YQ==");
    first.reset();

    test::CkgStandIn restarted(fixture);
    run(service.update_port(static_cast<std::uint32_t>(restarted.port())));
    // The test has made no call on the new service yet, so all three entries come from the connect
    // inside update_port.
    EXPECT_EQ(restarted.calls(),
              (std::vector<std::string>{"Ping", "SetUp u1 1", "RefreshToken u1 Velloc-JWT tok"}));
    EXPECT_EQ(run(cfs_read(user("u1"), "vemo://a")), "YQ==");
    EXPECT_EQ(restarted.calls().back(), "CfsRead vemo://a u1");
}

TEST_F(CkgClientTest, TheStorageFolderIsMadeOnceAndAnythingAtItsPathIsKept) {
    // The process id keeps runs at the same time apart. Ids are reused, so anything an earlier run
    // left behind is removed first.
    const auto root = std::filesystem::temp_directory_path() / ("ckg_storage_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    CKGInitRequest request;
    request.global_storage_path = (root / "g").string();
    request.device_id = "d1";
    auto made = run(get_storage_path(request));
    ASSERT_TRUE(made) << made.error();
    // get_storage_path returns the path that storage_folder computes and also creates the folder.
    // The computation alone touches no disk.
    EXPECT_EQ(*made, storage_folder(request));
    EXPECT_TRUE(std::filesystem::is_directory(*made));

    // Another device id gives another key and so a path not used yet. A plain file is put there:
    // the call succeeds with that path and leaves the file as a file.
    request.device_id = "d2";
    const std::string file = storage_folder(request);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file) << "kept";
    EXPECT_EQ(run(get_storage_path(request)), file);
    EXPECT_TRUE(std::filesystem::is_regular_file(file));

    // With a regular file in the place of the global storage path no directory can be made beneath
    // it, and the call reports an error.
    std::ofstream(root / "blocker") << "x";
    request.global_storage_path = (root / "blocker").string();
    EXPECT_FALSE(run(get_storage_path(request)));
    std::filesystem::remove_all(root);
}

// A restarted service hears the stored set-up, then the last Init of every registered workspace;
// a workspace whose Init was forgotten is not sent again. No log line, at any level, holds the token.
TEST_F(CkgClientTest, AReconnectSendsEachRegisteredInitAgain) {
    const auto root = std::filesystem::temp_directory_path() / ("ckg_reinit_" + std::to_string(::getpid()));
    test_support::ScopedEnv user_data("KESTO_USER_DATA_DIR", "/data");
    // Captures from the trace level up, so the search for the token at the end also covers the
    // most detailed lines.
    bridge_test::LogCapture logs(spdlog::level::trace);
    // Hides the helper of the same name inside this test and gives the context a token distinctive
    // enough to search the log for.
    auto user = [](std::string id) {
        auto context = ckg::user(std::move(id));
        context.user_info.token = "s3cr3t-9d1";
        return context;
    };
    test::CkgFixture fixture;
    auto first = std::make_unique<test::CkgStandIn>(fixture);
    CKGServiceImpl service;
    run(service.update_port(static_cast<std::uint32_t>(first->port())));

    // Registers the request and then sends it, with shared access to the record held throughout. A
    // connect needs exclusive access to install a client, so it cannot replace this one between
    // the two steps.
    auto register_init = [&](std::string workspace,
                             std::string project) -> asio::awaitable<std::expected<InitResponse, std::string>> {
        CKGInitRequest request;
        request.workspace_id = workspace;
        request.global_storage_path = root.string();
        request.device_id = "d1";
        request.projects = {{project, std::nullopt}};
        // Arguments of a co_await are named first: g++ 12 destroys braced temporaries there twice.
        CKGInitEntry entry{user("u1"), request, {}};
        auto context = user("u1");
        auto held = co_await shared_ckg_client().read();
        co_await set_init_request(workspace, std::move(entry));
        co_return co_await init(held->grpc_client, std::move(context), std::move(request));
    };
    ASSERT_TRUE(run(register_init("ws1", "/w/old")));
    // The same workspace again with another project: the later request replaces the earlier, so
    // "/w/old" must not turn up after the restart.
    ASSERT_TRUE(run(register_init("ws1", "/w/one")));
    ASSERT_TRUE(run(register_init("ws2", "/w/two")));
    ASSERT_TRUE(run(register_init("ws3", "/w/three")));
    run(remove_init_request("ws3"));
    // Forgetting a workspace that was never registered does nothing and is no failure.
    run(remove_init_request("never"));
    first.reset();

    test::CkgStandIn restarted(fixture);
    run(service.update_port(static_cast<std::uint32_t>(restarted.port())));
    // No request here names a first workspace path, so the key is "empty_d1" for all of them and
    // both workspaces share one storage folder.
    CKGInitRequest keyed;
    keyed.global_storage_path = root.string();
    keyed.device_id = "d1";
    const std::string store = storage_folder(keyed);
    // Ping, the stored set-up, then one Init per workspace still registered, "ws1" before "ws2".
    // The last field, "/data", is the value of KESTO_USER_DATA_DIR.
    EXPECT_EQ(restarted.calls(),
              (std::vector<std::string>{"Ping", "SetUp u1 1", "RefreshToken u1 Velloc-JWT s3cr3t-9d1",
                                        "Init u1 [/w/one|" + store + "|/w/one/.vemo/.ignore] /data",
                                        "Init u1 [/w/two|" + store + "|/w/two/.vemo/.ignore] /data"}));
    EXPECT_TRUE(std::filesystem::is_directory(store));
    // The log shows storage_path as None because the project is printed as requested, although the
    // Init that is sent carries the computed folder.
    EXPECT_TRUE(logs.contains("[CKGClient] reinit init project [CKGProject { project_id: \"/w/one\", storage_path: None }]"));
    EXPECT_TRUE(logs.contains("[CKG] init project /w/two, ignore_path: /w/two/.vemo/.ignore"));
    // Searches for the first part of the token, so a shortened token in a log line would be found
    // too.
    EXPECT_FALSE(logs.contains("s3cr3t")) << logs.joined();
    std::filesystem::remove_all(root);
}

// The IDE's set-up stores its context and sends its login status (0: the context's own); Init
// registers the workspace's latest request, unless its storage folder cannot be made.
TEST_F(CkgClientTest, TheServiceSetsUpAndRegistersTheWorkspacesItInitialises) {
    const auto root = std::filesystem::temp_directory_path() / ("ckg_service_" + std::to_string(::getpid()));
    telemetry::set_privacy_mode_source(std::make_shared<telemetry_test::FixedPrivacyMode>(telemetry::PrivacyMode::off));
    auto events = std::make_shared<std::vector<std::string>>();
    // The sink receives records of other kinds as well, so they are filtered by event name. The
    // closure shares the vector with the test, which reads it after the sink has been removed.
    telemetry::set_drelm_event_sink([events](telemetry::DrelmRoute, boost::json::object record) {
        const std::string text = boost::json::serialize(record);
        if (text.find("kesto_ai_ckg_request") != std::string::npos) events->push_back(text);
    });
    test::CkgStandIn standin(test::CkgFixture{});
    CKGServiceImpl service;
    run(service.update_port(static_cast<std::uint32_t>(standin.port())));
    struct Case {
        std::string user;
        std::optional<std::int32_t> ide_status;
        std::string sent;
    };
    // 0 means "work it out from the context": "u1" gives 1 and the blank user gives 2. An explicit
    // 1 or 2 is sent as it is, even 2 for a user with an id. No status at all is sent as 2, not
    // worked out. In "SetUp   2" the middle blank is the user id.
    const Case cases[] = {{"u1", 0, "SetUp u1 1"}, {" ", 0, "SetUp   2"}, {"u1", 2, "SetUp u1 2"},
                          {"u1", 1, "SetUp u1 1"}, {"u1", std::nullopt, "SetUp u1 2"}};
    for (const auto& c : cases) {
        auto context = user(c.user);
        ASSERT_TRUE(run(service.setup(std::move(context), c.ide_status))) << c.sent;
        EXPECT_EQ(standin.calls().back(), c.sent);
    }
    auto refreshed = run(service.refresh_token(user("u2")));
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(*refreshed, RefreshTokenResponse{});
    EXPECT_EQ(standin.calls().back(), "RefreshToken u2 Velloc-JWT tok");

    auto request = [&](std::string workspace, std::string project, std::filesystem::path storage) {
        CKGInitRequest r;
        r.workspace_id = std::move(workspace);
        r.global_storage_path = storage.string();
        r.device_id = "d1";
        r.projects = {{std::move(project), std::nullopt}};
        return r;
    };
    ASSERT_TRUE(run(service.init(user("u2"), request("ws1", "/w/a", root))));
    auto second = run(service.init(user("u2"), request("ws1", "/w/b", root)));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code, 0);
    std::filesystem::create_directories(root);
    std::ofstream(root / "blocker") << "x";
    // The storage folder would lie beneath a regular file, so it cannot be made. The Init fails
    // with code 5000 and "ws2" is left out of the registered entries checked below.
    auto blocked = run(service.init(user("u2"), request("ws2", "/w/c", root / "blocker")));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, 5000);
    // Copies the map while read access is held, so the test thread can look at the entries
    // afterwards without it.
    auto registered = [&]() -> asio::awaitable<std::map<std::string, CKGInitEntry>> {
        co_return *co_await init_request_store().read();
    };
    const auto entries = run(registered());
    ASSERT_EQ(entries.size(), 1u);
    // Two Inits for "ws1" leave one entry with the project of the second. The entry also keeps the
    // storage folder computed for that request.
    EXPECT_EQ(entries.at("ws1").request.projects.at(0).project_id, "/w/b");
    EXPECT_EQ(entries.at("ws1").storage_path, storage_folder(request("ws1", "/w/b", root)));
    telemetry::set_drelm_event_sink({});
    telemetry::set_privacy_mode_source(nullptr);
    // One event for each of the three Inits, the failed one included. The set-ups and the token
    // refresh before them left no event of this name.
    ASSERT_EQ(events->size(), 3u);
    EXPECT_NE(events->at(0).find(R"("ckg_method":"init","status":"Success")"), std::string::npos) << events->at(0);
    EXPECT_NE(events->at(2).find(R"("status":"Failed")"), std::string::npos) << events->at(2);
    EXPECT_NE(events->at(2).find(R"("ckg_err_code":"5000")"), std::string::npos) << events->at(2);
    // A known code is given by name. An unknown one falls back to its number as text, so -7 gives
    // "-7".
    EXPECT_EQ(code_name(102), "FILE_LIMIT_EXCEED");
    EXPECT_EQ(code_name(-7), "-7");
    std::filesystem::remove_all(root);
}

TEST_F(CkgClientTest, InitWithoutAServiceFailsAsNotInitialized) {
    const auto root = std::filesystem::temp_directory_path() / ("ckg_noinit_" + std::to_string(::getpid()));
    CKGInitRequest request;
    request.global_storage_path = root.string();
    // A null client is an expected input: it yields the same status text as a call on an empty
    // connection record.
    auto sent = run(init(nullptr, user("u1"), request));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "status: Unavailable, message: \"grpc client not initialized\"");
    std::filesystem::remove_all(root);
}

TEST_F(CkgClientTest, APingOfAMuteServiceEndsAtTheCallLimit) {
    // Shortened from the default so the test ends soon. The ping of the mute service has nothing
    // but this limit to end it.
    client_timings().call_limit = std::chrono::milliseconds(300);
    test::MuteCkgServer mute;
    auto answered = run(ping(std::make_shared<const CodeKgClient>(mute.target()), nullptr));
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), "status: DeadlineExceeded, message: \"Deadline Exceeded\"");
    // A missing client is told apart from a silent one: it fails with Unavailable and does not
    // wait for the limit.
    auto none = run(ping(nullptr, nullptr));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "status: Unavailable, message: \"grpc client not initialized\"");
}

// The service went mute while an Init (a call without a limit) waits on it, holding shared access:
// the health check's ping ends at its limit, the transport is given up, which ends the Init, and the
// reconnect installs the service at the record's port. A second health check runs no loop of its own.
TEST_F(CkgClientTest, TheHealthCheckGivesUpAMuteServiceAndReconnects) {
    client_timings().call_limit = std::chrono::milliseconds(300);
    client_timings().connect_pause = std::chrono::milliseconds(50);
    client_timings().health_period = std::chrono::milliseconds(100);
    test::MuteCkgServer mute;
    test::CkgFixture fixture;
    fixture.files["vemo://a"] = "YQ==";
    test::CkgStandIn standin(std::move(fixture));
    auto place = [&]() -> asio::awaitable<void> {
        auto client = co_await shared_ckg_client().write();
        client->grpc_client = std::make_shared<const CodeKgClient>(mute.target());
        client->port = static_cast<std::uint32_t>(standin.port());
    };
    run(place());

    // Keeps shared access for as long as the call lasts, and the call has no limit. A reconnect
    // needs exclusive access to install its client, so both would wait for ever unless the old
    // transport is given up first.
    auto init = [&]() -> asio::awaitable<int> {
        auto held = co_await shared_ckg_client().read();
        ::protocol::InitRequest request;
        auto send = [](const CodeKgClient& c, ::protocol::InitRequest r, CallLimit limit) {
            return c.init(std::move(r), limit);
        };
        auto r = co_await call_backend<::protocol::InitResponse>(held->grpc_client, nullptr, "Init", std::move(request),
                                                                 nullptr, send, CallTimeout::unbounded());
        co_return r ? 0 : r.error().code;
    };
    auto hanging = start(init());

    asio::cancellation_signal stop;
    // The loop does not end by itself, so it is started with a cancellation slot. The signal must
    // outlive it.
    auto watching = asio::co_spawn(io_, health_check(shared_ckg_client()),
                                   asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    // Finds a loop already running and returns, which is why it needs no slot of its own.
    auto second = start(health_check(shared_ckg_client()));
    EXPECT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    ASSERT_EQ(hanging.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // 1 is gRPC's code for a cancelled call: the Init was ended from this side and not by a reply
    // or a deadline.
    EXPECT_EQ(hanging.get(), 1);  // cancelled

    // Until the new client is installed, calls find the given-up one.
    std::expected<std::string, std::string> read = std::unexpected(std::string("not yet"));
    // At most 200 rounds with 50 ms between them, so about ten seconds of pauses plus the time of
    // the calls themselves. The loop stops at the first read that succeeds.
    for (int i = 0; i < 200 && !read; ++i) {
        read = run(cfs_read(user("u1"), "vemo://a"));
        if (!read) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(read, "YQ==");
    // A cancellation signal is not thread-safe, so it is emitted on io_'s thread, where the loop
    // runs.
    asio::post(io_, [&] { stop.emit(asio::cancellation_type::terminal); });
    // The loop has to be gone before the signal leaves scope and before the fixture joins its
    // thread.
    EXPECT_EQ(watching.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto paths = mute.paths();
    // The cancelled Init reached the mute server once and was not tried again there. The number of
    // pings depends on timing, so at least one is asked for.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/protocol.CodeKG/Init"), 1);
    EXPECT_GE(std::count(paths.begin(), paths.end(), "/protocol.CodeKG/Ping"), 1);
}

}  // namespace
}  // namespace corvo::ckg
