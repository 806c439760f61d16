/*
 * Stores the model messages of a turn as history records and builds the message list of later
 * model calls from them within token limits. Saving goes through store_new_turn and may start a
 * background summary. Loading keeps the records from a checkpoint on and puts one summary message
 * in place of the older ones. Two schemes exist: load_history_messages picks a checkpoint by token
 * budget, while load_no_compact relies on accumulated summaries that compact_history stores and
 * decide_compaction later marks as used. A decision can hand its records to the next load, which
 * takes them only if the repository's write count has not moved.
 */
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/agent/agent_provider.hpp"
#include "domain/records/agent_v3/types/multi_agent_process_kinds.hpp"

#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "domain/history_v2/history_budget.hpp"
#include "domain/history_v2/history_compaction.hpp"
#include "domain/history_v2/history_summary.hpp"
#include "domain/history_v2/history_sync.hpp"
#include "domain/history_v2/history_tasks.hpp"
#include "domain/history_v2/important_section.hpp"
#include "domain/history_v2/message_repair.hpp"
#include "domain/history_v2/micro_compact.hpp"
#include "domain/history_v2/model_messages.hpp"
#include "domain/history_v2/token_estimation.hpp"
#include "domain/model/service/model_call_helpers.hpp"
#include "domain/model/service/model_service.hpp"
#include "domain/model/model_switches.hpp"
#include "domain/rules/rule_service.hpp"
#include "domain/todo_list/todo_list_service.hpp"
#include "infrastructure/telemetry/events/data_events.hpp"
#include "infrastructure/telemetry/events/model_events.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/trace.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>

