#pragma once
// The handler of a graph node. Node code implements the typed `Handler<I, O>`; the graph holds it
// as a `NodeHandler`, whose values in and out are graph values (JSON), so a run can be
// checkpointed between any two nodes and resumed by decoding the saved value again.

#include "framework/graph/errors.hpp"
#include "framework/graph/type_id.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace corvo::framework::agent {
class RunContext;
struct AgentExecution;
}  // namespace corvo::framework::agent

namespace corvo::framework::graph {

using agent::AgentExecution;
using agent::RunContext;
using SharedRunContext = std::shared_ptr<RunContext>;

template <class T>
using Outcome = std::expected<T, AgentError>;

class NodeHandler {
public:
    virtual ~NodeHandler() = default;
    // The node's name: "__START__", "__END__", "__ERROR__", "__INTERRUPT__" for the builtins, the
    // handler's qualified type path otherwise. Runs and checkpoints refer to nodes by it.
    virtual std::string_view name() const = 0;
    virtual boost::asio::awaitable<Outcome<GraphValue>> call(SharedRunContext context, AgentExecution& execution,
                                                             GraphValue input) const = 0;
    virtual boost::asio::awaitable<Outcome<void>> first_typed_hook(SharedRunContext context,
                                                                   AgentExecution& execution,
                                                                   std::any input) const = 0;
    virtual boost::asio::awaitable<Outcome<void>> second_typed_hook(SharedRunContext context,
                                                                    AgentExecution& execution,
                                                                    std::any input) const = 0;
};

template <class I, class O>
class Handler {
public:
    using Input = I;
    using Output = O;

    virtual ~Handler() = default;
    virtual std::string_view name() const = 0;
    virtual boost::asio::awaitable<Outcome<O>> handle(I input, SharedRunContext context,
                                                      AgentExecution& execution) const = 0;
    virtual boost::asio::awaitable<Outcome<void>> first_typed_hook(I, SharedRunContext) const { co_return Outcome<void>{}; }
    virtual boost::asio::awaitable<Outcome<void>> second_typed_hook(I, SharedRunContext) const {
        co_return Outcome<void>{};
    }
};

// Graph value <-> typed value: NoValue is JSON null, a graph value passes unchanged, anything
// else through the project codec. Failures carry the codec's message.
template <class T>
struct ValueCodec {
    static std::expected<T, std::string> decode(const GraphValue& v) {
        auto r = json::from_value<T>(v);
        if (!r) return std::unexpected(std::move(r.error().message));
        return std::move(*r);
    }
    static std::expected<GraphValue, std::string> encode(const T& v) { return json::encode(v); }
};

template <>
struct ValueCodec<NoValue> {
    static std::expected<NoValue, std::string> decode(const GraphValue& v) {
        if (v.is_null()) return NoValue{};
        return std::unexpected("invalid type: " + json::unexpected_of(v) + ", expected unit");
    }
    static std::expected<GraphValue, std::string> encode(const NoValue&) { return GraphValue(nullptr); }
};

template <>
struct ValueCodec<GraphValue> {
    static std::expected<GraphValue, std::string> decode(const GraphValue& v) { return v; }
    static std::expected<GraphValue, std::string> encode(const GraphValue& v) { return v; }
};

template <class T>
Outcome<GraphValue> to_graph_value(const T& value) {
    auto encoded = ValueCodec<T>::encode(value);
    if (!encoded) return std::unexpected(serialize_error(std::move(encoded.error())));
    return std::move(*encoded);
}

template <class T>
Outcome<T> from_graph_value(const GraphValue& value) {
    auto decoded = ValueCodec<T>::decode(value);
    if (!decoded) return std::unexpected(serialize_error(std::move(decoded.error())));
    return std::move(*decoded);
}

// Logs the type analysis of a value that is not the expected `expected` type; the caller ends
// the task with the returned error.
AgentError downcast_failure(std::string_view label, TypeId expected, const std::any& actual);

// The value inside `value` when it is an I; otherwise the mismatch is logged and an internal
// error returned, since edge types are checked when the graph is built.
template <class I>
Outcome<I> downcast_input(std::string_view label, std::any value) {
    if (I* inner = std::any_cast<I>(&value)) return std::move(*inner);
    return std::unexpected(downcast_failure(label, TypeId::of<I>(), value));
}

// The node form of a typed handler.
template <class I, class O>
class HandlerNode final : public NodeHandler {
public:
    explicit HandlerNode(std::unique_ptr<Handler<I, O>> handler) : handler_(std::move(handler)) {}

    std::string_view name() const override { return handler_->name(); }

    boost::asio::awaitable<Outcome<GraphValue>> call(SharedRunContext context, AgentExecution& execution,
                                                     GraphValue input) const override {
        auto decoded = ValueCodec<I>::decode(input);
        if (!decoded) co_return std::unexpected(serialize_error(std::move(decoded.error())));
        Outcome<O> output = co_await handler_->handle(std::move(*decoded), std::move(context), execution);
        if (!output) co_return std::unexpected(std::move(output.error()));
        auto encoded = ValueCodec<O>::encode(*output);
        if (!encoded) co_return std::unexpected(serialize_error(std::move(encoded.error())));
        co_return std::move(*encoded);
    }

    boost::asio::awaitable<Outcome<void>> first_typed_hook(SharedRunContext context, AgentExecution&,
                                                           std::any input) const override {
        Outcome<I> typed = downcast_input<I>(name(), std::move(input));
        if (!typed) co_return std::unexpected(std::move(typed.error()));
        co_return co_await handler_->first_typed_hook(std::move(*typed), std::move(context));
    }

    boost::asio::awaitable<Outcome<void>> second_typed_hook(SharedRunContext context, AgentExecution&,
                                                            std::any input) const override {
        Outcome<I> typed = downcast_input<I>(name(), std::move(input));
        if (!typed) co_return std::unexpected(std::move(typed.error()));
        co_return co_await handler_->second_typed_hook(std::move(*typed), std::move(context));
    }

private:
    std::unique_ptr<Handler<I, O>> handler_;
};

}  // namespace corvo::framework::graph
