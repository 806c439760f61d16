/*
 * Figures of planning runs, tool calls and model streams are gathered here and sent as monitoring
 * events through the end_drelm_event templates, which reach the payloads by their drelm_json
 * overloads. PlanTurnTelemetry expects its hooks in stream order: before_send, on_stream_open, the
 * queue and piece hooks, on_usage, then on_done. PlanRunSummary and LLMStreamReporter also report
 * from their destructors, so a run or stream that ends early still leaves an event. The free
 * functions derive values such as token estimates, prompt limits and fallback model names.
 */
#include "infrastructure/telemetry/events/model_events.hpp"

#include "corvo/base/json_text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace corvo::telemetry {
namespace bj = boost::json;

// A type whose JSON encoding already has the shape of the event needs only this forwarding
// overload; one that must be reshaped gets a handwritten drelm_json instead.
#define CORVO_DRELM_ENCODER(T) \
    bj::value drelm_json(const T& v) { return json::encode(v); }
CORVO_DRELM_ENCODER(PlanDrelmEventParams)
CORVO_DRELM_ENCODER(PlanFirstTokenDrelmMetrics)
CORVO_DRELM_ENCODER(PlanFinalTokenDrelmMetrics)
CORVO_DRELM_ENCODER(PlanTokenUsageMetrics)
CORVO_DRELM_ENCODER(LLMOutputExceedLimitParams)
CORVO_DRELM_ENCODER(PlanRetryDrelmEventParams)
CORVO_DRELM_ENCODER(PlanAllDrelmEventParams)
CORVO_DRELM_ENCODER(PlanAllDrelmEventMetrics)
CORVO_DRELM_ENCODER(PlanMaxModelEventParams)
CORVO_DRELM_ENCODER(PlanMaxModeMetrics)
CORVO_DRELM_ENCODER(PlanToolTokenUsageParams)
CORVO_DRELM_ENCODER(PlanToolTokenUsageMetrics)
CORVO_DRELM_ENCODER(DrelmDupToocallPayload)
CORVO_DRELM_ENCODER(DrelmDupToolcallMetrics)
CORVO_DRELM_ENCODER(CustomAgentPromptEventParams)
CORVO_DRELM_ENCODER(LLMFirstTokenEventParams)
CORVO_DRELM_ENCODER(LLMStreamDrelmEventParams)
CORVO_DRELM_ENCODER(LLMTokens)
CORVO_DRELM_ENCODER(LLMClientMetricsParams)
CORVO_DRELM_ENCODER(ModelSyncEventPayload)
CORVO_DRELM_ENCODER(ModelListByFunctionDrelmParams)
CORVO_DRELM_ENCODER(ModelDbCacheSaveParams)
CORVO_DRELM_ENCODER(ModelFallbackDrelmPayload)
#undef CORVO_DRELM_ENCODER

// The plan's shared fields flattened, then the two flag texts.
bj::value drelm_json(const PlanFirstTokenDrelmEventParams& v) {
    // Encoding v.plan rather than v keeps the plan's fields at the top level. Left nested, they
    // would reach the record as a single category holding JSON text, because drelm_categories
    // serializes any member that is an object.
    bj::value out = json::encode(v.plan);
    auto& o = out.as_object();
    o["has_wait_in_queue"] = v.has_wait_in_queue;
    o["has_empty_response_before_first_token"] = v.has_empty_response_before_first_token;
    return out;
}

// Counts bytes, not characters, at 3.3 bytes per token and rounds up: 10 bytes give 3.03 and so 4
// tokens, and an empty text gives 0.
std::uint64_t estimate_tokens(std::string_view text) {
    return static_cast<std::uint64_t>(std::ceil(static_cast<double>(text.size()) / 3.3));
}

// Replaces both fields, so it can be called again on the same params. Two names "a" and "b" give
// the count "2" and the names "a|b"; no names give "0" and an empty text.
void set_plan_toolcalls(PlanDrelmEventParams& params, std::span<const std::string> names) {
    params.toolcall_count = std::to_string(names.size());
    params.toolcall_names.clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) params.toolcall_names += '|';
        params.toolcall_names += names[i];
    }
}

