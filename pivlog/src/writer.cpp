/*
 * Turns records into bytes of a log file. A record passes the chunk policy, then the compressor
 * and the cipher if they are configured, gathers in buffer_ and leaves through write_buffer. A new
 * page or file puts its header into buffer_ first, so the header goes out ahead of the page's
 * data. A failed write keeps the unwritten tail and sets stalled_; that tail must go out, or be
 * dropped by a file switch, before another record is taken.
 */
#include "writer.hpp"
#include "log.hpp"

#include <algorithm>
#include <limits>

#include <fmt/core.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace pivlog {

namespace {

// Sticks at the maximum instead of wrapping: a = 4294967290 and b = 10 give 4294967295. The
// comparison uses max - a because a + b could overflow.
std::uint32_t saturating_add(std::uint32_t a, std::size_t b) {
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    return b >= max - a ? max : a + static_cast<std::uint32_t>(b);
}

long hour_of(Time t) {
    return std::chrono::floor<std::chrono::hours>(t - std::chrono::floor<std::chrono::days>(t)).count();
}

}  // namespace

spdlog::logger& logger() {
    static auto instance =
        std::make_shared<spdlog::logger>("pivlog", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    return *instance;
}

// The allowed set has no "/" or ".", so a name cannot lead out of the log directory, and no "-",
// which separates the fields of the file name.
std::optional<Name> Name::create(std::string_view text) {
    if (text.empty() || text.size() > 32) return std::nullopt;
    for (unsigned char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return std::nullopt;
    }
    return Name(std::string(text));
}

std::optional<AppVersion> AppVersion::create(std::string_view bytes) {
    if (bytes.size() >= 256) return std::nullopt;
    return AppVersion(std::string(bytes));
}

ChunkBehavior default_chunk_policy(const Config&, Time page_time, Time record_time, std::uint32_t, std::uint32_t,
                                   std::span<const std::uint8_t>) {
    auto page_day = std::chrono::floor<std::chrono::days>(page_time);
    auto record_day = std::chrono::floor<std::chrono::days>(record_time);
    // Numbering restarts at 0 because the date is part of the file name.
    if (record_day > page_day) return NewFile{0};
    if (record_day < page_day) return Continue{};
    // Compares hours of the day, not elapsed time: 01:59 to 05:00 is 5 - 1 = 4 and starts a page,
    // 01:00 to 04:59 is 3 and does not.
    return hour_of(record_time) - hour_of(page_time) >= 4 ? ChunkBehavior{NewPage{}} : ChunkBehavior{Continue{}};
}

std::filesystem::path format_logpath(const std::filesystem::path& directory, const Name& name, std::uint32_t number,
                                     std::chrono::year_month_day date) {
    // Month and day are not padded: "app-0-2024-3-7.brisalog".
    return directory / fmt::format("{}-{}-{}-{}-{}.brisalog", name.str(), number, static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// end_offset_ starts at the page's offset; the header waiting in buffer_ is counted once it is
// written.
Writer::Writer(Config config, Buffer buffer, page::Opened opened, Time time)
    : page_time_(time),
      config_(std::move(config)),
      buffer_(std::move(buffer)),
      file_(std::move(opened.file)),
      table_offset_(opened.table_offset),
      end_offset_(opened.page_offset) {}

std::expected<Writer, Error> Writer::create(Config config) {
    return create_with_time(std::move(config), std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

std::expected<Writer, Error> Writer::create_with_time(Config config, Time time) {
    Buffer buffer;
    auto opened = page::open(config, buffer, time);
    if (!opened) return std::unexpected(opened.error());
    return Writer(std::move(config), std::move(buffer), std::move(*opened), time);
}

std::expected<void, Error> Writer::write_maybe_flush(Time time, std::span<const std::uint8_t> record, bool sync) {
    for (int new_files = 0;;) {
        auto behavior = config_.chunk_policy(config_, page_time_, time, end_offset_, page_bytes_, record);
        if (auto* next = std::get_if<NewFile>(&behavior)) {
            // Guards against a policy that never settles: 32 switches are allowed per record and
            // the next request fails. The default policy settles after one, since page_time_ then
            // equals time.
            if (new_files == 32) return std::unexpected(TooManyNewFile{});
            ++new_files;
            config_.file_index = next->number;
            if (auto f = flush(); !f) {
                logger().warn("[pivlog] bytes of the previous log file were lost when switching files: {}",
                              describe(f.error()));
            }
            // Whatever flush could not write belongs to the old file and must not precede the new
            // file's page header.
            buffer_.clear();
            stalled_ = false;
            auto opened = page::open(config_, buffer_, time);
            if (!opened) return std::unexpected(opened.error());
            file_ = std::move(opened->file);
            table_offset_ = opened->table_offset;
            end_offset_ = opened->page_offset;
            page_bytes_ = 0;
            page_time_ = time;
            continue;
        }
        if (std::holds_alternative<NewPage>(behavior)) {
            page_time_ = time;
            if (auto f = flush(); !f) return f;
            auto at = page::switch_to_next(config_, file_, table_offset_, buffer_, time);
            if (!at) return std::unexpected(at.error());
            end_offset_ = *at;
            page_bytes_ = 0;
        }
        break;
    }

    // Compares bytes already written, without this record: at a limit of 1000 and an offset of
    // 990, a 500-byte record is still taken and the one after it is refused.
    if (config_.max_file_size != 0 && end_offset_ > config_.max_file_size) {
        return std::unexpected(TooLarge{end_offset_});
    }
    // Bytes an earlier write could not hand to the file go first. While they still cannot, the
    // record is refused before any of it reaches the stream, instead of piling up behind them.
    if (stalled_) {
        if (auto w = write_buffer(); !w) return w;
    }
    // Marks where this record's output begins. A page header in front of it must stay unencrypted,
    // so the cipher gets just the part after this point.
    std::size_t before = buffer_.size();
    auto bytes = record.first(std::min(record.size(), kMaxRecord));
    if (config_.compressor) {
        config_.compressor->process(bytes, buffer_);
        // sync means flushing the compressor, not fsync; without it the record may stay inside the
        // compressor until a later flush.
        if (sync) config_.compressor->flush(buffer_);
    } else {
        buffer_.put_slice(bytes);
    }
    if (buffer_.empty()) return {};
    if (config_.encryption) config_.encryption->stream_encrypt->process(buffer_.bytes().subspan(before));
    return write_buffer();
}

std::expected<void, Error> Writer::flush() {
    std::size_t before = buffer_.size();
    if (config_.compressor) config_.compressor->flush(buffer_);
    if (buffer_.empty()) return {};
    if (config_.encryption) config_.encryption->stream_encrypt->process(buffer_.bytes().subspan(before));
    return write_buffer();
}

std::expected<void, Error> Writer::write_buffer() {
    std::size_t written = 0;
    auto result = file_.write_all(buffer_.bytes(), written);
    // Advances on failure too: if 60 of 100 bytes were written, the offset grows by 60 and 40
    // bytes stay in buffer_.
    end_offset_ = saturating_add(end_offset_, written);
    page_bytes_ = saturating_add(page_bytes_, written);
    // Bytes that reached the file are never written twice; the rest stays for the next attempt.
    if (result) {
        buffer_.clear();
    } else {
        buffer_.consume_front(written);
    }
    stalled_ = !result;
    return result;
}

}  // namespace pivlog
