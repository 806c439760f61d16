#pragma once
// The "docset" service: official, online and knowledge-graph document sets over the document-set
// service, and the team's built-in document sets over the model gateway's calls. Replies are bare
// records, arrays or null; only failures get the reply envelope.

#include "domain/adapter/gateway_calls.hpp"
#include "domain/docset/docset_index_records.hpp"
#include "handler/service_handler.hpp"

#include <string>
#include <string_view>

namespace corvo::handler {

class DocsetHandlerImpl final : public DocsetHandler {
public:
    explicit DocsetHandlerImpl(adapter::GatewayCalls gateway = adapter::GatewayCalls());

    boost::asio::awaitable<void> handle(Request request, std::shared_ptr<BaseHandler> base,
                                        std::shared_ptr<const chat::AgentContext> context,
                                        base::CancellationToken disconnect) override;

private:
    adapter::GatewayCalls gateway_;
};

// The name a failed document is shown under: the last segment of the path of its URI read as an
// HTTP request target (after "file:///" became "file://"); empty when the URI does not parse.
std::string failed_document_name(std::string_view uri);

// The graph's index state as the IDE reads it: a document in state 2 is named after its URI and
// carries the graph's name as its error kind.
docset::NormalizedProjectDocumentsIndexStatus normalize_index_status(docset::ProjectDocumentsIndexStatus status);

}  // namespace corvo::handler
