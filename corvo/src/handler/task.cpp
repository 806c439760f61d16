#include "handler/inline_handlers.hpp"

#include "corvo/base/log.hpp"
#include "domain/run_policy/command_red_list.hpp"
#include "domain/toolcall/command_rules.hpp"
#include "framework/core/task_control.hpp"
#include "handler/chat/chat_args.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"

#include <set>

namespace corvo::handler::detail_task {

struct CheckHitRedListArgs {
    std::vector<std::string> commands;
};
CORVO_JSON_RECORD(CheckHitRedListArgs, (), (commands))

inline void corvo_validate_fields(const CheckHitRedListArgs& a, FieldErrors& errors) {
    check_length_min(errors, "commands", a.commands, 1);
}

// The confirmation record stays absent in these replies.
struct ProvideUserResponseResult {
    std::optional<bj::value> confirm_info;
};
CORVO_JSON_RECORD(ProvideUserResponseResult, (), (confirm_info))
constexpr json::RecordOptions corvo_json_options(const ProvideUserResponseResult*) { return {.null_for_absent = true}; }

struct CheckHitRedListResult {
    std::vector<std::string> hit_red_list;
};
CORVO_JSON_RECORD(CheckHitRedListResult, (), (hit_red_list))

}  // namespace corvo::handler::detail_task

namespace corvo::handler {

namespace {

using namespace detail_task;

ErrorResponse chat_system_error(const std::string& message) {
    return new_status(2000000, "[chat] system error: " + message);
}

boost::asio::awaitable<void> send_user_decision(Request request, BaseHandler& base) {
    auto args = validate_dto<ProvideUserResponseArgs>(request.data);
    if (!args) {
        (void)co_await base.send_error(std::move(args.error()));
        co_return;
    }
    if (toolcall::lower_ascii(args->response_type) != "tool_confirm") {
        (void)co_await base.send_error(new_status(1010001, "Unsupported response type: " + args->response_type +
                                                               ". Currently only 'tool_confirm' is supported."));
        co_return;
    }
    if (!args->toolcall_id) {
        (void)co_await base.send_error(new_status(1010001, "toolcall_id is required for tool_confirm type"));
        co_return;
    }
    if (!args->decision) {
        (void)co_await base.send_error(new_status(1010001, "decision is required for tool_confirm type"));
        co_return;
    }
    std::string decision = toolcall::lower_ascii(*args->decision);
    framework::core::UserAction action;
    action.source = framework::core::UserActionSource::UserDecision;
    if (decision == "skip") {
        action.decision = framework::core::UserActionDecision::Reject;
    } else if (decision == "confirm" || decision == "verify_and_confirm") {
        action.decision = framework::core::UserActionDecision::Approve;
        if (args->params) action.payload = framework::core::ToolModifyParams{*args->params};
        if (decision == "verify_and_confirm") action.by_config_change = true;
    } else {
        (void)co_await base.send_error(new_status(1010001, "Invalid decision value: " + *args->decision +
                                                               ", expected 'skip' or 'confirm' or 'verify_and_confirm'"));
        co_return;
    }
    auto delivered =
        framework::core::task_registry()->route_user_decision(args->task_id, *args->toolcall_id, action);
    if (!delivered) {
        (void)co_await base.send_error(chat_system_error("Failed to send user decision: " + delivered.error().text()));
        co_return;
    }
    if (!*delivered) {
        (void)co_await base.send_error(
            chat_system_error("Failed to send user decision: no pending confirmation for task_id=" + args->task_id +
                              ", toolcall_id=" + *args->toolcall_id));
        co_return;
    }
    auto reply = success_status(json::encode(ProvideUserResponseResult{}));
    (void)co_await base.send(reply);
}

std::vector<std::string> red_list_hits(const std::vector<std::string>& commands, const std::vector<std::string>& red_list) {
    std::vector<std::string> pattern_hits;
    for (const auto& c : commands)
        if (auto hits = toolcall::match_command_rules(c, red_list, toolcall::ShellKind::bash).second)
            pattern_hits.insert(pattern_hits.end(), hits->begin(), hits->end());

    std::vector<std::string> names = toolcall::extract_red_list_command_names(red_list);
    for (auto& n : names) n = toolcall::lower_ascii(n);
    std::vector<std::string> word_hits;
    std::set<std::string> taken;
    for (const auto& c : commands) {
        if (taken.contains(c)) continue;
        std::string lowered = toolcall::lower_ascii(c);
        auto start = lowered.find_first_not_of(" \t\n\r\f\v");
        std::string word = lowered;
        if (start != std::string::npos) {
            auto end = lowered.find_first_of(" \t\n\r\f\v", start);
            word = lowered.substr(start, end == std::string::npos ? std::string::npos : end - start);
        }
        for (const auto& n : names) {
            if (word.find(n) != std::string::npos || n.find(word) != std::string::npos) {
                word_hits.push_back(c);
                taken.insert(c);
                break;
            }
        }
    }
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (auto* list : {&pattern_hits, &word_hits})
        for (auto& h : *list)
            if (seen.insert(h).second) out.push_back(std::move(h));
    return out;
}

boost::asio::awaitable<void> check_hit_red_list(Request request, BaseHandler& base, AgentContextRef context) {
    auto args = validate_dto<CheckHitRedListArgs>(request.data);
    if (!args) {
        (void)co_await base.send_error(std::move(args.error()));
        co_return;
    }
    if (!context) context = std::make_shared<const chat::AgentContext>();
    auto red_list = co_await run_policy::get_command_red_list(context);
    auto reply = success_status(json::encode(CheckHitRedListResult{red_list_hits(args->commands, red_list)}));
    (void)co_await base.send(reply);
}

}  // namespace

boost::asio::awaitable<void> task_router(Request request, std::shared_ptr<BaseHandler> base, AgentContextRef context) {
    CORVO_LOG_DEBUG("[TaskHandler] start task handler {}", json::debug_form(request));
    if (request.method == "send_user_decision") {
        co_await send_user_decision(request, *base);
        co_return;
    }
    if (request.method == "check_hit_red_list") {
        co_await check_hit_red_list(request, *base, context);
        co_return;
    }
    CORVO_LOG_ERROR("[TaskHandler] unknown method: {}", request.method);
    (void)co_await base->send_error(new_status(1010003, "unknown method " + request.method));
}

}  // namespace corvo::handler
