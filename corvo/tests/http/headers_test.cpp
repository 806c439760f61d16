#include "infrastructure/http/headers.hpp"
#include "infrastructure/http/sse.hpp"
#include "infrastructure/http/url.hpp"

#include "corvo/base/trace.hpp"

#include "support.hpp"
#include "../support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace std::string_literals;

using namespace corvo::http;
using corvo::http_test::LogCapture;
using corvo::http_test::run;

namespace {

using corvo::test_support::ScopedEnv;

std::vector<std::string> names(const HeaderMap& h) {
    std::vector<std::string> out;
    for (const auto& [n, v] : h) out.push_back(n);
    return out;
}

LlmApiPaths paths() {
    LlmApiPaths p;
    p.app_id = "app-1";
    p.base_url = "https://primary.example/";
    p.dcdn_base_url = "https://dcdn.example";
    return p;
}

}  // namespace

TEST(CommonHeaders, FullContextGivesEveryHeaderInOrder) {
    ScopedEnv version("KESTO_APP_VERSION", "1.2.3");
    ScopedEnv quality("KESTO_QUALITY", std::nullopt);
    ClientContext c;
    c.app_version = "9.9";
    c.version_code = 7;
    c.plugin_channel = "stable";
    c.ruvo_env_name = "boe";
    c.evaluation_traffic = true;
    c.common_params = boost::json::object{{"cpu", "arm64"}, {"device_id", "from-params"}, {"os_name", "darwin"},
                                          {"os_version", 14}, {"device_model", nullptr}};
    c.device_id = "dev-7";
    c.git_repos = std::vector<std::string>{"https://user:secret@git.example/a.git", "git@host.example:org/b.git"};
    c.user_info.token = "tok";
    HTTPClient client(c, paths());
    HeaderMap preset;
    preset.insert("x-app-id", "preset-loses");
    preset.insert("X-Keep", "kept");
    client.preset_headers = preset;

    HeaderMap h = build_common_headers(client);
    EXPECT_EQ(names(h), (std::vector<std::string>{"x-app-id", "X-Keep", "X-App-Version", "X-Ide-Version-Code",
                                                  "X-App-Version-Code", "X-Plugin-Channel", "X-Qz-Env", "X-Use-Ruvo",
                                                  "X-Device-Brand", "X-Device-Cpu", "X-Device-Id", "X-Os-Version",
                                                  "X-Device-Type", "x-ide-version", "x-ide-version-type",
                                                  "request-traffic-type", "x-custom-repo-urls", "x-ide-token"}));
    EXPECT_EQ(h.get("X-APP-ID"), "app-1");
    EXPECT_EQ(h.get("X-App-Version"), "9.9");
    EXPECT_EQ(h.get("X-Ide-Version-Code"), "7");
    EXPECT_EQ(h.get("X-App-Version-Code"), "7");
    EXPECT_EQ(h.get("X-Use-Ruvo"), "1");
    EXPECT_EQ(h.get("X-Device-Brand"), "null");
    EXPECT_EQ(h.get("X-Device-Id"), "dev-7");
    EXPECT_EQ(h.get("X-Os-Version"), "14");
    EXPECT_EQ(h.get("x-ide-version"), "1.2.3");
    EXPECT_EQ(h.get("x-ide-version-type"), "");
    EXPECT_EQ(h.get("request-traffic-type"), "eval");
    // Credentials in remote URLs never leave.
    EXPECT_EQ(h.get("x-custom-repo-urls"), "https://git.example/a.git,host.example:org/b.git");
    EXPECT_EQ(h.get("x-ide-token"), "tok");
    EXPECT_FALSE(h.contains("Authorization"));
}

TEST(CommonHeaders, DefaultsAndLeftOutHeaders) {
    ScopedEnv version("KESTO_APP_VERSION", "bad\nvalue");
    ClientContext c;
    c.ruvo_env_name = "";
    c.plugin_channel = "";
    c.git_repos = std::vector<std::string>{};
    c.device_id = "only-device";
    c.common_params = boost::json::object{};
    c.user_info.token = "tok";
    c.user_info.jwt_token_type = "Bearer";
    HeaderMap h = build_common_headers(HTTPClient(c, paths()));
    EXPECT_EQ(h.get("X-App-Version"), "default");
    EXPECT_EQ(h.get("X-Ide-Version-Code"), "20260401");
    EXPECT_EQ(h.get("X-App-Version-Code"), "20260401");
    EXPECT_EQ(h.get("request-traffic-type"), "prod");
    EXPECT_EQ(h.get("Authorization"), "Bearer tok");
    EXPECT_EQ(h.get("X-Device-Id"), "only-device");
    for (const char* absent : {"X-Qz-Env", "X-Use-Ruvo", "X-Plugin-Channel", "x-custom-repo-urls", "x-ide-version",
                               "X-Custom-Trace-Id", "x-ide-token", "X-Device-Cpu", "X-Machine-Id"})
        EXPECT_FALSE(h.contains(absent)) << absent;
}

