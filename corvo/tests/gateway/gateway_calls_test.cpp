// The gateway adapter's small calls against the mock back end: paths, bodies in key order,
// headers, and what comes back; the gateway configuration; the hashed user id.

#include "../http/agent_server_client.hpp"
#include "../http/mock_backend.hpp"
#include "../http/support.hpp"

#include "ai_config/source.hpp"
#include "bootstrap/enricher_wiring.hpp"
#include "domain/adapter/gateway_calls.hpp"
#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/adapter/team_agent_gateway.hpp"
#include "domain/privacy_mode/privacy_mode_service_impl.hpp"
#include "infrastructure/http/gateway_config.hpp"
#include "infrastructure/http/json_fetch.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace corvo::adapter {
namespace {

namespace bj = boost::json;
using http_test::MockBackend;
using http_test::Step;
using namespace std::chrono_literals;

// The body goes out as a single chunk with no delay. Failure replies use the same helper with
// another status, so a 500 carrying the plain text "busy" still has the JSON content type.
Step json_reply(std::string body, int status = 200) {
    Step s;
    s.status = status;
    s.headers.emplace_back("Content-Type", "application/json");
    s.chunks.push_back({0ms, std::move(body)});
    return s;
}

// Just the user id is filled in. The wiki test depends on its value, because "u-1" has to come
// back as `user_id` in the body that was sent.
chat::AgentContext user_context() {
    chat::AgentContext c;
    c.user_info.user_id = "u-1";
    return c;
}

class GatewayCallsTest : public ::testing::Test {
protected:
    // Declared before `calls`, whose initializer needs the address of a running back end. Members
    // are built in order of declaration and destroyed in reverse, so the mock also outlives the
    // clients that point at it.
    MockBackend backend;
    GatewayCalls calls{http_test::gateway_clients(backend.url())};
    chat::AgentContext context = user_context();

