#pragma once
// The document-set service over the back end's "documentrag/" endpoints and the process-wide client
// of the code knowledge graph.

#include "domain/adapter/gateway_calls.hpp"
#include "domain/content_security/content_filter.hpp"
#include "domain/docset/docset_ckg_index.hpp"
#include "domain/docset/docset_service.hpp"

#include "corvo/base/async_rw_lock.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <variant>

namespace corvo::base {
class TaskSet;
}

namespace corvo::docset {

// Starts the audit record (type 55) of a blocked local file and returns at once.
using DocsetAuditStarter = std::function<void(const chat::AgentContext&, std::string message)>;

// What the content-security check made of one local file: it passes, a rule blocked it, or it could
// not be checked (unreadable, or the rules failed on it) and stays out of the set too.
struct FilePassed {};
struct FileUnchecked {
    std::string reason;
};
using FileVerdict = std::variant<FilePassed, BlockedFileInfo, FileUnchecked>;

// The files of a local set the knowledge-upload rules block, and the globs and relative paths the
// code graph may load.
struct LocalFilesCheck {
    std::vector<BlockedFileInfo> blocked;
    std::vector<std::string> passed;
};

class DocsetServiceImpl final : public DocsetService {
public:
    explicit DocsetServiceImpl(adapter::GatewayClientFactory clients = adapter::gateway_client,
                               DocsetAuditStarter audit = {});

    // The chat resolver's forms: the sets as the message mentions them, the passages as the prompt
    // takes them, a failure as its display text.
    boost::asio::awaitable<std::expected<DocsetPassages, DocsetError>> retrieve_remote_docset_rag(
        chat::AgentContext context, std::vector<DocsetEntry> docsets, std::string query,
        std::optional<std::string> extra, std::uint32_t limit) const override;
    boost::asio::awaitable<std::expected<DocsetPassages, DocsetError>> retrieve_ckg_docset_rag(
        chat::AgentContext context, std::vector<LocalDocsetReference> docsets, std::string query,
        std::optional<std::string> extra) const override;
    boost::asio::awaitable<std::expected<DocsetPassages, DocsetError>> retrieve_doc_chunk(
        chat::AgentContext context, std::vector<DocsetEntry> docsets, std::string query) const override;
    boost::asio::awaitable<DocsetOutcome<IndexDeletion>> delete_ckg_docset_index(
        chat::AgentContext context, std::string project_id) const override;
    boost::asio::awaitable<DocsetOutcome<void>> cancel_ckg_docset_index_build(
        chat::AgentContext context, std::string project_id) const override;

    boost::asio::awaitable<DocsetOutcome<bool>> should_official_docset_update(
        chat::AgentContext context, std::optional<std::string> version) const override;
    boost::asio::awaitable<DocsetOutcome<PullLatestOfficialDocSetResponse>> pull_latest_official_docset(
        chat::AgentContext context) const override;
    boost::asio::awaitable<DocsetOutcome<GetDocSetStatusResponse>> fetch_online_docset_details(
        chat::AgentContext context, std::vector<DocsetItemDTO> sets, bool force_refresh) const override;
    boost::asio::awaitable<DocsetOutcome<DocsetItems>> retrieve_remote_docset_rag(
        chat::AgentContext context, std::vector<DocsetItemDTO> sets, std::string prompt,
        std::optional<DocsetHistory> history) const override;
    boost::asio::awaitable<DocsetOutcome<void>> init_ckg_docset_project(
        chat::AgentContext context, DocsetVirtualProjectInitRequestParams params) const override;
    boost::asio::awaitable<DocsetOutcome<void>> add_ckg_docset_index(
        chat::AgentContext context, DocsetUrlCreateRequestParams params) const override;
    boost::asio::awaitable<DocsetOutcome<DocsetLocalFilesCreateResponse>> init_ckg_local_docset_index(
        chat::AgentContext context, DocsetLocalFilesCreateRequestParams params) const override;
    boost::asio::awaitable<DocsetOutcome<std::optional<ProjectDocumentsIndexStatus>>> get_ckg_docset_index_status(
        chat::AgentContext context, DocsetGetIndexStatusRequestParams params) const override;
    boost::asio::awaitable<DocsetOutcome<DocsetItems>> retrieve_ckg_docset_rag(
        chat::AgentContext context, std::vector<DocsetProjectIdentifier> sets, std::string prompt,
        std::optional<std::int32_t> entity_num) const override;

    // Without rules for knowledge uploads every glob passes unread; otherwise each .txt and .md file
    // the globs match is read and checked, the others pass by their relative path.
    boost::asio::awaitable<LocalFilesCheck> check_local_files_content_security(
        chat::AgentContext context, DocsetLocalFilesCreateRequestParams params) const;
    boost::asio::awaitable<FileVerdict> check_single_file_content_security(
        std::filesystem::path file, std::string relative_path,
        const std::vector<content_security::ContentSecurityRule>& rules, const chat::AgentContext& context) const;

private:
    adapter::GatewayClientFactory clients_;
    DocsetAuditStarter audit_;
};

// The audit records of blocked local files still being sent.
base::TaskSet& docset_audit_tasks();

}  // namespace corvo::docset
