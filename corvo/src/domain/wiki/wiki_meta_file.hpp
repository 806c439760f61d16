#pragma once
// The local copy's state file, "meta.json" in the workspace's wiki folder: where it lies, how it is
// read and written, and the record that follows a sync.

#include "domain/records/chat/agent_context.hpp"
#include "domain/wiki/wiki_catalog_records.hpp"
#include "domain/wiki/wiki_meta_records.hpp"
#include "domain/wiki/wiki_repo_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::wiki {

// workspace + "/.vemo/revavedu" and workspace + "/.vemo/revavedu/meta.json", by concatenation.
std::string wiki_root_dir(std::string_view workspace_path);
std::string wiki_meta_path(std::string_view workspace_path);

// The file's record; nothing when the text is not one whole WikiMeta (a repeated key, a wrong
// type, a missing required member, text after the object).
std::optional<WikiMeta> read_wiki_meta(std::string_view text);
// The file's text: two spaces of indent, keys in record order.
std::string wiki_meta_text(const WikiMeta& meta);

// The record after a sync of `version`: the pages of `catalogs` that have an id and a path in
// `paths` (catalog id to page path), the status copied from `status`, and `previous`'s versions
// with the entry of `version` replaced or appended.
WikiMeta build_wiki_meta(std::int32_t version, const std::vector<WikiCatalog>& catalogs,
                         const std::map<std::string, std::string>& paths, const std::optional<WikiStatus>& status,
                         const std::optional<WikiMeta>& previous);

// Writes the file through the IDE (writeFile, then createFile when it does not exist yet); failures
// are logged. Nothing is written for an empty workspace path.
boost::asio::awaitable<void> save_wiki_meta(chat::AgentContext context, std::string workspace_path, WikiMeta meta);

// Writes `text` to `path` through the IDE: writeFile with force-save, createFile when the IDE
// answers PathNotFoundError. The error is the IDE's text; `created` tells which command failed.
struct IdeWriteFailure {
    bool created = false;
    std::string text;
};
boost::asio::awaitable<std::optional<IdeWriteFailure>> write_through_ide(chat::AgentContext context, std::string path,
                                                                        std::string text);

}  // namespace corvo::wiki