namespace corvo::history_v2 {

namespace {

namespace asio = boost::asio;
using agent_v3::AgentType;
using telemetry::DrelmHistoryStatus;

// Turns with this content source are not stored by save_messages, and load_no_compact leaves out
// records that carry it, so a row stored by another path does not reach the model there.
constexpr std::string_view compact_fake = "CompactFake";

// The long text becomes the placeholder message the model reads; the short text becomes the
// record's summary, so no model call is needed to summarize it.
struct ExceptionTexts {
    std::string_view long_text;
    std::string_view short_text;
};
// Indexed by the numeric value of ExceptionKind, so the row order must follow the enum.
// save_exception_message caps the index at 2, which means a kind added without a row here would
// get the last pair of texts.
constexpr ExceptionTexts exception_texts[] = {
    {"There's no assistant response since something went wrong when requesting model.",
     "Request model failed, there's no assistant response."},
    {"The model output was too long and got truncated, so the assistant response is incomplete and some context is "
     "lost.",
     "Model output exceeded the allowed limit, response was truncated and context is lost."},
    {"There's no assistant response since user stopped the query.",
     "User stopped the query, there's no assistant response."},
};

TaskExecError infra(const common::RepositoryError& e) { return TaskExecError::infra(e.text()); }

// Returned before the store is touched by the methods that cannot work without a session id.
TaskExecError missing_session() { return TaskExecError::system("chat_session_id is missing in the agent context"); }

// Clamps instead of wrapping, so a metric keeps its sign: 3000000000 becomes 2147483647, where a
// plain cast would give a negative number.
std::int32_t clamp32(std::int64_t v) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Adds up the stored token figures and does not look at the messages, so it also works on records
// whose message texts are still unread. A start at or past the end gives 0, and the sum saturates
// instead of overflowing.
std::int64_t records_tokens(const std::vector<HistoryV2Entity>& records, std::size_t from) {
    std::int64_t sum = 0;
    for (std::size_t i = from; i < records.size(); ++i) sum = saturating_add(sum, records[i].token_usage);
    return sum;
}

// Milliseconds of the system clock since its epoch. This is wall-clock time, so a clock change on
// the machine moves it.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Either source is enough to turn the mode on, and an unset extra setting counts as off.
// get_history_query_limit uses this to drop the row limit.
bool is_max_mode(const model::CustomModel& model) {
    if (model::model_max_mode(model) == 2) return true;
    return model::extra_setting(model, &model::ModelExtraConfig::v2_max_mode_enabled).value_or(false);
}

// Unset and negative values both give nullopt. Without the check, -1 would turn into
// 18446744073709551615 in the unsigned cast.
std::optional<std::uint64_t> restore_reading_count(const model::CustomModel& model) {
    auto n = model::extra_setting(model, &model::ModelExtraConfig::v3_vond_coder_compaction_restore_reading_nums);
    if (!n || *n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*n);
}

// An unset setting leaves the adapter on, so a model has to opt out explicitly.
bool history_adapter_disabled(const model::CustomModel& model) {
    return model::extra_setting(model, &model::ModelExtraConfig::disable_history_adapter).value_or(false);
}

LLMRawChatMessage text_message(std::string role, std::string text) {
    LLMRawChatMessage m;
    m.role = std::move(role);
    m.content.push_back(LLMRawMultiContent{LLMRawContentType::text, std::move(text), std::nullopt, std::nullopt});
    return m;
}

// Lower ranks sort first. Statuses other than completed and in_progress share the last rank, so a
// new status would land among them.
int status_rank(chat::TodoStatus s) {
    switch (s) {
        case chat::TodoStatus::completed: return 0;
        case chat::TodoStatus::in_progress: return 1;
        default: return 2;
    }
}
// Priorities outside the three named ones sort after low.
int priority_rank(chat::TodoPriority p) {
    switch (p) {
        case chat::TodoPriority::high: return 0;
        case chat::TodoPriority::medium: return 1;
        case chat::TodoPriority::low: return 2;
        default: return 3;
    }
}

// Status decides first, then priority, then creation time. An in_progress item of low priority
// (rank 1) therefore comes before a high priority item of rank 2, and completed items lead the
// list. The stable sort keeps the given order for items equal in all three.
void sort_todos(std::vector<chat::TodoItem>& items) {
    std::stable_sort(items.begin(), items.end(), [](const chat::TodoItem& a, const chat::TodoItem& b) {
        if (status_rank(a.status) != status_rank(b.status)) return status_rank(a.status) < status_rank(b.status);
        if (priority_rank(a.priority) != priority_rank(b.priority)) return priority_rank(a.priority) < priority_rank(b.priority);
        return a.created_at < b.created_at;
    });
}

bool has_open_todo(const std::vector<chat::TodoItem>& items) {
    return !items.empty() && !std::all_of(items.begin(), items.end(), [](const chat::TodoItem& t) {
        return t.status == chat::TodoStatus::completed;
    });
}

// The user message that stands for the records before `checkpoint`: their summary lines within the
// summary budget, after the images of the look-back when the model takes images; and its tokens.
// With `important_for`, the important section of the user's request follows the summary text.
std::pair<LLMRawChatMessage, std::int64_t> build_summary_message(const std::vector<HistoryV2Entity>& records,
                                                                 std::size_t checkpoint,
                                                                 const model::CustomModel& model,
                                                                 const chat::AgentContext* important_for) {
    const auto limits = history_token_limits(model.extra_config);
    LLMRawChatMessage m;
    m.role = "user";
    if (model.multimodal.value_or(false))
        if (auto images = collect_summary_images(records, checkpoint, limits.multimodal_summary_look_back_count,
                                                 limits.multimodal_per_message_token_limit))
            m.content = std::move(*images);
    // The message holds nothing but the images at this point, so this is their share of the
    // summary budget. It has to be measured before the text goes in.
    std::int64_t image_tokens = estimate_multi_content_tokens(m);
    // Images that use up the whole limit would leave the text nothing, so they are dropped
    // together. With a limit of 8000, images of 3000 leave 5000 for the text, while images of 8000
    // are removed and the text gets the full 8000.
    if (image_tokens >= limits.summary_message_token_limit) {
        base::logger().warn("[HistoryV2] Summary message token limit is less than multi modal messages token usage: {}",
                            limits.summary_message_token_limit);
        m.content.clear();
        image_tokens = 0;
    }
    std::string text = build_summary_text(records, checkpoint, limits.summary_message_token_limit - image_tokens);
    // The section is added after the text was built to its budget, so it comes on top of that
    // limit. Its cost is still seen by the caller, because the final count is taken afterwards.
    if (important_for)
        if (auto section = get_important_user_message_prompt_section(*important_for, records, checkpoint))
            text += *section;
    // The text goes in front of the images collected earlier.
    m.content.insert(m.content.begin(),
                     LLMRawMultiContent{LLMRawContentType::text, std::move(text), std::nullopt, std::nullopt});
    // Counted on the finished message, and before the return moves that message away.
    const std::int64_t tokens = estimate_multi_content_tokens(m);
    return {std::move(m), tokens};
}

// What the history takes from `start` on: the summary message of the records before it and the
// stored figures of the rest.
std::uint64_t history_usage_at(const std::vector<HistoryV2Entity>& records, std::size_t start,
                               const model::CustomModel& model) {
    // With a start of 0 nothing is summarized and there is no summary message to pay for. The null
    // context leaves the important section out of this figure, whereas load_history_messages does
    // count it.
    std::int64_t sum = start == 0 ? 0 : build_summary_message(records, start, model, nullptr).second;
    sum = saturating_add(sum, records_tokens(records, start));
    // A negative sum is raised to 0, since the unsigned cast would turn it into a huge usage.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(sum, 0));
}

// A threshold computed in floating point, cut to 64 bits: negative gives 0, too large the maximum.
std::uint64_t saturate_u64(double v) {
    // Written as a negated comparison so that NaN also ends up here; a test for v <= 0 would let
    // NaN through to the cast, which is undefined for it.
    if (!(v > 0)) return 0;
    // As a double this literal is 2 to the power of 64, so a value that passes the test fits the
    // cast below.
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// A record's tokens beyond the measured usage: its messages, the assistant's left out unless the
// record is the user's input.
std::uint64_t unmeasured_tokens(const HistoryV2Entity& r) {
    std::int64_t sum = 0;
    for (const auto& m : r.messages.raw_messages) {
        // Example: a record with an assistant message of 300 tokens and another message of 500
        // counts as 500, but as 800 when its content source is user_input. decide_compaction adds
        // these figures for the records after the last measured one.
        if (r.content_source != "user_input" && m.role == "assistant") continue;
        sum = saturating_add(sum, estimate_multi_content_tokens(m));
    }
    return static_cast<std::uint64_t>(std::max<std::int64_t>(sum, 0));
}

// Saturates at the maximum. A wrapped sum would look small and pass the limit checks that call
// this.
std::uint64_t add_u64(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// The records' messages in the call form, the kept records first folded with the user's appends.
void append_records(std::vector<LLMRawChatMessage>& out, std::vector<HistoryV2Entity> records,
                    HistoryV2MessagesMode mode, bool mark_invoked_by) {
    // Folding runs over the whole list before a record is converted, because it can join content
    // of neighbouring records. The messages are then moved out one record at a time, in order.
    for (auto& r : user_append_process(std::move(records))) {
        auto messages = to_model_messages(mode, std::move(r), mark_invoked_by);
        out.insert(out.end(), std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
    }
}

}  // namespace

// Tells the repository who is reading: the agent type, its chain of types and the id of the
// response being produced. Without turn facts there is no reader to describe and the repository
// gets nullopt.
std::optional<HistoryReaderContext> reader_context_of(const chat::SharedTurnFacts& chat_context) {
    if (!chat_context) return std::nullopt;
    HistoryReaderContext out;
    out.agent_type = chat_context->agent_type();
    out.agent_type_path = chat_context->agent_type_chain();
    out.current_message_id = chat_context->response_message_id();
    return out;
}

// A result of nullopt means that no limit is handed to the repository. That is the answer for a
// model in max mode, decided before the config is fetched, and for a config without AI features. A
// failed fetch is only logged, so loading the history goes on without a limit instead of failing.
asio::awaitable<std::optional<std::uint64_t>> get_history_query_limit(chat::SharedTurnFacts chat_context,
                                                                     chat::AgentContext context) {
    if (chat_context) {
        auto model = chat_context->get_model_info();
        if (model && is_max_mode(*model)) co_return std::nullopt;
    }
    auto config = co_await dynamic_config::get_dynamic_config_with_fetch(context, 1000);
    if (!config) {
        base::logger().warn("get_history_query_limit error: {}", config.error().display());
        co_return std::nullopt;
    }
    const auto& features = config->kesto_app.ai_features;
    if (!features) co_return std::nullopt;
    co_return features->history_query_limit;
}

// query_limit and agent_server are called without a check, so the hooks must carry both. The model
// manager, the rules and the plan files may be null; the code here then uses the built-in
// compaction prompt, clears no rules and substitutes no plan.
HistoryV2ServiceImpl::HistoryV2ServiceImpl(std::shared_ptr<HistoryV2Repository> history,
                                           std::shared_ptr<todo_list::TodoListService> todos,
                                           std::shared_ptr<model::ModelService> models,
                                           std::shared_ptr<ServerHistoryRepository> server_history,
                                           HistoryServiceHooks hooks)
    : history_(std::move(history)),
      todos_(std::move(todos)),
      models_(std::move(models)),
      server_history_(std::move(server_history)),
      query_limit_(std::move(hooks.query_limit)),
      agent_server_(std::move(hooks.agent_server)),
      model_manager_(hooks.model_manager),
      rules_(std::move(hooks.rules)),
      plan_files_(hooks.plan_files),
      read_plan_file_(std::move(hooks.read_plan_file)) {}

// Gives the prompt entry and the render mode for a compaction. render_compress_prompt and
// compact_history both take them from here, so a rendered prompt follows the same choices as the
// one sent to the model.
asio::awaitable<std::pair<CompactPromptEntry, HistoryV2MessagesMode>> HistoryV2ServiceImpl::compaction_inputs(
    chat::AgentContext context, chat::SharedTurnFacts chat_context,
    model::CustomModel model) {
    // Without turn facts the builder prompt is used.
    const AgentType type = chat_context ? chat_context->agent_type() : AgentType::builder;
    CompactPromptEntry entry = builtin_compact_prompt(type);
    // Stays false without a model manager, so the render mode is then chosen as for a model
    // without native function calls.
    bool native = false;
    if (model_manager_) {
        {
            // The inner block ends the life of the read handle before the next await, which is
            // given the manager itself. Keeping the handle longer would hold read access across
            // that call.
            auto manager = co_await model_manager_->read();
            entry = compact_prompt_for_model(*manager, context, model, type);
        }
        const bool decoupled = chat_context && chat_context->is_model_decoupling_enabled();
        native = co_await plan::is_native_function_call_enabled(*model_manager_, context, model, decoupled);
    }
    co_return std::pair{std::move(entry), compaction_render_mode(model, native)};
}

// Acts on SyncCompact alone; for other decisions, an empty id list or no rules hook it does
// nothing. The last message id names the turn passed to the rule service, which is why the list
// must not be empty. A failure is logged and not returned, so it cannot undo or block a
// compaction.
asio::awaitable<void> HistoryV2ServiceImpl::clear_rules_on_compaction(chat::AgentContext context,
                                                                     CompactDecision decision,
                                                                     std::vector<std::string> message_ids) {
    if (decision != CompactDecision::SyncCompact || message_ids.empty() || !rules_) co_return;
    std::shared_ptr<rules::RuleService> project_rules = rules_->rule_service(context.project_id.value_or(std::string()));
    auto cleared = co_await project_rules->clear_rules_on_compress(context.chat_session_id.value_or(std::string()),
                                                                   context.agent_run_id,
                                                                   context.agent_run_id.has_value(), message_ids.back());
    if (!cleared)
        base::logger().warn("[check_compact_decision] Failed to clear rules ({})", compact_decision_name(decision));
}

http::HTTPClient agent_server_client(const chat::AgentContext& context) { return adapter::new_gateway_client(context); }

// Starts the request as a detached task and returns at once. The result is true whatever becomes
// of the request, so it says nothing about whether the server got the ids.
asio::awaitable<bool> HistoryV2ServiceImpl::notify_server_history_change(
    chat::AgentContext context, std::optional<std::vector<std::string>> received_message_ids,
    std::optional<std::vector<std::string>> deleted_message_ids) {
    // Logged before the spawn, since the lists are moved into the task there.
    base::logger().info("[SyncHistory] notify_server_history_change received_message_ids {}, deleted_message_ids {}",
                        optional_ids_debug(received_message_ids), optional_ids_debug(deleted_message_ids));
    // perform_sync_request takes its arguments by value, so the detached task owns the client and
    // the lists and does not depend on this coroutine's frame.
    spawn_history_task(perform_sync_request(agent_server_(context), std::move(received_message_ids),
                                            std::move(deleted_message_ids)));
    co_return true;
}

// Marks the local records first, and only then looks up and reports the server ids. If marking
// fails, the server is not told about a deletion that did not happen here.
HistoryTask<void> HistoryV2ServiceImpl::mark_deleted_by_message_ids(std::vector<std::string> message_ids,
                                                                    chat::AgentContext context) {
    base::Span span("mark_deleted_by_message_ids");
    // The ids are passed without a move, because the server lookup further down still needs them.
    auto marked = co_await history_->mark_deleted_by_message_ids(message_ids);
    if (!marked) co_return std::unexpected(infra(marked.error()));
    // Only the cloud agent strategy goes on to the server; for the others the local mark is the
    // whole job.
    if (context.agent_task_service_strategy != chat::AgentTaskServiceStrategy::cloud_agent)
        co_return HistoryResult<void>{};
    auto server_ids = co_await server_history_->get_server_ids_by_client_ids(std::move(message_ids));
    if (!server_ids) co_return std::unexpected(infra(server_ids.error()));
    // No mapped server ids means there is nothing to report, so no empty request is sent.
    if (server_ids->empty()) co_return HistoryResult<void>{};
    // Only the deleted list is given. The received list stays absent and goes out as an empty one.
    co_await notify_server_history_change(context, std::nullopt, std::move(*server_ids));
    co_return HistoryResult<void>{};
}

HistoryTask<void> HistoryV2ServiceImpl::insert_or_update_server_history(adapter::ServerHistory history) {
    base::Span span("insert_or_update_server_history");
    auto done = co_await server_history_->insert_or_update_server_history(history);
    if (!done)
        co_return std::unexpected(TaskExecError::system("Failed to insert server history: " + done.error().text()));
    co_return HistoryResult<void>{};
}

HistoryTask<std::vector<std::string>> HistoryV2ServiceImpl::client_mapping_to_server_history_ids(
    std::vector<std::string> client_history_ids) {
    base::Span span("client_mapping_to_server_history_ids");
    auto ids = co_await server_history_->get_server_ids_by_client_ids(std::move(client_history_ids));
    if (!ids) co_return std::unexpected(infra(ids.error()));
    co_return std::move(*ids);
}

HistoryTask<std::vector<std::string>> HistoryV2ServiceImpl::server_mapping_to_client_history_ids(
    std::vector<std::string> server_history_ids) {
    base::Span span("server_mapping_to_client_history_ids");
    auto ids = co_await server_history_->get_client_ids_by_server_ids(std::move(server_history_ids));
    if (!ids) co_return std::unexpected(infra(ids.error()));
    co_return std::move(*ids);
}

// The common write path of save_messages and save_messages_no_summary. It takes args by reference
// and moves the messages and the record id out of it, so a caller must copy what it needs
// beforehand and must keep args alive until the await ends. Both output pointers may be null.
HistoryTask<void> HistoryV2ServiceImpl::store_new_turn(chat::AgentContext context,
                                                       chat::SharedTurnFacts chat_context,
                                                       SaveMessagesArgs& args, std::optional<std::string> agent_run_id,
                                                       std::string* history_v2_id, std::int64_t* token_usage,
                                                       bool plan_file_step) {
    if (!context.chat_session_id) co_return std::unexpected(missing_session());
    // Taken from the agent provider and left empty without one. load_history_messages treats a
    // record without a type as belonging to whichever agent is running.
    std::optional<AgentType> provider_type;
    if (chat_context)
        if (auto provider = chat_context->agent_provider()) provider_type = provider->agent_type();
    // Estimated before normalizing and before the plan is substituted, so the stored figure
    // describes the messages as the caller gave them. After the move below the list could be empty
    // and the figure wrong.
    const std::int64_t tokens = estimate_messages_tokens(args.messages);
    // The callers have no further use for the messages: they move into the record.
    auto normalized = args.mode == HistoryV2MessagesMode::Raw ? normalize_raw_messages(args.messages)
                                                              : std::move(args.messages);
    // Runs on the normalized messages, and only for callers that ask for it: save_messages does,
    // save_messages_no_summary does not.
    if (plan_file_step && plan_files_) co_await substitute_exit_plan_mode_plan(context, normalized, *plan_files_, read_plan_file_);
    // Set before the insert, so the caller can report the figure even when storing fails.
    if (token_usage) *token_usage = tokens;
    NewHistoryRecord in;
    in.session_id = *context.chat_session_id;
    in.message_id = args.message_id;
    in.messages = std::move(normalized);
    in.token_usage = tokens;
    in.important_section = args.important_section;
    in.bottom_line_tool_call_summary = args.bottom_line_tool_call_summary;
    in.agent_type = provider_type;
    in.content_source = args.content_source;
    in.mode = args.mode;
    in.agent_run_id = std::move(agent_run_id);
    in.history_v2_id = std::move(args.history_v2_id);
    HistoryV2Entity record = build_history_record(std::move(in));
    // Read before the record moves into create, and also set when create then fails. A filled id
    // alone is no proof that the row exists.
    if (history_v2_id) *history_v2_id = record.history_v2_id;
    auto created = co_await history_->create(std::move(record));
    if (!created) co_return std::unexpected(infra(created.error()));
    co_return HistoryResult<void>{};
}

// Stores the turn and, where allowed, starts its summary in the background. The result reflects
// the store only: a summary that fails later does not change it.
HistoryTask<void> HistoryV2ServiceImpl::save_messages(chat::AgentContext context,
                                                      chat::SharedTurnFacts chat_context,
                                                      SaveMessagesArgs args) {
    base::Span span("save_messages");
    span.record("message_id", args.message_id);
    // Checked before the telemetry report is made, so these turns leave no report either.
    if (args.content_source == compact_fake) co_return HistoryResult<void>{};
    auto report = telemetry::make_save_message_report(telemetry::drelm_context_of(context), args.message_id,
                                                      args.user_message_id, 0);
    if (args.messages.empty()) co_return HistoryResult<void>{};
    // Counted here because store_new_turn takes the messages out of args.
    report.metrics().num_messages = clamp32(static_cast<std::int64_t>(args.messages.size()));
    std::optional<AgentType> provider_type;
    if (chat_context)
        if (auto provider = chat_context->agent_provider()) provider_type = provider->agent_type();
    const bool flagged = chat_context && chat_context->agent_process_support();
    // The multi-agent processes' saved turns get no background summary.
    const bool unsummarized = provider_type && agent_v3::is_multi_agent_process_kind(*provider_type);
    // A background summary needs three things: turn facts that do not flag process support, an
    // agent outside the multi-agent process kinds, and a model service. Without turn facts the
    // first two hold.
    const bool summarized = !flagged && !unsummarized && models_;
    // The stored record takes the messages; the summary, when one follows, gets a copy.
    decltype(args.messages) summary_messages;
    // Must be copied before store_new_turn, which empties args. The copy is made only when a
    // summary will use it, as the messages can be large.
    if (summarized) summary_messages = args.messages;
    std::int64_t tokens = 0;
    auto stored = co_await store_new_turn(context, chat_context, args, args.agent_run_id,
                                          &report.payload().history_v2_id, &tokens, true);
    // Keeps the low 32 bits instead of clamping as num_messages does: 4294967297 would be reported
    // as 1.
    report.metrics().token_usage = static_cast<std::int32_t>(static_cast<std::uint32_t>(tokens));
    // Leaves before the job is built, so no summary is started for a record that was not stored.
    if (!stored) co_return stored;
    if (summarized) {
        // The job is given its own handles and values, because it goes on running after this call
        // has returned and its frame is gone. The record id comes from the report, where
        // store_new_turn wrote it.
        SummaryJob job{context,
                       history_,
                       chat_context,
                       models_,
                       query_limit_,
                       args.message_id,
                       report.payload().history_v2_id,
                       args.user_message_id,
                       std::move(args.message_ids),
                       std::move(summary_messages),
                       provider_type,
                       model_manager_};
        spawn_history_task(summarize(std::move(job)));
    }
    report.payload().status = DrelmHistoryStatus::Success;
    co_return HistoryResult<void>{};
}

// Stores a turn without a background summary and returns the new record's id. An empty message
// list gives an empty id and stores nothing, so callers must not take that id for a record. The
// run id in args is not used: the record is stored without one.
HistoryTask<std::string> HistoryV2ServiceImpl::save_messages_no_summary(chat::AgentContext context,
                                                                        chat::SharedTurnFacts chat_context,
                                                                        SaveMessagesArgs args) {
    base::Span span("save_messages_no_summary");
    span.record("message_id", args.message_id);
    if (args.messages.empty()) co_return std::string();
    std::string history_v2_id;
    auto stored = co_await store_new_turn(context, chat_context, args, std::nullopt, &history_v2_id, nullptr, false);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return history_v2_id;
}

// Uses create_or_update, so a record that is already there is updated instead of being inserted
// twice.
HistoryTask<void> HistoryV2ServiceImpl::add_origin_history(HistoryV2Entity record) {
    base::Span span("add_origin_history");
    span.record("history_v2_id", record.history_v2_id);
    auto done = co_await history_->create_or_update(record);
    if (!done) co_return std::unexpected(TaskExecError::system("Failed to add_origin_history: " + done.error().text()));
    co_return HistoryResult<void>{};
}

// Differs from partial_update_history_by_server only in the flag passed to the repository: false
// here, true there.
HistoryTask<void> HistoryV2ServiceImpl::update_history_by_server(HistoryV2Entity record) {
    base::Span span("update_history_by_server");
    span.record("history_v2_id", record.history_v2_id);
    auto done = co_await history_->update_by_server(record, false);
    if (!done) co_return std::unexpected(infra(done.error()));
    co_return HistoryResult<void>{};
}

HistoryTask<void> HistoryV2ServiceImpl::partial_update_history_by_server(HistoryV2Entity record) {
    base::Span span("partial_update_history_by_server");
    span.record("history_v2_id", record.history_v2_id);
    auto done = co_await history_->update_by_server(record, true);
    if (!done) co_return std::unexpected(infra(done.error()));
    co_return HistoryResult<void>{};
}

// Uses the caller's row limit as given and does not ask the query limit hook, unlike the loaders
// below. Without a filter the agent tree scope applies.
HistoryTask<std::vector<HistoryV2Entity>> HistoryV2ServiceImpl::get_history_messages_by_message_ids(
    chat::AgentContext context, chat::SharedTurnFacts chat_context, std::vector<std::string> message_ids,
    std::optional<std::uint64_t> limit, std::optional<HistoryReadScope> filter) {
    if (!context.chat_session_id) co_return std::unexpected(missing_session());
    auto records = co_await history_->get_history_messages_by_message_ids(
        reader_context_of(chat_context), std::move(message_ids), context.chat_session_id, limit,
        filter.value_or(AgentTreeScope()));
    if (!records) co_return std::unexpected(infra(records.error()));
    co_return std::move(*records);
}

// Reads the records, then tries three fits in turn: the stored checkpoint, a newly chosen one, and
// the newest record alone. A checkpoint is the index of the first record sent in full; the records
// before it become one summary message. The result holds the messages, a compacted flag and, for
// the last fit only, whether even that went over the limit.
HistoryTask<HistoryLoadResult> HistoryV2ServiceImpl::load_history_messages(
    chat::AgentContext context, chat::SharedTurnFacts chat_context,
    std::shared_ptr<const model::CustomModel> model, std::vector<std::string> message_ids, std::uint64_t token_limit,
    bool first_flag, bool second_flag, std::optional<HistoryReadScope> filter, std::shared_ptr<HistoryAdapter> adapter) {
    base::Span span("load_history_messages");
    (void)second_flag;
    auto report = telemetry::make_load_message_report(telemetry::drelm_context_of(context), model->model_name,
                                                      message_ids);
    // Copies the message into the report before the error is moved into the result.
    auto fail = [&report](TaskExecError e) {
        report.payload().err_msg = e.message;
        return std::unexpected(std::move(e));
    };
    if (!context.chat_session_id) co_return std::unexpected(missing_session());

    auto limit = co_await query_limit_(chat_context, context);
    // Returns the records together with the texts of their raw messages, still undecoded. Token
    // figures are on the records already, so the checkpoint can be chosen without decoding them.
    auto loaded = co_await history_->get_history_records_deferred(
        reader_context_of(chat_context), message_ids, context.chat_session_id, limit,
        filter.value_or(AgentTreeScope()));
    if (!loaded) co_return std::unexpected(infra(loaded.error()));
    std::vector<HistoryV2Entity> records = std::move(loaded->records);
    const std::shared_ptr<DecodedMessagesCache> decoded = std::move(loaded->decoded);
    // The raw messages of a record are read when a step needs them: most records of a long
    // history end up as a line of the summary only.
    std::vector<std::string> unread = std::move(loaded->messages_texts);
    // Makes the list as long as the records, so that an index valid for one is valid for the
    // other. Added entries are empty, which means there is nothing left to read for that record.
    unread.resize(records.size());
    std::size_t strip_before = 0;  // extra information is dropped from the records before it
    auto read_messages = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && i < records.size(); ++i) {
            if (unread[i].empty()) continue;
            read_deferred_messages(records[i], unread[i], decoded.get());
            // strip_before is captured by reference and set only after the reserve step. Records
            // decoded later are stripped here, while strip_extra_info_before handles those decoded
            // earlier; without this, extra information would come back for old records.
            if (i < strip_before)
                for (auto& m : records[i].messages.raw_messages) m.extra_info.reset();
        }
    };

    // Reading many sets is file-sized work: it goes to the blocking pool. A range whose sets were
    // all read already (the decoded sets of rows read before come whole) costs no trip there.
    auto unread_in = [&unread](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && i < unread.size(); ++i)
            if (!unread[i].empty()) return true;
        return false;
    };
    // The returned closure refers to locals of this coroutine. It may run on another thread only
    // because the coroutine awaits it before touching the records again.
    auto read_messages_off_thread = [&read_messages](std::size_t from, std::size_t to) {
        return [&read_messages, from, to] {
            read_messages(from, to);
            return true;
        };
    };
    // An adapter receives the complete records and may change them, so their messages must be
    // decoded before it runs. This gives up the saving of the deferred read for models with an
    // adapter.
    if (adapter && !history_adapter_disabled(*model)) {
        if (unread_in(0, records.size())) {
            auto read_all = read_messages_off_thread(0, records.size());
            co_await base::run_blocking(std::move(read_all));
        }
        auto adapted = co_await adapter->adapt(context, *model, first_flag, records);
        if (!adapted) co_return std::unexpected(std::move(adapted.error()));
    }

