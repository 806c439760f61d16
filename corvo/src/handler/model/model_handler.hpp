#pragma once
// The handler of service "model". It serves "prefetch_for_auto": the IDE announces a coming
// message in auto mode and the back end's pick of its model starts in the background. The other
// methods of the service answer "unknown method" (1010003) until they are built.

#include "handler/service_handler.hpp"

#include <string_view>

namespace corvo::handler {

inline constexpr std::string_view model_handler_type_name = "corvo::handler::model::ModelHandler";

class ModelRequestHandler final : public ModelHandler {
public:
    boost::asio::awaitable<void> handle(Request request, std::shared_ptr<BaseHandler> base,
                                        std::shared_ptr<const chat::AgentContext> context,
                                        base::CancellationToken disconnect) override;
};

}  // namespace corvo::handler
