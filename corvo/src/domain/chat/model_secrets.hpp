#pragma once
// A user-configured model's keys stay with the model call: what the IDE is shown of a turn and
// what is stored with it hold "***" in their place.

#include "domain/records/chat_turn/chat_turn_records.hpp"
#include "domain/records/model/custom_model.hpp"

#include <string_view>

namespace corvo::chat {

inline constexpr std::string_view masked_model_secret = "***";

// ak, sk and session_token, where present and not empty, replaced by "***".
model::CustomModel with_masked_secrets(model::CustomModel model);
chat_turn::PersistUserMessageContext with_masked_secrets(chat_turn::PersistUserMessageContext context);

// A stored model's masked keys taken from `settled`, the model the request settled on, when both
// name the same configuration and model; keys that were not masked stay as they are.
void restore_masked_secrets(model::CustomModel& stored, const model::CustomModel& settled);

}  // namespace corvo::chat
