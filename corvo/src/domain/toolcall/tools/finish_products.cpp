#include "domain/toolcall/tools/finish_products.hpp"

#include "domain/toolcall/toolcall_context.hpp"

#include <algorithm>

namespace corvo::toolcall {

namespace {

std::uint64_t floored_minus(std::uint64_t total, std::uint64_t count) { return total > count ? total - count : 0; }

}  // namespace

void prune_changes_outside_folders(const std::vector<std::string>& folders,
                                   std::map<std::string, ChangedFileLines>& changes, ChangedLineTotals& totals,
                                   std::vector<std::string>& paths) {
    if (folders.empty()) return;
    std::vector<std::string> removed;
    for (const auto& [key, change] : changes)
        if (!change.file_path.empty() && !is_path_in_folders(change.file_path, folders)) removed.push_back(key);
    for (const auto& key : removed) {
        auto it = changes.find(key);
        totals.insert_line_count = floored_minus(totals.insert_line_count, it->second.insert_line_count);
        totals.delete_line_count = floored_minus(totals.delete_line_count, it->second.delete_line_count);
        changes.erase(it);
    }
    std::erase_if(paths, [&](const std::string& key) {
        return std::find(removed.begin(), removed.end(), key) != removed.end();
    });
}

}  // namespace corvo::toolcall
