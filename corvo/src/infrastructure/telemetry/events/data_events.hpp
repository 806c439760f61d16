/*
 * Defines the data carried by the monitoring events and the objects that send some of them at the
 * end of a scope. A record is filled by its producer, turned into JSON by its drelm_json overload
 * and handed on under an event name; texts and states go into a payload record, and several events
 * keep their numbers in a separate metrics record. The history, chat revert and migration reports
 * live as long as the operation they describe and send when destroyed, so whatever they should
 * carry must be set before that. Simple functions derive action codes, error texts and trace ids
 * for the records.
 */
#pragma once
// Monitoring records of snapshots, history and chat messages, knowledge retrieval, web search and
// crawling, model prefetch, file changes and chat history migration.

#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/events/event_status.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvo::telemetry {

// ---- snapshots: "v2" the git-based store, "v1" the database store ----

struct SnapshotCreateDrelmEventParams {
    std::string project_id;
    std::string chat_session_id;
    std::string message_id;
    // Names the store the event is about, with the "v1" or "v2" of the section heading; it starts
    // empty, so the producer has to set it.
    std::string version;
};
// The codec knows a field by its place in this list, so a field added to the struct must be added
// here too.
CORVO_JSON_RECORD(SnapshotCreateDrelmEventParams, (), (project_id, chat_session_id, message_id, version))

struct SnapshotUpdateDrelmEventParams {
    std::string project_id;
    std::string chat_session_id;
    std::string message_id;
    std::string toolcall_id;
    std::int32_t over_size_file_num = 0;
    std::string version;
};
CORVO_JSON_RECORD(SnapshotUpdateDrelmEventParams, (),
                  (project_id, chat_session_id, message_id, toolcall_id, over_size_file_num, version))

struct SnapshotListDrelmEventParams {
    std::string project_id;
    std::string chat_session_id;
    std::string version;
};
CORVO_JSON_RECORD(SnapshotListDrelmEventParams, (), (project_id, chat_session_id, version))

struct SnapshotRevertDrelmEventParams {
    std::string project_id;
    std::string chat_session_id;
    std::string target_message_id;
    std::string version;
};
CORVO_JSON_RECORD(SnapshotRevertDrelmEventParams, (), (project_id, chat_session_id, target_message_id, version))

struct SnapshotDoubleWriteDrelmEventParams {
    std::string project_id;
    std::string chat_session_id;
    std::string first_revertible_message_id;
    // A string leaves room for a third state beside the two answers, which a bool could not hold.
    std::string check_exist_v1;  // "true", "false" or empty
    std::string check_exist_v2;
};
CORVO_JSON_RECORD(SnapshotDoubleWriteDrelmEventParams, (),
                  (project_id, chat_session_id, first_revertible_message_id, check_exist_v1, check_exist_v2))

struct SnapshotStorageDrelmEventParams {
    std::string project_id;
};
CORVO_JSON_RECORD(SnapshotStorageDrelmEventParams, (), (project_id))

struct SnapshotStorageDrelmEventMetrics {
    // Unsigned counts, kept apart from the project id, which travels in
    // SnapshotStorageDrelmEventParams.
    std::uint64_t session_git_repo_num = 0;
    std::uint64_t old_git_repo_num = 0;
};
CORVO_JSON_RECORD(SnapshotStorageDrelmEventMetrics, (), (session_git_repo_num, old_git_repo_num))

// ---- history and chat messages ----

enum class DrelmHistoryStatus { Success, Failed };
// Registers the enumerators with Boost.Describe so that generic code can read their names; an
// enumerator left out here would be unknown to such code.
BOOST_DESCRIBE_ENUM(DrelmHistoryStatus, Success, Failed)

struct DrelmSaveMessagePayload {
    std::string history_v2_id;
    std::string message_id;
    std::string session_id;
    std::string report_message_id;
    // Starts as Failed so that an early return or an exception is reported as a failure; the
    // success path must set Success itself.
    DrelmHistoryStatus status = DrelmHistoryStatus::Failed;
};
CORVO_JSON_RECORD(DrelmSaveMessagePayload, (), (history_v2_id, message_id, session_id, report_message_id, status))

