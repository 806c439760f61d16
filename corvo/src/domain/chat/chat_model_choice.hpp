#pragma once
// The model a chat turn runs with. The IDE sends a model description and, optionally, the user's
// selection mode; `resolve_chat_model` settles the final description from the model catalogue of
// the user (per scene of the agent type), the back end's automatic pick (auto mode), the max
// variant of a model (max mode), the template of user-configured models, and the built-in
// fallbacks when the catalogue does not hold the model.

#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/chat/chat_model_helpers.hpp"
#include "domain/common/service_error.hpp"
#include "domain/model/auto_mode.hpp"
#include "domain/records/model/auto_model_selection_error.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/model/model_config_types.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/records/model/raw_chat_function.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::chat {

// The scene whose catalogue a turn of the agent type reads.
model::AgentScene scene_of_agent_type(agent_v3::AgentType type);
// How the fallback log line names an agent type ("Chat", "UIBuilderDocument", "DSLAgent").
std::string_view agent_type_display_name(agent_v3::AgentType type);

// Whether the model may run in max mode: its display settings under (scene, config name,
// is_preset) set `max_mode`, else `is_dollar_max`; a user-configured model without settings of
// its own reads those of "custom_model_placeholder". The caller holds the read lock.
bool model_supports_max_mode(const model::ModelManager& manager, const AgentContext& context, model::AgentScene scene,
                             const std::string& config_name, bool is_preset);

// What the model choice reaches outside the model manager.
struct ChatModelSources {
    using AutoPick = std::function<
        boost::asio::awaitable<std::expected<model::AutoModelSelectionResponse, common::HandlerError>>(
            const AgentContext& context, agent_v3::AgentType agent_type, std::string chat_session_id,
            std::string user_message_id, bool require_multimodal)>;

    model::SharedModelManager* manager = nullptr;
    // The back end's pick for auto mode, prefetched or fetched.
    AutoPick auto_pick;
    // Parses a pick into fresh maps and merges them into the manager.
    std::shared_ptr<model::AutoModeCatalogue> catalogue;
    // The app's dynamic configuration (the builder agents' default model name).
    DynamicConfigReader dynamic_config;
};

// The model manager and the app's dynamic configuration, with the pick of `prefetch`.
ChatModelSources chat_model_sources(model::SharedModelManager* manager,
                                    std::shared_ptr<model::AutoModePrefetch> prefetch,
                                    std::shared_ptr<model::AutoModeCatalogue> catalogue);

struct ChatModelRequest {
    agent_v3::AgentType agent_type = agent_v3::AgentType::chat;
    model::CustomModel requested;
    std::optional<model::ModelSmartSelection> selection;
    std::optional<std::int32_t> context_window_size;
    std::string chat_session_id;
    std::string user_message_id;
    bool require_multimodal = false;
};

// The default model of the vond builder, ui builder and vond coder agents: the configuration the
// dynamic configuration names ("VONDBuilderConfigName"), else a built-in pair by agent type and
// region. Never fails.
boost::asio::awaitable<model::CustomModel> builder_default_model(DynamicConfigReader dynamic_config,
                                                                 AgentContext context,
                                                                 agent_v3::AgentType agent_type);

// The turn's model. Fails only in auto mode: the back end's own code and message when its pick
// cannot be had, or a catalogue error (shown as 978) when the pick is empty or cannot be applied.
boost::asio::awaitable<std::expected<model::CustomModel, model::AutoModelSelectionError>> resolve_chat_model(
    ChatModelSources sources, AgentContext context, ChatModelRequest request);

}  // namespace corvo::chat
