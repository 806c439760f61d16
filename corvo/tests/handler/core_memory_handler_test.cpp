// The handler of service "core_memory" on the encrypted database: the list's order, one memory's
// reply forms, forgetting with its snapshot type and event, the snapshots with their statuses,
// and the failures of each method.

#include "fixture.hpp"

#include "../dal/suite_database.hpp"
#include "../telemetry_events/support.hpp"

#include "domain/memory/core_memory/core_memory_service.hpp"
#include "handler/core_memory/core_memory_handler.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace corvo::handler {
namespace {

using memory::CoreMemorySnapshotType;

// Asked for its strategy, the A/B service gives none (the defaults hold).
struct SilentAbTest final : abtest::AbTestConfigService {
    boost::asio::awaitable<std::expected<abtest::ABTestShallowMemento, std::string>> get_abtest_shallow_memento_with_fetch(
        chat::AgentContext, std::optional<std::uint64_t>) override {
        co_return abtest::ABTestShallowMemento();
    }
    boost::asio::awaitable<std::expected<ide_command::ABTestCoreMemory, std::string>> get_abtest_core_memory_with_fetch(
        chat::AgentContext, std::optional<std::uint64_t>) override {
        co_return std::unexpected(std::string("no answer"));
    }
};

std::string fresh(std::string_view prefix) {
    static std::atomic<int> n{0};
    return std::string(prefix) + "-cmh-" + std::to_string(++n);
}

class CoreMemoryHandlerDb : public dal_test::AgentDbSuite<CoreMemoryHandlerDb> {
protected:
    void SetUp() override {
        AgentDbSuite::SetUp();
        memory::CoreMemoryServiceDeps deps;
        auto abtest = std::make_shared<SilentAbTest>();
        deps.repository = std::make_shared<memory::CoreMemoryRepository>(*db_, memory::hybrid_config_loader(abtest));
        deps.snapshots = snapshots;
        deps.abtest = abtest;
        deps.estimate_tokens = [](std::string_view t) { return static_cast<std::int64_t>(t.size()); };
        auto module = framework::TypeRegistry::child_of(default_service_module());
        module->set_global<std::shared_ptr<memory::CoreMemoryService>>(
            std::make_shared<memory::CoreMemoryServiceImpl>(std::move(deps)));
        module->set_global<std::shared_ptr<memory::PlanItemCoreMemorySnapshotService>>(snapshots);
        this->module = module;
    }

    void exec(const std::string& sql) {
        auto r = dal_test::run(db_->execute_sql(sql));
        ASSERT_TRUE(r) << r.error().display() << "\n" << sql;
    }
    // A stored memory of `owner` in `scope` created at `created` (Unix seconds).
    void insert(const std::string& id, const std::string& owner, const std::string& scope, std::int64_t created,
                const std::string& version = "v1", const std::string& last_used = "NULL") {
        const bool user = scope == "user";
        exec("INSERT INTO core_memory (memento_id, content, user_id, project_id, scope, hit_count, last_used_at, "
             "created_at, updated_at, category, keywords, via, title, version) VALUES ('" + id + "', 'c of " + id +
             "', " + (user ? "'" + owner + "', NULL" : "NULL, '" + owner + "'") + ", '" + scope + "', 4, " + last_used +
             ", " + std::to_string(created) + ", " + std::to_string(created + 5) +
             ", 'rule', 'a|b', 'discovery', 't of " + id + "', '" + version + "')");
    }
    void insert_snapshot(const std::string& picms, const std::string& plan_item, const std::string& toolcall,
                         const std::string& memento, const std::string& type, const std::string& scope,
                         const std::string& version, bool bare = false) {
        exec("INSERT INTO plan_item_core_memory_snapshot (picms_id, plan_item_id, toolcall_id, memento_id, snapshot_type, "
             "category, keywords, via, scope, hit_count, last_used_at, created_at, updated_at, version, title, content) "
             "VALUES ('" + picms + "', " + (plan_item.empty() ? "NULL" : "'" + plan_item + "'") + ", " +
             (toolcall.empty() ? "NULL" : "'" + toolcall + "'") + ", '" + memento + "', '" + type + "', " +
             (bare ? "NULL, NULL, NULL" : "'plan', 'x|y', 'request'") + ", '" + scope + "', " +
             (bare ? "NULL, NULL" : "2, 70") + ", 50, 60, '" + version + "', 'st', 'sc')");
    }
    std::string call(const std::string& method, bj::value data, const std::string& user,
                     std::optional<std::string> project = std::nullopt) {
        auto request = testing::make_request("core_memory", method, std::move(data), user);
        request.client_info.project_id = std::move(project);
        // The handler itself: the router's boot wait would hold requests of an unknown user.
        auto captured = std::make_shared<testing::Captured>();
        auto base = std::make_shared<BaseHandler>(std::make_unique<testing::CapturingSender>(captured),
                                                  std::make_shared<telemetry::DrelmExtras>(), module);
        auto ctx = std::make_shared<const chat::AgentContext>(build_agent_context(request));
        testing::run(CoreMemoryHandlerImpl().handle(std::move(request), base, ctx, {}));
        auto texts = captured->texts();
        EXPECT_EQ(texts.size(), 1u) << method;
        return texts.empty() ? std::string() : texts.back();
    }
    static std::string error(int code, const std::string& message) {
        return R"({"message":")" + message + R"(","code":)" + std::to_string(code) + R"(,"data":null})";
    }
    static std::string success(const std::string& data) { return R"({"message":"success","code":0,"data":)" + data + "}"; }

