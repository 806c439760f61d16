/*
 * Turns agents' tool descriptions into folders of JSON files and remembers the integrated groups
 * that arrive by event, so a later event can name them without sending them again. Two paths lead
 * to the disk: a full write for a main agent and its sub-agents, and an event that rewrites one
 * agent. Both work out the base folder from the workspace folders, then the agent folder, empty
 * that folder and write the groups into it, in this order. File errors end in a log line instead
 * of an exception or error code for the caller. The remembered groups are guarded by a mutex held
 * for short map work, while a separate asynchronous lock spans a whole event, file work included.
 */
#include "domain/plan/simple_service_v2/tool_cache/tool_cache.hpp"

#include "domain/plan/simple_service_v2/mcp_tool_map.hpp"
#include "domain/records/model/model_catalogue_records.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "infrastructure/llm_client/sigv4.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/utf8.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <fstream>
#include <locale.h>
#include <set>
#include <wctype.h>

namespace corvo::plan {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// One code point of UTF-8 text at `i`, and its length; a bad byte is one character of its own
// (reported as U+FFFD, which no class counts as a letter or digit), so cache names keep one "_" per
// bad byte.
std::pair<char32_t, std::size_t> next_code_point(std::string_view s, std::size_t i) {
    const auto step = base::utf8::step(s, i, base::utf8::Bad::byte);
    return {step.code_point, step.length};
}

// The locale is made once, on first use, and kept for the life of the process. Naming it
// explicitly keeps folder names independent of the locale the process runs in. If the system can't
// supply it, the handle is null.
locale_t unicode_ctype() {
    static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

bool is_unicode_alnum(char32_t c) {
    // ASCII is answered without the locale, so plain names come out the same even when the locale
    // is missing.
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == 0xFFFD) return false;
    auto loc = unicode_ctype();
    // With a null locale every character above ASCII counts as no letter, so it becomes "_" in a
    // cache name.
    return loc && ::iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

// The last normal component of a path: trailing separators and "." steps are skipped; a root, an
// empty path or a final ".." has none.
std::optional<std::string_view> last_component(std::string_view path) {
    // Each round strips trailing separators and then looks at the last piece; a "." is dropped and
    // the rest is tried again. For "/a/b/./" the rounds see "." and then "b", which is returned.
    // The result is a view into the caller's text and must not outlive it.
    while (!path.empty()) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        const auto cut = path.rfind('/');
        std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
        if (last == ".") {
            path = cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
            continue;
        }
        // After the stripping, an empty last piece means that nothing but separators was left, as
        // for "/".
        if (last.empty() || last == "..") return std::nullopt;
        return last;
    }
    return std::nullopt;
}

// Eight hex digits are the first four bytes of the digest, enough to tell apart workspace sets
// whose readable parts are equal.
std::string sha256_prefix_hex(std::string_view bytes) { return llm_client::sha256_hex(bytes).substr(0, 8); }

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

// An optional that holds an empty string stays an empty string in the JSON; only a missing one
// becomes null. The overload for plain strings below differs: there, empty itself means null.
bj::value text_or_null(const std::optional<std::string>& text) {
    return text ? bj::value(*text) : bj::value(nullptr);
}

bj::value text_or_null(const std::string& text) { return text.empty() ? bj::value(nullptr) : bj::value(text); }

// The metadata is written before the "tools" folder is made, so a group without tools still has
// its metadata file and an empty folder. A folder that can't be made ends this group alone; the
// caller goes on with the next. Two tools with the same file stem share one file, and the later
// one wins.
void write_group(const fs::path& agent_folder, const std::string& server_name, bj::object metadata,
                 const std::vector<std::pair<std::string, bj::object>>& tools) {
    // Sanitising turns separators and dots into "_", so a server name such as "a/b.c" gives the
    // single folder "a_b_c" and no nested path.
    const fs::path group_folder = agent_folder / sanitize_cache_name(server_name);
    if (!ensure_cache_dir(group_folder)) return;
    write_json_file(group_folder / "SERVER_METADATA.json", metadata);
    const fs::path tools_folder = group_folder / "tools";
    if (!ensure_cache_dir(tools_folder)) return;
    for (const auto& [file_stem, body] : tools) write_json_file(tools_folder / (file_stem + ".json"), body);
}

// A group's tool schema travels to the agent server as JSON text; its file holds the JSON itself.
bj::value schema_value(const bj::value& schema) {
    if (!schema.is_string()) return schema;
    // Parsing with an error code instead of an exception lets text that isn't valid JSON, the
    // empty string included, go into the file as a plain string.
    boost::system::error_code ec;
    auto parsed = bj::parse(schema.get_string(), ec);
    return ec ? schema : parsed;
}

bj::object tool_file(std::string name, bj::value description, bj::value arguments) {
    bj::object o;
    o["name"] = std::move(name);
    o["description"] = std::move(description);
    o["arguments"] = std::move(arguments);
    return o;
}

// Accepts a group name with or without the prefix, so "web" and "integrated_web" lead to the same
// memory entry.
std::string group_key_of(std::string_view group_name) {
    if (group_name.starts_with(integrated_group_prefix)) return std::string(group_name);
    return std::string(integrated_group_prefix) + std::string(group_name);
}

// The explicit length of 3 is needed: built from the literal alone, the view would end before the
// NUL, and the NUL would not be searched for.
bool plain_id(std::string_view id) { return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos; }

// Writes one agent's folder; the names of the groups written, MCP first.
std::vector<std::string> write_agent_folder(const fs::path& agent_folder, const AgentToolGroups& agent) {
    // Emptying comes first, so groups and tools that the agent no longer has don't linger beside
    // the new files.
    clean_agent_dir(agent_folder);
    std::vector<std::string> names;
    if (agent.mcp_groups) {
        // The names come from the same input as the files, not from a look at the disk. They are
        // the server names before sanitising, so they can differ from the folder names.
        names = mcp_group_names(*agent.mcp_groups);
        write_tool_group_files(agent_folder, *agent.mcp_groups);
    }
    auto integrated = integrated_group_names(agent.records);
    names.insert(names.end(), integrated.begin(), integrated.end());
    write_integrated_tool_groups(agent_folder, agent.records);
    return names;
}

}  // namespace

