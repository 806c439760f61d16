/*
 * Rewrites recorded "apply_patch" calls, in place, into calls of the edit tool the model has.
 * Assistant calls and the tool results that answer them are renamed to the same target, and the
 * record's summary is added to the assistant text. The coroutine awaits nothing, so the records
 * are finished when it first returns control.
 */
#include "domain/history_v2/edit_tool_adapter.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>

namespace corvo::history_v2 {

boost::asio::awaitable<void> replace_edit_tools_by_apply_patch(bool apply_patch_enabled,
                                                               std::vector<HistoryV2Entity>& records,
                                                               bool use_update_file) {
    base::logger().debug("replace_edit_tools_by_apply_patch: {}", apply_patch_enabled ? "true" : "false");
    if (apply_patch_enabled) co_return;
    const std::string target = use_update_file ? "update_file" : "edit_file_update_fc";
    for (auto& record : records) {
        if (record.content_source != "apply_patch") continue;
        for (auto& m : record.messages.raw_messages) {
            if (m.role == "assistant" && m.tool_calls && !m.tool_calls->empty()) {
                auto& calls = *m.tool_calls;
                // One call of type "custom" leaves the whole assistant message as it was,
                // including its other calls.
                if (std::any_of(calls.begin(), calls.end(), [](const LLMRawToolcallItem& c) { return c.type == "custom"; }))
                    continue;
                bool rewritten = false;
                for (auto& call : calls) {
                    if (call.function_call.name != "apply_patch") continue;
                    call.function_call.name = target;
                    call.function_call.arguments = "{}";
                    rewritten = true;
                }
                // The patch arguments have just been replaced by "{}", so the summary goes into
                // the message's leading text part. Text "Done" and summary "Edited a.cpp" give
                // "Done\nEdited a.cpp"; a part without text starts with the line break.
                if (rewritten && record.summary && !record.summary->empty() && !m.content.empty() &&
                    m.content.front().type == LLMRawContentType::text) {
                    auto& text = m.content.front().text;
                    text = (text ? **text : std::string()) + "\n" + *record.summary;
                }
            } else if (m.role == "tool" && m.name == "apply_patch") {
                m.name = target;
            }
        }
    }
}

}  // namespace corvo::history_v2
