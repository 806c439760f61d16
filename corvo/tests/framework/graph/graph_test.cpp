// The graph builder, compile checks, routers and the node adapter.

#include "fixtures.hpp"

#include "framework/graph/builtin_nodes.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <set>

namespace corvo::framework::graph {
namespace {

using namespace testing;
namespace bj = boost::json;

// A graph that can be built but not compiled, with the whole error text compile must give.
struct CompileCase {
    const char* label;
    std::function<void(StateGraph&)> build;
    std::string error;
};

TEST(CompileTest, RejectsGraphsOfTheWrongShapeWithTheirTexts) {
    const CompileCase cases[] = {
        {"empty", [](StateGraph&) {}, "invalid graph has no node"},
        {"two nodes without edges",
         [](StateGraph& g) {
             // Both nodes are isolated, yet the text names just the first.
             pass_node(g, "a");
             pass_node(g, "b");
         },
         "Graph contains isolated nodes (no edges): NodeIndex(0)"},
        {"isolated node beside an edge",
         [](StateGraph& g) {
             auto a = pass_node(g, "a");
             // Indexes count from 0 in the order of adding, so this node is NodeIndex(1).
             pass_node(g, "lonely");
             auto c = pass_node(g, "c");
             ASSERT_TRUE(g.add_edge(a, c));
         },
         "Graph contains isolated nodes (no edges): NodeIndex(1)"},
        {"two sources",
         [](StateGraph& g) {
             auto a = pass_node(g, "a");
             auto b = pass_node(g, "b");
             auto c = pass_node(g, "c");
             ASSERT_TRUE(g.add_edge(a, c));
             ASSERT_TRUE(g.add_edge(b, c));
         },
         "Graph has multiple start nodes"},
        {"cycle without a source",
         [](StateGraph& g) {
             // Each node has an incoming edge from the other, so neither qualifies as a start.
             auto a = pass_node(g, "a");
             auto b = pass_node(g, "b");
             ASSERT_TRUE(g.add_edge(a, b));
             ASSERT_TRUE(g.add_edge(b, a));
         },
         "no start node found in the graph, expected at least one node with no incoming edges"},
        {"a node named like a builtin",
         [](StateGraph& g) {
             auto a = pass_node(g, "a");
             // The builder accepts this name. The clash appears in compile, where the graph gets
             // its own "__END__" node.
             auto end = pass_node(g, "__END__");
             ASSERT_TRUE(g.add_edge(a, end));
         },
         "Duplicate node name: __END__"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        StateGraph graph;
        c.build(graph);
        auto compiled = compile(std::move(graph));
        ASSERT_FALSE(compiled.has_value());
        EXPECT_EQ(compiled.error().text(), c.error);
    }
}

// A lone node passes the check for isolated nodes that two unconnected nodes fail. Having no
// incoming and no outgoing edge, it is linked both from the start node and to the end node.
TEST(CompileTest, OneNodeIsBothSourceAndSink) {
    StateGraph graph;
    auto a = pass_node(graph, "a");
    auto compiled = compile(std::move(graph));
    ASSERT_TRUE(compiled.has_value());
    auto next = compiled->next(compiled->start().index);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->index, a.index);
    auto after = compiled->next(a.index);
    ASSERT_TRUE(after);
    EXPECT_EQ(compiled->node_name(after->index), "__END__");
    // The end and error nodes lead nowhere, so a run stops when it reaches either.
    EXPECT_FALSE(compiled->next(compiled->end().index));
    EXPECT_FALSE(compiled->next(compiled->error().index));
    EXPECT_EQ(compiled->node_by_name("__ERROR__")->index, compiled->error().index);
    // The node has its error edge to "__ERROR__".
    bool error_edge = false;
    compiled->store().for_each_outgoing(a.index, [&](const GraphStore::Edge& e) {
        // Accumulated with || because the node also has an edge to "__END__", and the order of the
        // two is not assumed.
        error_edge = error_edge || (e.data.kind == EdgeKind::error && e.target == compiled->error().index);
        return true;
    });
    EXPECT_TRUE(error_edge);
}

// In s -> a -> b -> a, s is the one node without incoming edges, so compile finds its start. Each
// node also has a way out, so none counts as a sink and nothing is linked to the end node. Compile
// accepts this, although plain edges alone never finish such a run.
TEST(CompileTest, CycleBehindTheSourceHasNoSinkAndTheNewestPlainEdgeWins) {
    StateGraph graph;
    auto s = pass_node(graph, "s");
    auto a = pass_node(graph, "a");
    auto b = pass_node(graph, "b");
    ASSERT_TRUE(graph.add_edge(s, a));
    ASSERT_TRUE(graph.add_edge(a, b));
    ASSERT_TRUE(graph.add_edge(b, a));
    auto compiled = compile(std::move(graph));
    ASSERT_TRUE(compiled.has_value());
    EXPECT_EQ(compiled->store().incoming_count(compiled->end().index), 0u);

    StateGraph fork;
    auto root = pass_node(fork, "root");
    auto first = pass_node(fork, "first");
    auto second = pass_node(fork, "second");
    ASSERT_TRUE(fork.add_edge(root, first));
    ASSERT_TRUE(fork.add_edge(root, second));
    auto forked = compile(std::move(fork));
    ASSERT_TRUE(forked.has_value());
    // Two plain edges leave root, and next follows the one added last.
    EXPECT_EQ(forked->next(root.index)->index, second.index);
    // Both first and second are sinks and get an edge to the end, although next does not lead from
    // root to first.
    EXPECT_EQ(forked->store().incoming_count(forked->end().index), 2u);
}

TEST(StateGraphTest, NamesEdgesAndTypeChecks) {
    StateGraph graph;
    EXPECT_EQ(graph.name(), "default");
    EXPECT_EQ(graph.store().node_count(), 0u);

    auto a = add_fn<NoValue, NoValue>(graph, "a", [](NoValue) -> Outcome<NoValue> { return NoValue{}; });
    ASSERT_TRUE(a);
    // A name is refused as soon as it is added a second time, and the failed add leaves the node
    // count at 1.
    auto again = add_fn<NoValue, NoValue>(graph, "a", [](NoValue) -> Outcome<NoValue> { return NoValue{}; });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "Duplicate node name: a");
    EXPECT_EQ(graph.store().node_count(), 1u);

