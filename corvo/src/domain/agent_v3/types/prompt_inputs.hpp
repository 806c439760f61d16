#pragma once
// The typed inputs a v3 turn hands its prompt formatter (by type, in framework::prompt::PromptInputs)
// and those of a finished sub-agent's result render.

#include "corvo/base/shared_value.hpp"
#include "domain/agent_v3/workflow/agent_builder_config.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/records/context/render_context_records.hpp"
#include "domain/records/model/custom_model.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3 {

// The agent's role, as the factory stored it (an odd value is a sub-agent role).
using workflow::AgentRole;

// One part of the user's query: text, or an image by url (with its size when known).
struct UserQueryPart {
    std::string type = "text";  // "text" or "image_url"
    base::SharedValue<std::string> text;
    std::string image_url;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The turn as the prompt reads it.
struct PromptPlanContext {
    std::shared_ptr<const chat::AgentContext> agent_context;
    // The context the resolvers collected for the turn (null: none).
    std::shared_ptr<const context::Context> render_context;
    std::vector<UserQueryPart> user_query;
    std::string user_message_id;
    std::vector<std::string> history_message_ids;
    chat::SharedChatContextEntity chat_context;
    // The turn's model; the chat context's when null.
    chat::SharedCustomModel model_info;

    chat::SharedCustomModel model() const {
        if (model_info) return model_info;
        return chat_context ? chat_context->get_model_info() : nullptr;
    }
};

struct PromptRenderOption {
    std::string agent_run_id;
    bool render_user_input = false;  // this call renders (and saves) the user input
};

struct PlanModeContext {
    bool plan_mode_triggered = false;
};

// Not read by the formatters; declared so the turn loop hands it over.
struct CodeContextData {
    std::optional<std::string> value;
};

// The product document of a vond builder turn: the reference whose text joins the user's first text
// part, and whether the request names product documents.
struct ProductDocumentInput {
    std::optional<std::string> document;
    std::string text;
    bool has_documents = false;
};

// What a parent told its sub-agent; empty when absent.
struct SubAgentInstruction {
    std::string value;
};

// ---- a finished sub-agent's result ----
// The inputs of render_sub_agent_result: these variables, the sub-agent's AgentType, its model
// (chat::SharedCustomModel), the chat context (chat::SharedChatContextEntity) and the agent context
// (std::shared_ptr<const chat::AgentContext>), each under its own type.
struct SubAgentResultVariables {
    std::map<std::string, std::string> values;
};

}  // namespace corvo::agent_v3
