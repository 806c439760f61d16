/*
 * Turns the results of successful file tools into a per-file record of the ranges they wrote. A
 * result's changes are first read in full and only then applied, so one entry that does not read
 * leaves the record as it was. An added or modified file loses the ranges held under its path and
 * gets one range over its whole new content, while a deleted file loses its entry. Adding a range
 * sorts and merges that file's list, which keeps its ranges apart and in order.
 */
#include "domain/plan/client_loop/edited_ranges.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <optional>
#include <tuple>

namespace corvo::plan {

namespace bj = boost::json;

namespace {

struct Change {
    std::string file_path;
    std::optional<std::string> rename_file_path;
    std::string file_action;
    std::string new_content;
};

// Null both when the value is no object and when the key is missing; text_of takes that null, so
// the two chain without checks between them.
const bj::value* member(const bj::value& v, std::string_view key) {
    const auto* o = v.if_object();
    return o ? o->if_contains(key) : nullptr;
}

std::optional<std::string> text_of(const bj::value* v) {
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

// The path and the action are required. A missing new_content reads as empty text, which later
// gives a range from 0,0 to 0,0.
std::optional<Change> read_change(const bj::value& v) {
    auto path = text_of(member(v, "file_path"));
    auto action = text_of(member(v, "file_action"));
    if (!path || !action) return std::nullopt;
    Change c;
    c.file_path = std::move(*path);
    c.file_action = std::move(*action);
    c.rename_file_path = text_of(member(v, "rename_file_path"));
    c.new_content = text_of(member(v, "new_content")).value_or("");
    return c;
}

}  // namespace

EditedRange whole_content_range(std::string file_path, std::string_view text) {
    EditedRange r;
    r.file_path = std::move(file_path);
    const auto last_break = text.rfind('\n');
    r.end_line = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    r.end_column = last_break == std::string_view::npos ? text.size() : text.size() - last_break - 1;
    return r;
}

void remove_edited_ranges(EditedFilesRecord& record, const std::string& file_path) { record.erase(file_path); }

void add_edited_range(EditedFilesRecord& record, EditedRange range) {
    // The key is read here, before the next line moves the range and its path away.
    auto& list = record[range.file_path];
    list.push_back(std::move(range));
    if (list.size() > 1)
        std::stable_sort(list.begin(), list.end(), [](const EditedRange& a, const EditedRange& b) {
            return std::tie(a.start_line, a.start_column, a.end_line, a.end_column) <
                   std::tie(b.start_line, b.start_column, b.end_line, b.end_column);
        });
    // After a merge the index stays, because the widened range may now reach the following one
    // too.
    for (std::size_t i = 0; i + 1 < list.size();) {
        auto& current = list[i];
        const auto& next = list[i + 1];
        // Strictly before, so ranges that only touch are merged: 0,0 to 2,5 and 2,5 to 4,0 become
        // 0,0 to 4,0.
        const bool before = std::tie(current.end_line, current.end_column) < std::tie(next.start_line, next.start_column);
        if (before) {
            ++i;
            continue;
        }
        if (std::tie(current.end_line, current.end_column) < std::tie(next.end_line, next.end_column)) {
            current.end_line = next.end_line;
            current.end_column = next.end_column;
        }
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
}

void deserialize_file_toolcall_data(EditedFilesRecord& record, std::string_view tool_name,
                                    framework::tool::ToolcallStatus status, const bj::value& result) {
    if (status != framework::tool::ToolcallStatus::success) return;
    const bool patch = tool_name == "apply_patch";
    if (!patch && tool_name != "delete_file" && tool_name != "write_to_file" && tool_name != "edit_file_update") return;
    const auto* data = member(result, "data");
    const auto* list = data ? member(*data, "changes") : nullptr;
    if (!list || !list->is_array()) return;
    std::vector<Change> changes;
    for (const auto& entry : list->get_array()) {
        const bj::value* change = &entry;
        // apply_patch wraps its change one level deeper; an entry without one is skipped and does
        // not void the result.
        if (patch) {
            change = member(entry, "change");
            if (!change || change->is_null()) continue;
        }
        auto read = read_change(*change);
        if (!read) return;  // a result that does not read changes nothing
        changes.push_back(std::move(*read));
    }
    for (auto& c : changes) {
        if (c.file_action == "added") {
            remove_edited_ranges(record, c.file_path);
            add_edited_range(record, whole_content_range(c.file_path, c.new_content));
        } else if (c.file_action == "deleted") {
            remove_edited_ranges(record, c.file_path);
        } else if (c.file_action == "modified") {
            remove_edited_ranges(record, c.file_path);
            // A renamed file's range is recorded under the new path, after the old path's entry is
            // gone.
            add_edited_range(record, whole_content_range(c.rename_file_path.value_or(c.file_path), c.new_content));
        }
    }
}

}  // namespace corvo::plan
