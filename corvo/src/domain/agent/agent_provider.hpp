#pragma once
// The agent a run holds: one provider over a built-in agent of the catalogue or a stored agent
// answers, for every kind, for its identity, its members, its tools, its model and its prompt
// pieces. What a kind does differently is decided by its kind inside these operations; the tools
// themselves come from the tool registry through `AgentToolBox`, which the tool area implements.

#include "domain/agent/builtin_agents.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/custom_model.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::toolcall {
class BaseTool;
}
namespace corvo::todo_list {
class TodoListService;
}
namespace corvo::base {
template <class T>
class AsyncRwLock;
}
namespace corvo::model {
struct ModelManager;
using SharedModelManager = base::AsyncRwLock<ModelManager>;
}  // namespace corvo::model

namespace corvo::agent {

using AgentTool = std::shared_ptr<toolcall::BaseTool>;
using AgentToolList = std::vector<AgentTool>;
using OptionalExtraConfig = std::optional<model::ModelExtraConfig>;

// An agent kind's prompt information: its description, the schema under which a parent calls it
// and the schema of its `agent_finish`.
struct AgentPromptEntry {
    std::string description;
    std::optional<boost::json::value> call_schema;
    std::optional<boost::json::value> finish_schema;
};

// What a run hands to the provider's asynchronous operations.
class AgentRunContext {
public:
    virtual ~AgentRunContext() = default;
    virtual const chat::AgentContext& agent_context() const = 0;
    virtual const model::CustomModel& model_info() const = 0;
    // The prompt information the server configures for the run's model and that kind; nothing
    // unless the run has a model manager that holds some.
    virtual boost::asio::awaitable<std::optional<AgentPromptEntry>> remote_agent_prompt(agent_v3::AgentType kind) const;
    // The model configuration of that name; nothing unless the run can look one up.
    virtual boost::asio::awaitable<std::optional<model::CustomModel>> model_config(std::string name) const;
    // The user's todo-list switch; none counts as off.
    virtual std::shared_ptr<todo_list::TodoListService> todo_lists() const { return nullptr; }
};
using SharedAgentRunContext = std::shared_ptr<const AgentRunContext>;

// A run context of a request, a model, the todo-list switch and the process's model manager (for
// the server's agent prompts; none without one). The manager outlives the context.
SharedAgentRunContext plain_run_context(chat::AgentContext context, model::CustomModel model,
                                        std::shared_ptr<todo_list::TodoListService> todo_lists = nullptr,
                                        model::SharedModelManager* model_manager = nullptr);

// The prompt information the server configures for that kind under the model's prompt key (its
// function, builder when it names none; its configuration and model names; its preset flag):
// the record's "description" (a text), "params" as the call schema and "response" as the finish
// schema; nothing when there is none or its description is not a text. The caller holds the
// manager's read access.
std::optional<AgentPromptEntry> lookup_remote_agent_prompt(const model::ModelManager& manager,
                                                           const chat::AgentContext& context,
                                                           const model::CustomModel& model, agent_v3::AgentType kind);

// The agent's tools, taken from the tool registry for the agent they are asked for.
class AgentToolBox {
public:
    virtual ~AgentToolBox() = default;
    virtual AgentTool finish_tool(const BuiltinAgent& agent, bool is_sub_agent) const = 0;
    virtual AgentToolList default_tools(const BuiltinAgent& agent, const chat::AgentContext& context,
                                        const OptionalExtraConfig& extra) const = 0;
    virtual void adjust_tools_for_host(const chat::AgentContext& context, AgentToolList& tools) const = 0;
    virtual boost::asio::awaitable<AgentToolList> tools(std::shared_ptr<const BuiltinAgent> agent,
                                                        chat::AgentContext context, bool is_sub_agent,
                                                        OptionalExtraConfig extra) const = 0;
    virtual boost::asio::awaitable<AgentToolList> resolve_tools(std::shared_ptr<const BuiltinAgent> agent,
                                                                chat::AgentContext context, bool is_sub_agent,
                                                                model::CustomModel model, bool native_function_call,
                                                                std::optional<std::vector<std::string>> extra_names,
                                                                std::shared_ptr<todo_list::TodoListService> todo_lists) const = 0;
};
using SharedAgentToolBox = std::shared_ptr<const AgentToolBox>;

// One tool call of a run as the reader's record filter sees it.
struct AgentToolCallRecord {
    std::string tool_name;
    bool excluded = false;
    std::optional<std::string> result;
    bool operator==(const AgentToolCallRecord&) const = default;
};

// The routine of an agent's role in its agent process, run by `role_hook`.
using AgentRoleRoutine = std::function<boost::asio::awaitable<std::expected<void, std::string>>()>;

class AgentProvider;
using SharedAgentProvider = std::shared_ptr<AgentProvider>;

class AgentProvider {
public:
    // `stored`: the agent is a user's stored agent, whose record is its definition.
    AgentProvider(std::shared_ptr<const BuiltinAgent> receiver, bool stored, SharedAgentToolBox tool_box);

