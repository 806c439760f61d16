#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "buffer.hpp"
#include "compress.hpp"
#include "encrypt.hpp"
#include "error.hpp"
#include "file.hpp"

namespace pivlog {

using Time = std::chrono::sys_seconds;

inline constexpr std::size_t kFileHeaderSize = 152;
inline constexpr std::size_t kTableSize = 144;
inline constexpr std::size_t kTableEntries = 32;
inline constexpr std::size_t kPageHeaderSize = 20;
inline constexpr std::size_t kMaxRecord = 16384;

// A log name: 1 to 32 ASCII letters, digits or "_".
class Name {
public:
    static std::optional<Name> create(std::string_view text);
    const std::string& str() const { return text_; }

private:
    explicit Name(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// An application version: fewer than 256 bytes of any content.
class AppVersion {
public:
    static std::optional<AppVersion> create(std::string_view bytes);
    const std::string& str() const { return bytes_; }

private:
    explicit AppVersion(std::string bytes) : bytes_(std::move(bytes)) {}
    std::string bytes_;
};

struct Continue {};
struct NewPage {};
struct NewFile {
    std::uint32_t number;
};
using ChunkBehavior = std::variant<Continue, NewPage, NewFile>;

struct Config;
using ChunkPolicy = std::function<ChunkBehavior(const Config& config, Time page_time, Time record_time,
                                                std::uint32_t end_offset, std::uint32_t page_bytes,
                                                std::span<const std::uint8_t> record)>;

// A new file on a later UTC day, a new page four hours or more into the page's day.
ChunkBehavior default_chunk_policy(const Config& config, Time page_time, Time record_time, std::uint32_t end_offset,
                                   std::uint32_t page_bytes, std::span<const std::uint8_t> record);

struct Config {
    std::optional<AppVersion> app_version;
    std::unique_ptr<Compress> compressor;
    std::filesystem::path directory;
    Name name;
    ChunkPolicy chunk_policy = default_chunk_policy;
    std::optional<EncryptScheme> encryption;
    std::uint32_t max_file_size = 0;  // 0: no limit
    std::uint32_t file_index = 0;
    bool lock = false;
    bool skip_locked = false;
    bool sync = false;
    bool flush_each_write = false;

    static Config create(std::filesystem::path directory, Name name) {
        return Config{.app_version = std::nullopt,
                      .compressor = nullptr,
                      .directory = std::move(directory),
                      .name = std::move(name),
                      .chunk_policy = default_chunk_policy,
                      .encryption = std::nullopt};
    }
};

std::filesystem::path format_logpath(const std::filesystem::path& directory, const Name& name, std::uint32_t number,
                                     std::chrono::year_month_day date);

using Table = std::array<std::uint8_t, kTableSize>;

namespace page {

struct Opened {
    File file;
    std::uint32_t table_offset;
    std::uint32_t page_offset;
};

// Opens (or starts) the file for `time` and prepares a page header in `buffer`.
std::expected<Opened, Error> open(Config& config, Buffer& buffer, Time time);
// Records a new page at the end of the file in the page tables; returns its offset.
std::expected<std::uint32_t, Error> allocate(bool sync, const File& file, std::uint32_t& table_offset, Table& table);
// Fills the empty buffer with a page header and starts the page's compressed (and encrypted) stream.
std::expected<void, Error> put_header(Config& config, Time time, Buffer& buffer);
std::expected<std::uint32_t, Error> switch_to_next(Config& config, const File& file, std::uint32_t& table_offset,
                                                   Buffer& buffer, Time time);

}  // namespace page

class Writer {
public:
    static std::expected<Writer, Error> create(Config config);
    static std::expected<Writer, Error> create_with_time(Config config, Time time);

    std::expected<void, Error> write_maybe_flush(Time time, std::span<const std::uint8_t> record, bool sync);
    std::expected<void, Error> flush();

    const Config& config() const { return config_; }
    Time page_time() const { return page_time_; }
    std::uint32_t end_offset() const { return end_offset_; }
    std::uint32_t page_bytes() const { return page_bytes_; }

private:
    Writer(Config config, Buffer buffer, page::Opened opened, Time time);
    std::expected<void, Error> write_buffer();

    Time page_time_;
    Config config_;
    Buffer buffer_;
    File file_;
    std::uint32_t table_offset_ = 0;
    std::uint32_t end_offset_ = 0;
    std::uint32_t page_bytes_ = 0;
    bool stalled_ = false;  // the last write left bytes in the buffer
};

}  // namespace pivlog
