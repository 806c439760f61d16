#include "domain/toolcall/line_counts.hpp"

#include "domain/toolcall/tools/base_util.hpp"

namespace corvo::toolcall {

boost::asio::awaitable<LineCounts> count_changed_lines(std::string old_text, std::string new_text, FileAction action,
                                                       FillChangeDiffInfo fill) {
    framework::tool::FileToolcallDataChange change;
    change.old_content = std::move(old_text);
    change.new_content = std::move(new_text);
    change.file_action = action;
    if (fill) co_await fill(change);
    if (change.diff_info.insert_line_count != 0 || change.diff_info.delete_line_count != 0)
        co_return LineCounts{change.diff_info.insert_line_count, change.diff_info.delete_line_count};
    auto a = split_lines_keep_ends(change.old_content);
    auto b = split_lines_keep_ends(change.new_content);
    LineCounts counts;
    for (const auto& op : diff_lines(a, b)) {
        if (op.kind == DiffOp::Kind::insert) ++counts.inserted;
        else if (op.kind == DiffOp::Kind::remove) ++counts.deleted;
    }
    co_return counts;
}

boost::asio::awaitable<void> count_changed_lines_for_paths(std::vector<std::string> paths,
                                                           std::map<std::string, FileState> states,
                                                           std::map<std::string, FileLineEntry>& store,
                                                           LineCounts& totals, FillChangeDiffInfo fill) {
    for (const auto& path : paths) {
        auto it = states.find(path);
        if (it == states.end()) continue;
        const auto& s = it->second;
        FileAction action = FileAction::unchanged;
        if (s.new_content && !s.old_content) action = FileAction::added;
        else if (s.old_content && !s.new_content) action = FileAction::deleted;
        else if (s.old_content && s.new_content && *s.old_content != *s.new_content) action = FileAction::modified;
        auto counts =
            co_await count_changed_lines(s.old_content.value_or(""), s.new_content.value_or(""), action, fill);
        totals.inserted += counts.inserted;
        totals.deleted += counts.deleted;
        store[path] = FileLineEntry{path, action, counts};
    }
}

boost::asio::awaitable<void> recount_change_lines(CountedChange& change, LineCounts& totals,
                                                  FillChangeDiffInfo fill) {
    if (!change.has_contents) co_return;
    auto fresh = co_await count_changed_lines(change.old_content, change.new_content, change.file_action, fill);
    auto correct = [](std::uint64_t& total, std::uint64_t stored, std::uint64_t now) {
        if (now != stored && total + now >= stored) total = total + now - stored;
    };
    correct(totals.inserted, change.counts.inserted, fresh.inserted);
    correct(totals.deleted, change.counts.deleted, fresh.deleted);
    change.counts = fresh;
}

}  // namespace corvo::toolcall
