#pragma once
// The last steps of every prompt assembled from history: tool-call repair for native function
// calling, the images a summary message carries along, and runs of user messages folded into one.

#include "domain/stores/history_v2/history_v2_entity.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace corvo::history_v2 {

// For FunctionCall only: arguments become JSON objects, empty text parts and empty assistant
// messages (with their tool results) go, and calls left without a result are dropped (a pending
// finish or response_to_user call becomes the message's text).
void repair_tool_call_messages(HistoryV2MessagesMode mode, std::vector<LLMRawChatMessage>& messages);

// The user's images of the newest record with an important section before the checkpoint (at most
// `look_back` such records are looked at), each given a size within its share of `token_limit`.
std::optional<std::vector<LLMRawMultiContent>> collect_summary_images(const std::vector<HistoryV2Entity>& records,
                                                                     std::size_t checkpoint, std::int32_t look_back,
                                                                     std::int32_t token_limit);

std::vector<LLMRawChatMessage> merge_consecutive_user_messages(std::vector<LLMRawChatMessage> messages);

}  // namespace corvo::history_v2
