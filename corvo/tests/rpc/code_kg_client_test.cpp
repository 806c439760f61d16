// The code knowledge graph gRPC client against local gRPC servers: every method's path, a typed
// server's reply with its metadata, and the statuses of a server that misbehaves.

#include "infrastructure/ckg/code_kg_client.hpp"
#include "infrastructure/ckg/grpc_transport_api.h"

#include "corvo/base/runtime.hpp"

#include "code_kg.grpc.pb.h"
#include "ckg_standin.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace corvo::ckg {
namespace {

namespace asio = boost::asio;

// Answers every method: "Missing" with no message, "Twice" with two, "Unavailable" with status 14;
// any other path with one empty message. Records the paths it was called with.
class ScriptedService final : public grpc::CallbackGenericService {
public:
    std::vector<std::string> paths() {
        std::lock_guard lock(m_);
        return paths_;
    }

private:
    class Reactor final : public grpc::ServerGenericBidiReactor {
    public:
        explicit Reactor(std::string path) : path_(std::move(path)) { StartRead(&request_); }
        void OnReadDone(bool ok) override {
            if (!ok) return;  // the client's half-close
            if (path_.ends_with("/CfsListDir")) {
                Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "knowledge graph is starting"));
            } else if (path_.ends_with("/CfsResolve")) {
                Finish(grpc::Status::OK);
            } else {
                remaining_ = path_.ends_with("/CfsRead") ? 2 : 1;
                write_next();
            }
        }
        void OnWriteDone(bool ok) override {
            if (!ok) return Finish(grpc::Status::CANCELLED);
            write_next();
        }
        void OnDone() override { delete this; }

    private:
        void write_next() {
            if (remaining_ == 0) return Finish(grpc::Status::OK);
            --remaining_;
            grpc::Slice empty("");  // an empty message: every field at its default
            reply_ = grpc::ByteBuffer(&empty, 1);
            StartWrite(&reply_);
        }
        std::string path_;
        grpc::ByteBuffer request_;
        grpc::ByteBuffer reply_;
        int remaining_ = 0;
    };

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
        {
            std::lock_guard lock(m_);
            paths_.push_back(context->method());
        }
        return new Reactor(context->method());
    }

    std::mutex m_;
    std::vector<std::string> paths_;
};

// The generated service, answering CfsRead with the file's text and metadata in headers and trailers.
class TypedService final : public ::protocol::CodeKG::CallbackService {
    grpc::ServerUnaryReactor* CfsRead(grpc::CallbackServerContext* context, const ::protocol::CfsReadRequest* request,
                                      ::protocol::CfsReadResponse* response) override {
        context->AddInitialMetadata("x-head", "h");
        context->AddTrailingMetadata("x-trail", "t");
        response->set_content("text of " + request->uri() + " for " + request->user_id());
        response->set_code(0);
        auto* reactor = context->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }
};

struct LocalServer {
    explicit LocalServer(grpc::Service* typed, grpc::CallbackGenericService* generic) {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        if (typed) builder.RegisterService(typed);
        if (generic) builder.RegisterCallbackGenericService(generic);
        server = builder.BuildAndStart();
    }
    ~LocalServer() { server->Shutdown(); }
    std::string target() const { return "127.0.0.1:" + std::to_string(port); }

    int port = 0;
    std::unique_ptr<grpc::Server> server;
};

class CodeKgClientTest : public ::testing::Test {
protected:
    ~CodeKgClientTest() override {
        guard_.reset();
        thread_.join();
    }

    template <class T>
    T run(asio::awaitable<T> call) {
        return asio::co_spawn(io_, std::move(call), asio::use_future).get();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
    std::thread thread_{[this] { io_.run(); }};
};

// Calls every method once, in the order of the service definition.
asio::awaitable<void> call_every_method(const CodeKgClient& client, std::vector<int>& codes) {
#define CORVO_CKG_CALL(member, method, Req, Resp)           \
    {                                                     \
        auto r = co_await client.member(::protocol::Req{}); \
        codes.push_back(r ? 0 : r.error().code);          \
    }
    CORVO_CKG_METHODS(CORVO_CKG_CALL)
#undef CORVO_CKG_CALL
}

TEST_F(CodeKgClientTest, EveryMethodTravelsUnderItsServicePath) {
    ScriptedService service;
    LocalServer server(nullptr, &service);
    CodeKgClient client(server.target());
    std::vector<int> codes;
    run(call_every_method(client, codes));

    auto* definition = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("protocol.CodeKG");
    ASSERT_NE(definition, nullptr);
    ASSERT_EQ(definition->method_count(), 31);
    std::vector<std::string> expected;
    for (int i = 0; i < definition->method_count(); ++i) expected.push_back("/protocol.CodeKG/" + definition->method(i)->name());
    EXPECT_EQ(service.paths(), expected);
    EXPECT_EQ(expected[24], "/protocol.CodeKG/IsCKGEnabledForNonWorkspaceScenario");
    EXPECT_EQ(codes.size(), 31u);
}

TEST_F(CodeKgClientTest, ATypedReplyCarriesItsMessageAndMergedMetadata) {
    TypedService service;
    LocalServer server(&service, nullptr);
    CodeKgClient client(server.target());
    ::protocol::CfsReadRequest request;
    request.set_uri("file:///a.txt");
    request.set_user_id("u1");
    auto r = run(client.cfs_read(request));
    ASSERT_TRUE(r) << r.error().code << " " << r.error().message;
    EXPECT_EQ(r->message.content(), "text of file:///a.txt for u1");
    EXPECT_EQ(r->metadata.count("x-head"), 1u);
    EXPECT_EQ(r->metadata.count("x-trail"), 1u);

    // A method the typed server leaves unimplemented answers with the server's status.
    auto missing = run(client.cfs_resolve(::protocol::CfsResolveRequest{}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, grpc_unimplemented);
}

TEST_F(CodeKgClientTest, StatusesOfAMisbehavingServer) {
    ScriptedService service;
    LocalServer server(nullptr, &service);
    CodeKgClient client(server.target());

    auto unavailable = run(client.cfs_list_dir(::protocol::CfsListDirRequest{}));
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().code, 14);
    EXPECT_EQ(unavailable.error().message, "knowledge graph is starting");

    auto none = run(client.cfs_resolve(::protocol::CfsResolveRequest{}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, grpc_internal);
    EXPECT_EQ(none.error().message, "Missing response message.");

    auto twice = run(client.cfs_read(::protocol::CfsReadRequest{}));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().code, grpc_internal);
    EXPECT_EQ(twice.error().message, "Unexpected data from stream.");

    auto once = run(client.ping(::protocol::PingRequest{}));
    EXPECT_TRUE(once);
}

TEST_F(CodeKgClientTest, GivingUpEndsTheCallsOfAMuteServiceAndRefusesLaterOnes) {
    test::MuteCkgServer server;
    CodeKgClient client(server.target());
    auto waiting = asio::co_spawn(io_, client.init(::protocol::InitRequest{}), asio::use_future);
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    client.give_up();
    auto ended = waiting.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, 1);
    auto later = run(client.ping(::protocol::PingRequest{}));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().code, 1);
    EXPECT_EQ(later.error().message, "Transport given up.");
}

