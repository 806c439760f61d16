#pragma once
// The document-set service: the back end's official and crawled sets, the sets the code knowledge
// graph indexes as virtual projects, and the retrieval of passages for a chat prompt. The stand-in
// fails every operation.

#include "domain/ckg/ckg_records.hpp"
#include "domain/common/service_error.hpp"
#include "domain/docset/docset_calls.hpp"
#include "domain/docset/docset_index_records.hpp"
#include "domain/docset/docset_project_records.hpp"
#include "domain/docset/docset_records.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/context/render_context_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::docset {

enum class DocsetKind { official, custom, local_file, enterprise };

// "official", "custom", "localfile", "enterprise"; any other text counts as official.
DocsetKind docset_kind_of(std::string_view doc_type);

struct DocsetEntry {
    std::optional<std::int64_t> index_time;
    std::string tag;
    std::string entry_point;
    std::string prefix;
    std::string doc_type;
    std::optional<std::string> project_id;
    std::vector<std::string> relative_globs_to_load;
    DocsetKind kind = DocsetKind::official;
};

// A set the code knowledge graph searches: the globs are there, even empty, for a set of local
// files only.
struct LocalDocsetReference {
    std::string project_id;
    std::string entry_point;
    std::optional<std::vector<std::string>> relative_globs_to_load;
};

struct DocsetError {
    std::string message;  // the display text
    std::int32_t code = 0;
};

using DocsetPassages = std::vector<context::ExternalDocument>;
using IndexDeletion = ckg::IndexActionResponse;

template <class T>
using DocsetOutcome = std::expected<T, common::ServiceError>;
using DocsetItems = std::vector<DocsetExternalDocumentVariablesDTO>;
using DocsetHistory = std::vector<DocsetChatHistoryItemDTO>;

class DocsetService {
public:
    virtual ~DocsetService() = default;
    virtual boost::asio::awaitable<std::expected<DocsetPassages, DocsetError>> retrieve_remote_docset_rag(
        chat::AgentContext context, std::vector<DocsetEntry> docsets, std::string query,
        std::optional<std::string> extra, std::uint32_t limit) const = 0;
    virtual boost::asio::awaitable<std::expected<DocsetPassages, DocsetError>> retrieve_ckg_docset_rag(
        chat::AgentContext context, std::vector<LocalDocsetReference> docsets, std::string query,
        std::optional<std::string> extra) const = 0;
    virtual boost::asio::awaitable<std::expected<DocsetPassages, DocsetError>> retrieve_doc_chunk(
        chat::AgentContext context, std::vector<DocsetEntry> docsets, std::string query) const = 0;
    // The deletion's reply, or the failure of the call or the one the reply carries.
    virtual boost::asio::awaitable<DocsetOutcome<IndexDeletion>> delete_ckg_docset_index(
        chat::AgentContext context, std::string project_id) const = 0;
    virtual boost::asio::awaitable<DocsetOutcome<void>> cancel_ckg_docset_index_build(
        chat::AgentContext context, std::string project_id) const = 0;

    // The operations of the IDE's "docset" methods; the defaults fail as a service that is not there.
    virtual boost::asio::awaitable<DocsetOutcome<bool>> should_official_docset_update(
        chat::AgentContext context, std::optional<std::string> version) const;
    virtual boost::asio::awaitable<DocsetOutcome<PullLatestOfficialDocSetResponse>> pull_latest_official_docset(
        chat::AgentContext context) const;
    virtual boost::asio::awaitable<DocsetOutcome<GetDocSetStatusResponse>> fetch_online_docset_details(
        chat::AgentContext context, std::vector<DocsetItemDTO> sets, bool force_refresh) const;
    virtual boost::asio::awaitable<DocsetOutcome<DocsetItems>> retrieve_remote_docset_rag(
        chat::AgentContext context, std::vector<DocsetItemDTO> sets, std::string prompt,
        std::optional<DocsetHistory> history) const;
    virtual boost::asio::awaitable<DocsetOutcome<void>> init_ckg_docset_project(
        chat::AgentContext context, DocsetVirtualProjectInitRequestParams params) const;
    virtual boost::asio::awaitable<DocsetOutcome<void>> add_ckg_docset_index(
        chat::AgentContext context, DocsetUrlCreateRequestParams params) const;
    virtual boost::asio::awaitable<DocsetOutcome<DocsetLocalFilesCreateResponse>> init_ckg_local_docset_index(
        chat::AgentContext context, DocsetLocalFilesCreateRequestParams params) const;
    // The graph's state of the project, none when its answer holds no entry for it; a project not
    // initialised by this process is initialised first, without a URI.
    virtual boost::asio::awaitable<DocsetOutcome<std::optional<ProjectDocumentsIndexStatus>>>
    get_ckg_docset_index_status(chat::AgentContext context, DocsetGetIndexStatusRequestParams params) const;
    virtual boost::asio::awaitable<DocsetOutcome<DocsetItems>> retrieve_ckg_docset_rag(
        chat::AgentContext context, std::vector<DocsetProjectIdentifier> sets, std::string prompt,
        std::optional<std::int32_t> entity_num) const;
};

// The check of a set added from a web address: the three texts are given and both URLs are absolute
// http or https URLs. A failure is `System` with code 990.
DocsetOutcome<void> validate_docset_params(std::string_view tag, std::string_view entry_point,
                                           std::string_view prefix);

class UnavailableDocsetService final : public DocsetService {
public:
    boost::asio::awaitable<std::expected<DocsetPassages, DocsetError>> retrieve_remote_docset_rag(
        chat::AgentContext, std::vector<DocsetEntry>, std::string, std::optional<std::string>,
        std::uint32_t) const override;
    boost::asio::awaitable<std::expected<DocsetPassages, DocsetError>> retrieve_ckg_docset_rag(
        chat::AgentContext, std::vector<LocalDocsetReference>, std::string,
        std::optional<std::string>) const override;
    boost::asio::awaitable<std::expected<DocsetPassages, DocsetError>> retrieve_doc_chunk(
        chat::AgentContext, std::vector<DocsetEntry>, std::string) const override;
    boost::asio::awaitable<DocsetOutcome<IndexDeletion>> delete_ckg_docset_index(chat::AgentContext,
                                                                                 std::string) const override;
    boost::asio::awaitable<DocsetOutcome<void>> cancel_ckg_docset_index_build(chat::AgentContext,
                                                                              std::string) const override;
};

}  // namespace corvo::docset