struct DrelmSaveMessageMetrics {
    // The field order matters: make_save_message_report fills this struct by position, token_usage
    // first and num_messages second. As both are 32-bit integers, swapping them would still
    // compile.
    std::int32_t token_usage = 0;
    std::int32_t num_messages = 0;
};
CORVO_JSON_RECORD(DrelmSaveMessageMetrics, (), (token_usage, num_messages))

struct DrelmLoadMessagePayload {
    std::string model;
    // make_load_message_report builds this text; three ids "a", "b" and "c" are held as "a,b,c".
    std::string message_ids;  // joined with ","
    DrelmHistoryStatus status = DrelmHistoryStatus::Failed;
    bool use_fallback_load = false;
    std::string err_msg;
};
CORVO_JSON_RECORD(DrelmLoadMessagePayload, (), (model, message_ids, status, use_fallback_load, err_msg))

struct DrelmLoadMessageMetrics {
    std::uint64_t num_history_message = 0;
    std::int32_t token_count_prev = 0;
    std::int32_t token_count_new = 0;
    // Nothing here computes the difference: whoever sets the previous and new counts must set this
    // as well. It is signed, so a count that shrinks can be shown as a negative number.
    std::int32_t token_count_delta = 0;
    std::uint64_t token_limit = 0;
    std::int32_t summarized_checkpoint_prev = 0;
    std::int32_t summarized_checkpoint_new = 0;
    // Filled separately from the two checkpoints above, like token_count_delta.
    std::int32_t summarized_checkpoint_delta = 0;
    std::int32_t micro_compact_toolcall_count = 0;
    std::int32_t micro_compact_token_saved = 0;
    std::int32_t last_used_extra_info_checkpoint = 0;
    std::int32_t reserved_extra_info_token_usage = 0;
    std::int32_t wasted_extra_info_token_usage = 0;
};
CORVO_JSON_RECORD(DrelmLoadMessageMetrics, (),
                  (num_history_message, token_count_prev, token_count_new, token_count_delta, token_limit,
                   summarized_checkpoint_prev, summarized_checkpoint_new, summarized_checkpoint_delta,
                   micro_compact_toolcall_count, micro_compact_token_saved, last_used_extra_info_checkpoint,
                   reserved_extra_info_token_usage, wasted_extra_info_token_usage))

struct DrelmSummaryMessagePayload {
    std::string history_v2_id;
    std::string message_id;
    std::string user_message_id;
    std::string model_name;
    // As in the other history records, a summary that stops half-way is reported as Failed unless
    // it was set otherwise.
    DrelmHistoryStatus status = DrelmHistoryStatus::Failed;
};
CORVO_JSON_RECORD(DrelmSummaryMessagePayload, (), (history_v2_id, message_id, user_message_id, model_name, status))

struct DrelmSummaryMessageMetrics {
    std::int32_t num_previous_messages = 0;
    std::int32_t num_current_messages = 0;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    // Set by the producer; no code here adds up prompt_tokens and completion_tokens.
    std::uint32_t total_tokens = 0;
    std::uint32_t cache_creation_input_tokens = 0;
    std::uint32_t cache_read_input_tokens = 0;
};
CORVO_JSON_RECORD(DrelmSummaryMessageMetrics, (),
                  (num_previous_messages, num_current_messages, prompt_tokens, completion_tokens, total_tokens,
                   cache_creation_input_tokens, cache_read_input_tokens))

// The reports of the history operations: created when the operation begins (status Failed),
// filled while it runs, sent once when dropped.
using DrelmSaveMessageReport = DrelmDropReport<DrelmSaveMessagePayload, DrelmSaveMessageMetrics>;
using DrelmLoadMessageReport = DrelmDropReport<DrelmLoadMessagePayload, DrelmLoadMessageMetrics>;
using DrelmSummaryMessageReport = DrelmDropReport<DrelmSummaryMessagePayload, DrelmSummaryMessageMetrics>;

