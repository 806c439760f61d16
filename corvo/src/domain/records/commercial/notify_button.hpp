#pragma once
// A usage notification: its kind, the buttons offered with it, and the notice itself as the model
// stream, the queue-wait event and the stored message information all carry it.

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::commercial {

// Written and read as its number, 1 to 6; other numbers from 0 to 255 fail with
// "invalid value: N, expected one of: 1, 2, 3, 4, 5, 6".
enum class NotifyType : std::uint8_t { Remind = 1, QueueWhenFastFinish, Exhaust, MaxModeUsage, PaygoStart, PaygoUsage };
std::string corvo_json_debug(NotifyType t);

struct NotifyButton {
    std::optional<std::uint64_t> action_type;
    std::optional<std::uint64_t> product_type;
};
CORVO_JSON_RECORD(NotifyButton, (), (action_type, product_type))
constexpr json::RecordOptions corvo_json_options(const NotifyButton*) { return {.null_for_absent = true}; }

// Written with every key, an absent value as null; `remain_usage` is kept as the back end sent it.
struct NotifyUsageEvent {
    NotifyType notify_type = NotifyType::Remind;
    std::uint64_t usage_type = 0;
    std::optional<boost::json::value> remain_usage;
    std::optional<std::string> msg;
    std::optional<std::vector<NotifyButton>> button;
};
CORVO_JSON_RECORD(NotifyUsageEvent, (), (notify_type, usage_type, remain_usage, msg, button))
constexpr json::RecordOptions corvo_json_options(const NotifyUsageEvent*) { return {.null_for_absent = true}; }

}  // namespace corvo::commercial

namespace corvo::json {

template <>
struct Codec<commercial::NotifyType> {
    static bj::value encode(commercial::NotifyType t) { return static_cast<std::int64_t>(t); }
    static Result<commercial::NotifyType> decode(const bj::value& v, DecodeContext& ctx);
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::commercial::NotifyButton);
CORVO_JSON_RECORD_EXTERN(corvo::commercial::NotifyUsageEvent);