// Works by code point, not by byte, so a character of several bytes is either kept whole or
// replaced by one "_". For example, "a.b c-1" becomes "a_b_c-1". Different names can give the same
// result: "a.b" and "a b" both become "a_b".
std::string sanitize_cache_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto [c, len] = next_code_point(text, i);
        if (c == '-' || is_unicode_alnum(c))
            out.append(text.substr(i, len));
        else
            out += '_';
        i += len;
    }
    return out;
}

// Sanitising puts exactly one character in place of each one it reads, so the cut falls after the
// id's own 16th character and never inside a multi-byte one.
std::string agent_cache_dir_name(std::string_view agent_id) {
    return std::string(base::utf8::first_chars(sanitize_cache_name(agent_id), 16));
}

std::string workspace_cache_dir_name(const std::vector<std::string>& workspace_folders) {
    if (workspace_folders.empty()) return "empty";
    std::vector<std::string> sorted = workspace_folders;
    // Sorting a copy makes the name depend on the set of folders and not on the order in which
    // they are listed.
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> names;
    for (const auto& path : sorted) {
        // A folder without a usable last component, such as "/", or with one that isn't valid
        // UTF-8 adds nothing to the readable part. Its path still counts in the hash below.
        auto last = last_component(path);
        if (last && base::utf8::is_valid(*last)) names.push_back(sanitize_cache_name(*last));
    }
    std::string middle;
    // A single usable name gets up to 24 characters; otherwise the first two in sorted order get
    // up to 10 each. The folders "/b/app" and "/a/lib" therefore give "lib_app", and a third
    // folder would show only through the hash.
    if (names.size() == 1) {
        middle = base::utf8::first_chars(names.front(), 24);
    } else {
        for (std::size_t i = 0; i < names.size() && i < 2; ++i) {
            if (i > 0) middle += '_';
            middle += base::utf8::first_chars(names[i], 10);
        }
    }
    // The hash takes the full paths as given, so "/a/b" and "/a/b/" share the readable part but
    // get different folders.
    std::string joined;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) joined += '|';
        joined += sorted[i];
    }
    // The letter follows the number of folders passed in, not the number of usable names, so two
    // folders of which one is "/" still give "m". With no usable name the middle is empty and two
    // underscores stand side by side.
    std::string name = workspace_folders.size() == 1 ? "s" : "m";
    name.append("_").append(middle).append("_").append(sha256_prefix_hex(joined));
    return name;
}

std::optional<fs::path> get_tool_cache_base_dir(const std::vector<std::string>& workspace_folders) {
    auto data_dir = base::kesto_user_data_dir();
    if (!data_dir) return std::nullopt;
    return fs::path(*data_dir) / "mcps" / workspace_cache_dir_name(workspace_folders);
}

