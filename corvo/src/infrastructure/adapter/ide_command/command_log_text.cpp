#include "infrastructure/adapter/ide_command/command_log_text.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

namespace corvo::ide_command {

namespace bj = boost::json;

namespace {

constexpr std::size_t nested_depth_limit = 64;

bj::value masked_copy(const bj::value& v, std::size_t depth);

// A string holding a JSON object or array is masked as that JSON.
bj::value masked_string(const bj::string& s, std::size_t depth) {
    std::string_view text = s;
    auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || (text[start] != '{' && text[start] != '[') || depth >= nested_depth_limit)
        return s;
    auto parsed = json::parse_strict(text, nested_depth_limit);
    if (!parsed) return bj::value(base::redact_secrets(text));
    return bj::value(json::to_text(masked_copy(parsed->value, depth + 1)));
}

bj::value masked_copy(const bj::value& v, std::size_t depth) {
    switch (v.kind()) {
        case bj::kind::object: {
            bj::object out;
            for (const auto& kv : v.get_object()) {
                if (!kv.value().is_null() && json::is_secret_key(kv.key()))
                    out[kv.key()] = json::secret_mask;
                else
                    out[kv.key()] = masked_copy(kv.value(), depth);
            }
            return out;
        }
        case bj::kind::array: {
            bj::array out;
            for (const auto& e : v.get_array()) out.push_back(masked_copy(e, depth));
            return out;
        }
        case bj::kind::string: return masked_string(v.get_string(), depth);
        default: return v;
    }
}

}  // namespace

std::string cut_text(std::string text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t whole = text.size();
    std::size_t end = max_bytes;
    // step back over continuation bytes so no UTF-8 sequence is split
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    text += "...(" + std::to_string(whole) + " bytes)";
    return text;
}

std::string loggable_json(const bj::value& value, std::size_t max_bytes) {
    return cut_text(json::to_text(masked_copy(value, 0)), max_bytes);
}

std::string loggable_json_text(std::string_view text, std::size_t max_bytes) {
    auto parsed = json::parse_strict(text, nested_depth_limit);
    if (!parsed) return cut_text(base::redact_secrets(text), max_bytes);
    return loggable_json(parsed->value, max_bytes);
}

}  // namespace corvo::ide_command
