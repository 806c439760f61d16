// The batch runner of the parallel tool calls: a call run or saved through its execution
// context, the runners that make that context, and a failed batch task's text.
#include "domain/agent_v3/agents/supervisor/parallel_tool_call/parallel_tool_call_handler.hpp"

#include "domain/agent_v3/agents/subagent/call_tool/tool_call_handler.hpp"
#include "domain/agent_v3/agents/supervisor/graph/state_access.hpp"
#include "domain/agent_v3/service/toolcall/toolcall_execute.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <exception>
#include <limits>

namespace corvo::agent_v3::supervisor {

namespace fa = framework::agent;
using framework::core::AgentError;

namespace {

// Supplies only the execution context, through the function it was given; running a call and
// saving a message are inherited from the base class.
class DefaultBatchToolcalls final : public BatchToolcalls {
public:
    explicit DefaultBatchToolcalls(ToolcallContextMaker make) : make_(std::move(make)) {}
    std::shared_ptr<const ToolcallExecutionContext> context_of(const fa::RunContext& context,
                                                               const fa::AgentExecution& execution) const override {
        // With no function set the context is null, which `execute` and `save_history` answer with
        // an error.
        return make_ ? make_(context, execution) : nullptr;
    }

private:
    ToolcallContextMaker make_;
};

}  // namespace

// Runs one call against the run state the caller passes in. A null context becomes an ordinary
// error here, so the handler can pass on what `context_of` gave without testing it.
boost::asio::awaitable<ToolcallExecution> BatchToolcalls::execute(std::shared_ptr<const ToolcallExecutionContext> ctx,
                                                                  ToolcallInput input, fa::RunState& run_state) const {
    if (!ctx) co_return std::unexpected(AgentError::internal("tool call execution context not available"));
    ToolcallExecution done = co_await toolcall_execute(std::move(ctx), std::move(input), run_state);
    co_return done;
}

boost::asio::awaitable<std::expected<void, AgentError>> BatchToolcalls::save_history(
    std::shared_ptr<const ToolcallExecutionContext> ctx, framework::Message message) const {
    // Saving goes through the context's services, so a context without them is refused as well.
    // When the context is missing altogether, the calls fail in `execute` and their failure texts
    // cannot be saved either, so the batch ends with this error.
    if (!ctx || !ctx->services) co_return std::unexpected(AgentError::internal("tool call execution context not available"));
    std::expected<void, AgentError> saved = co_await ctx->services->save_agent_history(std::move(message));
    co_return saved;
}

std::shared_ptr<const BatchToolcalls> toolcall_batch_runner(ToolcallContextMaker make) {
    return std::make_shared<DefaultBatchToolcalls>(std::move(make));
}

// The registry is searched each time a context is asked for, not when the runner is made, so the
// runner is not tied to one run. Each way to fail is logged here, because the caller only sees a
// null context.
std::shared_ptr<const BatchToolcalls> registry_batch_runner() {
    return toolcall_batch_runner(
        [](const fa::RunContext& context, const fa::AgentExecution& execution)
            -> std::shared_ptr<const ToolcallExecutionContext> {
            using Provider = agents::subagent::call_tool::ExecutionContextProvider;
            const Provider* provider = context.registry() ? context.registry()->try_get_global<Provider>() : nullptr;
            // Two cases: nothing is registered under this type, or what is registered is an empty
            // function.
            if (!provider || !*provider) {
                CORVO_LOG_ERROR("parallel tool call: the run has no tool call execution context");
                return nullptr;
            }
            // The store is taken from the state of the execution that is passed in, before the
            // batch makes its copies.
            auto made = (*provider)(context, user_state_of(execution.run_state).toolcall_store);
            if (!made) {
                CORVO_LOG_ERROR("parallel tool call: no tool call execution context: {}", made.error().text());
                return nullptr;
            }
            return *made;
        });
}

// An exception reads "join error: unknown failure", a returned error "task error: " and its text.
// The handler leaves out tasks that ended without a crash before it calls this, so the empty
// fallback does not come up there.
std::string batch_failure_text(const std::variant<BatchTaskEnd, AgentError, fa::JobTimedOut>& result) {
    if (const auto* end = std::get_if<BatchTaskEnd>(&result)) return "join error: " + end->crash.value_or("");
    if (const auto* error = std::get_if<AgentError>(&result)) return "task error: " + error->text();
    return "task execution timed out";
}

}  // namespace corvo::agent_v3::supervisor