    // Without turn facts the id is empty, as there is no current response to match.
    const std::string turn_message = chat_context ? chat_context->response_message_id() : std::string();
    // Decodes the records of the current turn first, so that the reserve step below has their
    // messages at hand.
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].message_id == turn_message) read_messages(i, i + 1);
    const auto reserve = reserve_extra_info_tokens(records, turn_message, model->model_name, now_ms());
    // Drops extra information from records older than the reserve checkpoint; the line after it
    // makes later reads do the same.
    strip_extra_info_before(records, reserve.checkpoint);
    strip_before = reserve.checkpoint;
    base::logger().info("reserved extra_info token usage={}", reserve.reserved_tokens);
    // The limit is capped at the signed maximum first, since a larger value would turn negative in
    // the cast. The tokens reserved for extra information then come off: a limit of 100000 with
    // 12000 reserved leaves 88000.
    const std::int64_t budget =
        static_cast<std::int64_t>(std::min<std::uint64_t>(token_limit, std::numeric_limits<std::int64_t>::max())) -
        reserve.reserved_tokens;
    // A reserve larger than the limit gives 0, so a history with any tokens then counts as too
    // long.
    const std::int64_t effective = std::max<std::int64_t>(budget, 0);
    auto& metrics = report.metrics();
    metrics.num_history_message = records.size();
    metrics.token_limit = static_cast<std::uint64_t>(effective);
    metrics.reserved_extra_info_token_usage = static_cast<std::int32_t>(reserve.reserved_tokens);
    metrics.last_used_extra_info_checkpoint = clamp32(static_cast<std::int64_t>(reserve.checkpoint));

    // Comes after the metrics, so the report shows a count of 0. The steps below rely on it: they
    // take the last record and subtract 1 from the size.
    if (records.empty()) {
        base::logger().warn("empty history list for these message ids");
        co_return fail(TaskExecError::system("load_history_messages failed, empty history list for message ids"));
    }

    const auto limits = history_token_limits(model->extra_config);
    // The first flag is the render mode's byte: false (0) native function calls, true (1) raw text.
    const auto mode = first_flag ? HistoryV2MessagesMode::Raw : HistoryV2MessagesMode::FunctionCall;
    // Decodes the few records whose images may be needed before the summary is built. It passes
    // the context along, so the important section is part of the message and of its token count.
    auto summary_message = [&](std::size_t at) {
        // The images of the look-back come from the user messages of records with an important section.
        if (model->multimodal.value_or(false))
            for (std::size_t i = 0; i < at && i < records.size(); ++i)
                if (records[i].messages.important_user_message_prompt_section) read_messages(i, i + 1);
        return build_summary_message(records, at, *model, &context);
    };

    // A value of 0 means nothing is summarized yet and the whole history is counted in full.
    std::size_t checkpoint = stored_summarized_checkpoint(records);
    std::optional<LLMRawChatMessage> summary;
    std::int64_t sum = 0;
    if (checkpoint > 0) {
        auto [m, tokens] = summary_message(checkpoint);
        summary = std::move(m);
        sum = tokens;
    }
    sum = saturating_add(sum, records_tokens(records, checkpoint));
    metrics.summarized_checkpoint_prev = clamp32(static_cast<std::int64_t>(checkpoint));
    metrics.token_count_prev = clamp32(sum);

    bool compacted = false;
    // Only an overrun triggers a new choice; a history that exactly meets the limit is sent with
    // the stored checkpoint.
    if (sum > effective) {
        const std::size_t chosen = choose_summarized_checkpoint(records, limits.kept_history_token_limit,
                                                                limits.kept_history_message_count_limit, true);
        metrics.summarized_checkpoint_new = clamp32(static_cast<std::int64_t>(chosen));
        metrics.summarized_checkpoint_delta = clamp32(static_cast<std::int64_t>(chosen) - static_cast<std::int64_t>(checkpoint));
        // Rebuilt for the new checkpoint, since moving it changes both the summary text and its
        // tokens. With a limit of 88000, a summary of 8000 and kept records of 70000 fit at 78000,
        // while kept records of 85000 make 93000 and lead to the fallback.
        auto [m, tokens] = summary_message(chosen);
        const std::int64_t new_sum = saturating_add(tokens, records_tokens(records, chosen));
        if (new_sum > effective) {
            base::logger().warn("[history_v2] token count new: {} > token limit: {}", new_sum, effective);
            // The last resort: the newest record alone.
            std::vector<LLMRawChatMessage> out;
            std::int64_t fallback_sum = 0;
            // The user's request may sit in records that the fallback drops, so its important
            // section is put in front when there is one.
            if (auto section = get_important_user_message_prompt_section(context, records, records.size() - 1)) {
                out.push_back(text_message("user", std::move(*section)));
                fallback_sum = estimate_multi_content_tokens(out.back());
            }
            // The newest record can still be undecoded here. Skipping this would count and send it
            // without messages.
            read_messages(records.size() - 1, records.size());
            for (const auto& message : records.back().messages.raw_messages)
                fallback_sum = saturating_add(fallback_sum, estimate_multi_content_tokens(message));
            append_records(out, {records.back()}, mode, second_flag);
            repair_tool_call_messages(mode, out);
            // The repair step can leave nothing over, and an empty list must not go to the model
            // as a history.
            if (out.empty()) co_return fail(TaskExecError::system("load_history_messages failed, empty fallback messages"));
            metrics.token_count_new = clamp32(fallback_sum);
            metrics.token_count_delta = clamp32(sum - fallback_sum);
            report.payload().use_fallback_load = true;
            // Going over the limit here is not an error: the messages are returned with the flag
            // set and the caller decides.
            const bool over = fallback_sum > effective;
            if (over)
                base::logger().warn("[history_v2] fallback messages token_usage {} > token_limit {}, but still returning messages",
                                    fallback_sum, effective);
            // Reported as compacted although this path marks no record, so the next load starts
            // again from the stored checkpoint.
            co_return HistoryLoadResult{std::move(out), true, over};
        }
        metrics.token_count_new = clamp32(new_sum);
        metrics.token_count_delta = clamp32(sum - new_sum);
        // The chosen value is used as an index, so it must lie inside the list.
        const auto& at = records[chosen];
        const AgentType running = chat_context ? chat_context->agent_type() : AgentType::builder;
        // The mark is stored only if the record has no agent type or that of the running agent.
        // For another agent's record the new checkpoint serves this call alone, compacted stays
        // false, and the next load chooses again.
        if (!at.agent_type || *at.agent_type == running) {
            auto persisted = co_await history_->set_summarized(at.history_v2_id, true);
            if (!persisted) co_return std::unexpected(infra(persisted.error()));
            compacted = true;
        }
        checkpoint = chosen;
        summary = std::move(m);
    }

    report.payload().status = DrelmHistoryStatus::Success;
    if (summary && checkpoint > 0) {
        const auto& before = records[checkpoint - 1];
        std::vector<std::string> kept_messages;
        std::unordered_set<std::string> seen;
        // Several records can share a message id, so ids are collected once, in order of first
        // appearance: a, a, b gives a, b.
        for (std::size_t i = checkpoint; i < records.size(); ++i)
            if (seen.insert(records[i].message_id).second) kept_messages.push_back(records[i].message_id);
        std::vector<AgentType> types;
        if (chat_context)
            if (auto provider = chat_context->agent_provider()) types.push_back(provider->agent_type());
        auto todo = co_await todos_->load_todo_list(context, before.message_id, std::move(kept_messages),
                                                    before.created_at, std::move(types), std::nullopt);
        if (todo && *todo && has_open_todo((*todo)->todos)) {
            auto items = (*todo)->todos;
            sort_todos(items);
            // Added after the budget check, so the reminder's tokens are not part of the sums
            // compared with the limit.
            summary->content.push_back(LLMRawMultiContent{LLMRawContentType::text,
                                                          todo_list::render_pending_todos_reminder(items), std::nullopt,
                                                          std::nullopt});
        }
    }
    std::vector<LLMRawChatMessage> out;
    if (summary) out.push_back(std::move(*summary));
    std::uint32_t wasted = 0;
    // Starts at the lower of the two checkpoints, because the metric below also needs the records
    // between them. With reserve 3 and checkpoint 7 it decodes from 3 on, though only 7 and later
    // are sent. With reserve 9 and checkpoint 7 it starts at 7.
    const std::size_t rest = std::min(reserve.checkpoint, checkpoint);
    if (unread_in(rest, records.size())) {
        auto read_rest = read_messages_off_thread(rest, records.size());
        co_await base::run_blocking(std::move(read_rest));
    }
    // Counts extra information that was kept by the reserve step but belongs to records now
    // covered by the summary. With reserve 3 and checkpoint 7 these are records 3 to 6; when the
    // reserve checkpoint is not below the other, the loop does not run.
    for (std::size_t i = reserve.checkpoint; i < checkpoint && i < records.size(); ++i)
        for (const auto& m : records[i].messages.raw_messages)
            if (m.extra_info) wasted += m.extra_info->input_token;
    metrics.wasted_extra_info_token_usage = static_cast<std::int32_t>(wasted);
    // Moves the records out, so from here on those at and after the checkpoint must not be read
    // through the old vector.
    std::vector<HistoryV2Entity> kept(std::make_move_iterator(records.begin() + static_cast<std::ptrdiff_t>(checkpoint)),
                                      std::make_move_iterator(records.end()));
    append_records(out, std::move(kept), mode, second_flag);
    // Runs on the finished list, so it sees calls and results from different records side by side.
    repair_tool_call_messages(mode, out);
    co_return HistoryLoadResult{std::move(out), compacted, std::nullopt};
}