std::optional<fs::path> agent_cache_dir(const fs::path& base, std::string_view agent_id, std::string_view log_tag) {
    if (agent_id.empty()) {
        // The folder would be the base itself, and its cleaning would empty every agent's folder.
        CORVO_LOG_WARN("[{}] Refusing an empty agent id", log_tag);
        return std::nullopt;
    }
    // The check looks at the raw id, before sanitising. Otherwise "a/b" would quietly become "a_b"
    // and share a folder with the agent of that name.
    if (!plain_id(agent_id)) {
        std::string shown;
        // Quoting the id as JSON escapes a NUL or other control character, so the log line stays
        // readable.
        json::append_quoted(shown, agent_id);
        CORVO_LOG_WARN("[{}] Refusing an agent id with a path separator or NUL: {}", log_tag, shown);
        return std::nullopt;
    }
    return base / agent_cache_dir_name(agent_id);
}

void clean_agent_dir(const fs::path& folder) {
    std::error_code ec;
    // A missing folder is the normal case for an agent's first write, so it is left without a
    // warning.
    if (!fs::exists(folder, ec)) return;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        CORVO_LOG_WARN("[clean_agent_dir] Failed to read directory {}: {}", quoted(folder), ec.message());
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        std::error_code kind_ec;
        // This test follows links, so a link to a folder also lands in this branch and is told
        // apart below. An entry whose kind can't be read is treated as a file.
        if (fs::is_directory(path, kind_ec)) {
            std::error_code rm;
            // A link to a folder is removed as the link; what it points to stays.
            if (fs::is_symlink(fs::symlink_status(path, rm)))
                fs::remove(path, rm);
            else
                fs::remove_all(path, rm);
            if (rm) CORVO_LOG_WARN("[clean_agent_dir] Failed to remove directory {}: {}", quoted(path), rm.message());
        } else {
            std::error_code rm;
            fs::remove(path, rm);
            if (rm) CORVO_LOG_WARN("[clean_agent_dir] Failed to remove file {}: {}", quoted(path), rm.message());
        }
    }
}

bool ensure_cache_dir(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The error code is tested and not the return value, because create_directories also returns
    // false when the folder already exists.
    if (ec) {
        CORVO_LOG_WARN("[write_tools_to_cache_dir] Failed to create directory {}: {}", quoted(folder), ec.message());
        return false;
    }
    return true;
}

void write_json_file(const fs::path& file, const bj::value& value) {
    const std::string text = model::pretty_json_text(value);
    // Binary mode keeps the bytes as produced, without newline translation on platforms that do
    // it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing by hand flushes the buffer while the stream state can still be tested; left to the
    // destructor, a failed flush would go unnoticed.
    if (out) out.close();
    if (!out) {
        std::error_code ec(errno, std::generic_category());
        CORVO_LOG_WARN("[write_tools_to_cache_dir] Failed to write file {}: {}", quoted(file), ec.message());
    }
}

void write_tool_group_files(const fs::path& agent_folder, const std::vector<toolcall::AgentExtension>& extensions) {
    for (const auto& extension : extensions) {
        // The name is derived from the label just as in mcp_group_names, and the two must stay in
        // step so that reported names match the metadata.
        const std::string server_name = toolcall::mcp_server_tool_prefix(extension.label);
        bj::object metadata;
        metadata["server_name"] = server_name;
        // An extension without a manifest still gets a "description" key, with null as its value.
        metadata["description"] = extension.manifest ? text_or_null(extension.manifest->description) : bj::value();
        std::vector<std::pair<std::string, bj::object>> tools;
        for (const auto& tool : extension.tools) {
            // The part of the tool name serves both as the file stem and as the "name" inside the
            // file, so the two agree.
            std::string part = mcp_tool_part(tool.name);
            tools.emplace_back(part, tool_file(part, text_or_null(tool.description), tool.input_schema));
        }
        write_group(agent_folder, server_name, std::move(metadata), tools);
    }
}

void write_tool_group_files(const fs::path& agent_folder, const std::vector<adapter::McpInfo>& groups) {
    for (const auto& group : groups) {
        bj::object metadata;
        metadata["server_name"] = group.server_name;
        metadata["description"] = text_or_null(group.description);
        std::vector<std::pair<std::string, bj::object>> tools;
        for (const auto& tool : group.tools) {
            std::string part = mcp_tool_part(tool.name);
            bj::value schema = schema_value(bj::value(tool.input_schema));
            tools.emplace_back(part, tool_file(part, text_or_null(tool.description), std::move(schema)));
        }
        write_group(agent_folder, group.server_name, std::move(metadata), tools);
    }
}

