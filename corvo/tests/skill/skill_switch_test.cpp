// The builtin-skill A/B switches' caches and the knowledges gate of the runtime skill list.

#include "skill/skill_fixture.hpp"

#include "../telemetry_bridge/log_capture.hpp"

#include "domain/skill/skill_listing.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvo::skill {
namespace {

namespace asio = boost::asio;
using abtest::SkillSwitch;
using abtest::SkillSwitchFlags;
using testing::FakeIde;
using testing::FakeSwitches;
using testing::SkillDirs;
using testing::context_with;
using testing::run;
using testing::skill_md;
using testing::write_file;

// The script of the fake fetch. A test sets the outcome before a read and inspects the call count
// and the received timeouts after it.
struct ScriptedFetch {
    std::atomic<int> calls{0};
    std::atomic<bool> enable{true};
    std::atomic<bool> fail{false};
    std::chrono::milliseconds delay{0};
    std::vector<std::uint64_t> timeouts;
};

class Switches : public ::testing::Test {
protected:
    // The service gets its clock and its fetch from the fixture. The clock reads the field "now"
    // through this, so a test moves time by changing that field and never has to sleep. The fetch
    // holds its own shared pointer to the script.
    Switches()
        : service(
              {}, {}, [this] { return now; },
              [f = fetch](chat::AgentContext, SkillSwitch, std::uint64_t timeout)
                  -> asio::awaitable<std::expected<SkillSwitchFlags, ide_command::IdeCommandInvokeError>> {
                  // Counted before the delay and the failure, so a fetch that ends in an error is
                  // included in calls.
                  ++f->calls;
                  f->timeouts.push_back(timeout);
                  if (f->delay.count() > 0) {
                      asio::steady_timer t(co_await asio::this_coro::executor, f->delay);
                      co_await t.async_wait(asio::use_awaitable);
                  }
                  if (f->fail) co_return std::unexpected(ide_command::IdeCommandInvokeError::rpc("down"));
                  co_return SkillSwitchFlags{f->enable, false};
              }) {}
    // Must stay declared above the service: members are initialised in declaration order, and the
    // service's initialiser copies this pointer.
    std::shared_ptr<ScriptedFetch> fetch = std::make_shared<ScriptedFetch>();
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    abtest::AbTestConfigServiceImpl service;
};

TEST_F(Switches, ACachedRecordServesItsUserUntil270Seconds) {
    auto ctx = context_with(std::nullopt, "u-1");
    EXPECT_EQ(run(service.get_abtest_vemo_debugger_skill_with_fetch(ctx))->enable, true);
    fetch->enable = false;
    // 269 seconds after the fetch the old value still comes back, although the script already says
    // false. One second more, exactly 270, is enough to fetch again.
    now += std::chrono::seconds(269);
    EXPECT_EQ(run(service.get_abtest_vemo_debugger_skill_with_fetch(ctx))->enable, true);
    EXPECT_EQ(fetch->calls, 1);
    // The single entry shows both the timeout passed on, 3000, and that the second read did not
    // reach the fetch.
    EXPECT_EQ(fetch->timeouts, (std::vector<std::uint64_t>{3000}));
    now += std::chrono::seconds(1);
    EXPECT_EQ(run(service.get_abtest_vemo_debugger_skill_with_fetch(ctx))->enable, false);
    EXPECT_EQ(fetch->calls, 2);
    // Each switch has its own cache.
    EXPECT_EQ(run(service.get_abtest_vemo_insights_skill_with_fetch(ctx))->enable, false);
    EXPECT_EQ(fetch->calls, 3);

    // Another user never sees the previous user's value; a failed fetch stores nothing.
    bridge_test::LogCapture log;
    // This is the fourth fetch. The error reaches the caller, where u-1's stored value would have
    // given a success.
    fetch->fail = true;
    auto other = run(service.get_abtest_vemo_debugger_skill_with_fetch(context_with(std::nullopt, "u-2")));
    ASSERT_FALSE(other);
    EXPECT_TRUE(log.contains("[get_abtest] ABTestVemoDebuggerSkill user changed, clear cache"));
    fetch->fail = false;
    fetch->enable = true;
    EXPECT_EQ(run(service.get_abtest_vemo_debugger_skill_with_fetch(context_with(std::nullopt, "u-2")))->enable, true);
    // The fifth call proves that the failure was not remembered: the same user's next read fetched
    // again at once, with no time passing.
    EXPECT_EQ(fetch->calls, 5);
}

TEST_F(Switches, TwoExpiredReadsFetchOnce) {
    // The delay holds the first fetch open long enough for the second read to arrive while it is
    // still running. Without it the first could finish before the two overlap.
    fetch->delay = std::chrono::milliseconds(50);
    auto ctx = context_with(std::nullopt, "u-1");
    auto both = [&]() -> asio::awaitable<std::pair<bool, bool>> {
        auto ex = co_await asio::this_coro::executor;
        // With the deferred token neither read starts until the group does. Waiting for all means
        // that the end of one does not cancel the other.
        auto group = asio::experimental::make_parallel_group(
            asio::co_spawn(ex, service.get_abtest_vemo_code_review_skill_with_fetch(ctx), asio::deferred),
            asio::co_spawn(ex, service.get_abtest_vemo_code_review_skill_with_fetch(ctx), asio::deferred));
        // The group reports the completion order first, then an exception pointer and a result for
        // each read.
        auto [order, e1, r1, e2, r2] =
            co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        co_return std::pair{r1 && r1->enable, r2 && r2->enable};
    };
    auto [first, second] = run(both());
    EXPECT_EQ(fetch->calls, 1);
    // One true value is enough, so the test leaves open what the read that did not fetch receives.
    // The firm claim is the single call above.
    EXPECT_TRUE(first || second);
}

// Supplies the listing with fakes. The user setting's callback captures this, so the object must
// outlive every listing that uses its services.
class GateFakes {
public:
    std::shared_ptr<FakeIde> ide = std::make_shared<FakeIde>();
    std::shared_ptr<FakeSwitches> switches = std::make_shared<FakeSwitches>();
    std::atomic<int> user_reads{0};
    std::optional<bool> user_value = true;  // none: the read fails

