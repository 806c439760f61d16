/*
 * Turns a selection mode into its text; the return after the switch serves a value outside the
 * enumerators, which becomes "manual".
 */
#include "domain/records/chat/chat_message_records.hpp"

namespace corvo::chat {

std::string_view smart_selection_mode_text(ModelSmartSelectionMode mode) {
    switch (mode) {
        case ModelSmartSelectionMode::manual: return "manual";
        case ModelSmartSelectionMode::automatic: return "auto";
        case ModelSmartSelectionMode::max: return "max";
    }
    return "manual";
}

}  // namespace corvo::chat
