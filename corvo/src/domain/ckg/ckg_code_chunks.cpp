/*
 * Asks the code knowledge graph for the code that fits a query and returns it as JSON variables
 * plus a list of file references. A retrieval holds the read side of the shared client, sets the
 * service up if needed and calls RetrieveCodeChunk; when gRPC answers that the method is
 * unimplemented, it asks for entities and then their relations. Chunk and relation replies from
 * either transport become one CodeChunkReply, so the handling after that is the same for both. The
 * snippet retrieval also replaces the workspace folders' entries with trees listed by the IDE and
 * can drop files the IDE cannot read.
 */
#include "domain/ckg/ckg_code_chunks.hpp"

#include "domain/ckg/ckg_client.hpp"
#include "domain/ckg/ckg_frame.hpp"
#include "domain/ckg/ckg_json_rpc.hpp"
#include "domain/ckg/ckg_reply_records.hpp"
#include "domain/ide_command/typed_commands.hpp"
#include "infrastructure/ckg/code_kg_client.hpp"
#include "infrastructure/telemetry/events/data_events.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/events/tool_events.hpp"
#include "infrastructure/util/file_tree.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/parallel.hpp"
#include "corvo/base/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <map>
#include <set>

namespace corvo::ckg {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// The text has the shape of Rust's Debug output for an optional error, with "None" from
// reply_error as its counterpart. Neither part is escaped: a message `a"b` with stack `s` gives
// `Some(Error { message: "a"b", stack: "s" })`.
std::string error_text(std::string_view message, std::string_view stack) {
    return fmt::format("Some(Error {{ message: \"{}\", stack: \"{}\" }})", message, stack);
}

// Serves the protobuf replies, which tell a missing error from an empty one through has_error().
template <class Reply>
std::string reply_error(const Reply& r) {
    return r.has_error() ? error_text(r.error().message(), r.error().stack()) : std::string("None");
}

// Serves the JSON-RPC records. Being no template, it wins over the one above for an
// optional<Error>, which has no has_error() to call.
std::string reply_error(const std::optional<Error>& e) {
    return e ? error_text(e->message, e->stack) : std::string("None");
}

// The read side of the client within the limit, and the client it holds (none when not connected).
using Held = CKGClientLock::ReadGuard;

// Reduces the failure to its message for callers that return plain text. The guard must stay alive
// until the retrieval is over: it is what keeps a connect from replacing the client in the
// meantime.
asio::awaitable<std::expected<Held, std::string>> read_client() {
    auto got = co_await take_client(LockForm::deadline);
    if (!got) co_return std::unexpected(std::move(got.error().message));
    co_return std::move(*got);
}

// The limit counts characters while size() counts bytes. A text whose bytes fit therefore fits in
// characters too and leaves early; a longer one is cut at the byte length of its first characters,
// so a multi-byte character is not split.
std::string cut_editor_content(std::string text) {
    if (text.size() <= MAX_EDITOR_CONTENT_CHARS) return text;
    text.resize(base::utf8::first_chars(text, MAX_EDITOR_CONTENT_CHARS).size());
    return text;
}

// Fills the fields that the one-step request and the entity request share, so both routes ask the
// same question. The query's user_message must hold a value, because it is dereferenced without a
// test.
template <class Request>
void fill_query(Request& r, const chat::AgentContext& context, const CodeChunkQuery& query) {
    // The ids may come from the custom parameters instead of the query; see get_ckg_project_ids.
    for (auto& id : get_ckg_project_ids(query.project_ids, query.custom_params)) r.add_project_ids(std::move(id));
    r.set_user_message(*query.user_message);
    if (query.editor)
        r.mutable_editor_info()->set_select_code_content(cut_editor_content(query.editor->selected_code));
    // An unset number and an explicit 0 reach the service alike.
    r.set_entity_num(query.entity_num.value_or(0));
    if (query.folder_paths)
        for (const auto& f : *query.folder_paths) r.add_folder_paths(f);
    r.set_user_id(context.user_info.user_id);
    r.set_session_id(context.connect_session_id);
}

using Retrieved = CodeChunks;

// A failed retrieval: the error the facade returns and the text the older callers show.
struct ChunkFailure {
    // When the call itself failed, this message is the bare status, while `text` puts the failed
    // step before it, such as "retrieve entity failed: ". For a reply with a nonzero code both
    // hold the same text.
    common::ServiceError error;
    std::string text;
};

// The callers here pass the message alone, so their errors are of kind system with code 5000,
// whatever code the service gave; the service's own code stands in the message and in the
// telemetry.
common::ServiceError chunk_error(std::string message, common::ServiceError::Kind kind = common::ServiceError::Kind::system,
                                 std::int32_t code = 5000) {
    common::ServiceError error;
    error.kind = kind;
    error.message = std::move(message);
    error.code = code;
    return error;
}

// The name is what follows the last slash: "src/a.cpp" gives "a.cpp", a path without a slash is
// its own name, and "/" stays "/" instead of becoming empty. Negative lines become 0 before the
// cast, which would otherwise turn them into huge unsigned numbers.
context::ContextResolverReference file_entry(std::string path, std::int64_t start, std::int64_t end,
                                             std::uint8_t kind) {
    context::ContextResolverReference r;
    auto slash = path.find_last_of('/');
    // Has to come before the next statement, which moves `path` away.
    r.file_name = slash == std::string::npos || path == "/" ? path : path.substr(slash + 1);
    r.uri = std::move(path);
    r.start_line = static_cast<std::uint64_t>(std::max<std::int64_t>(start, 0));
    r.end_line = static_cast<std::uint64_t>(std::max<std::int64_t>(end, 0));
    r.reference_type = context::ReferenceType::from_code(kind);
    return r;
}

std::string status_of(const GrpcStatus& s) { return status_text(s.code, s.message); }

using ChunkReply = CodeChunkReply;

// Brings a gRPC reply to the common form, copying its strings and turning its variables into JSON.
template <class Reply>
ChunkReply chunk_reply_of(const Reply& r) {
    // Positional initialisation: code, error, empty-recall reason, metric, variables, references.
    // A field added to CodeChunkReply in between would shift these values, here and in
    // chunk_reply_from.
    ChunkReply out{r.code(), reply_error(r), {}, r.err_metric(), {}, {}};
    // Decided at compile time for the reply type: one without this field still compiles and leaves
    // the reason empty.
    if constexpr (requires { r.empty_recall_reason(); }) out.empty_recall_reason = r.empty_recall_reason();
    out.variables.reserve(static_cast<std::size_t>(r.variables_size()));
    if (r.variables_size() > 0) {
        // The variables of one reply share one block of memory, released with the last of them.
        auto memory = bj::make_shared_resource<bj::monotonic_resource>();
        for (const auto& v : r.variables()) out.variables.push_back(variable_json(v, memory));
    }
    for (const auto& ref : r.references()) out.references.push_back({ref.file_path(), ref.start_line(), ref.end_line()});
    return out;
}

// The JSON-RPC counterpart of chunk_reply_of. It takes the record by value so that the metric, the
// reason and the file paths can be moved out instead of copied.
template <class Record>
ChunkReply chunk_reply_from(Record r) {
    ChunkReply out{r.code, reply_error(r.error), {}, std::move(r.err_metric), {}, {}};
    if constexpr (requires { r.empty_recall_reason; }) out.empty_recall_reason = std::move(r.empty_recall_reason);
    out.variables = variables_json(r.variables);
    if (r.references)
        for (auto& ref : *r.references) out.references.push_back({std::move(ref.file_path), ref.start_line, ref.end_line});
    return out;
}

// Takes the reply by value because its variables and paths are moved into the result.
Retrieved retrieved_of(ChunkReply reply) {
    Retrieved out{std::move(reply.variables), {}};
    // The root entry comes first even when the reply names no references, so `files` is never
    // empty and its size is one more than the number of references.
    out.files.push_back(file_entry("/", 0, 0, 4));
    for (auto& r : reply.references)
        out.files.push_back(
            file_entry(std::move(r.file_path), r.start_line >= 1 ? r.start_line - 1 : r.start_line, r.end_line, 0));
    return out;
}

// Whether a variable of a result, already read as its record, can be handed on as it stands: every
// kind an object holding objects in its lists. Its absent or null lists are made empty in place.
bool plain_variable(bj::value& variable) {
    // Each kind with the lists it must carry. Unused places of the fixed-size array are empty
    // names, which the loop below skips. A list added to variable_json's output has to be added
    // here too, or variables passed on as they stand would lack it.
    static constexpr std::pair<std::string_view, std::array<std::string_view, 3>> kinds[] = {
        {"code_chunk", {}},      {"text", {}},
        {"folder", {"useful_files"}},
        {"file", {}},            {"file_top_level", {}},
        {"class", {"members", "methods", "test_functions"}},
        {"class_top_level", {}}, {"method", {"callers", "callees", "test_functions"}},
        {"embedding_chunk", {}},
    };
    for (auto& [key, value] : variable.as_object()) {
        const auto* kind = std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& k) { return k.first == key; });
        // An unknown key or a kind that is null sends the variable to be rewritten from its
        // record, which writes known and present kinds alone.
        if (kind == std::end(kinds) || !value.is_object()) return false;
        auto& fields = value.as_object();
        for (auto list : kind->second) {
            if (list.empty()) continue;
            auto* items = fields.if_contains(list);
            if (!items || items->is_null()) {
                // This edit stays even when a later kind makes the function return false. That
                // changes nothing in the outcome, as variable_json writes an absent list and an
                // empty one the same way.
                fields[list] = bj::array();
                continue;
            }
            // as_array() relies on the variable having been read as its record before, which is
            // where a list of another type is turned down.
            for (const auto& item : items->as_array())
                if (!item.is_object()) return false;
        }
    }
    return true;
}

