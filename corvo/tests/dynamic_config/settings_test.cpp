// Settings read out of the dynamic configuration: the HTTP client's time-outs and DCDN gate, and
// the evaluation switch, each with its fallback when the document cannot be had.

#include "../telemetry_bridge/log_capture.hpp"
#include "domain/dynamic_config/dynamic_settings.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <sstream>

namespace asio = boost::asio;
using namespace corvo::dynamic_config;
using corvo::chat::AgentContext;
namespace http = corvo::http;

namespace {

template <class T>
T run(asio::io_context& io, asio::awaitable<T> work) {
    auto f = asio::co_spawn(io, std::move(work), asio::use_future);
    io.restart();
    io.run();
    return f.get();
}

struct Recorder {
    std::vector<std::uint64_t> timeouts;
    FetchResult answer = std::unexpected(FetchError::rpc("IDE Command timeout: Elapsed(())"));
};

asio::awaitable<FetchResult> answer_with(std::shared_ptr<Recorder> r, AgentContext, std::uint64_t timeout_ms) {
    r->timeouts.push_back(timeout_ms);
    co_return r->answer;
}

std::unique_ptr<DynamicConfigCache> cache_over(std::shared_ptr<Recorder> r) {
    DynamicConfigCache::Options o;
    o.fetch = [r](AgentContext c, std::uint64_t t) { return answer_with(r, std::move(c), t); };
    return std::make_unique<DynamicConfigCache>(std::move(o));
}

FetchResult decoded(const std::string& sections) {
    auto d = decode_dynamic_config(R"({"kestoApp":{"featureGates":{"enableRemoteDCDNDomain":true})" +
                                   (sections.empty() ? "" : "," + sections) + "}}");
    if (!d) throw std::runtime_error(d.error().message);
    return *d;
}

class SettingsLogCapture : public corvo::bridge_test::LogCapture {
public:
    SettingsLogCapture() : corvo::bridge_test::LogCapture("%l %v") {}
};

}  // namespace

TEST(HttpSettingsFromConfiguration, TimeoutsAreTheSectionOrTheWholeFallback) {
    http::HTTPTimeoutConfig three;
    three.http_response_header_timeout = 10;
    three.http_sse_stream_timeout = 20;
    three.http_upstream_call_timeout = 30;
    struct Case {
        std::string sections;
        http::HTTPTimeoutConfig expected;
    };
    const Case cases[] = {
        {"", http::HTTPTimeoutConfig{}},
        {R"("httpTimeoutConfig":null)", http::HTTPTimeoutConfig{}},
        {R"("httpTimeoutConfig":{"header":10,"sse":20,"upstream":30})", three},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        auto recorder = std::make_shared<Recorder>();
        recorder->answer = decoded(c.sections);
        auto cache = cache_over(recorder);
        http::HTTPClient client(http::ClientContext{}, {}, dynamic_http_settings(cache.get()));
        SettingsLogCapture log;
        EXPECT_EQ(run(io, http::get_timeout_config(client)), c.expected) << c.sections;
        EXPECT_EQ(recorder->timeouts, std::vector<std::uint64_t>{200}) << c.sections;
        EXPECT_EQ(log.text().find("get_timeout_config"), std::string::npos);  // a missing section costs no line
    }
    http::HTTPTimeoutConfig fallback;
    EXPECT_EQ(fallback.http_response_header_timeout, 60u);
    EXPECT_EQ(fallback.http_sse_stream_timeout, 25u);
    EXPECT_EQ(fallback.http_upstream_call_timeout, 1200u);
}

TEST(HttpSettingsFromConfiguration, UnreachableIdeGivesFallbacksAfterAWarning) {
    asio::io_context io;
    auto recorder = std::make_shared<Recorder>();
    auto cache = cache_over(recorder);
    http::ClientContext context;
    context.connect_session_id = "s";
    http::HTTPClient client(context, {}, dynamic_http_settings(cache.get()));
    SettingsLogCapture log;
    EXPECT_EQ(run(io, http::get_timeout_config(client)), http::HTTPTimeoutConfig{});
    EXPECT_NE(log.text().find("warning [HTTPClient] get_timeout_config error: rpc failed: IDE Command timeout: Elapsed(())"),
              std::string::npos)
        << log.text();
    EXPECT_FALSE(run(io, get_evaluation_config(*cache, AgentContext{})));
    EXPECT_NE(log.text().find("warning [HTTPClient] get_evaluation_config error: rpc failed: IDE Command timeout"),
              std::string::npos);
    // the gate read hands the caller's time-out to the IDE command
    auto gate = run(io, client.settings->remote_dcdn_domain(client.context, std::chrono::milliseconds(1000)));
    EXPECT_FALSE(gate);
    EXPECT_EQ(recorder->timeouts, (std::vector<std::uint64_t>{200, 60000, 1000}));
}

TEST(HttpSettingsFromConfiguration, GateAndEvaluationSwitchReadTheirSections) {
    struct Case {
        std::string sections;
        bool evaluation;
    };
    const Case cases[] = {
        {"", false},
        {R"("evaluationConfig":{})", false},
        {R"("evaluationConfig":{"enabled":null})", false},
        {R"("evaluationConfig":{"enabled":false})", false},
        {R"("evaluationConfig":{"enabled":true})", true},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        auto recorder = std::make_shared<Recorder>();
        recorder->answer = decoded(c.sections);
        auto cache = cache_over(recorder);
        EXPECT_EQ(run(io, get_evaluation_config(*cache, AgentContext{})), c.evaluation) << c.sections;
        auto settings = dynamic_http_settings(cache.get());
        auto gate = run(io, settings->remote_dcdn_domain(http::ClientContext{}, std::chrono::milliseconds(1000)));
        EXPECT_EQ(gate, (std::expected<bool, std::string>(true)));
    }
}

TEST(HttpSettingsFromConfiguration, ClientsWithoutTheirOwnSettingsUseTheInstalledOnes) {
    auto recorder = std::make_shared<Recorder>();
    recorder->answer = decoded(R"("httpTimeoutConfig":{"header":1,"sse":2,"upstream":3})");
    auto cache = cache_over(recorder);
    http::install_http_settings(dynamic_http_settings(cache.get()));
    http::HTTPClient client(http::ClientContext{});
    http::install_http_settings(nullptr);
    asio::io_context io;
    EXPECT_EQ(run(io, http::get_timeout_config(client)).http_upstream_call_timeout, 3u);
    http::HTTPClient plain(http::ClientContext{});
    EXPECT_EQ(run(io, http::get_timeout_config(plain)), http::HTTPTimeoutConfig{});
}
