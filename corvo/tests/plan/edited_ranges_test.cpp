// The ranges the file tools wrote: whole-content ranges of written files, renames, deletes, patch
// results, and the merge of ranges that overlap or touch.

#include "domain/plan/client_loop/edited_ranges.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <tuple>

namespace corvo::plan {
namespace {

namespace bj = boost::json;
using framework::tool::ToolcallStatus;

using Span = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;

std::vector<Span> spans(const EditedFilesRecord& record, const std::string& path) {
    std::vector<Span> out;
    auto found = record.find(path);
    if (found == record.end()) return out;
    for (const auto& r : found->second) out.emplace_back(r.start_line, r.start_column, r.end_line, r.end_column);
    return out;
}

bj::value change(std::string path, std::string action, std::string content, std::optional<std::string> rename = {}) {
    bj::object c{{"file_path", path}, {"file_action", action}, {"new_content", content}};
    if (rename) c["rename_file_path"] = *rename;
    return c;
}

bj::value file_result(std::vector<bj::value> changes) {
    bj::array list(changes.begin(), changes.end());
    return bj::object{{"status", "success"}, {"data", bj::object{{"changes", list}}}};
}

TEST(EditedRanges, AWrittenTextCoversItsWholeContent) {
    struct Case {
        std::string text;
        Span span;
    };
    const Case cases[] = {
        {"a\nb\n", {0, 0, 2, 0}},
        {"abc", {0, 0, 0, 3}},
        {"", {0, 0, 0, 0}},
        {"x\n\u00e9\u00e9", {0, 0, 1, 4}},  // columns count bytes
    };
    for (const auto& c : cases) {
        EditedFilesRecord record;
        deserialize_file_toolcall_data(record, "write_to_file", ToolcallStatus::success,
                                       file_result({change("f", "added", c.text)}));
        EXPECT_EQ(spans(record, "f"), std::vector<Span>{c.span}) << c.text;
    }
}

TEST(EditedRanges, ChangesReplaceMoveOrRemoveTheirFilesRanges) {
    EditedFilesRecord record;
    add_edited_range(record, EditedRange{"new", 5, 0, 9, 0});
    deserialize_file_toolcall_data(record, "write_to_file", ToolcallStatus::success,
                                   file_result({change("a", "added", "one\ntwo"), change("a", "added", "x")}));
    EXPECT_EQ(spans(record, "a"), (std::vector<Span>{{0, 0, 0, 1}}));

    // A rename moves the range; it merges with what the new path had.
    deserialize_file_toolcall_data(record, "edit_file_update", ToolcallStatus::success,
                                   file_result({change("a", "modified", "1\n2\n3\n4\n5\n6", "new")}));
    EXPECT_FALSE(record.contains("a"));
    EXPECT_EQ(spans(record, "new"), (std::vector<Span>{{0, 0, 9, 0}}));

    deserialize_file_toolcall_data(record, "delete_file", ToolcallStatus::success,
                                   file_result({change("new", "deleted", "")}));
    EXPECT_TRUE(record.empty());

    // Patch entries without a change are dropped; the others count.
    bj::array entries{bj::object{{"status", "success"}, {"change", nullptr}},
                      bj::object{{"status", "success"}, {"change", change("p", "added", "z")}}};
    deserialize_file_toolcall_data(record, "apply_patch", ToolcallStatus::success,
                                   bj::object{{"data", bj::object{{"changes", entries}}}});
    EXPECT_EQ(spans(record, "p"), (std::vector<Span>{{0, 0, 0, 1}}));
}

TEST(EditedRanges, OtherToolsFailuresAndUnreadableDataChangeNothing) {
    EditedFilesRecord record;
    const auto written = file_result({change("f", "added", "x")});
    deserialize_file_toolcall_data(record, "write_to_file", ToolcallStatus::failed, written);
    deserialize_file_toolcall_data(record, "write_to_file", ToolcallStatus::skipped, written);
    deserialize_file_toolcall_data(record, "view_file", ToolcallStatus::success, written);
    deserialize_file_toolcall_data(record, "run_command", ToolcallStatus::success, written);
    deserialize_file_toolcall_data(record, "write_to_file", ToolcallStatus::success, bj::object{{"data", nullptr}});
    deserialize_file_toolcall_data(record, "write_to_file", ToolcallStatus::success,
                                   file_result({change("g", "added", "y"), bj::object{{"file_path", 3}}}));
    bj::array no_change{bj::object{{"status", "failed"}}};
    deserialize_file_toolcall_data(record, "apply_patch", ToolcallStatus::success,
                                   bj::object{{"data", bj::object{{"changes", no_change}}}});
    EXPECT_TRUE(record.empty());
}

TEST(EditedRanges, RangesThatTouchOrOverlapMerge) {
    struct Case {
        std::vector<Span> added;
        std::vector<Span> kept;
    };
    const Case cases[] = {
        {{{3, 5, 4, 0}, {0, 0, 3, 5}}, {{0, 0, 4, 0}}},
        {{{0, 0, 3, 4}, {3, 5, 4, 0}}, {{0, 0, 3, 4}, {3, 5, 4, 0}}},
        {{{0, 0, 9, 0}, {2, 0, 3, 0}, {8, 0, 12, 1}}, {{0, 0, 12, 1}}},
        {{{5, 0, 6, 0}, {1, 0, 2, 0}}, {{1, 0, 2, 0}, {5, 0, 6, 0}}},
    };
    for (const auto& c : cases) {
        EditedFilesRecord record;
        for (const auto& [a, b, d, e] : c.added) add_edited_range(record, EditedRange{"f", a, b, d, e});
        EXPECT_EQ(spans(record, "f"), c.kept);
    }
}

}  // namespace
}  // namespace corvo::plan
