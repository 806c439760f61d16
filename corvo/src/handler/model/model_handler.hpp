#pragma once
// The handler of service "model". "model_list" makes the request's user the current one, keeps the
// model information sync going and answers the configurations of one function;
// "model_list_by_function" answers several functions from the catalogue or its database cache;
// "connect", "update_custom_model" and "add_custom_model" hand the user's own models to the model
// service; "providers" and "get_model_selection_modes" pass the model service's answers on;
// "prefetch_for_auto": the IDE announces a coming message in auto mode and the back end's pick of
// its model starts in the background.

#include "handler/service_handler.hpp"

#include <string_view>

namespace corvo::handler {

// The name its unknown-method log line carries.
inline constexpr std::string_view model_handler_type_name = "ModelHandler";

class ModelRequestHandler final : public ModelHandler {
public:
    boost::asio::awaitable<void> handle(Request request, std::shared_ptr<BaseHandler> base,
                                        std::shared_ptr<const chat::AgentContext> context,
                                        base::CancellationToken disconnect) override;
};

// Starts the module's model information sync for `context`; when it was started before, the
// context is forwarded to it through the model sync control (a sync that a log-out cut short
// resumes for the user signed in). True when this call started the sync.
bool keep_model_info_syncing(const BaseHandler& base, const chat::AgentContext& context);

}  // namespace corvo::handler
