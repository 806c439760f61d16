#pragma once
// Monitoring records of the plan loop and of model calls and model configuration. A yes/no that
// the wire carries as "1"/"0" is a text member filled with flag_text; a number or boolean member
// reaches the categories as its decimal or "true"/"false" text.

#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/events/event_status.hpp"

#include "corvo/base/json_codec.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::telemetry {

// "1" or "0".
inline std::string flag_text(bool on) { return on ? "1" : "0"; }
// "true" or "false".
inline std::string bool_text(bool on) { return on ? "true" : "false"; }

// A text's estimated tokens: its length in bytes divided by 3.3, rounded up.
std::uint64_t estimate_tokens(std::string_view text);

// ---- plan turns ----

enum class ShallowMementoType {
    none,
    enabled,
    vond_enabled,
    dev_enabled,
    no_shallow_memento_chat,
    no_project_open,
    v1_no_shallow_memento_chat,
    disabled_by_user,
    disabled_by_remote,
    db_get_config_error,
    model_do_not_support
};
BOOST_DESCRIBE_ENUM(ShallowMementoType, none, enabled, vond_enabled, dev_enabled, no_shallow_memento_chat,
                    no_project_open, v1_no_shallow_memento_chat, disabled_by_user, disabled_by_remote,
                    db_get_config_error, model_do_not_support)

struct PlanDrelmEventParams {
    std::string error;
    std::string task_id;
    std::string model_name;
    std::string agent_type;
    std::string parent_agent_type;
    std::string parent_model_name;
    std::string current_turn;
    std::string toolcall_count;
    std::string toolcall_names;
    std::string native_function_call = "0";
    std::string service_strategy;
};
CORVO_JSON_RECORD(PlanDrelmEventParams, (),
                  (error, task_id, model_name, agent_type, parent_agent_type, parent_model_name, current_turn,
                   toolcall_count, toolcall_names, native_function_call, service_strategy))

// Records the tool calls of the latest reply: their number and their names joined with "|".
void set_plan_toolcalls(PlanDrelmEventParams& params, std::span<const std::string> names);

struct PlanFirstTokenDrelmEventParams {
    PlanDrelmEventParams plan;
    std::string has_wait_in_queue = "0";
    std::string has_empty_response_before_first_token = "0";
};

struct PlanFirstTokenDrelmMetrics {
    std::uint64_t queue_wait_duration = 0;
    std::uint64_t empty_response_duration = 0;
    std::int32_t has_wait_in_queue = 0;
    std::int32_t has_empty_response_before_first_token = 0;
    std::uint64_t messages_text_length = 0;
    std::uint64_t images_count = 0;
};
CORVO_JSON_RECORD(PlanFirstTokenDrelmMetrics, (),
                  (queue_wait_duration, empty_response_duration, has_wait_in_queue,
                   has_empty_response_before_first_token, messages_text_length, images_count))

struct PlanFinalTokenDrelmMetrics {
    std::uint64_t tool_calls_count = 0;
    std::uint64_t final_output_duration = 0;
    std::uint64_t done_duration = 0;
    std::uint64_t request_duration = 0;
    std::uint32_t real_output_token = 0;
    std::uint32_t real_reason_token = 0;
    double token_output_rate = 0.0;
};
CORVO_JSON_RECORD(PlanFinalTokenDrelmMetrics, (),
                  (tool_calls_count, final_output_duration, done_duration, request_duration, real_output_token,
                   real_reason_token, token_output_rate))

// Milliseconds of output per output token; 0.0 when no output or reasoning token was reported.
double plan_token_output_rate(std::uint64_t final_output_duration, std::uint32_t output, std::uint32_t reasoning);

