/*
 * Tests adding root folders at two levels. The handler tests send requests through the router to a
 * fake service and compare the reply text, so they cover parsing, error codes and serialization
 * without touching a disk. The service tests run the real MultiRootPathServiceImpl over an
 * in-memory repository and real temporary folders, where paths are resolved, duplicates dropped,
 * known paths looked up and the rest inserted one by one. Both fakes record what they were asked,
 * and many checks read those records or the captured log lines rather than the result alone.
 */
#include "fixture.hpp"

#include "domain/multi_root_path/multi_root_path_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "corvo/base/random.hpp"
#include "domain/common/repository_error.hpp"
#include "support/count_lines.hpp"
#include "telemetry_bridge/log_capture.hpp"

namespace corvo::handler {
namespace {

using multi_root_path::MultiRootPathEntity;
using testing::Captured;
using testing::CapturingSender;
using testing::make_request;
using testing::context_with;
using testing::route_texts;
using testing::run;

// Stands in for the service under the handler. It neither resolves nor deduplicates paths: each
// one sent in gives one entity with fixed times, so the reply text can be predicted.
struct FakeMultiRootPathService final : multi_root_path::MultiRootPathService {
    std::vector<std::vector<std::string>> calls;
    std::optional<ServiceError> fail;
    // When not empty, replaces the path in each returned entity, which lets a test hand the
    // handler a stored path that differs from the requested one.
    std::string stored_path_override;
    boost::asio::awaitable<std::expected<std::vector<MultiRootPathEntity>, ServiceError>> batch_insert(
        std::vector<std::string> paths) override {
        // Recorded before the failure check, so a call that is told to fail still shows up in
        // calls.
        calls.push_back(paths);
        if (fail) co_return std::unexpected(*fail);
        std::vector<MultiRootPathEntity> out;
        std::int64_t id = 1;
        for (auto& p : paths) {
            std::string path = stored_path_override.empty() ? p : stored_path_override;
            // Ids restart at 1 on each call. The 100 and 200 are created_at and updated_at, and
            // the last member, deleted_at, is written as null in the reply.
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

// The fake is made by its member initializer, before SetUp puts it into the context. GoogleTest
// builds a new fixture for each test, so recorded calls do not carry over.
class MultiRootPathHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { context = context_with<multi_root_path::MultiRootPathService>(service); }
    std::vector<std::string> call(bj::value data, std::string method = "batch_add") {
        return route_texts(make_request("multi_root_path", std::move(method), std::move(data)), context);
    }
    std::shared_ptr<FakeMultiRootPathService> service = std::make_shared<FakeMultiRootPathService>();
    std::shared_ptr<const HandlerContext> context;
};

// Pastes the message into the JSON without escaping it. A caller expecting quotes in the message
// must pass them already escaped, as the length validation case does.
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
    // Data given as a string is parsed as JSON text, so its errors carry a position: in the extra
    // case column 28 is the closing quote of "extra", and in the duplicate case column 33 is that
    // of the second "root_paths". Data given as an object has no position to report. An array is
    // read as the struct's fields in order, so an empty one is too short and one with two elements
    // too long.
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
        // Names the data and method of the row in a failure message, since the rows share one
        // assertion.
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
    // The fake checks fail before it builds entities, so without this reset the path override
    // below would not be reached.
    service->fail.reset();
    // The length 5 covers the four characters of "/bad" and the byte 0xff, which cannot occur in
    // valid UTF-8. The service call itself succeeds, and the error arises when the handler writes
    // the reply.
    service->stored_path_override = std::string("/bad\xff", 5);
    EXPECT_EQ(call(bj::object{{"root_paths", bj::array{"/a"}}}),
              std::vector<std::string>{multi_root_path_error(2000000, "serialize error: path contains invalid UTF-8 characters")});
}

// An in-memory table for the real service. It does not enforce unique paths by itself: a test that
// wants an insert refused lists the path in refuse.
struct MemoryRepository final : multi_root_path::MultiRootPathRepository {
    std::vector<MultiRootPathEntity> rows;
    // One entry per batch lookup by path, failed ones included, so a test can see both the paths
    // asked for and whether a lookup took place.
    std::vector<std::vector<std::string>> lookups;
    std::vector<std::string> created;
    bool fail_lookup = false;
    std::set<std::string> refuse;  // paths whose insert fails
    multi_root_path::MultiRootPathResult<MultiRootPathEntity> create(MultiRootPathEntity e) override {
        // Noted before the refusal check, so created lists attempts, while rows holds what was
        // stored.
        created.push_back(e.root_absolute_path);
        if (refuse.contains(e.root_absolute_path))
            co_return std::unexpected(common::database_error(dal::SqlError::custom("database is locked")));
        // Ids follow the row count, starting at 1. They stay unique because no method here removes
        // a row.
        e.id = static_cast<std::int64_t>(rows.size() + 1);
        rows.push_back(e);
        co_return e;
    }
    multi_root_path::MultiRootPathResult<std::vector<MultiRootPathEntity>> find_by_root_path_id_batch(
        std::vector<std::string>) override {
        co_return std::vector<MultiRootPathEntity>{};
    }
    multi_root_path::MultiRootPathResult<std::optional<MultiRootPathEntity>> find_by_root_path_id(
        std::string id) override {
        for (const auto& r : rows)
            if (r.root_path_id == id) co_return r;
        co_return std::optional<MultiRootPathEntity>();
    }
    multi_root_path::MultiRootPathResult<std::vector<MultiRootPathEntity>> find_by_root_absolute_path_batch(
        std::vector<std::string> paths) override {
        lookups.push_back(paths);
        if (fail_lookup) co_return std::unexpected(common::database_error(dal::SqlError::pool("no connection")));
        std::vector<MultiRootPathEntity> out;
        // Matches come back in the order of rows, not in the order of the requested paths, and an
        // unknown path is simply left out.
        for (const auto& r : rows)
            if (std::find(paths.begin(), paths.end(), r.root_absolute_path) != paths.end()) out.push_back(r);
        co_return out;
    }
    multi_root_path::MultiRootPathResult<std::vector<MultiRootPathEntity>> find_all() override { co_return rows; }
};

// A folder tree for one test, removed after it.
struct Folders {
    std::filesystem::path dir;
    std::string a, b;
    Folders() {
        namespace fs = std::filesystem;
        // The process id and a random suffix keep test runs that share the temporary directory
        // from using each other's folders.
        dir = fs::temp_directory_path() / ("corvo-mrp-" + std::to_string(::getpid()) + "-" + base::random_hex(4));
        fs::create_directories(dir / "a");
        fs::create_directories(dir / "b");
        fs::create_directory_symlink(dir / "a", dir / "link-to-a");
        // The temporary directory may itself be reached through a symlink, so the expected values
        // are resolved too. Comparing with the plain dir / "a" could fail on such a system.
        a = fs::canonical(dir / "a").string();
        b = fs::canonical(dir / "b").string();
    }
    // remove_all deletes the link itself and does not follow it to its target.
    ~Folders() { std::filesystem::remove_all(dir); }
    // Joins without resolving, so parts such as "a/." or "b/../b" reach the service just as
    // written.
    std::string at(const std::string& rest) const { return (dir / rest).string(); }
};

// Accepts exactly 24 lowercase hex digits; uppercase letters fail.
bool is_object_id(const std::string& id) {
    return id.size() == 24 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Walks one repository through a series of calls, each relying on the rows left by those before
// it, so the order of the blocks matters.
TEST(MultiRootPathService, RegistersEachCanonicalFolderOnceAndReturnsOnlyWhatItInserted) {
    using bridge_test::LogCapture;
    using test_support::count_lines;
    Folders f;
    auto repo = std::make_shared<MemoryRepository>();
    multi_root_path::MultiRootPathServiceImpl service(repo);
    // Has to exist before the first batch_insert, because the checks below count the info and
    // warning lines that call writes.
    LogCapture capture(spdlog::level::info);

    // three spellings of one folder, a missing one, one with a NUL byte, and a second folder
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    // Six inputs shrink to two: the first three resolve to f.a, the last to f.b, and the missing
    // and NUL paths are each dropped with a warning. The NUL path needs its explicit length 7, as
    // a string built from the bare literal would end at "/tmp".
    auto first = run(service.batch_insert({f.a, f.at("a/."), f.at("link-to-a"), f.at("missing"),
                                           std::string("/tmp\0/x", 7), f.at("b/../b")}));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0].root_absolute_path, f.a);
    EXPECT_EQ((*first)[1].root_absolute_path, f.b);
    EXPECT_NE((*first)[0].root_path_id, (*first)[1].root_path_id);
    for (const auto& e : *first) {
        EXPECT_TRUE(is_object_id(e.root_path_id)) << e.root_path_id;
        EXPECT_EQ(e.created_at, e.updated_at);
        EXPECT_GE(e.created_at, before);
        EXPECT_LT(e.created_at, before + 3600);  // seconds, not milliseconds
        EXPECT_FALSE(e.deleted_at);
    }
    // The lookup receives resolved paths without duplicates, in the order they were first seen.
    EXPECT_EQ(repo->lookups.back(), (std::vector<std::string>{f.a, f.b}));
    auto lines = capture.lines();
    EXPECT_EQ(count_lines(lines, "warning canonicalize_failed=No such file or directory (os error 2)"), 1u);
    EXPECT_EQ(count_lines(lines, "warning canonicalize_failed=file name contained an unexpected NUL byte"), 1u);
    EXPECT_EQ(count_lines(lines, "info [MultiRootPathService] batch_insert start: input_count=6"), 1u);
    EXPECT_EQ(count_lines(lines, "info [MultiRootPathService] batch_insert unique_paths: count=2"), 1u);
    EXPECT_EQ(count_lines(lines, "info [MultiRootPathService] batch_insert existing_found: count=0"), 1u);
    EXPECT_EQ(count_lines(lines, "info [MultiRootPathService] batch_insert complete: inserted_count=2"), 1u);

