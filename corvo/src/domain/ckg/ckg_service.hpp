#pragma once
// The code knowledge graph service as the library uses it: the retrieval started beside each new
// message (the turn only waits for its end) and the life cycle of the client's connection.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/context/context_resolver_records.hpp"
#include "domain/ckg/ckg_calls.hpp"
#include "domain/ckg/ckg_records.hpp"
#include "domain/ckg/ckg_requests.hpp"
#include "domain/ckg/ckg_snippet_records.hpp"
#include "domain/common/service_error.hpp"

#include "corvo/base/shared_value.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::ckg {

// The editor the user looks at, as the turn's render context carries it; the retrieval sends its
// selected code.
struct SnippetEditor {
    std::string file_path;
    std::string selected_code;
    std::int32_t cursor_line = 0;
    std::int32_t cursor_column = 0;
    std::int32_t select_start_line = 0;
    std::int32_t select_end_line = 0;
    std::vector<std::string> open_files;
    std::vector<std::string> visible_files;
    std::int64_t updated_at = 0;
};

// A query for the code relevant to a user's message in the workspace.
struct SnippetRetrievalParams {
    std::vector<std::string> workspace_folders;
    // Shared with the turn: a long message is copied only into a request actually sent.
    base::SharedValue<std::string> query;
    std::string user_message_id;
    std::optional<std::string> render_text;
    std::optional<SnippetEditor> editor;
    std::optional<boost::json::object> custom_params;
    std::uint32_t limit = 0;
    bool workspace = true;
    std::uint8_t agent_type = 0;
    // Drop the entries whose file the IDE cannot read.
    bool check_files = false;
};

// The retrieved variables (each in its JSON form, by kind) and the references for the turn: the
// root "/" and then one per file range the graph named.
struct SnippetRetrievalResult {
    std::vector<boost::json::value> code_context;
    std::vector<context::ContextResolverReference> references;
};

using SnippetRetrieval = std::expected<std::optional<SnippetRetrievalResult>, std::string>;

// Editor contents beyond this many bytes go out as their first this many characters.
inline constexpr std::size_t MAX_EDITOR_CONTENT_CHARS = 1048576;

// A query for the code chunks matching a user's message in the given projects and folders.
struct CodeChunkQuery {
    std::vector<std::string> project_ids;
    base::SharedValue<std::string> user_message;
    std::optional<std::int32_t> entity_num;
    std::optional<std::vector<std::string>> folder_paths;
    // Its selected code goes out as the editor's content.
    std::optional<SnippetEditor> editor;
    std::optional<boost::json::object> custom_params;
    // The agent kind's name, for the retrieval event.
    std::optional<std::string> agent_type;
};

// The retrieved variables, each in its JSON form by kind, and the file entries: the root "/" first,
// then one per file range the graph referenced.
struct CodeChunks {
    std::vector<boost::json::value> variables;
    std::vector<context::ContextResolverReference> files;
};

// The projects to search: the custom parameter "ckg_project_ids" when it is a list of texts, else
// `project_ids`.
std::vector<std::string> get_ckg_project_ids(const std::vector<std::string>& project_ids,
                                             const std::optional<boost::json::object>& custom_params);

