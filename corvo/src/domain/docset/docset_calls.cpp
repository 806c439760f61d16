/*
 * Emits the JSON codecs of the gateway's request and reply records in this one translation unit,
 * to match the extern lines that close the header, and builds the client identity that the
 * requests carry.
 */
#include "domain/docset/docset_calls.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::IdeClientVersion);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::CheckShouldUpdateOfficialDocSetRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::PullLatestOfficialDocSetRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::GetDocSetStatusRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::DocsetChatHistoryItemDTO);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::QueryContextWrapperDTO);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::RetrieveDocsetRagRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::CheckShouldUpdateOfficialDocSetResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::PullLatestOfficialDocSetResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::GetDocSetStatusResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::RetrieveDocsetRagResponse);

namespace corvo::docset {

IdeClientVersion standard_client_version() {
    IdeClientVersion v;
    v.ide_product_name = "kesto-rs-server";
    // Set here, so it is written as a string; extension_version stays unset and is written as
    // null.
    v.ide_version = std::string();
    return v;
}

}  // namespace corvo::docset
