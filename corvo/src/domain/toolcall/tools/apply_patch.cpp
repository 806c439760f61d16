/*
 * Applies a multi-file patch section by section and reports each outcome on its own. `call` parses
 * the text into hunks, resolves each path against the workspace folders, and passes the hunk to
 * `write_section` or `delete_section`, which record a snapshot before they touch the file and roll
 * it back on failure. A failing section does not stop the ones after it; the counts at the end
 * decide between success, partial success and failure. `format_result` turns the stored entries
 * into the text summary. `apply_patch_target_files` works apart from this, listing the paths a
 * patch names without applying it.
 */
#include "domain/toolcall/tools/apply_patch.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "domain/ide_command/file_commands.hpp"
#include "domain/ide_command/file_read.hpp"
#include "domain/ide_command/typed_commands.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/apply_patch_format.hpp"
#include "domain/toolcall/tools/command_tools.hpp"
#include "domain/toolcall/tools/file_change_lock.hpp"
#include "domain/toolcall/tools/file_edit_tools.hpp"
#include "domain/user_configuration/configuration_service.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using framework::tool::FileAction;

// The result is a view into `s`, so the text behind it must outlive it. The casts are needed
// because `std::isspace` is undefined for negative values, which bytes of non-ASCII text can be.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// "." dropped, ".." removes the previous component but never climbs above `base`'s depth.
struct Normalised {
    std::string path;
    // `path` is filled in even when this is set, with the surplus ".." ignored, so a caller that
    // wants to stay under the base must test this first.
    bool escaped = false;
};
// Works on the text alone and never looks at the disk, so symbolic links are not followed. With
// base "/w/app" and rest "src/../../x", "src" is added and removed, the second ".." finds nothing
// left to remove and sets `escaped`, and the path comes out as "/w/app/x".
Normalised normalise_under(const fs::path& base, const fs::path& rest) {
    std::vector<std::string> parts;
    for (const auto& c : base)
        if (c != "/" && c != "." && !c.empty()) parts.push_back(c.string());
    // The number of components that belong to the base; ".." may remove what was added after them
    // but not these.
    const std::size_t floor = parts.size();
    bool escaped = false;
    for (const auto& c : rest) {
        const auto s = c.string();
        if (s.empty() || s == "." || s == "/") continue;
        if (s == "..") {
            if (parts.size() > floor) parts.pop_back();
            else escaped = true;
            continue;
        }
        parts.push_back(s);
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return {out.empty() ? "/" : out, escaped};
}

std::vector<std::string> folders_of(const chat::AgentContext& request) {
    std::vector<std::string> out;
    if (request.workspace_folders)
        for (const auto& f : *request.workspace_folders) out.push_back(f);
    return out;
}

// "patch" wins over "input", the same preference `call` has, so that the listed files belong to
// the text that is applied.
std::optional<std::string> patch_text(const bj::value& params) {
    const auto* o = params.if_object();
    if (!o) return std::nullopt;
    if (auto it = o->find("patch"); it != o->end() && it->value().is_string()) return std::string(it->value().as_string());
    if (auto it = o->find("input"); it != o->end() && it->value().is_string()) return std::string(it->value().as_string());
    return std::nullopt;
}

// One bad entry empties the whole set: [0, 2] skips two sections, while [0, -1] skips none.
std::set<std::uint64_t> skip_indices(const bj::value& params) {
    std::set<std::uint64_t> out;
    const auto* o = params.if_object();
    if (!o) return out;
    auto it = o->find("_skip_indices");
    if (it == o->end() || !it->value().is_array()) return out;
    for (const auto& v : it->value().as_array()) {
        // Boost.JSON keeps a parsed integer as int64 when it fits and as uint64 above that, so
        // ordinary indexes arrive through the second branch.
        if (v.is_uint64()) out.insert(v.as_uint64());
        else if (v.is_int64() && v.as_int64() >= 0) out.insert(static_cast<std::uint64_t>(v.as_int64()));
        else return {};
    }
    return out;
}

std::uint64_t line_count(std::string_view text) {
    if (text.empty()) return 0;
    auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    return lines + (text.back() == '\n' ? 0 : 1);
}

// Carries no `change`, so code that reads the entries has to look at the status or test `change`
// before using it.
FileToolcallDataChangeWithStatus failed(std::string text) {
    FileToolcallDataChangeWithStatus e;
    e.status = FileChangeStatus::Failed;
    e.error_message = std::move(text);
    return e;
}

boost::asio::awaitable<void> count_lines(chat::AgentContext request, FileToolcallDataChange& change) {
    ide_command::FileDiffParams diff;
    diff.old_content = change.old_content;
    diff.new_content = change.new_content;
    if (auto counts = co_await ide_command::file_diff_count_command(request, std::move(diff))) {
        // Clamped before the cast, since a negative count would become a huge unsigned number.
        // When the command fails, the counts stay as they were.
        change.diff_info.insert_line_count = static_cast<std::uint64_t>(std::max<std::int64_t>(counts->insert_line_count, 0));
        change.diff_info.delete_line_count = static_cast<std::uint64_t>(std::max<std::int64_t>(counts->delete_line_count, 0));
    }
}

// One Add or Update section: recorded under its own id, then written; a failed write undoes the record.
boost::asio::awaitable<FileToolcallDataChangeWithStatus> write_section(ToolcallContext context, std::string sub_id,
                                                                       FileToolcallDataChange change) {
    std::vector<FileToolcallDataChange> recorded{change};
    // The record comes before the write so that the old text is held by the time the file changes.
    // When recording fails, nothing is written.
    auto noted = co_await context.update_snapshot(sub_id, std::move(recorded));
    if (!noted) co_return failed(change.file_path + ": " + noted.error().display());
    ToolcallContext sub = context;
    auto written = co_await file_edit_environment()->collect_edit_file_linter_errors(std::move(sub), change);
    if (!written) {
        // `sub_id` belongs to this one section, so the rollback leaves the records of the patch's
        // other sections alone.
        co_await context.rollback_snapshot_v2(sub_id);
        co_return failed(change.file_path + ": " + written.error().display());
    }
    FileToolcallDataChangeWithStatus entry;
    // The entry takes the change handed back by the call, not the one passed in, so that what was
    // filled in on the way, such as linter fields, is kept.
    entry.change = std::move(*written);
    co_await count_lines(context.request_context(), *entry.change);
    entry.can_show_diff = co_await context.can_show_diff_for_path(change.file_path);
    entry.change_time = util::unix_seconds_now();
    co_return entry;
}

boost::asio::awaitable<FileToolcallDataChangeWithStatus> delete_section(ToolcallContext context, std::string sub_id,
                                                                        std::string path) {
    const chat::AgentContext& request = context.request_context();
    auto read = co_await file_edit_environment()->read_file_text(request, path);
    // A file whose text cannot be read is not deleted, because there would be no old text to
    // record.
    if (!read) co_return failed("Read file " + path + " failed: " + read.error().display());
    FileToolcallDataChange change;
    change.file_path = path;
    change.file_action = FileAction::deleted;
    change.old_content = std::move(read->content);
    // No diff command is needed here: a deletion removes each line of the old text, so "a\nb\n"
    // gives 2.
    change.diff_info.delete_line_count = line_count(change.old_content);
    // The old text is recorded before the file goes, so a revert can bring it back.
    std::vector<FileToolcallDataChange> recorded{change};
    auto noted = co_await context.update_snapshot(sub_id, std::move(recorded));
    if (!noted) co_return failed("Delete file " + path + " failed: " + noted.error().display());
    bool allow_outside = false;
    if (const auto& configuration = context.configuration_service())
        allow_outside = co_await user_configuration::is_file_op_outside_workspace_enabled(*configuration, request);
    std::vector<std::string> paths;
    paths.push_back(path);
    auto deleted = co_await ide_command::delete_files_command(request, std::move(paths), allow_outside);
    if (!deleted) {
        // The file was not deleted, so its record is withdrawn; otherwise the snapshot would hold
        // a deletion that did not take place.
        co_await context.rollback_snapshot_v2(sub_id);
        co_return failed("Delete file " + path + " failed: " + deleted.error().display());
    }
    FileToolcallDataChangeWithStatus entry;
    entry.change = std::move(change);
    entry.can_show_diff = co_await context.can_show_diff_for_path(path);
    entry.change_time = util::unix_seconds_now();
    co_return entry;
}

// Shortens a path for display. With the single folder "/w", "/w/src/a.c" becomes "src/a.c", while
// "/x/a.c" would begin with ".." and stays absolute. With several folders a relative path could be
// ambiguous, so the full one is kept.
std::string shown_path(const std::string& path, const std::vector<std::string>& folders) {
    if (folders.size() != 1) return path;
    auto rel = fs::path(path).lexically_relative(fs::path(folders.front()));
    if (rel.empty() || *rel.begin() == "..") return path;
    return rel.string();
}

}  // namespace