    std::shared_ptr<memory::PlanItemCoreMemorySnapshotServiceImpl> snapshots =
        std::make_shared<memory::PlanItemCoreMemorySnapshotServiceImpl>(
            std::make_shared<memory::PlanItemCoreMemorySnapshotRepository>(*db_));
    std::shared_ptr<const ServiceModule> module;
};

TEST_F(CoreMemoryHandlerDb, ListsNewestFirstUserBeforeProjectWithinASecond) {
    const auto user = fresh("u"), project = fresh("p");
    insert(user + "-10", user, "user", 10);
    insert(user + "-30", user, "user", 30);
    insert(user + "-20", user, "user", 20);
    insert(project + "-30", project, "project", 30);
    auto ids = [](const std::string& reply) {
        std::vector<std::string> out;
        const auto parsed = bj::parse(reply);
        for (const auto& e : parsed.at("data").as_array()) out.emplace_back(e.at("memento_id").as_string());
        return out;
    };
    const auto with_project = call("get_core_memories", nullptr, user, project);
    EXPECT_EQ(ids(with_project), (std::vector<std::string>{user + "-30", project + "-30", user + "-20", user + "-10"}));
    EXPECT_NE(with_project.find(R"({"scope":"project","memento_id":")" + project +
                                R"(-30","category":"rule","keywords":["a","b"],"title":"t of )" + project +
                                R"(-30","version":"v1","created_at":30})"),
              std::string::npos)
        << with_project;
    // Without an open project only the user's memories; malformed data is ignored.
    EXPECT_EQ(ids(call("get_core_memories", "{not json", user)),
              (std::vector<std::string>{user + "-30", user + "-20", user + "-10"}));
    EXPECT_EQ(call("get_core_memories", nullptr, fresh("nobody")), success("[]"));
}

TEST_F(CoreMemoryHandlerDb, GetsEachScopeInItsOwnKeyOrder) {
    const auto user = fresh("u"), project = fresh("p");
    insert(user + "-m", user, "user", 1700000000);
    insert(project + "-m", project, "project", 1700000000, "v2", "1700000100");
    EXPECT_EQ(call("get_core_memory", bj::object{{"memento_id", user + "-m"}}, user),
              success(R"({"memento_id":")" + user + R"(-m","user_id":")" + user +
                      R"(","title":"t of )" + user + R"(-m","category":"rule","via":"discovery","keywords":["a","b"],)"
                      R"("content":"c of )" + user + R"(-m","hit_count":4,"last_used_at":null,"version":"v1",)"
                      R"("created_at":"2023-11-14T22:13:20","updated_at":"2023-11-14T22:13:25"})"));
    EXPECT_EQ(call("get_core_memory", bj::string(json::to_text(bj::object{{"memento_id", project + "-m"}})), user, project),
              success(R"({"memento_id":")" + project + R"(-m","project_id":")" + project + R"(","content":"c of )" +
                      project + R"(-m","hit_count":4,"last_used_at":"2023-11-14T22:15:00",)"
                      R"("created_at":"2023-11-14T22:13:20","updated_at":"2023-11-14T22:13:25","category":"rule",)"
                      R"("keywords":["a","b"],"via":"discovery","title":"t of )" + project + R"(-m","version":"v2"})"));
    // Another user's memory: the scope is known, the memory is not the caller's.
    EXPECT_EQ(call("get_core_memory", bj::object{{"memento_id", user + "-m"}}, fresh("other")),
              error(1010003, "core memory not found"));
}

