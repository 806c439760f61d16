#include "domain/records/model/model_catalogue_records.hpp"

#include <array>

namespace corvo::model {

namespace {

constexpr std::array<std::string_view, 13> usage_names = {
    "chat_completion", "fast_apply", "summary", "context_selection", "custom_model",
    "reader", "default", "input_optimization", "title_generation", "custom_agent_generation",
    "inline_chat", "image_ocr", "unknown",
};

}  // namespace

std::string_view model_usage_wire_name(ModelUsage u) { return usage_names.at(static_cast<std::size_t>(u)); }

std::string corvo_json_debug(ModelUsage u) { return json::detail::pascal_case(model_usage_wire_name(u)); }

std::string corvo_json_debug(ModelSmartSelectionMode m) {
    switch (m) {
        case ModelSmartSelectionMode::Auto: return "Auto";
        case ModelSmartSelectionMode::Max: return "Max";
        case ModelSmartSelectionMode::Manual: break;
    }
    return "Manual";
}

// A catalogue document is large and its records keep no part of the parsed tree: the tree is
// built in a pool of its own.
std::expected<DetailParamResponse, json::DecodeError> read_detail_param_response(std::string_view text) {
    return json::from_text_pooled<DetailParamResponse>(text);
}

std::string write_detail_param_response(const DetailParamResponse& response) { return json::to_json_text(response); }

namespace {

void indent(std::string& out, std::size_t depth) {
    out += '\n';
    out.append(depth * 2, ' ');
}

void append_pretty(std::string& out, const boost::json::value& v, std::size_t depth) {
    if (v.is_object()) {
        const auto& o = v.get_object();
        if (o.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& kv : o) {
            if (!first) out += ',';
            first = false;
            indent(out, depth + 1);
            json::append_quoted(out, kv.key());
            out += ": ";
            append_pretty(out, kv.value(), depth + 1);
        }
        indent(out, depth);
        out += '}';
    } else if (v.is_array()) {
        const auto& a = v.get_array();
        if (a.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& e : a) {
            if (!first) out += ',';
            first = false;
            indent(out, depth + 1);
            append_pretty(out, e, depth + 1);
        }
        indent(out, depth);
        out += ']';
    } else {
        json::append_text(out, v);
    }
}

}  // namespace

std::string pretty_json_text(const boost::json::value& value) {
    std::string out;
    append_pretty(out, value, 0);
    return out;
}

std::string write_detail_param_response_pretty(const DetailParamResponse& response) {
    return pretty_json_text(json::encode(response));
}

}  // namespace corvo::model

namespace corvo::json {

Result<model::ModelUsage> Codec<model::ModelUsage>::decode(const bj::value& v, DecodeContext& ctx) {
    if (!v.is_string()) return std::unexpected(invalid_type(ctx, v, "variant identifier"));
    std::string_view text = v.get_string();
    for (std::size_t i = 0; i < model::usage_names.size(); ++i)
        if (model::usage_names[i] == text) return static_cast<model::ModelUsage>(i);
    return model::ModelUsage::unknown;
}

Result<model::ModelSmartSelectionMode> Codec<model::ModelSmartSelectionMode>::decode(const bj::value& v,
                                                                                     DecodeContext& ctx) {
    auto code = Codec<std::uint8_t>::decode(v, ctx);
    if (!code) return std::unexpected(std::move(code.error()));
    if (*code > 2) return std::unexpected(invalid_value(ctx, v, "0, 1 or 2"));
    return static_cast<model::ModelSmartSelectionMode>(*code);
}

}  // namespace corvo::json
