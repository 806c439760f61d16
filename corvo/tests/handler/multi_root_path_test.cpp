#include "fixture.hpp"

#include "domain/multi_root_path/multi_root_path_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace corvo::handler {
namespace {

using multi_root_path::MultiRootPathEntity;
using testing::Captured;
using testing::CapturingSender;
using testing::make_request;
using testing::context_with;
using testing::route_texts;
using testing::run;

struct FakeMultiRootPathService final : multi_root_path::MultiRootPathService {
    std::vector<std::vector<std::string>> calls;
    std::optional<ServiceError> fail;
    std::string stored_path_override;
    boost::asio::awaitable<std::expected<std::vector<MultiRootPathEntity>, ServiceError>> batch_insert(
        std::vector<std::string> paths) override {
        calls.push_back(paths);
        if (fail) co_return std::unexpected(*fail);
        std::vector<MultiRootPathEntity> out;
        std::int64_t id = 1;
        for (auto& p : paths) {
            std::string path = stored_path_override.empty() ? p : stored_path_override;
            out.push_back({id, "rp-" + std::to_string(id), path, 100, 200, std::nullopt});
            ++id;
        }
        co_return out;
    }
    boost::asio::awaitable<std::expected<std::vector<MultiRootPathEntity>, ServiceError>> find_all() override {
        co_return std::vector<MultiRootPathEntity>{};
    }
    boost::asio::awaitable<std::expected<std::optional<MultiRootPathEntity>, ServiceError>> find_by_root_path_id(
        std::string) override {
        co_return std::optional<MultiRootPathEntity>();
    }
};

class MultiRootPathHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { context = context_with<multi_root_path::MultiRootPathService>(service); }
    std::vector<std::string> call(bj::value data, std::string method = "batch_add") {
        return route_texts(make_request("multi_root_path", std::move(method), std::move(data)), context);
    }
    std::shared_ptr<FakeMultiRootPathService> service = std::make_shared<FakeMultiRootPathService>();
    std::shared_ptr<const HandlerContext> context;
};

std::string multi_root_path_error(int code, const std::string& message) {
    return R"({"message":")" + message + R"(","code":)" + std::to_string(code) + R"(,"data":null})";
}

