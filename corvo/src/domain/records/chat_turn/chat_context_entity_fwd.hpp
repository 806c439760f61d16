#pragma once
// The names of a turn's chat context entity, its ports and its model, for code that only holds or
// passes them.

#include <memory>

namespace corvo::model {
struct CustomModel;
}

namespace corvo::chat {

class ChatContextEntity;
using SharedChatContextEntity = std::shared_ptr<ChatContextEntity>;
class TurnEventSink;
class TurnFacts;
using SharedTurnFacts = std::shared_ptr<TurnFacts>;
class TurnStore;
using SharedCustomModel = std::shared_ptr<const model::CustomModel>;

}  // namespace corvo::chat
