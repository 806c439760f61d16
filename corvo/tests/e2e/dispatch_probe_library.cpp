// A test build of the library whose run policy asks the user for every delete_file and
// apply_patch call and lets every other call run; the tools themselves are the real ones.

#include "bootstrap/cloud_task_mcp.hpp"
#include "bootstrap/domain_module.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "domain/plan/simple_service_v2/tool_cache/tool_cache.hpp"
#include "domain/toolcall/toolcall_service.hpp"

namespace {

using namespace corvo;

// The signature is the one the manual_confirm hook expects; of its arguments only the tool's name
// matters, so the others stay unnamed.
boost::asio::awaitable<run_policy::ManualConfirmInfo> ask_for_deletes_and_patches(
    boost::json::value, std::optional<boost::json::value>, std::shared_ptr<const chat::AgentContext>, std::string,
    std::string tool_name, bool) {
    run_policy::ManualConfirmInfo info;
    info.need_manual_confirm = tool_name == "delete_file" || tool_name == "apply_patch";
    // The mode is the same for every call; whether the user is asked depends on
    // need_manual_confirm alone.
    info.run_mode_info.run_mode = std::string("alwaysAsk");
    co_return info;
}

plan::SimplePlanServiceHooks probe_hooks(std::shared_ptr<toolcall::ToolcallService> toolcalls,
                                         std::shared_ptr<toolcall::McpService> mcp) {
    // The real tool service goes in unchanged; the confirmation hook is what makes this build
    // differ in its answers. The tool cache is a new one for each set of hooks.
    plan::SimplePlanServiceHooks hooks;
    hooks.tools.toolcalls = std::move(toolcalls);
    hooks.tools.manual_confirm = ask_for_deletes_and_patches;
    hooks.tools.tool_cache = std::make_shared<plan::ToolCacheMemory>();
    bootstrap::wire_cloud_task_mcp(hooks.turn_context, std::move(mcp));
    return hooks;
}

class ProbePlanService final : public plan::SimplePlanServiceImpl {
public:
    ProbePlanService(std::shared_ptr<agent::AgentService> agents, std::shared_ptr<history_v2::HistoryV2Service> history,
                     std::shared_ptr<toolcall::ToolcallService> toolcalls, std::shared_ptr<toolcall::McpService> mcp)
        : SimplePlanServiceImpl(std::move(agents), std::move(history), probe_hooks(std::move(toolcalls), std::move(mcp))) {}
};

// Initialising this constant runs the lambda while the library is being loaded, so the override is
// registered without anyone calling it. The returned true merely gives the constant a value.
const bool installed = [] {
    bootstrap::install_component_overrides([](bootstrap::ComponentContainer& c) {
        // The types after the first two are the dependencies, in the order of ProbePlanService's
        // constructor parameters; change both together.
        c.rebind<plan::SimplePlanService, ProbePlanService, agent::AgentService, history_v2::HistoryV2Service,
                 toolcall::ToolcallService, toolcall::McpService>();
    });
    return true;
}();

}  // namespace
