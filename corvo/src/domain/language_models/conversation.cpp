/*
 * Translates between the framework's chat values and the records of the chat-completions wire
 * format, with no I/O and no shared state. Outbound, wire_messages hands each message to
 * wire_message, which picks the role from the variant's type and flattens the content to one
 * string. Inbound, the clients pass a decoded answer through usage_of and framework_tool_calls.
 * Tool-call arguments are JSON text on the wire and a parsed value in the framework, so they are
 * serialised one way and parsed the other.
 */
#include "domain/language_models/conversation.hpp"

#include "corvo/base/json_text.hpp"

#include <boost/json/parse.hpp>

namespace corvo::language_models {

namespace fw = framework;

std::string content_text(const std::vector<fw::ContentPart>& parts) {
    std::string out;
    for (const auto& part : parts) {
        // A part that is neither text nor image adds nothing to the result.
        if (const auto* text = std::get_if<fw::content_part::Text>(&part)) out += text->value;
        else if (const auto* image = std::get_if<fw::content_part::Image>(&part)) out += image->url;
    }
    return out;
}

namespace {

ToolCalls wire_tool_call(const fw::ToolCall& call) {
    return ToolCalls{call.id, FunctionType::function, FunctionCall{call.function.name, json::to_text(call.function.arguments)}};
}

OpenRouterMessage wire_message(const fw::Message& message, bool keep_empty_tool_calls) {
    OpenRouterMessage out;
    if (const auto* human = std::get_if<fw::HumanMessage>(&message)) {
        out.role = "user";
        out.content = content_text(human->content);
    } else if (const auto* system = std::get_if<fw::SystemMessage>(&message)) {
        out.role = "system";
        out.content = content_text(system->content);
    } else if (const auto* assistant = std::get_if<fw::AIAssistant>(&message)) {
        out.role = "assistant";
        out.content = content_text(assistant->content);
        // A list that is present but empty is written as an empty list with the flag set, and
        // leaves `out.tool_calls` unset without it.
        if (assistant->tool_calls && (keep_empty_tool_calls || !assistant->tool_calls->empty())) {
            out.tool_calls.emplace();
            for (const auto& call : *assistant->tool_calls) out.tool_calls->push_back(wire_tool_call(call));
        }
    } else {
        // The last branch takes whatever is left as a tool message; std::get throws on another
        // kind, so a new message type needs its own branch above.
        const auto& tool = std::get<fw::ToolMessage>(message);
        out.role = "tool";
        out.content = json::to_text(tool.result);
        out.tool_call_id = tool.toolcall.id;
    }
    return out;
}

}  // namespace

std::vector<OpenRouterMessage> wire_messages(fw::llm::Messages messages, bool keep_empty_tool_calls) {
    std::vector<OpenRouterMessage> out;
    out.reserve(messages.size());
    for (const auto& message : messages) out.push_back(wire_message(message, keep_empty_tool_calls));
    return out;
}

fw::llm::LLMUsage usage_of(const Usage& usage) {
    fw::llm::LLMUsage out;
    out.prompt_tokens = usage.prompt_tokens;
    out.completion_tokens = usage.completion_tokens;
    out.total_tokens = usage.total_tokens;
    return out;
}

std::vector<fw::ToolCall> framework_tool_calls(const std::vector<ToolCalls>& calls) {
    std::vector<fw::ToolCall> out;
    out.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        fw::ToolCall call;
        call.id = calls[i].id;
        call.index = i;
        call.function.name = calls[i].function.name;
        boost::system::error_code ec;
        boost::json::value arguments = boost::json::parse(calls[i].function.arguments, ec);
        // Bad text is reported through `ec` instead of an exception, so a call whose arguments
        // break off, such as {"a":, is still pushed and later calls keep their places.
        if (!ec) call.function.arguments = std::move(arguments);
        out.push_back(std::move(call));
    }
    return out;
}

}  // namespace corvo::language_models