// Default for services that cannot reuse a decision's records: the kept read is ignored and a
// normal load is done. HistoryV2ServiceImpl overrides it to make use of them.
HistoryTask<std::vector<LLMRawChatMessage>> HistoryV2Service::load_history_messages_no_compact_on(
    chat::SharedTurnFacts chat_context, std::shared_ptr<const model::CustomModel> model, chat::AgentContext context,
    std::vector<std::string> message_ids, HistoryV2MessagesMode mode, std::optional<HistoryReadScope> filter,
    std::shared_ptr<HistoryAdapter> adapter, bool unused_flag, KeptHistoryRead) {
    co_return co_await load_history_messages_no_compact(std::move(chat_context), std::move(model), std::move(context),
                                                        std::move(message_ids), mode, std::move(filter),
                                                        std::move(adapter), unused_flag);
}

// Passes no kept read, so load_no_compact goes to the repository. The flag in the last parameter
// has no effect.
HistoryTask<std::vector<LLMRawChatMessage>> HistoryV2ServiceImpl::load_history_messages_no_compact(
    chat::SharedTurnFacts chat_context, std::shared_ptr<const model::CustomModel> model,
    chat::AgentContext context, std::vector<std::string> message_ids, HistoryV2MessagesMode mode,
    std::optional<HistoryReadScope> filter, std::shared_ptr<HistoryAdapter> adapter, bool) {
    co_return co_await load_no_compact(std::move(chat_context), std::move(model), std::move(context),
                                       std::move(message_ids), mode, std::move(filter), std::move(adapter), std::nullopt);
}