TEST(CommonHeaders, TraceIdOfTheCurrentSpan) {
    corvo::base::Span span("test");
    corvo::base::Span::Enter enter(span);
    HeaderMap h = build_common_headers(HTTPClient(ClientContext{}, paths()));
    EXPECT_EQ(h.get("X-Custom-Trace-Id"), span.trace_id());
    EXPECT_EQ(span.trace_id().size(), 32u);
}

TEST(CommonHeaders, InvalidValuesAreLoggedWithoutTheCredential) {
    ClientContext c;
    c.app_version = "v\r\n1";
    c.user_info.token = "secret\ntoken";
    LogCapture log;
    HeaderMap h = build_common_headers(HTTPClient(c, paths()));
    EXPECT_EQ(h.get("X-App-Version"), "");
    EXPECT_EQ(h.get("x-ide-token"), "");
    std::string text = log.text();
    EXPECT_NE(text.find("[HTTPClient] get_header_value_from_str error: InvalidHeaderValue, str: v\r\n1"),
              std::string::npos);
    EXPECT_NE(text.find("[HTTPClient] add_header {"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("x-ide-token"), std::string::npos);

    // The strict builder fails instead.
    EXPECT_EQ(build_common_headers_from_context(c, paths()).error().message, "InvalidHeaderValue");
    c.app_version.reset();
    EXPECT_EQ(build_common_headers_from_context(c, paths()).error().message, "InvalidHeaderValue");
    c.user_info.token = "good";
    auto strict = build_common_headers_from_context(c, paths());
    ASSERT_TRUE(strict);
    EXPECT_EQ(strict->get("x-ide-token"), "good");
    LlmApiPaths bad_name = paths();
    bad_name.token_header_name = "bad name";
    EXPECT_EQ(build_common_headers_from_context(c, bad_name).error().message, "InvalidHeaderName");
}

TEST(CommonHeaders, RemoteUrlCredentialsAreStripped) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://u:p@git.example/a.git", "https://git.example/a.git"},
        {"https://token@git.example:8443/a.git?x=y@z", "https://git.example:8443/a.git?x=y@z"},
        {"ssh://git@host/a.git", "ssh://host/a.git"},
        {"git@host.example:org/b.git", "host.example:org/b.git"},
        {"https://git.example/a@b.git", "https://git.example/a@b.git"},
        {"/local/path@x", "/local/path@x"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_url_credentials(in), out) << in;
}

TEST(RequestUrl, JoinsWithExactlyOneSlash) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"https://b.example//", "/api/ide/v1/chat", "https://b.example/api/ide/v1/chat"},
        {"https://b.example", "api/ide/v1/chat", "https://b.example/api/ide/v1/chat"},
        {"https://b.example/", "//api/agent/v3/workflow/start", "https://b.example/api/agent/v3/workflow/start"},
        {"https://b.example", "", "https://b.example/"},
    };
    for (const auto& [base, path, url] : cases) EXPECT_EQ(join_url(base, path), url) << base << " " << path;
}

namespace {

class FailingSettings final : public HttpSettings {
public:
    boost::asio::awaitable<std::expected<bool, std::string>> remote_dcdn_domain(ClientContext,
                                                                               std::chrono::milliseconds) override {
        co_return std::unexpected(std::string("rpc failed: timeout"));
    }
    boost::asio::awaitable<std::expected<HTTPTimeoutConfig, std::string>> timeout_config(ClientContext) override {
        co_return std::unexpected(std::string("rpc failed: timeout"));
    }
};

}  // namespace

TEST(RequestUrl, BaseChoiceFollowsTheGateAndTheBackupSwitch) {
    struct Case {
        std::shared_ptr<HttpSettings> settings;
        bool backup;
        std::string base;
    };
    const Case cases[] = {
        {fixed_http_settings(false), false, "https://primary.example/"},
        {fixed_http_settings(false), true, "https://dcdn.example"},
        {fixed_http_settings(true), false, "https://dcdn.example"},
        {fixed_http_settings(true), true, "https://primary.example/"},
        {std::make_shared<FailingSettings>(), false, "https://dcdn.example"},
        {std::make_shared<FailingSettings>(), true, "https://primary.example/"},
    };
    for (const auto& c : cases) {
        HTTPClient client(ClientContext{}, paths(), c.settings);
        EXPECT_EQ(run(choose_base_url(client, c.backup)), c.base) << c.backup;
    }
    LogCapture log;
    HTTPClient failing(ClientContext{}, paths(), std::make_shared<FailingSettings>());
    EXPECT_EQ(run(build_request_url(failing, "/api/x", false)), "https://dcdn.example/api/x");
    std::string text = log.text();
    EXPECT_NE(text.find("[HTTPClient] get_ide_dynamic_config error: rpc failed: timeout"), std::string::npos);
    EXPECT_NE(text.find("[HTTPClient] request url https://dcdn.example/api/x"), std::string::npos);
    // The time-outs fall back to the fixed record.
    EXPECT_EQ(run(get_timeout_config(failing)), HTTPTimeoutConfig{});
    EXPECT_NE(log.text().find("[HTTPClient] get_timeout_config error: rpc failed: timeout"), std::string::npos);

    LlmApiPaths same = paths();
    same.dcdn_base_url = same.base_url;
    HTTPClient one_host(ClientContext{}, same);
    EXPECT_EQ(run(choose_base_url(one_host, true)), same.base_url);
}

