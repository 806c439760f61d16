#pragma once
// The queue and fee notices of the back end's reply streams, read from their events and written
// on toward the IDE with every member, absent ones as null.

#include "corvo/base/json_codec.hpp"

#include <boost/describe/enum.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace corvo::commercial {

enum class QueueStatus { begin, end };
BOOST_DESCRIBE_ENUM(QueueStatus, begin, end)

struct RequestWaitInQueueEvent {
    std::string queue_id;
    std::string message;
    std::uint32_t position = 0;
    std::optional<std::uint32_t> contact_type;
    std::optional<std::string> notify_event;  // a NotifyUsageEvent as JSON text
    std::optional<std::uint64_t> queue_type;
    std::optional<QueueStatus> queue_status;
    std::optional<bool> is_async;
};
CORVO_JSON_RECORD(RequestWaitInQueueEvent, (),
                  (queue_id, message, position, contact_type, notify_event, queue_type, queue_status, is_async))
constexpr json::RecordOptions corvo_json_options(const RequestWaitInQueueEvent*) { return {.null_for_absent = true}; }

struct FeeUsageEvent {
    std::uint64_t contact_type = 0;
    std::optional<std::uint64_t> remaining_usage;
    std::optional<std::string> remaining_usage_str;
    std::optional<std::uint64_t> upgrade_fee;
    std::optional<std::uint64_t> usage_type;
    std::optional<std::string> type;
    std::optional<std::string> already_usage;
};
CORVO_JSON_RECORD(FeeUsageEvent, (),
                  (contact_type, remaining_usage, remaining_usage_str, upgrade_fee, usage_type, type, already_usage))
constexpr json::RecordOptions corvo_json_options(const FeeUsageEvent*) { return {.null_for_absent = true}; }

}  // namespace corvo::commercial

CORVO_JSON_RECORD_EXTERN(corvo::commercial::RequestWaitInQueueEvent);
CORVO_JSON_RECORD_EXTERN(corvo::commercial::FeeUsageEvent);
