/*
 * Keeps one process-wide set of turn ids behind a mutex; ids are added and looked up but not
 * removed, so the set only grows until the process ends.
 */
#include "domain/chat_turn/turns_of_this_process.hpp"

#include <mutex>

namespace corvo::chat_turn {
namespace {

struct Turns {
    std::mutex m;
    std::unordered_set<std::string> ids;
};

Turns& turns() {
    // Built on first use, which the language guarantees happens once even with several threads.
    static Turns t;
    return t;
}

}  // namespace

void note_turn_of_this_process(std::string turn_id) {
    auto& t = turns();
    std::lock_guard lock(t.m);
    t.ids.insert(std::move(turn_id));
}

bool is_turn_of_this_process(std::string_view turn_id) {
    auto& t = turns();
    std::lock_guard lock(t.m);
    return t.ids.contains(std::string(turn_id));
}

std::size_t turns_of_this_process_count() {
    auto& t = turns();
    std::lock_guard lock(t.m);
    return t.ids.size();
}

}  // namespace corvo::chat_turn