HistoryTask<std::vector<LLMRawChatMessage>> HistoryV2ServiceImpl::load_history_messages_no_compact_on(
    chat::SharedTurnFacts chat_context, std::shared_ptr<const model::CustomModel> model,
    chat::AgentContext context, std::vector<std::string> message_ids, HistoryV2MessagesMode mode,
    std::optional<HistoryReadScope> filter, std::shared_ptr<HistoryAdapter> adapter, bool,
    KeptHistoryRead kept) {
    co_return co_await load_no_compact(std::move(chat_context), std::move(model), std::move(context),
                                       std::move(message_ids), mode, std::move(filter), std::move(adapter),
                                       std::move(kept));
}

// Builds the messages without choosing a checkpoint: the boundary comes from the summaries in the
// records. In order, it gets the records, adapts them, checks for repeated tool calls, builds the
// summary message, applies micro compaction and converts the rest. Micro compaction must precede
// the conversion, because it works on the records.
HistoryTask<std::vector<LLMRawChatMessage>> HistoryV2ServiceImpl::load_no_compact(
    chat::SharedTurnFacts chat_context, std::shared_ptr<const model::CustomModel> model,
    chat::AgentContext context, std::vector<std::string> message_ids, HistoryV2MessagesMode mode,
    std::optional<HistoryReadScope> filter, std::shared_ptr<HistoryAdapter> adapter,
    std::optional<KeptHistoryRead> decided_read) {
    base::Span span("load_history_messages_no_compact");
    auto report = telemetry::make_load_message_report(telemetry::drelm_context_of(context), model->model_name,
                                                      message_ids);
    if (!context.chat_session_id) co_return std::unexpected(missing_session());
    auto limit = co_await query_limit_(chat_context, context);
    std::vector<HistoryV2Entity> records;
    // A message limit reads the newest rows before the scope keeps its own: the decision's records,
    // read without one, are the same only when there is none.
    if (decided_read && !(limit && *limit > 0) && history_->write_count() == decided_read->writes_before) {
        // Reached only when the write count still equals the one noted before the decision's read;
        // any counted write in between forces a fresh read. A repository that gives no count never
        // matches. A limit of 0 is treated like no limit.
        records = std::move(decided_read->records);
    } else {
        auto loaded = co_await history_->get_history_messages_by_message_ids(
            reader_context_of(chat_context), message_ids, context.chat_session_id, limit,
            filter.value_or(AgentTreeScope()));
        if (!loaded) co_return std::unexpected(infra(loaded.error()));
        records = std::move(*loaded);
    }
    if (adapter && !history_adapter_disabled(*model)) {
        auto adapted = co_await adapter->adapt(context, *model, mode == HistoryV2MessagesMode::FunctionCall, records);
        if (!adapted) co_return std::unexpected(std::move(adapted.error()));
    }
    if (records.empty()) {
        base::logger().warn("[load_history_messages_no_compact] empty history list for these message ids");
        co_return std::unexpected(
            TaskExecError::system("load_history_messages_no_compact failed, empty history list for message ids"));
    }

    // The dead-loop guard.
    if (model->extra_config) {
        // Five repeats is the default when the model's settings exist but leave this one out.
        const std::uint64_t threshold = model::extra_setting(*model, &model::ModelExtraConfig::max_duplicated_tool_calls).value_or(5);
        // A single record has no earlier one to repeat, and a threshold below 2 switches the guard
        // off, since one call alone would already reach it.
        if (records.size() != 1 && threshold >= 2) {
            telemetry::DrelmDupToocallPayload payload;
            if (chat_context) {
                payload.user_message_id = chat_context->reply_to_message_id();
                payload.agent_type = std::string(agent_v3::agent_type_as_str(chat_context->agent_type()));
            }
            payload.model_name = model->model_name;
            auto dup = telemetry::make_dup_toolcall_report(telemetry::drelm_context_of(context), std::move(payload));
            dup.metrics().num_history_message = records.size();
            // The count goes to telemetry in either case. The load is stopped only if the count
            // equals the threshold and the model's settings ask for a stop.
            const std::uint64_t count = repeated_tool_call_count(records, threshold);
            dup.metrics().num_dup_toolcall = count;
            if (count == threshold && model::extra_setting(*model, &model::ModelExtraConfig::stop_duplicated_tool_calls).value_or(false)) {
                dup.metrics().stop_dup_toolcall = 1;
                base::logger().warn(
                    "[load_history_messages_no_compact] Detect dead loop that use the same tool calls more than {} "
                    "times! stop the loop!",
                    threshold);
                // Uses an error kind of its own that carries the threshold, so a caller can tell
                // this stop from a failed load.
                co_return std::unexpected(TaskExecError::stop_dup_tool_call(threshold));
            }
        }
    }

    std::vector<LLMRawChatMessage> out;
    // With 0 no summary message is built and the records are converted from the first one.
    const std::size_t checkpoint = used_summary_checkpoint(records);
    if (checkpoint > 0) {
        const auto limits = history_token_limits(model->extra_config);
        LLMRawChatMessage summary;
        summary.role = "user";
        if (model->multimodal.value_or(false))
            if (auto images = collect_summary_images(records, checkpoint, limits.multimodal_summary_look_back_count,
                                                     limits.multimodal_per_message_token_limit))
                summary.content = std::move(*images);
        // A failure here ends the load, as the records before the checkpoint would otherwise
        // vanish from the prompt with nothing in their place.
        auto texts = load_summary_message_strings(records, checkpoint,
                                                  restore_reading_count(*model));
        if (!texts) co_return std::unexpected(TaskExecError::system(std::move(texts.error())));
        std::vector<LLMRawMultiContent> parts;
        for (auto& t : *texts)
            parts.push_back(LLMRawMultiContent{LLMRawContentType::text, std::move(t), std::nullopt, std::nullopt});
        // The summary texts go before the images and keep their own order.
        summary.content.insert(summary.content.begin(), std::make_move_iterator(parts.begin()),
                               std::make_move_iterator(parts.end()));
        const auto& before = records[checkpoint - 1];
        std::vector<AgentType> types;
        if (chat_context)
            if (auto provider = chat_context->agent_provider()) types.push_back(provider->agent_type());
        // Passes the caller's full list of message ids, where load_history_messages passes only
        // those of the kept records. A failed load is ignored and leaves out the reminder.
        auto todo = co_await todos_->load_todo_list(context, before.message_id, message_ids, before.created_at,
                                                    std::move(types), std::nullopt);
        if (todo && *todo && has_open_todo((*todo)->todos)) {
            // Works on a copy, so sorting does not touch the loaded list.
            chat::TodoList list{(*todo)->todos};
            sort_todos(list.todos);
            summary.content.push_back(LLMRawMultiContent{
                LLMRawContentType::text,
                "<system-reminder>\nYour todo list has changed. DO NOT mention this explicitly to the user. Here "
                "are the latest contents of your todo list:\n\n" +
                    json::to_json_text(list) + ". Continue on with the tasks at hand if applicable.\n</system-reminder>",
                std::nullopt, std::nullopt});
        }
        out.push_back(std::move(summary));
    }

    const std::string response = chat_context ? chat_context->response_message_id() : std::string();
    // Gets the complete list, including records before the checkpoint, and must run before the
    // kept ones are moved out below. It also receives the repository.
    auto outcome = co_await check_and_exec_micro_compact(*history_, response, records, *model, now_ms());
    report.metrics().last_used_extra_info_checkpoint = static_cast<std::int32_t>(outcome.last_used_extra_info_checkpoint);
    report.metrics().reserved_extra_info_token_usage = static_cast<std::int32_t>(outcome.reserved_extra_info_token_usage);
    report.metrics().micro_compact_toolcall_count = static_cast<std::int32_t>(outcome.micro_compact_toolcall_count);
    report.metrics().micro_compact_token_saved = static_cast<std::int32_t>(outcome.micro_compact_token_saved);
    // Rules are cleared when micro compaction replaced at least one tool call. The helper acts
    // only on SyncCompact, so that decision is passed although none was taken, with the current
    // response as the only id.
    if (outcome.micro_compact_toolcall_count > 0) {
        const std::vector<std::string> compacted_turn{response};
        co_await clear_rules_on_compaction(context, CompactDecision::SyncCompact, compacted_turn);
    }

    std::vector<HistoryV2Entity> kept(std::make_move_iterator(records.begin() + static_cast<std::ptrdiff_t>(checkpoint)),
                                      std::make_move_iterator(records.end()));
    for (auto& r : user_append_process(std::move(kept))) {
        // Filtered after folding, so such a record still takes part in user_append_process but
        // adds no message of its own.
        if (r.content_source == compact_fake) continue;
        auto messages = to_model_messages(mode, std::move(r), false);
        out.insert(out.end(), std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
    }
    repair_tool_call_messages(mode, out);
    report.payload().status = DrelmHistoryStatus::Success;
    // The summary has the user role and can stand right before a user message of the kept records;
    // merging joins such neighbours into one.
    co_return merge_consecutive_user_messages(std::move(out));
}

std::string_view compact_decision_name(CompactDecision decision) {
    switch (decision) {
        case CompactDecision::SyncCompact: return "SyncCompact";
        case CompactDecision::AsyncCompact: return "AsyncCompact";
        default: return "NoCompact";
    }
}

// Finds the newest summary in use and, after it, the oldest one still waiting. With a used summary
// at 0 and unused ones at 2 and 3, last_used is 0 and the candidate is 2. An unused summary older
// than the one in use is passed over, as newer state has replaced it.
PendingSummary select_pending_accumulated_summary(const std::vector<HistoryV2Entity>& records) {
    PendingSummary out;
    // Counts down from the last index to 0; the decrement inside the test keeps the unsigned index
    // from wrapping, and an empty list gives no steps.
    for (std::size_t i = records.size(); i-- > 0;)
        if (records[i].accumulated_summary && records[i].accumulated_summary->accumulated_summary_used) {
            out.last_used = i;
            break;
        }
    // Without a used summary the search starts at the first record.
    for (std::size_t i = out.last_used ? *out.last_used + 1 : 0; i < records.size(); ++i)
        if (records[i].accumulated_summary && !records[i].accumulated_summary->accumulated_summary_used) {
            out.candidate = i;
            break;
        }
    return out;
}

// The read shared by the token limit, compaction and usage methods. It checks the session id for
// them and turns repository errors into infra errors, so they only pass the error on.
HistoryTask<std::vector<HistoryV2Entity>> HistoryV2ServiceImpl::read_records(
    chat::AgentContext context, chat::SharedTurnFacts chat_context,
    std::vector<std::string> message_ids, std::optional<std::uint64_t> limit, HistoryReadScope scope) {
    if (!context.chat_session_id) co_return std::unexpected(missing_session());
    auto records = co_await history_->get_history_messages_by_message_ids(
        reader_context_of(chat_context), std::move(message_ids), context.chat_session_id, limit, std::move(scope));
    if (!records) co_return std::unexpected(infra(records.error()));
    co_return std::move(*records);
}

// Works out how many tokens the current turn's prompt may take beside the history. Nothing is
// stored: the newly chosen checkpoint is only an estimate of what a later compaction would free.
// Take a total of 100000 and a minimum of 20000. A history of 70000 leaves 30000. A history of
// 90000 that would shrink to 60000 gives the minimum, 20000. Shrinking only to 85000 gives 15000,
// and to 110000 the full 100000.
HistoryTask<std::uint64_t> HistoryV2ServiceImpl::calc_prompt_render_token_limit(
    chat::AgentContext context, chat::SharedTurnFacts chat_context,
    std::shared_ptr<const model::CustomModel> model, std::vector<std::string> message_ids, std::uint64_t total_limit) {
    base::Span span("calc_prompt_render_token_limit");
    auto limit = co_await query_limit_(chat_context, context);
    auto loaded = co_await read_records(context, chat_context, std::move(message_ids), limit, AgentTreeScope());
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    const auto& records = *loaded;
    auto& log = base::logger();
    if (records.empty()) {
        log.info("calc_prompt_render_token_limit: history_list_empty=true, total_limit={}", total_limit);
        // With no history the current turn may use the whole limit.
        co_return total_limit;
    }
    const std::size_t summarized = stored_summarized_checkpoint(records);
    const auto limits = history_token_limits(model->extra_config);
    const std::uint64_t current = history_usage_at(records, summarized, *model);
    const std::uint64_t minimal =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(limits.current_turn_min_token_quota));
    // The saturating sum keeps a huge usage from wrapping and passing. Once the test holds, the
    // usage is at most the total, so the subtraction cannot go below 0.
    if (add_u64(minimal, current) <= total_limit) {
        const std::uint64_t remaining = total_limit - current;
        log.info("calc_prompt_render_token_limit: normal_path_remaining={}, current_token_usage={}, total_limit={}",
                 remaining, current, total_limit);
        co_return remaining;
    }
    // The present history leaves too little room, so the figure is worked out again as if it were
    // compacted further.
    const std::size_t kept = choose_summarized_checkpoint(records, limits.kept_history_token_limit,
                                                          limits.kept_history_message_count_limit, false);
    const std::uint64_t fresh = history_usage_at(records, kept, *model);
    log.debug("[calc_prompt_render_token_limit] current_token_usage: {}, new_current_token_usage: {}, "
              "minimal_current_turn_token_usage: {}, total_user_message_token_limit: {}",
              current, fresh, minimal, total_limit);
    if (add_u64(minimal, fresh) <= total_limit) {
        log.info("calc_prompt_render_token_limit: choose_minimal_current_turn_token_usage={}, "
                 "new_current_token_usage={}, total_limit={}",
                 minimal, fresh, total_limit);
        // Gives just the minimum even if more would be free, since that room exists only after a
        // compaction.
        co_return minimal;
    }
    // The minimum no longer fits, so the turn gets whatever is left, which can be 0.
    if (fresh <= total_limit) {
        log.info("calc_prompt_render_token_limit: choose_remaining_after_compress={}, new_current_token_usage={}, "
                 "total_limit={}",
                 total_limit - fresh, fresh, total_limit);
        co_return total_limit - fresh;
    }
    log.warn("calc_prompt_render_token_limit: no_space_for_current_turn, give_total_limit={}, "
             "new_current_token_usage={}, total_limit={}",
             total_limit, fresh, total_limit);
    // Even the shortened history is over the limit. The answer is the full limit instead of 0, and
    // the overrun is left to the later load, which has its own fallback.
    co_return total_limit;
}

