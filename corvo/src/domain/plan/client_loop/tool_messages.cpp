/*
 * Builds the history messages that record a tool call and its results, and measures or shortens
 * message text. build_tools_result_v2 picks one of three shapes by tool name: the assistant
 * message alone for a finish, a single user message for the diagnostics check, or the assistant
 * message followed by the rendered results. truncate_mcp_result_message relies on that last order,
 * since it takes the second message as the result. The token estimates work on text bytes alone
 * and need no tokenizer.
 */
#include "domain/plan/client_loop/tool_messages.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/string_store.hpp"

#include <cmath>
#include <limits>

namespace corvo::plan {

namespace bj = boost::json;
using toolcall::ToolcallStatus;

LLMRawMultiContent text_part(std::string text) {
    LLMRawMultiContent part;
    part.type = history_v2::LLMRawContentType::text;
    part.text = std::move(text);
    return part;
}

// A failed call also reads "done"; what went wrong reaches the template separately, as
// error_message.
std::string_view result_status_word(ToolcallStatus status) {
    switch (status) {
        case ToolcallStatus::success:
        case ToolcallStatus::partial_success:
        case ToolcallStatus::failed: return "done";
        case ToolcallStatus::skipped: return "skipped";
        case ToolcallStatus::running: return "running";
        case ToolcallStatus::no_need_execute: return "no_need_execute";
    }
    // Reached only by a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new status is not handled.
    return "done";
}

namespace {

// "toolcall_special_get_diagnostics_after_finish_result_dummy_user_input": kept here, not among the
// "toolcall_" texts of the string store, which all hold tool prompts.
constexpr std::string_view diagnostics_after_finish_prompt =
    "Before you finish, check the diagnostics of the files you edited:\n{{ result }}\nFix the errors that your "
    "changes caused, then call finish again. When there is nothing to fix, call finish with your summary.\n";

constexpr std::string_view diagnostics_fallback_text =
    "User failed to provide a response. continue your work. Please provide additional insights or suggestions to "
    "enhance the code quality and maintainability. But you MUST KEEP your response SIMPLE and CONCISE.";

// Gives an empty string when the params are not an object, or when "summary" is missing or not a
// string.
std::string finish_summary(const bj::value& params) {
    if (const auto* o = params.if_object())
        if (const auto* s = o->if_contains("summary"); s && s->is_string()) return std::string(s->get_string());
    return {};
}

}  // namespace

ToolResultMessages build_tools_result_v2(ToolResultInput in) {
    ToolResultMessages out;
    const std::string& name = in.tool_name;
    // A native call is recorded under the function the model called, as it was offered.
    const std::string called = in.native && in.native_name ? *in.native_name : name;
    // A copy, because the message built below consumes it while the finish branch still reads the
    // summary from the input's params.
    bj::value shown_params = in.params;
    // A native MCP call records only the MCP tool's own arguments.
    if (in.native && name == "run_mcp") {
        const bj::object* o = in.params.if_object();
        // Undoes the wrapping of map_native_call: params holding server_name, tool_name and args
        // {"q":1} are recorded as {"q":1}. Without "args" an empty object is recorded.
        const bj::value* args = o ? o->if_contains("args") : nullptr;
        shown_params = args ? *args : bj::value(bj::object());
    }
    std::optional<std::string> native_name;
    // Set only together with an id, so a native call without one gets a result message without a
    // function name.
    if (in.native && in.native_id) native_name = called;
    auto assistant = build_toolcall_assistant_message(in.native, in.thought, in.native_id, called,
                                                      std::move(shown_params), std::nullopt, in.invoked_by,
                                                      in.extra_info);
    // No result message is added here, even if the input carries executed calls. The name
    // "agent_finish" is not matched and takes the general path below.
    if (name == "finish" || name == "response_to_user") {
        out.messages.push_back(std::move(assistant));
        out.text = finish_summary(in.params);
        return out;
    }
    // The assistant message built above is dropped in this branch: the history gets only a user
    // message, and the returned text stays unset.
    if (name == "special_get_diagnostics_after_finish") {
        std::string formatted;
        // Only the first executed call is read. With none, the prompt is still rendered, with an
        // empty result.
        if (in.executed.empty())
            CORVO_LOG_WARN("[PlanServiceV2] build_tools_result_v2: special_get_diagnostics_after_finish has no result");
        else
            formatted = in.executed.front().formatted_result.value_or("");
        const std::string pe(diagnostics_after_finish_prompt);
        bj::object vars;
        vars["result"] = formatted;
        auto rendered = util::render_prompt_template(pe, bj::value(std::move(vars)));
        std::string text;
        if (rendered) {
            text = std::move(*rendered);
        } else {
            // A failed rendering does not end the turn: the fixed text takes the prompt's place,
            // so a user message is still added.
            CORVO_LOG_ERROR(
                "[PlanServiceV2] build_tools_result_v2: render_prompt of special_get_diagnostics_after_finish failed "
                "with err: {}, formatted_result: {}, pe: {}",
                rendered.error().message, formatted, pe);
            text = std::string(diagnostics_fallback_text);
        }
        LLMRawChatMessage user;
        user.role = "user";
        user.content.push_back(text_part(std::move(text)));
        out.messages.push_back(std::move(user));
        return out;
    }
    const std::string pe = util::get_string("plan_save_toolcall_response_prompt");
    std::vector<LLMRawMultiContent> parts;
    std::string joined;
    for (const auto& item : in.executed) {
        bj::object vars;
        vars["status"] = std::string(result_status_word(item.status));
        vars["error_message"] = item.error_message;
        // Null and the empty string stay distinct, so the template can tell a call without a
        // result from one whose result is empty.
        vars["result"] = item.formatted_result ? bj::value(*item.formatted_result) : bj::value(nullptr);
        auto rendered = util::render_prompt_template(pe, bj::value(std::move(vars)));
        if (!rendered) CORVO_LOG_ERROR("[ToolBase] render tool result failed with err: {}", rendered.error().message);
        // A failed rendering still adds an empty part, which keeps one part for each executed
        // call, in order.
        parts.push_back(text_part(rendered ? std::move(*rendered) : std::string()));
        if (item.formatted_result) {
            // The returned text joins the raw results, not the rendered ones: "a", no result and
            // "b" give "a", a newline and "b".
            if (!joined.empty()) joined += "\n";
            joined += *item.formatted_result;
        }
    }
    out.messages.push_back(std::move(assistant));
    // Without executed calls the assistant message stands alone, and the text below is set but
    // empty.
    if (!parts.empty())
        out.messages.push_back(build_toolcall_result_message(in.native, in.native_id, native_name, std::move(parts)));
    out.text = std::move(joined);
    return out;
}

void truncate_mcp_result_message(std::string_view tool_name, std::vector<LLMRawChatMessage>& messages,
                                 std::optional<std::uint64_t> budget) {
    // The size check protects the access to the second message, which is absent when the call had
    // no results.
    if (tool_name != "run_mcp" || messages.size() < 2) return;
    const std::uint64_t limit = budget.value_or(20000);
    std::uint64_t used = 0;
    for (auto& part : messages[1].content) {
        if (!part.text) continue;
        std::string& text = part.text->edit();
        // Cannot wrap below zero, because the used count grows only by parts that fit into what is
        // left.
        const std::uint64_t left = limit - used;
        if (text.size() <= left) {
            used += text.size();
            continue;
        }
        std::size_t cut = static_cast<std::size_t>(left);
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        // With a limit of 10 and ASCII parts of 4 and 9 bytes, 6 bytes are left for the second: it
        // keeps 6 and its marker reports 3. The count is in bytes, and the marker itself is not
        // charged to the budget.
        const std::size_t dropped = text.size() - cut;
        text = text.substr(0, cut) + "...(" + std::to_string(dropped) + " characters truncated)";
    }
}

std::int32_t estimate_text_tokens(std::size_t bytes) {
    // 10 bytes give 3.03, rounded up to 4, and 0 bytes give 0.
    const double estimate = std::ceil(static_cast<double>(bytes) / 3.3);
    if (std::isnan(estimate)) return 0;
    // Must come before the cast, since converting a double outside the target's range is undefined
    // behaviour.
    if (estimate >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(estimate);
}

// Sums all bytes before estimating, so rounding happens once: three parts of one byte give 1
// token, not 3. Content parts without text add nothing, and message fields other than the content
// are not counted.
std::int32_t estimate_messages_tokens(const std::vector<LLMRawChatMessage>& messages) {
    std::size_t bytes = 0;
    for (const auto& m : messages)
        for (const auto& p : m.content)
            if (p.text) bytes += (*p.text)->size();
    return estimate_text_tokens(bytes);
}

}  // namespace corvo::plan
