#include "domain/agent_v3/agents/supervisor/idle/idle_state_handler.hpp"

#include "domain/agent_v3/agents/supervisor/graph/state_access.hpp"
#include "domain/agent_v3/agents/supervisor/graph/supervisor_run_settings.hpp"
#include "domain/agent_v3/types/node_records.hpp"
#include "domain/agent_v3/types/run_task_config.hpp"
#include "framework/agent/context.hpp"

#include "corvo/base/log.hpp"

namespace corvo::agent_v3::supervisor {

namespace fg = framework::graph;
namespace bj = boost::json;

namespace {

std::string query_text(const GenTaskContext& request) {
    std::string text;
    for (const auto& part : *request.user_query)
        if (const auto* t = std::get_if<chat::TextPart>(&part)) text += t->text_content;
    return text;
}

void append_snippets(std::string& out, const std::vector<ckg::Snippet>& snippets) {
    for (const auto& s : snippets) {
        out += "\n";
        out += s.file_path;
        out += "\n```\n";
        out += s.content;
        out += "\n```\n";
    }
}

}  // namespace

boost::asio::awaitable<CodeContextResult> retrieve_code_context(GenTaskContext request, std::string,
                                                                chat::AgentContext chat,
                                                                std::shared_ptr<ckg::CKGService> ckg) {
    if (!ckg) co_return std::unexpected(std::string("code context retrieval error: no code knowledge graph"));
    std::string project = chat.project_id.value_or("");
    std::string query = query_text(request);
    auto found = co_await ckg->chat_retrieve(std::move(chat), std::move(project), std::move(query));
    if (!found) co_return std::unexpected("code context retrieval error: " + found.error());
    std::string text = "#Workspace\n";
    for (const auto* list : {&found->snippets_by_workspace, &found->snippets_by_folder, &found->snippets_by_file,
                             &found->snippets_by_code, &found->snippets_by_current_file,
                             &found->snippets_by_interaction})
        append_snippets(text, *list);
    co_return text;
}

std::string_view IdleStateHandler::name() const { return node_name::supervisor_idle; }

boost::asio::awaitable<fg::Outcome<fg::NoValue>> IdleStateHandler::handle(fg::NoValue, fg::SharedRunContext context,
                                                                         fg::AgentExecution& execution) const {
    GenTaskContext request;
    if (const auto& registry = context->registry())
        if (const auto* config = registry->try_get_global<V2RunTaskConfig>()) request = config->gen_task_context;
    if (supervisor_run_settings(*context).follow_plan_mode)
        update_user_state(execution.run_state, [&](UserState& state) { state.plan_mode = request.is_in_plan_mode; });

    std::shared_ptr<ckg::CKGService> ckg;
    if (const auto& registry = context->registry()) {
        auto found = registry->find_global<std::shared_ptr<ckg::CKGService>>();
        if (!found) co_return std::unexpected(fg::AgentError::internal(std::move(found.error())));
        ckg = found->get();
    } else {
        co_return std::unexpected(fg::AgentError::internal(
            framework::missing_global_text(framework::global_type_name<std::shared_ptr<ckg::CKGService>>())));
    }

    chat::AgentContext chat = request.agent_context;
    CodeContextResult code = co_await retrieve_(request, execution.task_id, std::move(chat), std::move(ckg));
    if (!code) CORVO_LOG_WARN("Failed to fetch CKG data: {}", code.error());
    update_user_state(execution.run_state, [&](UserState& state) {
        if (code) state.ckg_variables = std::vector<bj::value>{bj::value(*code)};
        else state.ckg_variables.reset();
    });
    co_return fg::NoValue();
}

}  // namespace corvo::agent_v3::supervisor