// Renders the compaction prompt without sending it. Unlike compact_history it takes extra
// instructions. The records are read without a row limit, so the summary covers the whole scope.
HistoryTask<std::vector<LLMRawChatMessage>> HistoryV2ServiceImpl::render_compress_prompt(
    std::optional<std::string> additional_instructions, chat::AgentContext context,
    chat::SharedTurnFacts chat_context, std::shared_ptr<const model::CustomModel> model,
    std::vector<std::string> message_ids, std::optional<HistoryReadScope> filter,
    std::optional<std::uint32_t> token_limit) {
    auto loaded = co_await read_records(context, chat_context, std::move(message_ids), std::nullopt,
                                        filter.value_or(AgentTreeScope()));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    auto [entry, mode] = co_await compaction_inputs(context, chat_context, *model);
    co_return build_compress_prompt(additional_instructions, token_limit, *loaded, entry, *model, mode);
}

// Asks the compaction model for a summary of the records and stores it, unused, on the newest of
// them. The prompt is rendered by the rules of the chat model but sent to the compaction model.
// The summary takes effect only when decide_compaction later marks it as used, so a finished
// compaction does not change the history by itself.
HistoryTask<void> HistoryV2ServiceImpl::compact_history(
    chat::AgentContext context, chat::SharedTurnFacts chat_context,
    std::shared_ptr<const model::CustomModel> model, std::shared_ptr<const model::CustomModel> compaction_model,
    std::vector<std::string> message_ids, std::string user_message_id, std::optional<HistoryReadScope> filter,
    std::optional<std::uint32_t> token_limit, std::optional<std::string> system_reminder_session_initialized) {
    // Taken before the id list is moved into the read below.
    const std::string report_message_id = message_ids.empty() ? std::string() : message_ids.back();
    auto loaded = co_await read_records(context, chat_context, std::move(message_ids), std::nullopt,
                                        filter.value_or(AgentTreeScope()));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    // No records means nothing to summarize; that counts as success and no model is called.
    if (loaded->empty()) co_return HistoryResult<void>{};
    auto [entry, mode] = co_await compaction_inputs(context, chat_context, *model);
    auto prompt = build_compress_prompt(std::nullopt, token_limit, *loaded, entry, *model, mode);
    if (!prompt) co_return std::unexpected(std::move(prompt.error()));
    // Refers into the loaded list, which must stay alive and unchanged until the summary is
    // stored. Records added while the model answers do not alter the target.
    const HistoryV2Entity& target = loaded->back();

    std::shared_ptr<agent::AgentProvider> provider;
    if (chat_context) provider = chat_context->agent_provider();
    const std::optional<AgentType> provider_type =
        provider ? std::optional<AgentType>(provider->agent_type()) : std::nullopt;
    auto report = telemetry::make_summary_message_report(telemetry::drelm_context_of(context), target.history_v2_id,
                                                         report_message_id, user_message_id);
    report.payload().model_name = compaction_model->model_name;

    model::LlmRawChatArgs args;
    args.messages = std::move(*prompt);
    args.user_message_id = user_message_id;
    // Any type other than chat_v3, including no provider, uses the builder function.
    args.function = provider_type == AgentType::chat_v3 ? model::RawChatFunction::chat_v3
                                                        : model::RawChatFunction::builder_v3;
    args.usage = model::LLMCallFrom::summary;
    args.agent_type = provider_type;
    // A child of the turn's token, so cancelling the turn also ends the summary call. Without turn
    // facts a fresh token is used.
    args.token = chat_context ? chat_context->child_cancellation_token() : base::CancellationToken();
    auto stream = co_await models_->llm_raw_chat(context, *compaction_model, std::move(args));
    if (!stream)
        co_return std::unexpected(TaskExecError::system("Failed to get summary content from llm: " +
                                                        model::model_call_error_text(stream.error())));
    std::string answer;
    std::optional<std::uint32_t> prompt_tokens, completion_tokens;
    std::optional<std::string> failure;
    auto& metrics = report.metrics();
    // Ends on a finished stream, a transport error, a done event or an error event. A stream that
    // closes without a done event is not treated as a failure: the text received so far is used.
    while (true) {
        auto item = co_await (*stream)->next();
        if (!item) break;
        if (!*item) {
            failure = http::display_text(item->error());
            break;
        }
        auto& event = **item;
        if (auto* out = std::get_if<adapter::OutputEvent>(&event)) {
            answer += out->response;
        } else if (auto* usage = std::get_if<adapter::TokenUsageEvent>(&event)) {
            // A later usage event replaces the earlier figures instead of adding to them.
            prompt_tokens = usage->prompt_tokens;
            completion_tokens = usage->completion_tokens;
            metrics.prompt_tokens = usage->prompt_tokens;
            metrics.completion_tokens = usage->completion_tokens;
            metrics.total_tokens = usage->total_tokens;
            metrics.cache_creation_input_tokens = usage->cache_creation_input_tokens.value_or(0);
            metrics.cache_read_input_tokens = usage->cache_read_input_tokens.value_or(0);
        } else if (std::holds_alternative<adapter::DoneEvent>(event)) {
            break;
        } else if (auto* error = std::get_if<adapter::ErrorEvent>(&event)) {
            failure = error->message;
            break;
        }
    }
    // Checked before the answer is used, so text received before a failure is thrown away and no
    // partial summary is stored.
    if (failure)
        co_return std::unexpected(TaskExecError::system("Failed to get summary content from llm: " + *failure));
    // An empty answer is not stored, because it would stand for the summarized records without any
    // content. The call still succeeds, but the report does not get the success status.
    if (answer.empty()) co_return HistoryResult<void>{};
    AccumulatedSummary summary;
    summary.summary = std::move(answer);
    summary.system_reminder_session_initialized = std::move(system_reminder_session_initialized);
    // The prompt size stands for what the summary replaces and the completion size for what it
    // costs. decide_compaction subtracts the first and adds the second. Both stay unset if the
    // model sent no usage, and estimates are used there.
    if (prompt_tokens) summary.summarized_token_usage = *prompt_tokens;
    if (completion_tokens) summary.summary_content_token_usage = *completion_tokens;
    // Leaves the summary waiting, which makes it a candidate for
    // select_pending_accumulated_summary.
    summary.accumulated_summary_used = false;
    auto stored = co_await history_->add_accumulated_summary(target.history_v2_id, std::move(summary));
    if (!stored) co_return std::unexpected(infra(stored.error()));
    report.payload().status = DrelmHistoryStatus::Success;
    co_return HistoryResult<void>{};
}

