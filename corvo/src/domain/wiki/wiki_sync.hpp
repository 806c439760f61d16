#pragma once
// Keeping the workspace's copy of the wiki in step with the back end: the catalogue sync behind the
// status request, and the clearing of the wiki with its local folder.

#include "domain/records/chat/agent_context.hpp"
#include "domain/wiki/wiki_calls.hpp"
#include "domain/wiki/wiki_meta_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::wiki {

// What an incremental sync has to do: entries whose page is new, entries whose content hash
// differs from the stored one (a missing hash is the empty text), and stored pages no longer in
// the catalogue.
struct WikiCatalogChanges {
    std::vector<WikiCatalog> added;
    std::vector<WikiCatalog> content_changed;
    std::vector<MetaCatalogEntry> removed;
    bool empty() const { return added.empty() && content_changed.empty() && removed.empty(); }
};
// `paths` maps catalog id to page path; entries without one take no part.
WikiCatalogChanges compare_wiki_catalogs(const MetaCatalogs& stored, const std::vector<WikiCatalog>& catalogs,
                                         const std::map<std::string, std::string>& paths);

// Brings the pages and meta.json of `workspace_path` up to date with `catalogs` (not empty): all
// pages without a readable meta.json, else only those added or changed, deleting the removed ones.
// Contents come in batches of 10, one at a time; the pages of a batch that failed keep their
// previous hash (or none), so the next sync fetches them again. Syncs of one workspace run one
// after the other. The count of pages whose content is present; nothing is touched (0) for an
// empty workspace path.
boost::asio::awaitable<std::uint64_t> sync_wiki_catalog(chat::AgentContext context, http::HTTPClient client,
                                                        std::string workspace_path, std::vector<WikiCatalog> catalogs,
                                                        std::optional<WikiStatus> status, std::int32_t version);

// Asks the back end to clear the wiki; on code 0 the local wiki folder is deleted through the IDE
// (not for an empty workspace path). A failed call is a text that begins "Failed to clear wiki: ".
boost::asio::awaitable<std::expected<ClearWikiResponse, std::string>> clear_wiki(chat::AgentContext context,
                                                                                http::HTTPClient client,
                                                                                std::string workspace_path);

}  // namespace corvo::wiki