struct PlanTokenUsageMetrics {
    std::uint64_t total_token = 0;
    std::uint64_t system_token = 0;
    std::uint64_t history_token = 0;
    std::uint64_t token_limit = 0;
    std::uint32_t real_input_token = 0;
    std::uint32_t real_output_token = 0;
    std::uint32_t real_reason_token = 0;
    std::uint32_t real_cache_read_token = 0;
    std::uint32_t real_cache_write_token = 0;
};
CORVO_JSON_RECORD(PlanTokenUsageMetrics, (),
                  (total_token, system_token, history_token, token_limit, real_input_token, real_output_token,
                   real_reason_token, real_cache_read_token, real_cache_write_token))

struct LLMOutputExceedLimitParams {
    std::string model_name;
    std::string toolcall_name;
    std::string session_id;
    ShallowMementoType shallow_memento_type = ShallowMementoType::none;
};
CORVO_JSON_RECORD(LLMOutputExceedLimitParams, (), (model_name, toolcall_name, session_id, shallow_memento_type))

struct PlanRetryDrelmEventParams {
    std::string error;
    std::string retry_reason = "3005";
};
CORVO_JSON_RECORD(PlanRetryDrelmEventParams, (), (error, retry_reason))

// The per-reply bookkeeping of a plan turn: it sends "kesto_corvo_task_plan_first_token" at the
// first piece with answer or reasoning text and "kesto_corvo_task_plan_final_token" when the reply
// is done. Moments are wall-clock milliseconds from `wall_ms` (the system clock by default).
class PlanTurnTelemetry {
public:
    using WallClock = std::uint64_t (*)();
    explicit PlanTurnTelemetry(WallClock wall_ms = nullptr);

    // Just before the request is sent: the monotonic send moment and the turn's pending event.
    void before_send();
    // The reply stream opened: everything but the send moment starts again; request_duration is set.
    void on_stream_open();
    void on_queue_start();
    void on_queue_end();
    // One streamed piece; `has_text` when its answer or reasoning text is not empty. The figures
    // of the request's messages are those of the client-rendered loop (0 in the server-driven one).
    // The first piece with text sends the first-token event and answers its metrics.
    std::optional<PlanFirstTokenDrelmMetrics> on_piece(bool has_text, const DrelmEventContext& ctx,
                                                       const PlanDrelmEventParams& params,
                                                       std::uint64_t messages_text_length = 0,
                                                       std::uint64_t images_count = 0);
    void on_usage(std::uint32_t output_tokens, std::uint32_t reasoning_tokens);
    // The reply is done; `tool_calls` is the number of tool calls the reply carries.
    void on_done(const DrelmEventContext& ctx, const PlanDrelmEventParams& params, std::size_t tool_calls);

    const PlanFinalTokenDrelmMetrics& final_metrics() const { return final_; }

private:
    std::uint64_t now() const;

    WallClock wall_ms_;
    DrelmEvent event_;
    std::chrono::steady_clock::time_point sent_at_{};
    bool waited_in_queue_ = false;
    std::optional<std::uint64_t> queue_start_;
    std::optional<std::uint64_t> queue_end_;
    bool empty_before_first_ = false;
    std::optional<std::uint64_t> first_empty_;
    std::optional<std::uint64_t> first_token_;
    PlanFinalTokenDrelmMetrics final_;
};

// ---- plan runs, tool results and prompts ----

struct PlanAllDrelmEventParams {
    std::string task_id;
    std::uint64_t turn_num = 0;
    std::string model_name;
    std::uint64_t failed_turn_num = 0;
    ShallowMementoType shallow_memento_type = ShallowMementoType::none;
};
CORVO_JSON_RECORD(PlanAllDrelmEventParams, (), (task_id, turn_num, model_name, failed_turn_num, shallow_memento_type))

struct PlanAllDrelmEventMetrics {
    std::uint32_t turns = 0;
    std::uint32_t failed_turns = 0;
};
CORVO_JSON_RECORD(PlanAllDrelmEventMetrics, (), (turns, failed_turns))

