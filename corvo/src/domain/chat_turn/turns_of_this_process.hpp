#pragma once
// The turns this process has started or set running again. Start-up cancels the turns an earlier
// process left running or queued; a turn of this process is never among them, even when both
// processes wrote it within the same second.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace corvo::chat_turn {

// Noted before the turn's row is written, so a reset that runs meanwhile already leaves it alone.
void note_turn_of_this_process(std::string turn_id);
bool is_turn_of_this_process(std::string_view turn_id);
std::size_t turns_of_this_process_count();

}  // namespace corvo::chat_turn
