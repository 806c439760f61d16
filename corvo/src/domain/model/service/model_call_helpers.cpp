#include "domain/model/service/model_call_helpers.hpp"

#include "corvo/base/random.hpp"
#include "corvo/base/utf8.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <random>

namespace corvo::model {

namespace {

// The length of the UTF-8 sequence at the start of `s` and its code point.
std::pair<std::size_t, char32_t> code_point_at(std::string_view s) {
    const auto step = base::utf8::step(s, 0);
    return {step.length, step.code_point};
}

bool is_blank(const std::optional<base::SharedValue<std::string>>& text) { return !text || trim_white_space(**text).empty(); }

history_v2::LLMRawMultiContent text_part(std::string text) {
    history_v2::LLMRawMultiContent part;
    part.type = history_v2::LLMRawContentType::text;
    part.text = std::move(text);
    return part;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) { return util::trimmed_unicode_space(text); }

std::vector<RawChatMessage> adapt_messages_to_model(std::vector<RawChatMessage> messages, const CustomModel& model) {
    const bool no_images = model.multimodal.has_value() && !*model.multimodal;
    for (auto& message : messages) {
        std::vector<history_v2::LLMRawMultiContent> kept;
        const bool text_only = no_images && message.role == "user";
        for (auto& part : message.content) {
            const bool is_text = part.type == history_v2::LLMRawContentType::text;
            if (is_text && is_blank(part.text)) continue;
            if (!is_text && text_only) continue;
            kept.push_back(std::move(part));
        }
        if (text_only && kept.empty()) kept.push_back(text_part(std::string(images_not_supported_text)));
        if (message.role == "assistant" && kept.empty()) kept.push_back(text_part(""));
        message.content = std::move(kept);
    }
    return messages;
}

bool is_variable_true(const TemplateVariables& variables, std::string_view name) {
    auto it = variables.find(std::string(name));
    return it != variables.end() && it->second == "true";
}

std::vector<std::string> split_comma_list(std::string_view text) {
    std::vector<std::string> out;
    for (;;) {
        auto comma = text.find(',');
        out.emplace_back(trim_white_space(text.substr(0, comma)));
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

boost::json::value limit_context_lists(const boost::json::value& context) {
    boost::json::value out = context;
    if (!out.is_object()) return out;
    for (auto& member : out.as_object()) {
        if (!member.value().is_array()) continue;
        auto& list = member.value().as_array();
        if (list.size() > context_list_limit) list.erase(list.begin() + context_list_limit, list.end());
    }
    return out;
}

std::optional<std::string> extract_tag_text(std::string_view text, std::string_view tag) {
    const std::string name = RE2::QuoteMeta(re2::StringPiece(tag.data(), tag.size()));
    RE2 pattern("(?s)<" + name + "[^>]*>(.*?)</" + name + ">");
    if (!pattern.ok()) return std::nullopt;
    re2::StringPiece captured;
    if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern, &captured)) return std::nullopt;
    return std::string(trim_white_space(std::string_view(captured.data(), captured.size())));
}

std::int32_t estimate_text_tokens(std::string_view text) {
    const auto weight = [](char32_t cp) -> std::uint64_t {
        if (cp > 0x7F) return 10;
        return cp == 0x09 || cp == 0x0A || cp == 0x0C || cp == 0x0D || cp == 0x20 ? 2 : 3;
    };
    std::uint64_t sum = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // A byte below 0x80 is a code point of its own.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            sum += weight(c);
            ++i;
            continue;
        }
        auto [n, cp] = code_point_at(text.substr(i));
        i += n;
        sum += weight(cp);
    }
    return static_cast<std::int32_t>((sum + 9) / 10 + 8);
}

std::uint32_t estimate_prompt_tokens(const std::vector<RawChatMessage>& messages) {
    std::uint32_t total = 0;
    for (const auto& message : messages)
        for (const auto& part : message.content)
            if (part.type == history_v2::LLMRawContentType::text && part.text)
                total += static_cast<std::uint32_t>(estimate_text_tokens(**part.text));
    return total;
}

std::string last_double_slash_segment(std::string_view text) {
    auto at = text.rfind("//");
    if (at == std::string_view::npos) return std::string(text);
    return std::string(text.substr(at + 2));
}

std::optional<std::uint8_t> smart_selection_mode(const CustomModel& model) {
    if (!model.persist_meta || !model.persist_meta->smart_selection) return std::nullopt;
    return static_cast<std::uint8_t>(model.persist_meta->smart_selection->strategy);
}

std::uint8_t model_max_mode(const CustomModel& model) {
    if (auto stored = smart_selection_mode(model)) return *stored;
    if (model.model_name.ends_with("__max")) return 2;
    return model.persist_meta ? 0 : 3;
}

std::string random_span_hex() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return fmt::format("{:016x}", generator());
}

}  // namespace corvo::model