struct PlanMaxModelEventParams {
    std::string task_id;
    std::uint64_t turn_num = 0;
    std::string model_name;
    std::uint64_t failed_turn_num = 0;
};
CORVO_JSON_RECORD(PlanMaxModelEventParams, (), (task_id, turn_num, model_name, failed_turn_num))

struct PlanMaxModeMetrics {
    std::uint64_t turn_num = 0;
    std::uint64_t failed_turn_num = 0;
    std::uint64_t token_usage_history_compress_num = 0;
    std::uint64_t token_usage_history_compress_failed_num = 0;
    std::uint64_t prompt_too_long_compress_num = 0;
    std::uint64_t prompt_too_long_compress_failed_num = 0;
    std::uint64_t max_total_tokens = 0;
    std::uint64_t avg_total_tokens = 0;
    std::uint64_t max_prompt_tokens = 0;
    std::uint64_t avg_prompt_tokens = 0;
};
CORVO_JSON_RECORD(PlanMaxModeMetrics, (),
                  (turn_num, failed_turn_num, token_usage_history_compress_num,
                   token_usage_history_compress_failed_num, prompt_too_long_compress_num,
                   prompt_too_long_compress_failed_num, max_total_tokens, avg_total_tokens, max_prompt_tokens,
                   avg_prompt_tokens))

// The largest value and the truncated average; 0 and 0 for none.
struct MaxAndAverage {
    std::uint64_t max = 0;
    std::uint64_t average = 0;
};
MaxAndAverage max_and_average(std::span<const std::uint64_t> values);

// What a guideline run reports when it is over, by whatever way.
struct PlanRunFigures {
    std::string task_id;
    std::string model_name;
    ShallowMementoType shallow_memento_type = ShallowMementoType::none;
    bool max_mode = false;
    std::uint64_t turns = 0;
    std::uint64_t failed_turns = 0;
    std::uint64_t token_usage_compress = 0;
    std::uint64_t token_usage_compress_failed = 0;
    std::uint64_t prompt_too_long_compress = 0;
    std::uint64_t prompt_too_long_compress_failed = 0;
    std::span<const std::uint64_t> total_tokens;   // per model call
    std::span<const std::uint64_t> prompt_tokens;  // per model call
};
// Sends "kesto_corvo_task_plan_all" and, for a max-mode run, "kesto_corvo_max_mode_plan_all", both
// timed from the run's pending event.
void report_plan_all_events(const DrelmEvent& run_event, const DrelmEventContext& ctx, const PlanRunFigures& figures);

// The summary of one guideline run: counters and per-call token lists that the run's tasks share,
// reported by report_plan_all_events when the summary is dropped (normal end, error or
// cancellation).
class PlanRunSummary {
public:
    struct Counters {
        std::atomic<std::uint64_t> turns{0};
        std::atomic<std::uint64_t> failed_turns{0};
        std::atomic<std::uint64_t> token_usage_compress{0};
        std::atomic<std::uint64_t> token_usage_compress_failed{0};
        std::atomic<std::uint64_t> prompt_too_long_compress{0};
        std::atomic<std::uint64_t> prompt_too_long_compress_failed{0};
        std::mutex m;
        std::vector<std::uint64_t> total_tokens;
        std::vector<std::uint64_t> prompt_tokens;
    };

    PlanRunSummary(DrelmEventContext ctx, std::string task_id, std::string model_name,
                   ShallowMementoType shallow_memento_type, bool max_mode);
    PlanRunSummary(PlanRunSummary&&) noexcept = default;
    ~PlanRunSummary();

    const std::shared_ptr<Counters>& counters() const { return counters_; }
    // A model's usage report; kept only for a max-mode run.
    void add_usage(std::uint64_t input_tokens, std::uint64_t output_tokens);

private:
    DrelmEvent event_;
    DrelmEventContext ctx_;
    std::string task_id_;
    std::string model_name_;
    ShallowMementoType shallow_memento_type_;
    bool max_mode_;
    std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
};