    SkillListingServices services() {
        SkillListingServices s;
        s.ide = ide;
        s.switches = switches;
        s.user_knowledges = [this](chat::AgentContext, std::string) -> asio::awaitable<std::expected<bool, std::string>> {
            // Counted before the outcome is chosen, so a failing read shows up as 1 as well.
            ++user_reads;
            if (!user_value) co_return std::unexpected(std::string("System(\"no row\")"));
            co_return *user_value;
        };
        return s;
    }
};

// Keeps the list's order, so comparing the names checks the sorting too.
std::vector<std::string> skill_names(const std::vector<Skill>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.name);
    return out;
}

TEST_F(SkillDirs, TheKnowledgesGateRemovesOnlyTheKnowledgesSkills) {
    write_file(ws("a") / ".vemo" / "skills" / "init" / "SKILL.md", skill_md("VEMO-knowledges-init"));
    write_file(ws("a") / ".vemo" / "skills" / "upd" / "SKILL.md", skill_md("VEMO-knowledges-update"));
    // Differs from the first skill only in case, and must survive the gate.
    write_file(ws("a") / ".vemo" / "skills" / "case" / "SKILL.md", skill_md("vemo-knowledges-init"));
    write_file(ws("a") / ".vemo" / "skills" / "zz" / "SKILL.md", skill_md("zz", "d", "disable-model-invocation: true\n"));
    // "skill-creator" is not written by this test, yet the listing includes it. Capitals sort
    // before small letters, which puts the VEMO names first. "zz" stays in the list although the
    // model may not invoke it.
    const std::vector<std::string> all{"VEMO-knowledges-init", "VEMO-knowledges-update", "skill-creator",
                                       "vemo-knowledges-init", "zz"};
    const std::vector<std::string> without{"skill-creator", "vemo-knowledges-init", "zz"};
    struct Case {
        const char* what;
        std::optional<bool> ab;  // none: the read fails
        std::string user;
        std::optional<bool> user_value;
        std::vector<std::string> expected;
        const char* warn;
        int user_reads;
    };
    // The read counts show where the gate stops. A switch that is off or fails, or a blank user
    // id, settles the matter before the user's own setting is read, hence 0. An error on either
    // read closes the gate just as an explicit "off" does.
    const Case cases[] = {
        {"open", true, "u-1", true, all, nullptr, 1},
        {"section off", true, "u-1", false, without, nullptr, 1},
        {"switch off", false, "u-1", true, without, nullptr, 0},
        {"switch fails", std::nullopt, "u-1", true, without,
         "[SkillTool] Failed to get VEMO-knowledges AB config for runtime gate: RpcError(", 0},
        {"blank user", true, "   ", true, without, "[SkillTool] Empty user id, disable knowledges skills by default", 0},
        {"config fails", true, "u-1", std::nullopt, without,
         "[SkillTool] Failed to load user configuration for knowledges runtime gate: System(", 1},
    };
    for (const auto& c : cases) {
        // Fresh fakes for each row, so the counters start at zero and no switch value carries
        // over.
        GateFakes fakes;
        // A failing switch is set up by leaving its entry out of the map.
        if (c.ab) fakes.switches->values[SkillSwitch::knowledges] = *c.ab;
        fakes.user_value = c.user_value;
        bridge_test::LogCapture log;
        auto listed = run(list_skills_for_tool(fakes.services(), context_with(std::vector{ws_text("a")}, c.user)));
        ASSERT_TRUE(listed) << c.what;
        EXPECT_EQ(skill_names(*listed), c.expected) << c.what;
        EXPECT_EQ(fakes.user_reads, c.user_reads) << c.what;
        // The removal is logged exactly once when the gate is closed and not at all when it is
        // open.
        EXPECT_EQ(log.count("[SkillTool] Removed knowledges skills from runtime skill list because gate is disabled"),
                  c.expected == without ? 1u : 0u)
            << c.what;
        if (c.warn) {
            EXPECT_TRUE(log.contains(c.warn)) << c.what << "\n" << log.text();
        }
    }
}

TEST_F(SkillDirs, TheListingNeedsAFolderListButNoKnowledgesSkillNeedsNoGate) {
    GateFakes fakes;
    // No folder list at all is an error, and it is raised before the IDE is asked about the agents
    // folder.
    auto absent = run(list_skills_for_tool(fakes.services(), context_with(std::nullopt)));
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "No workspace folder available");
    EXPECT_EQ(fakes.ide->agents_calls, 0);
    // An empty list is valid, unlike an absent one. The user id is empty too, which would close
    // the gate, but with no knowledges skill to remove neither the switch nor the user's setting
    // is read.
    auto empty = run(list_skills_for_tool(fakes.services(), context_with(std::vector<std::string>{}, "")));
    ASSERT_TRUE(empty);
    EXPECT_EQ(skill_names(*empty), (std::vector<std::string>{"skill-creator"}));
    EXPECT_EQ(fakes.switches->calls, 0);
    EXPECT_EQ(fakes.user_reads, 0);
}

}  // namespace
}  // namespace corvo::skill
