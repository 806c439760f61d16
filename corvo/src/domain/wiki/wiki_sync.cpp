/*
 * Mirrors the back end's wiki pages into a workspace and removes that mirror when the wiki is
 * cleared. A sync reads the stored meta, maps catalog ids to page paths, fetches the contents it
 * needs, writes and deletes pages, and saves the new meta last. The hashes in that meta are what
 * the next sync compares with, so a page whose fetch failed must not be stored under its new hash.
 * Sync and clear both take the workspace hold before they touch local files.
 */
#include "domain/wiki/wiki_sync.hpp"

#include "domain/ide_command/file_commands.hpp"
#include "domain/ide_command/file_read.hpp"
#include "domain/wiki/wiki_document_meta.hpp"
#include "domain/wiki/wiki_file_writer.hpp"
#include "domain/wiki/wiki_meta_file.hpp"
#include "domain/wiki/workspace_lock.hpp"

#include "corvo/base/log.hpp"

#include <map>
#include <set>
#include <utility>

namespace corvo::wiki {

namespace {

constexpr std::size_t content_batch = 10;

struct Fetched {
    std::vector<WikiContentItem> items;
    std::set<std::string> failed_ids;  // catalog ids of the batches that failed
};

// Requests run one after another: 23 entries go out as 10, 10 and 3. A failed batch does not end
// the loop; its ids are noted and the later batches still run.
boost::asio::awaitable<Fetched> fetch_in_batches(const chat::AgentContext& context, const http::HTTPClient& client,
                                                 const std::vector<WikiCatalog>& entries, std::int32_t version) {
    Fetched fetched;
    for (std::size_t start = 0; start < entries.size(); start += content_batch) {
        std::vector<WikiCatalog> batch(entries.begin() + static_cast<std::ptrdiff_t>(start),
                                       entries.begin() + static_cast<std::ptrdiff_t>(
                                                             std::min(entries.size(), start + content_batch)));
        auto reply = co_await fetch_wiki_content(client, context.user_info.user_id, batch, version);
        if (!reply) CORVO_LOG_WARN("[wiki] (handler) batch get_wiki_content failed: {}", reply.error());
        // A call that failed and a reply with a non-zero code both mark the whole batch, but items
        // that come with such a reply are still collected below.
        if (!reply || reply->code != 0)
            for (const auto& entry : batch)
                if (entry.catalog_id) fetched.failed_ids.insert(*entry.catalog_id);
        if (reply && reply->items)
            for (auto& item : *reply->items) fetched.items.push_back(std::move(item));
    }
    co_return fetched;
}

// A non-empty hash stands for content that is present, so a new page whose fetch failed does not
// count, while a changed one still counts through its restored old hash.
std::uint64_t pages_with_hash(const MetaCatalogs& catalogs) {
    std::uint64_t n = 0;
    for (const auto& [path, entry] : catalogs) n += !entry.content_hash.empty();
    return n;
}

// The pages whose content did not come keep the hash they had, or none: the next sync sees them
// as changed and fetches them again.
void keep_unfetched_hashes(WikiMeta& meta, const std::set<std::string>& failed_ids,
                           const std::map<std::string, std::string>& paths, const std::optional<WikiMeta>& previous) {
    if (failed_ids.empty()) return;
    auto restore = [&](MetaCatalogs& catalogs) {
        for (const auto& id : failed_ids) {
            auto path = paths.find(id);
            // An id without a page path, or whose path is not in these catalogs, has no entry to
            // restore.
            if (path == paths.end()) continue;
            auto entry = catalogs.find(path->second);
            if (entry == catalogs.end()) continue;
            // Stays empty unless the previous meta knows the page. If the stored hash was "a1" and
            // the fetch for "b2" failed, the entry goes back to "a1"; a page that is new gets the
            // empty text.
            std::string hash;
            if (previous)
                if (auto old = previous->catalogs.find(path->second); old != previous->catalogs.end())
                    hash = old->second.content_hash;
            entry->second.content_hash = std::move(hash);
        }
    };
    // The meta carries the current catalogs twice, at the top and in the record of the current
    // version. Both copies need the restored hash; the records of older versions stay as they are.
    restore(meta.catalogs);
    for (auto& version : meta.versions)
        if (version.version_id == meta.current_version_id) restore(version.catalogs);
}

boost::asio::awaitable<std::optional<WikiMeta>> load_wiki_meta(std::string workspace_path) {
    auto text = co_await ide_command::read_file_as_string(wiki_meta_path(workspace_path), "utf-8");
    // A failed read and an empty file both count as no meta, which leads the caller to a full
    // sync.
    if (!text || text->empty()) co_return std::nullopt;
    co_return read_wiki_meta(*text);
}

}  // namespace

WikiCatalogChanges compare_wiki_catalogs(const MetaCatalogs& stored, const std::vector<WikiCatalog>& catalogs,
                                         const std::map<std::string, std::string>& paths) {
    // Keyed by page path, so when two entries map to the same path the later one wins. The keys
    // are views into `paths` and the values point into `catalogs`; both outlive this map.
    std::map<std::string_view, const WikiCatalog*> remote;
    for (const auto& entry : catalogs) {
        if (!entry.catalog_id) continue;
        auto path = paths.find(*entry.catalog_id);
        if (path != paths.end()) remote.insert_or_assign(path->second, &entry);
    }
    WikiCatalogChanges changes;
    for (const auto& [path, entry] : remote) {
        auto old = stored.find(std::string(path));
        // A missing hash and an empty stored hash compare equal. A stored empty hash differs from
        // any real one, which is how a new page whose fetch failed comes back as changed.
        const boost::json::value* extra = entry->extra_info ? &*entry->extra_info : nullptr;
        if (old == stored.end())
            changes.added.push_back(*entry);
        else if (wiki_content_hash(extra).value_or("") != old->second.content_hash)
            changes.content_changed.push_back(*entry);
    }
    for (const auto& [path, entry] : stored)
        if (!remote.contains(path)) changes.removed.push_back(entry);
    return changes;
}

boost::asio::awaitable<std::uint64_t> sync_wiki_catalog(chat::AgentContext context, http::HTTPClient client,
                                                        std::string workspace_path, std::vector<WikiCatalog> catalogs,
                                                        std::optional<WikiStatus> status, std::int32_t version) {
    if (workspace_path.empty()) {
        CORVO_LOG_WARN("[wiki] (handler) no workspace path, the wiki is not mirrored");
        co_return 0;
    }
    // Taken before meta.json is read and kept until the coroutine returns: a second sync must
    // compare with the meta this one saves, not with the one it is replacing.
    auto hold = co_await hold_wiki_workspace(workspace_path);
    const std::optional<WikiMeta> previous = co_await load_wiki_meta(workspace_path);

    // Built from the whole catalogue, as are the paths below, even when only a few pages will be
    // fetched. Entries without an id or a path are left out of `paths` and so out of the
    // comparison.
    const WikiCatalogIndex index = index_wiki_catalogs(catalogs);
    std::map<std::string, std::string> paths;
    for (const auto& entry : catalogs) {
        if (!entry.catalog_id || entry.catalog_id->empty()) continue;
        if (auto path = wiki_file_path(workspace_path, entry, index)) paths.insert_or_assign(*entry.catalog_id, *path);
    }

    if (!previous) {
        CORVO_LOG_INFO("[wiki] (handler) no meta.json found, full sync for {} catalogs", catalogs.size());
        Fetched fetched = co_await fetch_in_batches(context, client, catalogs, version);
        std::uint64_t content_ready = 0;
        // Counted here because the items are moved into the writer below. This path counts the
        // non-empty contents received, whereas the incremental path counts hashes.
        for (const auto& item : fetched.items) content_ready += item.content && !item.content->empty();
        CORVO_LOG_INFO("[wiki] (handler) full sync fetched {} content items for {} catalogs, content_ready={}",
                       fetched.items.size(), catalogs.size(), content_ready);
        // The first list names the pages to write, the second is the whole catalogue; in a full
        // sync they are the same.
        co_await write_wiki_files(context, workspace_path, catalogs, catalogs, std::move(fetched.items));
        WikiMeta meta = build_wiki_meta(version, catalogs, paths, status, std::nullopt);
        keep_unfetched_hashes(meta, fetched.failed_ids, paths, std::nullopt);
        co_await save_wiki_meta(context, workspace_path, std::move(meta));
        co_return content_ready;
    }

    WikiCatalogChanges changes = compare_wiki_catalogs(previous->catalogs, catalogs, paths);
    std::vector<WikiCatalog>& added = changes.added;
    std::vector<WikiCatalog>& changed = changes.content_changed;
    std::vector<MetaCatalogEntry>& removed = changes.removed;

    if (changes.empty()) {
        CORVO_LOG_INFO("[wiki] (handler) no catalog changes detected (version {} -> {}), skipping sync",
                       previous->current_version_id, version);
        // With no page changed, a move from version 4 to 5 still has to reach meta.json, though no
        // page is fetched or written.
        if (version != previous->current_version_id)
            co_await save_wiki_meta(context, workspace_path, build_wiki_meta(version, catalogs, paths, status, previous));
        co_return pages_with_hash(previous->catalogs);
    }
    CORVO_LOG_INFO("[wiki] (handler) catalog diff: added={}, content_changed={}, removed={}", added.size(),
                   changed.size(), removed.size());

    // `added` refers into `changes` and is emptied by this move, so its size has to be logged
    // before.
    std::vector<WikiCatalog> to_fetch = std::move(added);
    to_fetch.insert(to_fetch.end(), changed.begin(), changed.end());
    Fetched fetched;
    if (!to_fetch.empty()) {
        fetched = co_await fetch_in_batches(context, client, to_fetch, version);
        // Only the items are moved out; `fetched.failed_ids` is still needed once the meta is
        // built.
        co_await write_wiki_files(context, workspace_path, to_fetch, catalogs, std::move(fetched.items));
    }
    if (!removed.empty()) co_await delete_wiki_files(context, workspace_path, std::move(removed));
    WikiMeta meta = build_wiki_meta(version, catalogs, paths, status, previous);
    keep_unfetched_hashes(meta, fetched.failed_ids, paths, previous);
    // Counted after the hashes were restored, which changes the number, and before the meta is
    // moved away.
    const std::uint64_t content_ready = pages_with_hash(meta.catalogs);
    co_await save_wiki_meta(context, workspace_path, std::move(meta));
    co_return content_ready;
}

// The back end is asked first and the local folder goes only after code 0, so a failed or refused
// call leaves the local pages in place.
boost::asio::awaitable<std::expected<ClearWikiResponse, std::string>> clear_wiki(chat::AgentContext context,
                                                                                http::HTTPClient client,
                                                                                std::string workspace_path) {
    ClearWikiRequest request{workspace_path, context.user_info.user_id};
    auto reply = co_await clear_wiki_endpoint(std::move(client), std::move(request));
    if (!reply) {
        const std::string error = http::display_text(reply.error());
        CORVO_LOG_WARN("[wiki] (clear_wiki) Failed to clear wiki: {}", error);
        co_return std::unexpected("Failed to clear wiki: " + error);
    }
    if (reply->code != 0) {
        CORVO_LOG_WARN("[wiki] (clear_wiki) API returned error code: {}, message: {}", reply->code, reply->message);
        co_return std::move(*reply);
    }
    if (workspace_path.empty()) {
        CORVO_LOG_WARN("[wiki] (clear_wiki) no workspace path, no local folder is deleted");
        co_return std::move(*reply);
    }
    auto hold = co_await hold_wiki_workspace(workspace_path);
    const std::string folder = wiki_root_dir(workspace_path);
    std::vector<std::string> paths{folder};
    // A failed delete is logged and not returned: the caller still gets the back end's reply, with
    // the folder possibly still on disk.
    auto deleted = co_await ide_command::delete_files_command(std::move(context), std::move(paths), false);
    if (!deleted)
        CORVO_LOG_WARN("[wiki] (clear_wiki) Failed to delete local revavedu dir {}: {}", folder,
                       deleted.error().display());
    co_return std::move(*reply);
}

}  // namespace corvo::wiki