struct PlanToolTokenUsageParams {
    std::string model_name;
    std::string tool_name;
};
CORVO_JSON_RECORD(PlanToolTokenUsageParams, (), (model_name, tool_name))

struct PlanToolTokenUsageMetrics {
    std::uint64_t total_token = 0;
    std::uint64_t assistant_token = 0;
    std::uint64_t result_token = 0;
    std::uint64_t summary_token = 0;
};
CORVO_JSON_RECORD(PlanToolTokenUsageMetrics, (), (total_token, assistant_token, result_token, summary_token))

// Adds one tool result: the estimate of its error message (when there is one) and of its data
// as compact JSON text, each limited to the signed 32-bit range.
void add_tool_result_tokens(PlanToolTokenUsageMetrics& metrics, const std::optional<std::string>& error_message,
                            const boost::json::value& data);

struct DrelmDupToocallPayload {
    std::string user_message_id;
    std::string agent_type;
    std::string model_name;
};
CORVO_JSON_RECORD(DrelmDupToocallPayload, (), (user_message_id, agent_type, model_name))

struct DrelmDupToolcallMetrics {
    std::uint64_t num_history_message = 0;
    std::uint64_t num_dup_toolcall = 0;
    std::int32_t stop_dup_toolcall = 0;
};
CORVO_JSON_RECORD(DrelmDupToolcallMetrics, (), (num_history_message, num_dup_toolcall, stop_dup_toolcall))

// The duplicate tool-call check's reporter: sends "kesto_corvo_dup_toolcall" when dropped, only
// when at least two identical calls in a row were counted.
using DrelmDupToolcallReport = DrelmDropReport<DrelmDupToocallPayload, DrelmDupToolcallMetrics>;
DrelmDupToolcallReport make_dup_toolcall_report(DrelmEventContext ctx, DrelmDupToocallPayload payload);

struct CustomAgentPromptEventParams {
    std::uint64_t original_length = 0;
    std::uint64_t final_length = 0;
    std::uint64_t original_token = 0;
    std::uint64_t final_token = 0;
};
CORVO_JSON_RECORD(CustomAgentPromptEventParams, (), (original_length, final_length, original_token, final_token))

// The token limit of a custom agent's prompt: the small one for a "tarnel_m8" model whose window
// figure is absent or below 30000, the large one otherwise; 3000 and 10000 unless configured.
std::uint64_t custom_agent_prompt_limit(std::string_view model_name, std::optional<std::int32_t> window,
                                        std::optional<std::uint64_t> small = std::nullopt,
                                        std::optional<std::uint64_t> large = std::nullopt);

// ---- model calls ----

enum class LLMStreamStatus { success, client_aborted, server_aborted, server_returned_error, handshake_error };
BOOST_DESCRIBE_ENUM(LLMStreamStatus, success, client_aborted, server_aborted, server_returned_error, handshake_error)

enum class LLMClientRequestType { connect, chat, none };
BOOST_DESCRIBE_ENUM(LLMClientRequestType, connect, chat, none)

struct LLMFirstTokenEventParams {
    std::string domain;
};
CORVO_JSON_RECORD(LLMFirstTokenEventParams, (), (domain))

struct LLMStreamDrelmEventParams {
    LLMStreamStatus status = LLMStreamStatus::success;
    std::int32_t code = 0;
    std::string domain;
    std::string from;
    std::string model_name;
    std::string chat_session_id;
    std::string native_function_call = "0";
};
CORVO_JSON_RECORD(LLMStreamDrelmEventParams, (),
                  (status, code, domain, from, model_name, chat_session_id, native_function_call))

struct LLMTokens {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
    std::uint32_t reasoning_tokens = 0;
    std::uint32_t cache_creation_input_tokens = 0;
    std::uint32_t cache_read_input_tokens = 0;
};
CORVO_JSON_RECORD(LLMTokens, (),
                  (prompt_tokens, completion_tokens, total_tokens, reasoning_tokens, cache_creation_input_tokens,
                   cache_read_input_tokens))

