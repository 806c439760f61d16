#pragma once
// Small handlers and helpers shared by the graph and runner tests.

#include "framework/agent/context.hpp"
#include "framework/agent/execution.hpp"
#include "framework/graph/compiled_graph.hpp"
#include "framework/graph/route_builder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace corvo::framework::graph::testing {

// A handler whose name and body the test chooses.
template <class I, class O>
class FnHandler final : public Handler<I, O> {
public:
    using Body = std::function<Outcome<O>(I)>;
    FnHandler(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
    std::string_view name() const override { return name_; }
    boost::asio::awaitable<Outcome<O>> handle(I input, SharedRunContext, AgentExecution&) const override {
        co_return body_(std::move(input));
    }

private:
    std::string name_;
    Body body_;
};

template <class I, class O>
std::expected<NodeHandle, GraphError> add_fn(StateGraph& graph, std::string name,
                                             typename FnHandler<I, O>::Body body) {
    return graph.add_node(std::unique_ptr<Handler<I, O>>(std::make_unique<FnHandler<I, O>>(std::move(name), std::move(body))));
}

// A graph-value node that returns its input.
inline NodeHandle pass_node(StateGraph& graph, std::string name) {
    auto node = add_fn<GraphValue, GraphValue>(graph, std::move(name), [](GraphValue v) -> Outcome<GraphValue> { return v; });
    EXPECT_TRUE(node.has_value());
    return *node;
}

// Runs the coroutine to completion on `io` and returns its result; an exception is rethrown.
template <class T>
T run_sync(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result.emplace(std::move(value));
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

inline std::string error_text(const GraphError& e) { return e.text(); }

}  // namespace corvo::framework::graph::testing
