// The neighbours' handlers the supervisor's nodes delegate to by default, and the image node's
// OCR model side read from the run's registry.
#include "domain/agent_v3/agents/supervisor/graph/supervisor_graph.hpp"

#include "domain/agent_v3/agents/subagent/call_tool/tool_call_handler.hpp"
#include "domain/agent_v3/agents/subagent/graph/agent_graph.hpp"
#include "domain/agent_v3/agents/subagent/resume/resume_handler.hpp"
#include "domain/agent_v3/agents/supervisor/agent/agent_call.hpp"
#include "domain/agent_v3/agents/supervisor/parallel_agent/parallel_agent_call.hpp"
#include "framework/agent/context.hpp"

namespace corvo::agent_v3::supervisor {

namespace fg = framework::graph;
using framework::core::AgentError;

namespace {

// The OCR model side the run's registry holds (the composition root puts it there); without one
// the switch is off.
class RegisteredOcr final : public ImageOcr {
public:
    boost::asio::awaitable<bool> enable_image_ocr(fg::SharedRunContext context) const override {
        auto ocr = registered(context);
        if (!ocr) co_return false;
        co_return co_await ocr->enable_image_ocr(std::move(context));
    }
    boost::asio::awaitable<std::expected<std::optional<std::string>, AgentError>> read_images(
        fg::SharedRunContext context, std::vector<chat::ImagePart> images) const override {
        auto ocr = registered(context);
        if (!ocr) co_return std::optional<std::string>();
        co_return co_await ocr->read_images(std::move(context), std::move(images));
    }

private:
    static std::shared_ptr<const ImageOcr> registered(const fg::SharedRunContext& context) {
        if (!context || !context->registry()) return nullptr;
        const auto* found = context->registry()->try_get_global<std::shared_ptr<const ImageOcr>>();
        return found ? *found : nullptr;
    }
};

}  // namespace

SupervisorNodes default_supervisor_nodes() {
    SupervisorNodes nodes;
    nodes.planning = std::shared_ptr<const PlanningStep>(agents::subagent::default_planning_node());
    nodes.call_tool = std::make_shared<agents::subagent::call_tool::ToolCallHandler>();
    nodes.agent_call = std::make_shared<AgentCallHandler>();
    nodes.parallel_agent_call = std::make_shared<ParallelAgentCallHandler>();
    nodes.batch_toolcalls = registry_batch_runner();
    nodes.image_ocr = std::make_shared<RegisteredOcr>();
    nodes.resume = agents::subagent::resume::resume_interrupt;
    return nodes;
}

}  // namespace corvo::agent_v3::supervisor