// Default for services that keep no records: it returns the decision with an empty read, which
// makes the next load fetch the records itself.
HistoryTask<CompactDecisionRead> HistoryV2Service::check_compact_decision_keeping_read(
    chat::AgentContext context, chat::SharedTurnFacts chat_context, std::shared_ptr<const model::CustomModel> model,
    std::vector<std::string> message_ids, std::optional<HistoryReadScope> filter) {
    auto decided = co_await check_compact_decision(std::move(context), std::move(chat_context), std::move(model),
                                                   std::move(message_ids), std::move(filter));
    if (!decided) co_return std::unexpected(std::move(decided.error()));
    co_return CompactDecisionRead{*decided, std::nullopt};
}

// Drops the kept records and returns the decision alone; the work and its side effects are the
// same as in check_compact_decision_keeping_read.
HistoryTask<CompactDecision> HistoryV2ServiceImpl::check_compact_decision(
    chat::AgentContext context, chat::SharedTurnFacts chat_context,
    std::shared_ptr<const model::CustomModel> model, std::vector<std::string> message_ids,
    std::optional<HistoryReadScope> filter) {
    auto decided = co_await decide_compaction(std::move(context), std::move(chat_context), std::move(model),
                                              std::move(message_ids), std::move(filter));
    if (!decided) co_return std::unexpected(std::move(decided.error()));
    co_return decided->decision;
}

// The handle is untyped, so a caller can do no more than keep it or let it go.
std::shared_ptr<void> HistoryV2ServiceImpl::hold_history_reads() { return history_->hold_kept_rows(); }

HistoryTask<CompactDecisionRead> HistoryV2ServiceImpl::check_compact_decision_keeping_read(
    chat::AgentContext context, chat::SharedTurnFacts chat_context, std::shared_ptr<const model::CustomModel> model,
    std::vector<std::string> message_ids, std::optional<HistoryReadScope> filter) {
    co_return co_await decide_compaction(std::move(context), std::move(chat_context), std::move(model),
                                         std::move(message_ids), std::move(filter));
}

// Compares the history's token usage with two thresholds. Above the higher one a waiting summary
// is applied first, and a synchronous compaction is asked for only if that is not enough. Between
// the two an asynchronous compaction is asked for unless a summary is waiting already. This is
// more than a query: it can mark a summary as used and clear rules.
HistoryTask<CompactDecisionRead> HistoryV2ServiceImpl::decide_compaction(
    chat::AgentContext context, chat::SharedTurnFacts chat_context,
    std::shared_ptr<const model::CustomModel> model, std::vector<std::string> message_ids,
    std::optional<HistoryReadScope> filter) {
    // Noted before the read. A write that lands during the read then makes the counts differ and
    // the kept records are refused; noted afterwards, such a write would go unseen.
    const std::optional<std::uint64_t> writes_before = history_->write_count();
    auto loaded = co_await read_records(context, chat_context, message_ids, std::nullopt,
                                        filter.value_or(AgentTreeScope()));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    const auto& records = *loaded;
    if (records.empty()) {
        CompactDecisionRead none{CompactDecision::NoCompact, std::nullopt};
        if (writes_before) none.kept = KeptHistoryRead{std::move(*loaded), *writes_before};
        co_return none;
    }
    const double prompt_max = model->prompt_max_tokens ? static_cast<double>(*model->prompt_max_tokens) : 60000.0;
    // A prompt maximum of 200000 with a ratio of 0.5 gives a synchronous threshold of 100000. The
    // asynchronous ratio applies to that result, so 0.5 there gives 50000, not 100000. With the
    // asynchronous ratio unset both thresholds are equal and the asynchronous case cannot occur
    // before the synchronous one.
    const double sync_raw = prompt_max * model::extra_setting(*model, &model::ModelExtraConfig::v3_compaction_token_limit_ratio).value_or(1.0);
    const std::uint64_t sync_threshold = saturate_u64(sync_raw);
    const std::uint64_t async_threshold = saturate_u64(static_cast<double>(sync_threshold) *
                                                       model::extra_setting(*model, &model::ModelExtraConfig::v3_async_compaction_token_limit_ratio).value_or(1.0));
    std::uint64_t usage = 0;
    // A figure on the newest record covers the history up to it and is taken as it stands.
    if (records.back().compress_token_usage) {
        usage = *records.back().compress_token_usage;
    } else {
        std::size_t from = 0;
        // Otherwise the newest measured figure is the base and only later records are estimated.
        // With 50000 on record 4 and estimates of 1200 and 800 for records 5 and 6 the usage is
        // 52000. If no record has a figure, the estimate covers the whole list from 0.
        for (std::size_t i = records.size(); i-- > 0;)
            if (records[i].compress_token_usage) {
                usage = *records[i].compress_token_usage;
                from = i + 1;
                break;
            }
        for (std::size_t i = from; i < records.size(); ++i) usage = add_u64(usage, unmeasured_tokens(records[i]));
    }
    const auto pending = select_pending_accumulated_summary(records);
    CompactDecision decision = CompactDecision::NoCompact;
    bool summary_applied = false;
    if (usage > sync_threshold) {
        // No summary is waiting, so the turn cannot go on until one has been made.
        if (!pending.candidate) {
            decision = CompactDecision::SyncCompact;
        } else {
            const auto& candidate = records[*pending.candidate];
            // A copy, as the loaded records are constant; the stored row is changed through the
            // repository below.
            AccumulatedSummary applied = *candidate.accumulated_summary;
            applied.accumulated_summary_used = true;
            // Tokens the summary takes out of the history. The figure saved with the summary comes
            // first. Without it, the growth between the last used summary and the candidate stands
            // in: 90000 at the candidate and 30000 at the last used one give 60000. A difference
            // below 0 counts as 0, and with neither figure nothing is subtracted.
            std::uint64_t replaced = 0;
            if (applied.summarized_token_usage) {
                replaced = *applied.summarized_token_usage;
            } else if (candidate.compress_token_usage) {
                std::uint64_t last = 0;
                if (pending.last_used && records[*pending.last_used].compress_token_usage)
                    last = *records[*pending.last_used].compress_token_usage;
                replaced = *candidate.compress_token_usage > last ? *candidate.compress_token_usage - last : 0;
            }
            // Must be worked out before the summary is moved into the repository call, since the
            // estimate reads its text.
            const std::uint64_t added = applied.summary_content_token_usage
                                            ? *applied.summary_content_token_usage
                                            : static_cast<std::uint64_t>(estimate_text_tokens(applied.summary));
            // Stored before the new decision is made. If this fails, the caller gets an error
            // instead of a decision that counts on a summary not in use.
            auto stored = co_await history_->add_accumulated_summary(candidate.history_v2_id, std::move(applied));
            if (!stored) co_return std::unexpected(infra(stored.error()));
            summary_applied = true;
            // Example: a usage of 120000, minus 90000 replaced, plus 4000 for the summary, is
            // 34000. With thresholds of 100000 and 50000 no compaction is needed. Replacing more
            // than the usage gives 0 before the summary is added.
            const std::uint64_t after = add_u64(usage > replaced ? usage - replaced : 0, added);
            decision = after > sync_threshold    ? CompactDecision::SyncCompact
                       : after > async_threshold ? CompactDecision::AsyncCompact
                                                 : CompactDecision::NoCompact;
        }
    } else if (usage > async_threshold) {
        // A waiting summary will be applied once the higher threshold is passed, so a second one
        // is not started.
        decision = pending.candidate ? CompactDecision::NoCompact : CompactDecision::AsyncCompact;
    }
    // Needs the message ids, which is why the read above got a copy of them.
    co_await clear_rules_on_compaction(context, decision, message_ids);
    CompactDecisionRead out{decision, std::nullopt};
    // The records are handed on only if they still match the store. Applying a summary has just
    // changed one of them, and the other decisions lead to a compaction that will. Without a write
    // count there is no way to check them later, so they are not kept.
    if (decision == CompactDecision::NoCompact && !summary_applied && writes_before)
        out.kept = KeptHistoryRead{std::move(*loaded), *writes_before};
    co_return out;
}

