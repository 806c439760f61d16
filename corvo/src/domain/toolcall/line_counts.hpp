#pragma once
// Inserted and deleted line counts of the files a turn changed.

#include "framework/tool/toolcall_result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvo::toolcall {

using framework::tool::FileAction;

struct LineCounts {
    std::uint64_t inserted = 0;
    std::uint64_t deleted = 0;
    bool operator==(const LineCounts&) const = default;
};

// The legacy tool adapter's diff-information step: may fill the change's diff information.
using FillChangeDiffInfo = std::function<boost::asio::awaitable<void>(framework::tool::FileToolcallDataChange&)>;

// The adapter's counts when they are not both zero, else a line diff's.
boost::asio::awaitable<LineCounts> count_changed_lines(std::string old_text, std::string new_text, FileAction action,
                                                       FillChangeDiffInfo fill);

struct FileState {
    std::optional<std::string> old_content;
    std::optional<std::string> new_content;
};

struct FileLineEntry {
    std::string file_path;
    FileAction file_action = FileAction::unchanged;
    LineCounts counts;
};

boost::asio::awaitable<void> count_changed_lines_for_paths(std::vector<std::string> paths,
                                                           std::map<std::string, FileState> states,
                                                           std::map<std::string, FileLineEntry>& store,
                                                           LineCounts& totals, FillChangeDiffInfo fill);

// A change with its contents counted again; the totals corrected when the new count allows it.
struct CountedChange {
    bool has_contents = false;
    std::string old_content;
    std::string new_content;
    FileAction file_action = FileAction::modified;
    LineCounts counts;
};
boost::asio::awaitable<void> recount_change_lines(CountedChange& change, LineCounts& totals,
                                                  FillChangeDiffInfo fill);

}  // namespace corvo::toolcall
