/*
 * Presents one multi-file patch call as a list of single-file tool calls, each with its own
 * parameters and, once the call has finished, its own result. It does not parse the patch fully:
 * it cuts out the text from the begin marker and scans for section headers at line starts. A
 * section's position in that scan ties everything together, as both the skip list and the recorded
 * entries are looked up by it. The outcome of a section comes from the call's overall status first
 * and from a fitting entry second.
 */
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"
#include "domain/toolcall/tools/apply_patch.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include <cctype>
#include <set>

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;
using framework::tool::FileAction;
using framework::tool::FileToolcallData;
using framework::tool::FileToolcallDataChange;

// A missing or non-array list gives an empty set. One element that is not a non-negative integer
// discards the whole list: [0, 2] gives 0 and 2, while [0, -1] gives nothing.
std::set<std::uint64_t> skip_list(const bj::value& params) {
    std::set<std::uint64_t> out;
    const auto* o = params.if_object();
    const bj::value* list = o ? o->if_contains("_skip_indices") : nullptr;
    if (!list || !list->is_array()) return out;
    for (const auto& v : list->as_array()) {
        if (v.is_uint64()) out.insert(v.as_uint64());
        else if (v.is_int64() && v.as_int64() >= 0) out.insert(static_cast<std::uint64_t>(v.as_int64()));
        else return {};
    }
    return out;
}

// A renamed file fits under either its old or its new path. An added section also accepts a
// modified entry, which is how adding over an existing file shows up; the reverse does not hold.
bool fits(const FileToolcallDataChangeWithStatus& e, const std::string& path, FileAction action) {
    if (e.status != FileChangeStatus::Success || !e.change) return false;
    const auto& c = *e.change;
    const bool same_path = c.file_path == path || (c.rename_file_path && *c.rename_file_path == path);
    return same_path && (c.file_action == action || (action == FileAction::added && c.file_action == FileAction::modified));
}

}  // namespace

ToolcallResult derive_file_result(const std::string& path, FileAction action, std::size_t index, ToolcallStatus overall,
                                  const std::vector<FileToolcallDataChangeWithStatus>& entries) {
    if (overall == ToolcallStatus::failed) return make_toolcall_result(ToolcallStatus::failed, "process failed");
    // Any other status is passed on as it is, without looking at the entries.
    if (overall != ToolcallStatus::success && overall != ToolcallStatus::partial_success)
        return make_toolcall_result(overall);
    const FileToolcallDataChangeWithStatus* found = nullptr;
    // The entry at the same position goes first, so two sections with the same path and action
    // each get their own. The scan after it helps when positions do not line up.
    if (index < entries.size() && fits(entries[index], path, action)) found = &entries[index];
    for (std::size_t i = 0; !found && i < entries.size(); ++i)
        if (fits(entries[i], path, action)) found = &entries[i];
    FileToolcallData data;
    // Without a fitting entry the section counts as failed even if the call succeeded; the data
    // still names the path.
    if (!found) {
        FileToolcallDataChange only;
        only.file_path = path;
        data.changes.push_back(std::move(only));
        return make_toolcall_result(ToolcallStatus::failed, std::nullopt, json::encode(data));
    }
    data.changes.push_back(*found->change);
    data.can_show_diff = found->can_show_diff;
    data.change_time = found->change_time;
    return make_toolcall_result(ToolcallStatus::success, std::nullopt, json::encode(data));
}

std::expected<std::vector<PatchFileItem>, ToolcallError> split_apply_patch_call(const chat::AgentContext& context,
                                                                                const std::string&,
                                                                                const bj::value& params,
                                                                                const bj::value& result_json) {
    auto p = deserialize_tool_params<ApplyPatchParams>(params);
    if (!p) return std::unexpected(std::move(p.error()));
    std::optional<ToolcallStatus> overall;
    std::vector<FileToolcallDataChangeWithStatus> entries;
    // A result that does not decode or is still running leaves overall empty, and the items then
    // carry no result. If only its data fails to decode, entries stays empty and a successful call
    // gives failed sections.
    if (auto result = json::from_value<ToolcallResult>(result_json); result && result->status != ToolcallStatus::running) {
        overall = result->status;
        if (auto data = json::from_value<FileToolcallDataChangesWithStatus>(result->data)) entries = std::move(data->changes);
    }
    // A patch parameter that is present wins over input, even when it is empty.
    const std::string text = p->patch ? *p->patch : p->input.value_or("");
    constexpr std::string_view marker = "*** Begin Patch";
    const auto begin = text.find(marker);
    if (begin == std::string::npos) return std::unexpected(ToolcallError::invalid_params("Patch does not contain begin marker"));
    // Text before the first begin marker is ignored, and a second marker ends the body. No end
    // marker is required, so an incomplete patch still gives its items.
    const auto next = text.find(marker, begin + marker.size());
    std::string_view body = util::trimmed_ascii_space(std::string_view(text).substr(begin, next == std::string::npos ? std::string::npos : next - begin));
    const auto skipped = skip_list(params);
    std::vector<std::string> folders;
    if (context.workspace_folders)
        for (const auto& f : *context.workspace_folders) folders.push_back(f);

    std::vector<PatchFileItem> items;
    while (!body.empty()) {
        auto nl = body.find('\n');
        std::string_view line = body.substr(0, nl);
        body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
        struct Kind {
            std::string_view prefix;
            ToolName tool;
            FileAction action;
        };
        static constexpr Kind kinds[] = {{"*** Add File: ", ToolName::write_to_file, FileAction::added},
                                         {"*** Update File: ", ToolName::edit_file_update, FileAction::modified},
                                         {"*** Delete File: ", ToolName::delete_file, FileAction::deleted}};
        // The prefix must open the line, so added content such as "+*** Add File: x" is not taken
        // for a header.
        for (const auto& k : kinds) {
            if (!line.starts_with(k.prefix)) continue;
            std::string_view given = line.substr(k.prefix.size());
            auto resolved = resolve_patch_path(folders, given);
            // A path that cannot be resolved is kept as written, so the section stays in the list
            // and later indices do not shift.
            std::string path = resolved ? std::move(*resolved) : std::string(given);
            PatchFileItem item;
            item.index = items.size();
            item.tool = k.tool;
            std::optional<ToolcallResult> own;
            if (overall) {
                // The skip list is consulted before the entries, so a skipped section is reported
                // as skipped whatever the overall status.
                own = skipped.contains(item.index) ? make_toolcall_result(ToolcallStatus::skipped)
                                                   : derive_file_result(path, k.action, item.index, *overall, entries);
            }
            if (k.tool == ToolName::write_to_file) {
                // Becomes true when the section's result records a modification, meaning the add
                // replaced an existing file. It stays false without a result or when the result's
                // data does not decode.
                bool rewrite = false;
                if (own)
                    if (auto data = json::from_value<FileToolcallData>(own->data))
                        for (const auto& c : data->changes) rewrite = rewrite || c.file_action == FileAction::modified;
                item.params = bj::object{{"file_path", path}, {"content", ""}, {"rewrite", rewrite}, {"need_continue_write", false}};
            } else if (k.tool == ToolName::edit_file_update) {
                EditFileUpdateParams edit;
                edit.file_path = path;
                item.params = json::encode(edit);
            } else {
                DeleteFileParams del;
                del.file_paths = {path};
                item.params = json::encode(del);
            }
            if (own) item.result = toolcall_result_json(*own);
            items.push_back(std::move(item));
            break;
        }
    }
    return items;
}

}  // namespace corvo::toolcall
