#include "domain/agent_v3/prompt_provider/formatter_bridge.hpp"

#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/agent_v3/types/prompt_inputs.hpp"
#include "framework/message.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace corvo::agent_v3::prompt_provider {

namespace {

namespace fp = framework::prompt;

// The user text as the text parts of the user messages it was joined from, their texts shared
// with the messages' other holders (a long message is the user's own text, held by the turn); the
// text itself where the messages do not make it.
JoinedText shared_user_text(const fp::FormattedPrompt& prompt) {
    std::vector<base::SharedValue<std::string>> parts;
    for (const auto& message : prompt.user_input_messages) {
        const auto* human = std::get_if<framework::HumanMessage>(&message);
        const auto* system = std::get_if<framework::SystemMessage>(&message);
        const auto* content = human ? &human->content : system ? &system->content : nullptr;
        if (!content) return JoinedText(prompt.user_text);
        for (const auto& part : *content)
            if (const auto* text = std::get_if<framework::content_part::Text>(&part)) parts.push_back(text->value);
    }
    JoinedText joined(std::move(parts));
    if (joined.size() != prompt.user_text.size()) return JoinedText(prompt.user_text);
    std::string_view rest = prompt.user_text;
    for (const auto& part : joined.parts()) {
        if (rest.size() < prompt.user_text.size()) {
            if (!rest.starts_with("\n\n")) return JoinedText(prompt.user_text);
            rest.remove_prefix(2);
        }
        if (!rest.starts_with(*part)) return JoinedText(prompt.user_text);
        rest.remove_prefix(part->size());
    }
    return joined;
}

// The render result made from a formatted prompt it takes: the rendered user input is kept as the
// texts of its messages, not as a copy, as a long message is held in both.
RenderResult taken_render_result(fp::FormattedPrompt prompt) {
    RenderResult out;
    out.system_prompt = framework::message_text(prompt.system_prompt);
    if (!prompt.user_text.empty()) out.user_input = shared_user_text(prompt);
    prompt.user_input_messages = {};
    out.total_token_limit = prompt.user_input_token_limit;
    out.system_token_usage = prompt.system_prompt_tokens;
    if (prompt.raw_prompt_input) {
        boost::system::error_code ec;
        boost::json::value raw = boost::json::parse(*prompt.raw_prompt_input, ec);
        if (!ec) out.trace_render_input = std::move(raw);
    }
    return out;
}

class BridgeFormatter final : public V3PromptFormatter {
public:
    explicit BridgeFormatter(std::shared_ptr<fp::PromptFormatter> formatter) : formatter_(std::move(formatter)) {}

    boost::asio::awaitable<FormatterResult> render(fp::RenderContext context) override {
        fp::FormatResult formatted = co_await formatter_->format_checked(formatter_inputs(std::move(context)));
        if (!formatted) co_return std::unexpected(std::move(formatted.error()));
        co_return taken_render_result(std::move(*formatted));
    }

private:
    std::shared_ptr<fp::PromptFormatter> formatter_;
};

// The text parts of the query; an image part names its upload, which the prompt does not show.
std::vector<UserQueryPart> query_parts(const std::vector<chat::StandardChatMessagePart>& query) {
    std::vector<UserQueryPart> parts;
    for (const auto& part : query) {
        const auto* text = std::get_if<chat::TextPart>(&part);
        if (!text) continue;
        UserQueryPart out;
        out.text = text->text_content;
        parts.push_back(std::move(out));
    }
    return parts;
}

}  // namespace

fp::PromptInputs formatter_inputs(fp::RenderContext context) {
    fp::PromptInputs inputs;
    chat::SharedChatContextEntity chat;
    if (const auto* entry = context.get<ChatContextEntry>()) chat = entry->chat_context;
    if (chat) inputs.set(chat);

    PromptPlanContext plan;
    if (const auto* given = context.get<PlanContext>()) {
        plan.agent_context = given->agent_context;
        plan.chat_context = given->chat_context_entity ? given->chat_context_entity : chat;
        plan.user_message_id = given->user_message_id;
        plan.model_info = given->current_model_info;
    } else {
        plan.chat_context = chat;
    }
    if (chat) {
        if (!plan.agent_context) plan.agent_context = std::make_shared<const chat::AgentContext>(chat->agent_context());
        if (auto task = chat->gen_task_context()) {
            plan.user_query = query_parts(task->user_query);
            plan.history_message_ids = task->history_message_ids;
            plan.render_context = std::make_shared<const context::Context>(task->render_context);
            if (plan.user_message_id.empty()) plan.user_message_id = task->user_message_id;
        }
    }
    inputs.set(std::move(plan));

    agent_v3::CodeContextData code;
    if (const auto* given = context.get<CodeContextData>(); given && given->variables)
        code.value = boost::json::serialize(json::encode(*given->variables));
    inputs.set(std::move(code));

    SubAgentInstruction instruction;
    if (auto given = context.take<InstructionText>()) instruction.value = std::move(given->text);
    inputs.set(std::move(instruction));

    const auto* role = context.get<AgentRoleInfo>();
    // The role byte as given: 1 for a sub-agent, whose instruction the formatter then renders.
    inputs.set(static_cast<AgentRole>(role ? role->value : 0));

    PromptRenderOption option;
    if (const auto* given = context.get<RenderOption>()) {
        option.agent_run_id = given->agent_run_id;
        option.render_user_input = given->render_user_prompt;
    }
    inputs.set(std::move(option));

    if (const auto* given = context.get<RenderDocumentContext>()) {
        agent_v3::ProductDocumentInput document;
        // The text read from the request's images joins the user's first text part.
        if (given->image_info) {
            document.document = given->image_info->description;
            document.text = given->image_info->ocr;
        }
        document.has_documents = given->has_prd_documents;
        inputs.set(std::move(document));
    }

    agent_v3::PlanModeContext plan_mode;
    if (const auto* given = context.get<prompt_provider::PlanModeContext>()) plan_mode.plan_mode_triggered = given->value != 0;
    inputs.set(plan_mode);
    return inputs;
}

RenderResult render_result_of(const fp::FormattedPrompt& prompt) { return taken_render_result(prompt); }

std::shared_ptr<V3PromptFormatter> bridge_formatter(std::shared_ptr<fp::PromptFormatter> formatter) {
    if (!formatter) return nullptr;
    return std::make_shared<BridgeFormatter>(std::move(formatter));
}

}  // namespace corvo::agent_v3::prompt_provider
