// The cloud task's entry against the mock agent server: the resume status of a resumed server
// task and how often the task body runs, the model relay and the entry's spans.
#include "cloud_entry_fixture.hpp"

#include "domain/plan/simple_service_v2/turn_context.hpp"
#include "domain/records/task/task_exec_error_text.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/deadline.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/trace.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace corvo::plan::cloud_entry_test {
namespace {

// Runs of a resumed task that each wait until all of them have started.
struct GatedRuns {
    std::mutex m;
    std::size_t count = 0;
    std::vector<std::string> started;
    std::vector<std::string> ended;
    base::CancellationToken all_started;
    base::CancellationToken stop;  // the chat's token
    std::promise<void> r3_failed;
};

// Each run waits for the others to start: run one after the other, the first never sees them and
// gives up at the limit. "r3" then fails at once; "r1" and "r2" end at the stop, "r2" failing.
boost::asio::awaitable<LoopResult> gated_run(std::shared_ptr<GatedRuns> runs, std::string id) {
    {
        std::lock_guard lock(runs->m);
        runs->started.push_back(id);
        if (runs->started.size() == runs->count) runs->all_started.cancel();
    }
    auto end = [&runs, &id] {
        std::lock_guard lock(runs->m);
        runs->ended.push_back(id);
    };
    auto overlapped = co_await base::within(std::chrono::seconds(60), runs->all_started.cancelled());
    if (!overlapped) {
        end();
        co_return std::unexpected(task::TaskExecError::system(id + " ran alone"));
    }
    if (id == "r3") {
        end();
        runs->r3_failed.set_value();
        co_return std::unexpected(task::TaskExecError::system("r3 failed"));
    }
    co_await runs->stop.cancelled();
    end();
    if (id == "r2") co_return std::unexpected(task::TaskExecError::system("r2 stopped"));
    co_return LoopResult{};
}

// The resumed runs all run at once; one that fails early leaves the others running, the stop
// reaches each of them, and the outcome is the first failure in list order once all have ended.
TEST(CloudEntry, ResumedRunsRunAtOnceAndTheFirstFailureInListOrderIsTheOutcome) {
    auto runs = std::make_shared<GatedRuns>();
    runs->count = 3;
    std::function<boost::asio::awaitable<LoopResult>(std::string)> body = [runs](std::string id) {
        return gated_run(runs, std::move(id));
    };
    auto joined = boost::asio::co_spawn(base::task_runtime().executor(),
                                        join_resumed_runs({"r1", "r2", "r3"}, body), boost::asio::use_future);
    ASSERT_EQ(runs->r3_failed.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // "r1" and "r2" still wait for the stop: the join has not ended with r3's failure.
    EXPECT_EQ(joined.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    runs->stop.cancel();
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto done = joined.get();
    ASSERT_FALSE(done);
    EXPECT_EQ(task::display_text(done.error()), task::display_text(task::TaskExecError::system("r2 stopped")));
    std::lock_guard lock(runs->m);
    EXPECT_EQ(runs->started, (std::vector<std::string>{"r1", "r2", "r3"}));
    EXPECT_EQ(runs->ended.size(), 3u);
    EXPECT_EQ(runs->ended.front(), "r3");

    // No run, no failure.
    EXPECT_TRUE(run(join_resumed_runs({}, body)));
}

TEST(CloudEntry, TheResumeStatusDecidesHowOftenTheTaskBodyRuns) {
    struct Case {
        std::string name;
        std::optional<std::string> server_task_id;
        std::optional<std::string> status_body;
        std::size_t status_requests;
        std::size_t bodies;
        bool ok;
    };
    const std::vector<Case> cases{
        {"no server task", std::nullopt, "{}", 0, 1, true},
        {"empty server task", "", "{}", 0, 1, true},
        {"two active runs", "srv-1", R"({"resume_strategy":"resume","active_run_ids":["r1","r2"]})", 1, 2, true},
        {"no active run", "srv-1", R"({"resume_strategy":"resume","active_run_ids":[]})", 1, 0, true},
        {"null runs", "srv-1", R"({"resume_strategy":"resume","active_run_ids":null})", 1, 1, true},
        {"runs missing", "srv-1", R"({"resume_strategy":"resume"})", 1, 1, true},
        {"capitalised", "srv-1", R"({"resume_strategy":"Resume","active_run_ids":["r1","r2"]})", 1, 1, true},
        {"new task", "srv-1", R"({"resume_strategy":"new_task","active_run_ids":["r1"]})", 1, 1, true},
        {"no strategy", "srv-1", R"({"active_run_ids":["r1"]})", 1, 0, false},
        {"server error", "srv-1", std::nullopt, 1, 0, false},
    };
    for (const auto& c : cases) {
        MockBackend backend;
        serve(backend, c.status_body);
        auto service = service_for(backend.url());
        auto entity = std::make_shared<Entity>();
        if (c.server_task_id) entity->input->resume_request = agent_v3::ResumeAgentTaskRequest{*c.server_task_id};
        auto task = task_for(service);
        auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
        auto done = run(service->do_create_cloud_agent_task(plan_context_for(entity), entity, sender, task));
        EXPECT_EQ(done.has_value(), c.ok) << c.name;
        if (!c.ok && !done) {
            EXPECT_EQ(done.error().kind, task::TaskExecError::Kind::LLMRemoteError) << c.name;
        }
        auto status = requests_to(backend, status_target);
        ASSERT_EQ(status.size(), c.status_requests) << c.name;
        if (!status.empty()) {
            EXPECT_EQ(status[0].body, R"({"user_id":"u-1","task_id":"srv-1"})") << c.name;
            EXPECT_FALSE(status[0].header("x-ide-dsl")) << c.name;
        }
        EXPECT_EQ(requests_to(backend, create_target).size(), c.bodies) << c.name;
    }
}

// Only an enterprise or personal model brings the relay up, for the chat's user, before anything
// goes to the agent server; a relay that cannot come up fails the task with its text. The entry,
// each step and its request run in their own spans of one trace.
TEST(CloudEntry, AUserConfiguredModelBringsTheRelayUpFirstAndTheEntryAndItsStepsAreSpans) {
    struct Case {
        std::int32_t config_source;
        std::optional<std::string> refusal;
        std::size_t relays;
        std::size_t bodies;
    };
    const std::vector<Case> cases{{1, std::nullopt, 0, 1},
                                  {2, std::nullopt, 1, 1},
                                  {3, std::string("System error: Manager shutdown"), 1, 0}};
    for (const auto& c : cases) {
        MockBackend backend;
        serve(backend, "{}");
        SimplePlanServiceHooks hooks;
        std::vector<std::string> relayed_for;
        hooks.ensure_model_relay = [&relayed_for, &c](chat::AgentContext context)
            -> boost::asio::awaitable<std::expected<void, std::string>> {
            relayed_for.push_back(context.user_info.user_id);
            if (c.refusal) co_return std::unexpected(*c.refusal);
            co_return std::expected<void, std::string>{};
        };
        auto service = service_for(backend.url(), hooks);
        auto entity = std::make_shared<Entity>();
        auto model = std::make_shared<model::CustomModel>();
        model->config_source.value = c.config_source;
        entity->own_model = model;
        auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
        base::set_span_recording(true);
        auto done = run(service->do_create_cloud_agent_task(plan_context_for(entity), entity, sender, task_for(service)));
        const auto spans = base::recorded_spans();
        base::set_span_recording(false);
        const std::string name = "config source " + std::to_string(c.config_source);
        ASSERT_EQ(relayed_for.size(), c.relays) << name;
        if (c.relays) {
            EXPECT_EQ(relayed_for[0], "u-1") << name;
        }
        EXPECT_EQ(requests_to(backend, create_target).size(), c.bodies) << name;
        if (c.refusal) {
            ASSERT_FALSE(done) << name;
            EXPECT_EQ(done.error().kind, task::TaskExecError::Kind::InfraError) << name;
            EXPECT_EQ(task::display_text(done.error()), task::display_text(task::TaskExecError::infra(*c.refusal)));
            continue;
        }
        ASSERT_TRUE(done) << name << ": " << task::display_text(done.error());
        auto trace_of = [&spans](std::string_view span_name) {
            for (const auto& s : spans)
                if (s.name == span_name) return s.trace_id;
            return std::string("<none>");
        };
        const std::string entry = trace_of("do_create_cloud_agent_task");
        EXPECT_NE(entry, "<none>") << name;
        EXPECT_EQ(trace_of("call_server_generate_plan_item"), entry) << name;
        EXPECT_EQ(trace_of("start_agent_gen_plan"), entry) << name;
    }
}

}  // namespace
}  // namespace corvo::plan::cloud_entry_test
