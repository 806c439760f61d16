// Service "core_memory" through corvo-host on its own data folder: the memories stored there
// listed newest first, one read, one forgotten with its undo snapshot, and the snapshots of a
// tool call with their statuses.

#include "handler_calls.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace corvo::e2e {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so each has its own data folder, host and request
// ids. Rows are written straight into the host's database while it runs, then read back through
// the service.
class CoreMemoryE2E : public ::testing::Test {
protected:
    // With `with_project` the request comes from "cm-project", the project that memory() gives its
    // project rows.
    std::string request(const char* method, json::value data, bool with_project = false) {
        auto envelope = user_request("core_memory", method, std::move(data));
        if (with_project) envelope["client_info"].as_object()["project_id"] = "cm-project";
        return reply_of(host, ++id, std::move(envelope));
    }
    std::vector<json::object> sql(const std::string& statement) { return host_sql(data.path(), statement); }
    // A row belongs either to user 10001 or to project "cm-project", and the other owner column
    // stays NULL. `created` is in seconds and fills both time columns, so it alone sets a row's
    // place in the list.
    void memory(const std::string& id, const std::string& scope, int created, const std::string& version) {
        const bool user = scope == "user";
        sql("INSERT INTO core_memory (memento_id, content, user_id, project_id, scope, hit_count, created_at, "
            "updated_at, category, keywords, via, title, version) VALUES ('" + id + "', 'content " + id + "', " +
            (user ? "'10001', NULL" : "NULL, 'cm-project'") + ", '" + scope + "', 2, " + std::to_string(created) +
            ", " + std::to_string(created) + ", 'knowledge', 'k1|k2', 'request', 'title " + id + "', '" + version + "')");
    }
    // Each row hangs on the tool call "call-cm-1", which lets the test tell these rows from those
    // the host writes itself.
    void snapshot(const std::string& picms, const std::string& memento, const std::string& type,
                  const std::string& version) {
        sql("INSERT INTO plan_item_core_memory_snapshot (picms_id, toolcall_id, memento_id, snapshot_type, scope, "
            "created_at, updated_at, version, title, content) VALUES ('" + picms + "', 'call-cm-1', '" + memento +
            "', '" + type + "', 'user', 5, 6, '" + version + "', 't', 'c')");
    }
    // A reply without a data array comes back whole as the only element, so a failed comparison
    // prints the error instead of an empty list.
    static std::vector<std::string> ids(const std::string& reply) {
        std::vector<std::string> out;
        auto parsed = json::parse(reply);
        if (!parsed.is_object() || !parsed.as_object().contains("data") || !parsed.at("data").is_array()) return {reply};
        for (const auto& e : parsed.at("data").as_array()) out.emplace_back(e.at("memento_id").as_string());
        return out;
    }

    // Declared before the host, which takes its path from it; members are destroyed in reverse
    // order, so the folder also outlives the host.
    TempDir data;
    IpcHost host{HostOptions{.data_dir = data.path()}};
    int id = 0;
};

TEST_F(CoreMemoryE2E, ListsReadsForgetsAndShowsSnapshotStatuses) {
    // The first request also opens the database the rows below go into.
    EXPECT_EQ(request("get_core_memories", nullptr), R"({"message":"success","code":0,"data":[]})");
    memory("mem-old", "user", 100, "v1");
    memory("mem-new", "user", 300, "v1");
    memory("mem-proj", "project", 200, "v1");

    // Newest first by creation time: 300, 200, 100. Without the project, the next request loses
    // the row in the middle.
    EXPECT_EQ(ids(request("get_core_memories", nullptr, true)),
              (std::vector<std::string>{"mem-new", "mem-proj", "mem-old"}));
    EXPECT_EQ(ids(request("get_core_memories", nullptr)), (std::vector<std::string>{"mem-new", "mem-old"}));
    // The stored 'k1|k2' is returned as an array, and 100 seconds as one minute forty after the
    // epoch.
    EXPECT_EQ(request("get_core_memory", json::object{{"memento_id", "mem-old"}}),
              R"({"message":"success","code":0,"data":{"memento_id":"mem-old","user_id":"10001","title":"title mem-old",)"
              R"("category":"knowledge","via":"request","keywords":["k1","k2"],"content":"content mem-old",)"
              R"("hit_count":2,"last_used_at":null,"version":"v1","created_at":"1970-01-01T00:01:40",)"
              R"("updated_at":"1970-01-01T00:01:40"}})");

    // The status comes from comparing the snapshot with the stored memory: v1 against v1 is
    // current, v0 against v1 is outdated, and mem-gone has no row, so it is deleted.
    snapshot("snap-1", "mem-new", "ia", "v1");
    snapshot("snap-2", "mem-old", "iam", "v0");
    snapshot("snap-3", "mem-gone", "id", "v1");
    auto listed = json::parse(request("get_operation_snapshot_by_toolcall_id", json::object{{"toolcall_id", "call-cm-1"}}));
    std::vector<std::string> statuses;
    for (const auto& e : listed.at("data").as_array()) statuses.emplace_back(e.at("status").as_string());
    EXPECT_EQ(statuses, (std::vector<std::string>{"current", "outdated", "deleted"})) << listed;

    // Forgetting removes the row but leaves an undo snapshot behind, which the two queries below
    // check.
    EXPECT_EQ(request("forget_core_memory", json::object{{"memento_id", "mem-new"}, {"from", "hv"}}),
              R"({"message":"success","code":0,"data":null})");
    EXPECT_TRUE(sql("SELECT memento_id FROM core_memory WHERE memento_id = 'mem-new'").empty());
    // Leaves out snap-1, which is also about mem-new, so the one remaining row is the snapshot
    // that forgetting wrote.
    auto kinds = sql("SELECT snapshot_type FROM plan_item_core_memory_snapshot WHERE memento_id = 'mem-new' AND "
                     "toolcall_id <> 'call-cm-1'");
    ASSERT_EQ(kinds.size(), 1u);
    EXPECT_EQ(kinds.front().at("snapshot_type"), "uhd");
    EXPECT_EQ(request("get_core_memory", json::object{{"memento_id", "mem-new"}}),
              R"({"message":"Invalid data for core_memory_repository: Core memory with ID mem-new not found",)"
              R"("code":4000,"data":null})");
    // mem-old still exists, so this refusal is about the missing reference snapshot. The unknown
    // method below shares its code 1010003, and only the message tells them apart.
    EXPECT_EQ(request("get_reference", json::object{{"plan_item_id", "p"}, {"memento_id", "mem-old"}}),
              R"({"message":"reference snapshot not found","code":1010003,"data":null})");
    EXPECT_EQ(request("forget", json::object{}), R"({"message":"unknown method forget","code":1010003,"data":null})");
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
