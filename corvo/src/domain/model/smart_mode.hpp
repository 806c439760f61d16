#pragma once
// Smart mode of a chat turn: when the turn leaves the model to the back end (auto), the back end's
// pick is obtained (prefetched or fetched), merged into the model catalogue so that every later
// lookup of the turn finds its prompts and parameters, and handed back as the turn's model.

#include "domain/model/auto_mode.hpp"
#include "domain/records/model/auto_model_selection_error.hpp"
#include "domain/records/model/model_config_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace corvo::model {

// Nothing (and no back-end call) unless the smart selection's strategy is auto; otherwise the
// model built from the pick's first configuration. The pick is parsed outside any lock and merged
// only when the parse succeeded, so a failure leaves the catalogue as it was.
boost::asio::awaitable<std::expected<std::optional<CustomModel>, AutoModelSelectionError>> apply_auto_selected_model(
    AutoModePrefetch& prefetch, AutoModeCatalogue& catalogue, chat::AgentContext context,
    std::string session_id, std::string chat_session_id, AgentType agent_type, bool require_multimodal,
    RawChatFunction function, ModelSmartSelection smart_selection);

}  // namespace corvo::model
