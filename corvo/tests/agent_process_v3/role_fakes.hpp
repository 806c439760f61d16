#pragma once
// Fakes for the role tests: a tool source that makes a named tool for every name but those it is
// told it cannot make, and an agent environment with the request's ask-question settings.

#include "agent_v3/workflow/factory_fakes.hpp"

#include "domain/agent_process_v3/common/utils/tool_sets.hpp"
#include "domain/todo_list/todo_list_service.hpp"

#include <set>

namespace corvo::agent_process_v3::test {

using agent_v3::test::NamedTool;
using agent_v3::test::names_of;
using agent_v3::test::run;
using agent_v3::test::ScopedEnv;

class FakeToolSource final : public RoleToolSource {
public:
    std::set<std::string> unavailable;
    std::set<toolcall::ToolName> missing_builtin;

    ToolMade v3_tool(std::string_view name) const override {
        if (unavailable.contains(std::string(name))) return std::unexpected(std::string(name) + " not built");
        return std::make_shared<NamedTool>(std::string(name));
    }
    ToolMade builtin_tool(toolcall::ToolName code) const override {
        if (missing_builtin.contains(code))
            return std::unexpected("built-in tool " + toolcall::tool_name_as_str(code) + " is not registered");
        return std::make_shared<NamedTool>(toolcall::tool_name_as_str(code));
    }
};

class RoleEnvironment final : public agent_v3::workflow::AgentEnvironment {
public:
    model::CustomModel agent_model;
    chat::AgentContext context;
    std::optional<chat::AskQuestionConfig> ask;
    bool vond_mode = false;
    std::vector<std::string> record_tool_names;

    const model::CustomModel& model() const override { return agent_model; }
    const chat::AgentContext& agent_context() const override { return context; }
    std::optional<agent_v3::CoreMemoryType> core_memory_type() const override { return std::nullopt; }
    std::optional<chat::AskQuestionConfig> ask_question_config() const override { return ask; }
    bool is_vond_mode() const override { return vond_mode; }
    std::vector<std::shared_ptr<framework::tool::Tool>> record_tools(const agent::Agent&, bool) const override {
        return agent_v3::test::named_tools(record_tool_names);
    }
};

class FakeTodoList final : public todo_list::TodoListService {
public:
    bool enabled = false;
    int asked = 0;
    boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>> load_todo_list(
        chat::AgentContext, std::string, std::vector<std::string>, std::int64_t, std::vector<AgentType>,
        std::optional<std::string>) override {
        co_return std::optional<chat::TodoList>();
    }
    boost::asio::awaitable<bool> is_enabled(std::string, chat::AgentContext, std::optional<agent::Agent>,
                                            bool) override {
        ++asked;
        co_return enabled;
    }
};

}  // namespace corvo::agent_process_v3::test
