#include "domain/wiki/wiki_meta_file.hpp"

#include "domain/ide_command/file_commands.hpp"
#include "domain/wiki/wiki_document_meta.hpp"
#include "domain/wiki/wiki_process.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>
#include <utility>

namespace corvo::wiki {

std::string wiki_root_dir(std::string_view workspace_path) {
    return std::string(workspace_path) + "/.vemo/revavedu";
}

std::string wiki_meta_path(std::string_view workspace_path) {
    return std::string(workspace_path) + "/.vemo/revavedu/" + "meta.json";
}

std::optional<WikiMeta> read_wiki_meta(std::string_view text) {
    auto meta = json::from_text<WikiMeta>(text);
    if (!meta) return std::nullopt;
    return std::move(*meta);
}

std::string wiki_meta_text(const WikiMeta& meta) { return indented_json(json::encode(meta)); }

WikiMeta build_wiki_meta(std::int32_t version, const std::vector<WikiCatalog>& catalogs,
                         const std::map<std::string, std::string>& paths, const std::optional<WikiStatus>& status,
                         const std::optional<WikiMeta>& previous) {
    MetaCatalogs pages;
    for (const auto& entry : catalogs) {
        if (!entry.catalog_id || entry.catalog_id->empty()) continue;
        auto path = paths.find(*entry.catalog_id);
        if (path == paths.end()) continue;
        const boost::json::value* extra = entry.extra_info ? &*entry.extra_info : nullptr;
        pages.insert_or_assign(path->second, MetaCatalogEntry{.content_hash = wiki_content_hash(extra).value_or(""),
                                                              .file_path = path->second,
                                                              .chapter_number = wiki_chapter_number(extra)});
    }
    MetaStatusInfo info;
    if (status) info = {status->session_id, status->commit_id, status->generate_type};

    WikiMeta meta;
    meta.current_version_id = version;
    meta.status = info;
    meta.catalogs = pages;
    if (previous) meta.versions = previous->versions;
    auto same = std::find_if(meta.versions.begin(), meta.versions.end(),
                             [&](const MetaVersionEntry& v) { return v.version_id == version; });
    if (same != meta.versions.end()) {
        same->status = info;
        same->catalogs = std::move(pages);
    } else {
        meta.versions.push_back({version, info, std::move(pages)});
    }
    return meta;
}

boost::asio::awaitable<std::optional<IdeWriteFailure>> write_through_ide(chat::AgentContext context, std::string path,
                                                                        std::string text) {
    ide_command::WriteFileParams params;
    params.file_path = path;
    params.content = text;
    params.force_save = true;
    auto written = co_await ide_command::invoke_write_file_command(context, std::move(params));
    if (written) co_return std::nullopt;
    if (written.error().kind != ide_command::IdeCommandError::Kind::PathNotFoundError)
        co_return IdeWriteFailure{false, written.error().display()};
    auto created = co_await ide_command::invoke_create_file_command(std::move(context), std::move(path),
                                                                    std::move(text), false);
    if (created) co_return std::nullopt;
    co_return IdeWriteFailure{true, created.error().display()};
}

boost::asio::awaitable<void> save_wiki_meta(chat::AgentContext context, std::string workspace_path, WikiMeta meta) {
    if (workspace_path.empty()) co_return;
    const std::string path = wiki_meta_path(workspace_path);
    auto failed = co_await write_through_ide(std::move(context), path, wiki_meta_text(meta));
    if (!failed) co_return;
    if (failed->created)
        CORVO_LOG_WARN("[wiki] (wiki_meta) Failed to create meta file {}: {}", path, failed->text);
    else
        CORVO_LOG_WARN("[wiki] (wiki_meta) Failed to write meta file {}: {}", path, failed->text);
}

}  // namespace corvo::wiki