// The result is time per token, not tokens per time: 1200 ms for 250 output and 50 reasoning
// tokens gives 4.0. Widening output before the addition keeps the 32-bit sum from wrapping, and
// zero tokens return early to avoid a division by zero.
double plan_token_output_rate(std::uint64_t final_output_duration, std::uint32_t output, std::uint32_t reasoning) {
    const auto tokens = static_cast<std::uint64_t>(output) + reasoning;
    if (tokens == 0) return 0.0;
    return static_cast<double>(final_output_duration) / static_cast<double>(tokens);
}

// The average is an integer division and drops the fraction: 10 and 15 give a maximum of 15 and an
// average of 12. The early return also keeps an empty list from dividing by zero and from
// dereferencing the end iterator.
MaxAndAverage max_and_average(std::span<const std::uint64_t> values) {
    if (values.empty()) return {};
    std::uint64_t sum = 0;
    for (auto v : values) sum += v;
    return {*std::max_element(values.begin(), values.end()), sum / values.size()};
}

void report_plan_all_events(const DrelmEvent& run_event, const DrelmEventContext& ctx, const PlanRunFigures& f) {
    // Both events share the run's start and extras.
    end_drelm_event_with_metrics(
        run_event, ctx, DrelmName::task_plan_all,
        PlanAllDrelmEventParams{f.task_id, f.turns, f.model_name, f.failed_turns, f.shallow_memento_type},
        PlanAllDrelmEventMetrics{static_cast<std::uint32_t>(f.turns), static_cast<std::uint32_t>(f.failed_turns)});
    // Token lists are collected only in max mode, so the second event and its maxima and averages
    // make sense only there.
    if (!f.max_mode) return;
    const auto total = max_and_average(f.total_tokens);
    const auto prompt = max_and_average(f.prompt_tokens);
    end_drelm_event_with_metrics(run_event, ctx, DrelmName::max_mode_plan_all,
                                 PlanMaxModelEventParams{f.task_id, f.turns, f.model_name, f.failed_turns},
                                 PlanMaxModeMetrics{f.turns, f.failed_turns, f.token_usage_compress,
                                                    f.token_usage_compress_failed, f.prompt_too_long_compress,
                                                    f.prompt_too_long_compress_failed, total.max, total.average,
                                                    prompt.max, prompt.average});
}

PlanTurnTelemetry::PlanTurnTelemetry(WallClock wall_ms) : wall_ms_(wall_ms) {}