// The reporting side of one model reply stream: the first output sends the first-token event
// once; each final item (done, error event, transport failure) sends the stream event; the end
// of the stream, and dropping it, send "server_aborted" and "client_aborted" only when nothing
// was sent before.
class LLMStreamReporter {
public:
    LLMStreamReporter(DrelmEvent event, DrelmEventContext ctx, std::string domain, std::string from,
                      std::string model_name, std::optional<std::string> chat_session_id, bool native_function_call);
    LLMStreamReporter(LLMStreamReporter&&) noexcept;
    LLMStreamReporter(const LLMStreamReporter&) = delete;
    LLMStreamReporter& operator=(const LLMStreamReporter&) = delete;
    LLMStreamReporter& operator=(LLMStreamReporter&&) = delete;
    ~LLMStreamReporter();

    void on_output();
    void on_usage(const LLMTokens& tokens) { tokens_ = tokens; }
    void on_done() { report(LLMStreamStatus::success, 0); }
    void on_error_event(std::int32_t code) { report(LLMStreamStatus::server_returned_error, code); }
    void on_failure() { report(LLMStreamStatus::handshake_error, -1); }
    void on_end() {
        if (!reported_) report(LLMStreamStatus::server_aborted, -1);
    }
    bool reported() const { return reported_; }

private:
    void report(LLMStreamStatus status, std::int32_t code);

    DrelmEvent event_;
    DrelmEventContext ctx_;
    std::string domain_;
    std::string from_;
    std::string model_name_;
    std::optional<std::string> chat_session_id_;
    bool native_function_call_ = false;
    LLMTokens tokens_;
    bool first_token_ = false;
    bool reported_ = false;
    bool armed_ = true;
};

struct LLMClientMetricsParams {
    std::string name = "kesto_ai_custom_model_request";
    std::string http_url;
    std::string http_method;
    std::string http_status;
    std::optional<std::string> log_id;
    std::optional<std::string> trace_id;
    std::optional<std::string> span_id;
    std::optional<std::string> chat_session_id;
    std::optional<std::int32_t> err_code;
    LLMClientRequestType request_type = LLMClientRequestType::none;
    DrelmEventStatus status = DrelmEventStatus::Success;
    std::optional<std::string> error_msg;
    std::optional<std::string> provider;
    std::optional<std::string> model;
};
CORVO_JSON_RECORD(LLMClientMetricsParams, (),
                  (name, http_url, http_method, http_status, log_id, trace_id, span_id, chat_session_id, err_code,
                   request_type, status, error_msg, provider, model))

// ---- model configuration ----

enum class RawChatFunction {
    unknown,
    chat,
    builder,
    git_ai,
    inline_chat,
    ui_builder_v2,
    vond_coder,
    vond_builder,
    chat_v3,
    custom_agent_generation,
    builder_v3,
    utils,
    code_reviewer,
    refactor,
    code_review_summary,
    system_diagnosis
};
BOOST_DESCRIBE_ENUM(RawChatFunction, unknown, chat, builder, git_ai, inline_chat, ui_builder_v2, vond_coder,
                    vond_builder, chat_v3, custom_agent_generation, builder_v3, utils, code_reviewer, refactor,
                    code_review_summary, system_diagnosis)

enum class ModelDbCacheSaveStatus { success, failed };
BOOST_DESCRIBE_ENUM(ModelDbCacheSaveStatus, success, failed)

struct ModelSyncEventPayload {
    std::string function;
    bool need_prompt = false;
    bool success = false;
    std::optional<std::string> server_error;
};
CORVO_JSON_RECORD(ModelSyncEventPayload, (), (function, need_prompt, success, server_error))

// {"function", "success", "serverError"} in that order, "serverError" null on success.
boost::json::object model_parse_payload(RawChatFunction function, const std::optional<std::string>& server_error);

