/*
 * Turns the monitoring records into JSON, starts the reports of the history operations and sends
 * the migration event of a chat session. One record is encoded by hand; the others go through
 * json::encode. The make_ functions fill in what is known when an operation begins and leave the
 * rest of the payload, with its Failed status, to be completed before the report is dropped. Small
 * helpers translate service messages and codes into record values. The migration guard keeps its
 * skip state under a mutex and sends from its destructor.
 */
#include "infrastructure/telemetry/events/data_events.hpp"

#include "corvo/base/trace.hpp"

namespace corvo::telemetry {
namespace bj = boost::json;

// Defines one ordinary, non-template function per record, in the records' own namespace, so
// argument-dependent lookup can find it from the argument's type. A type named in the list below
// also needs its declaration in the header.
#define CORVO_DRELM_ENCODER(T) \
    bj::value drelm_json(const T& v) { return json::encode(v); }
CORVO_DRELM_ENCODER(SnapshotCreateDrelmEventParams)
CORVO_DRELM_ENCODER(SnapshotUpdateDrelmEventParams)
CORVO_DRELM_ENCODER(SnapshotListDrelmEventParams)
CORVO_DRELM_ENCODER(SnapshotRevertDrelmEventParams)
CORVO_DRELM_ENCODER(SnapshotDoubleWriteDrelmEventParams)
CORVO_DRELM_ENCODER(SnapshotStorageDrelmEventParams)
CORVO_DRELM_ENCODER(SnapshotStorageDrelmEventMetrics)
CORVO_DRELM_ENCODER(DrelmSaveMessagePayload)
CORVO_DRELM_ENCODER(DrelmSaveMessageMetrics)
CORVO_DRELM_ENCODER(DrelmLoadMessagePayload)
CORVO_DRELM_ENCODER(DrelmLoadMessageMetrics)
CORVO_DRELM_ENCODER(DrelmSummaryMessagePayload)
CORVO_DRELM_ENCODER(DrelmSummaryMessageMetrics)
CORVO_DRELM_ENCODER(ChatMessageRevertDrelmEventParams)
CORVO_DRELM_ENCODER(CKGEventPayload)
CORVO_DRELM_ENCODER(DocsetRetrieveDrelmEventCategory)
CORVO_DRELM_ENCODER(DocsetRetrieveDrelmEventMetrics)
CORVO_DRELM_ENCODER(DrelmEventBasePayloadParams)
CORVO_DRELM_ENCODER(DrelmEventBasePayloadParamsWithTrace)
CORVO_DRELM_ENCODER(DrelmEventCrawlerContentPayload)
CORVO_DRELM_ENCODER(DrelmEventCrawlerContentMetrics)
CORVO_DRELM_ENCODER(PrefetchAwaitEventPayload)
CORVO_DRELM_ENCODER(PrefetchRemoteEventPayload)
CORVO_DRELM_ENCODER(FileChangeMetrics)
CORVO_DRELM_ENCODER(ChatMessageMigrationEventParams)
#undef CORVO_DRELM_ENCODER

// Written by hand: the scene "default" is no C++ name.
bj::value drelm_json(const CkgRetrievalDrelmEventParams& v) {
    // Absent optionals leave their key out altogether, while the status, the two action codes and
    // the scene are written every time.
    bj::object o;
    if (v.agent_type) o["agent_type"] = *v.agent_type;
    o["status"] = json::encode(v.status);
    if (v.err_msg) o["err_msg"] = *v.err_msg;
    if (v.ckg_err_code) o["ckg_err_code"] = *v.ckg_err_code;
    o["ckg_action_code"] = json::encode(v.ckg_action_code);
    o["ks_action_code"] = json::encode(v.ks_action_code);
    // Anything but default_ is written as "searchCodebaseTool", so a new scene needs a branch of
    // its own here.
    o["scene"] = v.scene == CkgRetrievalScene::default_ ? "default" : "searchCodebaseTool";
    return o;
}

DrelmSaveMessageReport make_save_message_report(DrelmEventContext ctx, std::string message_id,
                                                std::string report_message_id, std::int32_t num_messages) {
    // history_v2_id and session_id stay empty and the status stays Failed; the caller fills them
    // through the report.
    DrelmSaveMessagePayload payload;
    payload.message_id = std::move(message_id);
    payload.report_message_id = std::move(report_message_id);
    // The metrics are set by position: token_usage is 0 for now, num_messages is already known.
    return DrelmSaveMessageReport(std::move(ctx), DrelmName::history_v2_save, std::move(payload),
                                  DrelmSaveMessageMetrics{0, num_messages});
}

DrelmLoadMessageReport make_load_message_report(DrelmEventContext ctx, std::string model,
                                                std::span<const std::string> message_ids) {
    DrelmLoadMessagePayload payload;
    payload.model = std::move(model);
    for (std::size_t i = 0; i < message_ids.size(); ++i) {
        // The comma goes before each id but the first: "a" and "b" give "a,b", one id has no
        // comma, and an empty span leaves the string empty.
        if (i) payload.message_ids += ',';
        payload.message_ids += message_ids[i];
    }
    return DrelmLoadMessageReport(std::move(ctx), DrelmName::history_v2_load, std::move(payload));
}

DrelmSummaryMessageReport make_summary_message_report(DrelmEventContext ctx, std::string history_v2_id,
                                                      std::string message_id, std::string user_message_id) {
    DrelmSummaryMessagePayload payload;
    payload.history_v2_id = std::move(history_v2_id);
    payload.message_id = std::move(message_id);
    payload.user_message_id = std::move(user_message_id);
    return DrelmSummaryMessageReport(std::move(ctx), DrelmName::history_v2_summary, std::move(payload));
}

// The phrases are tried in order and the first hit decides: a message with both "embedding db is
// empty" and "entity db is empty" gives emptyEmbeddingDB. Matching is case-sensitive, and a
// message with none of the phrases, even an empty one, gives narrowCondition.
CkgActionCode ckg_empty_action_code(std::string_view message) {
    if (message.find("empty project") != std::string_view::npos) return CkgActionCode::emptyProject;
    if (message.find("all folders are empty") != std::string_view::npos) return CkgActionCode::allEmptyFolder;
    if (message.find("embedding db is empty") != std::string_view::npos) return CkgActionCode::emptyEmbeddingDB;
    if (message.find("entity db is empty") != std::string_view::npos) return CkgActionCode::emptyEntityDB;
    if (message.find("all uri meta are of fodler type") != std::string_view::npos) return CkgActionCode::allFolderEntity;
    return CkgActionCode::narrowCondition;
}

CkgActionCode ckg_no_reference_code(std::string_view message) {
    // The message is searched as text, not parsed: "get_file_err_num":3 gives noReference, as does
    // a message without that key.
    return message.find("\"get_file_err_num\":0") != std::string_view::npos ? CkgActionCode::noReferenceButNoErrFile
                                                                            : CkgActionCode::noReference;
}

std::string ckg_error_code_text(std::int64_t code) {
    switch (code) {
        case 0: return "SUCCEED";
        case 1: return "UNKNOWN_ERROR";
        case 100: return "PANIC";
        case 101: return "USER_ID_IS_MISSING";
        case 102: return "FILE_LIMIT_EXCEED";
        case 103: return "INVALID_TOKEN";
        case 104: return "NIL_CLIENT";
        case 105: return "TIMEOUT";
        // Unlisted codes keep their number: 7 becomes "7" and -1 becomes "-1".
        default: return std::to_string(code);
    }
}

void set_current_trace(DrelmEventBasePayloadParamsWithTrace& params) {
    auto trace = base::current_span_trace_id();
    auto span = base::current_span_id();
    // Both ids are fetched before either is written, so one is never set without the other; values
    // already in params are kept on this early return.
    if (!trace || !span) return;
    params.trace_id = *trace;
    params.span_id = *span;
}

ChatMessageMigrationReport::ChatMessageMigrationReport(DrelmEventContext ctx, std::string session_id)
    : ctx_(std::move(ctx)), session_id_(std::move(session_id)) {}

void ChatMessageMigrationReport::set_skipped(std::string error) {
    // Flag and error change under one lock, so the destructor reads them as a pair. A second call
    // replaces the error of the first.
    std::lock_guard lock(shared_->m);
    shared_->skipped = true;
    shared_->error = std::move(error);
}

ChatMessageMigrationReport::~ChatMessageMigrationReport() {
    // Moving an optional leaves the source engaged, so it is the emptied shared_ptr that marks a
    // moved-from guard; without this test a move would lead to a second event.
    if (!ctx_ || !shared_) return;  // moved from
    try {
        ChatMessageMigrationEventParams params{session_id_, "false", {}};
        {
            // The inner scope releases the mutex before the event is sent, so sending does not run
            // under the lock.
            std::lock_guard lock(shared_->m);
            if (shared_->skipped) params.is_being_skipped = "true";
            params.skip_error = shared_->error;
        }
        // An exception leaving a destructor would end the process, hence the catch-all around the
        // building and sending of the event.
        end_drelm_event(std::move(event_), *ctx_, DrelmName::migration, params);
    } catch (...) {
    }
}

}  // namespace corvo::telemetry
