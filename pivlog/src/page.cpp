/*
 * Lays out a log file as a file header, pages and a chain of page tables, and finds the file a
 * writer may append to. open walks the file numbers until one is usable, allocate records a page
 * offset in the last table, and put_header stages the page header in the buffer, which the caller
 * writes later. table_offset and table travel together as in-out state and must describe the same
 * table. Integers on disk are little-endian.
 */
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/core.h>
#include <openssl/crypto.h>

#include "writer.hpp"

namespace pivlog {

namespace {

// Differs from kPageMagic only in letter case, so the two are easily mixed up.
constexpr std::uint8_t kFileMagic[4] = {'B', 'r', 'l', 'G'};
constexpr std::uint8_t kTableMagic[4] = {'B', 't', 'a', 'b'};
constexpr std::uint8_t kPageMagic[4] = {'B', 'R', 'L', 'G'};
// File numbers tried past damaged or foreign files before giving up.
constexpr std::uint64_t kMaxFileTries = 1024;
constexpr std::uint32_t kMaxLockedTries = 10;

// Built byte by byte, so neither host byte order nor alignment matters; b must reach at least to
// at + 4. The bytes 98 00 00 00 (hex) give 152.
std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void put_u32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A table holds its magic at 0, the offset of the next table at 4 and 32 page offsets from 8 on.
// Zero means "no next table" or "free slot", which works because offset 0 belongs to the file
// header.
Table new_table(std::uint32_t first_entry) {
    Table t{};
    std::memcpy(t.data(), kTableMagic, 4);
    put_u32(t, 8, first_entry);
    return t;
}

bool is_table(const Table& t) { return std::memcmp(t.data(), kTableMagic, 4) == 0; }

enum class Chain { Ok, Damaged };

// Follows the table links to the last table. Tables are only ever appended, so each link
// points further into the file; anything else is a damaged file.
std::expected<Chain, Error> follow_chain(const File& file, std::uint32_t& table_offset, Table& table) {
    for (std::uint32_t next = get_u32(table, 4); next != 0; next = get_u32(table, 4)) {
        // Strictly growing offsets also rule out a cycle, so the loop must end.
        if (next <= table_offset) return Chain::Damaged;
        // Read into a copy, so that table and table_offset still match when the link turns out to
        // be bad.
        Table copy{};
        auto n = file.read_at(next, copy);
        if (!n) return std::unexpected(n.error());
        if (*n != copy.size() || !is_table(copy)) return Chain::Damaged;
        table = copy;
        table_offset = next;
    }
    return Chain::Ok;
}

enum class Content { Empty, Valid, Damaged };

}  // namespace

namespace page {

// The new page starts at the current end of the file: 1000 bytes long gives offset 1000. Bytes
// still waiting for the previous page must therefore be written before this call, or they would
// land in the new page.
std::expected<std::uint32_t, Error> allocate(bool sync, const File& file, std::uint32_t& table_offset, Table& table) {
    auto chain = follow_chain(file, table_offset, table);
    if (!chain) return std::unexpected(chain.error());
    if (*chain == Chain::Damaged) return std::unexpected(IoFailure{"damaged page table"});

    auto size = file.size();
    if (!size) return std::unexpected(size.error());
    // Table slots are 32 bits wide, so an offset of 4 GiB or more cannot be stored.
    if (*size >= (std::uint64_t{1} << 32)) return std::unexpected(TooLarge{*size});
    auto end = static_cast<std::uint32_t>(*size);

    for (std::size_t i = 0; i < kTableEntries; ++i) {
        // Slot i sits at 8 + 4 * i; the last one, i = 31, covers bytes 132 to 135.
        if (get_u32(table, 8 + 4 * i) == 0) {
            put_u32(table, 8 + 4 * i, end);
            if (auto w = file.write_all_at(table_offset, table); !w) return std::unexpected(w.error());
            return end;
        }
    }
    // The table is full: append a new one whose first page follows it directly.
    // (A file just under 4 GiB cannot take another table; it has reached its size.)
    if (*size + kTableSize >= (std::uint64_t{1} << 32)) return std::unexpected(TooLarge{*size});
    // With end = 5000 the table takes bytes 5000 to 5143 and its first page starts at 5144.
    auto fresh = new_table(end + static_cast<std::uint32_t>(kTableSize));
    if (auto w = file.write_all_at(end, fresh); !w) return std::unexpected(w.error());
    // write_all_at did not move the file position; without this the next write_all would overwrite
    // the new table.
    if (auto s = file.seek_end(); !s) return std::unexpected(s.error());
    if (sync) {
        if (auto s = file.sync(); !s) return std::unexpected(s.error());
    }
    // The link is written last: a crash before it leaves the old chain intact, and with sync set
    // the new table is on disk before anything points to it. table_offset still names the old
    // table; the next allocate follows the link from there.
    put_u32(table, 4, end);
    if (auto w = file.write_all_at(table_offset, table); !w) return std::unexpected(w.error());
    return end + static_cast<std::uint32_t>(kTableSize);
}

std::expected<void, Error> put_header(Config& config, Time time, Buffer& buffer) {
    std::size_t n = config.app_version ? config.app_version->str().size() : 0;
    std::size_t e = config.encryption ? config.encryption->key_exchange->epk_length() : 0;
    std::size_t k = config.encryption ? config.encryption->stream_encrypt->key_nonce_length() : 0;
    if (k > 1024 || e > 2048) return std::unexpected(HeaderLimit{e, k});

    // Fixed part, version, then public key: a 3-byte version and a 32-byte key give 20 + 3 + 32 =
    // 55 bytes. Bytes not set below stay zero.
    std::vector<std::uint8_t> header(kPageHeaderSize + n + e);
    std::memcpy(header.data(), kPageMagic, 4);
    header[6] = config.compressor ? config.compressor->mark() : 0;
    header[7] = config.encryption ? config.encryption->encrypt_mark : 0;
    auto secs = static_cast<std::uint64_t>(time.time_since_epoch().count());
    for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<std::uint8_t>(secs >> (8 * i));
    // One byte is enough because AppVersion::create refuses 256 bytes or more.
    header[16] = static_cast<std::uint8_t>(n);
    if (n) std::memcpy(header.data() + kPageHeaderSize, config.app_version->str().data(), n);

    // The key agreement may fail; do it before anything of the writer changes.
    std::vector<std::uint8_t> key_material(k);
    if (config.encryption) {
        // The first span is the tail of the header, which goes to the file; key_material is a
        // separate buffer and never enters the header.
        auto r = config.encryption->key_exchange->exchange(std::span(header).subspan(kPageHeaderSize + n, e),
                                                           key_material);
        if (!r) return std::unexpected(r.error());
    }
    buffer.put_slice(header);
    if (config.compressor) config.compressor->new_stream();
    if (config.encryption) {
        config.encryption->stream_encrypt->new_stream(key_material);
        // OPENSSL_cleanse rather than memset, which may be optimized away on a buffer that is
        // about to be freed.
        OPENSSL_cleanse(key_material.data(), key_material.size());
    }
    return {};
}

std::expected<Opened, Error> open(Config& config, Buffer& buffer, Time time) {
    auto date = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(time)};
    std::uint32_t locked = 0;
    for (std::uint64_t i = 0;; ++i) {
        // Added in 64 bits, so a file_index near UINT32_MAX runs into the check below instead of
        // wrapping to 0.
        std::uint64_t number = std::uint64_t{config.file_index} + i;
        if (i >= kMaxFileTries || number > UINT32_MAX) {
            return std::unexpected(IoFailure{"no usable log file number"});
        }
        auto path = format_logpath(config.directory, config.name, static_cast<std::uint32_t>(number), date);
        // A link, a folder, a FIFO or a device in a log file's place is left as it is, like a file
        // this writer did not write: the next number is tried.
        auto file = File::open_rw(path);
        if (!file) {
            const auto* os = std::get_if<OsError>(&file.error());
            if (os != nullptr && (os->code == ELOOP || os->code == EISDIR)) continue;
            return std::unexpected(file.error());
        }
        auto regular = file->is_regular();
        if (!regular) return std::unexpected(regular.error());
        if (!*regular) continue;

        // Locked before the content is read, so that another writer using the lock cannot change
        // it between the check and the append. A continue from here on destroys file, which closes
        // it and releases the lock.
        if (config.lock) {
            auto got = file->try_lock();
            if (!got) return std::unexpected(got.error());
            if (!*got) {
                if (!config.skip_locked) return std::unexpected(OsError{EWOULDBLOCK});
                // Counts locked files over the whole call; files skipped for other reasons do not
                // reset it.
                if (++locked == kMaxLockedTries) return std::unexpected(Locked{});
                continue;
            }
        }

        std::array<std::uint8_t, kFileHeaderSize> head{};
        auto read = file->read_at(0, head);
        if (!read) return std::unexpected(read.error());
        // Damaged stands until a branch below proves otherwise: a file of 100 bytes is neither
        // empty nor long enough for a header.
        Content content = Content::Damaged;
        Table table{};
        // The first table lies inside the file header: 8 + 144 = 152 bytes.
        std::uint32_t table_offset = 8;
        if (*read == 0) {
            auto size = file->size();
            if (!size) return std::unexpected(size.error());
            if (*size == 0) content = Content::Empty;
        } else if (*read == head.size() && std::memcmp(head.data(), kFileMagic, 4) == 0) {
            std::memcpy(table.data(), head.data() + 8, kTableSize);
            if (is_table(table) && get_u32(table, 8) != 0) {
                auto chain = follow_chain(*file, table_offset, table);
                if (!chain) return std::unexpected(chain.error());
                if (*chain == Chain::Ok) content = Content::Valid;
            }
        }
        // A file this writer did not write is left as it is; the next number is tried.
        if (content == Content::Damaged) continue;

        // Remembered so that a later open starts at this number.
        config.file_index = static_cast<std::uint32_t>(number);
        if (auto s = file->seek_end(); !s) return std::unexpected(s.error());

        std::uint32_t page_offset;
        if (content == Content::Valid) {
            auto at = allocate(config.sync, *file, table_offset, table);
            if (!at) return std::unexpected(at.error());
            page_offset = *at;
        } else {
            std::array<std::uint8_t, kFileHeaderSize> fresh{};
            std::memcpy(fresh.data(), kFileMagic, 4);
            // The first page follows the header directly, so its offset, 152, is already entered
            // and allocate is not needed.
            auto t = new_table(static_cast<std::uint32_t>(kFileHeaderSize));
            std::memcpy(fresh.data() + 8, t.data(), t.size());
            if (auto w = file->write_all_at(0, fresh); !w) return std::unexpected(w.error());
            if (auto s = file->seek_end(); !s) return std::unexpected(s.error());
            table_offset = 8;
            page_offset = static_cast<std::uint32_t>(kFileHeaderSize);
        }
        if (config.sync) {
            if (auto s = file->sync(); !s) return std::unexpected(s.error());
        }
        if (auto h = put_header(config, time, buffer); !h) return std::unexpected(h.error());
        return Opened{std::move(*file), table_offset, page_offset};
    }
}

std::expected<std::uint32_t, Error> switch_to_next(Config& config, const File& file, std::uint32_t& table_offset,
                                                   Buffer& buffer, Time time) {
    // The writer keeps just the table's offset, so the table is read back here before a slot is
    // taken.
    Table table{};
    auto n = file.read_at(table_offset, table);
    if (!n) return std::unexpected(n.error());
    if (*n != table.size() || !is_table(table)) return std::unexpected(IoFailure{"damaged page table"});
    auto at = allocate(config.sync, file, table_offset, table);
    if (!at) return std::unexpected(at.error());
    if (auto h = put_header(config, time, buffer); !h) return std::unexpected(h.error());
    return *at;
}

}  // namespace page

}  // namespace pivlog