TEST_F(MultiRootPathHandlerTest, RepliesAndErrors) {
    const std::string invalid = "Invalid request data: Error 1010001: ";
    struct Case {
        bj::value data;
        std::string method;
        std::string reply;
    };
    std::vector<Case> cases = {
        {bj::object{{"root_paths", bj::array{"/w/a"}}}, "batch_add",
         R"({"message":"success","code":0,"data":[{"id":1,"root_path_id":"rp-1","root_absolute_path":"/w/a",)"
         R"("created_at":100,"updated_at":200,"deleted_at":null}]})"},
        {"", "batch_add", multi_root_path_error(1010001, invalid + "Validate data failed, data is empty")},
        {R"({"root_paths":[]})", "batch_add",
         multi_root_path_error(1010001, invalid + "Validating data failed: root_paths: Validation error: length [{\\\"min\\\": "
                                  "Number(1), \\\"value\\\": Array []}]")},
        {R"({"root_paths":["/a"],"extra":null})", "batch_add",
         multi_root_path_error(1010001, invalid +
                            "Validate data failed, invalid json: unknown field `extra`, expected `root_paths` at line 1 "
                            "column 28")},
        {bj::object{{"rootPaths", bj::array{"/a"}}}, "batch_add",
         multi_root_path_error(1010001, invalid + "Validate data failed, invalid json: unknown field `rootPaths`, expected `root_paths`")},
        {bj::object{}, "batch_add",
         multi_root_path_error(1010001, invalid + "Validate data failed, invalid json: missing field `root_paths`")},
        {bj::array{}, "batch_add",
         multi_root_path_error(1010001, invalid +
                            "Validate data failed, invalid json: invalid length 0, expected struct ValidBatchAddArgs "
                            "with 1 element")},
        {bj::array{bj::array{"/a"}, 1}, "batch_add",
         multi_root_path_error(1010001, invalid + "Validate data failed, invalid json: invalid length 2, expected fewer elements in array")},
        {R"({"root_paths":["/a"],"root_paths":["/b"]})", "batch_add",
         multi_root_path_error(1010001, invalid + "Validate data failed, invalid json: duplicate field `root_paths` at line 1 column 33")},
        {nullptr, "list", multi_root_path_error(1010003, "unknown method list")},
        {nullptr, "Batch_Add", multi_root_path_error(1010003, "unknown method Batch_Add")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(json::to_text(c.data) + " " + c.method);
        EXPECT_EQ(call(c.data, c.method), std::vector<std::string>{c.reply});
    }
    // only the valid request reached the service
    EXPECT_EQ(service->calls, (std::vector<std::vector<std::string>>{{"/w/a"}}));
}

TEST_F(MultiRootPathHandlerTest, ServiceErrorAndUnwritablePath) {
    service->fail = ServiceError{ServiceError::Kind::database, "disk I/O error", "", "", 2000000};
    EXPECT_EQ(call(bj::object{{"root_paths", bj::array{"/a"}}}),
              std::vector<std::string>{multi_root_path_error(2000000, "Database error: disk I/O error")});
    service->fail.reset();
    service->stored_path_override = std::string("/bad\xff", 5);
    EXPECT_EQ(call(bj::object{{"root_paths", bj::array{"/a"}}}),
              std::vector<std::string>{multi_root_path_error(2000000, "serialize error: path contains invalid UTF-8 characters")});
}

struct MemoryRepository final : multi_root_path::MultiRootPathRepository {
    std::vector<MultiRootPathEntity> rows;
    std::vector<std::vector<std::string>> lookups;
    bool fail_create = false;
    boost::asio::awaitable<dal::SqlResult<std::vector<MultiRootPathEntity>>> find_by_absolute_paths(
        std::vector<std::string> paths) override {
        lookups.push_back(paths);
        std::vector<MultiRootPathEntity> out;
        for (const auto& r : rows)
            if (std::find(paths.begin(), paths.end(), r.root_absolute_path) != paths.end()) out.push_back(r);
        co_return out;
    }
    boost::asio::awaitable<dal::SqlResult<MultiRootPathEntity>> create(std::string path) override {
        if (fail_create) co_return std::unexpected(dal::SqlError::custom("database is locked"));
        MultiRootPathEntity e{static_cast<std::int64_t>(rows.size() + 1), "id-" + path, path, 1, 1, std::nullopt};
        rows.push_back(e);
        co_return e;
    }
    boost::asio::awaitable<dal::SqlResult<std::vector<MultiRootPathEntity>>> find_all() override { co_return rows; }
    boost::asio::awaitable<dal::SqlResult<std::optional<MultiRootPathEntity>>> find_by_root_path_id(
        std::string id) override {
        for (const auto& r : rows)
            if (r.root_path_id == id) co_return r;
        co_return std::optional<MultiRootPathEntity>();
    }
};

TEST(MultiRootPathService, KeepsEachCanonicalPathOnceAndReusesStoredRows) {
    namespace fs = std::filesystem;
    auto dir = fs::temp_directory_path() / ("corvo-mrp-" + std::to_string(::getpid()));
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    auto a = fs::canonical(dir / "a").string();
    auto b = fs::canonical(dir / "b").string();

    auto repo = std::make_shared<MemoryRepository>();
    multi_root_path::MultiRootPathServiceImpl service(repo);
    auto first = run(service.batch_insert({a, (dir / "a" / ".").string(), (dir / "b" / ".." / "a").string()}));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].root_absolute_path, a);

    auto second = run(service.batch_insert({b, a}));
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 2u);
    EXPECT_EQ((*second)[0].root_absolute_path, b);
    EXPECT_EQ((*second)[1].root_path_id, "id-" + a);  // the stored row, not a new one
    EXPECT_EQ(repo->rows.size(), 2u);
    EXPECT_EQ(repo->lookups.back(), (std::vector<std::string>{b, a}));

    repo->fail_create = true;
    auto failed = run(service.batch_insert({(dir / "c").string()}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Database error: database is locked");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace corvo::handler
