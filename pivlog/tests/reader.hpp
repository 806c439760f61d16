#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "encrypt.hpp"

namespace pivlog::test {

struct Page {
    std::uint32_t offset = 0;
    std::uint8_t compress_mark = 0;
    std::uint8_t encrypt_mark = 0;
    std::int64_t time = 0;
    std::string version;
    std::vector<std::uint8_t> epk;
    std::vector<std::uint8_t> payload;  // as stored
    std::vector<std::uint8_t> plain;    // decrypted and inflated
};

struct LogFile {
    std::vector<std::uint32_t> table_offsets;
    std::vector<std::uint32_t> entries;  // every used entry, in table order
    std::vector<Page> pages;             // pages with an extent, in file order
};

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

// Walks the tables and pages of a log file; decrypts with `private_key` when pages are encrypted.
std::expected<LogFile, std::string> read_log(const std::filesystem::path& path,
                                             const std::optional<X25519Key>& private_key = std::nullopt);

// Inflates a raw deflate stream that may end at a sync point.
std::expected<std::vector<std::uint8_t>, std::string> inflate_raw(const std::vector<std::uint8_t>& data);

// All records of all pages, concatenated.
std::string all_text(const LogFile& file);

}  // namespace pivlog::test
