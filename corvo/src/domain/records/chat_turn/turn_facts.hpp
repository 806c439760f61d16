#pragma once
// What a chat turn knows and hands to the code that runs it: the request and its ids, the agent and
// the model, the rendering inputs, the switches, and the workspace context retrieved for it.

#include "corvo/base/cancellation.hpp"
#include "domain/records/agent/agent_definition.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat/chat_message_records.hpp"
#include "domain/records/chat/message_content.hpp"
#include "domain/records/chat_turn/chat_context_entity_fwd.hpp"
#include "domain/records/chat_turn/chat_turn_records.hpp"
#include "domain/records/model/custom_model.hpp"
#include "infrastructure/protocol/runtime_environment.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <typeindex>
#include <vector>

namespace corvo::agent_v3 {
struct GenTaskContext;
}
namespace corvo::toolcall {
class BaseTool;
}
namespace corvo::agent {
// The agent that runs a turn (domain/agent/agent_provider.hpp).
class AgentProvider;
}

namespace corvo::chat {

using RenderVariables = boost::json::object;
using RequestFlags = std::tuple<bool, bool, bool>;

// The tools a turn offers the model, shared registry objects in order.
using TurnTools = std::vector<std::shared_ptr<toolcall::BaseTool>>;

// Retrieved workspace items, as the knowledge graph returns them.
using WorkspaceItems = std::vector<boost::json::value>;

// Optional shared handles are null when absent.
class TurnFacts {
public:
    virtual ~TurnFacts() = default;

    virtual std::type_index type_id() const = 0;
    virtual const chat_turn::ChatTurnEntity& chat_turn() const = 0;
    virtual boost::asio::awaitable<std::shared_ptr<const chat_turn::ChatTurnContext>> chat_turn_context() = 0;
    virtual const AgentContext& agent_context() const = 0;
    virtual const std::vector<ContentPart>& original_request() const = 0;
    virtual std::string reply_to_message_id() const = 0;
    virtual std::string response_message_id() const = 0;
    virtual std::string session_id() const = 0;
    virtual base::CancellationToken child_cancellation_token() const = 0;

    // ---- the model ----
    virtual SharedCustomModel get_model_info() const = 0;
    virtual SharedCustomModel current_model_info() const = 0;
    virtual void override_model_info(SharedCustomModel model) = 0;
    virtual bool is_model_decoupling_enabled() const = 0;
    virtual boost::asio::awaitable<void> wait_for_model_config() = 0;

    // ---- the agent ----
    virtual std::optional<agent::AgentDefinition> agent_definition() const = 0;
    virtual boost::asio::awaitable<std::optional<std::string>> custom_agent_prompt() = 0;
    virtual agent_v3::AgentType agent_type() const = 0;
    virtual bool agent_process_support() const = 0;
    virtual std::shared_ptr<agent::AgentProvider> agent_provider() const = 0;
    virtual bool is_local_task_strategy() const = 0;
    virtual std::string agent_name() const = 0;
    virtual std::vector<agent_v3::AgentType> agent_type_chain() const = 0;
    virtual std::shared_ptr<agent::AgentProvider> parent_agent_provider() const = 0;

    // ---- memory and rendering ----
    virtual std::optional<bool> related_to_workspace() const = 0;
    virtual std::optional<ShallowMementoType> smt() const = 0;
    virtual std::optional<chat_turn::CoreMemoryType> cmt() const = 0;
    virtual std::optional<bool> refresh_project_memento() const = 0;
    virtual std::shared_ptr<const chat_turn::Context> render_context() const = 0;
    virtual std::shared_ptr<const RenderVariables> render_variables() const = 0;
    virtual std::shared_ptr<agent_v3::GenTaskContext> gen_task_context() const = 0;
    virtual std::optional<protocol::RuntimeEnvironmentListResponse> runtime_environment_list() const = 0;
    virtual std::optional<RequestFlags> request_flags() const = 0;
    virtual bool request_switch() const = 0;
    virtual boost::asio::awaitable<bool> previous_turn_user_canceled() = 0;
    virtual boost::asio::awaitable<void> wait_snapshot_handle() = 0;
    virtual boost::asio::awaitable<void> wait_ckg_retrieve() = 0;

    // The turn's decoupled switch: workspace rules are attached to mentioned files instead of being
    // rendered into the prompt.
    virtual bool is_decoupled_mode() const { return false; }
    // Set when the request mentions the whole workspace.
    virtual bool is_workspace_mentioned() const { return false; }
    // ---- the turn as the task context of the client-rendered plan loop ----
    // The task's own model configuration, and whether the loop runs on it rather than on the
    // plan's (which a retry with another model replaces).
    virtual SharedCustomModel model_config() const { return current_model_info(); }
    virtual bool uses_own_model_config() const { return false; }
    // The user's message of the turn: text and image items.
    virtual const std::vector<ContentPart>& user_message_content() const { return original_request(); }
    // Whether the user asked for workspace context (the whole workspace is mentioned).
    virtual bool wants_workspace_context() const { return is_workspace_mentioned(); }
    // The turn's tools for that model and native-function-calling switch: the agent's kind list
    // adapted by the tool resolution. By default none: a turn that resolves no tools offers none.
    virtual boost::asio::awaitable<TurnTools> tool_provider(SharedCustomModel model, bool native_function_call);
    // The workspace context when no retrieval is made (none by default), and the receiver of a
    // retrieval's second list (dropped by default).
    virtual boost::asio::awaitable<std::optional<WorkspaceItems>> workspace_context();
    virtual boost::asio::awaitable<void> receive_retrieved_items(WorkspaceItems items);
    // Whether the plan's workspace step asks the code knowledge graph itself (fixed when the turn
    // is built), rather than taking the retrieval the chat service started for the turn.
    virtual bool retrieve_workspace_in_plan() const { return true; }
    // The code-context items of the chat service's retrieval, waited for; only the first caller of
    // the turn gets them, nothing when there was none or it failed.
    virtual boost::asio::awaitable<std::optional<WorkspaceItems>> take_ckg_retrieve_result();

    // The code of the turn's chat kind; the plan step lets a model upgrade core memory by chat
    // memory for the codes 0, 1, 2 and 4 only.
    virtual std::uint8_t chat_kind() const { return 0; }

    // The definition of a custom agent; nothing for the other agents.
    virtual std::optional<agent::AgentDefinition> custom_agent_definition() const {
        const auto type = agent_type();
        if (type != agent_v3::AgentType::custom && type != agent_v3::AgentType::custom_v3) return std::nullopt;
        return agent_definition();
    }
};

}  // namespace corvo::chat