// The caller's cancellation ends a mute service's call with the cancelled status.
TEST_F(CodeKgClientTest, TheCallersCancellationEndsItsCall) {
    test::MuteCkgServer server;
    CodeKgClient client(server.target());
    asio::cancellation_signal signal;
    auto waiting = asio::co_spawn(io_, client.ping(::protocol::PingRequest{}),
                                  asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    asio::post(io_, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    auto ended = waiting.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, 1);
}

// A call's limit: a mute service's call is cancelled when it passes, a limit of zero sends nothing,
// and a reply in time is the reply.
TEST_F(CodeKgClientTest, ACallsLimitEndsItWithTheDeadlinesStatus) {
    test::MuteCkgServer mute;
    CodeKgClient silent(mute.target());
    // The call of zero goes first: had it been sent, the server would have seen it by the end of the other.
    for (auto limit : {std::chrono::milliseconds(0), std::chrono::milliseconds(1000)}) {
        auto late = run(silent.ping(::protocol::PingRequest{}, limit));
        ASSERT_FALSE(late) << limit.count();
        EXPECT_EQ(late.error().code, deadline_exceeded_status().code) << limit.count();
        EXPECT_EQ(late.error().message, "Deadline Exceeded") << limit.count();
    }
    EXPECT_EQ(mute.paths(), (std::vector<std::string>{"/protocol.CodeKG/Ping"}));

    ScriptedService service;
    LocalServer server(nullptr, &service);
    CodeKgClient client(server.target());
    auto answered = run(client.ping(::protocol::PingRequest{}, std::chrono::milliseconds(60000)));
    EXPECT_TRUE(answered) << answered.error().message;
}

TEST_F(CodeKgClientTest, NoServerIsUnavailable) {
    test::RefusingPort nobody;
    CodeKgClient client(nobody.target());
    auto r = run(client.ping(::protocol::PingRequest{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 14);
}

// Each client is the process's only channel, dropped as soon as its call has failed: the last
// reference must not go on gRPC's own callback thread, which would then shut itself down and crash.
TEST_F(CodeKgClientTest, ClientsDroppedRightAfterAFailedCallLeaveTheProcessStanding) {
    test::RefusingPort nobody;
    const std::string target = nobody.target();
    for (int i = 0; i < 1000; ++i) {
        auto code = run([](std::string target) -> asio::awaitable<int> {
            auto client = std::make_shared<const CodeKgClient>(target);
            auto r = co_await client->ping(::protocol::PingRequest{});
            co_return r ? 0 : r.error().code;
        }(target));
        ASSERT_EQ(code, 14) << "attempt " << i;
    }
}

// A transport whose reply comes, on a thread of its own, before its start has returned (as gRPC's
// may): the caller goes on only once the start has returned, so it never ends the client under a
// start still running.
namespace early_reply {
std::atomic<bool> start_returned{false};
void* open(const char*) { return &start_returned; }
void close(void*) {}
void* start(void*, const char*, const char*, size_t, CorvoCkgDone done, void* user) {
    std::thread([done, user] {
        const CorvoCkgReply reply{0, "", 0, 1, "", 0, nullptr, 0};
        done(user, &reply);
    }).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    start_returned = true;
    return &start_returned;
}
void cancel(void*) {}
void release(void*) {}
}  // namespace early_reply

TEST(CodeKgClientReply, AReplyBeforeTheStartReturnsReachesTheCallerAfterIt) {
    const CorvoCkgTransport transport{early_reply::open, early_reply::close, early_reply::start,
                                      early_reply::cancel, early_reply::release};
    for (int i = 0; i < 3; ++i) {
        early_reply::start_returned = false;
        auto client = std::make_shared<CodeKgClient>("fake", transport);
        // On the runtime's workers: a reply posted there could resume the caller on another one.
        auto after_start = asio::co_spawn(base::task_runtime().executor(),
                                          [client]() -> asio::awaitable<bool> {
                                              auto r = co_await client->ping(::protocol::PingRequest{});
                                              co_return r && early_reply::start_returned.load();
                                          }(),
                                          asio::use_future)
                               .get();
        EXPECT_TRUE(after_start) << "round " << i;
    }
}

}  // namespace
}  // namespace corvo::ckg
