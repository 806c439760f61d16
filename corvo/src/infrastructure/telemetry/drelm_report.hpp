#pragma once
// Submitting one monitoring event or log record: the payload is checked and reshaped, the
// machine's description added, and the sender started in the background. The caller never waits
// and never sees a failure.

#include "corvo/base/json_codec.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace corvo::telemetry {

struct DrelmCallerContext {
    std::string user_id;
    std::string user_name;
    std::optional<std::string> session_id;  // absent: a new random UUID per record
    std::optional<std::string> scope;
    std::optional<boost::json::object> extras;
};

// {"name", "type": "event", "metrics": numbers, "categories": everything else as text}, or nothing
// when the value is not an object with a non-empty string "name".
std::optional<boost::json::object> normalize_event_payload(const boost::json::value& value);

// The structural debug form of a value: Null, Bool(true), Number(3), String("x"), Array [..],
// Object {"k": ..}.
std::string json_debug_rendering(const boost::json::value& value);

// The record as report_event or report_log would send it (system information added; for a log
// also "level", "type": "log" and "content"), or nothing for an invalid payload.
std::optional<boost::json::object> drelm_event_record(const boost::json::value& payload);
boost::json::object drelm_log_record(boost::json::object event_record, std::string_view level, std::string_view content);

void report_event(const boost::json::value& payload, DrelmCallerContext context);
void report_log(const boost::json::value& payload, std::string_view level, std::string_view content,
                DrelmCallerContext context);

template <class T>
    requires(!std::is_convertible_v<const T&, boost::json::value>)
void report_event(const T& payload, DrelmCallerContext context) {
    report_event(json::encode(payload), std::move(context));
}

}  // namespace corvo::telemetry
