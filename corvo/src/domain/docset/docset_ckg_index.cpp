/*
 * Asks the code knowledge graph for chunks of enterprise documents and deletes or cancels the
 * index of a virtual project. Calls go through the shared client, which is held for reading while
 * the request runs. Retrieval first maps document ids to titles, then uses that map to label the
 * chunks that come back. Deletion and cancel share one helper that turns an error inside a reply
 * into a failed outcome, and a successful deletion also updates the process-wide set of
 * initialised projects, which has a lock of its own.
 */
#include "domain/docset/docset_ckg_index.hpp"

#include "domain/ckg/ckg_calls.hpp"
#include "domain/ckg/ckg_client.hpp"
#include "domain/common/service_error.hpp"

#include "corvo/base/log.hpp"

#include <fmt/format.h>

#include <map>
#include <string_view>

namespace corvo::docset {

namespace asio = boost::asio;

// The set is built on the first call, which C++ makes thread-safe for a local static, and lives
// until the program ends. Its content is reached through the lock's awaited read or write access.
VirtualProjectIds& INITIALIZED_VIRTUAL_PROJECT_IDS() {
    static VirtualProjectIds ids;
    return ids;
}

namespace {

// Title for a chunk whose team document id matches none of the requested sets.
constexpr std::string_view untitled_document = "Enterprise Built-in Document";

DocsetError error_of(const common::ServiceError& e) { return {e.text(), e.code}; }

// Goes through ServiceError so that the text is formed by the same text() call as for errors
// coming from the client.
DocsetError system_error(std::string message, std::int32_t code) {
    common::ServiceError e;
    e.message = std::move(message);
    e.code = code;
    return error_of(e);
}

// Stays a ServiceError, unlike system_error, because the index calls return DocsetOutcome and pass
// the client's own errors on in that type.
common::ServiceError index_refused(std::string message) {
    common::ServiceError e;
    e.message = std::move(message);
    e.code = 5000;
    return e;
}

// A reply in its diagnostic form: "DeleteIndexResponse { succeed: true, code: Code(0), error: None }".
std::string reply_text(std::string_view record, const ckg::IndexActionResponse& r) {
    std::string error = r.error ? fmt::format("Some(Error {{ message: \"{}\", stack: \"{}\" }})", r.error->message,
                                              r.error->stack)
                                : std::string("None");
    return fmt::format("{} {{ succeed: {}, code: Code({}), error: {} }}", record, r.succeed, r.code, error);
}

// DeleteIndex or CancelIndex of the project with the client held for reading throughout; no
// workspace's registered Init is forgotten. A reply carrying an error fails with its message.
asio::awaitable<DocsetOutcome<ckg::IndexActionResponse>> index_call(chat::AgentContext context,
                                                                   std::string project_id, ckg::IndexAction action) {
    // Apart from being passed on to the client, the action only selects the names used in the log
    // lines.
    const bool deleting = action == ckg::IndexAction::delete_index;
    const std::string_view operation = deleting ? "delete_ckg_docset_index" : "cancel_ckg_docset_index_build";
    auto held = co_await ckg::shared_ckg_client().read();
    auto reply = co_await ckg::index_action(*held, std::move(context), action, std::move(project_id), std::nullopt,
                                            false);
    // The call itself failed and there is no reply to inspect; the client's error is logged and
    // handed on unchanged.
    if (!reply) {
        CORVO_LOG_ERROR("[docset_service] {} got err: {}", operation, reply.error().debug_text());
        co_return std::unexpected(std::move(reply.error()));
    }
    const std::string_view record = deleting ? "DeleteIndexResponse" : "CancelIndexResponse";
    if (reply->error) {
        CORVO_LOG_ERROR("ckg {} got err: {}", deleting ? "delete_index" : "cancel_index", reply_text(record, *reply));
        co_return std::unexpected(index_refused(reply->error->message));
    }
    co_return std::move(*reply);
}

}  // namespace

asio::awaitable<std::expected<DocsetPassages, DocsetError>> retrieve_enterprise_doc_chunks(
    chat::AgentContext context, std::vector<DocsetEntry> docsets, std::string query) {
    // Nothing attached is a success with no passages, and the graph is not contacted.
    if (docsets.empty()) co_return DocsetPassages{};
    std::map<std::string, std::string> titles;
    std::vector<std::string> team_document_ids;
    for (const auto& d : docsets) {
        // A later set with the same key replaces the earlier title, while its id is still sent
        // again: two sets with project id "p1" tagged "A" and "B" send "p1" twice, and every chunk
        // of "p1" is titled "B".
        titles[d.project_id ? *d.project_id : d.entry_point] = d.tag;
        if (d.project_id && !d.project_id->empty()) team_document_ids.push_back(*d.project_id);
    }
    // Sets were given but none has a usable id, which is an error, unlike the empty list above. If
    // at least one has an id, those without are left out of the query.
    if (team_document_ids.empty())
        co_return std::unexpected(system_error("Invalid parameter: team_document_id is empty", 990));

    auto held = co_await ckg::shared_ckg_client().read();
    auto reply = co_await ckg::retrieve_doc_chunk(*held, std::move(context), std::move(team_document_ids),
                                                  std::move(query));
    if (!reply) co_return std::unexpected(error_of(reply.error()));
    // The call succeeded but the service reported an error in its reply; only the message is kept,
    // under code 5000.
    if (reply->has_error()) co_return std::unexpected(system_error(reply->error().message(), 5000));
    DocsetPassages out;
    out.reserve(static_cast<std::size_t>(reply->result_size()));
    // Iterates over the mutable result so that the strings can be moved out of the reply instead
    // of copied.
    for (auto& chunk : *reply->mutable_result()) {
        // The id is looked up before it is moved into the passage further down; keep that order.
        auto titled = titles.find(chunk.team_document_id());
        std::string title = titled == titles.end() ? std::string(untitled_document) : titled->second;
        context::ExternalDocument passage;
        passage.title = title;
        // The title also serves as the url, so all passages of one document share the same url.
        passage.url = title;
        passage.content = std::move(*chunk.mutable_content());
        // Last use of title, hence the move; the two uses above need copies.
        passage.related_doc.tag = std::move(title);
        passage.related_doc.type = "enterprise";
        passage.related_doc.entry_point = std::move(*chunk.mutable_document_id());
        passage.related_doc.project_id = std::move(*chunk.mutable_team_document_id());
        out.push_back(std::move(passage));
    }
    co_return out;
}

asio::awaitable<DocsetOutcome<ckg::IndexActionResponse>> delete_ckg_docset_index(chat::AgentContext context,
                                                                                std::string project_id) {
    // Copied first because project_id is moved into the call and the id is needed again
    // afterwards.
    const std::string id = project_id;
    auto reply = co_await index_call(std::move(context), std::move(project_id), ckg::IndexAction::delete_index);
    // On failure the id stays in the set, so the project still counts as initialised.
    if (!reply) co_return reply;
    {
        // index_call has returned, so its hold on the client is already released and the two locks
        // are not held together. The block ends write access before the logging.
        auto ids = co_await INITIALIZED_VIRTUAL_PROJECT_IDS().write();
        ids->erase(id);
    }
    CORVO_LOG_DEBUG("[docset_service] delete_ckg_docset_index result: {}", reply_text("DeleteIndexResponse", *reply));
    co_return reply;
}

asio::awaitable<DocsetOutcome<void>> cancel_ckg_docset_index_build(chat::AgentContext context,
                                                                   std::string project_id) {
    auto reply = co_await index_call(std::move(context), std::move(project_id), ckg::IndexAction::cancel_index);
    // The outcome types differ, so the error is moved into a new outcome; on success the reply is
    // only logged.
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    CORVO_LOG_DEBUG("[docset_service] cancel_ckg_docset_index_build result: {}",
                    reply_text("CancelIndexResponse", *reply));
    co_return DocsetOutcome<void>{};
}

}  // namespace corvo::docset
