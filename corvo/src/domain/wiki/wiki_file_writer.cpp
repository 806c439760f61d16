#include "domain/wiki/wiki_file_writer.hpp"

#include "domain/ide_command/file_commands.hpp"
#include "domain/ide_command/typed_commands.hpp"
#include "domain/wiki/wiki_meta_file.hpp"

#include "corvo/base/log.hpp"

#include <filesystem>
#include <set>
#include <utility>

namespace corvo::wiki {

namespace {

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The four characters as a hexadecimal number (a leading "+" accepted).
std::optional<std::uint32_t> hex4(std::string_view digits) {
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return value;
}

// The byte length of the UTF-8 character that starts at `at`.
std::size_t char_length(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    return std::min(n, text.size() - at);
}

}  // namespace

std::string decode_unicode_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        // "\u" and four more characters; all of them ASCII when the escape reads.
        if (text[at] == '\\' && text.size() - at >= 6 && text[at + 1] == 'u') {
            if (auto cp = hex4(text.substr(at + 2, 4)); cp && (*cp < 0xD800 || *cp > 0xDFFF)) {
                append_utf8(out, *cp);
                at += 6;
                continue;
            }
        }
        const std::size_t n = char_length(text, at);
        out.append(text.substr(at, n));
        at += n;
    }
    return out;
}

std::string sanitize_wiki_name(std::string_view name) {
    std::string out = decode_unicode_escapes(name);
    for (char& c : out)
        if (c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' || c == '|')
            c = '_';
    if (out == "." || out == "..") out = "_";
    return out;
}

WikiCatalogIndex index_wiki_catalogs(const std::vector<WikiCatalog>& catalogs) {
    WikiCatalogIndex index;
    for (const auto& entry : catalogs)
        if (entry.catalog_id) index.insert_or_assign(*entry.catalog_id, &entry);
    return index;
}

std::optional<std::string> wiki_file_path(std::string_view workspace_path, const WikiCatalog& entry,
                                          const WikiCatalogIndex& index) {
    if (!entry.catalog_id || entry.catalog_id->empty()) return std::nullopt;
    std::string file = sanitize_wiki_name(entry.name && !entry.name->empty() ? *entry.name : *entry.catalog_id);
    if (!file.ends_with(".md")) file += ".md";

    std::vector<std::string> folders;
    const WikiCatalog* current = &entry;
    for (int step = 0; step < 10; ++step) {
        if (!current->parent_id || current->parent_id->empty()) break;
        auto parent = index.find(*current->parent_id);
        if (parent == index.end()) break;
        const WikiCatalog& p = *parent->second;
        std::string folder;
        if (p.name && !p.name->empty())
            folder = *p.name;
        else if (p.item && p.item->title && !p.item->title->empty())
            folder = *p.item->title;
        else
            break;
        folders.push_back(sanitize_wiki_name(folder));
        current = &p;
    }
    std::string path = wiki_root_dir(workspace_path) + "/";
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) path += *it + "/";
    return path + file;
}

namespace {

// The wiki folder with "." and ".." resolved, without a trailing slash.
std::string normal_wiki_root(std::string_view workspace_path) {
    std::string root = std::filesystem::path(wiki_root_dir(workspace_path)).lexically_normal().string();
    while (root.size() > 1 && root.ends_with('/')) root.pop_back();
    return root;
}

}  // namespace

std::optional<std::string> path_inside_wiki(std::string_view workspace_path, std::string_view path) {
    namespace fs = std::filesystem;
    if (workspace_path.empty()) return std::nullopt;
    const std::string root = normal_wiki_root(workspace_path);
    const std::string resolved = fs::path(std::string(path)).lexically_normal().string();
    if (!fs::path(resolved).is_absolute() || resolved.size() <= root.size() + 1 || !resolved.starts_with(root + "/"))
        return std::nullopt;
    return resolved;
}

boost::asio::awaitable<void> write_wiki_files(chat::AgentContext context, std::string workspace_path,
                                              std::vector<WikiCatalog> to_write, std::vector<WikiCatalog> catalogs,
                                              std::vector<WikiContentItem> items) {
    if (workspace_path.empty()) co_return;
    std::map<std::string, const WikiContentItem*> by_id;
    for (const auto& item : items)
        if (item.catalog_id) by_id.insert_or_assign(*item.catalog_id, &item);
    const WikiCatalogIndex index = index_wiki_catalogs(catalogs);

    for (const auto& entry : to_write) {
        if (!entry.catalog_id || entry.catalog_id->empty()) continue;
        auto found = by_id.find(*entry.catalog_id);
        if (found == by_id.end() || !found->second->content || found->second->content->empty()) continue;
        auto path = wiki_file_path(workspace_path, entry, index);
        if (!path) continue;
        const WikiContentItem& item = *found->second;
        std::string text = item.title && !item.title->empty()
                               ? "# " + decode_unicode_escapes(*item.title) + "\n\n" + *item.content
                               : *item.content;
        auto failed = co_await write_through_ide(context, *path, std::move(text));
        if (!failed) continue;
        if (failed->created)
            CORVO_LOG_WARN("[wiki] (wiki_file_writer) Failed to create file {}: {}", *path, failed->text);
        else
            CORVO_LOG_WARN("[wiki] (wiki_file_writer) Failed to write file {}: {}", *path, failed->text);
    }
}

boost::asio::awaitable<void> delete_wiki_files(chat::AgentContext context, std::string workspace_path,
                                               std::vector<MetaCatalogEntry> removed) {
    if (removed.empty() || workspace_path.empty()) co_return;
    std::vector<std::string> paths;
    for (const auto& entry : removed) {
        if (entry.file_path.empty()) continue;
        auto inside = path_inside_wiki(workspace_path, entry.file_path);
        if (!inside) {
            CORVO_LOG_WARN("[wiki] (wiki_file_writer) Skipping a page outside the wiki folder: {}", entry.file_path);
            continue;
        }
        paths.push_back(std::move(*inside));
    }
    if (paths.empty()) co_return;

    auto deleted = co_await ide_command::delete_files_command(context, paths, false);
    if (!deleted) CORVO_LOG_WARN("[wiki] (wiki_file_writer) Failed to delete files: {}", deleted.error().display());

    const std::string wiki_folder = normal_wiki_root(workspace_path);
    std::vector<std::string> folders;
    std::set<std::string> seen;
    for (const auto& path : paths) {
        const auto slash = path.rfind('/');
        if (slash == std::string::npos) continue;
        std::string folder = path.substr(0, slash);
        if (folder != wiki_folder && seen.insert(folder).second) folders.push_back(std::move(folder));
    }
    for (const auto& folder : folders) {
        auto listed = co_await ide_command::invoke_list_folder_command(context, folder, 1, 1, false, std::nullopt);
        if (!listed || listed->code != 0 || !listed->data.empty()) continue;
        std::vector<std::string> one{folder};
        (void)co_await ide_command::delete_files_command(context, std::move(one), false);
    }
}

}  // namespace corvo::wiki