// Keep the returned report in a named variable for the whole operation: a discarded result is
// destroyed at the end of the statement and reports Failed at once.
DrelmSaveMessageReport make_save_message_report(DrelmEventContext ctx, std::string message_id,
                                                std::string report_message_id, std::int32_t num_messages);
// The span is read only during the call and its ids are copied into one string, so the caller's
// array need not outlive it.
DrelmLoadMessageReport make_load_message_report(DrelmEventContext ctx, std::string model,
                                                std::span<const std::string> message_ids);
// Sets the three ids only; model_name, status and metrics are left to be filled through the
// report. The ids are all strings, so a wrong argument order is not caught by the compiler.
DrelmSummaryMessageReport make_summary_message_report(DrelmEventContext ctx, std::string history_v2_id,
                                                      std::string message_id, std::string user_message_id);

// Both flags start as false, so a revert that stops between its two steps shows which of them was
// reached.
struct ChatMessageRevertDrelmEventParams {
    std::string message_id;
    std::string session_id;
    bool is_message_reverted = false;
    bool is_snapshot_reverted = false;
};
CORVO_JSON_RECORD(ChatMessageRevertDrelmEventParams, (),
                  (message_id, session_id, is_message_reverted, is_snapshot_reverted))

// The chat revert's reporter: the two flags are set as the revert gets on, and the event leaves
// with them as they stand on every way out.
class ChatMessageRevertReport {
public:
    // The record is initialised by position, message id first and session id second, and the flags
    // keep their false defaults.
    ChatMessageRevertReport(DrelmEventContext ctx, std::string message_id, std::string session_id)
        : report_(std::move(ctx), DrelmName::chat_message_revert,
                  ChatMessageRevertDrelmEventParams{std::move(message_id), std::move(session_id)}) {}
    // Changes the payload held inside the report, so call it once the messages really are
    // reverted; there is no way back to false.
    void set_message_reverted() { report_.payload().is_message_reverted = true; }
    void set_snapshot_reverted() { report_.payload().is_snapshot_reverted = true; }

private:
    // The enclosing class needs no destructor: destroying this member sends the event, on a normal
    // return and on an exception alike.
    DrelmDropReport<ChatMessageRevertDrelmEventParams> report_;
};

// ---- knowledge and retrieval ----

enum class CkgMethod {
    // First in the list and also the default of CKGEventPayload, so a producer for another method
    // must set ckg_method.
    init,
    ping,
    documentAction,
    retrieveEntity,
    retrieveRelation,
    getBuildStatus,
    refreshToken,
    cancelIndex,
    deleteIndex,
    setUp
};
BOOST_DESCRIBE_ENUM(CkgMethod, init, ping, documentAction, retrieveEntity, retrieveRelation, getBuildStatus,
                    refreshToken, cancelIndex, deleteIndex, setUp)

enum class CkgActionCode {
    // The starting value in CkgRetrievalDrelmEventParams; it stands until a retrieval step records
    // its outcome.
    noExecute,
    success,
    retrieveEntityAPIFailed,
    // The six values from here to narrowCondition are the possible results of
    // ckg_empty_action_code, with narrowCondition as its fallback.
    emptyProject,
    allEmptyFolder,
    emptyEmbeddingDB,
    emptyEntityDB,
    allFolderEntity,
    narrowCondition,
    retrieveRelationAPIFailed,
    // This value and the next are the two results of ckg_no_reference_code.
    noReferenceButNoErrFile,
    noReference
};
BOOST_DESCRIBE_ENUM(CkgActionCode, noExecute, success, retrieveEntityAPIFailed, emptyProject, allEmptyFolder,
                    emptyEmbeddingDB, emptyEntityDB, allFolderEntity, narrowCondition, retrieveRelationAPIFailed,
                    noReferenceButNoErrFile, noReference)

// The outcome of an empty retrieval from the service's message.
CkgActionCode ckg_empty_action_code(std::string_view message);
// The result when no references came back: with "\"get_file_err_num\":0" in the message, the
// no-error-file outcome.
CkgActionCode ckg_no_reference_code(std::string_view message);

