// The background model information sync through corvo-host: a chat request starts it, a log-out
// pushed through the --boot-config file stops its fetches, and the first request after the log-in
// resumes it. The gateway is a scripted back end on 127.0.0.1.
#include "handler_calls.hpp"

#include "http/mock_backend.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>

namespace corvo::e2e {
namespace {

using http_test::MockBackend;
using http_test::RecordedRequest;
using http_test::Step;

constexpr std::size_t synced_functions = 14;
const std::string detail_target = "/api/ide/v1/get_detail_param";

Step sync_json_reply(std::string body, int status) {
    Step s;
    s.status = status;
    s.headers.emplace_back("Content-Type", "application/json");
    s.chunks.push_back({0ms, std::move(body)});
    return s;
}

// The catalogue fetches held open (never answered) or refused; everything else is not found.
struct Gateway {
    MockBackend backend;
    std::shared_ptr<std::atomic<bool>> hold = std::make_shared<std::atomic<bool>>(true);

    Gateway() {
        backend.route([hold = hold](const RecordedRequest& r) -> std::optional<Step> {
            if (r.target != detail_target) return sync_json_reply(R"({"code":404,"message":"not here"})", 404);
            if (!hold->load()) return sync_json_reply(R"({"code":5000,"message":"catalogue busy"})", 500);
            Step s;
            s.mode = Step::Mode::no_head;
            return s;
        });
    }

    static std::vector<RecordedRequest> fetches_of(std::vector<RecordedRequest> all) {
        std::erase_if(all, [](const RecordedRequest& r) { return r.target != detail_target; });
        return all;
    }
    std::vector<RecordedRequest> fetches() const { return fetches_of(backend.requests()); }
    // Waits until n catalogue fetches have come, or no request comes for a while; their count.
    std::size_t wait_for_fetches(std::size_t n) const {
        for (;;) {
            auto all = backend.requests();
            const auto total = all.size();
            const auto have = fetches_of(std::move(all)).size();
            if (have >= n || backend.wait_for_requests(total + 1) <= total) return have;
        }
    }
};

void write_record(const std::filesystem::path& path, const json::object& record) {
    // Written beside the file and renamed over it, so the host reads it whole.
    const auto part = path.string() + ".part";
    {
        std::ofstream out(part, std::ios::trunc);
        out << json::serialize(record);
    }
    std::filesystem::rename(part, path);
}

json::object chat_request(std::string token) {
    auto envelope = user_request("chat", "chat", json::parse(R"({"session_id":"s1","message_id":"u1","message_content":[],"scene_location":0,"workspace_folders":[],"agent_type":"chat"})"));
    envelope["user_info"].as_object()["token"] = std::move(token);
    return envelope;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(ModelSyncE2E, ALogOutStopsTheRunningSyncAndTheFirstRequestAfterLogInResumesIt) {
    Gateway gateway;
    const auto signed_in = boot_record_with_gateway(gateway.backend.url());
    IpcHost host(HostOptions{.env = {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}}, .boot_config = signed_in});

    // The first chat starts the sync: one catalogue fetch per function, all held open.
    (void)stream_of(host, 1, chat_request("before"));
    ASSERT_TRUE(host.child().wait_for_stderr("keep_syncing_model_info start", io_timeout)) << host.child().stderr_text();
    ASSERT_EQ(gateway.wait_for_fetches(synced_functions), synced_functions) << host.child().stderr_text();

    // Log-out: the running sync is cancelled, its connections closed.
    auto signed_out = signed_in;
    signed_out.erase("userInfo");
    write_record(host.boot_config_path(), signed_out);
    ASSERT_TRUE(host.child().wait_for_stderr("boot config indicates logged out, pause model syncing", io_timeout))
        << host.child().stderr_text();
    EXPECT_EQ(gateway.backend.wait_for_disconnects(synced_functions), synced_functions);

    // A request while nobody is signed in syncs nothing (it proceeds after the router's boot wait).
    gateway.hold->store(false);
    (void)stream_of(host, 2, chat_request("signed-out"));
    EXPECT_EQ(gateway.fetches().size(), synced_functions);

    // Log-in, then a request of the signed-in user: the sync runs again with that request's token.
    // The request goes once the library has the new record (a request waits for it only so long).
    const std::string changed = "zuka ipc source closed due boot config changed";
    const auto changes = count_of(host.child().stderr_text(), changed);
    write_record(host.boot_config_path(), signed_in);
    ASSERT_TRUE(host.child().wait_for_stderr(changed, io_timeout, changes + 1)) << host.child().stderr_text();
    (void)stream_of(host, 3, chat_request("after"));
    ASSERT_TRUE(host.child().wait_for_stderr("model syncing resumed after log-in", io_timeout)) << host.child().stderr_text();
    ASSERT_TRUE(host.child().wait_for_stderr("sync model info failed for SystemDiagnosis", io_timeout))
        << host.child().stderr_text();
    // A finished sync is not repeated by later requests.
    (void)stream_of(host, 4, chat_request("later"));
    EXPECT_EQ(host.finish(), 0);

    auto fetches = gateway.fetches();
    ASSERT_EQ(fetches.size(), 2 * synced_functions);
    for (std::size_t i = 0; i < fetches.size(); ++i)
        EXPECT_EQ(fetches[i].header("x-ide-token"), i < synced_functions ? "before" : "after") << i;
    const auto log = host.child().stderr_text();
    EXPECT_EQ(count_of(log, "Successfully synced model info for "), 0u);
    EXPECT_EQ(count_of(log, "sync model info failed for "), synced_functions);
    EXPECT_EQ(count_of(log, "model syncing resumed after log-in"), 1u);
}

}  // namespace
}  // namespace corvo::e2e
