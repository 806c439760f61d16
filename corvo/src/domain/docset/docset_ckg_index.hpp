#pragma once
// The document-set service's calls on the code knowledge graph: the chunks of attached enterprise
// documents, and the deletion and cancel of a document set's virtual-project index; and the
// virtual projects known to be initialised in the graph service.

#include "domain/ckg/ckg_records.hpp"
#include "domain/docset/docset_service.hpp"
#include "domain/records/chat/agent_context.hpp"

#include "corvo/base/async_rw_lock.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <set>
#include <string>
#include <vector>

namespace corvo::docset {

// The virtual project ids initialised in the code knowledge graph service: the docset
// initialisation adds the ones it registered, a retrieval registers a missing one again, and a
// successful deletion removes its id.
using VirtualProjectIds = base::AsyncRwLock<std::set<std::string>>;
VirtualProjectIds& INITIALIZED_VIRTUAL_PROJECT_IDS();

// The chunks of the enterprise documents among `docsets` that match `query`, each titled with the
// title of its document (keyed by its team document id, else its entry point).
boost::asio::awaitable<std::expected<DocsetPassages, DocsetError>> retrieve_enterprise_doc_chunks(
    chat::AgentContext context, std::vector<DocsetEntry> docsets, std::string query);

// DeleteIndex of the virtual project, the reply as the service gave it; one carrying an error
// fails. A deletion that went through forgets that the project was initialised.
boost::asio::awaitable<DocsetOutcome<ckg::IndexActionResponse>> delete_ckg_docset_index(
    chat::AgentContext context, std::string project_id);

// CancelIndex of the virtual project's index build; a reply carrying an error fails.
boost::asio::awaitable<DocsetOutcome<void>> cancel_ckg_docset_index_build(chat::AgentContext context,
                                                                          std::string project_id);

}  // namespace corvo::docset