TEST_F(CoreMemoryHandlerDb, RefusesUnknownMethodsBadDataAndUnknownIds) {
    const auto user = fresh("u");
    struct Case {
        std::string method;
        bj::value data;
        std::string reply;
    };
    const std::vector<Case> cases{
        {"Get_Core_Memory", bj::object{{"memento_id", "x"}}, error(1010003, "unknown method Get_Core_Memory")},
        {"", nullptr, error(1010003, "unknown method ")},
        {"get_core_memory", "", error(1010001, "Validate data failed, data is empty")},
        {"get_core_memory", bj::object{}, error(1010001, "Validate data failed, invalid json: missing field `memento_id`")},
        {"get_core_memory", bj::object{{"memento_id", "nowhere"}},
         error(4000, "Invalid data for core_memory_repository: Core memory with ID nowhere not found")},
        {"forget_core_memory", bj::object{{"memento_id", "nowhere"}, {"from", "hv"}},
         error(4000, "Invalid data for core_memory_repository: Core memory with ID nowhere not found")},
        {"get_reference", bj::object{{"memento_id", "m"}},
         error(1010001, "Validate data failed, invalid json: missing field `plan_item_id`")},
        {"get_reference", bj::object{{"plan_item_id", "none"}, {"memento_id", "m"}},
         error(1010003, "reference snapshot not found")},
        {"get_operation_snapshot_by_toolcall_id", bj::object{{"toolcall_id", fresh("tc")}}, success("[]")},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.method, c.data, user), c.reply) << c.method;
    // `from` is "mp" or "hv" exactly.
    for (const char* from : {"HV", "x"}) {
        auto reply = bj::parse(call("forget_core_memory", bj::object{{"memento_id", "m"}, {"from", from}}, user));
        EXPECT_EQ(reply.at("code"), 1010001) << from;
        EXPECT_TRUE(reply.at("message").as_string().starts_with("Validate data failed, invalid json: ")) << reply;
    }
    auto missing = call("forget_core_memory", bj::object{{"memento_id", "m"}}, user);
    EXPECT_EQ(missing, error(1010001, "Validate data failed, invalid json: missing field `from`"));
}

TEST_F(CoreMemoryHandlerDb, ForgetsWithTheSnapshotTypeOfItsPathAndReportsFirst) {
    std::mutex m;
    std::vector<bj::object> sent;
    telemetry::set_privacy_mode_source(std::make_shared<telemetry_test::FixedPrivacyMode>(telemetry::PrivacyMode::off));
    telemetry::set_drelm_event_sink([&](telemetry::DrelmRoute, bj::object record) {
        std::lock_guard lock(m);
        sent.push_back(std::move(record));
    });
    const auto user = fresh("u"), project = fresh("p");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    insert(user + "-hv", user, "user", now - 1);
    insert(user + "-mp", user, "user", now - 1);
    insert(project + "-m", project, "project", now);
    EXPECT_EQ(call("forget_core_memory", bj::object{{"memento_id", user + "-hv"}, {"from", "hv"}}, user),
              success("null"));
    EXPECT_EQ(call("forget_core_memory", bj::object{{"memento_id", user + "-mp"}, {"from", "mp"}}, user),
              success("null"));
    // A project memory without an open project: no event, and the delete's own failure answers.
    EXPECT_EQ(call("forget_core_memory", bj::object{{"memento_id", project + "-m"}, {"from", "mp"}}, user),
              error(4000, "Invalid data for project_id: Project core memory operations require an open project"));
    telemetry::set_drelm_event_sink({});
    telemetry::set_privacy_mode_source(nullptr);

    auto type_of = [&](const std::string& id) {
        auto rows = dal_test::run(db_->query_rows(
            {"SELECT snapshot_type FROM plan_item_core_memory_snapshot WHERE memento_id = ?", {id}}));
        if (!rows || rows->size() != 1) return std::string("<none>");
        return rows->front().get_text("snapshot_type").value_or("<null>");
    };
    EXPECT_EQ(type_of(user + "-hv"), "uhd");
    EXPECT_EQ(type_of(user + "-mp"), "umpd");
    EXPECT_EQ(type_of(project + "-m"), "<none>");
    EXPECT_EQ(bj::parse(call("get_core_memory", bj::object{{"memento_id", user + "-hv"}}, user)).at("code"), 4000);

    std::vector<bj::object> forgets;
    for (const auto& record : sent)
        if (record.at("payload").at("name") == "kesto_ai_cm_forget") forgets.push_back(record.at("payload").as_object());
    ASSERT_EQ(forgets.size(), 2u);
    EXPECT_EQ(json::to_text(forgets[0].at("categories")),
              R"({"memento_id":")" + user + R"(-hv","scope":"user","via":"discovery","category":"rule","path":"hv"})");
    EXPECT_EQ(forgets[1].at("categories").at("path"), "mp");
    const auto& metrics = forgets[0].at("metrics").as_object();
    EXPECT_EQ(metrics.at("hit_count_before").to_number<std::int64_t>(), 4);
    const auto age = metrics.at("exist_duration_ms").to_number<std::int64_t>();
    EXPECT_GE(age, 1000);
    EXPECT_LT(age, 120000);
}

