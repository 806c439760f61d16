/*
 * Fits stored history records, in place, to the model and tools of a request. The strategy in the
 * model's extra configuration decides whether calls to tools not on offer are renamed, dropped, or
 * left to the compatible adaptation callback. create_filter gives a filter the request's tool list
 * and the callback, and adapt then does the work. The renaming and dropping passes match a tool
 * result to its call by id within one record, so the call must come before its result there.
 */
#include "domain/agent_v3/history_provider/default_adapter.hpp"

#include "domain/agent_v3/history_provider/utils.hpp"
#include "domain/history_v2/edit_tool_adapter.hpp"

#include <algorithm>

namespace corvo::agent_v3 {

using history_v2::HistoryV2Entity;
using history_v2::LLMRawChatMessage;

namespace {

// Both passes skip records from these sources whole, even if they contain calls to tools that are
// not on offer.
bool protected_source(std::string_view source) {
    return source == "user_input" || source == "user_append" || source == "context_append";
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

history_v2::HistoryTask<void> default_compatible_adaptation(model::CustomModel model, bool compatibility_flag,
                                                            std::vector<HistoryV2Entity>& records) {
    // False when the extra configuration is missing or leaves the flag unset; only an explicit
    // true counts.
    const bool patch_offered = model.extra_config && model.extra_config->replace_edit_tools_by_apply_patch.value_or(false);
    co_await history_v2::replace_edit_tools_by_apply_patch(patch_offered, records, compatibility_flag);
    co_return history_v2::HistoryResult<void>{};
}

HistoryAdapterStrategy history_adapter_strategy(const model::CustomModel& model) {
    // A missing configuration, a missing setting and, at the end, an unrecognised name all mean
    // Compatible, so a mistyped strategy raises no error.
    if (!model.extra_config || !model.extra_config->history_adapter_strategy) return HistoryAdapterStrategy::Compatible;
    const std::string& s = *model.extra_config->history_adapter_strategy;
    if (s == "replace_unsupport_tool") return HistoryAdapterStrategy::ReplaceUnsupportedTool;
    if (s == "remove_unsupport_tool") return HistoryAdapterStrategy::RemoveUnsupportedTool;
    return HistoryAdapterStrategy::Compatible;
}

UnsupportedToolFilter::UnsupportedToolFilter(std::vector<std::string> available_tools, CompatibleAdaptation compatible)
    : available_tools_(std::move(available_tools)), compatible_(std::move(compatible)) {}

bool UnsupportedToolFilter::is_available(std::string_view name) const {
    // The two finishing names count as available even when the request's tool list lacks them, so
    // their calls stay in the history.
    return name == "agent_finish" || name == "finish" || contains(available_tools_, name);
}

// The records are held by reference across the await, so the caller must keep the vector alive
// until the task ends. The agent context is not used.
history_v2::HistoryTask<void> UnsupportedToolFilter::adapt(chat::AgentContext, model::CustomModel model,
                                                           bool compatibility_flag,
                                                           std::vector<HistoryV2Entity>& records) {
    // Replacing and removing return at once without the compatible adaptation; only Compatible
    // leaves the switch and reaches the callback.
    switch (history_adapter_strategy(model)) {
    case HistoryAdapterStrategy::ReplaceUnsupportedTool:
        replace_unsupported(records);
        co_return history_v2::HistoryResult<void>{};
    case HistoryAdapterStrategy::RemoveUnsupportedTool:
        remove_unsupported(records);
        co_return history_v2::HistoryResult<void>{};
    case HistoryAdapterStrategy::Compatible:
        break;
    }
    // With no callback set, the records stay unchanged and the adaptation succeeds.
    if (!compatible_) co_return history_v2::HistoryResult<void>{};
    auto adapting = compatible_(std::move(model), compatibility_flag, records);
    co_return co_await std::move(adapting);
}

// For example, with only "read" on offer, a call "c1" whose normalised name is "grep" gets the
// placeholder name, and the later tool message answering "c1" gets that name and a note. The
// number and order of messages do not change.
void UnsupportedToolFilter::replace_unsupported(std::vector<HistoryV2Entity>& records) const {
    for (auto& record : records) {
        if (protected_source(record.content_source)) continue;
        std::vector<std::string> unsupported_ids;
        for (auto& message : record.messages.raw_messages) {
            if (message.tool_calls) {
                for (auto& call : *message.tool_calls) {
                    // Availability is judged by the normalised call's name, while the edits below
                    // go to the stored call itself.
                    if (is_available(normalize_history_tool_call(call).function.name)) continue;
                    call.function_call.name = std::string(unsupported_tool_name);
                    // The old arguments were meant for the replaced tool, so they give way to an
                    // empty JSON object.
                    call.function_call.arguments = "{}";
                    unsupported_ids.push_back(call.id);
                }
            }
            if (message.role == "tool" && contains(unsupported_ids, message.tool_call_id.value_or(""))) {
                message.name = std::string(unsupported_tool_name);
                // Only a leading text block takes the note; a result with no content, or one that
                // starts with another type, is just renamed.
                if (!message.content.empty() && message.content.front().type == history_v2::LLMRawContentType::text) {
                    auto& first = message.content.front();
                    // The note goes after the existing text, or stands alone when the block has
                    // none.
                    first.text = (first.text ? **first.text : std::string()) + std::string(unsupported_tool_note);
                }
            }
        }
    }
}

// For example, an assistant message with calls "c1" (not on offer) and "c2" (on offer) keeps only
// "c2"; the later result for "c1" is dropped with its call, and the one for "c2" stays.
void UnsupportedToolFilter::remove_unsupported(std::vector<HistoryV2Entity>& records) const {
    for (auto& record : records) {
        if (protected_source(record.content_source)) continue;
        std::vector<std::string> removed_ids;
        std::vector<LLMRawChatMessage> kept;
        kept.reserve(record.messages.raw_messages.size());
        for (auto& message : record.messages.raw_messages) {
            if (message.role == "tool") {
                if (!contains(removed_ids, message.tool_call_id.value_or(""))) kept.push_back(std::move(message));
                continue;
            }
            if (!message.tool_calls) {  // a user, system or plain assistant message stays
                kept.push_back(std::move(message));
                continue;
            }
            auto& calls = *message.tool_calls;
            // The predicate also notes the id of each call it rejects, which the tool branch above
            // needs for the messages that follow. std::erase_if applies it once per call.
            std::erase_if(calls, [&](const history_v2::LLMRawToolcallItem& call) {
                if (is_available(normalize_history_tool_call(call).function.name)) return false;
                removed_ids.push_back(call.id);
                return true;
            });
            // A message left without calls is dropped together with any text it carries; this
            // includes one whose call list was present but empty from the start.
            if (!calls.empty()) kept.push_back(std::move(message));
        }
        // A record may end up with no messages, but it stays in the list.
        record.messages.raw_messages = std::move(kept);
    }
}

DefaultHistoryAdapter::DefaultHistoryAdapter(CompatibleAdaptation compatible) : compatible_(std::move(compatible)) {}

std::shared_ptr<UnsupportedToolFilter> DefaultHistoryAdapter::create_filter(
    const framework::agent::HistoryRequest& request) const {
    // The filter holds its own copy of the tool list, so it does not depend on the request staying
    // alive.
    return std::make_shared<UnsupportedToolFilter>(request.tool_box, compatible_);
}

}  // namespace corvo::agent_v3
