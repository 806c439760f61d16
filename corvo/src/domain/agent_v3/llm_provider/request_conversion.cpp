/*
 * Converts framework messages and tools into the model service's raw form, and supplies the
 * rewrites, checks and code tables that shape a request. Messages are converted first; the
 * rewrites then work on that raw list and recognise things by role, part type and call type, so
 * those strings and enums tie the functions together. Converted tool sets are kept in a small
 * process-wide list guarded by a mutex, the only state shared between calls. Everything else works
 * on its arguments alone.
 */
#include "domain/agent_v3/llm_provider/request_conversion.hpp"

#include "corvo/base/json_compare.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <variant>

namespace corvo::agent_v3::llm_provider {

namespace bj = boost::json;
using history_v2::LLMRawContentType;
using history_v2::LLMRawMultiContent;

namespace {

LLMRawMultiContent text_part(base::SharedValue<std::string> text) {
    LLMRawMultiContent part;
    // The type is set as well as the text because the filter and the two counters tell parts apart
    // by type.
    part.type = LLMRawContentType::text;
    part.text = std::move(text);
    return part;
}

std::vector<LLMRawMultiContent> parts_of(const std::vector<framework::ContentPart>& content) {
    std::vector<LLMRawMultiContent> parts;
    parts.reserve(content.size());
    for (const auto& part : content) {
        if (const auto* text = std::get_if<framework::content_part::Text>(&part)) {
            parts.push_back(text_part(text->value));
        } else {
            // std::get throws if the part is neither Text nor Image, so a new kind of part needs
            // its own branch here.
            const auto& image = std::get<framework::content_part::Image>(part);
            LLMRawMultiContent raw;
            raw.type = LLMRawContentType::image_url;
            raw.image_url = history_v2::LLMRawChatImageURL{image.url, std::nullopt};
            parts.push_back(std::move(raw));
        }
    }
    return parts;
}

history_v2::LLMRawToolcallItem raw_call(const framework::ToolCall& call) {
    history_v2::LLMRawToolcallItem item;
    item.index = call.index;
    item.id = call.id;
    // unwrap_custom_tool_arguments looks for exactly this "custom" text.
    item.type = call.type == framework::ToolCallType::custom ? "custom" : "function";
    item.function_call.name = call.function.name;
    // Arguments already held as a string go out as they are, since serialising them would add
    // quotes and escapes. The object {"a":1} and a string holding that same text both end up as
    // {"a":1}.
    item.function_call.arguments =
        call.function.arguments->is_string() ? std::string(call.function.arguments->get_string())
                                             : bj::serialize(*call.function.arguments);
    return item;
}

// What a raw tool is made of, beside the raw tool made of it.
struct KeptTool {
    std::string name;
    std::string description;
    bj::value parameters;
};
// The definitions are the key of an entry and raw is its value, with both lists in the same order.
struct KeptToolSet {
    std::vector<KeptTool> definitions;
    std::vector<adapter::LLMRawChatTool> raw;
};

// Position matters: the same tools in another order do not match. The size check comes first so
// that indexing both lists by i stays in range.
bool same_tools(const std::vector<KeptTool>& kept, const std::vector<framework::tool::ToolDefinition>& tools) {
    if (kept.size() != tools.size()) return false;
    for (std::size_t i = 0; i < tools.size(); ++i)
        if (kept[i].name != tools[i].name || kept[i].description != tools[i].description ||
            !json::same_text_form(kept[i].parameters, tools[i].parameters))
            return false;
    return true;
}

// The most recently offered tool sets first; a turn offers one or a few (its agent, its sub-agents).
constexpr std::size_t kept_tool_sets = 8;
// Must be held for each access to the list behind kept_tools(), including while an entry is being
// copied out.
std::mutex kept_tools_mutex;
std::vector<KeptToolSet>& kept_tools() {
    // Allocated once and not deleted, so no destructor runs at exit and late callers can still use
    // the list.
    static auto* sets = new std::vector<KeptToolSet>();
    return *sets;
}

// Absent and empty text both count as blank. The range from tab to carriage return covers the
// ASCII line and tab characters; a Unicode space such as U+00A0 is not blank, so its part is kept.
bool is_blank(const std::optional<base::SharedValue<std::string>>& text) {
    if (!text) return true;
    const std::string& t = **text;
    return std::all_of(t.begin(), t.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

std::expected<std::vector<RawMessage>, std::string> to_raw_chat_messages(std::span<const framework::Message> messages) {
    std::vector<RawMessage> raw;
    raw.reserve(messages.size());
    for (const auto& message : messages) {
        RawMessage out;
        std::visit(
            [&](const auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, framework::HumanMessage>) {
                    out.role = "user";
                    out.content = parts_of(m.content);
                } else if constexpr (std::is_same_v<M, framework::AIAssistant>) {
                    out.role = "assistant";
                    out.content = parts_of(m.content);
                    // An empty call list becomes an absent one, so the raw message carries
                    // tool_calls only when there are calls.
                    if (m.tool_calls && !m.tool_calls->empty()) {
                        out.tool_calls.emplace();
                        for (const auto& call : *m.tool_calls) out.tool_calls->push_back(raw_call(call));
                    }
                } else if constexpr (std::is_same_v<M, framework::SystemMessage>) {
                    out.role = "system";
                    out.content = parts_of(m.content);
                } else {
                    // Takes each remaining message type, which must have toolcall and result
                    // members; one without them fails to compile here.
                    out.role = "tool";
                    out.tool_call_id = m.toolcall.id;
                    // A string result is sent without JSON quotes, any other value as its JSON
                    // text.
                    out.content.push_back(
                        text_part(m.result->is_string() ? std::string(m.result->get_string()) : bj::serialize(*m.result)));
                }
            },
            static_cast<const framework::message::Variant&>(message));
        raw.push_back(std::move(out));
    }
    return raw;
}

// Looks for a kept set under the lock, converts outside it on a miss, then locks again to store
// the result. Two threads may therefore miss on the same set and both store it; the lookup takes
// the first match, so the extra entry only uses up a slot.
std::expected<std::vector<adapter::LLMRawChatTool>, std::string> to_raw_chat_tools(
    const std::vector<framework::tool::ToolDefinition>& tools) {
    {
        std::lock_guard lock(kept_tools_mutex);
        auto& sets = kept_tools();
        for (std::size_t i = 0; i < sets.size(); ++i) {
            if (!same_tools(sets[i].definitions, tools)) continue;
            // Moves the match to the front and shifts those before it back by one: with A, B, C
            // and a match at index 2 the order becomes C, A, B. This keeps the least recently used
            // set at the end.
            std::rotate(sets.begin(), sets.begin() + static_cast<std::ptrdiff_t>(i),
                        sets.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            // The copy is made before the lock is released. Callers own their copy, so the
            // placeholder that prepare_raw_chat_call may append does not reach the kept set.
            return sets.front().raw;
        }
    }
    std::vector<adapter::LLMRawChatTool> raw;
    raw.reserve(tools.size());
    for (const auto& tool : tools) {
        adapter::LLMRawChatTool out;
        out.type = "function";
        out.function.name = tool.name;
        out.function.description = tool.description;
        out.function.parameters = adapter::tool_schema_text(tool.parameters);
        raw.push_back(std::move(out));
    }
    KeptToolSet kept;
    kept.definitions.reserve(tools.size());
    // The definitions are copied because the entry outlives the caller's list.
    for (const auto& tool : tools) kept.definitions.push_back(KeptTool{tool.name, tool.description, tool.parameters});
    kept.raw = raw;
    std::lock_guard lock(kept_tools_mutex);
    auto& sets = kept_tools();
    sets.insert(sets.begin(), std::move(kept));
    // One insertion adds one entry, so dropping a single one restores the limit: the ninth set
    // pushes out the one unused for longest.
    if (sets.size() > kept_tool_sets) sets.pop_back();
    return raw;
}

void filter_message_parts(std::vector<RawMessage>& messages, bool images_allowed) {
    for (auto& message : messages) {
        auto& parts = message.content;
        // Images are dropped from user messages only; other roles keep theirs even when images are
        // not allowed.
        const bool keep_images = message.role != "user" || images_allowed;
        if (keep_images) {
            // The type test protects image parts, which carry no text and would otherwise count as
            // blank.
            std::erase_if(parts, [](const LLMRawMultiContent& p) { return p.type == LLMRawContentType::text && is_blank(p.text); });
        } else {
            std::erase_if(parts, [](const LLMRawMultiContent& p) {
                return p.type == LLMRawContentType::image_url || is_blank(p.text);
            });
            // The notice appears only when nothing else is left: an image with "hi" becomes just
            // "hi", while an image alone becomes the notice.
            if (parts.empty()) parts.push_back(text_part(std::string(images_not_supported_text)));
        }
        // An assistant turn made only of tool calls has no parts of its own and gets its empty one
        // here.
        if (message.role == "assistant" && parts.empty()) parts.push_back(text_part(std::string()));
    }
}

void mark_prompt_cache(std::vector<RawMessage>& messages, bool native, std::uint8_t provider_code) {
    // Clearing comes before the early return, so provider 9 is sent no marks at all, and marks
    // from an earlier request do not pile up.
    for (auto& message : messages)
        for (auto& part : message.content) part.cache_control.reset();
    if (provider_code == 9 || messages.empty()) return;
    auto& first = messages.front().content;
    // The minimum keeps the unsigned subtraction below from wrapping on a short message. With five
    // parts and native calls two marks go to indexes 3 and 4; with one part only index 0 is
    // marked.
    const std::size_t marks = std::min<std::size_t>(first.size(), native ? 2 : 3);
    for (std::size_t i = first.size() - marks; i < first.size(); ++i) first[i].cache_control = history_v2::LLMCacheControl{};
    // With a single message, first and last are the same and its final part is already marked. The
    // empty check guards back().
    if (messages.size() >= 2 && !messages.back().content.empty())
        messages.back().content.back().cache_control = history_v2::LLMCacheControl{};
}

// Run this once per request: the text taken out may itself be JSON of the same shape, and a second
// pass would unwrap it again.
void unwrap_custom_tool_arguments(std::vector<RawMessage>& messages) {
    for (auto& message : messages) {
        if (!message.tool_calls) continue;
        for (auto& call : *message.tool_calls) {
            if (call.type != "custom") continue;
            boost::system::error_code ec;
            const bj::value parsed = bj::parse(call.function_call.arguments, ec);
            // Arguments that are not JSON are taken to be plain text and stay as they are.
            if (ec) continue;
            if (const auto* object = parsed.if_object()) {
                const auto* input = object->if_contains("input");
                // Only a string is taken out: {"input":"ls"} becomes ls, while {"input":1} is left
                // whole.
                if (input && input->is_string()) call.function_call.arguments = std::string(input->get_string());
            } else if (const auto* array = parsed.if_array(); array && array->size() == 1 && (*array)[0].is_string()) {
                call.function_call.arguments = std::string((*array)[0].get_string());
            }
        }
    }
}

// An assistant message with calls a and b, followed by results b, a, c and one without id, comes
// out as call a, result a, call b, result b, result c, then the one without id.
std::vector<RawMessage> separate_tool_calls(std::vector<RawMessage> messages) {
    std::vector<RawMessage> out;
    out.reserve(messages.size());
    std::size_t i = 0;
    while (i < messages.size()) {
        RawMessage& message = messages[i];
        // Messages without calls pass through unchanged, including tool messages that do not
        // directly follow an assistant message with calls.
        if (message.role != "assistant" || !message.tool_calls || message.tool_calls->empty()) {
            out.push_back(std::move(message));
            ++i;
            continue;
        }
        std::vector<std::pair<std::string, RawMessage>> by_id;  // kept in arrival order
        std::vector<RawMessage> without_id;
        std::size_t j = i + 1;
        // Only the unbroken run of tool messages after the assistant message is gathered; the
        // first other role ends it, and j marks where it stopped.
        for (; j < messages.size() && messages[j].role == "tool"; ++j) {
            if (!messages[j].tool_call_id) {
                without_id.push_back(std::move(messages[j]));
                continue;
            }
            const std::string id = *messages[j].tool_call_id;
            auto found = std::find_if(by_id.begin(), by_id.end(), [&](const auto& e) { return e.first == id; });
            // A later result with the same id replaces the earlier one but keeps its place in the
            // order.
            if (found != by_id.end())
                found->second = std::move(messages[j]);
            else
                by_id.emplace_back(id, std::move(messages[j]));
        }
        // The calls are moved out first, so the copies of message made below do not carry the full
        // list along.
        const std::vector<history_v2::LLMRawToolcallItem> calls = std::move(*message.tool_calls);
        for (std::size_t k = 0; k < calls.size(); ++k) {
            RawMessage single = message;
            single.tool_calls = std::vector<history_v2::LLMRawToolcallItem>{calls[k]};
            // Only the first copy keeps the assistant's content; repeating it would make the text
            // appear once per call.
            if (k > 0) single.content = {text_part(std::string())};
            out.push_back(std::move(single));
            auto found = std::find_if(by_id.begin(), by_id.end(), [&](const auto& e) { return e.first == calls[k].id; });
            // A call without a result is sent alone. Erasing a used result means that of two calls
            // sharing an id only the first gets it, and the loop below does not send it twice.
            if (found != by_id.end()) {
                out.push_back(std::move(found->second));
                by_id.erase(found);
            }
        }
        for (auto& [id, result] : by_id) out.push_back(std::move(result));
        for (auto& result : without_id) out.push_back(std::move(result));
        // Skips the tool messages already moved into the output; visiting them again would emit
        // moved-from messages.
        i = j;
    }
    return out;
}

std::optional<std::string> overlong_mcp_tool(const std::vector<adapter::LLMRawChatTool>& tools) {
    for (const auto& tool : tools) {
        const std::string& name = tool.function.name;
        // The size is in bytes, so a name with non-ASCII letters reaches the limit with fewer
        // characters. A name of 64 bytes passes and one of 65 is returned; names without the
        // prefix may be any length.
        if (name.starts_with("mcp_") && name.size() >= mcp_tool_name_limit) return name;
    }
    return std::nullopt;
}

adapter::LLMRawChatTool placeholder_tool() {
    adapter::LLMRawChatTool tool;
    tool.type = "function";
    tool.function.name = std::string(placeholder_tool_name);
    tool.function.description = "PLACEHOLDER ONLY - DO NOT CALL";
    // An object schema without properties, written as JSON text because this field holds the
    // schema as text for ordinary tools too.
    tool.function.parameters = R"({"type":"object","properties":{}})";
    return tool;
}

std::uint8_t request_agent_code(AgentType type) {
    using T = AgentType;
    switch (type) {
        case T::chat: return 1;
        case T::inline_chat: return 4;
        case T::reader:
        // This type gets 2 here but belongs to family 1 in agent_family_code, so
        // prepare_raw_chat_call sends it as 7 when it runs under its own type.
        case T::vond_builder_project_preparation:
        case T::dsl_agent: return 2;
        case T::ui_builder:
        case T::ui_builder_requirement:
        case T::ui_builder_project_preparation:
        case T::ui_builder_coding:
        case T::ui_builder_dev: return 5;
        case T::vond_coder:
        case T::search: return 6;
        case T::vond_builder:
        case T::vond_builder_search:
        case T::vond_builder_document:
        case T::vond_builder_dev:
        case T::vond_builder_web_development: return 7;
        case T::chat_v3: return 8;
        case T::builder_v3:
        case T::builder_with_mcp_v3:
        case T::custom_v3: return 10;
        case T::code_reviewer: return 12;
        case T::refactor_scoper:
        case T::refactor_finder:
        case T::refactor_planner:
        case T::refactor_incrementer: return 13;
        case T::code_review_summary: return 14;
        default: return 2;
    }
}

// The result picks the request type and, for families 1 and 2, also replaces the request's
// function code, so a type moved between groups here changes both.
std::uint8_t agent_family_code(AgentType type, bool use_agent_type) {
    using T = AgentType;
    switch (type) {
        case T::ui_builder:
        case T::ui_builder_requirement:
        case T::ui_builder_project_preparation:
        case T::ui_builder_coding:
        case T::ui_builder_dev: return 0;
        case T::vond_builder:
        case T::vond_builder_search:
        case T::vond_builder_document:
        case T::vond_builder_project_preparation:
        case T::vond_builder_dev:
        case T::vond_builder_web_development: return 1;
        case T::vond_coder:
        case T::search: return 2;
        // As a secondary type, custom_v3 lands in family 2, which turns its function code from 10
        // into 6.
        case T::custom_v3: return use_agent_type ? 3 : 2;
        default: return 3;
    }
}

std::optional<adapter::RawChatRequestType> request_type_of_family(std::uint8_t family) {
    switch (family) {
        case 0: return adapter::RawChatRequestType::web_app_builder_v2;
        case 1: return adapter::RawChatRequestType::vond_builder;
        case 2: return adapter::RawChatRequestType::vond_coder;
        // Family 3 and unknown numbers name no request type, and the field stays unset.
        default: return std::nullopt;
    }
}

// Counts bytes, not characters, and covers text parts only; tool-call arguments are not included.
std::size_t messages_text_length(const std::vector<RawMessage>& messages) {
    std::size_t total = 0;
    for (const auto& m : messages)
        for (const auto& p : m.content)
            if (p.type == LLMRawContentType::text && p.text) total += (*p.text)->size();
    return total;
}

std::size_t messages_images_count(const std::vector<RawMessage>& messages) {
    std::size_t total = 0;
    for (const auto& m : messages)
        for (const auto& p : m.content) total += p.type == LLMRawContentType::image_url ? 1 : 0;
    return total;
}

}  // namespace corvo::agent_v3::llm_provider