TEST_F(CoreMemoryHandlerDb, SnapshotsCarryTheirStatusInServiceOrder) {
    const auto user = fresh("u"), project = fresh("p"), toolcall = fresh("tc");
    insert(user + "-same", user, "user", 10, "v1");
    insert(user + "-changed", user, "user", 10, "v9");
    insert(project + "-m", project, "project", 10, "v1");
    insert_snapshot(fresh("s"), "", toolcall, user + "-same", "ia", "user", "v1");
    insert_snapshot(fresh("s"), "", toolcall, user + "-gone", "id", "user", "v1");
    insert_snapshot(fresh("s"), "", toolcall, user + "-changed", "iam", "user", "v1");
    // Project scope while no project is open: the lookup fails and reads as deleted.
    insert_snapshot(fresh("s"), "", toolcall, project + "-m", "ia", "project", "v1");
    // A reference snapshot is not one of the tool call's item snapshots.
    insert_snapshot(fresh("s"), "plan-x", toolcall, user + "-same", "r", "user", "v1");

    auto listed = bj::parse(call("get_operation_snapshot_by_toolcall_id", bj::object{{"toolcall_id", toolcall}}, user));
    std::vector<std::string> statuses;
    for (const auto& e : listed.at("data").as_array())
        statuses.push_back(std::string(e.at("snapshot").at("memento_id").as_string()) + " " +
                           std::string(e.at("status").as_string()));
    EXPECT_EQ(statuses, (std::vector<std::string>{user + "-same current", user + "-gone deleted",
                                                  user + "-changed outdated", project + "-m deleted"}));
    EXPECT_EQ(bj::parse(call("get_operation_snapshot_by_toolcall_id", bj::object{{"toolcall_id", toolcall}}, user,
                               project))
                  .at("data")
                  .as_array()
                  .back()
                  .at("status"),
              "current");

    const auto picms = fresh("s");
    insert_snapshot(picms, "plan-y", "", user + "-changed", "r", "user", "v9", true);
    EXPECT_EQ(call("get_reference", bj::object{{"plan_item_id", "plan-y"}, {"memento_id", user + "-changed"}}, user),
              success(R"({"snapshot":{"picms_id":")" + picms + R"(","plan_item_id":"plan-y","toolcall_id":null,)"
                      R"("memento_id":")" + user + R"(-changed","snapshot_type":"r","category":null,"keywords":null,)"
                      R"("via":null,"scope":"user","hit_count":null,"last_used_at":null,"created_at":50,)"
                      R"("updated_at":60,"version":"v9","title":"st","content":"sc"},"status":"current"})"));
    auto full = bj::parse(call("get_operation_snapshot_by_toolcall_id", bj::object{{"toolcall_id", toolcall}}, user));
    EXPECT_EQ(json::to_text(full.at("data").at(0).at("snapshot").at("keywords")), R"(["x","y"])");
    EXPECT_EQ(full.at("data").at(0).at("snapshot").at("via"), "request");
    EXPECT_EQ(full.at("data").at(0).at("snapshot").at("last_used_at"), 70);
}

}  // namespace
}  // namespace corvo::handler
