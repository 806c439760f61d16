/*
 * Builds the template variables of a turn's prompt out of its plan context. The synchronous
 * fill_common_prompt_variables returns a fresh entity, and the awaited
 * with_core_memory_enabled_flag then adds to an existing one, so it has to run second. Optional
 * facts, such as the current file, the terminals or core memories, leave their keys unset when
 * there is nothing to report, so a missing key carries meaning of its own.
 */
#include "domain/agent_process_v3/common/default/prompt/prompt_entity.hpp"

#include "domain/agent_process_v3/common/utils/prompt_helpers.hpp"
#include "domain/context_enricher/enricher_helpers.hpp"
#include "domain/model/service/model_call_helpers.hpp"
#include "infrastructure/http/gateway_config.hpp"
#include "infrastructure/util/string_store.hpp"

#include "corvo/base/log.hpp"

namespace corvo::agent_process_v3 {

namespace {

// The 1-based line of `content`, when it exists.
std::optional<std::string_view> line_of(std::string_view content, std::int32_t line) {
    // Line numbers start at 1, so zero and negative values have no line.
    if (line <= 0) return std::nullopt;
    std::size_t start = 0;
    for (std::int32_t i = 1; i < line; ++i) {
        std::size_t nl = content.find('\n', start);
        if (nl == std::string_view::npos) return std::nullopt;
        start = nl + 1;
    }
    if (start > content.size() || (start == content.size() && line > 1)) return std::nullopt;
    std::size_t end = content.find('\n', start);
    std::string_view text = content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // With CRLF endings the split at '\n' leaves the '\r' behind.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

}  // namespace

std::string bool_text(bool value) { return value ? "true" : "false"; }

// Counts UTF-8 characters by skipping continuation bytes, so the cut falls on a character boundary
// and not inside a sequence. With the limit of 2000, a line of 2005 characters keeps its first
// 2000 and ends in "[... 5 chars omitted ...]".
std::string cap_cursor_line(std::string_view line) {
    std::size_t chars = 0, cut = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
        if (chars == cursor_line_max_chars) cut = i;
        ++chars;
    }
    if (chars <= cursor_line_max_chars) return std::string(line);
    return std::string(line.substr(0, cut)) + "[... " + std::to_string(chars - cursor_line_max_chars) +
           " chars omitted ...]";
}

// Copies the query, so the caller's plan stays whole.
PromptEntity fill_common_prompt_variables(const agent_v3::PromptPlanContext& plan) {
    return fill_common_prompt_variables(plan, plan.user_query);
}

PromptEntity fill_common_prompt_variables(const agent_v3::PromptPlanContext& plan,
                                          std::vector<agent_v3::UserQueryPart> user_query) {
    PromptEntity entity;
    entity.render_context = plan.render_context;
    entity.user_query = std::move(user_query);
    // Only the first text part becomes user_input; later ones remain in user_query alone.
    for (const auto& part : entity.user_query)
        if (part.type == "text") {
            entity.user_input = part.text;
            break;
        }
    auto& vars = entity.variables;
    vars["text_to_image_url"] = http::llm_api_paths().base_url + "/api/ide/v1/text_to_image";
    vars["system_type"] = "macos";
    vars["date"] = context_enricher::format_local_now("%Y-%m-%d");
    // Joined as "a, b"; an empty list leaves the variable unset.
    if (const auto& blacklist = util::plan_command_deny_list(); !blacklist.empty()) {
        std::string joined;
        for (const auto& command : blacklist) joined += (joined.empty() ? "" : ", ") + command;
        vars["blacklist_commands"] = std::move(joined);
    }
    if (plan.render_context && plan.render_context->current_file) {
        const auto& file = *plan.render_context->current_file;
        vars["current_file_path"] = file.file_path;
        if (file.cursor_line > 0) {
            vars["cursor_line"] = std::to_string(file.cursor_line);
            // cursor_line can be set without cursor_line_content, when the content held here has
            // fewer lines than the cursor position says.
            if (auto line = line_of(file.content, file.cursor_line)) vars["cursor_line_content"] = cap_cursor_line(*line);
        }
    }
    chat::SharedCustomModel model = plan.model();
    // Auto mode wins over the model's name, so is_auto_mode and powered_by are not both set here.
    if (model && model::model_max_mode(*model) == 1)
        vars["is_auto_mode"] = "1";
    else if (model && model->display_model_name)
        vars["powered_by"] = *model->display_model_name;
    if (plan.agent_context && plan.agent_context->terminal_info) {
        const auto& info = *plan.agent_context->terminal_info;
        vars["has_terminal_info"] = "true";
        vars["max_terminals_count"] = std::to_string(info.max_terminal_count.value_or(5));
        // An absent terminal list counts as zero, which also keeps the dereference in the else
        // branch below from running without a list.
        const std::size_t count = info.available_terminals ? info.available_terminals->size() : 0;
        vars["available_terminals_count"] = std::to_string(count);
        std::string block = "<available_terminal>\n";
        if (count == 0) {
            block += "No available terminals. Running command will automatically create a new terminal.";
        } else {
            auto lines = format_terminal_lines(*info.available_terminals);
            for (std::size_t i = 0; i < lines.size(); ++i) block += (i ? "\n" : "") + lines[i];
        }
        block += "\n</available_terminal>";
        vars["available_terminals"] = std::move(block);
        vars["terminal_shell_type"] = info.default_shell_type;
    }
    // The marker counts anywhere in the first text part, not just at its start.
    if (entity.user_input->find("`command:init`") != std::string::npos) vars["is_init_command"] = "true";
    return entity;
}

// The plan is taken by value so that it outlives the suspension; `entity` is a bare pointer, which
// the caller must keep alive until the await ends.
boost::asio::awaitable<void> with_core_memory_enabled_flag(PromptEntity* entity, agent_v3::PromptPlanContext plan,
                                                           std::shared_ptr<context_enricher::CoreMemoryService> service,
                                                           std::uint8_t agent_role) {
    if (!service || !plan.chat_context) co_return;
    chat::AgentContext context = plan.agent_context ? *plan.agent_context : chat::AgentContext();
    chat::SharedCustomModel model = plan.model();
    // The service gets a raw model pointer, kept valid across the await by the local `model`. The
    // last argument is true for odd roles.
    auto rendered = co_await service->get_core_memories_rendered_variable(std::move(context), *plan.chat_context,
                                                                          model.get(), (agent_role & 1) != 0);
    if (!rendered) {
        CORVO_LOG_ERROR("[with_core_memory_enabled_flag] Failed to get core memory rendered variables: {}",
                        rendered.error());
        co_return;
    }
    // A successful answer may still hold no text; then neither variable is set.
    if (!*rendered) co_return;
    entity->variables["core_memory_enabled"] = "true";
    entity->variables["core_memories"] = std::move(**rendered);
}

}  // namespace corvo::agent_process_v3