// A code chunk or relation result read strictly; the variables, each read as its record, are taken
// from the result where they stand in the plain form and written from their records otherwise. Any
// failure is the one reading the whole result as its record gives.
template <class Record>
std::expected<ChunkReply, std::string> read_chunk_result(bj::value& result) {
    // Points at the variables inside `result`, so that they can be taken out and put back. It
    // stays null when the result has none.
    bj::value* slot = nullptr;
    if (auto* o = result.if_object()) slot = o->if_contains("variables");
    else if (auto* a = result.if_array(); a && a->size() > 1) slot = &(*a)[1];
    bj::value variables;
    // Leaves null in their place, so the reading of the remaining fields does not build records
    // for the variables, which can be the bulk of the reply.
    if (slot) variables = std::exchange(*slot, nullptr);
    // The slow path: restores the variables and reads everything as one record, so a malformed
    // reply yields the same error as a plain reading. It must not run once a variable has been
    // moved out of the list.
    auto strictly = [&]() -> std::expected<ChunkReply, std::string> {
        if (slot) *slot = std::move(variables);
        auto whole = read_reply_record<Record>(result);
        if (!whole) return std::unexpected(std::move(whole.error()));
        return chunk_reply_from(std::move(*whole));
    };
    auto rest = read_reply_record<Record>(result);
    auto* list = variables.if_array();
    // Absent and null variables pass as an empty list. A value of another type, like a failure in
    // the other fields, is left to the full reading.
    if (!rest || (!list && !variables.is_null())) return strictly();
    // Every variable is checked before the first one is moved, because strictly() needs the list
    // whole. Merging this loop with the one below would break the fallback for a bad variable
    // after a good one.
    if (list)
        for (const auto& v : *list)
            if (!read_reply_record<jsonrpc::JsonVariable>(v)) return strictly();
    ChunkReply out = chunk_reply_from(std::move(*rest));
    if (!list) return out;
    out.variables.reserve(list->size());
    // The parsed JSON is moved on without a copy where its form allows it. The second reading in
    // the other branch is dereferenced without a test because the same variable passed the check
    // above; plain_variable can only have added empty lists since.
    for (auto& v : *list) {
        if (plain_variable(v)) out.variables.push_back(std::move(v));
        else out.variables.push_back(variable_json(*read_reply_record<jsonrpc::JsonVariable>(v)));
    }
    return out;
}

