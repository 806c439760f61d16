// Version tags, the metadata documents and the resolution of "now".
#include "corvo/snapshot/v2/metadata.hpp"
#include "corvo/snapshot/v2/records.hpp"

#include <gtest/gtest.h>

namespace corvo::snapshot::v2 {
namespace {

using namespace std::chrono;

TEST(VersionTags, NamesAndDebugForms) {
    EXPECT_EQ(to_tag(version::ToolCall{"m1", "t7"}), "toolcall-m1-t7");
    EXPECT_EQ(to_tag(version::ChainStart{"s1"}), "chain-start-s1");
    EXPECT_EQ(to_tag(version::BeforeChatTurn{"m1"}), "before-chat-turn-m1");
    EXPECT_EQ(to_tag(version::AfterChatTurn{"m1"}), "after-chat-turn-m1");
    // This tag holds the current time, so only its prefix can be compared; the exact layout is
    // checked below with fixed times.
    EXPECT_TRUE(to_tag(version::UserOperation{}).starts_with("user-"));
    // The parts are padded to fixed widths, so 42 ms is written as "042" and 8:30:15 as "083015".
    const auto at = sys_days(year(2025) / 3 / 14) + hours(8) + minutes(30) + seconds(15) + milliseconds(42);
    EXPECT_EQ(user_operation_tag(at), "user-20250314.083015.042");
    EXPECT_EQ(user_operation_tag(sys_days(year(2025) / 3 / 14)), "user-20250314.000000.000");
    // The id is wrapped in VersionId because a bare alternative would convert equally well to both
    // overloads of debug_form, the plain and the optional one.
    EXPECT_EQ(debug_form(VersionId(version::BeforeChatTurn{"m1"})), "BeforeChatTurn { message_id: \"m1\" }");
    EXPECT_EQ(debug_form(VersionId(version::UserOperation{})), "UserOperation");
    EXPECT_EQ(debug_form(std::optional<VersionId>()), "None");
    EXPECT_EQ(debug_form(std::optional<VersionId>(version::ToolCall{"m", "t"})),
              "Some(ToolCall { message_id: \"m\", toolcall_id: \"t\" })");
}

TEST(FirstGraph, ResolveNow) {
    auto initial = initial_first_graph();
    EXPECT_EQ(to_text(initial), R"({"version_id_history":["now"],"graph":{"now":{}},"now_index":{"now":[]}})");
    // With nothing listed under "now" no path is returned, yet the history entry and the graph key
    // still take the new id and the index loses its "now" key.
    EXPECT_TRUE(resolve_now(initial, "C1").empty());
    EXPECT_EQ(to_text(initial), R"({"version_id_history":["C1"],"graph":{"C1":{}},"now_index":{}})");

    // History not ending in "now": left alone, listed values still patched, the "now" key renamed.
    SnapshotVersionFileFirstGraph g{{"C0"},
                                    {{"C0", {{"a", "now"}, {"b", "now"}}}, {"now", {{"c", "now"}}}},
                                    {{"C0", {"a"}}, {"now", {"c"}}, {"gone", {"x"}}}};
    // Only paths listed under "now" are returned. "a", listed under C0, is patched without being
    // reported, and "gone", which has no map in the graph, just disappears with the index.
    EXPECT_EQ(resolve_now(g, "C1"), std::vector<std::string>{"c"});
    EXPECT_EQ(g.version_id_history, std::vector<std::string>{"C0"});
    EXPECT_EQ(g.graph.at("C0").at("a"), "C1");
    EXPECT_EQ(g.graph.at("C0").at("b"), "now");  // not listed: unchanged
    EXPECT_EQ(g.graph.at("C1").at("c"), "C1");
    EXPECT_FALSE(g.graph.contains("now"));
    EXPECT_TRUE(g.now_index.empty());

    // "now"'s map replaces one already stored under the id.
    SnapshotVersionFileFirstGraph both{{"now"}, {{"C1", {{"old", "C1"}}}, {"now", {{"new", "now"}}}}, {}};
    resolve_now(both, "C1");
    EXPECT_EQ(both.graph.at("C1"), (std::map<std::string, std::string>{{"new", "now"}}));
}

TEST(LatestChange, ResolveNowReportsAChangeOnlyWithPendingPaths) {
    // The collection has a tag and a map entry but no pending paths, so resolving reports false
    // and leaves "a" at C0.
    SnapshotFileLatestChangeCollection c{"toolcall", "before-chat-turn-m1", {{"a", "C0"}}, {}};
    EXPECT_FALSE(resolve_now(c, "C1"));
    EXPECT_EQ(c.map.at("a"), "C0");
    // One path the map already has and one it lacks: "a" is overwritten with C1, "b" is inserted,
    // and the pending list is emptied so that the same paths are not resolved twice.
    c.now_index = {"a", "b"};
    EXPECT_TRUE(resolve_now(c, "C1"));
    EXPECT_EQ(c.map, (std::map<std::string, std::string>{{"a", "C1"}, {"b", "C1"}}));
    EXPECT_TRUE(c.now_index.empty());
}

TEST(MetadataText, ObjectOrArrayFormsAndTheirFaults) {
    // The array form goes by position: history, graph, then index. The object form goes by key, so
    // its order is free and the unknown key "extra" is skipped.
    auto as_array = read_first_graph(R"([["C1","now"],{"C1":{"a.txt":"C2"}},{"now":["a.txt"]}])");
    auto as_object = read_first_graph(
        R"({"now_index":{"now":["a.txt"]},"extra":1,"graph":{"C1":{"a.txt":"C2"}},"version_id_history":["C1","now"]})");
    ASSERT_TRUE(as_array) << as_array.error().text();
    ASSERT_TRUE(as_object) << as_object.error().text();
    EXPECT_EQ(to_text(*as_array), to_text(*as_object));

    // A missing field and an explicit null both read as nullopt. Writing always spells out the
    // null, so the text of "a" changes from {} on a round trip.
    auto attrs = read_extra_attr_map(R"({"a":{},"b":{"real_relative_path":null},"c":{"real_relative_path":"C"}})");
    ASSERT_TRUE(attrs) << attrs.error().text();
    EXPECT_EQ(attrs->at("a").real_relative_path, std::nullopt);
    EXPECT_EQ(attrs->at("b").real_relative_path, std::nullopt);
    EXPECT_EQ(attrs->at("c").real_relative_path, "C");
    EXPECT_EQ(to_text(*attrs), R"({"a":{"real_relative_path":null},"b":{"real_relative_path":null},"c":{"real_relative_path":"C"}})");

    struct Bad {
        const char* text;
        const char* cause;
    };
    // A repeated key is an error even when both values are equal, and a missing or mistyped field
    // is not replaced by a default.
    for (const Bad& bad : {Bad{R"({"version_id_history":[],"graph":{},"now_index":{},"graph":{}})", "duplicate field"},
                           Bad{R"({"version_id_history":[],"graph":{}})", "missing field `now_index`"},
                           Bad{R"({"version_id_history":"x","graph":{},"now_index":{}})", "invalid type"},
                           Bad{"not json", ""}}) {
        auto r = read_first_graph(bad.text);
        ASSERT_FALSE(r) << bad.text;
        // The message repeats the whole input, while the parser's own cause is found in the first
        // element of the error's chain.
        EXPECT_EQ(r.error().message(), std::string("deserialize SnapshotVersionFileFirstGraph failed: ") + bad.text);
        EXPECT_NE(r.error().chain().front().find(bad.cause), std::string::npos) << r.error().text();
    }
    // The key of the outer map repeats the name held inside the entry.
    auto storage = read_latest_change_storage(R"({"toolcall":{"name":"toolcall","tag":"t","map":{},"now_index":[]}})");
    ASSERT_TRUE(storage) << storage.error().text();
    EXPECT_EQ(storage->at("toolcall").tag, "t");
}

}  // namespace
}  // namespace corvo::snapshot::v2
