#include "reader.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include <zlib.h>

namespace pivlog::test {

namespace {

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

}  // namespace

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::expected<std::vector<std::uint8_t>, std::string> inflate_raw(const std::vector<std::uint8_t>& data) {
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return std::unexpected("inflateInit2 failed");
    std::vector<std::uint8_t> out;
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    std::uint8_t chunk[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = chunk;
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_SYNC_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - zs.avail_out));
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;
    }
    inflateEnd(&zs);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return std::unexpected("inflate failed: " + std::to_string(rc));
    }
    return out;
}

std::expected<LogFile, std::string> read_log(const std::filesystem::path& path,
                                             const std::optional<X25519Key>& private_key) {
    auto bytes = read_bytes(path);
    if (bytes.size() < 152) return std::unexpected("shorter than the file header");
    if (std::memcmp(bytes.data(), "BrlG", 4) != 0) return std::unexpected("bad file magic");

    LogFile file;
    std::set<std::uint32_t> bounds;
    for (std::uint32_t table = 8; table != 0;) {
        if (std::size_t{table} + 144 > bytes.size()) return std::unexpected("table past the end");
        if (std::memcmp(bytes.data() + table, "Btab", 4) != 0) return std::unexpected("bad table magic");
        if (!file.table_offsets.empty() && table <= file.table_offsets.back()) {
            return std::unexpected("table chain goes backwards");
        }
        file.table_offsets.push_back(table);
        bounds.insert(table);
        for (std::size_t i = 0; i < 32; ++i) {
            auto entry = u32(bytes, table + 8 + 4 * i);
            if (entry == 0) continue;
            file.entries.push_back(entry);
            bounds.insert(entry);
        }
        table = u32(bytes, table + 4);
    }
    bounds.insert(static_cast<std::uint32_t>(bytes.size()));

    std::set<std::uint32_t> seen;
    for (auto offset : file.entries) {
        if (!seen.insert(offset).second) continue;
        auto end = *bounds.upper_bound(offset);
        if (offset >= bytes.size()) continue;  // a page that never received a byte
        if (end - offset < 20) return std::unexpected("page shorter than its header");
        Page page;
        page.offset = offset;
        auto at = bytes.begin() + offset;
        if (std::memcmp(&*at, "BRLG", 4) != 0) return std::unexpected("bad page magic");
        page.compress_mark = at[6];
        page.encrypt_mark = at[7];
        std::uint64_t t = 0;
        for (int i = 7; i >= 0; --i) t = (t << 8) | at[8 + i];
        page.time = static_cast<std::int64_t>(t);
        std::size_t n = at[16];
        std::size_t e = page.encrypt_mark ? 32 : 0;
        if (end - offset < 20 + n + e) return std::unexpected("page shorter than its header");
        page.version.assign(at + 20, at + 20 + static_cast<std::ptrdiff_t>(n));
        page.epk.assign(at + 20 + static_cast<std::ptrdiff_t>(n), at + 20 + static_cast<std::ptrdiff_t>(n + e));
        page.payload.assign(at + static_cast<std::ptrdiff_t>(20 + n + e), bytes.begin() + end);

        std::vector<std::uint8_t> stream = page.payload;
        if (page.encrypt_mark) {
            if (!private_key) return std::unexpected("encrypted page without a key");
            X25519Key epk{};
            std::memcpy(epk.data(), page.epk.data(), 32);
            auto shared = x25519_shared(*private_key, epk);
            if (!shared) return std::unexpected("key agreement failed");
            std::vector<std::uint8_t> km(44);
            shake128(*shared, km);
            auto cipher = make_chacha20();
            cipher->new_stream(km);
            cipher->process(stream);
        }
        if (page.compress_mark) {
            auto plain = inflate_raw(stream);
            if (!plain) return std::unexpected(plain.error());
            page.plain = std::move(*plain);
        } else {
            page.plain = std::move(stream);
        }
        file.pages.push_back(std::move(page));
    }
    std::ranges::sort(file.pages, {}, &Page::offset);
    return file;
}

std::string all_text(const LogFile& file) {
    std::string text;
    for (const auto& page : file.pages) text.append(page.plain.begin(), page.plain.end());
    return text;
}

}  // namespace pivlog::test