// Tries three rules in order: an absolute path is only tidied, a path that starts with a folder's
// name is taken inside that folder, and anything else goes under the first folder. With folders
// "/w/app" and "/w/lib", "lib/a.c" gives "/w/lib/a.c" and "src/a.c" gives "/w/app/src/a.c".
std::expected<std::string, std::string> resolve_patch_path(const std::vector<std::string>& folders,
                                                           std::string_view path) {
    const fs::path given(path);
    // Not tied to any workspace folder: "/a/../b" gives "/b". `escaped` is not looked at, since
    // ".." at the root has nowhere to climb.
    if (path.starts_with('/')) return normalise_under("/", given).path;
    const fs::path first_component = given.empty() ? fs::path() : *given.begin();
    for (const auto& folder : folders) {
        const fs::path f(folder);
        // The first folder with a matching name wins, so of two folders with the same last
        // component the later one can be reached only by an absolute path.
        if (!first_component.empty() && f.filename() == first_component) {
            fs::path rest;
            for (auto it = std::next(given.begin()); it != given.end(); ++it) rest /= *it;
            auto n = normalise_under(f, rest);
            // An escape fails at once; the remaining folders and the first-folder rule are not
            // tried.
            if (n.escaped) return std::unexpected("Path " + std::string(path) + " is outside the workspace folder " + folder);
            return n.path;
        }
    }
    if (folders.empty()) return std::unexpected("No workspace folder to resolve the relative path " + std::string(path));
    auto n = normalise_under(folders.front(), given);
    if (n.escaped)
        return std::unexpected("Path " + std::string(path) + " is outside the workspace folder " + folders.front());
    return n.path;
}