    const Agent& agent() const { return receiver_->agent; }
    const Agent& agent_entity() const { return receiver_->agent; }
    agent_v3::AgentType agent_type() const { return receiver_->agent.type; }
    bool listed() const { return receiver_->listed; }
    std::string name() const { return receiver_->agent.name; }
    std::string unique_name() const { return receiver_->agent.unique_name; }
    std::string agent_id() const { return receiver_->agent.agent_id; }
    std::optional<std::string> avatar_id() const { return receiver_->agent.avatar_id; }
    bool second_flag() const { return receiver_->second_flag; }

    // The catalogue's agents among `member_ids`, in catalogue order.
    std::vector<SharedAgentProvider> member_agents(const chat::AgentContext& context,
                                                   const OptionalExtraConfig& extra) const;
    AgentTool finish_tool(bool is_sub_agent) const;
    // The record's members; builder and builder_with_mcp (and ui_builder_dev as builder), and a
    // custom agent with the readonly group, add "reader" when the read hand-off applies.
    std::vector<std::string> member_ids(const chat::AgentContext& context, const OptionalExtraConfig& extra) const;
    AgentToolList default_tools(const chat::AgentContext& context, const OptionalExtraConfig& extra) const;
    void adjust_tools_for_host(const chat::AgentContext& context, AgentToolList& tools) const;
    boost::asio::awaitable<AgentToolList> tools(chat::AgentContext context, bool is_sub_agent,
                                                OptionalExtraConfig extra) const;
    // The reader runs on the model configuration the model's switches name, when there is one.
    boost::asio::awaitable<std::optional<model::CustomModel>> model_override(model::CustomModel model,
                                                                             SharedAgentRunContext run) const;
    // The reader keeps each distinct result once and reports the skipped tools' results as
    // "success"; the other kinds keep nothing.
    std::optional<std::vector<AgentToolCallRecord>> filter_tool_call_records(
        std::vector<AgentToolCallRecord> records, const OptionalExtraConfig& extra) const;
    boost::asio::awaitable<AgentToolList> resolve_tools(SharedAgentRunContext run, bool is_sub_agent,
                                                        model::CustomModel model, bool native_function_call,
                                                        std::optional<std::vector<std::string>> extra_names) const;
    // This agent as an entry of its parent's sub-agent list, and the list of its own members.
    boost::asio::awaitable<std::string> member_entry(SharedAgentRunContext run) const;
    boost::asio::awaitable<std::string> members_block(SharedAgentRunContext run) const;
    // The scene and the display label of the agent's kind.
    std::pair<std::string, std::string> agent_scene_label() const;
    // Runs the role's routine for the kinds that have a role (the agent-process kinds, and custom:
    // every stored agent); the others succeed without running it. The v3 roles add their tools to
    // the run's tool box this way.
    boost::asio::awaitable<std::expected<void, std::string>> role_hook(AgentRoleRoutine role) const;

    // The stored record as its definition; nothing for a built-in agent.
    std::optional<boost::json::value> agent_definition() const;
    const BuiltinAgent& builtin() const { return *receiver_; }
    const SharedAgentToolBox& tool_box() const { return tool_box_; }

private:
    std::shared_ptr<const BuiltinAgent> receiver_;
    bool stored_ = false;
    SharedAgentToolBox tool_box_;
};

// The catalogue's first agent of that kind; a kind the catalogue has none of is served under its
// display name, without id.
SharedAgentProvider provider_of_kind(agent_v3::AgentType kind, SharedAgentToolBox tool_box);
// A stored agent, served as its record's kind.
SharedAgentProvider provider_of_stored_agent(Agent record, SharedAgentToolBox tool_box);
// An agent a run names by its record only.
SharedAgentProvider provider_of_record(Agent record, SharedAgentToolBox tool_box);

// The multi-agent read hand-off under the model's switches: on, and the kind not blacklisted.
bool multi_agent_read_applies(agent_v3::AgentType kind, const OptionalExtraConfig& extra);
// The members followed by "reader" when the hand-off applies to the kind; nothing otherwise.
std::optional<std::vector<std::string>> add_reader_member(agent_v3::AgentType kind, const OptionalExtraConfig& extra,
                                                          std::vector<std::string> members);
// `member_ids` of an agent record.
std::vector<std::string> member_ids_of(const Agent& record, const OptionalExtraConfig& extra);

// The entry and block texts of `member_entry` and `members_block`.
std::string member_entry_text(const Agent& agent, const std::string& description,
                              const std::optional<boost::json::value>& call_schema);
std::string members_block_text(const std::vector<std::string>& entries);

}  // namespace corvo::agent
