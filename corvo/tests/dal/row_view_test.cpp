// Records filled where the statement holds its row: the records and errors of the reader of values.

#include "helpers.hpp"

#include "infrastructure/dal/model/entity.hpp"
#include "infrastructure/dal/sqlite_row_view.hpp"

#include <gtest/gtest.h>

using namespace corvo::dal;
using namespace corvo::dal::model;
using namespace dal_test;

namespace {

struct Mixed {
    std::int32_t small{};
    std::int64_t big{};
    std::uint32_t count{};
    bool flag{};
    std::string name;
    std::optional<std::string> note;
    Json doc;
    bool operator==(const Mixed&) const = default;
};
BOOST_DESCRIBE_STRUCT(Mixed, (), (small, big, count, flag, name, note, doc))

// What a reader made of one row: the record, or the error's kind and text.
using Outcome = std::variant<Mixed, std::pair<SqlError::Kind, std::string>>;

template <class R>
Outcome outcome(const SqlResult<R>& r, const Mixed& m) {
    if (r) return m;
    return std::pair(r.error().kind, r.error().message);
}

}  // namespace

// Every kind of value in every kind of member, a select list in another order, with more columns
// or lacking one: the view reader gives what the value reader gives, row after row of one
// statement and across statements.
TEST(RowViews, FillRecordsAsTheValueReaderDoes) {
    TempDir dir;
    auto c = Connection::open(dir.file("v.db"));
    ASSERT_TRUE(c);
    const char* good = "1 AS small, 2 AS big, 3 AS count, 1 AS flag, 'n' AS name, 'x' AS note, '{\"a\":[1]}' AS doc";
    const std::vector<std::string> selects = {
        std::string("SELECT ") + good,
        "SELECT -2147483648 AS small, 9223372036854775807 AS big, 4294967295 AS count, 2 AS flag, "
        "'a long text that does not fit in place' AS name, NULL AS note, '[]' AS doc",
        "SELECT 'doc' AS doc, 'note' AS note, '' AS name, 0 AS flag, 0 AS count, -1 AS big, 7 AS small, 8 AS extra",
        "SELECT 2147483648 AS small, 2 AS big, 3 AS count, 1 AS flag, 'n' AS name, NULL AS note, '{}' AS doc",
        "SELECT 1 AS small, 2 AS big, -1 AS count, 1 AS flag, 'n' AS name, NULL AS note, '{}' AS doc",
        "SELECT 1 AS small, 2.5 AS big, 3 AS count, 1 AS flag, 'n' AS name, NULL AS note, '{}' AS doc",
        "SELECT 1 AS small, 2 AS big, 3 AS count, '1' AS flag, 'n' AS name, NULL AS note, '{}' AS doc",
        "SELECT 1 AS small, 2 AS big, 3 AS count, 1 AS flag, NULL AS name, NULL AS note, '{}' AS doc",
        "SELECT 1 AS small, 2 AS big, 3 AS count, 1 AS flag, x'6e' AS name, NULL AS note, '{}' AS doc",
        "SELECT 1 AS small, 2 AS big, 3 AS count, 1 AS flag, 5 AS name, 6 AS note, '{}' AS doc",
        "SELECT 1 AS small, 2 AS big, 3 AS count, 1 AS flag, 'n' AS name, NULL AS note, '{broken' AS doc",
        "SELECT 1 AS small, 2 AS big, 3 AS count, 1 AS flag, 'n' AS name, NULL AS note, NULL AS doc",
        "SELECT '12' AS small, 2 AS big, 3 AS count, 1 AS flag, 'n' AS name, NULL AS note, '{}' AS doc",
        "SELECT 1 AS small, 2 AS big, 3 AS count, 1 AS flag, 'n' AS name, NULL AS note",
    };
    RowReader<Mixed> values;
    RowViewReader<Mixed> views;
    for (const auto& select : selects) {
        // Each statement twice: its rows come one after the other to the same readers.
        const std::string sql = select + " UNION ALL " + select;
        auto rows = c->query({sql, {}});
        ASSERT_TRUE(rows) << sql << ": " << rows.error().display();
        std::vector<Outcome> expected, got;
        for (const auto& row : *rows) {
            auto read = values(row);
            expected.push_back(outcome(read, read ? *read : Mixed{}));
        }
        auto done = query_each_view(*c, {sql, {}}, [&](const RowView& row) {
            Mixed m;
            auto read = views(row, m);
            got.push_back(outcome(read, m));
            return true;
        });
        ASSERT_TRUE(done);
        EXPECT_EQ(got, expected) << sql;
    }
}

// A member left unread keeps its value and is still checked: a value of the wrong type fails as
// it would when read.
TEST(RowViews, UnreadMembersAreCheckedNotCopied) {
    TempDir dir;
    auto c = Connection::open(dir.file("u.db"));
    ASSERT_TRUE(c);
    RowViewReader<Mixed> reader{"name", "note"};
    std::vector<Outcome> got;
    auto read_all = [&](const std::string& sql) {
        got.clear();
        auto done = query_each_view(*c, {sql, {}}, [&](const RowView& row) {
            Mixed m;
            m.name = "kept";
            auto read = reader(row, m);
            got.push_back(outcome(read, m));
            return true;
        });
        ASSERT_TRUE(done) << done.error().display();
    };
    read_all("SELECT 1 AS small, 2 AS big, 3 AS count, 1 AS flag, 'n' AS name, 'x' AS note, '{}' AS doc");
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<Mixed>(got[0]));
    EXPECT_EQ(std::get<Mixed>(got[0]).name, "kept");
    EXPECT_FALSE(std::get<Mixed>(got[0]).note);
    EXPECT_EQ(std::get<Mixed>(got[0]).big, 2);

    read_all("SELECT 1 AS small, 2 AS big, 3 AS count, 1 AS flag, NULL AS name, 'x' AS note, '{}' AS doc");
    ASSERT_EQ(got.size(), 1u);
    ASSERT_FALSE(std::holds_alternative<Mixed>(got[0]));
    EXPECT_EQ(std::get<1>(got[0]).second,
              "error occurred while decoding column \"name\": mismatched types; `String` is not compatible with SQL "
              "type `NULL`");
}

// Reading stops when asked to, and a failing statement gives the engine's error.
TEST(RowViews, StopWhenAskedAndReportTheEnginesErrors) {
    TempDir dir;
    auto c = Connection::open(dir.file("s.db"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO t(name) VALUES ('a'), ('b'), ('c');"));
    std::vector<std::string> seen;
    auto stopped = query_each_view(*c, {"SELECT name FROM t WHERE id >= ? ORDER BY id", {std::int64_t{1}}},
                                   [&](const RowView& row) {
                                       seen.emplace_back(row.column(0).text());
                                       return seen.size() < 2;
                                   });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(c->exec("DELETE FROM t"));  // the stopped statement holds nothing open
    auto broken = query_each_view(*c, {"SELECT missing_column FROM t", {}}, [](const RowView&) { return true; });
    ASSERT_FALSE(broken);
    auto by_value = c->query({"SELECT missing_column FROM t", {}});
    ASSERT_FALSE(by_value);
    EXPECT_EQ(broken.error().message, by_value.error().message);
    EXPECT_EQ(broken.error().extended_code, by_value.error().extended_code);
}
