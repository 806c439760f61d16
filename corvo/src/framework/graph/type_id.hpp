#pragma once
// The identity of a node's input or output type, as the graph checks edges with it, and the few
// identities the graph itself gives meaning to.

#include <boost/json/value.hpp>

#include <string>
#include <typeinfo>

namespace corvo::framework::graph {

// A handler that takes or produces nothing; its graph value is JSON null.
struct NoValue {
    bool operator==(const NoValue&) const = default;
};

// Every router node reports this as its output.
struct RouterOutput {};
// A route-list router's decisions carry a value of unstated type.
struct AnyValue {};

class TypeId {
public:
    template <class T>
    static TypeId of() noexcept {
        return TypeId(&typeid(T));
    }

    bool operator==(const TypeId& other) const noexcept { return *info_ == *other.info_; }

    // The qualified type name.
    std::string name() const;
    // TypeId("corvo::agent_v3::CallTool")
    std::string debug() const;

private:
    explicit TypeId(const std::type_info* info) : info_(info) {}
    const std::type_info* info_;
};

using GraphValue = boost::json::value;

inline TypeId graph_value_id() { return TypeId::of<GraphValue>(); }
inline TypeId no_value_id() { return TypeId::of<NoValue>(); }
inline TypeId router_output_id() { return TypeId::of<RouterOutput>(); }
inline TypeId any_value_id() { return TypeId::of<AnyValue>(); }

}  // namespace corvo::framework::graph
