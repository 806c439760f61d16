#pragma once
// The operations of the code knowledge graph client beside the session's: cursor moves, build
// status, file outlines, virtual projects, index deletion and cancel, document actions and the
// question whether the graph serves a user without a workspace. Each runs in the call frame with
// the client its caller holds.

#include "domain/ckg/ckg_client.hpp"
#include "domain/ckg/ckg_records.hpp"
#include "domain/ckg/ckg_requests.hpp"
#include "domain/ckg/ckg_snippet_records.hpp"
#include "domain/common/service_error.hpp"

#include "code_kg.pb.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::ckg {

using CallResult = std::expected<void, common::ServiceError>;
template <class T>
using CallOutcome = std::expected<T, common::ServiceError>;

boost::asio::awaitable<CallResult> cursor_move(CKGClient client, chat::AgentContext context,
                                               CKGCursorMoveRequest request);

// The projects' build status for the context's user; the request names no project.
boost::asio::awaitable<CallOutcome<CKGGetBuildStatusResponse>> get_build_status(CKGClient client,
                                                                               chat::AgentContext context);

struct FileOutlineQuery {
    std::string file_path;
    std::string project_id;
    std::optional<std::int32_t> exclude_code_start_line;  // 0 on the wire when none
    std::optional<std::int32_t> exclude_code_end_line;
    bool add_line_number = false;
};
struct FileOutline {
    std::string file_outline;
    std::int32_t code = 0;
    std::optional<Error> error;
};
boost::asio::awaitable<CallOutcome<FileOutline>> get_file_outline(CKGClient client,
                                                                 chat::AgentContext context, FileOutlineQuery query);

// Registers virtual projects; over JSON-RPC without a limit. The reply's code and error.
boost::asio::awaitable<CallOutcome<InitResponse>> init_virtual_projects(CKGClient client,
                                                                       chat::AgentContext context,
                                                                       ::protocol::InitVirtualProjectsRequest request);

enum class IndexAction { delete_index, cancel_index };

// DeleteIndex or CancelIndex of the project for the context's user. With `clear_code_indexing_cache`
// and a workspace, the workspace's registered Init is forgotten first.
boost::asio::awaitable<CallOutcome<IndexActionResponse>> index_action(CKGClient client,
                                                                     chat::AgentContext context, IndexAction action,
                                                                     std::string project_id,
                                                                     std::optional<std::string> workspace_id,
                                                                     bool clear_code_indexing_cache);

// DocumentCreate, DocumentChange, DocumentDelete or DocumentSelect by the action name
// ("document_create", ...); any other name sends nothing and answers the default reply.
boost::asio::awaitable<CallOutcome<::protocol::DocumentResponse>> document_action(
    CKGClient client, chat::AgentContext context, std::string action, ::protocol::DocumentRequest request);

boost::asio::awaitable<CallOutcome<IsCkgEnabledForNonWorkspaceScenarioResponse>> is_user_interaction_enabled(
    CKGClient client, chat::AgentContext context, std::string user_id);

// The snippets relevant to what the user does, the request sent as given; the reply whatever its code.
boost::asio::awaitable<CallOutcome<RetrieveRelevantSnippetResponse>> retrieve_relevant_snippet(
    CKGClient client, chat::AgentContext context, RetrieveRelevantSnippetRequest request);

// How many chunks a document chunk retrieval asks for.
inline constexpr std::int32_t doc_chunk_top_k = 6;

// The chunks of the team documents that match `query`, the set-up check first. A service that does
// not know the method is `method_not_found` (4041), any other failure `system` (5000), each with
// the status's text.
boost::asio::awaitable<CallOutcome<::protocol::RetrieveDocChunkResponse>> retrieve_doc_chunk(
    CKGClient client, chat::AgentContext context, std::vector<std::string> team_document_ids, std::string query);

// SetPrivacyMode without the set-up check: whatever service the client is connected to hears it.
boost::asio::awaitable<CallOutcome<SetPrivacyModeResponse>> set_privacy_mode(CKGClient client, bool is_privacy_mode);

// The reply's error record: none when absent or, where the reply keeps only a text, empty.
std::optional<Error> error_of(const ::protocol::Error* error);
std::optional<Error> error_of(const std::string& error);

}  // namespace corvo::ckg
