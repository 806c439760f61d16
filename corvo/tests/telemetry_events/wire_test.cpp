// The emitter's records on the wire: through the process-wide collectors to a local monitoring
// collector.

#include "http/mock_backend.hpp"
#include "telemetry_events/support.hpp"

#include "ai_config/source.hpp"
#include "infrastructure/telemetry/events/tool_events.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>

namespace corvo::telemetry_test {
namespace {

namespace bj = boost::json;
using namespace corvo::telemetry;
using http_test::MockBackend;

TEST(DrelmWire, EventsReachTheMonitoringCollectorInABatchWithSecretsMasked) {
    MockBackend collector;
    ai_config::BootConfig config;
    config.drelm.domain = collector.url();
    config.drelm.bid = "bid-7";
    // The boot config is process-wide and names the mock as the collector domain, so it has to be
    // in place before the first event is ended.
    ai_config::update_boot_config(config);
    set_privacy_mode_source(std::make_shared<FixedPrivacyMode>(PrivacyMode::off));

    DrelmEventContext ctx;
    ctx.user_info.user_id = "u-9";
    ctx.user_info.token = "user-secret-token";
    ctx.user_info.scope = "pellix";
    ctx.connect_session_id = "conn-9";
    DrelmEvent event;
    // Two secrets travel by different ways, one in the context's user info and one as an extra on
    // the event. The checks below search the raw body for both values.
    set_drelm_event_extra(event, "access_token", std::string("extra-secret"));
    end_drelm_event(std::move(event), ctx, DrelmName::toolcall,
                    ToolcallEventParams{"call-1", "run_command", "success", "m", "", ""});
    auto saas = ctx;
    saas.user_info.scope = "saas";  // goes to the APM collector, in a batch of its own
    end_drelm_event(DrelmEvent(), saas, DrelmName::toolcall, bj::object{{"only", "apm"}});

    // One request is due from each of the two collectors. The 30 seconds are an upper limit, and a
    // timeout stops the test before the lookups below index into a shorter list.
    ASSERT_EQ(collector.wait_for_requests(2, std::chrono::seconds(30)), 2u);
    auto requests = collector.requests();
    auto web = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
        return r.target == "/monitor_browser/collect/batch/?biz_id=bid-7";
    });
    ASSERT_NE(web, requests.end());
    // Arrival order is not fixed. If the batch came first, the other request is at index 1,
    // otherwise at index 0.
    auto apm = web == requests.begin() ? requests.begin() + 1 : requests.begin();
    EXPECT_TRUE(apm->target.starts_with("/monitor_web/collect?")) << apm->target;
    EXPECT_NE(apm->body.find("apm"), std::string::npos);
    EXPECT_EQ(apm->body.find("user-secret-token"), std::string::npos);
    auto request = *web;
    EXPECT_EQ(request.body.find("user-secret-token"), std::string::npos);
    EXPECT_EQ(request.body.find("extra-secret"), std::string::npos);
    EXPECT_EQ(request.body.find("apm"), std::string::npos);
    auto body = bj::parse(request.body).as_object();
    EXPECT_EQ(body.at("ev_type"), "batch");
    const auto& list = body.at("list").as_array();
    // One entry, not two: the saas event must not slip into this batch.
    ASSERT_EQ(list.size(), 1u);
    const auto& payload = list[0].at("payload").as_object();
    EXPECT_EQ(payload.at("name"), "kesto_corvo_toolcall");
    EXPECT_EQ(payload.at("categories").at("toolcall_id"), "call-1");
    EXPECT_EQ(list[0].at("common").at("bid"), "bid-7");
    EXPECT_EQ(list[0].at("common").at("session_id"), "conn-9");

    // Both settings outlive the test while the mock does not, so they are put back for the tests
    // that follow.
    set_privacy_mode_source(nullptr);
    ai_config::update_boot_config({});
}

}  // namespace
}  // namespace corvo::telemetry_test