// The one entry to the code knowledge graph, its operations in the service's order. The defaults
// find nothing, connect nothing and fail every call as a client that is not there.
class CKGService {
public:
    virtual ~CKGService() = default;
    // 1. The code relevant to the query in the workspace folders; no result when the graph cannot be
    // asked; a failure is its display text (among them the client lock's time-out).
    virtual boost::asio::awaitable<SnippetRetrieval> retrieve_relevant_snippets(chat::AgentContext context,
                                                                               SnippetRetrievalParams params);
    // 2. The code chunks of the query; a service without the one-step retrieval over gRPC is asked
    // for entities and then relations. A reply with a failure code fails with code 5000.
    virtual boost::asio::awaitable<std::expected<CodeChunks, common::ServiceError>> retrieve_code_chunk(
        chat::AgentContext context, CodeChunkQuery query);
    // 3. The file's outline text, whatever code the reply carries.
    virtual boost::asio::awaitable<std::expected<std::string, common::ServiceError>> get_file_outline(
        chat::AgentContext context, FileOutlineQuery query);
    // 4. Connects the process-wide client to the service; a failed connection is only logged.
    virtual boost::asio::awaitable<void> create_client();
    // 5. Watches the connection until cancelled: a ping every 30 s, the first at once, and a
    // reconnect after a failed one. One runs at a time.
    virtual boost::asio::awaitable<void> start_health_check();
    // 6. Registers the workspace's Init for the reconnects (when its storage folder can be made) and
    // sends it; the reply whatever its code.
    virtual boost::asio::awaitable<std::expected<InitResponse, common::ServiceError>> init(chat::AgentContext context,
                                                                                          CKGInitRequest request);
    // 7. Stores the context as the set-up context and sends RefreshToken.
    virtual boost::asio::awaitable<std::expected<RefreshTokenResponse, common::ServiceError>> refresh_token(
        chat::AgentContext context);
    // 8. The build status of the user's projects; `storage_size` is 0.
    virtual boost::asio::awaitable<std::expected<CKGGetBuildStatusResponse, common::ServiceError>> get_build_status(
        chat::AgentContext context, CKGGetBuildStatusRequest request);
    // 9. Tells the service of created, changed, deleted or selected files; an unknown action does nothing.
    virtual boost::asio::awaitable<std::expected<void, common::ServiceError>> document_action(
        chat::AgentContext context, CKGDocumentActionRequest request);
    // 10, 11. Cancels a project's index build, or deletes its index; a reply whatever its code is a success.
    virtual boost::asio::awaitable<std::expected<void, common::ServiceError>> cancel_index(
        chat::AgentContext context, CKGCancelIndexRequest request);
    virtual boost::asio::awaitable<std::expected<void, common::ServiceError>> delete_index(
        chat::AgentContext context, CKGDeleteIndexRequest request);
    // 12. Stores the context as the set-up context and sends SetUp; the IDE's login status 0 is
    // derived from the context's user, none sends none.
    virtual boost::asio::awaitable<std::expected<void, common::ServiceError>> setup(
        chat::AgentContext context, std::optional<std::int32_t> login_status);
    // 13. Whether the graph serves the user without a workspace: the service's reply as it came.
    virtual boost::asio::awaitable<std::expected<IsCkgEnabledForNonWorkspaceScenarioResponse, common::ServiceError>>
    is_user_interaction_enabled(chat::AgentContext context, CKGIsCKGEnabledForNonWorkspaceScenarioRequest request);
    // 14.
    virtual boost::asio::awaitable<std::expected<void, common::ServiceError>> cursor_move(
        chat::AgentContext context, CKGCursorMoveRequest request);
    // 15. The IDE's trees of the folders of both lists (three levels, 200 entries each); none when no
    // folder could be listed.
    virtual boost::asio::awaitable<std::optional<std::vector<boost::json::value>>> get_folder_trees(
        chat::AgentContext context, std::vector<std::string> folders, std::optional<std::vector<std::string>> extra);
    // 16. Sent to the service the client is connected to, set up or not.
    virtual boost::asio::awaitable<std::expected<SetPrivacyModeResponse, common::ServiceError>> set_privacy_mode(
        bool is_privacy_mode);
    // 17. Records the service's new port and connects there; a failed connection is only logged.
    virtual boost::asio::awaitable<void> update_port(std::uint32_t port);

};

// Over the process-wide client (`shared_ckg_client`): its connection at the configured host and
// port, and the retrievals behind it.
class CKGServiceImpl final : public CKGService {
public:
    boost::asio::awaitable<SnippetRetrieval> retrieve_relevant_snippets(chat::AgentContext context,
                                                                       SnippetRetrievalParams params) override;
    boost::asio::awaitable<std::expected<CodeChunks, common::ServiceError>> retrieve_code_chunk(
        chat::AgentContext context, CodeChunkQuery query) override;
    boost::asio::awaitable<std::expected<std::string, common::ServiceError>> get_file_outline(
        chat::AgentContext context, FileOutlineQuery query) override;
    boost::asio::awaitable<void> create_client() override;
    boost::asio::awaitable<void> start_health_check() override;
    boost::asio::awaitable<std::expected<InitResponse, common::ServiceError>> init(chat::AgentContext context,
                                                                                  CKGInitRequest request) override;
    boost::asio::awaitable<std::expected<RefreshTokenResponse, common::ServiceError>> refresh_token(
        chat::AgentContext context) override;
    boost::asio::awaitable<std::expected<CKGGetBuildStatusResponse, common::ServiceError>> get_build_status(
        chat::AgentContext context, CKGGetBuildStatusRequest request) override;
    boost::asio::awaitable<std::expected<void, common::ServiceError>> document_action(
        chat::AgentContext context, CKGDocumentActionRequest request) override;
    boost::asio::awaitable<std::expected<void, common::ServiceError>> cancel_index(
        chat::AgentContext context, CKGCancelIndexRequest request) override;
    boost::asio::awaitable<std::expected<void, common::ServiceError>> delete_index(
        chat::AgentContext context, CKGDeleteIndexRequest request) override;
    boost::asio::awaitable<std::expected<void, common::ServiceError>> setup(
        chat::AgentContext context, std::optional<std::int32_t> login_status) override;
    boost::asio::awaitable<std::expected<IsCkgEnabledForNonWorkspaceScenarioResponse, common::ServiceError>>
    is_user_interaction_enabled(chat::AgentContext context,
                                CKGIsCKGEnabledForNonWorkspaceScenarioRequest request) override;
    boost::asio::awaitable<std::expected<void, common::ServiceError>> cursor_move(
        chat::AgentContext context, CKGCursorMoveRequest request) override;
    boost::asio::awaitable<std::optional<std::vector<boost::json::value>>> get_folder_trees(
        chat::AgentContext context, std::vector<std::string> folders,
        std::optional<std::vector<std::string>> extra) override;
    boost::asio::awaitable<std::expected<SetPrivacyModeResponse, common::ServiceError>> set_privacy_mode(
        bool is_privacy_mode) override;
    boost::asio::awaitable<void> update_port(std::uint32_t port) override;
};

}  // namespace corvo::ckg
