#pragma once
// The "dsl_agent" service. "get_dsl_agent_templates" and "fetch_web_ui_files" pass the agent
// server's DSL templates and the web UI files of one YAML version on. "start_listen_logs" acknowledges, opens the process's DSL log stream
// and forwards every log line the DSL tasks' listeners hand it as a further reply to the same
// request, until "stop_listen_logs" (which gets no reply) stops it or its channel closes. The
// stream's slots are the plan service's.

#include "handler/service_handler.hpp"

namespace corvo::handler {

inline constexpr std::string_view dsl_agent_handler_type = "corvo::handler::dsl_agent::DSLAgentHandler";

class DSLAgentHandlerImpl final : public DSLAgentHandler {
public:
    boost::asio::awaitable<void> handle(Request request, std::shared_ptr<BaseHandler> base,
                                        std::shared_ptr<const chat::AgentContext> context,
                                        base::CancellationToken disconnect) override;
};

}  // namespace corvo::handler