// A second outcome, reported beside CkgActionCode in the same retrieval record. The two are
// separate fields, so one can be success while the other names a failure.
enum class KsActionCode {
    noExecute,
    success,
    queryRewriteFailed,
    keywordEmpty,
    keywordSearchEmpty,
    keywordFeatureDisable,
    keywordFileReadFailed,
    keywordSearchTimeout
};
BOOST_DESCRIBE_ENUM(KsActionCode, noExecute, success, queryRewriteFailed, keywordEmpty, keywordSearchEmpty,
                    keywordFeatureDisable, keywordFileReadFailed, keywordSearchTimeout)

enum class CkgRetrievalScene { searchCodebaseTool, default_ };

// The service's error code as "ckg_err_code": its name for the known codes, else decimal.
std::string ckg_error_code_text(std::int64_t code);

// Unlike the history records, this one starts as Success, so a failing call must set the status
// explicitly or it is counted as a success.
struct CKGEventPayload {
    CkgMethod ckg_method = CkgMethod::init;
    DrelmEventStatus status = DrelmEventStatus::Success;
    std::optional<std::string> err_msg;
    // Holds text rather than a number, in the form ckg_error_code_text gives: code 105 becomes
    // "TIMEOUT", code 7 becomes "7".
    std::optional<std::string> ckg_err_code;
};
CORVO_JSON_RECORD(CKGEventPayload, (), (ckg_method, status, err_msg, ckg_err_code))

struct CkgRetrievalDrelmEventParams {
    // This record has no codec entry: its keys are written one by one in drelm_json in
    // data_events.cpp, and a new field is not sent until a line is added there.
    std::optional<std::string> agent_type;
    DrelmEventStatus status = DrelmEventStatus::Success;
    std::optional<std::string> err_msg;
    std::optional<std::string> ckg_err_code;
    CkgActionCode ckg_action_code = CkgActionCode::noExecute;
    KsActionCode ks_action_code = KsActionCode::noExecute;
    // The scene used when none is set is searchCodebaseTool, not default_, whose trailing
    // underscore avoids the C++ keyword.
    CkgRetrievalScene scene = CkgRetrievalScene::searchCodebaseTool;
};

// is_success starts empty, which is neither of its two texts, so it has to be set on success as
// well as on failure.
struct DocsetRetrieveDrelmEventCategory {
    std::string source;
    std::string is_success;  // "true" or "false"
    std::string error_msg;
};
CORVO_JSON_RECORD(DocsetRetrieveDrelmEventCategory, (), (source, is_success, error_msg))

struct DocsetRetrieveDrelmEventMetrics {
    std::int32_t docset_count = 0;
    std::int32_t retrieve_slices_count = 0;
    std::int32_t duration = 0;
};
CORVO_JSON_RECORD(DocsetRetrieveDrelmEventMetrics, (), (docset_count, retrieve_slices_count, duration))

// ---- web search and crawling ----

inline constexpr std::int64_t web_search_failed_code = 10000000;
// The error_code fields of the records below are strings, so these numeric constants must be
// turned into text before they are stored there.
inline constexpr std::int64_t web_search_timeout_code = 10000001;
inline constexpr std::int64_t web_search_no_result_code = 10000002;

// The optionals tell an absent value from an empty one; the status starts as Success, so an error
// needs both its status and its details set.
struct DrelmEventBasePayloadParams {
    DrelmEventStatus status = DrelmEventStatus::Success;
    std::optional<std::string> error_code;
    std::optional<std::string> error_msg;
    std::optional<std::string> extra;
};
CORVO_JSON_RECORD(DrelmEventBasePayloadParams, (), (status, error_code, error_msg, extra))
constexpr json::RecordOptions corvo_json_options(const DrelmEventBasePayloadParams*) {
    // Makes error_code leave as "errorCode". The pointer parameter has no name and is not read;
    // its type alone selects this overload for the record.
    return {.naming = json::Naming::camel_case};
}