void write_integrated_tool_groups(const fs::path& agent_folder, const std::vector<IntegratedToolRecord>& records) {
    if (records.empty()) return;
    // The map holds pointers into `records` to avoid copying the JSON arguments. They stay valid
    // because the vector is not changed during this call. Tools keep their input order within a
    // group.
    std::map<std::string, std::vector<const IntegratedToolRecord*>> groups;
    for (const auto& record : records) groups[record.group].push_back(&record);
    for (const auto& [group, members] : groups) {
        const std::string server_name = std::string(integrated_group_prefix) + group;
        bj::object metadata;
        metadata["server_name"] = server_name;
        std::vector<std::pair<std::string, bj::object>> tools;
        // Only the file name is sanitised; the "name" inside the file stays as the tool is really
        // called. A tool "a.b" is thus stored in "a_b.json" with the name "a.b".
        for (const auto* record : members)
            tools.emplace_back(sanitize_cache_name(record->name),
                               tool_file(record->name, bj::value(record->description), record->arguments));
        write_group(agent_folder, server_name, std::move(metadata), tools);
    }
}

// Keeps the order of the extensions and any repeated names, unlike the integrated names, which go
// through a set.
std::vector<std::string> mcp_group_names(const std::vector<toolcall::AgentExtension>& extensions) {
    std::vector<std::string> names;
    for (const auto& extension : extensions) names.push_back(toolcall::mcp_server_tool_prefix(extension.label));
    return names;
}

std::vector<std::string> mcp_group_names(const std::vector<adapter::McpInfo>& groups) {
    std::vector<std::string> names;
    for (const auto& group : groups) names.push_back(group.server_name);
    return names;
}

std::vector<std::string> integrated_group_names(const std::vector<IntegratedToolRecord>& records) {
    std::set<std::string> names;
    for (const auto& record : records) names.insert(std::string(integrated_group_prefix) + record.group);
    return {names.begin(), names.end()};
}

ToolCacheWriteResult write_tools_to_cache_dir(const std::optional<std::vector<std::string>>& workspace_folders,
                                              const AgentToolGroups& main_agent,
                                              const std::vector<AgentToolGroups>& sub_agents) {
    ToolCacheWriteResult result;
    // A missing list and an empty one are logged apart but end alike: an empty result and no
    // change on disk.
    if (!workspace_folders) {
        CORVO_LOG_INFO("[write_tools_to_cache_dir] No workspace folders available");
        return result;
    }
    if (workspace_folders->empty()) {
        CORVO_LOG_INFO("[write_tools_to_cache_dir] Workspace folders is empty");
        return result;
    }
    auto base = get_tool_cache_base_dir(*workspace_folders);
    if (!base) {
        CORVO_LOG_INFO("[write_tools_to_cache_dir] Failed to get home directory");
        return result;
    }
    // Without the base folder no agent can be written, so the whole call stops here. Later
    // failures affect only one agent, group or file.
    if (!ensure_cache_dir(*base)) return result;

    if (auto folder = agent_cache_dir(*base, main_agent.agent_id, "write_tools_to_cache_dir")) {
        auto names = write_agent_folder(*folder, main_agent);
        // An agent without groups has still had its old folder emptied; it is only left out of the
        // result.
        if (!names.empty()) result.main = agent::McpFolderInfo{folder->string(), std::move(names)};
    }
    for (const auto& sub : sub_agents) {
        auto folder = agent_cache_dir(*base, sub.agent_id, "write_tools_to_cache_dir");
        if (!folder) continue;
        auto names = write_agent_folder(*folder, sub);
        // The key is the full agent id, not the shortened folder name, so callers can look up an
        // agent by the id they passed in.
        if (!names.empty()) result.sub_agents[sub.agent_id] = agent::McpFolderInfo{folder->string(), std::move(names)};
    }
    CORVO_LOG_INFO("[write_tools_to_cache_dir] Tools written to {}", quoted(*base));
    return result;
}

// For a model that isn't a preset, "a//b//c" gives "c", and a name without "//" is used whole. A
// preset named "a//b" keeps all of it.
std::string tool_cache_memory_key(const model::CustomModel& model) {
    if (model.is_preset) return model.config_name;
    const auto cut = model.config_name.rfind("//");
    return cut == std::string::npos ? model.config_name : model.config_name.substr(cut + 2);
}

