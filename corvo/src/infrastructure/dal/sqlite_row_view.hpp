#pragma once
// Rows read where the statement holds them: a column's text is a view of the statement's current
// row, and a record is filled from it without a value per column in between. A view lasts until
// the next row is stepped to.

#include "infrastructure/dal/model/entity.hpp"
#include "infrastructure/dal/sqlite.hpp"

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3_value;

namespace corvo::dal {

class RowView {
public:
    enum class Type { null, integer, real, text, blob };

    // One column of the current row, looked up once and read through its value.
    class Column {
    public:
        explicit Column(sqlite3_value* value) : value_(value) {}
        Type type() const;
        // Only for a column of type `integer` or `text`.
        std::int64_t integer() const;
        std::string_view text() const;
        // The value `Connection::query` gives for the column.
        SqlValue value() const;

    private:
        sqlite3_value* value_;
    };

    RowView(sqlite3_stmt* statement, std::shared_ptr<const std::vector<std::string>> columns)
        : statement_(statement), columns_(std::move(columns)) {}

    // The statement's list of column names: the same list for each of its rows.
    const std::shared_ptr<const std::vector<std::string>>& columns() const { return columns_; }
    std::size_t size() const { return columns_->size(); }
    Column column(std::size_t i) const;

private:
    sqlite3_stmt* statement_;
    std::shared_ptr<const std::vector<std::string>> columns_;
};

// `Connection::query_each` with each row seen in place; `on_row` returns false to stop reading.
SqlResult<void> query_each_view(Connection& conn, const Statement& statement,
                                const std::function<bool(const RowView&)>& on_row);

// Fills records of T from the rows of one statement or more, with the results and errors of
// `model::RowReader<T>`. Members named as unread are checked as they would be read, and left as
// they are: a reader whose user never looks at a long column does not copy it.
template <class T>
class RowViewReader {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    static constexpr std::size_t member_count = boost::mp11::mp_size<Members>::value;

public:
    RowViewReader() = default;
    explicit RowViewReader(std::initializer_list<std::string_view> unread) {
        std::size_t k = 0;
        boost::mp11::mp_for_each<Members>([&](auto d) {
            for (auto name : unread)
                if (name == d.name) unread_[k] = true;
            ++k;
        });
    }

    SqlResult<void> operator()(const RowView& row, T& out) {
        if (row.columns() != columns_) {
            auto found = model::ColumnPositions<T>::of(row.columns().get());
            if (!found) {
                columns_.reset();
                return std::unexpected(std::move(found.error()));
            }
            positions_ = std::move(*found);
            columns_ = row.columns();
        }
        std::optional<SqlError> error;
        std::size_t k = 0;
        boost::mp11::mp_for_each<Members>([&](auto d) {
            if (error) return;
            // Assigned only on failure: a move-assignment per member would cost more than the read.
            if (auto failed = read_member(row, positions_->at(k), d.name, out.*d.pointer, unread_[k]))
                error = std::move(failed);
            ++k;
        });
        if (error) return std::unexpected(std::move(*error));
        return {};
    }

private:
    template <class M>
    static std::optional<SqlError> read_member(const RowView& row, std::size_t at, std::string_view name, M& member,
                                               bool unread) {
        const RowView::Column column = row.column(at);
        const RowView::Type type = column.type();
        if constexpr (std::is_same_v<M, std::string>) {
            if (type == RowView::Type::text) {
                if (!unread) member.assign(column.text());
                return std::nullopt;
            }
        } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
            if (type == RowView::Type::null) {
                if (!unread) member.reset();
                return std::nullopt;
            }
            if (type == RowView::Type::text) {
                if (!unread) member.emplace(column.text());
                return std::nullopt;
            }
        } else if constexpr (std::is_same_v<M, bool>) {
            if (type == RowView::Type::integer) {
                member = column.integer() != 0;
                return std::nullopt;
            }
        } else if constexpr (std::is_integral_v<M>) {
            if (type == RowView::Type::integer) {
                const std::int64_t v = column.integer();
                if (std::in_range<M>(v)) {
                    member = static_cast<M>(v);
                    return std::nullopt;
                }
            }
        }
        // Every other case, failures included, as the value reader has it.
        if (unread) {
            M ignored{};
            return model::from_sql(column.value(), name, ignored);
        }
        return model::from_sql(column.value(), name, member);
    }

    std::shared_ptr<const std::vector<std::string>> columns_;
    std::optional<model::ColumnPositions<T>> positions_;
    std::array<bool, member_count> unread_{};
};

}  // namespace corvo::dal
