#include "chat_view.hpp"

#include "json_file.hpp"

#include <boost/json/serialize.hpp>

#include <fmt/core.h>

#include <string_view>

namespace corvo::host {
namespace json = boost::json;

namespace {

constexpr std::size_t argument_width = 80;
constexpr std::size_t result_width = 100;

// One line of at most `width` characters (UTF-8 sequences kept whole).
std::string one_line(std::string_view text, std::size_t width) {
    std::string out;
    std::size_t shown = 0;
    bool cut = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        const bool starts_character = (c & 0xC0) != 0x80;
        if (starts_character && shown == width) {
            cut = true;
            break;
        }
        if (c == '\n' || c == '\r' || c == '\t') {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
        } else {
            out.push_back(static_cast<char>(c));
        }
        if (starts_character) ++shown;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (cut) out += "...";
    return out;
}

const json::string* text_member(const json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value ? value->if_string() : nullptr;
}

// A JSON text held in a string is read as its value.
json::value unwrapped(const json::value& value) {
    if (const auto* text = value.if_string()) {
        auto parsed = parse_json(*text);
        if (parsed && (parsed->is_object() || parsed->is_array())) return std::move(*parsed);
    }
    return value;
}

}  // namespace

std::string main_argument_of(const json::value& raw) {
    json::value params = unwrapped(raw);
    const auto* object = params.if_object();
    if (!object) return params.is_string() ? one_line(params.as_string(), argument_width) : std::string();
    for (std::string_view key : {"command", "file_path", "target_file", "path", "file_paths", "files", "query",
                                 "pattern", "url", "summary"}) {
        const auto* value = object->if_contains(key);
        if (!value) continue;
        if (const auto* text = value->if_string(); text && !text->empty()) return one_line(*text, argument_width);
        if (const auto* list = value->if_array(); list && !list->empty()) {
            const auto& first = list->front();
            std::string shown = first.is_string()   ? std::string(first.as_string())
                                : first.is_object() ? main_argument_of(first)
                                                    : json::serialize(first);
            if (list->size() > 1) shown += fmt::format(" (+{})", list->size() - 1);
            return one_line(shown, argument_width);
        }
    }
    for (const auto& member : *object)
        if (const auto* text = member.value().if_string(); text && !text->empty()) return one_line(*text, argument_width);
    return std::string();
}

std::string short_result_of(const json::value& raw) {
    json::value result = unwrapped(raw);
    if (result.is_null()) return std::string();
    if (const auto* text = result.if_string()) return one_line(*text, result_width);
    const auto* object = result.if_object();
    if (!object) return one_line(json::serialize(result), result_width);
    if (const auto* error = text_member(*object, "error_message"); error && !error->empty())
        return one_line(*error, result_width);
    const auto* data = object->if_contains("data");
    if (!data || data->is_null()) return std::string();
    json::value inner = unwrapped(*data);
    if (const auto* text = inner.if_string()) return one_line(*text, result_width);
    if (const auto* fields = inner.if_object()) {
        for (std::string_view key : {"summary", "message", "output", "content", "result"})
            if (const auto* text = text_member(*fields, key); text && !text->empty()) return one_line(*text, result_width);
    }
    return one_line(json::serialize(inner), result_width);
}

void ChatView::append(Shown& out, std::string_view text) {
    if (text.empty()) return;
    out.text.append(text);
    at_line_start_ = text.back() == '\n';
}

void ChatView::plan_item(const json::object& payload, Shown& out) {
    if (const auto* hide = payload.if_contains("hide"); hide && hide->is_bool() && hide->as_bool()) return;
    const auto* id = text_member(payload, "id");
    const std::string item_id = id ? std::string(*id) : std::string();
    // The thought may come whole each time or in pieces: only what was not shown yet is printed.
    if (const auto* thought = text_member(payload, "thought"); thought && !thought->empty()) {
        std::string& seen = thoughts_[item_id];
        std::string_view now = *thought;
        if (now.starts_with(seen)) {
            append(out, now.substr(seen.size()));
            seen = std::string(now);
        } else if (!std::string_view(seen).starts_with(now)) {
            append(out, now);
            seen += std::string(now);
        }
    }
    const auto* call = payload.if_contains("tool_call_info");
    const auto* info = call ? call->if_object() : nullptr;
    const auto* name = info ? text_member(*info, "name") : nullptr;
    if (!name || name->empty()) return;
    const auto* call_id = text_member(*info, "id");
    const std::string key = call_id && !call_id->empty() ? std::string(*call_id) : item_id + "/" + std::string(*name);
    if (shown_calls_.contains(key)) return;

    std::string confirm_status;
    bool outside_sandbox = false;
    if (const auto* confirm = payload.if_contains("confirm_info"); confirm && confirm->is_object()) {
        if (const auto* status = text_member(confirm->as_object(), "confirm_status")) confirm_status = *status;
        if (const auto* level = text_member(confirm->as_object(), "block_level"))
            outside_sandbox = *level == "sandbox_execute_failure";
    }
    const json::value params = info->contains("params") ? info->at("params") : json::value();
    const json::value result = info->contains("result") ? info->at("result") : json::value();

    // A result whose status is still "running" (as v3 items carry before the call ran) is no end.
    std::string result_status;
    if (!result.is_null()) {
        json::value read = unwrapped(result);
        if (const auto* object = read.if_object())
            if (const auto* text = text_member(*object, "status")) result_status = *text;
    }
    const bool unfinished = result.is_null() || result_status == "running";

    if (confirm_status == "unconfirmed" && unfinished) {
        if (asked_.insert(key).second) {
            const auto* task = text_member(payload, "task_id");
            out.held = HeldCall{task ? std::string(*task) : std::string(), call_id ? std::string(*call_id) : std::string(),
                                std::string(*name), main_argument_of(params), item_id, outside_sandbox};
        }
        return;
    }
    const bool skipped = confirm_status == "skipped";
    if (!skipped && unfinished) {
        if (result_status == "running") {
            RunningCall seen{"-> " + std::string(*name), short_result_of(result)};
            if (auto argument = main_argument_of(params); !argument.empty()) seen.head += " " + argument;
            if (running_.insert_or_assign(key, std::move(seen)).second) running_order_.push_back(key);
        }
        return;
    }

    std::string status = skipped ? "skipped" : "done";
    if (!skipped && !result_status.empty()) status = result_status;
    std::string line = "-> " + std::string(*name);
    if (auto argument = main_argument_of(params); !argument.empty()) line += " " + argument;
    line += " [" + status + "]";
    if (!skipped)
        if (auto shown = short_result_of(result); !shown.empty()) line += " " + shown;
    if (!at_line_start_) append(out, "\n");
    append(out, line + "\n");
    shown_calls_.insert(key);
}

ChatView::Shown ChatView::on_reply(const json::object& reply) {
    Shown out;
    const auto* code = reply.if_contains("code");
    if (code && code->is_int64() && code->as_int64() != 0) {
        const auto* message = text_member(reply, "message");
        failure_ = ChatFailure{code->as_int64(), message ? std::string(*message) : std::string()};
        return out;
    }
    const auto* data = reply.if_contains("data");
    const auto* event_data = data ? data->if_object() : nullptr;
    if (!event_data) return out;
    const auto* event = text_member(*event_data, "event");
    const auto* payload_value = event_data->if_contains("payload");
    const auto* payload = payload_value ? payload_value->if_object() : nullptr;
    if (!event || !payload) return out;
    if (*event == "text_message") {
        if (const auto* content = text_member(*payload, "content")) append(out, *content);
    } else if (*event == "plan_item") {
        plan_item(*payload, out);
    } else if (*event == "done") {
        const auto* status = text_member(*payload, "status");
        done_status_ = status ? std::string(*status) : std::string();
        if (!at_line_start_) append(out, "\n");
        if (done_status_ == "completed") {
            for (const auto& key : running_order_) {
                if (!shown_calls_.insert(key).second) continue;
                const RunningCall& call = running_.at(key);
                append(out, call.head + " [running]" + (call.result.empty() ? "" : " " + call.result) + "\n");
            }
        }
    }
    return out;
}

}  // namespace corvo::host