// A retrieval over JSON-RPC read straight into its reply record, or over gRPC.
template <class Record, class Reply, class Request, class GrpcCall>
asio::awaitable<std::expected<ChunkReply, GrpcStatus>> fetch_chunks(std::shared_ptr<const CodeKgClient> client,
                                                                     std::shared_ptr<zuka::rpc::RpcClient> rpc,
                                                                     std::string method, Request request,
                                                                     GrpcCall grpc_call, CallTimeout timeout = {}) {
    // JSON-RPC is used when `rpc` is given, and gRPC otherwise; the two are never tried one after
    // the other here.
    if (rpc) {
        // Shared between this coroutine and the reader, which is moved into the exchange: the
        // reader fills it while the result is at hand, and it is read back here after the exchange
        // has succeeded.
        auto reply = std::make_shared<ChunkReply>();
        ResultReader read = [reply](bj::value& result) -> std::expected<void, std::string> {
            auto r = read_chunk_result<Record>(result);
            if (!r) return std::unexpected(std::move(r.error()));
            *reply = std::move(*r);
            return {};
        };
        auto done = co_await json_rpc_exchange(std::move(rpc), std::move(method), json_rpc_body(request),
                                               std::move(read), timeout);
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return std::move(*reply);
    }
    // The null arguments stand for the JSON-RPC client and its reader, which this branch does not
    // need.
    auto got = co_await call_backend<Reply>(std::move(client), nullptr, std::move(method), std::move(request), nullptr,
                                            std::move(grpc_call), timeout);
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return chunk_reply_of(*got);
}

// The entities of the query, then their relations (asked also when no entity was found). Each
// failure and empty outcome fills `payload` and is reported; the caller reports the pair.
asio::awaitable<std::expected<Retrieved, ChunkFailure>> retrieve_by_entity_relation(
    std::shared_ptr<const CodeKgClient> client, std::shared_ptr<zuka::rpc::RpcClient> rpc, chat::AgentContext context,
    CodeChunkQuery request, telemetry::CkgRetrievalDrelmEventParams& payload, std::function<void()> report) {
    // Fills the caller's payload and reports at once, so the caller must not report a failure
    // again. The payload is set before report(), which sends it as it stands, and `text` is copied
    // into it before being moved into the failure.
    auto failed = [&](std::string text, std::optional<std::string> code, telemetry::CkgActionCode action,
                      common::ServiceError error) {
        CORVO_LOG_ERROR("[CKGService] {}", text);
        payload.status = telemetry::DrelmEventStatus::Failed;
        payload.err_msg = text;
        payload.ckg_err_code = std::move(code);
        payload.ckg_action_code = action;
        report();
        return std::unexpected(ChunkFailure{std::move(error), std::move(text)});
    };
    using Action = telemetry::CkgActionCode;
    ::protocol::RetrieveEntityRequest entity_request;
    fill_query(entity_request, context, request);
    // `client` and `rpc` are copied, not moved, because the relation call below needs them again.
    auto entities = co_await call_backend<::protocol::RetrieveEntityResponse>(
        client, rpc, "RetrieveEntity", std::move(entity_request), reply_as<jsonrpc::JsonRetrieveEntityResponse>,
        [](const CodeKgClient& c, ::protocol::RetrieveEntityRequest r, CallLimit limit) {
            return c.retrieve_entity(std::move(r), limit);
        });
    if (!entities) {
        const std::string status = status_of(entities.error());
        co_return failed("retrieve entity failed: " + status, std::nullopt, Action::retrieveEntityAPIFailed,
                         chunk_error(status));
    }
    const auto& found = *entities;
    // The call went through but the service refused it. Unlike a failed call, this has a code,
    // which goes into both the text and the telemetry.
    if (found.code() != 0) {
        std::string text = "retrieve entity failed, error code: " + code_text(found.code()) +
                           ", error msg: " + reply_error(found);
        auto error = chunk_error(text);
        co_return failed(std::move(text), telemetry::ckg_error_code_text(found.code()), Action::retrieveEntityAPIFailed,
                         std::move(error));
    }
    // Finding no entities is not a failure: the outcome is reported and the relations are still
    // asked for. The err_msg set here stays in the payload for the caller's final report, while
    // the action code is set anew after the relation call.
    const bool no_entities = found.entities_by_user_message().empty();
    if (no_entities) {
        payload.err_msg = found.empty_recall_reason();
        payload.ckg_action_code = telemetry::ckg_empty_action_code(found.empty_recall_reason());
        report();
        CORVO_LOG_INFO("[CKGService] retrieve entity empty: {}", found.empty_recall_reason());
    }
    ::protocol::RetrieveRelationRequest relation_request;
    *relation_request.mutable_entities_by_user_message() = found.entities_by_user_message();
    // The relation request takes from the earlier steps just the entities and the user id; the
    // message, folders and project ids have done their work in the entity request.
    relation_request.set_user_id(context.user_info.user_id);
    auto relations = co_await fetch_chunks<jsonrpc::JsonRetrieveRelationResponse, ::protocol::RetrieveRelationResponse>(
        client, std::move(rpc), "RetrieveRelation", std::move(relation_request),
        [](const CodeKgClient& c, ::protocol::RetrieveRelationRequest r, CallLimit limit) {
            return c.retrieve_relation(std::move(r), limit);
        });
    if (!relations) {
        const std::string status = status_of(relations.error());
        co_return failed("retrieve relation failed: " + status, std::nullopt, Action::retrieveRelationAPIFailed,
                         chunk_error(status));
    }
    auto& reply = *relations;
    if (reply.code != 0) {
        std::string text =
            "retrieve relation failed, error code: " + code_text(reply.code) + ", error msg: " + reply.error;
        auto error = chunk_error(text);
        co_return failed(std::move(text), telemetry::ckg_error_code_text(reply.code),
                         Action::retrieveRelationAPIFailed, std::move(error));
    }
    // Replaces the code for an empty entity result, if one was set above.
    payload.ckg_action_code = Action::success;
    // Missing references are reported when entities were found. Without entities they are to be
    // expected, and the empty outcome has been reported already.
    if (!no_entities && reply.references.empty()) {
        payload.ckg_action_code = telemetry::ckg_no_reference_code(reply.err_metric);
        payload.err_msg = reply.err_metric;
        report();
        CORVO_LOG_INFO("[CKGService] retrieve relation empty: {}", reply.err_metric);
    }
    co_return retrieved_of(std::move(reply));
}

