// The router's boot-configuration wait, seen from the IDE through corvo-host.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace corvo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// An empty user id writes a record of nobody signed in.
void write_boot(const std::filesystem::path& file, const std::string& user_id) {
    // The domains that are filled in point at the loopback address and the token's expiry lies far
    // ahead, so the user id is the part that varies between tests.
    json::object record{
        {"agent", {{"domain", "http://127.0.0.1"}, {"appId", "corvo-host"},
                   {"misc", {{"ideCn", ""}, {"ideUs", ""}, {"wendrix", ""}, {"iac", ""}}}}},
        {"ckg", {{"domain", "http://127.0.0.1"}}},
        {"quenby", {{"appId", 0}, {"appKey", ""}, {"channelDomain", ""}, {"vantorDomain", ""},
                    {"supportChangeAppId", false}, {"engine", ""}}},
        {"drelm", {{"domain", ""}, {"bid", ""}, {"aid", 0}, {"token", ""}, {"supportChangeInstance", false},
                   {"engine", ""}}},
        {"ws", {{"domain", "ws://127.0.0.1"}}},
        {"userInfo", {{"token", "boot-token"}, {"refreshToken", ""}, {"expiredAt", "2099-12-31T23:59:59Z"},
                      {"userId", user_id}, {"tokenReleaseAt", ""}}},
    };
    // The whole userInfo object is dropped, which differs from a record with an empty userId.
    if (user_id.empty()) record.erase("userInfo");
    // The record is written to a neighbouring file and renamed over the real one, so a host
    // watching it never reads half a record. The stream is a temporary, closed at the end of its
    // statement and so before the rename.
    auto tmp = file;
    tmp += ".tmp";
    std::ofstream(tmp) << json::serialize(record);
    std::filesystem::rename(tmp, file);
}

// Owns the folder, the boot record and the host process. The record is written before the process
// starts, and a test may replace it later through file().
class BootHost {
public:
    explicit BootHost(const std::string& user_id) : file_(dir_.path() / "boot.json") {
        write_boot(file_, user_id);
        child_ = std::make_unique<test::ChildProcess>(test::SpawnOptions{
            .program = CORVO_HOST_PATH,
            .args = {"--lib", CORVO_LIB_PATH, "--data-dir", (dir_.path() / "data").string(), "--boot-config",
                     file_.string()},
            .unset_env = {"VEMO_CONFIG_CHANNEL", "CORVO_WS_TOKEN", "HOST0", "PORT0"},
        });
    }
    const std::filesystem::path& file() const { return file_; }
    test::ChildProcess& child() { return *child_; }

    // The method doesn't exist, so a request that gets past the boot wait is answered without any
    // handler's work, and the time measured is that of the wait. The user id set here is what is
    // held against the boot record.
    void send(int id, const std::string& user_id) {
        auto envelope = request_envelope("privacy_mode", "no_such_method");
        envelope["user_info"].as_object()["user_id"] = user_id;
        json::object packet{{"packet_type", "request"}, {"channel_id", "c" + std::to_string(id)}, {"params", envelope}};
        json::object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", "request"}, {"params", json::array{packet}}};
        ASSERT_TRUE(child_->write_line(json::serialize(message)));
    }

    // The reply inside the response to call `id`.
    std::string reply(int id) {
        // Other lines, such as notifications or responses to other ids, are skipped. A response
        // carrying an error instead of a result is skipped too and ends in the timeout text.
        auto line = child_->read_line_until(
            [&](const std::string& text) {
                auto v = parse(text);
                const auto* o = v.if_object();
                return o && o->contains("id") && o->at("id") == id && o->contains("result");
            },
            io_timeout);
        if (!line) return "no response; stderr:\n" + child_->stderr_text();
        return json::serialize(parse(*line).at("result").at("params"));
    }

private:
    // Order matters: file_ is built from dir_, and child_, declared last, is destroyed first,
    // while the folder it uses still exists.
    TempDir dir_;
    std::filesystem::path file_;
    std::unique_ptr<test::ChildProcess> child_;
};

constexpr const char* unknown_method =
    R"({"message":"unknown method no_such_method","code":1010003,"data":null})";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Bounds wide enough for a busy machine: "at once" stays well below the 3 s boot wait it is told
// apart from, and a held request is allowed several seconds beyond it.
constexpr double at_once = 1.5;
constexpr double held_at_most = 8.0;

TEST(RouterE2E, BootWaitHoldsAMismatchedUserForAboutThreeSeconds) {
    BootHost host("u-boot");
    // the first request may meet the library before the boot record: it is answered once the record is there
    host.send(1, "u-boot");
    ASSERT_EQ(host.reply(1), unknown_method);

    auto t0 = Clock::now();
    host.send(2, "u-boot");
    EXPECT_EQ(host.reply(2), unknown_method);
    EXPECT_LT(seconds_since(t0), at_once);

    // Nobody changes the record here, so the mismatched request is held for the full wait and then
    // still answered. The lower bound of 2.9 leaves a tenth of a second for timer differences.
    auto t1 = Clock::now();
    host.send(3, "someone-else");
    EXPECT_EQ(host.reply(3), unknown_method);
    double waited = seconds_since(t1);
    EXPECT_GE(waited, 2.9);
    EXPECT_LT(waited, held_at_most);
}

TEST(RouterE2E, NobodySignedInAndNoUserIdIsAnsweredAtOnce) {
    BootHost host("");
    host.send(1, "");
    ASSERT_EQ(host.reply(1), unknown_method);
    // The first reply may include start-up time, so only these later requests are timed.
    for (int id = 2; id <= 4; ++id) {
        auto t0 = Clock::now();
        host.send(id, "");
        EXPECT_EQ(host.reply(id), unknown_method);
        EXPECT_LT(seconds_since(t0), at_once);
    }
}

TEST(RouterE2E, ChangedBootConfigurationReleasesAWaitingRequest) {
    BootHost host("u-boot");
    host.send(1, "u-boot");
    ASSERT_EQ(host.reply(1), unknown_method);

    host.send(2, "u-new");
    // The log line shows that the request is already waiting for u-new. Writing the record earlier
    // could let the request find a matching user on arrival, and nothing would be released.
    ASSERT_TRUE(host.child().wait_for_stderr("desired_user_id=u-new", io_timeout)) << host.child().stderr_text();
    // Taken before the write, so the limit also covers the time the host needs to notice the new
    // file.
    auto written = Clock::now();
    write_boot(host.file(), "u-new");
    EXPECT_EQ(host.reply(2), unknown_method);
    EXPECT_LT(seconds_since(written), at_once);
}

}  // namespace
}  // namespace corvo::e2e
