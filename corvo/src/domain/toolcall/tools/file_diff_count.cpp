/*
 * Fills in the line counts of a file change. A deletion is counted locally from its old text,
 * equal texts return with their counts untouched, and any other change is sent to the IDE's diff
 * command, whose answer is checked before it is stored.
 */
#include "domain/toolcall/tools/file_diff_count.hpp"

#include "domain/ide_command/typed_commands.hpp"

namespace corvo::toolcall {

// "a\nb" gives 2, "a\nb\n" also gives 2, and an empty text gives 0.
std::uint64_t count_file_lines(std::string_view text) {
    std::uint64_t lines = 0;
    for (char c : text)
        if (c == '\n') ++lines;
    if (!text.empty() && text.back() != '\n') ++lines;
    return lines;
}

boost::asio::awaitable<void> get_file_diff_count(framework::tool::FileToolcallDataChange& change,
                                                 chat::AgentContext context) {
    if (change.file_action == framework::tool::FileAction::deleted) {
        change.diff_info.delete_line_count = count_file_lines(change.old_content);
        co_return;
    }
    // Equal texts have no diff to count, so the IDE is not asked.
    if (change.new_content == change.old_content) co_return;
    ide_command::FileDiffParams params;
    params.new_content = change.new_content;
    params.old_content = change.old_content;
    auto counted = co_await ide_command::file_diff_count_command(std::move(context), std::move(params));
    // A count below zero is no count.
    if (!counted || counted->insert_line_count < 0 || counted->delete_line_count < 0) {
        change.diff_info.insert_line_count = 0;
        change.diff_info.delete_line_count = 0;
        co_return;
    }
    // The check above rules out negative values, which would turn into huge counts in this cast.
    change.diff_info.insert_line_count = static_cast<std::uint64_t>(counted->insert_line_count);
    change.diff_info.delete_line_count = static_cast<std::uint64_t>(counted->delete_line_count);
}

}  // namespace corvo::toolcall