struct ModelListByFunctionDrelmParams {
    std::string from;
    std::string error;
};
CORVO_JSON_RECORD(ModelListByFunctionDrelmParams, (), (from, error))

struct ModelDbCacheSaveParams {
    RawChatFunction function = RawChatFunction::unknown;
    ModelDbCacheSaveStatus status = ModelDbCacheSaveStatus::success;
    std::optional<std::string> error;
};
CORVO_JSON_RECORD(ModelDbCacheSaveParams, (), (function, status, error))

struct ModelFallbackDrelmPayload {
    std::string agent_type;
    std::string config_name;
    std::string original_model_name;
    std::string real_model_name;
};
CORVO_JSON_RECORD(ModelFallbackDrelmPayload, (), (agent_type, config_name, original_model_name, real_model_name))

// The model name a turn requests: for the refactor agents the display name (else the model
// name), for the others the configuration name; then "__dev" for the development agents and
// "__v2" for the rest. Sends "kesto_corvo_model_fallback" and returns the real model name.
std::string fallback_model_name(const DrelmEventContext& ctx, std::string_view agent_type,
                                std::string_view config_name, std::string_view model_name,
                                const std::optional<std::string>& display_model_name);

boost::json::value drelm_json(const PlanDrelmEventParams&);
boost::json::value drelm_json(const PlanFirstTokenDrelmEventParams&);
boost::json::value drelm_json(const PlanFirstTokenDrelmMetrics&);
boost::json::value drelm_json(const PlanFinalTokenDrelmMetrics&);
boost::json::value drelm_json(const PlanTokenUsageMetrics&);
boost::json::value drelm_json(const LLMOutputExceedLimitParams&);
boost::json::value drelm_json(const PlanRetryDrelmEventParams&);
boost::json::value drelm_json(const PlanAllDrelmEventParams&);
boost::json::value drelm_json(const PlanAllDrelmEventMetrics&);
boost::json::value drelm_json(const PlanMaxModelEventParams&);
boost::json::value drelm_json(const PlanMaxModeMetrics&);
boost::json::value drelm_json(const PlanToolTokenUsageParams&);
boost::json::value drelm_json(const PlanToolTokenUsageMetrics&);
boost::json::value drelm_json(const DrelmDupToocallPayload&);
boost::json::value drelm_json(const DrelmDupToolcallMetrics&);
boost::json::value drelm_json(const CustomAgentPromptEventParams&);
boost::json::value drelm_json(const LLMFirstTokenEventParams&);
boost::json::value drelm_json(const LLMStreamDrelmEventParams&);
boost::json::value drelm_json(const LLMTokens&);
boost::json::value drelm_json(const LLMClientMetricsParams&);
boost::json::value drelm_json(const ModelSyncEventPayload&);
boost::json::value drelm_json(const ModelListByFunctionDrelmParams&);
boost::json::value drelm_json(const ModelDbCacheSaveParams&);
boost::json::value drelm_json(const ModelFallbackDrelmPayload&);

}  // namespace corvo::telemetry

CORVO_JSON_RECORD_EXTERN(corvo::telemetry::PlanDrelmEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::PlanFirstTokenDrelmMetrics);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::PlanFinalTokenDrelmMetrics);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::PlanTokenUsageMetrics);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::LLMOutputExceedLimitParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::PlanRetryDrelmEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::PlanAllDrelmEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::PlanAllDrelmEventMetrics);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::PlanMaxModelEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::PlanMaxModeMetrics);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::PlanToolTokenUsageParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::PlanToolTokenUsageMetrics);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::DrelmDupToocallPayload);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::DrelmDupToolcallMetrics);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::CustomAgentPromptEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::LLMFirstTokenEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::LLMStreamDrelmEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::LLMTokens);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::LLMClientMetricsParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::ModelSyncEventPayload);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::ModelListByFunctionDrelmParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::ModelDbCacheSaveParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::ModelFallbackDrelmPayload);
