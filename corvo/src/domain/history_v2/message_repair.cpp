#include "domain/history_v2/message_repair.hpp"

#include "domain/history_v2/token_estimation.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <boost/json/parse.hpp>

#include <re2/re2.h>

#include <cmath>
#include <limits>

namespace corvo::history_v2 {

namespace {

namespace bj = boost::json;

bool is_json_object(const std::string& text) {
    boost::system::error_code ec;
    bj::value v = bj::parse(text, ec);
    return !ec && v.is_object();
}

// The `summary` of finish parameters: an object with a "summary" text, or a one-element array.
std::optional<std::string> finish_summary(const std::string& arguments) {
    boost::system::error_code ec;
    bj::value v = bj::parse(arguments, ec);
    if (ec) return std::nullopt;
    const bj::value* summary = nullptr;
    if (auto* o = v.if_object()) {
        auto it = o->find("summary");
        if (it != o->end()) summary = &it->value();
    } else if (auto* a = v.if_array()) {
        if (a->size() == 1) summary = &(*a)[0];
    }
    if (!summary || !summary->is_string()) return std::nullopt;
    return std::string(summary->get_string());
}

bool is_empty_assistant(const LLMRawChatMessage& m) {
    if (!m.content.empty()) return false;
    if (!m.tool_calls) return true;
    for (const auto& call : *m.tool_calls)
        if (!call.function_call.name.empty() && !call.function_call.arguments.empty()) return false;
    return true;
}

std::int32_t saturate32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

std::int32_t parse_dimension(const std::string& digits) {
    try {
        std::size_t used = 0;
        long long v = std::stoll(digits, &used);
        if (used != digits.size() || v > std::numeric_limits<std::int32_t>::max()) return 1024;
        return static_cast<std::int32_t>(v);
    } catch (...) {
        return 1024;
    }
}

}  // namespace

void repair_tool_call_messages(HistoryV2MessagesMode mode, std::vector<LLMRawChatMessage>& messages) {
    if (mode != HistoryV2MessagesMode::FunctionCall) return;
    std::size_t i = 0;
    while (i < messages.size()) {
        auto& m = messages[i];
        if (m.role != "assistant") {
            ++i;
            continue;
        }
        if (m.tool_calls)
            for (auto& call : *m.tool_calls)
                if (!is_json_object(call.function_call.arguments)) call.function_call.arguments = "{}";
        std::erase_if(m.content, [](const LLMRawMultiContent& p) {
            return p.type == LLMRawContentType::text && (!p.text || (*p.text)->empty());
        });
        if (!is_empty_assistant(m)) {
            ++i;
            continue;
        }
        messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(i));
        while (i < messages.size() && messages[i].role == "tool") messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(i));
    }
    for (std::size_t k = 0; k < messages.size(); ++k) {
        auto& m = messages[k];
        if (m.role != "assistant" || !m.tool_calls) continue;
        if (k + 1 < messages.size() && messages[k + 1].role == "tool") continue;
        if (m.tool_calls->empty()) {
            base::logger().warn("[HistoryV2] Fixing toolcall message failed: {}", json::debug_form(m));
            continue;
        }
        const auto& first = m.tool_calls->front();
        std::optional<std::string> summary;
        if (first.function_call.name == "finish" || first.function_call.name == "response_to_user")
            summary = finish_summary(first.function_call.arguments);
        if (summary && !summary->empty()) {
            if (m.content.empty())
                m.content.push_back(LLMRawMultiContent{LLMRawContentType::text, *summary, std::nullopt, std::nullopt});
            else
                m.content.front().text = *summary;
        } else {
            base::logger().warn("[HistoryV2] Fixing toolcall message failed: {}", json::debug_form(first));
        }
        m.tool_calls.reset();
    }
}

std::optional<std::vector<LLMRawMultiContent>> collect_summary_images(const std::vector<HistoryV2Entity>& records,
                                                                     std::size_t checkpoint, std::int32_t look_back,
                                                                     std::int32_t token_limit) {
    std::vector<LLMRawMultiContent> parts;
    std::int32_t counted = 0;
    for (std::size_t i = std::min(checkpoint, records.size()); i-- > 0;) {
        const auto& r = records[i];
        if (!r.messages.important_user_message_prompt_section) continue;
        if (++counted > look_back) return std::nullopt;
        for (const auto& m : r.messages.raw_messages) {
            if (m.role != "user") continue;
            for (const auto& p : m.content)
                if (p.type != LLMRawContentType::text) parts.push_back(p);
        }
        if (!parts.empty()) break;
    }
    if (parts.empty()) return std::nullopt;
    const std::int32_t share = token_limit / static_cast<std::int32_t>(parts.size());
    static const RE2 size_suffix("_(\\d+)x(\\d+)$");
    for (auto& part : parts) {
        if (!part.image_url) {
            base::logger().warn("[HistoryV2] Failed to resize multi-modal message: System error: Only image url can be resized");
            continue;
        }
        std::int32_t width = 1024, height = 1024;
        if (part.image_url->size) {
            width = part.image_url->size->width;
            height = part.image_url->size->height;
        } else {
            std::string w, h;
            if (RE2::PartialMatch(part.image_url->url, size_suffix, &w, &h)) {
                width = parse_dimension(w);
                height = parse_dimension(h);
            }
        }
        std::vector<context::Multimedia> one{{"image", "", width, height, "", false}};
        const std::int64_t tokens = estimate_multimedia_tokens(&one);
        if (tokens > share) {
            const double f = std::sqrt(static_cast<double>(share) / static_cast<double>(tokens));
            width = saturate32(width * f);
            height = saturate32(height * f);
        }
        part.image_url->size = LLMRawMultiContentImageSize{width, height};
    }
    return parts;
}

std::vector<LLMRawChatMessage> merge_consecutive_user_messages(std::vector<LLMRawChatMessage> messages) {
    std::vector<LLMRawChatMessage> out;
    out.reserve(messages.size());
    for (auto& m : messages) {
        if (m.role == "user" && !out.empty() && out.back().role == "user") {
            auto& into = out.back().content;
            into.insert(into.end(), std::make_move_iterator(m.content.begin()), std::make_move_iterator(m.content.end()));
        } else {
            out.push_back(std::move(m));
        }
    }
    return out;
}

}  // namespace corvo::history_v2