// The one-step retrieval over the client the caller holds (none: not connected), or over `rpc`
// when given, reported as a monitoring event on its failures, on its empty outcomes and when it
// returns its result.
asio::awaitable<std::expected<Retrieved, ChunkFailure>> retrieve_with_client(std::shared_ptr<const CodeKgClient> client,
                                                                            std::shared_ptr<zuka::rpc::RpcClient> rpc,
                                                                            chat::AgentContext context,
                                                                            CodeChunkQuery query,
                                                                            telemetry::CkgRetrievalScene scene,
                                                                            telemetry::DrelmEvent event) {
    // One payload serves the whole retrieval. The lambdas below and the fallback change it by
    // reference, so a value set for an earlier report remains until it is overwritten.
    telemetry::CkgRetrievalDrelmEventParams payload;
    payload.agent_type = query.agent_type;
    payload.scene = scene;
    const telemetry::DrelmEventContext where = telemetry::drelm_context_of(context);
    // May run more than once for one retrieval; each run sends the payload as it is at that moment
    // for the same event.
    auto report = [&] { telemetry::end_drelm_event(event, where, telemetry::DrelmName::ckg_retrieval, payload); };
    // Files a failed call and a nonzero reply code alike under retrieveRelationAPIFailed; the code
    // goes along when there is one.
    auto failed = [&](std::string text, std::optional<std::string> code, common::ServiceError error) {
        CORVO_LOG_ERROR("[CKGService] {}", text);
        payload.status = telemetry::DrelmEventStatus::Failed;
        payload.err_msg = text;
        payload.ckg_err_code = std::move(code);
        payload.ckg_action_code = telemetry::CkgActionCode::retrieveRelationAPIFailed;
        report();
        return std::unexpected(ChunkFailure{std::move(error), std::move(text)});
    };

    // A nonzero code gives one failed report. A reply without variables or without references
    // counts as a result but is reported twice, once for the empty outcome and once at the end.
    // With three variables and no references, both reports carry the no-reference code and the
    // metric; with no variables, the last one says success but keeps the reason.
    auto handle_chunk_reply = [&](ChunkReply r) -> std::expected<Retrieved, ChunkFailure> {
        if (r.code != 0) {
            std::string text = "retrieve relation failed, error code: " + code_text(r.code) + ", error msg: " + r.error;
            auto error = chunk_error(text);
            return failed(std::move(text), telemetry::ckg_error_code_text(r.code), std::move(error));
        }
        if (r.variables.empty()) {
            payload.err_msg = r.empty_recall_reason;
            payload.ckg_action_code = telemetry::ckg_empty_action_code(r.empty_recall_reason);
            report();
            CORVO_LOG_INFO("[CKGService] retrieve entity empty: {}", r.empty_recall_reason);
        }
        payload.ckg_action_code = telemetry::CkgActionCode::success;
        if (!r.variables.empty() && r.references.empty()) {
            payload.ckg_action_code = telemetry::ckg_no_reference_code(r.err_metric);
            payload.err_msg = r.err_metric;
            report();
            CORVO_LOG_INFO("[CKGService] retrieve relation empty: {}", r.err_metric);
        }
        report();
        return retrieved_of(std::move(r));
    };
    // Has to run before the request: a service that has not had its SetUp gets it here, over the
    // same transports as the call.
    co_await reinit_if_ckg_not_setup(client, context, rpc);
    ::protocol::RetrieveCodeChunkRequest sent;
    // Without a transport the call fails at once: the query is not copied into it for nothing.
    if (client || rpc) fill_query(sent, context, query);
    // The transports, the context and the query are kept here, because the fallback below starts
    // again from them.
    auto reply = co_await fetch_chunks<jsonrpc::JsonRetrieveCodeChunkResponse, ::protocol::RetrieveCodeChunkResponse>(
        client, rpc, "RetrieveCodeChunk", std::move(sent),
        [](const CodeKgClient& c, ::protocol::RetrieveCodeChunkRequest r, CallLimit limit) {
            return c.retrieve_code_chunk(std::move(r), limit);
        },
        CallTimeout::custom(client_timings().chunk_call_limit));
    if (!reply) {
        std::string text = status_of(reply.error());
        CORVO_LOG_ERROR("[CKG] retrieve_code_chunk request error {}", text);
        // Only gRPC answers so: over JSON-RPC an unknown method is an error reply (2).
        if (reply.error().code == grpc_unimplemented) {
            CORVO_LOG_INFO("[CKG] retrieve_code_chunk unimplemented: {}", text);
            CORVO_LOG_INFO("[CKGService] retrieve code chunk method not found, use fallback");
            // Gets the same payload and report, so its failures are already reported when it
            // returns and are just passed on.
            auto found = co_await retrieve_by_entity_relation(client, rpc, context, std::move(query), payload, report);
            if (!found) co_return std::unexpected(std::move(found.error()));
            // The closing report of a fallback that succeeded, matching the one at the end of
            // handle_chunk_reply.
            report();
            co_return std::move(*found);
        }
        co_return failed("retrieve code chunk failed: " + text, std::nullopt, chunk_error(text));
    }
    co_return handle_chunk_reply(std::move(*reply));
}

