#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "reader.hpp"
#include "temp_dir.hpp"
#include "writer.hpp"

namespace pivlog::test {
namespace {

using namespace std::chrono;

Time at(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Config make_config(const std::filesystem::path& dir, bool compress = true) {
    auto config = Config::create(dir, *Name::create("app"));
    if (compress) config.compressor = make_deflate_encoder();
    return config;
}

// Starts a new page for every record once the current page has received bytes.
ChunkBehavior page_per_record(const Config&, Time, Time, std::uint32_t, std::uint32_t page_bytes,
                              std::span<const std::uint8_t>) {
    return page_bytes > 0 ? ChunkBehavior{NewPage{}} : ChunkBehavior{Continue{}};
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(Names, NameAndVersionLimits) {
    struct Case {
        std::string text;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{{"", false},
                                           {"a", true},
                                           {std::string(32, 'a'), true},
                                           {std::string(33, 'a'), false},
                                           {"A_z9", true},
                                           {"a.b", false},
                                           {"a-b", false},
                                           {"a/b", false},
                                           {"caf\xc3\xa9", false}}) {
        EXPECT_EQ(Name::create(c.text).has_value(), c.ok) << c.text;
    }
    EXPECT_TRUE(AppVersion::create(std::string(255, 'v')));
    EXPECT_FALSE(AppVersion::create(std::string(256, 'v')));
    EXPECT_TRUE(AppVersion::create(std::string("a\0b", 3)));
}

TEST(Names, FormatLogpath) {
    auto name = *Name::create("app");
    EXPECT_EQ(format_logpath("/logs", name, 0, year{2024} / 3 / 7), "/logs/app-0-2024-3-7.brisalog");
    EXPECT_EQ(format_logpath("/logs", name, 4294967295u, year{2024} / 12 / 31),
              "/logs/app-4294967295-2024-12-31.brisalog");
    EXPECT_EQ(format_logpath("d", name, 2, year{-9999} / 1 / 1), "d/app-2--9999-1-1.brisalog");
}

TEST(ChunkPolicy, Default) {
    auto config = make_config("/nowhere");
    struct Case {
        Time page;
        Time record;
        int expected;  // variant index: 0 continue, 1 new page, 2 new file
    };
    for (const auto& c : std::vector<Case>{
             {at(2024, 3, 7, 1, 59), at(2024, 3, 7, 5, 0), 1},
             {at(2024, 3, 7, 1, 59), at(2024, 3, 7, 4, 59), 0},
             {at(2024, 3, 7, 10), at(2024, 3, 7, 2), 0},  // clock went back within the day
             {at(2024, 3, 7, 23, 59, 59), at(2024, 3, 8, 0, 0), 2},
             {at(2024, 3, 7, 12), at(2024, 3, 6, 23), 0},
         }) {
        auto b = default_chunk_policy(config, c.page, c.record, 0, 0, {});
        EXPECT_EQ(static_cast<int>(b.index()), c.expected);
        if (auto* f = std::get_if<NewFile>(&b)) {
            EXPECT_EQ(f->number, 0u);
        }
    }
}

TEST(Errors, Texts) {
    EXPECT_EQ(describe(TooLarge{83886081}), "TooLarge(83886081)");
    EXPECT_EQ(describe(HeaderLimit{2049, 44}), "HeaderLimit { epk_len: 2049, key_nonce_len: 44 }");
    EXPECT_EQ(describe(Locked{}), "Locked");
    EXPECT_EQ(describe(TooManyNewFile{}), "TooManyNewFile");
}

TEST(Writer, NewFileHeaderAndFirstPageBytes) {
    TempDir dir;
    auto config = make_config(dir.path(), false);
    config.app_version = AppVersion::create("1.2");
    auto time = at(2024, 3, 7, 1, 2, 3);
    auto writer = Writer::create_with_time(std::move(config), time);
    ASSERT_TRUE(writer) << describe(writer.error());
    auto path = dir.path() / "app-0-2024-3-7.brisalog";

    std::vector<std::uint8_t> header(152, 0);
    std::memcpy(header.data(), "BrlG", 4);
    std::memcpy(header.data() + 8, "Btab", 4);
    header[16] = 152;
    EXPECT_EQ(read_bytes(path), header);

    ASSERT_TRUE(writer->write_maybe_flush(time, bytes_of("hello"), true));
    auto expected = header;
    std::uint8_t page[] = {'B', 'R', 'L', 'G', 0, 0, 0, 0};
    expected.insert(expected.end(), std::begin(page), std::end(page));
    auto secs = static_cast<std::uint64_t>(time.time_since_epoch().count());
    for (int i = 0; i < 8; ++i) expected.push_back(static_cast<std::uint8_t>(secs >> (8 * i)));
    expected.insert(expected.end(), {3, 0, 0, 0});
    for (char ch : std::string_view("1.2hello")) expected.push_back(static_cast<std::uint8_t>(ch));
    EXPECT_EQ(read_bytes(path), expected);
    EXPECT_EQ(writer->end_offset(), expected.size());
    EXPECT_EQ(writer->page_bytes(), 20u + 3 + 5);
}

TEST(Writer, RoundTripAcrossPagesAndTables) {
    TempDir dir;
    auto config = make_config(dir.path());
    config.chunk_policy = page_per_record;
    config.app_version = AppVersion::create("9.9");
    auto time = at(2024, 5, 1, 8);
    auto writer = Writer::create_with_time(std::move(config), time);
    ASSERT_TRUE(writer);
    for (int i = 0; i < 40; ++i) {
        auto record = "record " + std::to_string(i) + "\n";
        ASSERT_TRUE(writer->write_maybe_flush(time + seconds{i}, bytes_of(record), true));
    }
    auto file = read_log(dir.path() / "app-0-2024-5-1.brisalog");
    ASSERT_TRUE(file) << file.error();
    ASSERT_EQ(file->table_offsets.size(), 2u);
    ASSERT_EQ(file->pages.size(), 40u);
    auto bytes = read_bytes(dir.path() / "app-0-2024-5-1.brisalog");
    auto second = file->table_offsets[1];
    EXPECT_EQ(u32_at(bytes, 8 + 4), second);      // the first table links to the second
    EXPECT_EQ(file->entries[32], second + 144);   // whose first page follows it directly
    for (int i = 0; i < 40; ++i) {
        const auto& page = file->pages[static_cast<std::size_t>(i)];
        EXPECT_EQ(std::string(page.plain.begin(), page.plain.end()), "record " + std::to_string(i) + "\n");
        EXPECT_EQ(page.compress_mark, 1);
        EXPECT_EQ(page.encrypt_mark, 0);
        EXPECT_EQ(page.version, "9.9");
        EXPECT_EQ(page.time, (time + seconds{i}).time_since_epoch().count());
        ASSERT_GE(page.payload.size(), 4u);
        EXPECT_TRUE(std::equal(page.payload.end() - 4, page.payload.end(),
                               std::vector<std::uint8_t>{0, 0, 0xFF, 0xFF}.begin()));
    }
}

TEST(Writer, RecordsAreCutAt16384Bytes) {
    TempDir dir;
    auto time = at(2024, 5, 1);
    auto writer = Writer::create_with_time(make_config(dir.path()), time);
    ASSERT_TRUE(writer);
    std::string big(20000, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
    ASSERT_TRUE(writer->write_maybe_flush(time, bytes_of(big), true));
    ASSERT_TRUE(writer->write_maybe_flush(time, bytes_of("tail"), false));
    ASSERT_TRUE(writer->flush());
    auto file = read_log(dir.path() / "app-0-2024-5-1.brisalog");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(all_text(*file), big.substr(0, 16384) + "tail");
}

TEST(Writer, SizeLimitRefusesRecordsUntilTheNextFile) {
    TempDir dir;
    auto config = make_config(dir.path(), false);
    config.max_file_size = 400;
    auto time = at(2024, 5, 1);
    auto writer = Writer::create_with_time(std::move(config), time);
    ASSERT_TRUE(writer);
    std::string record(300, 'r');
    ASSERT_TRUE(writer->write_maybe_flush(time, bytes_of(record), true));  // crosses the limit, written whole
    auto path = dir.path() / "app-0-2024-5-1.brisalog";
    auto size = std::filesystem::file_size(path);
    EXPECT_EQ(size, 152u + 20 + 300);

    auto refused = writer->write_maybe_flush(time, bytes_of("more"), true);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(std::holds_alternative<TooLarge>(refused.error()));
    EXPECT_EQ(std::get<TooLarge>(refused.error()).value, size);
    EXPECT_EQ(std::filesystem::file_size(path), size);

    ASSERT_TRUE(writer->write_maybe_flush(at(2024, 5, 2), bytes_of("next day"), true));
    auto file = read_log(dir.path() / "app-0-2024-5-2.brisalog");
    ASSERT_TRUE(file);
    EXPECT_EQ(all_text(*file), "next day");
}

TEST(Writer, ReopeningAppendsAPageAfterTheOldOnes) {
    TempDir dir;
    auto time = at(2024, 5, 1, 9);
    auto path = dir.path() / "app-0-2024-5-1.brisalog";
    {
        auto config = make_config(dir.path());
        config.chunk_policy = page_per_record;
        auto writer = Writer::create_with_time(std::move(config), time);
        ASSERT_TRUE(writer);
        for (auto r : {"one ", "two ", "three "}) ASSERT_TRUE(writer->write_maybe_flush(time, bytes_of(r), true));
    }
    auto before = read_bytes(path);
    auto writer = Writer::create_with_time(make_config(dir.path()), time);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_maybe_flush(time, bytes_of("four"), true));
    auto after = read_bytes(path);
    EXPECT_EQ(u32_at(after, 16 + 3 * 4), before.size());  // entry 3 names the old end of file
    // Only the table changed in the old part of the file.
    EXPECT_TRUE(std::equal(before.begin() + 152, before.end(), after.begin() + 152));
    auto file = read_log(path);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->pages.size(), 4u);
    EXPECT_EQ(all_text(*file), "one two three four");
}

TEST(Writer, ForeignOrDamagedFilesAreKeptAndSkipped) {
    std::vector<std::uint8_t> valid(152, 0);
    std::memcpy(valid.data(), "BrlG", 4);
    std::memcpy(valid.data() + 8, "Btab", 4);
    valid[16] = 152;
    auto no_page = valid;
    no_page[16] = 0;
    auto bad_table_magic = valid;
    bad_table_magic[8] = 'X';
    auto looping_chain = valid;
    looping_chain[12] = 8;  // the first table links to itself
    auto short_chain = valid;
    short_chain[12] = 200;  // links past the end of the file
    struct Case {
        const char* what;
        std::vector<std::uint8_t> content;
    };
    for (const auto& c : std::vector<Case>{{"foreign", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
                                           {"truncated header", std::vector<std::uint8_t>(valid.begin(), valid.begin() + 100)},
                                           {"no page", no_page},
                                           {"bad table magic", bad_table_magic},
                                           {"looping chain", looping_chain},
                                           {"chain past the end", short_chain}}) {
        TempDir dir;
        auto time = at(2024, 5, 1);
        auto first = dir.path() / "app-0-2024-5-1.brisalog";
        write_file(first, c.content);
        auto writer = Writer::create_with_time(make_config(dir.path()), time);
        ASSERT_TRUE(writer) << c.what << ": " << describe(writer.error());
        EXPECT_EQ(writer->config().file_index, 1u) << c.what;
        ASSERT_TRUE(writer->write_maybe_flush(time, bytes_of("kept"), true));
        EXPECT_EQ(read_bytes(first), c.content) << c.what;
        auto file = read_log(dir.path() / "app-1-2024-5-1.brisalog");
        ASSERT_TRUE(file) << c.what;
        EXPECT_EQ(all_text(*file), "kept");
    }
}

// Something else in a log file's place is neither written through nor a reason to give up: a link
// (its target, outside the folder, stays missing or empty), a folder, a FIFO.
TEST(Writer, LinksFoldersAndFifosInTheLogsPlaceAreSkipped) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::function<void(const fs::path& first, const fs::path& outside)> make;
    };
    const std::vector<Case> cases = {
        {"link to a missing file", [](const fs::path& first, const fs::path& outside) {
             fs::create_symlink(outside / "missing", first);
         }},
        {"link to an empty file", [](const fs::path& first, const fs::path& outside) {
             write_file(outside / "empty", {});
             fs::create_symlink(outside / "empty", first);
         }},
        {"folder", [](const fs::path& first, const fs::path&) { fs::create_directory(first); }},
        {"fifo", [](const fs::path& first, const fs::path&) { ASSERT_EQ(::mkfifo(first.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TempDir outside;
        auto time = at(2024, 5, 1);
        auto first = dir.path() / "app-0-2024-5-1.brisalog";
        c.make(first, outside.path());
        auto kind = fs::symlink_status(first).type();
        auto writer = Writer::create_with_time(make_config(dir.path()), time);
        ASSERT_TRUE(writer) << describe(writer.error());
        EXPECT_EQ(writer->config().file_index, 1u);
        ASSERT_TRUE(writer->write_maybe_flush(time, bytes_of("kept"), true));
        EXPECT_EQ(fs::symlink_status(first).type(), kind);
        EXPECT_FALSE(fs::exists(outside.path() / "missing"));
        if (fs::exists(outside.path() / "empty")) {
            EXPECT_EQ(fs::file_size(outside.path() / "empty"), 0u);
        }
        auto file = read_log(dir.path() / "app-1-2024-5-1.brisalog");
        ASSERT_TRUE(file) << file.error();
        EXPECT_EQ(all_text(*file), "kept");
    }
}

TEST(Writer, LockedFilesTakeTheNextNumber) {
    TempDir dir;
    auto time = at(2024, 5, 1);
    auto locked_config = [&](bool skip) {
        auto config = make_config(dir.path());
        config.lock = true;
        config.skip_locked = skip;
        return config;
    };
    std::vector<Writer> held;
    for (std::uint32_t i = 0; i < 10; ++i) {
        auto writer = Writer::create_with_time(locked_config(true), time);
        ASSERT_TRUE(writer);
        EXPECT_EQ(writer->config().file_index, i);
        held.push_back(std::move(*writer));
    }
    auto eleventh = Writer::create_with_time(locked_config(true), time);
    ASSERT_FALSE(eleventh);
    EXPECT_TRUE(std::holds_alternative<Locked>(eleventh.error()));

    auto no_skip = Writer::create_with_time(locked_config(false), time);
    ASSERT_FALSE(no_skip);
    ASSERT_TRUE(std::holds_alternative<OsError>(no_skip.error()));
    EXPECT_EQ(std::get<OsError>(no_skip.error()).code, EWOULDBLOCK);

    // Closing a writer releases its file for the next one.
    held.erase(held.begin() + 3);
    auto reuse = Writer::create_with_time(locked_config(true), time);
    ASSERT_TRUE(reuse);
    EXPECT_EQ(reuse->config().file_index, 3u);
}

TEST(Writer, NextDayStartsAtFileNumberZero) {
    TempDir dir;
    auto time = at(2024, 5, 1, 22);
    auto config = make_config(dir.path());
    config.lock = config.skip_locked = true;
    auto first = Writer::create_with_time(std::move(config), time);
    config = make_config(dir.path());
    config.lock = config.skip_locked = true;
    auto second = Writer::create_with_time(std::move(config), time);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(second->config().file_index, 1u);
    ASSERT_TRUE(second->write_maybe_flush(time, bytes_of("late "), false));
    ASSERT_TRUE(second->write_maybe_flush(at(2024, 5, 2, 0, 1), bytes_of("early"), true));
    EXPECT_EQ(second->config().file_index, 0u);
    // The record held back in the compressor reached the old file before the switch.
    auto old_file = read_log(dir.path() / "app-1-2024-5-1.brisalog");
    ASSERT_TRUE(old_file);
    EXPECT_EQ(all_text(*old_file), "late ");
    auto new_file = read_log(dir.path() / "app-0-2024-5-2.brisalog");
    ASSERT_TRUE(new_file);
    EXPECT_EQ(all_text(*new_file), "early");
}

TEST(Writer, PolicyAskingForNewFilesForeverFails) {
    TempDir dir;
    auto config = make_config(dir.path());
    config.chunk_policy = [](auto&&...) { return ChunkBehavior{NewFile{0}}; };
    auto writer = Writer::create_with_time(std::move(config), at(2024, 5, 1));
    ASSERT_TRUE(writer);
    auto r = writer->write_maybe_flush(at(2024, 5, 1), bytes_of("x"), true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<TooManyNewFile>(r.error()));
}

// Lowers the largest file size this process may write, for the scope of one test.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit small = old_;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_;
};

// A write that the file system cuts short must not write its first bytes twice.
TEST(Writer, PartialWriteIsResumedNotRepeated) {
    TempDir dir;
    auto time = at(2024, 5, 1);
    auto writer = Writer::create_with_time(make_config(dir.path(), false), time);
    ASSERT_TRUE(writer);
    auto path = dir.path() / "app-0-2024-5-1.brisalog";

    std::expected<void, Error> failed;
    {
        FileSizeLimit limit(152 + 30);
        failed = writer->write_maybe_flush(time, bytes_of("0123456789abcdefghij"), true);
    }

    ASSERT_FALSE(failed);
    ASSERT_TRUE(std::holds_alternative<OsError>(failed.error()));
    EXPECT_EQ(std::get<OsError>(failed.error()).code, EFBIG);
    EXPECT_EQ(std::filesystem::file_size(path), 152u + 30);
    EXPECT_EQ(writer->end_offset(), 152u + 30);

    ASSERT_TRUE(writer->write_maybe_flush(time, bytes_of("KLM"), true));
    auto file = read_log(path);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(all_text(*file), "0123456789abcdefghijKLM");
}

// While the file takes no more bytes, each further record is refused whole: it neither piles up in
// memory behind the bytes still waiting (a full disk grew the process by every record logged) nor
// reaches the file once there is room again.
TEST(Writer, RecordsRefusedWhileTheFileIsFullAreNotKept) {
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "deflate" : "stored");
        TempDir dir;
        auto time = at(2024, 5, 1);
        auto writer = Writer::create_with_time(make_config(dir.path(), compress), time);
        ASSERT_TRUE(writer);
        {
            FileSizeLimit limit(152 + 25);  // the page header and 5 bytes more
            ASSERT_FALSE(writer->write_maybe_flush(time, bytes_of("0123456789abcdefghij"), true));
            for (int i = 0; i < 50; ++i) {
                auto refused = writer->write_maybe_flush(time, bytes_of("refused record"), true);
                ASSERT_FALSE(refused);
                ASSERT_TRUE(std::holds_alternative<OsError>(refused.error()));
                EXPECT_EQ(std::get<OsError>(refused.error()).code, EFBIG);
            }
        }
        ASSERT_TRUE(writer->write_maybe_flush(time, bytes_of("KLM"), true));
        auto file = read_log(dir.path() / "app-0-2024-5-1.brisalog");
        ASSERT_TRUE(file) << file.error();
        EXPECT_EQ(all_text(*file), "0123456789abcdefghijKLM");
    }
}

TEST(Writer, LostBytesOnAFileSwitchAreLogged) {
    TempDir dir;
    auto time = at(2024, 5, 1, 23);
    auto writer = Writer::create_with_time(make_config(dir.path()), time);
    ASSERT_TRUE(writer);
    std::string noise;
    for (int i = 0; i < 300; ++i) noise.push_back(static_cast<char>((i * 7919 + i * i * 31) % 251));
    ASSERT_TRUE(writer->write_maybe_flush(time, bytes_of(noise), true));
    ASSERT_TRUE(writer->write_maybe_flush(time, bytes_of("held back"), false));
    auto old_path = dir.path() / "app-0-2024-5-1.brisalog";
    auto old_size = std::filesystem::file_size(old_path);

    testing::internal::CaptureStderr();
    std::expected<void, Error> switched;
    {
        FileSizeLimit limit(old_size);  // the old file cannot grow; a new one has room
        switched = writer->write_maybe_flush(at(2024, 5, 2), bytes_of("new day"), true);
    }
    auto log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(switched) << describe(switched.error());
    EXPECT_NE(log.find("lost when switching files"), std::string::npos) << log;
    EXPECT_NE(log.find("File too large"), std::string::npos) << log;
    EXPECT_EQ(std::filesystem::file_size(old_path), old_size);
    auto file = read_log(dir.path() / "app-0-2024-5-2.brisalog");
    ASSERT_TRUE(file);
    EXPECT_EQ(all_text(*file), "new day");
}

class HugeKey final : public KeyExchange {
public:
    std::size_t epk_length() const override { return 2049; }
    std::expected<void, Error> exchange(std::span<std::uint8_t>, std::span<std::uint8_t>) override { return {}; }
};

TEST(Writer, HeaderLimit) {
    TempDir dir;
    auto config = make_config(dir.path());
    config.encryption = EncryptScheme{std::make_unique<HugeKey>(), make_chacha20(), 7};
    auto writer = Writer::create_with_time(std::move(config), at(2024, 5, 1));
    ASSERT_FALSE(writer);
    ASSERT_TRUE(std::holds_alternative<HeaderLimit>(writer.error()));
    EXPECT_EQ(std::get<HeaderLimit>(writer.error()).epk_len, 2049u);
    EXPECT_EQ(std::get<HeaderLimit>(writer.error()).key_nonce_len, 44u);
}

}  // namespace
}  // namespace pivlog::test
