#pragma once
// The document-set service over the back end's "documentrag/" endpoints and the process-wide client
// of the code knowledge graph.

#include "domain/adapter/gateway_calls.hpp"
#include "domain/docset/docset_service.hpp"

#include "corvo/base/async_rw_lock.hpp"

#include <set>
#include <string>

namespace corvo::docset {

// The virtual projects this process initialised with success, until their index is deleted.
using VirtualProjectIds = base::AsyncRwLock<std::set<std::string>>;
VirtualProjectIds& INITIALIZED_VIRTUAL_PROJECT_IDS();

class DocsetServiceImpl final : public DocsetService {
public:
    explicit DocsetServiceImpl(adapter::GatewayClientFactory clients = adapter::gateway_client);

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
    boost::asio::awaitable<DocsetOutcome<DocsetItems>> retrieve_ckg_docset_rag(
        chat::AgentContext context, std::vector<DocsetProjectIdentifier> sets, std::string prompt,
        std::optional<std::int32_t> entity_num) const override;

private:
    adapter::GatewayClientFactory clients_;
};

}  // namespace corvo::docset