// Looks for header lines instead of calling `parse_patch`, so a patch with a format error still
// yields its paths. They come in patch order, and a file named twice is listed twice.
std::vector<std::string> apply_patch_target_files(const bj::value& params, const std::vector<std::string>& folders) {
    std::vector<std::string> out;
    const std::string text = patch_text(params).value_or("");
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        // On the last line `nl` is npos and `substr` takes all that is left. Trimming also drops a
        // "\r" and any indentation before the header is compared.
        std::string_view line = trimmed(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        for (std::string_view prefix : {"*** Add File: ", "*** Update File: ", "*** Delete File: "}) {
            if (!line.starts_with(prefix)) continue;
            std::string_view path = trimmed(line.substr(prefix.size()));
            // A path that cannot be resolved is listed as written, for the policy to judge.
            auto resolved = resolve_patch_path(folders, path);
            out.push_back(resolved ? std::move(*resolved) : std::string(path));
            break;
        }
    }
    return out;
}

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> ApplyPatchTool::call(SharedToolcallContext context,
                                                                                    std::string, bj::value params) {
    // The numbers are section positions counted from 0: [1] leaves out the second section of the
    // patch.
    const auto skipped = skip_indices(params);
    auto p = deserialize_tool_params<ApplyPatchParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    const std::string text = p->patch ? *p->patch : p->input.value_or("");
    auto hunks = parse_patch(text);
    if (!hunks) {
        auto error = ToolcallError::invalid_params("Patch format error: " + hunks.error());
        // A patch that does not parse comes back as a result with status failed, not as an error
        // of the call, unlike parameters that do not deserialize. No file has been touched by
        // then.
        co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::failed, error.display()));
    }
    const chat::AgentContext& request = context->request_context();
    const auto folders = folders_of(request);
    auto env = file_edit_environment();
    // The code-apply text search finds a changed region when no line pass matches, unless the
    // model's configuration turns it off.
    SimilarRegionFinder similar;
    auto model = context->model_handle();
    // On by default: a missing model or a missing setting both count as true, so only an explicit
    // false turns the search off.
    const bool fuzzy =
        !model || model::extra_setting(*model, &model::ModelExtraConfigPart2::enable_edit_tool_fuzzy_match).value_or(true);
    if (fuzzy && context->service && context->service->apply())
        similar = [apply = context->service->apply()](std::string_view file, std::string_view old_block,
                                                      std::string_view new_block) {
            return apply->find_similar_region(file, old_block, new_block);
        };
    FileToolcallDataChangesWithStatus data;
    // Counts the sections that did not fail, skipped ones included.
    std::size_t done = 0;
    // Sections run strictly one after another and read their file afresh, so a second section for
    // the same file works on the text the first one left.
    for (std::size_t i = 0; i < hunks->size(); ++i) {
        const PatchHunk& hunk = (*hunks)[i];
        auto resolved = resolve_patch_path(folders, patch_hunk_path(hunk));
        if (skipped.contains(i)) {
            FileToolcallDataChangeWithStatus entry;
            // `format_result` recognises a skipped entry by this exact text, so both places have
            // to change together. The status is left at its default, not set to failed.
            entry.error_message = "Skipped by user";
            FileToolcallDataChange change;
            change.file_path = resolved ? *resolved : patch_hunk_path(hunk);
            change.file_action = FileAction::unchanged;
            entry.change = std::move(change);
            data.changes.push_back(std::move(entry));
            ++done;
            continue;
        }
        if (!resolved) {
            data.changes.push_back(failed(std::move(resolved.error())));
            continue;
        }
        const std::string path = *resolved;
        // Gives each section its own snapshot id: call "t" has "t-0" for its first section and
        // "t-1" for its second.
        const std::string sub_id = context->toolcall_id() + "-" + std::to_string(i);
        // Taken before the read and held until the iteration ends, so reading the file, computing
        // the new text and writing it happen under one lock. Without that, another edit could slip
        // in between and be overwritten.
        const FileChangeLock changing = co_await FileChangeLock::hold(ide_command::local_path_of(request, path));
        FileToolcallDataChangeWithStatus entry;
        if (const auto* add = std::get_if<AddFileHunk>(&hunk)) {
            FileToolcallDataChange change;
            change.file_path = path;
            change.file_action = FileAction::added;
            auto read = co_await env->read_file_text(request, path);
            // Adding over an existing file becomes a modification that carries the old text, so
            // the snapshot and the diff see what is replaced. A failed read is taken to mean that
            // the file is new.
            if (read) {
                change.file_action = FileAction::modified;
                change.old_content = std::move(read->content);
            }
            change.new_content = add->contents;
            entry = co_await write_section(*context, sub_id, std::move(change));
        } else if (const auto* update = std::get_if<UpdateFileHunk>(&hunk)) {
            std::optional<std::string> target;
            // The target is resolved before the file is read, so a bad target fails the section
            // with nothing recorded or written.
            if (update->move_path) {
                auto moved = resolve_patch_path(folders, *update->move_path);
                if (!moved) {
                    data.changes.push_back(failed(std::move(moved.error())));
                    continue;
                }
                target = std::move(*moved);
            }
            auto read = co_await env->read_file_text(request, path);
            if (!read) {
                data.changes.push_back(failed("Read file " + path + " failed: " + read.error().display()));
                continue;
            }
            // Refused before any matching, because the patch would otherwise be applied to text
            // that does not stand for the file's real bytes.
            if (read->undecodable_encoding) {
                data.changes.push_back(failed(undecodable_change_text(path, *read->undecodable_encoding)));
                continue;
            }
            auto next = compute_new_content(path, read->content, update->chunks, similar);
            if (!next) {
                data.changes.push_back(failed(std::move(next.error())));
                continue;
            }
            FileToolcallDataChange change;
            change.file_path = path;
            change.file_action = FileAction::modified;
            // Moved only after `compute_new_content` has used the text; an earlier move would
            // leave it an empty or unspecified string to search.
            change.old_content = std::move(read->content);
            change.new_content = std::move(*next);
            change.rename_file_path = std::move(target);
            entry = co_await write_section(*context, sub_id, std::move(change));
        } else {
            entry = co_await delete_section(*context, sub_id, path);
        }
        if (entry.status == FileChangeStatus::Success) ++done;
        data.changes.push_back(std::move(entry));
    }
    ToolcallResult result = make_toolcall_result(ToolcallStatus::success);
    // With three sections, 3 done is success, 1 or 2 is partial success and 0 is failed. A skipped
    // section beside a failed one therefore gives partial success, and a patch without sections
    // stays a success since 0 is not below 0.
    if (done < data.changes.size()) result.status = done == 0 ? ToolcallStatus::failed : ToolcallStatus::partial_success;
    if (result.status == ToolcallStatus::failed) {
        std::string joined;
        // Joins the reasons only when nothing was done; after a partial success `format_result`
        // lists them from the entries instead.
        for (const auto& e : data.changes)
            if (e.error_message && !e.error_message->empty()) joined += (joined.empty() ? "" : "\n") + *e.error_message;
        if (!joined.empty()) result.error_message = std::move(joined);
    }
    // Attached for a failed result too, so the single entries stay available beside the joined
    // message.
    result.data = json::encode(data);
    co_return toolcall_result_json(result);
}

