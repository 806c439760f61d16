#pragma once
// A stored value (TEXT or BLOB) written in place a piece at a time (SQLite's incremental blob I/O), for a value
// too long to be held whole beside the row's record: the row is stored first with zero bytes of
// the value's final length, then its bytes are written over the zeros inside the same transaction.

#include "infrastructure/dal/sqlite.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

struct sqlite3_blob;

namespace corvo::dal {

// Runs one statement that stores rows, with the parameter `zeros_at` (counted from 1; its entry in
// `params` is not read) bound to a TEXT value of `size` zero bytes (BlobWriter writes TEXT values
// in place as well, so the stored value keeps its storage class), and gives the number of rows
// it changed. The
// zeros are read from fresh read-only pages, which all read as the system's one zero page, so no
// buffer of that size is made: SQLite's record of the row is the one copy. (`zeroblob(n)` would
// be made whole in memory when other columns follow it in the record.)
SqlResult<std::int64_t> store_with_zeros(Connection& conn, std::string_view sql, const std::vector<SqlValue>& params,
                                         int zeros_at, std::size_t size);

class BlobWriter {
public:
    // The value of `column` in the row `rowid` of `table` (database "main").
    static SqlResult<BlobWriter> open(Connection& conn, const char* table, const char* column, std::int64_t rowid);
    BlobWriter(BlobWriter&& o) noexcept : db_(o.db_), blob_(o.blob_), offset_(o.offset_) { o.blob_ = nullptr; }
    BlobWriter& operator=(BlobWriter&&) = delete;
    BlobWriter(const BlobWriter&) = delete;
    BlobWriter& operator=(const BlobWriter&) = delete;
    ~BlobWriter();

    // Writes `bytes` after those written before; the value's length does not change.
    SqlResult<void> write(std::string_view bytes);
    // Closes the handle and reports whether every write reached the row.
    SqlResult<void> close();

private:
    BlobWriter(sqlite3* db, sqlite3_blob* blob) : db_(db), blob_(blob) {}
    SqlError error(int rc) const;

    sqlite3* db_ = nullptr;
    sqlite3_blob* blob_ = nullptr;
    std::size_t offset_ = 0;
};

}  // namespace corvo::dal