namespace {

std::vector<SseEvent> split(std::string_view bytes, std::size_t piece) {
    SseParser parser;
    std::vector<SseEvent> out;
    for (std::size_t i = 0; i < bytes.size(); i += piece) {
        parser.feed(bytes.substr(i, piece));
        for (SseEvent e; parser.next(e);) out.push_back(e);
    }
    return out;
}

// The same, each piece split one event at a time.
std::vector<SseEvent> split_event_by_event(std::string_view bytes, std::size_t piece) {
    SseParser parser;
    std::vector<SseEvent> out;
    for (std::size_t i = 0; i < bytes.size(); i += piece) {
        std::string_view rest = bytes.substr(i, piece);
        while (!rest.empty()) {
            rest.remove_prefix(parser.feed_some(rest));
            SseEvent e;
            if (parser.next(e)) out.push_back(e);
            EXPECT_FALSE(parser.has_event()) << "one event at a time";
        }
    }
    return out;
}

SseEvent ev(std::string name, std::string data, std::string id = "", std::optional<int> retry = std::nullopt) {
    SseEvent e{std::move(name), std::move(data), std::move(id), std::nullopt};
    if (retry) e.retry = std::chrono::milliseconds(*retry);
    return e;
}

}  // namespace

TEST(SseParser, SplitsEventsWhateverTheChunking) {
    struct Case {
        std::string bytes;
        std::vector<SseEvent> events;
    };
    const Case cases[] = {
        {"event: a\ndata: 1\n\n", {ev("a", "1")}},
        {"event: a\r\ndata: 1\r\n\r\nevent: b\rdata: 2\r\r", {ev("a", "1"), ev("b", "2")}},
        {"data: x\ndata:y\ndata\n\n", {ev("", "x\ny\n")}},
        {": comment\nid: 42\nevent: e\nretry: 3000\ndata:  two spaces\n\n", {ev("e", " two spaces", "42", 3000)}},
        {"\xEF\xBB\xBF" "data: bom\n\n", {ev("", "bom")}},
        {"id: a\0b\ndata: x\n\n"s, {ev("", "x")}},
        {"retry: 1x\nunknown: y\ndata: z\n\n", {ev("", "z")}},
        {"\n\n\nevent: only\n\n", {ev("only", "")}},
        // No blank line at the end: the last event is not complete.
        {"data: 1\n\ndata: 2\n", {ev("", "1")}},
        {"data: {\"a\":\"\xE4\xB8\xAD\"}\n\n", {ev("", "{\"a\":\"\xE4\xB8\xAD\"}")}},
        // A reader keeps one event from call to call: nothing of an event leaks into the next.
        {"event: a-longer-event-name\nid: 12345678901234567\nretry: 5\ndata: sixteen-or-more-bytes\n\ndata: y\n\nid: 12345678\nevent: 0123456789abcdef\n\nid: 2\n\n",
         {ev("a-longer-event-name", "sixteen-or-more-bytes", "12345678901234567", 5), ev("", "y"),
          ev("0123456789abcdef", "", "12345678"), ev("", "", "2")}},
        // Values past the small-string size, one field between two data lines.
        {"event: a-longer-event-name\ndata: sixteen-or-more-bytes\nid: 12345678901234567\ndata: x\n\n",
         {ev("a-longer-event-name", "sixteen-or-more-bytes\nx", "12345678901234567")}},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, c.bytes.size()}) {
            EXPECT_EQ(split(c.bytes, piece), c.events) << c.bytes << " in pieces of " << piece;
            EXPECT_EQ(split_event_by_event(c.bytes, piece), c.events) << c.bytes << " event by event, pieces of " << piece;
        }
    }
}