// Repeats the fields of DrelmEventBasePayloadParams instead of deriving from it, so a change to
// the common part must be made in both structs and both field lists.
struct DrelmEventBasePayloadParamsWithTrace {
    DrelmEventStatus status = DrelmEventStatus::Success;
    std::optional<std::string> error_code;
    std::optional<std::string> error_msg;
    std::optional<std::string> extra;
    std::optional<std::string> trace_id;
    std::optional<std::string> span_id;
};
CORVO_JSON_RECORD(DrelmEventBasePayloadParamsWithTrace, (), (status, error_code, error_msg, extra, trace_id, span_id))
constexpr json::RecordOptions corvo_json_options(const DrelmEventBasePayloadParamsWithTrace*) {
    // Needed again because the naming is chosen per record type: the overload for
    // DrelmEventBasePayloadParams does not apply to this unrelated struct.
    return {.naming = json::Naming::camel_case};
}

// Fills "traceId" and "spanId" from the current trace span; both stay absent without one.
void set_current_trace(DrelmEventBasePayloadParamsWithTrace& params);

// There is no corvo_json_options overload for this record, so its keys follow the codec's default
// naming and not the camel case of the two records above.
struct DrelmEventCrawlerContentPayload {
    DrelmEventStatus status = DrelmEventStatus::Success;
    std::optional<std::string> error_code;
    std::optional<std::string> error_msg;
    std::optional<std::string> extra;
    std::optional<std::string> link_type;
};
CORVO_JSON_RECORD(DrelmEventCrawlerContentPayload, (), (status, error_code, error_msg, extra, link_type))

struct DrelmEventCrawlerContentMetrics {
    std::uint64_t content_item_count = 0;
    std::uint64_t total_content_length = 0;
    // Averages are stored, not derived here: the producer divides and must handle a count of 0
    // first. Being integers they lose the fraction, so 1000 over 3 items is kept as 333.
    std::uint64_t avg_content_length = 0;
    std::uint64_t truncated_count = 0;
    std::uint64_t truncated_content_length = 0;
    std::uint64_t avg_truncated_content_length = 0;
};
CORVO_JSON_RECORD(DrelmEventCrawlerContentMetrics, (),
                  (content_item_count, total_content_length, avg_content_length, truncated_count,
                   truncated_content_length, avg_truncated_content_length))

// ---- model prefetch, file changes, migration ----

struct PrefetchAwaitEventPayload {
    bool fallback = false;
};
CORVO_JSON_RECORD(PrefetchAwaitEventPayload, (), (fallback))

struct PrefetchRemoteEventPayload {
    // Starts as false with size 0, so a prefetch that never completes is not shown as successful.
    bool success = false;
    std::uint64_t size = 0;
};
CORVO_JSON_RECORD(PrefetchRemoteEventPayload, (), (success, size))

struct FileChangeMetrics {
    // A number, unlike the flags of the payload records; a bool assigned to it becomes 1 or 0.
    std::uint64_t has_changes = 0;
};
CORVO_JSON_RECORD(FileChangeMetrics, (), (has_changes))

struct ChatMessageMigrationEventParams {
    std::string session_id;
    // Text, not a bool; the migration guard's destructor changes it to "true" when a skip was
    // recorded.
    std::string is_being_skipped = "false";
    std::string skip_error;
};
CORVO_JSON_RECORD(ChatMessageMigrationEventParams, (), (session_id, is_being_skipped, skip_error))