// Wall time in milliseconds, from the injected clock if there is one. It can step backwards,
// unlike the steady clock, which is why the durations computed from it are guarded by an order
// check before the unsigned subtraction.
std::uint64_t PlanTurnTelemetry::now() const {
    if (wall_ms_) return wall_ms_();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Begins a new pending event with empty extras. Both events of the turn count their cost time from
// this moment, and extras added to the previous event do not carry over.
void PlanTurnTelemetry::before_send() {
    sent_at_ = std::chrono::steady_clock::now();
    event_ = DrelmEvent(sent_at_);
}

// Clears whatever an earlier stream left behind, so a retried turn does not inherit its queue
// times or first token. The queue hooks must come after this call or their marks are lost, and
// final_ is reset before request_duration is stored in it.
void PlanTurnTelemetry::on_stream_open() {
    waited_in_queue_ = false;
    queue_start_.reset();
    queue_end_.reset();
    empty_before_first_ = false;
    first_empty_.reset();
    first_token_.reset();
    final_ = {};
    final_.request_duration = drelm_cost_time(sent_at_, std::chrono::steady_clock::now());
}

void PlanTurnTelemetry::on_queue_start() {
    waited_in_queue_ = true;
    queue_start_ = now();
}

void PlanTurnTelemetry::on_queue_end() { queue_end_ = now(); }

// Pieces before the first text only leave a mark, the first piece with text sends the first-token
// event and returns its metrics, and later pieces just extend the output duration. The result is
// thus set once per stream.
std::optional<PlanFirstTokenDrelmMetrics> PlanTurnTelemetry::on_piece(bool has_text, const DrelmEventContext& ctx,
                                                                      const PlanDrelmEventParams& params,
                                                                      std::uint64_t messages_text_length,
                                                                      std::uint64_t images_count) {
    const auto at = now();
    if (!first_token_) {
        if (!has_text) {
            empty_before_first_ = true;
            // Only the earliest empty piece is kept, so the duration below spans the whole empty
            // stretch: empty pieces at 1000 and 1200 and text at 1400 give 400.
            if (!first_empty_) first_empty_ = at;
            return std::nullopt;
        }
        first_token_ = at;
        PlanFirstTokenDrelmEventParams payload{params, flag_text(waited_in_queue_), flag_text(empty_before_first_)};
        PlanFirstTokenDrelmMetrics metrics;
        // Without both marks, or with the end before the start, the duration keeps its default,
        // while has_wait_in_queue still tells that a wait began.
        if (queue_start_ && queue_end_ && *queue_end_ >= *queue_start_)
            metrics.queue_wait_duration = *queue_end_ - *queue_start_;
        if (first_empty_ && at >= *first_empty_) metrics.empty_response_duration = at - *first_empty_;
        metrics.has_wait_in_queue = waited_in_queue_ ? 1 : 0;
        metrics.has_empty_response_before_first_token = empty_before_first_ ? 1 : 0;
        metrics.messages_text_length = messages_text_length;
        metrics.images_count = images_count;
        // event_ is passed as a copy and stays usable, since on_done sends the final event from
        // the same start and extras.
        end_drelm_event_with_metrics(event_, ctx, DrelmName::task_plan_first_token, payload, metrics);
        return metrics;
    }
    // Overwritten by each later piece, with or without text, so the last one decides: first text
    // at 5000 and last piece at 5800 give 800. A stream of a single piece keeps the value set when
    // the stream opened.
    final_.final_output_duration = at >= *first_token_ ? at - *first_token_ : 0;
    return std::nullopt;
}

// Replaces the counts instead of adding to them, so the last usage report wins. It has to arrive
// before on_done, which computes the output rate from them.
void PlanTurnTelemetry::on_usage(std::uint32_t output_tokens, std::uint32_t reasoning_tokens) {
    final_.real_output_token = output_tokens;
    final_.real_reason_token = reasoning_tokens;
}

void PlanTurnTelemetry::on_done(const DrelmEventContext& ctx, const PlanDrelmEventParams& params,
                                std::size_t tool_calls) {
    const auto at = now();
    // Runs to the end of the stream, whereas final_output_duration stops at the last piece; the
    // rate below uses the latter. A stream that never produced text reports 0.
    final_.done_duration = first_token_ && at >= *first_token_ ? at - *first_token_ : 0;
    final_.token_output_rate =
        plan_token_output_rate(final_.final_output_duration, final_.real_output_token, final_.real_reason_token);
    // The flag is a text, and only "1" makes the given count matter; otherwise 1 is reported
    // whatever tool_calls holds.
    final_.tool_calls_count = params.native_function_call == "1" ? tool_calls : 1;
    end_drelm_event_with_metrics(event_, ctx, DrelmName::task_plan_final_token, params, final_);
}

PlanRunSummary::PlanRunSummary(DrelmEventContext ctx, std::string task_id, std::string model_name,
                               ShallowMementoType shallow_memento_type, bool max_mode)
    : ctx_(std::move(ctx)),
      task_id_(std::move(task_id)),
      model_name_(std::move(model_name)),
      shallow_memento_type_(shallow_memento_type),
      max_mode_(max_mode) {}

// Both lists grow under one lock, so entry i of each belongs to the same call. Outside max mode,
// or after a move, the usage is ignored.
void PlanRunSummary::add_usage(std::uint64_t input_tokens, std::uint64_t output_tokens) {
    if (!max_mode_ || !counters_) return;
    std::lock_guard lock(counters_->m);
    counters_->total_tokens.push_back(input_tokens + output_tokens);
    counters_->prompt_tokens.push_back(input_tokens);
}

PlanRunSummary::~PlanRunSummary() {
    if (!counters_) return;  // moved from
    // An exception leaving a destructor would end the process, so a failed report is dropped.
    try {
        auto& c = *counters_;
        std::vector<std::uint64_t> totals, prompts;
        {
            // The lists are copied under the lock and reported after its release, so add_usage on
            // another thread is not held up while the event is built and sent.
            std::lock_guard lock(c.m);
            totals = c.total_tokens;
            prompts = c.prompt_tokens;
        }
        PlanRunFigures figures{task_id_,
                               model_name_,
                               shallow_memento_type_,
                               max_mode_,
                               c.turns.load(),
                               c.failed_turns.load(),
                               c.token_usage_compress.load(),
                               c.token_usage_compress_failed.load(),
                               c.prompt_too_long_compress.load(),
                               c.prompt_too_long_compress_failed.load(),
                               totals,
                               prompts};
        report_plan_all_events(event_, ctx_, figures);
    } catch (...) {
    }
}

namespace {

// Caps one text at 2147483647 tokens; the running total it is added to is not capped.
std::uint64_t clamped_estimate(std::string_view text) {
    return std::min<std::uint64_t>(estimate_tokens(text), std::numeric_limits<std::int32_t>::max());
}

}  // namespace

// Adds to the total already there, and counts the data even when there is an error. An error
// "hello" of 5 bytes gives 2 tokens and data {"a":1} of 7 bytes gives 3, so the total grows by 5.
void add_tool_result_tokens(PlanToolTokenUsageMetrics& metrics, const std::optional<std::string>& error_message,
                            const bj::value& data) {
    if (error_message) metrics.total_token += clamped_estimate(*error_message);
    metrics.total_token += clamped_estimate(json::to_text(data));
}

DrelmDupToolcallReport make_dup_toolcall_report(DrelmEventContext ctx, DrelmDupToocallPayload payload) {
    // The condition is evaluated when the report is dropped, on the count the holder has written
    // into metrics() by then; 0 or 1 sends nothing. The lambda must stay without captures to
    // convert to the plain function pointer the report stores.
    return DrelmDupToolcallReport(std::move(ctx), DrelmName::dup_toolcall, std::move(payload), {},
                                  [](const DrelmDupToocallPayload&, const DrelmDupToolcallMetrics& m) {
                                      return m.num_dup_toolcall >= 2;
                                  });
}

std::uint64_t custom_agent_prompt_limit(std::string_view model_name, std::optional<std::int32_t> window,
                                        std::optional<std::uint64_t> small, std::optional<std::uint64_t> large) {
    // An unknown window counts as small. For a name containing "tarnel_m8", a window of 29999 or
    // none gives the small limit, 3000 by default, while 30000 gives the large one, 10000 by
    // default. Other names get the large limit whatever their window.
    const bool use_small = model_name.find("tarnel_m8") != std::string_view::npos && (!window || *window < 30000);
    return use_small ? small.value_or(3000) : large.value_or(10000);
}

LLMStreamReporter::LLMStreamReporter(DrelmEvent event, DrelmEventContext ctx, std::string domain, std::string from,
                                     std::string model_name, std::optional<std::string> chat_session_id,
                                     bool native_function_call)
    : event_(std::move(event)),
      ctx_(std::move(ctx)),
      domain_(std::move(domain)),
      from_(std::move(from)),
      model_name_(std::move(model_name)),
      chat_session_id_(std::move(chat_session_id)),
      native_function_call_(native_function_call) {}

// Disarms the source, so only the new object reports at destruction. The first-token and reported
// flags travel along, which keeps the new owner from sending either event a second time.
LLMStreamReporter::LLMStreamReporter(LLMStreamReporter&& o) noexcept
    : event_(std::move(o.event_)),
      ctx_(std::move(o.ctx_)),
      domain_(std::move(o.domain_)),
      from_(std::move(o.from_)),
      model_name_(std::move(o.model_name_)),
      chat_session_id_(std::move(o.chat_session_id_)),
      native_function_call_(o.native_function_call_),
      tokens_(o.tokens_),
      first_token_(o.first_token_),
      reported_(o.reported_),
      armed_(std::exchange(o.armed_, false)) {}

// A stream dropped before anyone called report() counts as aborted by the client, with code -1.
LLMStreamReporter::~LLMStreamReporter() {
    if (armed_ && !reported_) report(LLMStreamStatus::client_aborted, -1);
}

void LLMStreamReporter::on_output() {
    if (first_token_) return;
    // Set before sending, so a later output does not send the event again even if building this
    // one throws.
    first_token_ = true;
    end_drelm_event(event_, ctx_, DrelmName::model_llm_stream_first_token, LLMFirstTokenEventParams{domain_});
}

void LLMStreamReporter::report(LLMStreamStatus status, std::int32_t code) {
    if (!armed_) return;
    // Set before the attempt, so the destructor does not add an aborted event after a failed one.
    // Only the destructor reads this flag; a direct second call would send another event.
    reported_ = true;
    try {
        end_drelm_event_with_metrics(event_, ctx_, DrelmName::model_llm_stream,
                                     LLMStreamDrelmEventParams{status, code, domain_, from_, model_name_,
                                                               chat_session_id_.value_or(""),
                                                               flag_text(native_function_call_)},
                                     tokens_);
    } catch (...) {
    }
}

// The emitter turns the success flag into the text "true" or "false" and leaves out a null
// serverError, so that field reaches the record only on failure.
bj::object model_parse_payload(RawChatFunction function, const std::optional<std::string>& server_error) {
    bj::object o;
    o["function"] = json::encode(function);
    o["success"] = !server_error.has_value();
    if (server_error)
        o["serverError"] = *server_error;
    else
        o["serverError"] = nullptr;
    return o;
}

namespace {

constexpr std::array<std::string_view, 4> refactor_agents = {"refactor_scoper", "refactor_finder",
                                                             "refactor_planner", "refactor_incrementer"};
// Contains all four refactor agents too, so their names always end in "__dev". The stated size
// must match the entries: a larger one would leave empty texts that match an empty agent type.
constexpr std::array<std::string_view, 13> dev_agents = {
    "ui_builder",       "vond_coder",      "builder_v3",       "builder_with_mcp_v3",  "chat_v3",
    "custom_v3",        "vond_builder",    "refactor_scoper",  "refactor_finder",      "refactor_planner",
    "refactor_incrementer", "code_reviewer", "code_review_summary"};

bool one_of(std::string_view v, std::span<const std::string_view> list) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// Picks a base name, appends a suffix by agent type and reports the choice before returning it.
// "refactor_finder" with display name "m" gives "m__dev", or the model name plus "__dev" without
// one; an agent in neither list with config name "base" gives "base__v2". For agents outside the
// refactor list, model_name is only reported.
std::string fallback_model_name(const DrelmEventContext& ctx, std::string_view agent_type,
                                std::string_view config_name, std::string_view model_name,
                                const std::optional<std::string>& display_model_name) {
    DrelmEvent event;
    std::string selected;
    if (one_of(agent_type, refactor_agents))
        selected = display_model_name ? *display_model_name : std::string(model_name);
    else
        selected = std::string(config_name);
    std::string real = selected + (one_of(agent_type, dev_agents) ? "__dev" : "__v2");
    end_drelm_event(std::move(event), ctx, DrelmName::model_fallback,
                    ModelFallbackDrelmPayload{std::string(agent_type), selected, std::string(model_name), real});
    return real;
}

}  // namespace corvo::telemetry
