/*
 * Defines what a diagnosis takes in and what it streams out. A caller passes a SystemDiagnosisReq
 * and receives the reading end of a queue of DiagnosisEvent. Failures therefore come by two
 * routes: those before streaming starts are returned as SystemDiagnosisError, later ones arrive as
 * a StreamError event. The request's records and DiagnosisToolCall have JSON codecs; the event
 * types around them have none here.
 */
#pragma once
// A model's diagnosis of the editor's and the machine's state, streamed as it is written.

#include "domain/records/chat/agent_context.hpp"
#include "domain/system_diagnosis/system_diagnosis_error.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::system_diagnosis {

struct ProcessInfo {
    std::uint32_t pid = 0;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::uint32_t> root_pid;
    std::string name;
    double cpu = 0;
    double memory = 0;
    std::optional<std::uint32_t> handles;
    std::string command;
};
CORVO_JSON_RECORD(ProcessInfo, (), (pid, parent_pid, root_pid, name, cpu, memory, handles, command))
constexpr json::RecordOptions corvo_json_options(const ProcessInfo*) { return {.null_for_absent = true}; }

struct DiskInfo {
    double usage_ratio = 0;
    double total_mb = 0;
    double used_mb = 0;
    double free_mb = 0;
    double vemo_total_mb = 0;
    double vemo_framework_mb = 0;
    double vemo_extensions_mb = 0;
    double corvo_mb = 0;
    double ai_server_mb = 0;
    double worktree_mb = 0;
};
CORVO_JSON_RECORD(DiskInfo, (),
                  (usage_ratio, total_mb, used_mb, free_mb, vemo_total_mb, vemo_framework_mb, vemo_extensions_mb,
                   corvo_mb, ai_server_mb, worktree_mb))

struct CommandSchema {
    std::string name;
    std::string description;
    boost::json::value parameters;  // a required key whose null is a value
};
CORVO_JSON_RECORD(CommandSchema, (), (name, description, parameters))

struct UnresponsiveExtensionInfo {
    std::string extension_id;
    std::string display_name;
    double total_time_ms = 0;
    double percentage = 0;
    double profile_duration_ms = 0;
};
CORVO_JSON_RECORD(UnresponsiveExtensionInfo, (),
                  (extension_id, display_name, total_time_ms, percentage, profile_duration_ms))

struct SystemDiagnosisReq {
    std::vector<ProcessInfo> process_list;
    // Given to the prompt as it is, without a check that process_list contains it.
    std::uint32_t ide_root_pid = 0;
    std::optional<DiskInfo> disk_info;
    std::optional<std::vector<std::string>> focus_types;
    std::string os_info;
    std::string language;
    // Offered to the model as callable tools, not written into the prompt's variables.
    std::vector<CommandSchema> commands;
    // Tags the model call as its user message id and appears in the log; the prompt does not
    // contain it.
    std::string message_id;
    // An absent list is put into the prompt as an empty one.
    std::optional<std::vector<UnresponsiveExtensionInfo>> unresponsive_extensions;
};
CORVO_JSON_RECORD(SystemDiagnosisReq, (),
                  (process_list, ide_root_pid, disk_info, focus_types, os_info, language, commands, message_id,
                   unresponsive_extensions))

struct DiagnosisToolCall {
    std::string id;
    std::string name;
    // Parsed JSON once the streamed text is complete. Until then it is a JSON string holding the
    // raw text so far, or an empty object when no text has come.
    boost::json::value arguments;
};
CORVO_JSON_RECORD(DiagnosisToolCall, (), (id, name, arguments))

struct TextDelta {
    std::string text;
};
// Has the same shape as TextDelta but is a type of its own, so that the variant tells reasoning
// from answer text.
struct ReasoningDelta {
    std::string text;
};
// A snapshot, not a delta: each event repeats all named calls merged so far, so a reader replaces
// its earlier list instead of appending.
struct ToolCalls {
    std::vector<DiagnosisToolCall> calls;
};
// Sent only when an id is known, so a stream may carry none.
struct TraceId {
    std::string id;
};
// The last event of a stream that ended normally, whether the model announced the end or its
// stream just ran out.
struct Done {};
// The last event of a failed stream; no Done follows it.
struct StreamError {
    std::int32_t code = 0;
    std::string message;
};
using DiagnosisEvent = std::variant<TextDelta, ReasoningDelta, ToolCalls, TraceId, Done, StreamError>;
using DiagnosisQueue = base::AsyncQueue<DiagnosisEvent>;

class SystemDiagnosisService {
public:
    virtual ~SystemDiagnosisService() = default;
    // The receiver of the analysis' events; it ends when the producer drops its sending end.
    virtual boost::asio::awaitable<std::expected<DiagnosisQueue::Receiver, SystemDiagnosisError>>
    generate_system_diagnosis(chat::AgentContext context, SystemDiagnosisReq request) = 0;
};

// Until model calls exist: every diagnosis fails at once with a system error.
class UnavailableSystemDiagnosisService final : public SystemDiagnosisService {
public:
    boost::asio::awaitable<std::expected<DiagnosisQueue::Receiver, SystemDiagnosisError>>
    generate_system_diagnosis(chat::AgentContext, SystemDiagnosisReq) override {
        co_return std::unexpected(SystemDiagnosisError{SystemDiagnosisError::Kind::system_error,
                                                                "model service is not available", 0, {}});
    }
};

}  // namespace corvo::system_diagnosis

CORVO_JSON_RECORD_EXTERN(corvo::system_diagnosis::ProcessInfo);
CORVO_JSON_RECORD_EXTERN(corvo::system_diagnosis::DiskInfo);
CORVO_JSON_RECORD_EXTERN(corvo::system_diagnosis::CommandSchema);
CORVO_JSON_RECORD_EXTERN(corvo::system_diagnosis::UnresponsiveExtensionInfo);
CORVO_JSON_RECORD_EXTERN(corvo::system_diagnosis::SystemDiagnosisReq);
CORVO_JSON_RECORD_EXTERN(corvo::system_diagnosis::DiagnosisToolCall);