// Stores the measured usage on the newest record, where decide_compaction and
// get_compress_token_usage look for it first. An empty history is only logged, since there is no
// record to hold the figure.
HistoryTask<void> HistoryV2ServiceImpl::update_compact_token_usage(chat::AgentContext context,
                                                                   chat::SharedTurnFacts chat_context,
                                                                   std::vector<std::string> message_ids,
                                                                   std::optional<HistoryReadScope> filter,
                                                                   std::uint32_t usage) {
    if (!context.chat_session_id) co_return std::unexpected(missing_session());
    auto set = co_await history_->set_newest_compact_token_usage(reader_context_of(chat_context), std::move(message_ids),
                                                                 context.chat_session_id,
                                                                 filter.value_or(AgentTreeScope()), usage);
    if (!set) co_return std::unexpected(infra(set.error()));
    if (!*set) base::logger().warn("[update_compact_token_usage] empty history list for these message ids");
    co_return HistoryResult<void>{};
}

// Stores a summary made elsewhere on the newest record in scope. With no record the summary is
// dropped with a warning and the call still succeeds, so success does not prove that it was
// stored.
HistoryTask<void> HistoryV2ServiceImpl::add_accumulated_summary(chat::AgentContext context,
                                                                chat::SharedTurnFacts chat_context,
                                                                std::vector<std::string> message_ids,
                                                                std::optional<HistoryReadScope> filter,
                                                                AccumulatedSummary summary) {
    auto loaded = co_await read_records(context, chat_context, std::move(message_ids), std::nullopt,
                                        filter.value_or(AgentTreeScope()));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (loaded->empty()) {
        base::logger().warn("[add_accumulated_summary] empty history list for these message ids");
        co_return HistoryResult<void>{};
    }
    auto done = co_await history_->add_accumulated_summary(loaded->back().history_v2_id, std::move(summary));
    if (!done) co_return std::unexpected(infra(done.error()));
    co_return HistoryResult<void>{};
}

// Moves the stored checkpoint forward on request, whatever the current token usage is. The result
// tells whether it moved; false also covers an empty history.
HistoryTask<bool> HistoryV2ServiceImpl::compress_history_messages(chat::AgentContext context,
                                                                  chat::SharedTurnFacts chat_context,
                                                                  std::shared_ptr<const model::CustomModel> model,
                                                                  std::vector<std::string> message_ids) {
    auto limit = co_await query_limit_(chat_context, context);
    auto loaded = co_await read_records(context, chat_context, std::move(message_ids), limit, AgentTreeScope());
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    const auto& records = *loaded;
    if (records.empty()) {
        base::logger().warn("[compress_history_messages] empty history list for these message ids");
        co_return false;
    }
    const std::size_t last = stored_summarized_checkpoint(records);
    const auto limits = history_token_limits(model->extra_config);
    std::size_t chosen = choose_summarized_checkpoint(records, limits.kept_history_token_limit,
                                                      limits.kept_history_message_count_limit, true);
    // The usual budget would leave the checkpoint where it is, so half the token budget is tried
    // once, for example 5000 instead of 10000. If that changes nothing either, the result is
    // false.
    if (chosen == last) {
        base::logger().info("[compress_history_messages] summarized_checkpoint {} is the same as "
                            "last_summarized_index {}, no need to compress",
                            chosen, last);
        chosen = choose_summarized_checkpoint(records, limits.kept_history_token_limit / 2,
                                              limits.kept_history_message_count_limit, true);
    }
    // The mark is written even when the checkpoint did not move. The chosen value is an index and
    // must lie inside the list, which the check for empty records above makes possible.
    auto done = co_await history_->set_summarized(records[chosen].history_v2_id, true);
    if (!done) co_return std::unexpected(infra(done.error()));
    co_return chosen != last;
}

// Reads with a limit of 2 because it looks at no more than the last two records. Only root runs
// are read, so figures of nested agents do not mix in.
HistoryTask<std::uint32_t> HistoryV2ServiceImpl::get_compress_token_usage(chat::AgentContext context,
                                                                          chat::SharedTurnFacts chat_context,
                                                                          std::vector<std::string> message_ids) {
    auto loaded = co_await read_records(context, chat_context, std::move(message_ids), 2, RootRunsScope());
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    const auto& records = *loaded;
    if (records.empty()) co_return std::unexpected(TaskExecError::system("No history messages found"));
    if (records.back().compress_token_usage) co_return *records.back().compress_token_usage;
    // The newest record may not be measured yet. The figure of the one before it plus the newest
    // record's own tokens then stands in: 40000 and 1500 give 41500. If neither has a figure the
    // method fails instead of returning 0, which would read as an empty history.
    if (records.size() > 1 && records[records.size() - 2].compress_token_usage)
        co_return static_cast<std::uint32_t>(*records[records.size() - 2].compress_token_usage +
                                             static_cast<std::uint32_t>(records.back().token_usage));
    co_return std::unexpected(TaskExecError::system("No concrete compress token usage found"));
}

// Tells from the agent type of the last records whether the session belongs to this generation of
// agents. An empty history answers true, while records without any type answer false.
HistoryTask<bool> HistoryV2ServiceImpl::is_latest_history_v2_agent(chat::AgentContext context,
                                                                   chat::SharedTurnFacts chat_context,
                                                                   std::vector<std::string> message_ids) {
    auto loaded = co_await read_records(context, chat_context, std::move(message_ids), 2, RootRunsScope());
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    const auto& records = *loaded;
    if (records.empty()) co_return true;
    std::optional<AgentType> type = records.back().agent_type;
    // The newest record may carry no type, for example a turn stored without a provider; the
    // record before it is then asked.
    if (!type && records.size() > 1) type = records[records.size() - 2].agent_type;
    if (!type) co_return false;
    // Compares numeric enum values, so the answer depends on the order of AgentType. A type
    // inserted before ui_builder_dev would count as true and one after it as false.
    co_return static_cast<std::uint8_t>(*type) <= static_cast<std::uint8_t>(AgentType::ui_builder_dev);
}

// Passes the session id on even when it is absent, where most reads here return an error for that.
HistoryTask<bool> HistoryV2ServiceImpl::has_history_message(chat::AgentContext context,
                                                            std::vector<std::string> message_ids) {
    base::Span span("has_history_message");
    auto count = co_await history_->get_history_messages_count_by_message_ids(std::move(message_ids),
                                                                              context.chat_session_id);
    if (!count) co_return std::unexpected(infra(count.error()));
    co_return *count > 0;
}

HistoryTask<bool> HistoryV2ServiceImpl::has_history_message_in_session(std::string session_id) {
    base::Span span("has_history_message_in_session");
    auto found = co_await history_->check_history_messages_by_session_id(session_id);
    if (!found) co_return std::unexpected(infra(found.error()));
    co_return *found;
}

// Stores a placeholder for a turn that ended without a usable answer. It is a best effort: no
// session, no record of the user's message and a failed insert all give nullopt, and only the last
// is logged as an error.
asio::awaitable<std::optional<HistoryV2Entity>> HistoryV2ServiceImpl::save_exception_message(
    chat::AgentContext context, chat::SharedTurnFacts chat_context, std::string message_id,
    std::string user_message_id, ExceptionKind kind, bool assistant_role, std::optional<std::string> agent_run_id) {
    if (!context.chat_session_id) co_return std::nullopt;
    auto limit = co_await query_limit_(chat_context, context);
    std::vector<std::string> ids{user_message_id};
    auto existing = co_await history_->get_history_messages_by_message_ids(
        reader_context_of(chat_context), std::move(ids), context.chat_session_id, limit, AgentTreeScope());
    // Without a stored record of the user's message the placeholder would stand in the history
    // with nothing before it, so none is written. A failed read is treated the same way.
    if (!existing || existing->empty()) co_return std::nullopt;
    auto report = telemetry::make_save_message_report(telemetry::drelm_context_of(context), message_id,
                                                      user_message_id, 1);
    // The cap keeps an unexpected kind inside the table, which has three rows.
    const auto& texts = exception_texts[std::min<std::size_t>(static_cast<std::size_t>(kind), 2)];
    // In the assistant role the text gets a lead-in, so that the model does not take the
    // placeholder for something it said itself.
    std::string text = assistant_role ? "This is not the actual assistant message. " + std::string(texts.long_text)
                                      : std::string(texts.long_text);
    LLMRawChatMessage placeholder = text_message(assistant_role ? "assistant" : "user", std::move(text));
    const std::int64_t tokens = estimate_multi_content_tokens(placeholder);
    report.metrics().token_usage = static_cast<std::int32_t>(static_cast<std::uint32_t>(tokens));
    NewHistoryRecord in;
    in.session_id = *context.chat_session_id;
    in.message_id = std::move(message_id);
    in.messages = {std::move(placeholder)};
    in.token_usage = tokens;
    // Takes the type from the turn facts, whereas store_new_turn takes it from the provider.
    if (chat_context) in.agent_type = chat_context->agent_type();
    in.content_source = "exception";
    in.mode = HistoryV2MessagesMode::Raw;
    in.agent_run_id = std::move(agent_run_id);
    HistoryV2Entity record = build_history_record(std::move(in));
    // Set directly on the record, since this path starts no background summary that could fill it.
    record.summary = std::string(texts.short_text);
    report.payload().history_v2_id = record.history_v2_id;
    // The record is not moved into the call, because it is also the return value.
    auto created = co_await history_->create(record);
    if (!created) {
        base::logger().error("Failed to save exception message: {}", created.error().text());
        co_return std::nullopt;
    }
    report.payload().status = DrelmHistoryStatus::Success;
    co_return record;
}

HistoryTask<std::pair<std::vector<adapter::ServerHistory>, std::vector<std::string>>>
HistoryV2ServiceImpl::get_server_histories_by_ids(std::vector<std::string> history_ids) {
    auto found = co_await server_history_->get_server_histories_by_ids(std::move(history_ids));
    if (!found) co_return std::unexpected(infra(found.error()));
    co_return std::move(*found);
}

HistoryTask<std::vector<HistoryV2Entity>> HistoryV2ServiceImpl::get_client_histories_by_ids(
    std::vector<std::string> history_ids) {
    auto found = co_await history_->get_history_messages_by_history_v2_ids(history_ids);
    if (!found) co_return std::unexpected(infra(found.error()));
    co_return std::move(*found);
}

}  // namespace corvo::history_v2