    // registered already: nothing inserted, nothing returned
    auto again = run(service.batch_insert({f.b, f.a}));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(repo->rows.size(), 2u);
    EXPECT_EQ(count_lines(capture.lines(), "inserted_count=0"), 1u);

    // a relative path is resolved against the working directory
    const auto cwd = std::filesystem::current_path();
    // The working directory belongs to the whole process. It is put back before the assertions,
    // because a failing ASSERT leaves the test at once and would strand later tests in a deleted
    // folder.
    std::filesystem::current_path(f.dir);
    std::filesystem::create_directory(f.dir / "c");
    // Both spellings resolve to the same folder c, so one entity comes back.
    auto relative = run(service.batch_insert({"c", "./c/"}));
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(relative);
    ASSERT_EQ(relative->size(), 1u);
    EXPECT_EQ((*relative)[0].root_absolute_path, std::filesystem::canonical(f.dir / "c").string());

    // nothing resolves: the lookup gets an empty list, the result is empty
    auto unresolved = run(service.batch_insert({f.at("gone-1"), f.at("gone-2")}));
    ASSERT_TRUE(unresolved);
    EXPECT_TRUE(unresolved->empty());
    EXPECT_TRUE(repo->lookups.back().empty());

    // an empty input touches nothing
    const auto lookups = repo->lookups.size();
    auto empty = run(service.batch_insert({}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(repo->lookups.size(), lookups);
}

// A failed lookup does not stop the batch: the service goes on as if nothing were known and tries
// every path. A refused insert then costs that one path, and the others are still inserted and
// returned.
TEST(MultiRootPathService, AFailedLookupOrInsertCostsOnlyItsPaths) {
    using bridge_test::LogCapture;
    using test_support::count_lines;
    Folders f;
    auto repo = std::make_shared<MemoryRepository>();
    multi_root_path::MultiRootPathServiceImpl service(repo);
    // Stores f.a while the repository still works. It comes before the log capture, so the lines
    // of this setup call are not counted below.
    ASSERT_TRUE(run(service.batch_insert({f.a})));
    LogCapture capture(spdlog::level::info);
    repo->fail_lookup = true;
    repo->refuse = {f.a};  // stored already: the table refuses it again
    std::filesystem::create_directory(f.dir / "c");
    auto c = std::filesystem::canonical(f.dir / "c").string();
    auto result = run(service.batch_insert({f.a, f.b, c}));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 2u);
    EXPECT_EQ((*result)[0].root_absolute_path, f.b);
    EXPECT_EQ((*result)[1].root_absolute_path, c);
    // The first f.a is the setup call. The second is the retry made because the lookup could not
    // say it was stored; it is refused, and the loop goes on to f.b and c.
    EXPECT_EQ(repo->created, (std::vector<std::string>{f.a, f.a, f.b, c}));
    auto lines = capture.lines();
    EXPECT_EQ(count_lines(lines, "error prefetch_existing_failed=Database error: no connection"), 1u);
    EXPECT_EQ(count_lines(lines, "error create_failed path=" + f.a + " err=Database error: Custom Error: database is locked"), 1u);
    EXPECT_EQ(count_lines(lines, "inserted_count=2"), 1u);
}

TEST(MultiRootPathService, LookupsByIdAndAllAreTheRepositorysOwn) {
    auto repo = std::make_shared<MemoryRepository>();
    // The final 5 is deleted_at. Both lookups still return the row, so the service adds no filter
    // of its own for deleted entries.
    repo->rows.push_back({1, "65a000000000000000000001", "/w", 1, 1, 5});
    multi_root_path::MultiRootPathServiceImpl service(repo);
    auto one = run(service.find_by_root_path_id("65a000000000000000000001"));
    // Two layers are checked: the outer value says the call succeeded, the inner optional that a
    // row was found. An unknown id, as below, is a success with an empty optional and not an
    // error.
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((**one).root_absolute_path, "/w");
    auto none = run(service.find_by_root_path_id("x"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto all = run(service.find_all());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1u);
}

}  // namespace
}  // namespace corvo::handler