// The folder as the IDE lists it, three levels deep and at most 200 entries; nothing when the
// listing fails.
asio::awaitable<std::optional<bj::value>> folder_tree_variable(chat::AgentContext context, std::string folder) {
    // `folder` is copied into the command, as it is needed again for the warning or for the tree.
    auto listed = co_await ide_command::invoke_list_folder_command(std::move(context), folder, 3, folder_tree_entries,
                                                                   false, std::nullopt);
    if (!listed) {
        CORVO_LOG_WARN("[CKGService] invoke_list_dir_command failed for {}", folder);
        co_return std::nullopt;
    }
    co_return folder_tree_of(std::move(folder), listed->data);
}

// Tries an actual read and keeps just whether it succeeded; the content is dropped.
asio::awaitable<bool> readable_through_ide(chat::AgentContext context, std::string path) {
    auto read = co_await ide_command::invoke_read_file_command(std::move(context), std::move(path));
    co_return read.has_value();
}

// The kind's object, or null when the variable is no object, lacks the kind or holds something
// other than an object there. The pointer is into `variable` and lasts no longer than it.
const bj::object* kind_member(const bj::value& variable, std::string_view kind) {
    const auto* o = variable.if_object();
    if (!o) return nullptr;
    const auto* m = o->if_contains(kind);
    return m ? m->if_object() : nullptr;
}

// Takes the function by value, so that it and whatever it captured live in the job's own frame
// until the listing is done.
asio::awaitable<std::optional<bj::value>> tree_job(SnippetIde::FolderTree list, std::string folder) {
    co_return co_await list(std::move(folder));
}

}  // namespace

// Builds a folder variable with the same keys that variable_json writes, so a tree from the IDE
// can stand among those of the graph. For folder "/w/app", the file "/w/app/src/a.cpp" is listed
// as "src/a.cpp" and the directory "/w/app/src" as "src/"; a path outside the folder is kept
// whole.
bj::value folder_tree_of(std::string folder, const std::vector<ide_command::ListItem>& listed) {
    std::vector<std::string> paths;
    // Ending the prefix in a slash keeps "/w/app" from matching a path under "/w/app2".
    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    for (const auto& item : listed) {
        // The limit applies in the order of the listing, before the sort: it keeps the first
        // entries the IDE gave, not the first by name.
        if (paths.size() == folder_tree_entries) break;
        std::string path = item.path.starts_with(prefix) ? item.path.substr(prefix.size()) : item.path;
        paths.push_back(path + (item.is_directory ? "/" : ""));
    }
    std::sort(paths.begin(), paths.end());
    std::string tree = paths.empty() ? std::string("// folder is empty...")
                                     : "// Directory tree (3 levels, limited to 200 entries)\n" +
                                           util::build_file_tree(paths);
    return bj::value(bj::object{{"folder", bj::object{{"file_path", std::move(folder)},
                                                     {"folder_tree", std::move(tree)},
                                                     {"useful_files", bj::array{}},
                                                     {"provider", "ide"}}}});
}

// The first kind in this order that holds an object decides. If its path is missing or no string,
// the result is empty even when a later kind has one. A variable of no known kind gives an empty
// path as well.
std::string variable_file_path(const bj::value& variable) {
    for (auto kind : {"code_chunk", "embedding_chunk", "text", "folder", "file", "file_top_level", "class",
                      "class_top_level", "method"})
        if (const auto* m = kind_member(variable, kind)) {
            const auto* path = m->if_contains("file_path");
            return path && path->is_string() ? std::string(path->as_string()) : std::string();
        }
    return {};
}

// Runs the listings in batches and waits for a whole batch before starting the next. With a batch
// size of 4, ten folders would run as 4, 4 and 2. The trees come out in the order of `folders`,
// without those that failed, so the result can be shorter than the input and must not be matched
// to it by index.
asio::awaitable<std::vector<bj::value>> list_folder_trees(std::vector<std::string> folders,
                                                          SnippetIde::FolderTree list) {
    std::vector<bj::value> out;
    // All jobs and the wait for them run on one strand, so they interleave at their suspension
    // points but never run at the same instant.
    auto strand = base::group_strand(co_await asio::this_coro::executor);
    using Op = decltype(asio::co_spawn(strand, tree_job(list, std::string()), asio::deferred));
    for (std::size_t first = 0; first < folders.size(); first += folder_tree_jobs) {
        // Deferred operations do not start when created; the group starts them together in
        // async_wait.
        std::vector<Op> ops;
        for (std::size_t i = first; i < std::min(folders.size(), first + folder_tree_jobs); ++i)
            ops.push_back(asio::co_spawn(strand, tree_job(list, folders[i]), asio::deferred));
        auto group = asio::experimental::make_parallel_group(std::move(ops));
        // `errors` and `trees` are indexed by the order of launch, whatever order the jobs
        // finished in. A job that threw shows up as an exception in `errors` and costs only its
        // own folder.
        auto [order, errors, trees] =
            co_await base::await_on(strand, group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable));
        (void)order;
        for (std::size_t i = 0; i < trees.size(); ++i)
            if (!errors[i] && trees[i]) out.push_back(std::move(*trees[i]));
    }
    co_return out;
}