    http_test::RecordedRequest only_request() {
        auto all = backend.requests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? http_test::RecordedRequest{} : all.back();
    }
};

// The boot configuration is shared by the whole process: `update_boot_config` changes what later
// calls of `llm_api_paths` and `current_gateway_config` see. The steps therefore build on each
// other: read, publish a change, read again, then do the same with an environment variable.
TEST(GatewayConfig, PathsAreRelativeAndDomainsComeFromTheBootConfiguration) {
    ai_config::BootConfig boot;
    boot.agent.domain = "https://agent.example";
    boot.agent.app_id = "app-7";
    boot.ws.domain = "wss://relay.example";
    boot.ckg.domain = "https://ckg.example";
    boot.drelm.aid = 4242;
    boot.drelm.domain = "https://drelm.example";
    // An explicit zero must come out as the text "0". A value of zero is not treated like a
    // missing section, which gives empty text, as with pylox below.
    boot.quenby.app_id = 0;
    ai_config::update_boot_config(boot);
    auto c = http::llm_api_paths();
    EXPECT_EQ(c.base_url, "https://agent.example");
    // One configured agent domain fills both base addresses.
    EXPECT_EQ(c.alt_base_url, "https://agent.example");
    EXPECT_EQ(c.app_id, "app-7");
    EXPECT_EQ(c.ws_domain, std::optional<std::string>("wss://relay.example"));
    EXPECT_EQ(c.ckg_domain_alt, "https://ckg.example");
    // The number becomes text on the way: 4242 in the boot configuration is "4242" in the gateway
    // configuration.
    EXPECT_EQ(c.drelm_aid, "4242");
    EXPECT_EQ(c.quenby_app_id, "0");
    EXPECT_EQ(c.pylox.app_id, "");  // no pylox section
    // Nothing above sets a region, a version code or a token header in `boot`, so these four
    // checks pin values that have to be right without the fields filled in here.
    EXPECT_EQ(c.region, "sg");
    EXPECT_EQ(c.ckg_region, "sg");
    EXPECT_EQ(c.version_code, 20260401u);
    EXPECT_EQ(c.token_header, "x-ide-token");

    std::set<std::string> distinct;
    for (const std::string* path : http::gateway_api_paths(c)) {
        EXPECT_FALSE(path->empty());
        // Paths carry no leading slash in the configuration. The slash appears once they are
        // joined to a base address, which is why the mock back end sees targets such as
        // "/api/ide/v1/check_content".
        EXPECT_NE(path->front(), '/') << *path;
        EXPECT_TRUE(path->starts_with("api/")) << *path;
        distinct.insert(*path);
    }
    // Two entries share the mode-info path family but not a text: every path is its own.
    EXPECT_EQ(distinct.size(), http::gateway_api_path_count);

    // Second round: the domains have to follow the new boot configuration, while a path such as
    // `detail_param_path` has to stay as it was.
    boot.agent.domain = "https://other.example";
    boot.pylox = ai_config::PyloxConfig{"p-app", "dns", "log", "gorv"};
    ai_config::update_boot_config(boot);
    auto changed = http::llm_api_paths();
    EXPECT_EQ(changed.base_url, "https://other.example");
    EXPECT_EQ(changed.pylox.gorv_host, "gorv");
    EXPECT_EQ(changed.detail_param_path, c.detail_param_path);
    EXPECT_EQ(http::client_api_paths(changed).dcdn_base_url, "https://other.example");

    // The record is made once per change of the boot configuration or the setting, and clients
    // read the current one.
    auto kept = http::current_gateway_config();
    // This compares the handles, not the contents: two calls with no change between them must
    // return the very same record. Keeping `kept` alive also makes the later inequality
    // meaningful, as the old record is still there to compare with.
    EXPECT_EQ(http::current_gateway_config(), kept);
    EXPECT_EQ(kept->client_paths.base_url, "https://other.example");
    ::setenv("CORVO_GATEWAY_SECOND_APP_ID", "second-9", 1);
    // Setting the variable is enough to get a new record, with no call of `update_boot_config`.
    // The environment therefore has to be looked at when the record is asked for.
    auto with_setting = http::current_gateway_config();
    EXPECT_NE(with_setting, kept);
    EXPECT_EQ(with_setting->config.second_app_id, "second-9");
    ::unsetenv("CORVO_GATEWAY_SECOND_APP_ID");
    // Removing the variable must be noticed too. Otherwise "second-9" would stay in the current
    // record and reach later tests in the same process.
    EXPECT_EQ(http::current_gateway_config()->config.second_app_id, "");
    boot.agent.domain = "https://third.example";
    ai_config::update_boot_config(boot);
    EXPECT_EQ(http::current_gateway_config()->client_paths.base_url, "https://third.example");
    // A client made after the change must already carry the new address, so it has to take its
    // paths from the current record and not from one kept since start-up.
    EXPECT_EQ(adapter::new_gateway_client(chat::AgentContext{}).api_paths.base_url, "https://third.example");
}

// Comparing with a fixed text of 64 hex digits, that is 32 bytes, pins the order of salt and id,
// the absence or presence of a separator and the letter case together. Changing one of them would
// give hashes that no longer match those made before.
TEST(HashUserId, SaltThenIdAsLowerHex) {
    ::setenv("CORVO_USER_ID_HASH_SALT", "pepper", 1);
    auto hashed = hash_user_id("user-42");
    ASSERT_TRUE(hashed);
    EXPECT_EQ(*hashed, "78126829e9d59f54da027fdc286e75a02736dd09d28b8c2a84190f0277705850");
    ::unsetenv("CORVO_USER_ID_HASH_SALT");
    // The same id gave a hash a moment ago. With the salt gone the result is empty, so a caller
    // must be ready for no value and does not get an unsalted hash.
    EXPECT_FALSE(hash_user_id("user-42").has_value());
}

// Table of calls: a row names the call, the target it must hit, the exact body and the reply to
// give. Bodies are compared as text, so the order of keys and the difference between a null member
// and an absent one both count.
TEST_F(GatewayCallsTest, EndpointCallsSendTheirBodiesToTheirPaths) {
    struct Case {
        std::string name;
        std::function<bool()> call;
        std::string path;
        std::string body;
        std::string reply = R"({"code":0,"pass":true,"agent_id":"a1"})";  // one that most reply records read
    };
    // The calls return different record types, so the result is reduced to whether there is one.
    // That lets the rows share one function type, and it still catches a reply that cannot be
    // read, since decoding errors leave no value.
    auto ok = [](auto awaitable) { return http_test::run(std::move(awaitable)).has_value(); };
    std::vector<Case> cases = {
        {"save_commercial_status",
         [&]() -> bool {
             // A default request still sends both members, as null. Compare the team agent
             // creation below, where unset members are left out of the body.
             return ok(calls.save_commercial_status(context, SaveCommercialStatusRequest{}));
         },
         "/api/v1/commercial/save_status", R"({"entitlement_id":null,"status_type":null})"},
        {"get_document_set_lists",
         [&]() -> bool {
             // The members are filled by position: page size 20 comes first, then page index 1.
             // Swapping the first two would still compile, and the expected body is what would
             // show it.
             return ok(calls.get_document_set_lists(context, DocumentSetListRequest{20, 1, "name", "asc"}));
         },
         "/api/v1/knowledgebase/teamDoc/getDocumentSetLists",
         R"({"page_size":20,"page_index":1,"order_by":"name","sort":"asc"})"},
        {"get_document_set_info",
         [&]() -> bool {
             return ok(calls.get_document_set_info(context, DocumentSetInfoRequest{"d1", 5, 0}));
         },
         "/api/v1/knowledgebase/teamDoc/getDocumentSetInfo", R"({"team_document_id":"d1","page_size":5,"page_index":0})",
         R"({"data":{"id":"d1","name":"n","description":"","mtime":1,"documents":{"items":[],"count":0}}})"},
        {"get_document_set_diff",
         [&]() -> bool {
             // 8589934592 is 2 to the power 33, too large for 32 bits. The body shows the same
             // digits, so the timestamp must stay a 64-bit number all the way to the JSON text.
             return ok(calls.get_document_set_diff(context, DocumentSetDiffRequest{8589934592}));
         },
         "/api/v1/knowledgebase/teamDoc/getDocumentSetDiff", R"({"timestamp":8589934592})", R"({"data":[]})"},
        {"get_document_info",
         [&]() -> bool {
             return ok(calls.get_document_info(context, DocumentInfoRequest{"d1", "doc"}));
         },
         "/api/v1/knowledgebase/teamDoc/getDocumentUrl", R"({"team_document_id":"d1","document_id":"doc"})",
         R"({"url":"https://doc"})"},
        {"team_agent_upsert_direct",
         [&]() -> bool {
             BackendTeamAgentCreateRequest r;
             r.name = "Reviewer";
             r.prompt = "review";
             // The empty second member must vanish from the body and not appear as null. The sub
             // agent is sent here as a single object, whereas the details reply further down holds
             // an array of them.
             r.sub_agent = BackendTeamAgentSubAgent{"helper", std::nullopt};
             return ok(calls.team_agent_upsert_direct(context, r));
         },
         "/api/ide/v1/agent/team_agent/create", R"({"name":"Reviewer","prompt":"review","sub_agent":{"unique_name":"helper"}})"},
        {"team_agent_remove",
         [&]() -> bool {
             return ok(calls.team_agent_remove(context, BackendTeamAgentRemoveRequest{"a1"}));
         },
         "/api/ide/v1/agent/team_agent/remove", R"({"agent_id":"a1"})"},
        {"check_image_content",
         [&]() -> bool { return ok(calls.check_image_content(context, "vessa://i")); },
         "/api/ide/v1/check_content", R"({"uri":"vessa://i"})"},
        {"operate_privacy_mode",
         [&]() -> bool {
             // The enum value travels as the word "close" under the key "switch". The query reply
             // uses the same words under another key, `privacy_status`.
             return ok(calls.operate_privacy_mode(context, OperatePrivacyModeRequest{PrivacyStatus::close}));
         },
         "/api/ide/v1/privacy/operation", R"({"switch":"close"})"},
        {"report_audit_log",
         [&]() -> bool {
             return ok(calls.report_audit_log(context, ReportAuditLogRequest{3, "x"}));
         },
         "/api/ide/v1/tenant/report_audit_log", R"({"audit_log_type":3,"content":"x"})"},
    };
    // The mock keeps the requests of earlier rows, so the expected total grows by one per row: the
    // third row must find three. A call that sent two requests, or none, stops the test here.
    std::size_t seen = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply is scripted before the call is made, because the request needs an answer
        // waiting.
        backend.script({json_reply(c.reply)});
        EXPECT_TRUE(c.call());
        auto requests = backend.requests();
        ASSERT_EQ(requests.size(), ++seen);
        EXPECT_EQ(requests.back().method, "POST");
        EXPECT_EQ(requests.back().target, c.path);
        EXPECT_EQ(requests.back().body, c.body);
    }
}

TEST_F(GatewayCallsTest, RepliesAreReadAsTheirRecords) {
    // The four replies are used up in this order by the four calls below. The first has an extra
    // member that the record does not know, and the call must succeed regardless.
    backend.script({json_reply(R"({"privacy_status":"open","extra":1})"), json_reply("{}"),
                    json_reply(R"({"code":7})"), json_reply(R"({"pass":false})")});
    auto on = http_test::run(calls.get_privacy_mode(context));
    ASSERT_TRUE(on);
    EXPECT_EQ(*on, PrivacyStatus::open);
    auto missing = http_test::run(calls.get_privacy_mode(context));
    ASSERT_FALSE(missing);
    // The HTTP status was 200, so this failure arises while reading the body "{}". It has its own
    // code, which lets a caller tell an unreadable reply from a refused request.
    EXPECT_EQ(missing.error().code, http::undecodable_reply_code);
    EXPECT_NE(missing.error().message.find("missing field `privacy_status`"), std::string::npos) << missing.error().message;
    auto audit = http_test::run(calls.report_audit_log(context, ReportAuditLogRequest{1, "c"}));
    ASSERT_TRUE(audit);
    // A code other than 0 inside the body is handed on as data: the call itself succeeds, and
    // judging the 7 is left to the caller. The absent message stays empty and is no error.
    EXPECT_EQ(audit->code, 7);
    EXPECT_EQ(audit->message, std::nullopt);
    auto check = http_test::run(calls.check_image_content(context, "u"));
    ASSERT_TRUE(check);
    // Two answers to keep apart: `check` is true because the call worked, while `pass` is false
    // because the reply says so. Testing just the first would let a rejected image through.
    EXPECT_FALSE(check->pass);
    // The query is a GET with an empty body, unlike the POST calls in the table above.
    EXPECT_EQ(backend.requests()[0].method, "GET");
    EXPECT_EQ(backend.requests()[0].target, "/api/ide/v1/privacy/query");
    EXPECT_EQ(backend.requests()[0].body, "");
}

TEST(GatewayImageCalls, GoToTheImageTokenHostWhenTheBootConfigurationNamesOne) {
    MockBackend backend;
    backend.script({json_reply(R"({"session_token":"st","current_time":"1","access_key_id":"ak","expired_time":"2",)"
                               R"("secret_access_key":"sk"})"),
                    json_reply(R"({"session_token":"st","current_time":"1","access_key_id":"ak","expired_time":"2"})")});
    // The clients point at an address where nothing answers. A successful call therefore proves
    // that the request went to the host from the boot configuration.
    GatewayCalls calls(http_test::gateway_clients(http_test::dead_url()));
    // Starts from the current configuration, so that the other sections keep their values while
    // this test adds its own.
    ai_config::BootConfig boot = ai_config::get_boot_config();
    boot.glimbo = ai_config::GlimboConfig{ai_config::GlimboItem{"", backend.url()}};
    ai_config::update_boot_config(boot);
    auto token = http_test::run(calls.get_resource_upload_token(user_context()));
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(token->upload_host, std::nullopt);
    // The quotes are part of the search, so it looks for the whole value and not for those two
    // letters inside some other word.
    EXPECT_EQ(json::debug_form(*token).find("\"sk\""), std::string::npos);  // credentials masked
    // The second reply differs from the first by one missing member. The secret is required, so
    // the call fails and the error names it.
    auto without_secret = http_test::run(calls.get_resource_upload_token(user_context()));
    ASSERT_FALSE(without_secret);
    EXPECT_NE(without_secret.error().message.find("secret_access_key"), std::string::npos);
    ASSERT_EQ(backend.requests().size(), 2u);
    EXPECT_EQ(backend.requests()[0].target, "/api/ide/v1/get_resource_upload_token");
    EXPECT_EQ(backend.requests()[0].body, "{}");
    // The section is taken out again because the configuration outlives the test: later image
    // calls would otherwise go to a mock back end that no longer exists.
    boot.glimbo.reset();
    ai_config::update_boot_config(boot);
}

TEST_F(GatewayCallsTest, PrivacyModeServiceReportsTheSwitch) {
    // Replies for a query, a change of the switch and a second query. The change succeeds although
    // its reply holds no known member, and the 500 must surface as a failure instead of some
    // default mode.
    backend.script({json_reply(R"({"privacy_status":"close"})"), json_reply(R"({"ignored":true})"),
                    json_reply("busy", 500)});
    privacy_mode::PrivacyModeServiceImpl service(calls);
    auto mode = http_test::run(service.get_privacy_mode(context));
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode, std::optional<privacy_mode::PrivacySwitch>(privacy_mode::PrivacySwitch::close));
    EXPECT_TRUE(http_test::run(service.operate_privacy_mode(context, privacy_mode::PrivacySwitch::open)));
    EXPECT_EQ(backend.requests()[1].body, R"({"switch":"open"})");
    EXPECT_FALSE(http_test::run(service.get_privacy_mode(context)));
}

// ---- team agents ----

std::string list_item(std::string id, std::optional<std::string> avatar) {
    bj::object o{{"agent_id", id},     {"name", "n-" + id},     {"version", 2},
                 {"agent_env", 1},     {"agent_state", 3},      {"created_by", "u9"},
                 {"last_updated_at", 1700000000123}};
    // Without an avatar the key is absent, not null, which is how agent "d" below arrives.
    if (avatar) o["avatar"] = *avatar;
    return json::to_text(o);
}

TEST_F(GatewayCallsTest, TeamAgentListTurnsObjectStorageAvatarsIntoUrls) {
    // Six agents cover the avatar cases: an address used twice (a, e), one in the other storage
    // form (b), a ready web address (c), no avatar (d), and one that the lookup reply does not
    // contain (f).
    backend.script({json_reply(R"({"agents":[)" + list_item("a", "vessa://x") + "," + list_item("b", "vessa-y") + "," +
                               list_item("c", "https://z/c.png") + "," + list_item("d", std::nullopt) + "," +
                               list_item("e", "vessa://x") + "," + list_item("f", "vessa://gone") +
                               R"(],"count":6,"code":0})"),
                    json_reply(R"({"url_map":{"vessa://x":"https://cdn/x","vessa-y":"https://cdn/y"}})")});
    GatewayTeamAgents agents(calls);
    auto list = http_test::run(agents.team_agent_list(context, TeamAgentListRequest{}));
    ASSERT_TRUE(list) << list.error().message;
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/ide/v1/agent/team_agent/list");
    // A default request asks for ten agents on page 0.
    EXPECT_EQ(requests[0].body, R"({"page_size":10,"page_index":0})");
    EXPECT_EQ(requests[1].target, "/api/ide/v1/get_resource_url");
    EXPECT_EQ(requests[1].body, R"({"uri_list":["vessa://x","vessa-y","vessa://x","vessa://gone"]})");
    ASSERT_EQ(list->agents.size(), 6u);
    EXPECT_EQ(list->count, 6);
    std::vector<std::optional<std::string>> urls;
    for (const auto& a : list->agents) {
        // The reply calls this `agent_state`, the result `agent_status`; the value 3 must cross
        // over unchanged.
        EXPECT_EQ(a.agent_status, std::optional<std::int32_t>(3));
        urls.push_back(a.avatar_url);
    }
    // By position: a and e share one result, b is converted, c passes through untouched, d has
    // nothing to convert. For f the storage address is dropped, since it would be no use as a URL.
    EXPECT_EQ(urls, (std::vector<std::optional<std::string>>{"https://cdn/x", "https://cdn/y", "https://z/c.png",
                                                             std::nullopt, "https://cdn/x", std::nullopt}));
    EXPECT_EQ(list->agents[0].last_updated_at, 1700000000123);
}

TEST_F(GatewayCallsTest, TeamAgentListPagesAndLookupFailures) {
    // The replies serve three list calls: the first uses two, the list and its failed lookup, and
    // the others one apiece.
    backend.script({json_reply(R"({"agents":[)" + list_item("a", "vessa://x") + R"(],"count":1,"code":3,"message":"m"})"),
                    json_reply("down", 500),
                    json_reply(R"({"agents":[)" + list_item("a", "https://u") + R"(],"count":1,"code":0})"),
                    json_reply(R"({"agents":[],"code":0})")});
    GatewayTeamAgents agents(calls);
    http_test::LogCapture logs;
    TeamAgentListRequest paged;
    paged.page_index = 4;
    paged.page_size = 25;
    paged.sort_by = "name";
    paged.search_key_word = "q";
    auto failed_lookup = http_test::run(agents.team_agent_list(context, paged));
    // The list survives both the code 3 in its own reply and the 500 of the lookup. Losing the
    // lookup costs the avatar URL and leaves a log line, nothing more.
    ASSERT_TRUE(failed_lookup);
    EXPECT_EQ(failed_lookup->agents[0].avatar_url, std::nullopt);
    EXPECT_NE(logs.text().find("[TeamAgent] Failed to convert avatar URIs: "), std::string::npos);
    // The body holds the two paging members alone, even though a sort key and a search word were
    // set on the request.
    EXPECT_EQ(backend.requests()[0].body, R"({"page_size":25,"page_index":4})");
    // No object-storage avatar: no lookup.
    auto plain = http_test::run(agents.team_agent_list(context, TeamAgentListRequest{}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->agents[0].avatar_url, std::optional<std::string>("https://u"));
    // Two requests from the first call and one from the second, which proves that no lookup was
    // sent.
    EXPECT_EQ(backend.requests().size(), 3u);
    // An empty list is acceptable, but `count` is required: it is not worked out from the number
    // of agents.
    auto missing_count = http_test::run(agents.team_agent_list(context, TeamAgentListRequest{}));
    ASSERT_FALSE(missing_count);
    EXPECT_NE(missing_count.error().message.find("missing field `count`"), std::string::npos);
}

TEST_F(GatewayCallsTest, TeamAgentDetailsLogsEachAvatar) {
    auto item = [](std::string id, std::optional<std::string> avatar) {
        bj::object o{{"agent_id", id},     {"name", "n"},        {"prompt", "p"},     {"tools", bj::array{"read"}},
                     {"mcps", "m"},        {"sub_agent", bj::array{bj::object{{"unique_name", "s"}}}},
                     {"version", 1},       {"agent_env", 0},     {"agent_state", 1},  {"created_by", "u"},
                     {"created_at", 5},    {"updated_at", 6}};
        if (avatar) o["avatar"] = *avatar;
        return json::to_text(o);
    };
    backend.script({json_reply(R"({"agents":[)" + item("a", "vessa://x") + "," + item("b", std::nullopt) +
                               R"(],"count":2,"code":0})"),
                    json_reply(R"({"url_map":{"vessa://x":"https://cdn/x"}})")});
    GatewayTeamAgents agents(calls);
    // The capture has to exist before the call, because the lines checked below are written while
    // it runs.
    http_test::LogCapture logs;
    auto details = http_test::run(agents.team_agent_details(context, TeamAgentDetailsRequest{{"a", "b"}}));
    ASSERT_TRUE(details) << details.error().message;
    EXPECT_EQ(backend.requests()[0].target, "/api/ide/v1/agent/team_agent/details");
    EXPECT_EQ(backend.requests()[0].body, R"({"agent_ids":["a","b"]})");
    ASSERT_EQ(details->agents.size(), 2u);
    EXPECT_EQ(details->agents[0].avatar_url, std::optional<std::string>("https://cdn/x"));
    EXPECT_EQ(details->agents[0].sub_agent.at(0).unique_name, "s");
    const std::string text = logs.text();
    // The log texts are pinned to the letter: a map prints as {"key": "value"}, an optional as
    // Some("...") or None.
    EXPECT_NE(text.find(R"([TeamAgent][Details] avatar_url_map: {"vessa://x": "https://cdn/x"})"), std::string::npos)
        << text;
    EXPECT_NE(text.find(R"([TeamAgent][Details] Backend avatar for a: Some("vessa://x"))"), std::string::npos) << text;
    EXPECT_NE(text.find("[TeamAgent][Details] Backend avatar for b: None"), std::string::npos);
    EXPECT_NE(text.find(R"([TeamAgent][Details] Converted avatar for a: "vessa://x" -> Some("https://cdn/x"))"),
              std::string::npos);
    // Agent b has no avatar, so its back-end value is logged as None and no conversion line
    // follows.
    EXPECT_EQ(text.find("Converted avatar for b"), std::string::npos);
}

// The enricher's wiki record of a workspace from the back end: the folder and the user go in the
// body, a found record gives its two members, a reply with a code other than 0 or without a record
// gives none, a failed call gives its text behind "Failed to fetch wiki repo info: ".
TEST_F(GatewayCallsTest, TheWikiRecordOfAWorkspaceComesFromTheBackEnd) {
    // The service gets its own clients, but they point at the fixture's mock, so its requests can
    // be read from `backend`.
    auto wiki = bootstrap::backend_wiki_service(http_test::gateway_clients(backend.url()));
    backend.script({json_reply(R"({"code":0,"repo_info":{"repo_id":"r-1","last_commit_id":"c0ffee","name":"w"}})"),
                    json_reply(R"({"code":5,"message":"no such repo","repo_info":{"repo_id":"r-2"}})"),
                    json_reply(R"({"code":0,"repo_info":null})"), json_reply("{}", 500)});
    bridge_test::LogCapture log;
    auto found = http_test::run(wiki->fetch_wiki_repo_info(context, "/w/repo"));
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->repo_id, std::optional<std::string>("r-1"));
    EXPECT_EQ((*found)->last_commit_id, std::optional<std::string>("c0ffee"));
    auto asked = backend.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].target, "/api/ide/v1/wiki/get_wiki_repo_info");
    EXPECT_EQ(asked[0].method, "POST");
    EXPECT_EQ(asked[0].body, R"({"workspace_path":"/w/repo","user_id":"u-1"})");

    // This reply has both code 5 and a record, and the code wins. The outer result is a success,
    // as the call worked; the inner optional is empty, as there is no usable record.
    auto refused = http_test::run(wiki->fetch_wiki_repo_info(context, "/w/repo"));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    EXPECT_TRUE(log.contains("[wiki] (wiki_repo_info) API returned error code: 5, message: no such repo")) << log.text();
    auto none = http_test::run(wiki->fetch_wiki_repo_info(context, "/w/repo"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    auto failed = http_test::run(wiki->fetch_wiki_repo_info(context, "/w/repo"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to fetch wiki repo info: ")) << failed.error();
    EXPECT_TRUE(log.contains("[wiki] (wiki_repo_info) Failed to fetch wiki repo info: ")) << log.text();
    // A folder that is not there is described from the disk alone.
    auto meta = wiki->collect_repo_meta("/w/repo");
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->at("is_git_repo"), false);
    // Null, not 0, keeps a count that could not be made apart from a repository with no tracked
    // files.
    EXPECT_TRUE(meta->at("tracked_file_count").is_null());
}

}  // namespace
}  // namespace corvo::adapter
