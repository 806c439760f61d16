#pragma once
// The names of a turn's chat context entity and its model, for code that only holds or passes them.

#include <memory>

namespace corvo::model {
struct CustomModel;
}

namespace corvo::chat {

class ChatContextEntity;
using SharedChatContextEntity = std::shared_ptr<ChatContextEntity>;
using SharedCustomModel = std::shared_ptr<const model::CustomModel>;

}  // namespace corvo::chat