// Merges both lists into sorted, distinct paths. Trailing slashes are dropped first so that two
// spellings of a folder become one, though "/" keeps its own: {"/b/", "/a"} with extra {"/b"}
// gives "/a", "/b".
std::vector<std::string> folder_tree_paths(const std::vector<std::string>& folders,
                                           const std::optional<std::vector<std::string>>& extra) {
    std::set<std::string> paths;
    auto add = [&paths](std::string path) {
        while (path.size() > 1 && path.ends_with('/')) path.pop_back();
        paths.insert(std::move(path));
    };
    for (const auto& f : folders) add(f);
    if (extra)
        for (const auto& f : *extra) add(f);
    return {paths.begin(), paths.end()};
}

// Nothing is returned, rather than an empty list, when no folder was given or every listing
// failed.
asio::awaitable<std::optional<std::vector<bj::value>>> get_folder_trees(chat::AgentContext context,
                                                                        std::vector<std::string> folders,
                                                                        std::optional<std::vector<std::string>> extra) {
    // The lambda owns a copy of the context and copies it again for each folder, so concurrent
    // listings share no state through it.
    SnippetIde::FolderTree list = [context](std::string folder) {
        return folder_tree_variable(context, std::move(folder));
    };
    auto trees = co_await list_folder_trees(folder_tree_paths(folders, extra), std::move(list));
    if (trees.empty()) co_return std::nullopt;
    co_return trees;
}

// The result holds the variables that stay, in their order, followed by the fresh trees. A folder
// whose listing fails is gone altogether, as the graph's entry for it has been dropped by then.
asio::awaitable<std::vector<bj::value>> rework_snippet_variables(std::vector<bj::value> variables,
                                                                 std::vector<std::string> folders, bool check_files,
                                                                 SnippetIde ide) {
    // The query's own folders come back as fresh trees, not as the graph's entries for them.
    std::vector<bj::value> kept;
    for (auto& v : variables) {
        const auto* folder = kind_member(v, "folder");
        const auto* path = folder ? folder->if_contains("file_path") : nullptr;
        // Paths are compared exactly as written: an entry for "/w/" is kept when the query's
        // folder is "/w".
        if (path && path->is_string() &&
            std::find(folders.begin(), folders.end(), std::string_view(path->as_string())) != folders.end())
            continue;
        kept.push_back(std::move(v));
    }
    // `folders` is moved here, which is possible because the loop above was its last user.
    for (auto& tree : co_await list_folder_trees(std::move(folders), ide.folder_tree)) kept.push_back(std::move(tree));
    if (!check_files) co_return kept;

    // Remembers the answer for each path, since several variables often come from one file: five
    // methods of the same file cost one read through the IDE.
    std::map<std::string, bool> readable;
    std::vector<bj::value> checked;
    for (auto& v : kept) {
        // Folders skip the check, because a read of the path as a file says nothing about them;
        // this also lets the fresh trees through.
        if (kind_member(v, "folder")) {
            checked.push_back(std::move(v));
            continue;
        }
        std::string path = variable_file_path(v);
        // With the check on, a variable without a path cannot be verified and is dropped; with it
        // off, it was returned above.
        if (path.empty()) continue;
        auto known = readable.find(path);
        if (known == readable.end()) {
            // The order matters: for a path that counts as binary, the right side is not evaluated
            // and the IDE is not asked.
            const bool ok = !util::is_binary_file_path(path) && co_await ide.readable(path);
            // `path` moves into the map as the key and must not be used afterwards; the reader was
            // given its own copy.
            known = readable.emplace(std::move(path), ok).first;
        }
        if (known->second) checked.push_back(std::move(v));
    }
    co_return checked;
}


namespace {

// The variables in their JSON form, from a gRPC reply or a JSON-RPC one: the kinds present, each
// with every key, an absent list written empty. Each part is written in place, in the memory of
// the object that holds it.
bj::object& member_object(bj::object& into, std::string_view key, std::size_t size) {
    // The reference points into `into`, and adding another key there may move its members. Finish
    // one part before adding the next, as variable_json does. `size` is the number of keys the
    // caller will write, so the part does not grow while it is filled.
    auto& o = into.emplace(key, bj::object()).first->value().as_object();
    o.reserve(size);
    return o;
}

// For the JSON-RPC records, which have plain fields. The kinds that are a stretch of a file share
// this form and differ just in the key.
template <class Span>
void span_json(bj::object& into, std::string_view kind, const Span& v) {
    auto& o = member_object(into, kind, 5);
    o.emplace("file_path", v.file_path);
    o.emplace("start_line", v.start_line);
    o.emplace("end_line", v.end_line);
    o.emplace("content", v.content);
    o.emplace("provider", v.provider);
}

// The array is added before the test for an absent list, so the key is there in either case and
// readers need not tell absent from empty.
void methods_json(bj::object& into, std::string_view key, const std::optional<std::vector<jsonrpc::MethodInfo>>& list) {
    auto& out = into.emplace(key, bj::array()).first->value().as_array();
    if (!list) return;
    out.reserve(list->size());
    for (const auto& m : *list) {
        auto& o = out.emplace_back(bj::object()).as_object();
        o.reserve(7);
        o.emplace("file_path", m.file_path);
        o.emplace("start_line", m.start_line);
        o.emplace("end_line", m.end_line);
        o.emplace("name", m.name);
        o.emplace("signature", m.signature);
        o.emplace("comment", m.comment);
        o.emplace("content", m.content);
    }
}

// The protobuf twin of the template above, with accessors in place of fields. Being no template,
// it is preferred for this type; the keys of the two must stay the same.
void span_json(bj::object& into, std::string_view kind, const ::protocol::CodeChunkVariable& v) {
    auto& o = member_object(into, kind, 5);
    o.emplace("file_path", v.file_path());
    o.emplace("start_line", v.start_line());
    o.emplace("end_line", v.end_line());
    o.emplace("content", v.content());
    o.emplace("provider", v.provider());
}

// A repeated protobuf field cannot be absent, so an empty one simply leaves an empty array.
void methods_json(bj::object& into, std::string_view key,
                  const google::protobuf::RepeatedPtrField<::protocol::MethodInfo>& list) {
    auto& out = into.emplace(key, bj::array()).first->value().as_array();
    out.reserve(static_cast<std::size_t>(list.size()));
    for (const auto& m : list) {
        auto& o = out.emplace_back(bj::object()).as_object();
        o.reserve(7);
        o.emplace("file_path", m.file_path());
        o.emplace("start_line", m.start_line());
        o.emplace("end_line", m.end_line());
        o.emplace("name", m.name());
        o.emplace("signature", m.signature());
        o.emplace("comment", m.comment());
        o.emplace("content", m.content());
    }
}

}  // namespace

