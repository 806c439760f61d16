#include "infrastructure/telemetry/drelm_report.hpp"

#include "infrastructure/telemetry/background.hpp"
#include "infrastructure/telemetry/drelm_sender.hpp"
#include "infrastructure/telemetry/privacy.hpp"
#include "infrastructure/telemetry/system_info.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"

#include <boost/json/serialize.hpp>

#include <fmt/format.h>

namespace corvo::telemetry {
namespace {

namespace bj = boost::json;

void render(std::string& out, const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null: out += "Null"; break;
        case bj::kind::bool_: out += v.get_bool() ? "Bool(true)" : "Bool(false)"; break;
        case bj::kind::int64:
        case bj::kind::uint64:
        case bj::kind::double_: out += "Number(" + bj::serialize(v) + ")"; break;
        case bj::kind::string: out += "String(" + util::debug_string(v.get_string()) + ")"; break;
        case bj::kind::array: {
            out += "Array [";
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ", ";
                first = false;
                render(out, e);
            }
            out += "]";
            break;
        }
        case bj::kind::object: {
            out += "Object {";
            bool first = true;
            for (const auto& kv : v.get_object()) {
                if (!first) out += ", ";
                first = false;
                out += util::debug_string(kv.key()) + ": ";
                render(out, kv.value());
            }
            out += "}";
            break;
        }
    }
}

std::string category_text(const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null: return "";
        case bj::kind::bool_: return v.get_bool() ? "true" : "false";
        case bj::kind::string: return std::string(v.get_string());
        case bj::kind::array: {
            std::string out;
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ",";
                first = false;
                if (const auto* s = e.if_string()) out += *s;
            }
            return out;
        }
        default: return bj::serialize(v);
    }
}

// The log form of a value: secrets masked, then the structural rendering.
std::string masked_debug(bj::value v) {
    mask_secret_members(v);
    return json_debug_rendering(v);
}

DrelmSendInput sender_input(DrelmCallerContext context, bj::object record) {
    return {std::move(context.user_id), std::move(context.user_name),
            context.session_id ? std::move(*context.session_id) : base::uuid_v4(),
            context.scope.value_or(""), context.extras ? std::move(*context.extras) : bj::object{},
            bj::value(std::move(record))};
}

bool may_leave(const bj::object& record) {
    const auto& name = record.at("name").get_string();
    if (telemetry_event_allowed(name)) return true;
    CORVO_LOG_DEBUG("[Telemetry] event {} withheld in privacy mode", std::string_view(name));
    return false;
}

}  // namespace

std::string json_debug_rendering(const bj::value& value) {
    std::string out;
    render(out, value);
    return out;
}

std::optional<bj::object> normalize_event_payload(const bj::value& value) {
    const auto* obj = value.if_object();
    if (!obj) return std::nullopt;
    const auto* name = obj->if_contains("name");
    if (!name || !name->is_string() || name->get_string().empty()) return std::nullopt;
    bj::object metrics;
    bj::object categories;
    for (const auto& kv : *obj) {
        if (kv.key() == "name" || kv.key() == "recallContent") continue;
        if (kv.value().is_number()) metrics[kv.key()] = kv.value();
        else categories[kv.key()] = category_text(kv.value());
    }
    bj::object record;
    record["name"] = *name;
    record["type"] = "event";
    record["metrics"] = std::move(metrics);
    record["categories"] = std::move(categories);
    return record;
}

std::optional<bj::object> drelm_event_record(const bj::value& payload) {
    auto record = normalize_event_payload(payload);
    if (!record) return std::nullopt;
    for (auto& kv : system_info_object()) (*record)[kv.key()] = kv.value();
    return record;
}

bj::object drelm_log_record(bj::object record, std::string_view level, std::string_view content) {
    record["level"] = level;
    record["type"] = "log";
    record["content"] = content;
    return record;
}

void report_event(const bj::value& payload, DrelmCallerContext context) {
    CORVO_LOG_DEBUG("send_drelm_event, req: {}", masked_debug(payload));
    auto record = drelm_event_record(payload);
    if (!record) {
        CORVO_LOG_INFO("Invalid event payload, skipping drelm event");
        return;
    }
    CORVO_LOG_INFO("Valid event payload, sending drelm event, payload: {}", masked_debug(*record));
    if (!may_leave(*record)) return;
    spawn_background([](DrelmSendInput input) -> boost::asio::awaitable<void> {
        (void)co_await send_drelm_event(DrelmModule::event, std::move(input));
    }(sender_input(std::move(context), std::move(*record))));
}

void report_log(const bj::value& payload, std::string_view level, std::string_view content, DrelmCallerContext context) {
    CORVO_LOG_DEBUG("send_drelm_event, req: {}", masked_debug(payload));
    auto record = drelm_event_record(payload);
    if (!record) {
        CORVO_LOG_INFO("Invalid event payload, skipping drelm event");
        return;
    }
    CORVO_LOG_INFO("Valid event payload, sending drelm event, payload: {}", masked_debug(*record));
    if (!may_leave(*record)) return;
    bj::object log = drelm_log_record(std::move(*record), level, content);
    spawn_background([](DrelmSendInput input) -> boost::asio::awaitable<void> {
        (void)co_await send_drelm_event(DrelmModule::log, std::move(input));
    }(sender_input(std::move(context), std::move(log))));
}

}  // namespace corvo::telemetry