// The migration guard of one chat session: a skip with its error may be recorded from any task;
// the event leaves when the guard is dropped, also when the migration is cancelled.
class ChatMessageMigrationReport {
public:
    ChatMessageMigrationReport(DrelmEventContext ctx, std::string session_id);
    // Declaring the move constructor rules out copying and assignment, so each session's guard has
    // one owner and its event is sent once. A moved-from guard sends nothing, and set_skipped must
    // not be called on it, since its shared state is gone.
    ChatMessageMigrationReport(ChatMessageMigrationReport&&) noexcept = default;
    ~ChatMessageMigrationReport();
    void set_skipped(std::string error);

private:
    // A mutex cannot be moved, so the state lives behind a pointer, which keeps the guard movable.
    // The mutex covers both skipped and error.
    struct Shared {
        std::mutex m;
        bool skipped = false;
        std::string error;
    };
    DrelmEvent event_;
    std::optional<DrelmEventContext> ctx_;
    std::string session_id_;
    // Created for each new guard by this initialiser, as the constructor does not mention it; a
    // move leaves it null, and the destructor relies on that.
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// One overload per record, chosen by the argument's static type. A new record needs a declaration
// here and a definition in data_events.cpp, or the program will not link where it is used.
boost::json::value drelm_json(const SnapshotCreateDrelmEventParams&);
boost::json::value drelm_json(const SnapshotUpdateDrelmEventParams&);
boost::json::value drelm_json(const SnapshotListDrelmEventParams&);
boost::json::value drelm_json(const SnapshotRevertDrelmEventParams&);
boost::json::value drelm_json(const SnapshotDoubleWriteDrelmEventParams&);
boost::json::value drelm_json(const SnapshotStorageDrelmEventParams&);
boost::json::value drelm_json(const SnapshotStorageDrelmEventMetrics&);
boost::json::value drelm_json(const DrelmSaveMessagePayload&);
boost::json::value drelm_json(const DrelmSaveMessageMetrics&);
boost::json::value drelm_json(const DrelmLoadMessagePayload&);
boost::json::value drelm_json(const DrelmLoadMessageMetrics&);
boost::json::value drelm_json(const DrelmSummaryMessagePayload&);
boost::json::value drelm_json(const DrelmSummaryMessageMetrics&);
boost::json::value drelm_json(const ChatMessageRevertDrelmEventParams&);
boost::json::value drelm_json(const CKGEventPayload&);
// The one overload with a hand-written body; callers use it just like the others.
boost::json::value drelm_json(const CkgRetrievalDrelmEventParams&);
boost::json::value drelm_json(const DocsetRetrieveDrelmEventCategory&);
boost::json::value drelm_json(const DocsetRetrieveDrelmEventMetrics&);
boost::json::value drelm_json(const DrelmEventBasePayloadParams&);
boost::json::value drelm_json(const DrelmEventBasePayloadParamsWithTrace&);
boost::json::value drelm_json(const DrelmEventCrawlerContentPayload&);
boost::json::value drelm_json(const DrelmEventCrawlerContentMetrics&);
boost::json::value drelm_json(const PrefetchAwaitEventPayload&);
boost::json::value drelm_json(const PrefetchRemoteEventPayload&);
boost::json::value drelm_json(const FileChangeMetrics&);
boost::json::value drelm_json(const ChatMessageMigrationEventParams&);

}  // namespace corvo::telemetry

// Declares the codec of these records as compiled elsewhere, so that sources including this header
// need not generate it again. The lines stand outside the namespace and therefore use full type
// names; each must match a record set up with CORVO_JSON_RECORD above.
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::SnapshotCreateDrelmEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::SnapshotUpdateDrelmEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::SnapshotListDrelmEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::SnapshotRevertDrelmEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::SnapshotDoubleWriteDrelmEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::SnapshotStorageDrelmEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::SnapshotStorageDrelmEventMetrics);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::DrelmSaveMessagePayload);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::DrelmSaveMessageMetrics);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::DrelmLoadMessagePayload);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::DrelmLoadMessageMetrics);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::DrelmSummaryMessagePayload);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::DrelmSummaryMessageMetrics);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::ChatMessageRevertDrelmEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::CKGEventPayload);
// CkgRetrievalDrelmEventParams is absent from this list because it has no generated codec to
// share.
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::DocsetRetrieveDrelmEventCategory);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::DocsetRetrieveDrelmEventMetrics);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::DrelmEventBasePayloadParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::DrelmEventBasePayloadParamsWithTrace);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::DrelmEventCrawlerContentPayload);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::DrelmEventCrawlerContentMetrics);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::PrefetchAwaitEventPayload);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::PrefetchRemoteEventPayload);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::FileChangeMetrics);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::ChatMessageMigrationEventParams);