// The kinds are tested independently, so a variable with several of them keeps them all, and one
// with none becomes an empty object. The overload for JSON-RPC records below must write the same
// keys, or results would differ by transport.
bj::value variable_json(const ::protocol::Variable& v, bj::storage_ptr memory) {
    bj::object o(std::move(memory));
    if (v.has_code_chunk()) span_json(o, "code_chunk", v.code_chunk());
    if (v.has_text()) span_json(o, "text", v.text());
    if (v.has_folder()) {
        const auto& folder = v.folder();
        auto& f = member_object(o, "folder", 4);
        f.emplace("file_path", folder.file_path());
        f.emplace("folder_tree", folder.folder_tree());
        // This reference into the folder object is used up before "provider" is added to that
        // object; the same order is kept for the members of a class.
        auto& useful = f.emplace("useful_files", bj::array()).first->value().as_array();
        for (const auto& u : folder.useful_files()) {
            auto& entry = useful.emplace_back(bj::object()).as_object();
            entry.emplace("file_path", u.file_path());
            entry.emplace("content", u.content());
        }
        f.emplace("provider", folder.provider());
    }
    if (v.has_file()) {
        auto& f = member_object(o, "file", 4);
        f.emplace("file_path", v.file().file_path());
        f.emplace("content", v.file().content());
        f.emplace("comment", v.file().comment());
        f.emplace("provider", v.file().provider());
    }
    if (v.has_file_top_level()) span_json(o, "file_top_level", v.file_top_level());
    if (v.has_class_()) {
        const auto& c = v.class_();
        auto& out = member_object(o, "class", 10);
        out.emplace("file_path", c.file_path());
        out.emplace("start_line", c.start_line());
        out.emplace("end_line", c.end_line());
        out.emplace("name", c.name());
        out.emplace("comment", c.comment());
        out.emplace("content", c.content());
        auto& members = out.emplace("members", bj::array()).first->value().as_array();
        for (const auto& m : c.members()) members.emplace_back(bj::object()).as_object().emplace("content", m.content());
        methods_json(out, "methods", c.methods());
        methods_json(out, "test_functions", c.test_functions());
        out.emplace("provider", c.provider());
    }
    if (v.has_class_top_level()) span_json(o, "class_top_level", v.class_top_level());
    if (v.has_method()) {
        const auto& m = v.method();
        auto& out = member_object(o, "method", 11);
        out.emplace("file_path", m.file_path());
        out.emplace("start_line", m.start_line());
        out.emplace("end_line", m.end_line());
        out.emplace("name", m.name());
        out.emplace("signature", m.signature());
        out.emplace("comment", m.comment());
        out.emplace("content", m.content());
        methods_json(out, "callers", m.callers());
        methods_json(out, "callees", m.callees());
        methods_json(out, "test_functions", m.test_functions());
        out.emplace("provider", m.provider());
    }
    if (v.has_embedding_chunk()) span_json(o, "embedding_chunk", v.embedding_chunk());
    // The local object is moved into the returned value and so keeps its memory resource; a copy
    // would not share it.
    return o;
}

// Mirrors the protobuf overload kind by kind. The lists are optional here, so they are tested
// before the loops, but their keys are written regardless.
bj::value variable_json(const jsonrpc::JsonVariable& v, bj::storage_ptr memory) {
    bj::object o(std::move(memory));
    if (v.code_chunk) span_json(o, "code_chunk", *v.code_chunk);
    if (v.text) span_json(o, "text", *v.text);
    if (v.folder) {
        auto& f = member_object(o, "folder", 4);
        f.emplace("file_path", v.folder->file_path);
        f.emplace("folder_tree", v.folder->folder_tree);
        auto& useful = f.emplace("useful_files", bj::array()).first->value().as_array();
        if (v.folder->useful_files)
            for (const auto& u : *v.folder->useful_files) {
                auto& entry = useful.emplace_back(bj::object()).as_object();
                entry.emplace("file_path", u.file_path);
                entry.emplace("content", u.content);
            }
        f.emplace("provider", v.folder->provider);
    }
    if (v.file) {
        auto& f = member_object(o, "file", 4);
        f.emplace("file_path", v.file->file_path);
        f.emplace("content", v.file->content);
        f.emplace("comment", v.file->comment);
        f.emplace("provider", v.file->provider);
    }
    if (v.file_top_level) span_json(o, "file_top_level", *v.file_top_level);
    if (v.class_) {
        const auto& c = *v.class_;
        auto& out = member_object(o, "class", 10);
        out.emplace("file_path", c.file_path);
        out.emplace("start_line", c.start_line);
        out.emplace("end_line", c.end_line);
        out.emplace("name", c.name);
        out.emplace("comment", c.comment);
        out.emplace("content", c.content);
        auto& members = out.emplace("members", bj::array()).first->value().as_array();
        if (c.members)
            for (const auto& m : *c.members) members.emplace_back(bj::object()).as_object().emplace("content", m.content);
        methods_json(out, "methods", c.methods);
        methods_json(out, "test_functions", c.test_functions);
        out.emplace("provider", c.provider);
    }
    if (v.class_top_level) span_json(o, "class_top_level", *v.class_top_level);
    if (v.method) {
        const auto& m = *v.method;
        auto& out = member_object(o, "method", 11);
        out.emplace("file_path", m.file_path);
        out.emplace("start_line", m.start_line);
        out.emplace("end_line", m.end_line);
        out.emplace("name", m.name);
        out.emplace("signature", m.signature);
        out.emplace("comment", m.comment);
        out.emplace("content", m.content);
        methods_json(out, "callers", m.callers);
        methods_json(out, "callees", m.callees);
        methods_json(out, "test_functions", m.test_functions);
        out.emplace("provider", m.provider);
    }
    if (v.embedding_chunk) span_json(o, "embedding_chunk", *v.embedding_chunk);
    return o;
}