    auto b = add_fn<NoValue, NoValue>(graph, "b", [](NoValue) -> Outcome<NoValue> { return NoValue{}; });
    ASSERT_TRUE(graph.add_edge(*a, *b));
    // A repeated edge between the same two nodes is accepted and stored as a second one.
    ASSERT_TRUE(graph.add_edge(*a, *b));
    EXPECT_EQ(graph.store().edge_count(), 2u);

    auto g = pass_node(graph, "g");
    // GraphValue does not pass as a wildcard here: an output of that type does not fit a NoValue
    // input. The refused edge is not stored.
    auto mismatch = graph.add_edge(g, *a);
    ASSERT_FALSE(mismatch);
    const std::string text = mismatch.error().text();
    // rfind from position 0 tests for a prefix. The type names come from TypeId's debug text, so
    // they are looked up separately instead of being spelled out in one fixed string.
    EXPECT_EQ(text.rfind("Type mismatch: source(g) output type ", 0), 0u) << text;
    EXPECT_NE(text.find("does not match destination(a) input type "), std::string::npos) << text;
    EXPECT_NE(text.find(TypeId::of<GraphValue>().debug()), std::string::npos);
    EXPECT_NE(text.find(TypeId::of<NoValue>().debug()), std::string::npos);
    EXPECT_EQ(graph.store().edge_count(), 2u);
}

// A router over a small tagged value: {"n": number}.
struct Routed {
    int n = 0;
};
// Provides the JSON form in which the tests hand a Routed to the routers.
CORVO_JSON_RECORD(Routed, (), (n))

std::set<std::string> keyed_edges(const StateGraph& graph, std::uint32_t router) {
    std::set<std::string> keys;
    graph.store().for_each_outgoing(router, [&](const GraphStore::Edge& e) {
        // Edges of other kinds are left out, and the set drops the order of adding, so a test can
        // compare a router's whole table at once.
        if (e.data.kind == EdgeKind::keyed) keys.insert(e.data.key + "->" + std::to_string(e.target));
        return true;
    });
    return keys;
}

// Each failure must come before add_router touches the graph; the counts at the end would show a
// router node or edge left behind.
TEST(RouterTest, RouteBuilderFailuresLeaveTheGraphUnchanged) {
    StateGraph graph;
    auto source = add_fn<GraphValue, Routed>(graph, "source", [](GraphValue) -> Outcome<Routed> { return Routed{}; });
    auto target = pass_node(graph, "target");
    const auto edges = graph.store().edge_count();

    {
        // Default and source are both missing here, and the default is the one reported.
        RouteBuilder<Routed> neither(graph, "r");
        EXPECT_EQ(std::move(neither).add_router().error().text(), "node index default branch not found not found");
    }
    {
        RouteBuilder<Routed> no_source(graph, "r");
        no_source.set_default(target);
        EXPECT_EQ(std::move(no_source).add_router().error().text(), "node index from Node not found not found");
    }
    {
        // The name is already that of a node. With source and default set, the clash is what
        // add_router reports.
        RouteBuilder<Routed> duplicate(graph, "target");
        duplicate.set_source(*source).set_default(target);
        EXPECT_EQ(std::move(duplicate).add_router().error().text(), "Duplicate node name: target");
    }
    EXPECT_EQ(graph.store().edge_count(), edges);
    EXPECT_EQ(graph.store().node_count(), 2u);
}

TEST(RouterTest, RoutesInOrderThenTheDefaultWithNull) {
    StateGraph graph;
    auto source = add_fn<GraphValue, Routed>(graph, "source", [](GraphValue) -> Outcome<Routed> { return Routed{}; });
    auto big = pass_node(graph, "big");
    auto odd = pass_node(graph, "odd");
    auto other = pass_node(graph, "other");
    RouteBuilder<Routed> builder(graph, "classify");
    builder.set_source(*source);
    // Routes are tried in the order they were added, and the first to return a value decides both
    // the target and the value passed on. Routes of one router may return different types.
    builder.add_route(
        [](const AgentExecution&, const Routed& r) -> std::optional<GraphValue> {
            return r.n > 10 ? std::optional<GraphValue>(GraphValue("big")) : std::nullopt;
        },
        big);
    builder.add_route(
        [](const AgentExecution&, const Routed& r) -> std::optional<Routed> {
            return r.n % 2 ? std::optional<Routed>(r) : std::nullopt;
        },
        odd);
    // A second route to the same target shares its key and edge; the first route decides first.
    builder.add_route([](const AgentExecution&, const Routed&) -> std::optional<NoValue> { return NoValue{}; }, big);
    builder.set_default(odd);    // replaced below
    // The last default wins. odd keeps its edge because a route leads to it, not because it was
    // the default for a moment.
    builder.set_default(other);
    ASSERT_TRUE(std::move(builder).add_router());

    auto router_index = *graph.index_of("classify");
    // Four edges come from three routes and a default: the two routes to big share one, odd has
    // one, and other has two, under its own index key and under "__default__".
    EXPECT_EQ(keyed_edges(graph, router_index),
              (std::set<std::string>{index_key(big.index) + "->" + std::to_string(big.index),
                                     index_key(odd.index) + "->" + std::to_string(odd.index),
                                     index_key(other.index) + "->" + std::to_string(other.index),
                                     "__default__->" + std::to_string(other.index)}));

    const GraphRouter& router = *graph.store().node(router_index)->data.router();
    EXPECT_EQ(router.input, TypeId::of<Routed>());
    AgentExecution execution;
    // Routers take graph values, so the record is encoded first and decoded again inside route.
    auto decide = [&](int n) { return router.route(nullptr, execution, json::encode(Routed{n})); };

    // 11 is above 10 and also odd; the earlier route takes it.
    auto d = decide(11);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->key, index_key(big.index));
    EXPECT_EQ(d->value, GraphValue("big"));
    EXPECT_EQ(d->value_type, any_value_id());

