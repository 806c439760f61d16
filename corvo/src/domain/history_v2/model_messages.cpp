#include "domain/history_v2/model_messages.hpp"

#include "infrastructure/llm_client/sigv4.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <re2/re2.h>

#include <map>
#include <unordered_map>

namespace corvo::history_v2 {

namespace {

namespace bj = boost::json;

LLMRawMultiContent text_part(std::string text) {
    return LLMRawMultiContent{LLMRawContentType::text, std::move(text), std::nullopt, std::nullopt};
}

LLMRawChatMessage only_text(std::string role, std::string text) {
    LLMRawChatMessage m;
    m.role = std::move(role);
    m.content.push_back(text_part(std::move(text)));
    return m;
}

bool has_tool_calls(const LLMRawChatMessage& m) { return m.tool_calls && !m.tool_calls->empty(); }

LLMRawChatMessage raw_call_message(std::string thought, std::string name, bj::value params) {
    RawLLMResponse response{RawLLMResponseToolCall{std::move(thought), std::move(name), std::move(params)}};
    return only_text("assistant", json::to_json_text(response));
}

bj::value summary_params(std::string text) { return bj::object{{"summary", std::move(text)}}; }

std::vector<LLMRawChatMessage> to_raw(std::vector<LLMRawChatMessage> messages) {
    std::vector<LLMRawChatMessage> out;
    std::map<std::string, LLMRawChatMessage> pending;
    for (auto& m : messages) {
        if (m.role == "assistant") {
            std::string text = join_text_parts(m);
            if (!has_tool_calls(m)) {
                out.push_back(raw_call_message("", "finish", summary_params(std::move(text))));
                continue;
            }
            const bool single = m.tool_calls->size() == 1;
            bool first = true;
            for (auto& call : *m.tool_calls) {
                const std::string& name = call.function_call.name;
                LLMRawChatMessage built;
                if (name == "finish" || name == "response_to_user") {
                    built = raw_call_message("", name, summary_params(text));
                } else {
                    boost::system::error_code ec;
                    bj::value params = bj::parse(call.function_call.arguments, ec);
                    if (ec) {
                        base::logger().warn("[HistoryV2] Failed to parse function call arguments: {}", ec.message());
                        params = bj::string(call.function_call.arguments);
                    }
                    built = raw_call_message(first ? text : std::string(), name, std::move(params));
                }
                first = false;
                if (single) {
                    pending.clear();
                    out.push_back(std::move(built));
                } else {
                    pending.insert_or_assign(call.id, std::move(built));
                }
            }
        } else if (m.role == "tool") {
            if (auto it = pending.find(m.tool_call_id.value_or(std::string())); it != pending.end()) {
                out.push_back(std::move(it->second));
                pending.erase(it);
            }
            LLMRawChatMessage user;
            user.role = "user";
            user.content = std::move(m.content);
            out.push_back(std::move(user));
        } else {
            out.push_back(std::move(m));
        }
    }
    return out;
}

std::vector<LLMRawChatMessage> to_single_chat(std::vector<LLMRawChatMessage> messages) {
    std::unordered_map<std::string, std::string> tool_names;
    for (const auto& m : messages)
        if (m.role == "assistant" && m.tool_calls)
            for (const auto& call : *m.tool_calls) tool_names[call.id] = call.function_call.name;
    for (auto& m : messages) {
        if (m.role == "assistant" && has_tool_calls(m)) {
            auto calls = std::move(*m.tool_calls);
            m.tool_calls.reset();
            for (const auto& call : calls) {
                const auto& name = call.function_call.name;
                if (name == "finish" || name == "Complete" || name == "CompactFake" || name == "response_to_user")
                    continue;
                m.content.push_back(text_part("Calling the " + name + " tool with the following input: \"" +
                                              call.function_call.arguments + "\""));
            }
        } else if (m.role == "tool") {
            m.role = "user";
            m.name.reset();
            auto id = std::move(m.tool_call_id);
            m.tool_call_id.reset();
            if (id) {
                if (auto it = tool_names.find(*id); it != tool_names.end()) {
                    std::string text = "Result of the calling the " + it->second + " tool:\n\n" + join_text_parts(m);
                    m.content.clear();
                    m.content.push_back(text_part(std::move(text)));
                }
            }
        }
    }
    return messages;
}

std::string fix_call_id(std::string_view text) { return "fix_" + llm_client::sha256_hex(text).substr(0, 32); }

// Repairs a record written without a form: an assistant text holding a JSON tool call.
std::vector<LLMRawChatMessage> repair_unmoded(std::vector<LLMRawChatMessage> messages) {
    auto& first = messages.front();
    if (first.role != "assistant" || has_tool_calls(first) || first.content.empty() || !first.content[0].text)
        return messages;
    const std::string text = *first.content[0].text;
    auto parsed = parse_raw_llm_response(text);
    if (!parsed) return messages;
    const std::string id = fix_call_id(text);
    auto& call = parsed->toolcall;
    first.content.clear();
    first.content.push_back(text_part(call.thought));
    first.tool_calls = std::vector<LLMRawToolcallItem>{
        LLMRawToolcallItem{0, id, "function", LLMRawFunctionCall{call.name, bj::serialize(call.params)}}};
    if (messages.size() > 1) {
        messages[1].role = "tool";
        messages[1].tool_call_id = id;
        messages[1].name = call.name;
    }
    return messages;
}

std::vector<LLMRawChatMessage> single_assistant_bare(std::vector<LLMRawChatMessage> messages) {
    if (messages.size() == 1 && messages[0].role == "assistant") {
        LLMRawChatMessage bare;
        bare.role = "assistant";
        bare.content = std::move(messages[0].content);
        messages[0] = std::move(bare);
    }
    return messages;
}

std::string strip_rule_blocks(std::string text) {
    static const RE2 important("(?s)<important_rules>\n.*?</important_rules>");
    static const RE2 response("(?s)<response>\n.*?</response>");
    RE2::GlobalReplace(&text, important, "");
    RE2::GlobalReplace(&text, response, "");
    const auto begin = text.find_first_not_of(" \t\n\r\f\v");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\n\r\f\v");
    return text.substr(begin, end - begin + 1);
}

std::vector<LLMRawChatMessage> strip_user_rules(std::vector<LLMRawChatMessage> messages) {
    for (auto& m : messages) {
        if (m.role != "user") continue;
        LLMRawChatMessage rebuilt;
        rebuilt.role = "user";
        for (auto& part : m.content) {
            if (part.type != LLMRawContentType::text) {
                rebuilt.content.push_back(std::move(part));
                continue;
            }
            std::string kept = strip_rule_blocks(part.text ? **part.text : std::string());
            if (!kept.empty()) rebuilt.content.push_back(text_part(std::move(kept)));
        }
        m = std::move(rebuilt);
    }
    return messages;
}

}  // namespace

std::expected<RawLLMResponse, std::string> parse_raw_llm_response(std::string_view text) {
    auto parsed = json::from_text<RawLLMResponse>(text);
    if (!parsed) return std::unexpected(parsed.error().message);
    return std::move(*parsed);
}

std::vector<LLMRawChatMessage> to_model_messages(HistoryV2MessagesMode target, HistoryV2Entity record,
                                                 bool mark_invoked_by, const AgentNameLookup& agent_names) {
    auto& stored = record.messages;
    std::vector<LLMRawChatMessage> messages = std::move(stored.raw_messages);
    const auto& mode = stored.mode;
    const auto& section = stored.important_user_message_prompt_section;
    if (target == HistoryV2MessagesMode::Raw) {
        if (section || !mode) return messages;
        return to_raw(std::move(messages));
    }
    if (target == HistoryV2MessagesMode::SingleChat) {
        if (!mode) return messages;
        return to_single_chat(std::move(messages));
    }
    if (mode == HistoryV2MessagesMode::FunctionCall) {
        // as stored
    } else if (!section) {
        if (mode) {
            messages = single_assistant_bare(std::move(messages));
        } else if (!messages.empty() && messages.front().role == "assistant" && !has_tool_calls(messages.front())) {
            messages = repair_unmoded(std::move(messages));
        } else {
            messages = single_assistant_bare(std::move(messages));
        }
    } else if (section->response_rules) {
        messages = strip_user_rules(std::move(messages));
    }
    if (mark_invoked_by && !messages.empty() && messages.front().role == "assistant" &&
        record.content_source != "exception") {
        std::optional<std::string> name;
        if (record.agent_type && agent_names) name = agent_names(*record.agent_type);
        messages.front().content.push_back(text_part("<invoked_by>" + name.value_or("Builder") + "</invoked_by>"));
    }
    if (record.micro_compacted == true) {
        for (auto& m : messages) {
            if (m.role != "tool") continue;
            m.content.clear();
            m.content.push_back(text_part("[Old tool result content cleared]"));
        }
    }
    return messages;
}

std::vector<HistoryV2Entity> user_append_process(std::vector<HistoryV2Entity> records) {
    if (records.empty()) return records;
    std::vector<HistoryV2Entity> out;
    out.reserve(records.size());
    auto with_parts = [](const HistoryV2Entity& append, std::vector<LLMRawMultiContent> parts) {
        HistoryV2Entity copy = append;
        LLMRawChatMessage user;
        user.role = "user";
        user.content = std::move(parts);
        copy.messages.raw_messages = {std::move(user)};
        return copy;
    };
    std::size_t i = 0;
    while (i < records.size()) {
        HistoryV2Entity r = std::move(records[i++]);
        std::vector<HistoryV2Entity> aside;
        auto tool = std::find_if(r.messages.raw_messages.begin(), r.messages.raw_messages.end(),
                                 [](const LLMRawChatMessage& m) { return m.role == "tool"; });
        const bool has_tool = tool != r.messages.raw_messages.end();
        while (i < records.size() && records[i].content_source == "user_append") {
            HistoryV2Entity& a = records[i++];
            std::vector<LLMRawMultiContent> texts, images;
            auto user = std::find_if(a.messages.raw_messages.begin(), a.messages.raw_messages.end(),
                                     [](const LLMRawChatMessage& m) { return m.role == "user"; });
            if (user != a.messages.raw_messages.end())
                for (const auto& part : user->content)
                    (part.type == LLMRawContentType::text ? texts : images).push_back(part);
            if (has_tool) {
                tool->content.insert(tool->content.end(), texts.begin(), texts.end());
                if (!images.empty()) aside.push_back(with_parts(a, std::move(images)));
            } else if (texts.empty() && images.empty()) {
                aside.push_back(std::move(a));
            } else {
                if (!texts.empty()) aside.push_back(with_parts(a, std::move(texts)));
                if (!images.empty()) aside.push_back(with_parts(a, std::move(images)));
            }
        }
        out.push_back(std::move(r));
        for (auto& a : aside) out.push_back(std::move(a));
    }
    return out;
}

}  // namespace corvo::history_v2
