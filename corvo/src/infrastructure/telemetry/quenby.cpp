/*
 * Hands prepared analytics reports to the background runner and maps event kinds to the names they
 * are reported under.
 */
#include "infrastructure/telemetry/quenby.hpp"

#include "infrastructure/telemetry/background.hpp"

namespace corvo::telemetry {

void spawn_quenby_report(boost::asio::awaitable<void> report) { spawn_background(std::move(report)); }

std::string_view quenby_event_kind_text(QuenbyEventKind kind) {
    // There is no default case, so compilers that check enum switches can point out a newly added
    // kind without a name.
    switch (kind) {
        case QuenbyEventKind::project_create: return "kesto_corvo_project_create";
        case QuenbyEventKind::code_comp_request: return "code_comp_request";
        case QuenbyEventKind::code_comp_success: return "code_comp_success";
        case QuenbyEventKind::tool_call_request: return "tool_call_request";
        case QuenbyEventKind::tool_call_run: return "tool_call_run";
        case QuenbyEventKind::tool_call_success: return "tool_call_success";
        case QuenbyEventKind::tool_call_failed: return "tool_call_failed";
        case QuenbyEventKind::tool_call_skip: return "tool_call_skip";
        case QuenbyEventKind::generate_title_request: return "kesto_generate_title_request";
        case QuenbyEventKind::generate_title_success: return "kesto_generate_title_success";
    }
    // Reached only by a value outside the enumerators, such as a cast from 10; it gets the
    // project_create name.
    return "kesto_corvo_project_create";
}

}  // namespace corvo::telemetry
