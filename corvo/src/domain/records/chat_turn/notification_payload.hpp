/*
 * Defines the kinds of notice, the variant that holds one of them, and how each travels as JSON.
 * Plain records get their codec from the record macros, while the two enums and the variant have
 * hand-written Codec specializations, because they travel as numbers and as a tagged flat object.
 * Several kinds wrap the same CommercialPayload; the nesting exists only in C++, and its keys sit
 * directly beside the tag in JSON.
 */
#pragma once
// Notices about a turn shown to the user (usage reminders, queue place, billing, content-filter
// hits): one JSON object whose "notification_type" names the kind, with the kind's keys beside it.

#include "domain/records/commercial/notify_button.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::chat_turn {

// Shared by five kinds: remind, exhaust, queue, paygo start and paygo usage. A key added here
// appears in the JSON of all five and must not clash with "notification_type", "position" or
// "is_fast_finish".
struct CommercialPayload {
    std::uint64_t usage_type = 0;
    // Held as raw JSON, so its shape isn't checked here.
    std::optional<boost::json::value> remain_usage;
    std::vector<commercial::NotifyButton> button;
    bool operator==(const CommercialPayload&) const = default;
};
CORVO_JSON_RECORD(CommercialPayload, (), (usage_type, remain_usage, button))
constexpr json::RecordOptions corvo_json_options(const CommercialPayload*) { return {.null_for_absent = true}; }

// Written and read as the bare integers 1 and 2.
enum class ContentFilterActionType { Block = 1, Desensitize = 2 };
// The enumerator values are the wire form, so renumbering changes the JSON. A third value in
// either enum also needs the decoder's test for 1 and 2 widened.
enum class ContentFilterExecutePoint { Pre = 1, Post = 2 };

struct ContentFilterWarning {
    std::string hit_rule_id;
    std::string hit_rule_name;
    // Both codes start at a named value, since a zero-initialized enum would hold 0, which the
    // decoder rejects.
    ContentFilterActionType action_type = ContentFilterActionType::Block;
    ContentFilterExecutePoint execute_point = ContentFilterExecutePoint::Pre;
    bool operator==(const ContentFilterWarning&) const = default;
};
CORVO_JSON_RECORD(ContentFilterWarning, (), (hit_rule_id, hit_rule_name, action_type, execute_point))

struct CommercialRemind {
    CommercialPayload payload;
    bool operator==(const CommercialRemind&) const = default;
};
struct CommercialExhaust {
    CommercialPayload payload;
    bool operator==(const CommercialExhaust&) const = default;
};
// The defaults serve notices built in code; when read from JSON, both `position` and
// `is_fast_finish` must be present.
struct QueueNotice {
    std::uint32_t position = 0;
    bool is_fast_finish = false;
    CommercialPayload payload;
    bool operator==(const QueueNotice&) const = default;
};
struct MaxModeUsage {
    std::string already_usage;
    bool operator==(const MaxModeUsage&) const = default;
};
CORVO_JSON_RECORD(MaxModeUsage, (), (already_usage))
struct PaygoStart {
    CommercialPayload payload;
    bool operator==(const PaygoStart&) const = default;
};
struct PaygoUsage {
    CommercialPayload payload;
    bool operator==(const PaygoUsage&) const = default;
};
// Carries no data, so two of them compare equal, and keys read beside its tag don't survive a
// round trip.
struct UnknownNotice {
    bool operator==(const UnknownNotice&) const = default;
};

// In tag order: "commercial_remind", "commercial_exhaust", "queue", "max_mode_usage",
// "paygo_start", "paygo_usage", "content_filter_warning", "unknown".
using NotificationPayload = std::variant<CommercialRemind, CommercialExhaust, QueueNotice, MaxModeUsage, PaygoStart,
                                         PaygoUsage, ContentFilterWarning, UnknownNotice>;

// The view points into a static table of literals, so it stays valid after the notice is gone.
std::string_view notification_tag(const NotificationPayload& n);
std::string corvo_json_debug(const NotificationPayload& n);
std::string corvo_json_debug(ContentFilterActionType v);
std::string corvo_json_debug(ContentFilterExecutePoint v);

}  // namespace corvo::chat_turn

namespace corvo::json {

// These specializations are declared ahead of the extern lines at the end, as a specialization
// must be declared before a use that would instantiate the general template.
template <>
struct Codec<chat_turn::ContentFilterActionType> {
    static Result<chat_turn::ContentFilterActionType> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(chat_turn::ContentFilterActionType v) { return static_cast<std::int64_t>(v); }
};
template <>
struct Codec<chat_turn::ContentFilterExecutePoint> {
    static Result<chat_turn::ContentFilterExecutePoint> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(chat_turn::ContentFilterExecutePoint v) { return static_cast<std::int64_t>(v); }
};
// Decode fails on a non-object, a repeated or missing tag, an unlisted tag, or a kind whose own
// keys don't decode.
template <>
struct Codec<chat_turn::NotificationPayload> {
    static Result<chat_turn::NotificationPayload> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const chat_turn::NotificationPayload& v);
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::chat_turn::CommercialPayload);
CORVO_JSON_RECORD_EXTERN(corvo::chat_turn::ContentFilterWarning);
CORVO_JSON_RECORD_EXTERN(corvo::chat_turn::MaxModeUsage);
