#pragma once
// Declares a route-list router: a name, a source node, routes tried in declaration order (each a
// predicate over the source's typed output with a target) and a default target, which receives
// JSON null when no route matches.

#include "framework/graph/router.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::framework::graph {

template <class T>
class RouteBuilder {
public:
    // Nothing when the route does not match; else the value the target receives.
    using Predicate = std::function<std::optional<GraphValue>(const AgentExecution&, const T&)>;

    struct Route {
        Predicate predicate;
        NodeHandle target;
    };

    RouteBuilder(StateGraph& graph, std::string_view name) : name_(name), graph_(graph) {}

    RouteBuilder& set_source(const NodeHandle& source) {
        source_ = source;
        return *this;
    }
    RouteBuilder& set_default(const NodeHandle& target) {
        default_ = target;
        return *this;
    }

    // `predicate` returns an optional payload: a record, a list of records, a graph value or
    // NoValue (JSON null).
    template <class F>
    RouteBuilder& add_route(F predicate, const NodeHandle& target) {
        using Payload = typename std::invoke_result_t<F&, const AgentExecution&, const T&>::value_type;
        Predicate wrapped = [p = std::move(predicate)](const AgentExecution& execution,
                                                       const T& value) -> std::optional<GraphValue> {
            std::optional<Payload> payload = p(execution, value);
            if (!payload) return std::nullopt;
            auto encoded = ValueCodec<Payload>::encode(*payload);
            if (!encoded) throw std::logic_error("route payload does not encode: " + encoded.error());
            return std::move(*encoded);
        };
        routes_.push_back(Route{std::move(wrapped), target});
        return *this;
    }

    // Inserts the router node and its edges; fails with NodeNotFound ("default branch not found",
    // then "from Node not found") or DuplicateNodeName.
    std::expected<void, GraphError> add_router() &&;

private:
    std::optional<NodeHandle> default_;
    std::string name_;
    std::vector<Route> routes_;
    StateGraph& graph_;
    std::optional<NodeHandle> source_;
};

template <class T>
std::expected<void, GraphError> RouteBuilder<T>::add_router() && {
    if (!default_) return std::unexpected(node_not_found("default branch not found"));
    if (!source_) return std::unexpected(node_not_found("from Node not found"));
    std::vector<std::pair<std::string, BranchTarget>> keys;
    auto put = [&keys](const NodeHandle& target) {
        std::string key = index_key(target.index);
        for (auto& entry : keys)
            if (entry.first == key) {
                entry.second = BranchTarget{target.index, target.input};
                return;
            }
        keys.emplace_back(std::move(key), BranchTarget{target.index, target.input});
    };
    for (const Route& route : routes_) put(route.target);
    put(*default_);
    RouterFunction function = [routes = std::move(routes_), fallback = *default_](
                                  const SharedRunContext&, const AgentExecution& execution,
                                  const GraphValue& value) -> Outcome<RouteDecision> {
        auto decoded = ValueCodec<T>::decode(value);
        if (!decoded) return std::unexpected(internal_error(std::move(decoded.error())));
        for (const Route& route : routes) {
            std::optional<GraphValue> chosen = route.predicate(execution, *decoded);
            if (chosen) return RouteDecision{index_key(route.target.index), std::move(*chosen), any_value_id()};
        }
        return RouteDecision{index_key(fallback.index), GraphValue(nullptr), any_value_id()};
    };
    const NodeHandle default_target = *default_;
    return detail::insert_router(graph_, std::move(name_), *source_, std::move(keys), std::move(function),
                                 &default_target);
}

}  // namespace corvo::framework::graph