// Runs in three steps: collect the records under the shared lock, write the files with no mutex
// held, then replace the remembered groups under the exclusive lock. A missing base folder or a
// refused agent id returns before any of this, leaving both disk and memory as they were.
void ToolCacheMemory::handle_tool_cache_data_event_now(const std::vector<std::string>& workspace_folders,
                                                       std::string_view agent_id, std::string_view memory_key,
                                                       const adapter::ToolCacheDataEvent& event) {
    auto base = get_tool_cache_base_dir(workspace_folders);
    if (!base) {
        CORVO_LOG_WARN("[handle_tool_cache_data_event] Failed to get base dir");
        return;
    }
    auto agent_folder = agent_cache_dir(*base, agent_id, "handle_tool_cache_data_event");
    if (!agent_folder) return;
    clean_agent_dir(*agent_folder);

    std::vector<IntegratedToolRecord> collected;
    {
        // The inner block ends this shared lock before the exclusive one is taken below. A
        // std::shared_mutex can't be upgraded, so asking for exclusive access while still holding
        // the shared side would block the thread on itself.
        std::shared_lock read(m_);
        const auto entry = by_key_.find(std::string(memory_key));
        for (const auto& group : event.groups) {
            const std::string key = group_key_of(group.group_name);
            // The flag decides before the tools are looked at: with use_cache set, any tools sent
            // in the same group are ignored.
            if (group.use_cache) {
                if (entry != by_key_.end()) {
                    if (auto found = entry->second.find(key); found != entry->second.end()) {
                        CORVO_LOG_INFO("[handle_tool_cache_data_event] Cache hit for group '{}', writing {} tools from memory",
                                       group.group_name, found->second.size());
                        // The records are copied out, so they remain usable after the lock is
                        // released and the old memory entry is cleared.
                        collected.insert(collected.end(), found->second.begin(), found->second.end());
                        continue;
                    }
                }
                CORVO_LOG_WARN("[handle_tool_cache_data_event] use_cache=true but group '{}' not found in memory cache, skipping",
                               group.group_name);
                continue;
            }
            // A missing tool list skips the group with a warning, whereas a list that is present
            // but empty passes and simply adds no records.
            if (!group.tools) {
                CORVO_LOG_WARN("[handle_tool_cache_data_event] use_cache=false but tools is None for group '{}'",
                               group.group_name);
                continue;
            }
            // Records hold the group without its prefix, because the writer and the memory update
            // each add it back. "integrated_web" is stored as "web" and comes out as
            // "integrated_web", not with the prefix twice.
            const std::string bare = key.substr(integrated_group_prefix.size());
            for (const auto& item : *group.tools)
                collected.push_back(IntegratedToolRecord{item.name, item.description, bare, item.params});
            CORVO_LOG_INFO("[handle_tool_cache_data_event] Wrote {} tools for group '{}' to {}", group.tools->size(),
                           group.group_name, quoted(*agent_folder));
        }
    }
    write_integrated_tool_groups(*agent_folder, collected);

    std::unique_lock write(m_);
    // The subscript creates the entry if needed, so an event that yields no records still leaves
    // its key behind with no groups.
    auto& groups = by_key_[std::string(memory_key)];
    // The new records replace everything under this key. If "web" and "files" were remembered and
    // the event yields only "web", a later request for "files" from memory finds nothing.
    groups.clear();
    for (const auto& record : collected)
        groups[std::string(integrated_group_prefix) + record.group].push_back(record);
}

boost::asio::awaitable<void> ToolCacheMemory::handle_tool_cache_data_event(std::vector<std::string> workspace_folders,
                                                                           std::string agent_id, std::string memory_key,
                                                                           adapter::ToolCacheDataEvent event) {
    auto self = shared_from_this();
    // Held until the coroutine ends, so those waiting for the write go on only after both the
    // files and the memory are up to date.
    auto hold = co_await writing_.write();
    // Capturing by reference works because the parameters were taken by value and live in the
    // coroutine frame, which stays in place while the blocking work is awaited.
    auto work = [&] {
        handle_tool_cache_data_event_now(workspace_folders, agent_id, memory_key, event);
        return true;
    };
    co_await base::run_blocking(std::move(work));
}

// Builds a copy under the shared lock, so the caller can use it while events change the memory.
// Keys without groups appear with an empty list.
std::map<std::string, std::vector<std::string>> ToolCacheMemory::snapshot_cached_tool_groups() const {
    std::shared_lock read(m_);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [key, groups] : by_key_) {
        auto& names = out[key];
        for (const auto& [group, records] : groups) names.push_back(group);
    }
    return out;
}

boost::asio::awaitable<void> ToolCacheMemory::wait_for_tool_cache_write() {
    auto self = shared_from_this();
    auto hold = co_await writing_.read();
    // The read side is given back at once, since it serves only as a barrier. Returning does not
    // stop a new event from starting a write straight afterwards.
    hold.release();
}

// Only the memory is emptied; files on disk stay. Until groups are sent again, events that ask for
// them from memory have them skipped with a warning.
void ToolCacheMemory::clear() {
    std::unique_lock write(m_);
    by_key_.clear();
}

}  // namespace corvo::plan
