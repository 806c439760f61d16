#include "infrastructure/dal/sqlite_blob.hpp"

#include "infrastructure/dal/sqlite_bind.hpp"

#include <sqlite3.h>
#include <sys/mman.h>

#include <limits>
#include <memory>

namespace corvo::dal {

namespace {

SqlError engine_error(sqlite3* db, int rc) {
    return SqlError{SqlError::Kind::engine, rc & 0xff, sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

// `size` bytes of fresh read-only pages: every read of them maps the zero page.
class ZeroPages {
public:
    explicit ZeroPages(std::size_t size) : size_(size) {
        if (size_ == 0) return;
        void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED) data_ = p;
    }
    ~ZeroPages() {
        if (data_) munmap(data_, size_);
    }
    ZeroPages(const ZeroPages&) = delete;
    ZeroPages& operator=(const ZeroPages&) = delete;
    const void* data() const { return data_; }
    bool ok() const { return size_ == 0 || data_ != nullptr; }

private:
    std::size_t size_;
    void* data_ = nullptr;
};

struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

}  // namespace

SqlResult<std::int64_t> store_with_zeros(Connection& conn, std::string_view sql, const std::vector<SqlValue>& params,
                                         int zeros_at, std::size_t size) {
    sqlite3* db = conn.raw();
    ZeroPages zeros(size);
    if (!zeros.ok()) return std::unexpected(SqlError::custom("no address space for the stored value"));
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, Finalize> st(raw);
    if (rc != SQLITE_OK) return std::unexpected(engine_error(db, rc));
    for (int i = 1; i <= static_cast<int>(params.size()) && rc == SQLITE_OK; ++i) {
        if (i == zeros_at) {
            static const char empty = 0;
            rc = sqlite3_bind_text64(raw, i, size ? static_cast<const char*>(zeros.data()) : &empty, size,
                                     SQLITE_STATIC, SQLITE_UTF8);
            continue;
        }
        rc = bind_value(raw, i, params[static_cast<std::size_t>(i - 1)]);
    }
    if (rc != SQLITE_OK) return std::unexpected(engine_error(db, rc));
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(engine_error(db, rc));
    return conn.changes();
}

SqlResult<BlobWriter> BlobWriter::open(Connection& conn, const char* table, const char* column, std::int64_t rowid) {
    sqlite3_blob* blob = nullptr;
    const int rc = sqlite3_blob_open(conn.raw(), "main", table, column, rowid, 1, &blob);
    if (rc != SQLITE_OK) {
        SqlError error = engine_error(conn.raw(), rc);
        sqlite3_blob_close(blob);
        return std::unexpected(std::move(error));
    }
    return BlobWriter(conn.raw(), blob);
}

BlobWriter::~BlobWriter() {
    if (blob_) sqlite3_blob_close(blob_);
}

SqlError BlobWriter::error(int rc) const { return engine_error(db_, rc); }

SqlResult<void> BlobWriter::write(std::string_view bytes) {
    if (!blob_) return std::unexpected(SqlError::custom("the blob is closed"));
    constexpr auto limit = static_cast<std::size_t>(std::numeric_limits<int>::max());
    if (bytes.size() > limit || offset_ > limit - bytes.size())
        return std::unexpected(SqlError::custom("a blob write past 2 GiB"));
    const int rc = sqlite3_blob_write(blob_, bytes.data(), static_cast<int>(bytes.size()), static_cast<int>(offset_));
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
    offset_ += bytes.size();
    return {};
}

SqlResult<void> BlobWriter::close() {
    if (!blob_) return {};
    sqlite3_blob* blob = blob_;
    blob_ = nullptr;
    const int rc = sqlite3_blob_close(blob);
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
    return {};
}

}  // namespace corvo::dal
