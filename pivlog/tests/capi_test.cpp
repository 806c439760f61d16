/*
 * Exercises the C interface from end to end: handles are opened in a temporary directory, records
 * are written through them, and the files are read back with read_log or compared byte by byte. A
 * handle keeps its file locked until lumo_pivlog_close, so the order in which handles are opened
 * and closed decides which file number a test sees. The helpers rebuild expected file names and
 * prepare keys in the form the interface takes.
 */
#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "pivlog/pivlog.h"
#include "reader.hpp"
#include "temp_dir.hpp"

namespace pivlog::test {
namespace {

// Status codes expected from the C functions, written out as numbers so that a change of their
// values fails the tests.
constexpr std::int32_t kOk = 0, kOsError = 1, kRefused = 2, kLocked = 3;

// EVP_EncodeBlock also writes a closing NUL, hence the extra byte, and returns the length without
// it. For 32 bytes the buffer is 4 * 11 + 1 = 45 and the result is cut to 44 characters.
std::string base64(std::span<const std::uint8_t> bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Keeps the secret raw, as read_log takes it, and the public key in base64, as the C interface
// takes it.
struct KeyPair {
    X25519Key secret{};
    std::string public_b64;
    KeyPair() {
        (void)os_random(secret);
        auto pub = x25519_public_key(secret);
        public_b64 = base64(pub);
    }
};

// Rebuilds the name format_logpath gives, with the UTC date at the moment of the call and no
// padding of month or day.
std::string today_file(const std::string& name, int number) {
    auto ymd = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    return name + "-" + std::to_string(number) + "-" + std::to_string(static_cast<int>(ymd.year())) + "-" +
           std::to_string(static_cast<unsigned>(ymd.month())) + "-" + std::to_string(static_cast<unsigned>(ymd.day())) +
           ".brisalog";
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Passes pointer and length, so text needs no closing NUL.
std::int32_t write(lumo_pivlog* h, std::int64_t t, std::string_view text) {
    return lumo_pivlog_write(h, t, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// gtest builds a new fixture for each test, so each one gets its own TempDir and file numbers
// start at 0 again.
class CApi : public ::testing::Test {
protected:
    TempDir dir;
    const char* d() const { return dir.path().c_str(); }
};

TEST_F(CApi, RefusedArgumentsCreateNothing) {
    KeyPair key;
    auto zero_key = base64(std::vector<std::uint8_t>(32, 0));
    auto short_key = base64(std::vector<std::uint8_t>(31, 7));
    // 255 bytes is the longest version accepted and 256 the shortest refused. 250 fits by itself
    // but not with a key id: version, "/" and "keyid12" make 250 + 1 + 7 = 258 bytes.
    std::string v255(255, 'v'), v256(256, 'v'), v250(250, 'v');
    // Holds bare pointers, so the strings behind them must be locals that outlive the loop, not
    // temporaries.
    struct Case {
        const char* what;
        const char* dir;
        const char* name;
        const char* version;
        const char* key_id;
        const char* public_key;
    };
    for (const auto& c : std::vector<Case>{
             {"null dir", nullptr, "app", nullptr, nullptr, nullptr},
             {"null name", d(), nullptr, nullptr, nullptr, nullptr},
             {"empty name", d(), "", nullptr, nullptr, nullptr},
             {"dot in name", d(), "app.log", nullptr, nullptr, nullptr},
             {"33-byte name", d(), "abcdefghijklmnopqrstuvwxyz0123456", nullptr, nullptr, nullptr},
             {"256-byte version", d(), "app", v256.c_str(), nullptr, nullptr},
             {"version with key id too long", d(), "app", v250.c_str(), "keyid12", key.public_b64.c_str()},
             {"17-byte key id", d(), "app", nullptr, "0123456789abcdefg", key.public_b64.c_str()},
             {"empty key id", d(), "app", nullptr, "", key.public_b64.c_str()},
             {"key id without key", d(), "app", nullptr, "k1", nullptr},
             {"key without key id", d(), "app", nullptr, nullptr, key.public_b64.c_str()},
             {"empty key", d(), "app", nullptr, "k1", ""},
             {"key of 31 bytes", d(), "app", nullptr, "k1", short_key.c_str()},
             {"not base64", d(), "app", nullptr, "k1", "not base64 at all!"},
             {"all-zero key", d(), "app", nullptr, "k1", zero_key.c_str()},
         }) {
        // A marker value that is compared but never dereferenced; finding it unchanged shows that
        // a refused call does not write to the out parameter.
        lumo_pivlog* handle = reinterpret_cast<lumo_pivlog*>(0x1);
        EXPECT_EQ(lumo_pivlog_encrypted_new(c.dir, c.name, c.version, c.key_id, c.public_key, &handle), kRefused)
            << c.what;
        EXPECT_EQ(handle, reinterpret_cast<lumo_pivlog*>(0x1)) << c.what;
    }
    // Must come before the accepted call below, which does create a file.
    EXPECT_TRUE(dir.files().empty());

    // The accepted side of both limits: a name of 26 + 6 = 32 characters and a version of 255
    // bytes.
    lumo_pivlog* handle = nullptr;
    ASSERT_EQ(lumo_pivlog_new(d(), "abcdefghijklmnopqrstuvwxyz012345", v255.c_str(), &handle), kOk);
    lumo_pivlog_close(handle);
}

TEST_F(CApi, NewFileHoldsOnlyTheHeaderUntilTheFirstRecord) {
    lumo_pivlog* handle = nullptr;
    // The page time is set when the handle is opened, so these two readings bracket the open call
    // and not the write.
    auto before = now_seconds();
    ASSERT_EQ(lumo_pivlog_new(d(), "app", nullptr, &handle), kOk);
    auto after = now_seconds();
    auto path = dir.path() / today_file("app", 0);
    // 152 bytes is the file header alone; the page header still waits in the writer's buffer and
    // goes out with the first record.
    EXPECT_EQ(std::filesystem::file_size(path), 152u);

    ASSERT_EQ(write(handle, now_seconds(), "first record\n"), kOk);
    // Read while the handle is open: lumo_pivlog_write handed everything to the file.
    auto file = read_log(path);
    ASSERT_TRUE(file) << file.error();
    ASSERT_EQ(file->pages.size(), 1u);
    const auto& page = file->pages[0];
    EXPECT_EQ(page.offset, 152u);
    EXPECT_EQ(page.version, "0.0");
    EXPECT_EQ(page.compress_mark, 1);
    EXPECT_EQ(page.encrypt_mark, 0);
    EXPECT_TRUE(page.epk.empty());
    EXPECT_GE(page.time, before);
    EXPECT_LE(page.time, after);
    EXPECT_EQ(std::string(page.plain.begin(), page.plain.end()), "first record\n");
    auto bytes = read_bytes(path);
    // The page header starts at 152, so its time field covers bytes 160 to 167. Those are compared
    // with themselves because the value varies and was checked above. The 3 is the length of the
    // version "0.0".
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 152, bytes.begin() + 172),
              (std::vector<std::uint8_t>{'B', 'R', 'L', 'G', 0, 0, 1, 0, bytes[160], bytes[161], bytes[162], bytes[163],
                                         bytes[164], bytes[165], bytes[166], bytes[167], 3, 0, 0, 0}));
    // These four bytes end a deflate sync flush, which shows that the write pushed the record out
    // of the compressor.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 4, bytes.end()), (std::vector<std::uint8_t>{0, 0, 0xFF, 0xFF}));
    lumo_pivlog_close(handle);
}

TEST_F(CApi, EncryptedWriterRecordsKeyIdAndEphemeralKey) {
    KeyPair key;
    lumo_pivlog* handle = nullptr;
    ASSERT_EQ(lumo_pivlog_encrypted_new(d(), "sec", "1.0", "k1", key.public_b64.c_str(), &handle), kOk);
    ASSERT_EQ(write(handle, now_seconds(), "secret line"), kOk);
    lumo_pivlog_close(handle);
    auto path = dir.path() / today_file("sec", 0);
    auto bytes = read_bytes(path);
    // Looks for the text in the raw file, before read_log gets the secret key and recovers it.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("secret line"), std::string::npos);
    auto file = read_log(path, key.secret);
    ASSERT_TRUE(file) << file.error();
    ASSERT_EQ(file->pages.size(), 1u);
    // The key id is appended to the version after a "/", so a reader can tell which key a page
    // needs.
    EXPECT_EQ(file->pages[0].version, "1.0/k1");
    EXPECT_EQ(file->pages[0].encrypt_mark, 1);
    // An X25519 public key is 32 bytes long.
    EXPECT_EQ(file->pages[0].epk.size(), 32u);
    EXPECT_EQ(all_text(*file), "secret line");
}

// Two null key arguments select a plain writer, whereas one null beside a set one is refused, as
// the table of refused arguments shows.
TEST_F(CApi, BothKeyArgumentsNullGivesAPlainWriter) {
    lumo_pivlog* handle = nullptr;
    ASSERT_EQ(lumo_pivlog_encrypted_new(d(), "app", "3", nullptr, nullptr, &handle), kOk);
    ASSERT_EQ(write(handle, now_seconds(), "plain"), kOk);
    lumo_pivlog_close(handle);
    auto file = read_log(dir.path() / today_file("app", 0));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->pages[0].version, "3");
    EXPECT_EQ(file->pages[0].encrypt_mark, 0);
}

TEST_F(CApi, TimestampBounds) {
    lumo_pivlog* handle = nullptr;
    ASSERT_EQ(lumo_pivlog_new(d(), "app", nullptr, &handle), kOk);
    struct Case {
        std::int64_t t;
        std::int32_t status;
    };
    // The accepted range runs from -9999-01-01 00:00:00 to 9999-12-31 23:59:59 UTC; one second
    // beyond either end is refused.
    for (const auto& c : std::vector<Case>{{253402300800, kRefused},
                                           {-377705116801, kRefused},
                                           {INT64_MIN, kRefused},
                                           {-377705116800, kOk},
                                           {253402300799, kOk}}) {
        EXPECT_EQ(write(handle, c.t, "x"), c.status) << c.t;
    }
    lumo_pivlog_close(handle);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "app-0-9999-12-31.brisalog"));
    // The record from the year -9999 goes into today's file, because an earlier day does not start
    // a new one; the record from 9999 starts the second file. The refused ones add nothing.
    EXPECT_EQ(dir.files().size(), 2u);
}

TEST_F(CApi, CloseFlushesRecordsHeldByTheCompressor) {
    lumo_pivlog* handle = nullptr;
    ASSERT_EQ(lumo_pivlog_new(d(), "app", nullptr, &handle), kOk);
    std::string record = "held back by write2";
    // write2 may leave the record inside the compressor, so it reaches the file here through the
    // flush that closing performs.
    ASSERT_EQ(lumo_pivlog_write2(handle, now_seconds(), reinterpret_cast<const std::uint8_t*>(record.data()),
                                 record.size()),
              kOk);
    lumo_pivlog_close(handle);
    auto file = read_log(dir.path() / today_file("app", 0));
    ASSERT_TRUE(file);
    EXPECT_EQ(all_text(*file), record);
}

TEST_F(CApi, FlushWritesRecordsOfWrite2) {
    lumo_pivlog* handle = nullptr;
    ASSERT_EQ(lumo_pivlog_new(d(), "app", nullptr, &handle), kOk);
    for (int i = 0; i < 3; ++i) {
        std::string r = "r" + std::to_string(i);
        ASSERT_EQ(lumo_pivlog_write2(handle, now_seconds(), reinterpret_cast<const std::uint8_t*>(r.data()), r.size()),
                  kOk);
    }
    // The file is read while the handle is still open, so the records must have arrived through
    // this flush and not through close.
    ASSERT_EQ(lumo_pivlog_flush(handle), kOk);
    auto file = read_log(dir.path() / today_file("app", 0));
    ASSERT_TRUE(file);
    EXPECT_EQ(all_text(*file), "r0r1r2");
    // A null pointer is accepted with length 0, as an empty record, but refused with any length
    // that would have to be read.
    EXPECT_EQ(lumo_pivlog_write(handle, now_seconds(), nullptr, 0), kOk);
    EXPECT_EQ(lumo_pivlog_write(handle, now_seconds(), nullptr, 5), kRefused);
    lumo_pivlog_close(handle);
}

TEST_F(CApi, SecondHandleTakesTheNextFileNumber) {
    lumo_pivlog* first = nullptr;
    lumo_pivlog* second = nullptr;
    ASSERT_EQ(lumo_pivlog_new(d(), "app", nullptr, &first), kOk);
    // The first handle must still be open here: its lock on number 0 is what pushes the second
    // handle to number 1.
    ASSERT_EQ(lumo_pivlog_new(d(), "app", nullptr, &second), kOk);
    ASSERT_EQ(write(first, now_seconds(), "one"), kOk);
    ASSERT_EQ(write(second, now_seconds(), "two"), kOk);
    lumo_pivlog_close(first);
    lumo_pivlog_close(second);
    auto one = read_log(dir.path() / today_file("app", 0));
    auto two = read_log(dir.path() / today_file("app", 1));
    ASSERT_TRUE(one && two);
    EXPECT_EQ(all_text(*one), "one");
    EXPECT_EQ(all_text(*two), "two");
}

// The held handles lock numbers 0 to 9, so the next open meets ten locked files and gives up
// before trying number 10. This count has to match kMaxLockedTries.
TEST_F(CApi, TenLockedFilesGiveStatus3) {
    std::vector<lumo_pivlog*> held(10);
    for (auto& h : held) ASSERT_EQ(lumo_pivlog_new(d(), "app", nullptr, &h), kOk);
    lumo_pivlog* handle = nullptr;
    EXPECT_EQ(lumo_pivlog_new(d(), "app", nullptr, &handle), kLocked);
    EXPECT_EQ(handle, nullptr);
    for (auto h : held) lumo_pivlog_close(h);
}

TEST_F(CApi, OperatingSystemErrorsSetErrno) {
    lumo_pivlog* handle = nullptr;
    // Cleared first, so that ENOENT below can only have been set after this point.
    errno = 0;
    // The log directory is not created on demand: a missing one is reported as an operating-system
    // error and the handle stays null.
    auto missing = (dir.path() / "no" / "such" / "dir").string();
    EXPECT_EQ(lumo_pivlog_new(missing.c_str(), "app", nullptr, &handle), kOsError);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(handle, nullptr);
}

}  // namespace
}  // namespace pivlog::test