    // 3 fails the first test and passes the second, which sends the record itself on.
    d = decide(3);
    EXPECT_EQ(d->key, index_key(odd.index));
    EXPECT_EQ(d->value, json::encode(Routed{3}));

    d = decide(4);  // the catch-all third route leads to big with null
    EXPECT_EQ(d->key, index_key(big.index));
    EXPECT_TRUE(d->value.is_null());

    // Input that does not decode to Routed comes back as an InternalError, where a handler node
    // given bad input reports a SerializeError.
    auto bad = router.route(nullptr, execution, GraphValue("not a record"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(std::holds_alternative<core::agent_error::InternalError>(bad.error()));
}

TEST(RouterTest, RouterWithoutRoutesAlwaysTakesTheDefault) {
    StateGraph graph;
    auto source = add_fn<GraphValue, Routed>(graph, "source", [](GraphValue) -> Outcome<Routed> { return Routed{}; });
    auto fallback = pass_node(graph, "fallback");
    RouteBuilder<Routed> builder(graph, "only_default");
    builder.set_source(*source).set_default(fallback);
    ASSERT_TRUE(std::move(builder).add_router());
    const GraphRouter& router = *graph.store().node(*graph.index_of("only_default"))->data.router();
    AgentExecution execution;
    auto d = router.route(nullptr, execution, json::encode(Routed{5}));
    ASSERT_TRUE(d);
    // The decision carries the target's index key, not "__default__", although the router has
    // edges under both.
    EXPECT_EQ(d->key, index_key(fallback.index));
    EXPECT_TRUE(d->value.is_null());
}

// Keys here are positions in the list of targets, not node indexes. The source takes index 0, so
// branch 0 leads to node 1 and branch 3 to node 4. There is no "__default__" edge.
TEST(RouterTest, BranchRouterKeysAreBranchNumbersWithoutDefault) {
    StateGraph graph;
    auto source = add_fn<GraphValue, Routed>(graph, "source", [](GraphValue) -> Outcome<Routed> { return Routed{}; });
    std::vector<NodeHandle> targets;
    for (int i = 0; i < 4; ++i) targets.push_back(pass_node(graph, "t" + std::to_string(i)));
    ASSERT_TRUE(add_branch_router<Routed>(graph, "branches", *source, targets, [](const Routed& r) {
        // n doubles as the branch number, so it must stay below the four targets. Zero sends no
        // value; other numbers pass the record along.
        return r.n == 0 ? branch_choice(0, NoValue{}) : branch_choice(static_cast<std::uint8_t>(r.n), r);
    }));
    auto index = *graph.index_of("branches");
    std::set<std::string> expected;
    for (int i = 0; i < 4; ++i) expected.insert(std::to_string(i) + "->" + std::to_string(targets[i].index));
    EXPECT_EQ(keyed_edges(graph, index), expected);

    const GraphRouter& router = *graph.store().node(index)->data.router();
    AgentExecution execution;
    auto zero = router.route(nullptr, execution, json::encode(Routed{0}));
    EXPECT_EQ(zero->key, "0");
    EXPECT_TRUE(zero->value.is_null());
    // The type travels beside the value, so a null from NoValue can be told from the Routed sent
    // by branch 3.
    EXPECT_EQ(zero->value_type, no_value_id());
    auto three = router.route(nullptr, execution, json::encode(Routed{3}));
    EXPECT_EQ(three->key, "3");
    EXPECT_EQ(three->value_type, TypeId::of<Routed>());

    // A plain edge out of a router fails the type check; routers reach targets by their tables.
    auto router_handle = NodeHandle{TypeId::of<Routed>(), router_output_id(), index};
    // The handle's output type is the router's own, which does not match the GraphValue input of
    // the target.
    EXPECT_FALSE(graph.add_edge(router_handle, targets[0]));
}

TEST(NodeAdapterTest, DecodesInputsEncodesOutputsAndPassesErrorsThrough) {
    boost::asio::io_context io;
    AgentExecution execution;
    int entered = 0;
    HandlerNode<NoValue, NoValue> unit(std::make_unique<FnHandler<NoValue, NoValue>>("unit", [&](NoValue) -> Outcome<NoValue> {
        ++entered;
        return NoValue{};
    }));
    EXPECT_TRUE(run_sync(io, unit.call(nullptr, execution, nullptr))->is_null());
    // NoValue is encoded as null and nothing else decodes to it, not even an empty object.
    // Decoding fails before the handler is called, so the counter stays at the 1 from the good
    // call.
    for (GraphValue bad : {GraphValue(bj::object{}), GraphValue(1), GraphValue("x")}) {
        auto r = run_sync(io, unit.call(nullptr, execution, bad));
        ASSERT_FALSE(r);
        EXPECT_TRUE(std::holds_alternative<core::agent_error::SerializeError>(r.error()));
    }
    EXPECT_EQ(entered, 1);

    HandlerNode<GraphValue, GraphValue> start(std::make_unique<StartHandler>());
    GraphValue ordered = bj::parse(R"({"z":1,"a":[true,null],"m":"x"})");
    // Compared as text, because equality of Boost.JSON objects ignores key order and would not
    // notice z, a, m being rearranged.
    EXPECT_EQ(bj::serialize(*run_sync(io, start.call(nullptr, execution, ordered))), bj::serialize(ordered));

    HandlerNode<GraphValue, NoValue> failing(std::make_unique<FnHandler<GraphValue, NoValue>>(
        "failing", [](GraphValue) -> Outcome<NoValue> { return std::unexpected(AgentError(core::agent_error::AgentNotFound{"x"})); }));
    // The handler's own error comes out as it went in, not wrapped in an adapter error.
    auto failed = run_sync(io, failing.call(nullptr, execution, nullptr));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "agent x not found");

    HandlerNode<AgentError, NoValue> error_node(std::make_unique<ErrorHandler>(nullptr));
    // The error node's input is an AgentError in JSON form. A bare name is enough for an error
    // without data; an object with two names, or a number, is refused.
    EXPECT_TRUE(run_sync(io, error_node.call(nullptr, execution, GraphValue("TaskCanceled"))));
    for (GraphValue bad : {bj::parse(R"({"InternalError":"a","TaskNotFound":"b"})"), GraphValue(3)})
        EXPECT_FALSE(run_sync(io, error_node.call(nullptr, execution, bad)));

    // The typed hooks: their defaults succeed; a value of the wrong type is an internal error.
    EXPECT_TRUE(run_sync(io, unit.first_typed_hook(nullptr, execution, std::any(NoValue{}))));
    // The any holds an int where the hook expects NoValue. The mismatch must come back as an error
    // naming the node, since run_sync would rethrow an exception into the test.
    auto wrong = run_sync(io, unit.second_typed_hook(nullptr, execution, std::any(42)));
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().text().find("[unit]Failed to downcast input"), std::string::npos) << wrong.error().text();
}

}  // namespace
}  // namespace corvo::framework::graph
