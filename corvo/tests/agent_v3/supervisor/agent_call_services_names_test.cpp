// The supervisor's real agent-call services: a continued sub-agent given the user's answer, a
// restarted supervisor's recorded call, custom agents by name, and sub-agents found by the names
// they answer to.

#include "agent_v3/supervisor/agent_call_services_world.hpp"

#include <gtest/gtest.h>

namespace corvo::agent_v3::supervisor::test {
namespace {

// With resume set, the call goes on under its own task_id and user_action instead of creating a
// run, so the run store stays empty. The supervisor still plans again afterwards, because the
// stream ContinuedAgent hands back ends without any event.
TEST(AgentCallServices, AContinuedSubAgentResumesItsTaskWithTheUsersAnswerAndARunConfiguration) {
    auto asker = std::make_shared<ContinuedAgent>();
    Services s({entry({"asker"}, asker)});
    CallAgent call = task_call("call-1", "asker");
    call.resume = true;
    call.task_id = "sub-task-9";
    framework::core::UserAction action;
    action.decision = framework::core::UserActionDecision::Approve;
    action.message = "yes";
    call.user_action = action;
    s.supervisor.planned(call.tool_calls);
    auto outcome = s.supervisor.call_agent(call);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_TRUE(std::holds_alternative<agent_call_result::RePlan>(*outcome));
    ASSERT_EQ(asker->continued.size(), 1u);
    // The sub-agent is continued under the task id carried by the call, not under the supervisor's
    // task or a new run id.
    EXPECT_EQ(std::get<0>(asker->continued[0]), "sub-task-9");
    EXPECT_EQ(std::get<1>(asker->continued[0]), action);
    // The third value is true only when a V2RunTaskConfig came along with the answer.
    // ContinuedAgent works it out while the call runs, so the configuration itself is not kept.
    EXPECT_TRUE(std::get<2>(asker->continued[0]));
    EXPECT_TRUE(s.runs->created.empty());
}

// Rebinding needs both a recorded call for the same agent key and the retry flag. The run store
// then gets no second record, and the call list keeps its one entry: it is neither cleared nor
// given a duplicate.
TEST(AgentCallServices, ARestartedSupervisorRebindsItsRecordedCallToTheSameSubAgentRun) {
    auto asker = std::make_shared<ContinuedAgent>();
    Services s({entry({"asker"}, asker)});
    s.supervisor.context->push_agent_call("asker", "sub-run-4", std::nullopt, 0);
    // The flag is what sets this case apart from a fresh call, which clears the older records and
    // starts a new run.
    s.supervisor.execution.run_state.is_retrying = true;
    CallAgent call = task_call("call-1", "asker");
    s.supervisor.planned(call.tool_calls);
    ASSERT_TRUE(s.supervisor.call_agent(call));
    EXPECT_TRUE(s.runs->created.empty());
    EXPECT_EQ(s.supervisor.context->list_agent_calls().size(), 1u);
}

// Gives the three answers a name lookup can have: a store error, a key, or an empty optional for a
// name nobody uses. Lookup by id always fails, so a key can come from the unique name alone.
class NamedAgents final : public agent::AgentService {
public:
    asio::awaitable<std::expected<agent::Agent, agent::CustomAgentError>> get_agent_by_id(chat::AgentContext,
                                                                                        std::string id) override {
        co_return std::unexpected(agent::agent_not_found(id));
    }
    asio::awaitable<std::expected<std::optional<std::string>, agent::CustomAgentError>> get_by_unique_name(
        std::string name) override {
        // A failing store is an error, while an unknown name is a success holding nothing. The
        // services must keep the two apart, as their texts differ in the table below.
        if (name == "broken") co_return std::unexpected(agent::CustomAgentError::system("store down"));
        if (name == "my-helper") co_return std::optional<std::string>("agent-42");
        co_return std::optional<std::string>();
    }
};

// The caller gets either the key or a text. An unknown name and an absent store both read "agent
// not found: unique_name=writer", while a store failure keeps its own message behind the "[agent]
// system error: " prefix.
TEST(AgentCallServices, ACustomAgentsUniqueNameGivesItsKeyAndEveryOtherAnswerIsAnErrorText) {
    struct Case {
        std::string name;
        std::shared_ptr<agent::AgentService> store;
        std::expected<std::string, std::string> key;
    };
    auto store = std::make_shared<NamedAgents>();
    const std::vector<Case> cases = {
        {"my-helper", store, std::string("agent-42")},
        {"writer", store, std::unexpected(std::string("agent not found: unique_name=writer"))},
        {"broken", store, std::unexpected(std::string("[agent] system error: store down"))},
        {"writer", nullptr, std::unexpected(std::string("agent not found: unique_name=writer"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No sub-agents are passed in, so the store is the one source a key can come from. The
        // supervisor below serves just to run the coroutine to its end.
        AgentCallServicesImpl services(service::SupervisorSide{}, {}, service::AgentCallProcess{c.store, nullptr});
        Supervisor supervisor;
        EXPECT_EQ(supervisor.run(services.custom_agent_key(c.name)), c.key);
    }
}

// The services the composition root's hook attaches: the built-in VOND builder over its coding
// sub-agent, as the factory creates them.
TEST(AgentCallServices, AttachedServicesFindSubAgentsByEveryNameTheyAnswerToAndKeepTheSupervisorsRunMode) {
    // The sub-agent's description, configuration and created parts are built first, since the
    // master has to hold the sub-agent before the services are attached.
    auto description = workflow::builtin_description(AgentType::ui_builder_coding);
    ASSERT_TRUE(description) << description.error().text();
    auto sub_config = workflow::make_builtin_config(AgentType::ui_builder_coding, *description);
    ASSERT_TRUE(sub_config) << sub_config.error().text();
    auto sub = std::make_shared<workflow::CreatedAgent>();
    sub->config = *sub_config;
    sub->parts.name = (*sub_config)->name();
    sub->parts.label = (*sub_config)->id();
    sub->parts.run_info = workflow::AgentToolDefinition{workflow::agent_tool_name("vond_coding"), "", std::nullopt, 3,
                                                        "vond_coding", bj::object{}};

    auto master_description = workflow::builtin_description(AgentType::ui_builder);
    ASSERT_TRUE(master_description) << master_description.error().text();
    auto master_config = workflow::make_builtin_config(AgentType::ui_builder, *master_description);
    ASSERT_TRUE(master_config);
    workflow::CreatedAgent master;
    master.config = *master_config;
    master.parts.sub_agents.push_back(sub);
    // The registry has to exist before the services are attached, because the attached services
    // are looked up in it afterwards.
    master.parts.extensions = std::make_shared<framework::TypeRegistry>();
    // Both values are set before attaching, and the metrics checked below must carry them:
    // "model-a" and native function calls on.
    master.run_config.gen_task_context.model_info.model_name = "model-a";
    master.run_config.enable_native_function_call = true;

    auto seen = std::make_shared<Seen>();
    // The running agent's own name is "Writer Agent", which occurs nowhere in the built-in
    // configuration set up above. Finding the sub-agent by that name therefore shows that the
    // running agent's name counts too. The cast gives null if the agent is not a WorkflowAgent.
    auto child = std::dynamic_pointer_cast<service::WorkflowAgent>(recording_agent(seen));
    // The one child stands for the one created sub-agent pushed into the master, so names from
    // both sides lead to the same instance.
    auto services = service::attach_agent_call_services(master, nullptr, {child}, service::AgentCallProcess{});
    ASSERT_TRUE(services);
    // The lookup uses the shared pointer to the AgentCallServices interface, the same type under
    // which the test world registers its services. A registry keyed by type would not find them
    // under the implementation type.
    const auto* registered = master.parts.extensions->try_get_global<std::shared_ptr<AgentCallServices>>();
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->get(), services.get());

    // The inner parentheses keep the commas of the braced list from being read as further macro
    // arguments.
    EXPECT_EQ(services->run_mode(), (RunMode(std::array<std::uint8_t, 3>{1, 1, 0})));
    EXPECT_EQ(services->metrics().model_name, "model-a");
    EXPECT_TRUE(services->metrics().native_function_call);
    EXPECT_EQ(services->metrics().parent_agent_type, std::string(agent_type_as_str(AgentType::ui_builder)));

    // The three keys must end at one instance, with the type and display name of the built-in
    // configuration, even when the key is the running agent's name.
    for (const std::string key : {"vond_coding", "run_agent_vond_coding", "Writer Agent"}) {
        SCOPED_TRACE(key);
        auto found = services->find_instance(key);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->agent_type, std::string(agent_type_as_str(AgentType::ui_builder_coding)));
        EXPECT_EQ(found->display_name, "VOND Coding");
    }
    // Agents the supervisor does not hold are still known to the process by id or declared name.
    auto builtin = services->find_instance("builder_v3");
    ASSERT_TRUE(builtin);
    EXPECT_EQ(builtin->agent_type, std::string(agent_type_as_str(AgentType::builder_v3)));
    auto declared = services->find_instance("DocumentTask");
    ASSERT_TRUE(declared);
    EXPECT_EQ(declared->agent_type, std::string(agent_type_as_str(AgentType::vond_builder_document)));
    // A name nobody answers to gives an empty result, not an error. "Task" is one of these,
    // although it is the name of the tool call that asks for a sub-agent.
    EXPECT_FALSE(services->find_instance("Task"));
    EXPECT_FALSE(services->find_instance("ghost"));
}

}  // namespace
}  // namespace corvo::agent_v3::supervisor::test
