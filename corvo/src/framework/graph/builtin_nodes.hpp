#pragma once
// The handlers of the builtin nodes, and the interrupt node an agent adds to its graph.

#include "framework/graph/state_graph.hpp"

#include <functional>

namespace corvo::framework::graph {

class StartHandler final : public Handler<GraphValue, GraphValue> {
public:
    std::string_view name() const override;
    boost::asio::awaitable<Outcome<GraphValue>> handle(GraphValue input, SharedRunContext context,
                                                       AgentExecution& execution) const override;
};

// Returns its input; a hook runs on it first and may fail the node, never change the value.
class EndHandler final : public Handler<GraphValue, GraphValue> {
public:
    explicit EndHandler(std::unique_ptr<EndHook> hook) : hook_(std::move(hook)) {}
    std::string_view name() const override;
    boost::asio::awaitable<Outcome<GraphValue>> handle(GraphValue input, SharedRunContext context,
                                                       AgentExecution& execution) const override;

private:
    std::unique_ptr<EndHook> hook_;
};

class ErrorHandler final : public Handler<AgentError, NoValue> {
public:
    explicit ErrorHandler(std::unique_ptr<ErrorHook> hook) : hook_(std::move(hook)) {}
    std::string_view name() const override;
    boost::asio::awaitable<Outcome<NoValue>> handle(AgentError input, SharedRunContext context,
                                                    AgentExecution& execution) const override;

private:
    std::unique_ptr<ErrorHook> hook_;
};

// "__INTERRUPT__": hands the answered interrupt to the agent's resume operation, which decides how
// the work goes on. `Decision` is the agent's continuation choice.
template <class Decision>
class InterruptHandler final : public Handler<Interrupt, Decision> {
public:
    using Resume = std::function<boost::asio::awaitable<Outcome<Decision>>(SharedRunContext, AgentExecution&,
                                                                             Interrupt)>;
    explicit InterruptHandler(Resume resume) : resume_(std::move(resume)) {}

    std::string_view name() const override { return interrupt_node_name_text; }
    boost::asio::awaitable<Outcome<Decision>> handle(Interrupt input, SharedRunContext context,
                                                     AgentExecution& execution) const override {
        Outcome<Decision> decision = co_await resume_(std::move(context), execution, std::move(input));
        co_return decision;
    }

private:
    static constexpr std::string_view interrupt_node_name_text = "__INTERRUPT__";
    Resume resume_;
};

}  // namespace corvo::framework::graph