TEST(SseParser, FinishTakesWhatTheBodyEndedWith) {
    struct Case {
        std::string bytes;
        std::vector<SseEvent> events;
    };
    const Case cases[] = {
        {"data: 1\n\ndata: 2", {ev("", "1"), ev("", "2")}},
        {"data: 1\n\ndata: 2\n", {ev("", "1"), ev("", "2")}},
        {"data: 1\r", {ev("", "1")}},
        {": only a comment", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SseParser parser;
        parser.feed(c.bytes);
        parser.finish();
        std::vector<SseEvent> out;
        for (SseEvent e; parser.next(e);) out.push_back(e);
        EXPECT_EQ(out, c.events) << c.bytes;
        EXPECT_FALSE(parser.has_partial());
    }
}

// All complete events taken at once are those taken one by one, the slots of the batch are kept
// from call to call, and the budget then holds what it holds after taking them singly.
TEST(SseParser, TakesAllCompleteEventsAtOnce) {
    std::string body;
    for (int i = 0; i < 20; ++i) body += "id: " + std::to_string(i) + "\nevent: e\ndata: " + std::string(100 + i, 'd') + "\n\n";
    BodyBudget singly_budget, batch_budget;
    SseParser singly(1 << 20, singly_budget), batched(1 << 20, batch_budget);
    std::vector<SseEvent> expected, batch;
    for (int round = 0; round < 2; ++round) {
        singly.feed(body + "data: open");
        batched.feed(body + "data: open");
        expected.clear();
        for (SseEvent e; singly.next(e);) expected.push_back(e);
        ASSERT_EQ(batched.next_all(batch), 20u);
        EXPECT_EQ(batch, expected);
        EXPECT_EQ(batched.next_all(batch), 0u);
        EXPECT_EQ(batch.size(), 20u) << "the slots stay";
        EXPECT_EQ(batch_budget.held(), singly_budget.held());
        singly.feed("\n\n");
        batched.feed("\n\n");
        SseEvent last;
        ASSERT_TRUE(singly.next(last));
        ASSERT_EQ(batched.next_all(batch), 1u);
        EXPECT_EQ(batch[0], last);
    }
}

TEST(SseParser, RefusesLinesAndEventsPastItsBound) {
    struct Case {
        std::string bytes;
        std::vector<SseEvent> events;  // taken before or despite the refusal
        bool exceeded;
    };
    const std::string ten(10, 'x');
    const Case cases[] = {
        // A bound of 16: "data: " and ten bytes is a line of 16.
        {"data: " + ten + "\n\n", {ev("", ten)}, false},
        {"data: " + ten + "x\n\n", {}, true},
        {"data: 1\n\ndata: " + ten + "xx", {ev("", "1")}, true},  // a line still open
        {"data: 12345678\ndata: 1234567\n\n", {ev("", "12345678\n1234567")}, false},
        {"data: 12345678\ndata: 12345678\n\n", {}, true},  // the event's data joined
        {"data: " + ten + "xyz\n\ndata: 2\n\n", {}, true},  // nothing after the refusal
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{5}, c.bytes.size()}) {
            SseParser parser(16);
            std::vector<SseEvent> out;
            for (std::size_t i = 0; i < c.bytes.size(); i += piece) {
                parser.feed(std::string_view(c.bytes).substr(i, piece));
                for (SseEvent e; parser.next(e);) out.push_back(e);
            }
            parser.finish();
            for (SseEvent e; parser.next(e);) out.push_back(e);
            EXPECT_EQ(out, c.events) << c.bytes << " in pieces of " << piece;
            EXPECT_EQ(parser.exceeded(), c.exceeded) << c.bytes;
        }
    }
}

// The budget follows what the splitter holds as events are taken one by one, whether they were
// split by a feed or completed by finish(): all taken and nothing open, it holds no more than an
// empty line buffer.
TEST(SseParser, ItsBudgetShareFollowsTheEventsTaken) {
    const std::string data(300, 'd');
    std::string body;
    for (int i = 0; i < 20; ++i) body += "data: " + data + "\n\n";
    BodyBudget budget;
    {
        SseParser parser(1 << 20, budget);
        parser.feed(body + "data: last");
        std::size_t before = budget.held();
        EXPECT_GE(before, 20 * data.size());
        SseEvent e;
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(parser.next(e));
            EXPECT_LT(budget.held(), before) << "event " << i;
            before = budget.held();
        }
        EXPECT_FALSE(parser.next(e));
        EXPECT_GT(budget.held(), 0u) << "the open line";
        parser.finish();
        ASSERT_TRUE(parser.next(e));
        EXPECT_EQ(e.data, "last");
        const std::size_t settled = budget.held();
        EXPECT_LE(settled, 64u);
        parser.feed(body);
        while (parser.next(e)) {
        }
        EXPECT_EQ(budget.held(), settled);
    }
    EXPECT_EQ(budget.held(), 0u);
}
