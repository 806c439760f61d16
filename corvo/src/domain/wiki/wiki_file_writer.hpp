#pragma once
// The pages of the local wiki copy: where each catalogue entry's Markdown file goes, writing the
// pages and removing those of entries that left the catalogue. Every file command goes through the
// IDE; nothing is written or deleted for an empty workspace path.

#include "domain/records/chat/agent_context.hpp"
#include "domain/wiki/wiki_catalog_records.hpp"
#include "domain/wiki/wiki_meta_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::wiki {

// "\uXXXX" escapes (not surrogates) decoded; a broken escape stays as it is.
std::string decode_unicode_escapes(std::string_view text);
// The escapes decoded, each of " * / : < > ? \ | replaced by "_", and a name that is "." or ".."
// made "_" so that no page leaves its folder.
std::string sanitize_wiki_name(std::string_view name);

// catalog_id to entry; entries without an id are left out, a later one replaces an earlier one.
using WikiCatalogIndex = std::map<std::string, const WikiCatalog*>;
WikiCatalogIndex index_wiki_catalogs(const std::vector<WikiCatalog>& catalogs);

// The page's absolute path: the wiki folder, the names of up to 10 ancestors outermost first, and
// the entry's name (its id when the name is empty) ending in ".md". Nothing without an id.
std::optional<std::string> wiki_file_path(std::string_view workspace_path, const WikiCatalog& entry,
                                          const WikiCatalogIndex& index);

// Whether `path` stays inside the workspace's wiki folder once "." and ".." are resolved; the
// resolved path when it does.
std::optional<std::string> path_inside_wiki(std::string_view workspace_path, std::string_view path);

// Writes the page of every entry of `to_write` that has content among `items`, one after the other.
boost::asio::awaitable<void> write_wiki_files(chat::AgentContext context, std::string workspace_path,
                                              std::vector<WikiCatalog> to_write, std::vector<WikiCatalog> catalogs,
                                              std::vector<WikiContentItem> items);

// Deletes the pages of `removed` (one deleteFile command) and then each of their folders that is
// left empty, the wiki folder itself excepted. A path outside the wiki folder is skipped with a
// warning: meta.json may come with the repository.
boost::asio::awaitable<void> delete_wiki_files(chat::AgentContext context, std::string workspace_path,
                                               std::vector<MetaCatalogEntry> removed);

}  // namespace corvo::wiki