// Consumes `result`: after a success the variables have normally been moved out and null stands in
// their place, so the caller must not read them from there again.
std::expected<CodeChunkReply, std::string> read_code_chunk_result(bj::value& result) {
    return read_chunk_result<jsonrpc::JsonRetrieveCodeChunkResponse>(result);
}

// The same reading for the relation step; the two differ in the record that the other fields are
// checked against.
std::expected<CodeChunkReply, std::string> read_relation_result(bj::value& result) {
    return read_chunk_result<jsonrpc::JsonRetrieveRelationResponse>(result);
}

// An absent list and an empty one both give an empty vector.
std::vector<bj::value> variables_json(const std::optional<std::vector<jsonrpc::JsonVariable>>& variables) {
    std::vector<bj::value> out;
    if (!variables) return out;
    // The variables of one reply share one block of memory, released with the last of them.
    auto memory = bj::make_shared_resource<bj::monotonic_resource>();
    out.reserve(variables->size());
    for (const auto& v : *variables) out.push_back(variable_json(v, memory));
    return out;
}

// The "ckg_project_ids" of the custom parameters replace the query's ids as a whole; they are not
// merged. With ids ["a"], custom ["b"] gives ["b"], and custom [] gives no ids at all. Custom
// ["b", 3] is invalid and gives ["a"] with a warning, since one wrong element discards the whole
// list.
std::vector<std::string> get_ckg_project_ids(const std::vector<std::string>& project_ids,
                                             const std::optional<bj::object>& custom_params) {
    if (!custom_params) return project_ids;
    const auto* value = custom_params->if_contains("ckg_project_ids");
    if (!value) return project_ids;
    const char* problem = nullptr;
    std::vector<std::string> ids;
    if (!value->is_array()) problem = "not an array";
    else
        for (const auto& id : value->get_array()) {
            if (!id.is_string()) {
                problem = "an element is not a string";
                break;
            }
            ids.emplace_back(id.get_string());
        }
    // `ids` may be partly filled at this point and is abandoned.
    if (problem) {
        CORVO_LOG_WARN("invalid custom ckg project ids, error: {}", problem);
        return project_ids;
    }
    return ids;
}

asio::awaitable<std::expected<CodeChunks, common::ServiceError>> retrieve_code_chunk(chat::AgentContext context,
                                                                                   CodeChunkQuery query) {
    // Made before the wait for the client and handed down to retrieve_with_client, which reports
    // on it. When no client is obtained, nothing is reported.
    const telemetry::DrelmEvent event;
    // The guard lives in this coroutine's frame until the return, so the transports picked below
    // stay installed through the set-up, the call and its fallback.
    auto held = co_await take_client(LockForm::deadline);
    if (!held) co_return std::unexpected(std::move(held.error()));
    // Chosen in a statement of its own because the next one moves the context away.
    auto rpc = json_rpc_of(**held, context);
    auto found = co_await retrieve_with_client((*held)->grpc_client, std::move(rpc), std::move(context), std::move(query),
                                               telemetry::CkgRetrievalScene::searchCodebaseTool, event);
    if (!found) co_return std::unexpected(std::move(found.error().error));
    co_return std::move(*found);
}

// Differs from retrieve_code_chunk in returning failures as text and in reworking the variables
// with the IDE's help; the retrieval itself is the same.
asio::awaitable<std::expected<SnippetRetrievalResult, std::string>> retrieve_snippets(chat::AgentContext context,
                                                                                     SnippetRetrievalParams params) {
    const telemetry::DrelmEvent event;
    auto held = co_await read_client();
    if (!held) co_return std::unexpected(std::move(held.error()));
    CodeChunkQuery query;
    // The workspace folders serve as project ids, unless the custom parameters name others.
    query.project_ids = params.workspace_folders;
    query.user_message = std::move(params.query);
    query.editor = params.editor;
    // The call's own parameters win over the context's as a whole; the two are not combined.
    query.custom_params = params.custom_params ? params.custom_params : context.custom_params;
    auto rpc = json_rpc_of(**held, context);
    auto found = co_await retrieve_with_client((*held)->grpc_client, std::move(rpc), context, std::move(query),
                                               telemetry::CkgRetrievalScene::default_, event);
    if (!found) co_return std::unexpected(std::move(found.error().text));
    std::vector<std::string> folders;
    // Drops repeated folders but keeps their order, unlike the sorting in folder_tree_paths, so
    // that no folder is listed twice. The paths are compared as written, trailing slash included.
    for (const auto& f : params.workspace_folders)
        if (std::find(folders.begin(), folders.end(), f) == folders.end()) folders.push_back(f);
    SnippetIde ide;
    // Both functions own a copy of the context, so they do not depend on this frame's variables
    // while their jobs run.
    ide.folder_tree = [context](std::string folder) { return folder_tree_variable(context, std::move(folder)); };
    ide.readable = [context](std::string path) { return readable_through_ide(context, std::move(path)); };
    SnippetRetrievalResult out;
    // `held` is still alive here, so the read side of the client remains taken while the IDE lists
    // and reads.
    out.code_context = co_await rework_snippet_variables(std::move(found->variables), std::move(folders),
                                                         params.check_files, std::move(ide));
    // The references are handed on as retrieved: variables dropped by the rework do not remove
    // their files from this list.
    out.references = std::move(found->files);
    co_return out;
}

}  // namespace corvo::ckg