boost::asio::awaitable<std::string> ApplyPatchTool::format_result(SharedToolcallContext context, bj::value,
                                                                  ToolcallResult result) {
    // A failed result gets no text here; its reasons are in `error_message`.
    if (result.status == ToolcallStatus::failed) co_return std::string();
    const auto folders = folders_of(context->request_context());
    // Data that does not decode is not an error here: the loop is passed over and the text comes
    // out empty.
    auto data = json::from_value<FileToolcallDataChangesWithStatus>(result.data);
    std::string out;
    std::vector<std::string> failures, clean;
    if (data) {
        for (const auto& e : data->changes) {
            if (e.status == FileChangeStatus::Failed) {
                failures.push_back(e.error_message.value_or("Unknown error"));
                continue;
            }
            if (!e.change) continue;
            const auto& c = *e.change;
            // A renamed file is shown under its new path, both in the change line and in the list
            // of updated files.
            const std::string shown = shown_path(c.rename_file_path ? *c.rename_file_path : c.file_path, folders);
            // Tested before the marks, because a skipped entry is `unchanged`, has no mark, and
            // would otherwise leave no line at all.
            if (e.error_message && *e.error_message == "Skipped by user") {
                out += "S " + shown_path(c.file_path, folders) + " (skipped by user)\n";
                continue;
            }
            // A modified file with 3 lines added and 1 removed reads "M src/a.c +3 -1"; an action
            // without a mark prints no such line.
            std::string_view mark = c.file_action == FileAction::added     ? "A "
                                    : c.file_action == FileAction::deleted ? "D "
                                    : c.file_action == FileAction::modified ? "M "
                                                                            : "";
            if (!mark.empty())
                out += std::string(mark) + shown + " +" + std::to_string(c.diff_info.insert_line_count) + " -" +
                       std::to_string(c.diff_info.delete_line_count) + "\n";
            // Three cases: no value adds nothing, an empty text puts the file on the `clean` list,
            // and any other text is printed under the file's line, with a line break added if it
            // lacks one.
            if (c.linter_error) {
                if (c.linter_error->empty()) clean.push_back(shown);
                else out += *c.linter_error + (c.linter_error->ends_with('\n') ? "" : "\n");
            }
        }
    }
    if (!failures.empty()) {
        out += "\nFailures:\n";
        for (std::size_t i = 0; i < failures.size(); ++i) out += (i ? "\n" : "") + failures[i];
    }
    if (!clean.empty()) {
        // The reminder is on unless the model's setting says false. Turning it off also drops the
        // list of updated files, though their "A" and "M" lines above remain.
        bool require = true;
        if (auto model = context->model_handle())
            if (auto v = model::extra_setting(*model, &model::ModelExtraConfigPart3::v3_require_get_diagnostics_after_edit))
                require = *v;
        if (require) {
            out += "\nThe following files have been updated:\n";
            for (const auto& f : clean) out += "  - " + f + "\n";
            out += "\nWhen you're done with your current set of changes, you should call the GetDiagnostics tool to "
                   "check for any newly introduced errors.\n";
        }
    }
    co_return out;
}

}  // namespace corvo::toolcall
