#include "handler/chat/test_toolcall.hpp"

#include "corvo/base/log.hpp"
#include "domain/run_policy/test_run_policy.hpp"
#include "framework/tool_box.hpp"
#include "handler/status.hpp"

namespace corvo::handler {

boost::asio::awaitable<TestToolcallOutcome> test_toolcall(BaseHandler& base, const chat::AgentContext&,
                                                          const bj::value& data) {
    framework::ToolBox box;
    const bj::object* fields = data.if_object();
    const bj::value* name = fields ? fields->if_contains("name") : nullptr;
    if (!name || !name->is_string()) {
        auto status = new_status(1000000, "missing field: name");
        (void)co_await base.send_error(std::move(status));
        co_return TestToolcallDone{};
    }
    toolcall::LegacyToolCall call;
    call.name = std::string(name->get_string());
    if (const auto* thought = fields->if_contains("thought"); thought && thought->is_string())
        call.thought = std::string(thought->get_string());
    if (const auto* params = fields->if_contains("params"))
        call.params = *params;
    else
        call.params = bj::object{};
    if (const auto* model = fields->if_contains("custom_model")) {
        auto decoded = json::from_value<CustomModel>(*model);
        if (decoded) call.custom_model = std::move(*decoded);
    }

    if (auto refusal = run_policy::refuse_test_run(call.name)) {
        CORVO_LOG_WARN("[ToolcallHandler] {}", *refusal);
        auto status = new_status(1000000, std::move(*refusal));
        (void)co_await base.send_error(std::move(status));
        co_return TestToolcallDone{};
    }
    if (box.contains(call.name)) {
        // No tool of the test tool box can be called yet.
        auto tool = box.get(call.name);
        auto status = new_status(1000000, tool ? "tool " + call.name + " cannot be called" : tool.error().text());
        (void)co_await base.send_error(std::move(status));
        co_return TestToolcallDone{};
    }
    co_return call;
}

}  // namespace corvo::handler
