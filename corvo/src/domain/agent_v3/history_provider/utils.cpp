/*
 * Translates chat messages between the form the model works with and the form kept in the history.
 * Saving goes through to_history_message, which folds a per-agent tool name into the shared one
 * and writes the id into the call's arguments. Loading goes through to_model_messages: each
 * message is converted on its own, then a pass over the finished list repairs names that depend on
 * the message before. No state is kept between calls, and arguments that do not parse or an
 * unexpected role are carried on as text or a placeholder instead of raising an error.
 */
#include "domain/agent_v3/history_provider/utils.hpp"

#include "corvo/base/log.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <type_traits>
#include <variant>

namespace corvo::agent_v3 {

namespace bj = boost::json;
using history_v2::LLMRawChatMessage;
using history_v2::LLMRawContentType;
using history_v2::LLMRawMultiContent;
using history_v2::LLMRawToolcallItem;

namespace {

// The whole text has to be one JSON value: further characters after it count as an error and give
// nothing. The text null parses, so it gives a value that holds null, not an empty optional.
std::optional<bj::value> parse_json(std::string_view text) {
    boost::system::error_code ec;
    bj::value v = bj::parse(text, ec);
    if (ec) return std::nullopt;
    return v;
}

// A text member of an object value; nothing when absent or not a text.
std::optional<std::string> text_member(const bj::value& v, std::string_view key) {
    const auto* o = v.if_object();
    if (!o) return std::nullopt;
    const auto* m = o->if_contains(key);
    if (!m || !m->is_string()) return std::nullopt;
    return std::string(m->get_string());
}

const bj::object* object_member(const bj::value& v, std::string_view key) {
    const auto* o = v.if_object();
    if (!o) return nullptr;
    const auto* m = o->if_contains(key);
    return m ? m->if_object() : nullptr;
}

// The arguments as JSON: a text value holds arguments that did not parse and is read again.
bj::value arguments_value(const bj::value& arguments) {
    if (const auto* s = arguments.if_string()) {
        // One level is unwrapped. Text that still does not parse is returned as it was, and
        // text_member then finds no instruction in it.
        if (auto parsed = parse_json(*s)) return std::move(*parsed);
    }
    return arguments;
}

// Text goes out untouched because serializing it would add quotes and escapes. This is the
// counterpart of normalize_history_tool_call, which keeps arguments that do not parse as a text
// value, so such arguments are stored again unchanged.
std::string arguments_text(const bj::value& arguments) {
    if (const auto* s = arguments.if_string()) return std::string(*s);
    return bj::serialize(arguments);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string stored_tool_name(const std::string& name) {
    return starts_with(name, agent_tool_prefix) ? std::string(stored_agent_tool) : name;
}

LLMRawMultiContent text_content(base::SharedValue<std::string> text) {
    LLMRawMultiContent part;
    part.type = LLMRawContentType::text;
    part.text = std::move(text);
    return part;
}

// A part that is neither text nor image is left out, so the result can be shorter than the input.
std::vector<LLMRawMultiContent> to_history_parts(const std::vector<framework::ContentPart>& parts) {
    std::vector<LLMRawMultiContent> out;
    out.reserve(parts.size());
    for (const auto& part : parts) {
        if (const auto* t = std::get_if<framework::content_part::Text>(&part)) {
            out.push_back(text_content(t->value));
        } else if (const auto* i = std::get_if<framework::content_part::Image>(&part)) {
            LLMRawMultiContent image;
            image.type = LLMRawContentType::image_url;
            image.image_url = history_v2::LLMRawChatImageURL{i->url, std::nullopt};
            out.push_back(std::move(image));
        }
    }
    return out;
}

// Treats a part that is not text as an image; a missing text or URL becomes an empty one, so the
// number of parts stays the same.
std::vector<framework::ContentPart> to_model_parts(const std::vector<LLMRawMultiContent>& parts) {
    std::vector<framework::ContentPart> out;
    out.reserve(parts.size());
    for (const auto& part : parts) {
        if (part.type == LLMRawContentType::text)
            out.emplace_back(framework::content_part::Text{part.text ? *part.text : base::SharedValue<std::string>()});
        else
            out.emplace_back(framework::content_part::Image{part.image_url ? part.image_url->url : std::string()});
    }
    return out;
}

// Missing values become empty text, zero or false, and the stored form cannot tell them from real
// ones. After a round trip through to_model_extra, a version that was unset reads as 0.
history_v2::LLMRawExtraInfo to_history_extra(const framework::ExtraInfo& e) {
    history_v2::LLMRawExtraInfo out;
    out.model = e.model.value_or("");
    out.model_name = e.model_name.value_or("");
    out.version = static_cast<std::uint32_t>(e.version.value_or(0));
    out.content = e.content.value_or("");
    out.input_token = static_cast<std::uint32_t>(e.input_token.value_or(0));
    out.expire_time = static_cast<std::uint64_t>(e.expire_time.value_or(0));
    out.context_reset = e.context_reset.value_or(false);
    return out;
}

framework::ExtraInfo to_model_extra(const history_v2::LLMRawExtraInfo& e) {
    framework::ExtraInfo out;
    out.model = e.model;
    out.model_name = e.model_name;
    out.version = e.version;
    out.content = e.content;
    out.input_token = e.input_token;
    out.expire_time = static_cast<std::int64_t>(e.expire_time);
    out.context_reset = e.context_reset;
    return out;
}

// A sub-agent call as stored: {"instruction", "args": {"instruction"}, "agent_id"}.
std::string stored_agent_arguments(std::string_view agent_id, const bj::value& arguments) {
    // For run_agent_search with the instruction "find x" and a thought, the stored object has that
    // instruction, args holding the same instruction, and the agent_id "search". The thought and
    // other arguments are not kept; a missing instruction becomes empty text.
    bj::value parsed = arguments_value(arguments);
    bj::object call;
    call["instruction"] = text_member(parsed, "instruction").value_or("");
    // The copy is taken while call holds just the instruction; later it would take agent_id along.
    bj::object args = call;
    call["args"] = std::move(args);
    call["agent_id"] = agent_id;
    return bj::serialize(call);
}

LLMRawToolcallItem to_history_call(const framework::ToolCall& call) {
    LLMRawToolcallItem out;
    out.index = call.index;
    out.id = call.id;
    out.type = call.type == framework::ToolCallType::custom ? "custom" : "function";
    const std::string& name = call.function.name;
    // The prefix has ten characters, so run_agent_search leaves the id "search" for the arguments.
    // A bare run_agent lacks the last underscore and takes the other branch.
    if (starts_with(name, agent_tool_prefix)) {
        out.function_call.name = std::string(stored_agent_tool);
        out.function_call.arguments =
            stored_agent_arguments(std::string_view(name).substr(agent_tool_prefix.size()), call.function.arguments);
    } else {
        out.function_call.name = name;
        out.function_call.arguments = arguments_text(call.function.arguments);
    }
    return out;
}

// The JSON tool-call form a model without native calls writes into its answer, with the stored
// sub-agent tool turned into the per-agent name; nothing when the text is not of that form.
std::optional<std::string> rewrite_agent_call_text(const std::string& text) {
    // A call named run_agent with thought "t" and params of agent_id "search" and instruction "go"
    // becomes run_agent_search with thought "t" and params of instruction "go" and thought "t".
    // Ordinary prose fails to parse, and the caller then keeps its text.
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const bj::object* toolcall = object_member(*parsed, "toolcall");
    if (!toolcall) return std::nullopt;
    const auto* name = toolcall->if_contains("name");
    if (!name || !name->is_string() || name->get_string() != stored_agent_tool) return std::nullopt;
    const auto* params = toolcall->if_contains("params");
    if (!params || !params->is_object()) return std::nullopt;

    const bj::value toolcall_value(*toolcall);
    const std::string thought = text_member(toolcall_value, "thought").value_or("");
    bj::object out;
    // Of the outer members only invoked_by and the rebuilt toolcall survive.
    if (const auto* invoked_by = parsed->get_object().if_contains("invoked_by")) out["invoked_by"] = *invoked_by;
    bj::object call;
    call["name"] = std::string(agent_tool_prefix) + text_member(*params, "agent_id").value_or(std::string(unknown_agent_id));
    call["thought"] = thought;
    bj::object call_params;
    call_params["instruction"] = text_member(*params, "instruction").value_or("");
    call_params["thought"] = thought;
    call["params"] = std::move(call_params);
    out["toolcall"] = std::move(call);
    return bj::serialize(out);
}

}  // namespace

framework::ToolCall normalize_history_tool_call(const LLMRawToolcallItem& call) {
    framework::ToolCall out;
    out.id = call.id;
    out.index = call.index;
    out.type = call.type == "custom" ? framework::ToolCallType::custom : framework::ToolCallType::function;
    auto parsed = parse_json(call.function_call.arguments);
    if (call.function_call.name == stored_agent_tool) {
        std::optional<std::string> agent_id = parsed ? text_member(*parsed, "agent_id") : std::nullopt;
        out.function.name = std::string(agent_tool_prefix) + agent_id.value_or(std::string(unknown_agent_id));
    } else {
        out.function.name = call.function_call.name;
    }
    // Moved only now, after agent_id was copied out. For a sub-agent the stored arguments pass
    // whole, with args and agent_id still inside; saving them again picks out the instruction and
    // builds the same form anew.
    out.function.arguments = parsed ? std::move(*parsed) : bj::value(call.function_call.arguments);
    return out;
}

// The final branch takes what is not a human, system or assistant message and relies on its result
// and toolcall members, so a new message kind without them would not compile here.
LLMRawChatMessage to_history_message(const framework::Message& message) {
    LLMRawChatMessage out;
    std::visit(
        [&out](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, framework::HumanMessage>) {
                out.role = "user";
                out.content = to_history_parts(m.content);
            } else if constexpr (std::is_same_v<M, framework::SystemMessage>) {
                out.role = "system";
                out.content = to_history_parts(m.content);
            } else if constexpr (std::is_same_v<M, framework::AIAssistant>) {
                out.role = "assistant";
                out.content = to_history_parts(m.content);
                if (m.tool_calls) {
                    std::vector<LLMRawToolcallItem> calls;
                    calls.reserve(m.tool_calls->size());
                    for (const auto& call : *m.tool_calls) calls.push_back(to_history_call(call));
                    out.tool_calls = std::move(calls);
                }
                if (m.extra_info) out.extra_info = to_history_extra(*m.extra_info);
            } else {
                out.role = "tool";
                // Text is stored as it is, other JSON serialized. Loading gives text in either
                // case, so a numeric result 5 comes back as the text "5".
                out.content.push_back(text_content(m.result->is_string() ? std::string(m.result->get_string())
                                                                         : bj::serialize(*m.result)));
                out.tool_call_id = m.toolcall.id;
                out.name = stored_tool_name(m.toolcall.function.name);
            }
        },
        static_cast<const framework::message::Variant&>(message));
    return out;
}

framework::Message to_model_message(const LLMRawChatMessage& message) {
    if (message.role == "user") {
        framework::HumanMessage m;
        m.content = to_model_parts(message.content);
        return m;
    }
    if (message.role == "system") {
        framework::SystemMessage m;
        m.content = to_model_parts(message.content);
        return m;
    }
    if (message.role == "assistant") {
        framework::AIAssistant m;
        m.content.reserve(message.content.size());
        for (const auto& part : message.content) {
            if (part.type != LLMRawContentType::text) {
                m.content.emplace_back(framework::content_part::Image{part.image_url ? part.image_url->url : ""});
                continue;
            }
            std::string text = part.text.value_or("");
            // Only assistant text is rewritten, so a user message that happens to hold such JSON
            // stays as written.
            if (auto rewritten = rewrite_agent_call_text(text)) text = std::move(*rewritten);
            m.content.emplace_back(framework::content_part::Text{std::move(text)});
        }
        if (message.tool_calls) {
            std::vector<framework::ToolCall> calls;
            calls.reserve(message.tool_calls->size());
            for (const auto& call : *message.tool_calls) calls.push_back(normalize_history_tool_call(call));
            m.tool_calls = std::move(calls);
        }
        if (message.extra_info) m.extra_info = to_model_extra(*message.extra_info);
        return m;
    }
    if (message.role == "tool") {
        framework::ToolMessage m;
        // Only the first call counts. to_history_message writes no tool_calls on a tool message,
        // so what it saved takes the other branch, where the name is used without adding an agent
        // id and the arguments are an empty object.
        if (message.tool_calls && !message.tool_calls->empty()) {
            m.toolcall = normalize_history_tool_call(message.tool_calls->front());
        } else {
            m.toolcall.id = message.tool_call_id.value_or("");
            m.toolcall.function.name = message.name.value_or("");
            m.toolcall.function.arguments = bj::object();
        }
        std::string result;
        for (const auto& part : message.content)
            if (part.type == LLMRawContentType::text && part.text) result += *part.text;
        m.result = bj::string(result);
        return m;
    }
    // The placeholder keeps the list as long as the stored one, which matters to
    // fix_agent_finish_names, as it looks at neighbours.
    CORVO_LOG_WARN("Unknown role: {}", message.role);
    return framework::Message::system("unknown role");
}

std::vector<framework::Message> fix_agent_finish_names(std::vector<framework::Message> messages) {
    // Starts at 1 because each step looks at the message just before. Only that one is examined: a
    // second tool result in a row follows a tool message and keeps its name.
    for (std::size_t i = 1; i < messages.size(); ++i) {
        auto* tool = std::get_if<framework::ToolMessage>(&messages[i]);
        if (!tool || tool->toolcall.function.name != "agent_finish") continue;
        const auto* assistant = std::get_if<framework::AIAssistant>(&messages[i - 1]);
        if (!assistant || !assistant->tool_calls) continue;
        for (const auto& call : *assistant->tool_calls) {
            if (starts_with(call.function.name, stored_agent_tool)) {
                tool->toolcall.function.name = call.function.name;
                break;
            }
        }
    }
    return messages;
}

std::vector<framework::Message> to_model_messages(const std::vector<LLMRawChatMessage>& messages) {
    std::vector<framework::Message> out;
    out.reserve(messages.size());
    for (const auto& m : messages) out.push_back(to_model_message(m));
    // Has to come after the conversion, since it copies the per-agent names that
    // normalize_history_tool_call has just built.
    return fix_agent_finish_names(std::move(out));
}

}  // namespace corvo::agent_v3
