/*
 * Checks the settings side of the database layer: parsing numbers and switches from the
 * environment, building and parsing database URLs, deriving the database key, and telling reads
 * from writes and retryable errors from final ones. Most tests run a table of inputs against
 * expected answers. The key tests change environment variables within scopes and compare keys
 * across them, then check the derivation against an independent implementation.
 */
#include "helpers.hpp"

#include "infrastructure/dal/connection.hpp"
#include "infrastructure/dal/db.hpp"
#include "infrastructure/dal/pbkdf2.hpp"

#include "corvo/base/encoding.hpp"
#include "corvo/base/env.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <array>

using namespace corvo::dal;
namespace base = corvo::base;
using dal_test::ScopedEnv;

TEST(EnvReaders, UnsignedAndSwitchRules) {
    // An empty text stands for an unset variable, and an empty expected value for input that is
    // refused.
    struct U32Case {
        std::optional<std::string> text;
        std::optional<std::uint32_t> expected;
    };
    // One leading plus sign and then decimal digits are accepted, with leading zeros allowed.
    // Spaces are not trimmed, and 4294967296, one above the 32-bit maximum, is refused instead of
    // wrapping to 0.
    const U32Case u32_cases[] = {
        {std::nullopt, std::nullopt}, {"", std::nullopt},     {"-5", std::nullopt},          {"abc", std::nullopt},
        {"+", std::nullopt},          {"-", std::nullopt},    {"4294967296", std::nullopt},  {" 7", std::nullopt},
        {"7 ", std::nullopt},         {"+7", 7u},             {"4294967295", 4294967295u},   {"0", 0u},
        {"007", 7u},
    };
    for (const auto& c : u32_cases) EXPECT_EQ(base::env_u32(c.text), c.expected) << c.text.value_or("<unset>");

    EXPECT_EQ(base::env_u64(std::string("+1000")), 1000u);
    EXPECT_EQ(base::env_u64(std::string("18446744073709551615")), 18446744073709551615ull);
    // One above the largest 64-bit value, so it must be refused as well.
    EXPECT_EQ(base::env_u64(std::string("18446744073709551616")), std::nullopt);

    struct SwitchCase {
        std::optional<std::string> text;
        bool on;
    };
    // Unlike the numbers, switches ignore surrounding spaces, and letter case does not matter: "
    // False " is off. Unset and blank also count as off.
    const SwitchCase switch_cases[] = {
        {std::nullopt, false}, {"", false},  {"  ", false},   {"0", false},    {"f", false},   {"F", false},
        {" False ", false},    {"false", false}, {"no", false}, {"TRUE", true},  {"yes", true},  {"1", true},
    };
    for (const auto& c : switch_cases) EXPECT_EQ(base::env_switch_is_on(c.text), c.on) << c.text.value_or("<unset>");
}

TEST(DbSettings, DatabaseUrl) {
    // A plain path is percent-encoded byte by byte, slashes included, so that a ? or # in a file
    // name cannot start a query or fragment. Text that is already a sqlite URL is kept, and
    // mode=rwc is added only when it names no mode.
    const std::pair<std::string, std::string> cases[] = {
        {"/tmp/a b/database.db", "sqlite://%2Ftmp%2Fa%20b%2Fdatabase.db?mode=rwc"},
        {"sqlite:///x/db.sqlite?mode=ro", "sqlite:///x/db.sqlite?mode=ro"},
        {"sqlite:///x/db.sqlite", "sqlite:///x/db.sqlite?mode=rwc"},
        {"/d/\xC3\xA9-_.~", "sqlite://%2Fd%2F%C3%A9-_.~?mode=rwc"},
        {"/d/a?b#c%d&e=f/x.db", "sqlite://%2Fd%2Fa%3Fb%23c%25d%26e%3Df%2Fx.db?mode=rwc"},
    };
    for (const auto& [path, url] : cases) EXPECT_EQ(build_database_url(path), url);

    // Paths must survive the round trip exactly. In /d/%41/x.db the percent sign is written as
    // %25, so decoding gives %41 back and not the letter A.
    for (std::string path : {"/tmp/a b/it's.db", "/d/a?mode=ro#c%2F/x.db", "/d/%41/x.db"}) {
        auto parsed = parse_database_url(build_database_url(path));
        ASSERT_TRUE(parsed) << path;
        EXPECT_EQ(parsed->path, path);
    }
    auto read_only = parse_database_url("sqlite:///x/db.sqlite?mode=ro");
    ASSERT_TRUE(read_only);
    EXPECT_EQ(read_only->path, "/x/db.sqlite");
    // Masked, since other open flags may be set beside this one.
    EXPECT_EQ(read_only->open_flags & SQLITE_OPEN_READONLY, SQLITE_OPEN_READONLY);
    // Refused in turn: another scheme, an escape cut short, an escape with non-hex digits, and an
    // unknown mode.
    EXPECT_FALSE(parse_database_url("postgres://x"));
    EXPECT_FALSE(parse_database_url("sqlite://%2"));
    EXPECT_FALSE(parse_database_url("sqlite://%zz.db"));
    EXPECT_FALSE(parse_database_url("sqlite://x.db?mode=rwx"));
}

TEST(DbSettings, KeyDerivationIsStableRawKeyAndFollowsTheSalt) {
    ScopedEnv salt("CORVO_DB_KEY_SALT", nullptr);
    DbKey first = derive_db_key("passphrase");
    std::string a(first.text());
    // Three characters open the text, 64 hex digits hold the 32 key bytes, and two characters
    // close it: 3 + 64 + 2 = 69.
    EXPECT_EQ(a.size(), 69u);
    EXPECT_TRUE(is_valid_key_text(a));
    EXPECT_TRUE(a.starts_with("\"x'"));
    EXPECT_TRUE(a.ends_with("'\""));
    // Derived once: later calls hand out the same guarded key.
    EXPECT_TRUE(derive_db_key("passphrase").same_as(first));
    EXPECT_NE(derive_db_key("passphrase2").text(), a);
    EXPECT_NE(derive_db_key("passphras").text(), a);

    {
        ScopedEnv other("CORVO_DB_KEY_SALT", "00112233445566778899aabbccddeeff");
        EXPECT_NE(derive_db_key("passphrase").text(), a);
    }
    {
        // Naming the default salt explicitly yields the very key obtained with the variable unset.
        ScopedEnv same("CORVO_DB_KEY_SALT", std::string(default_db_key_salt_hex).c_str());
        EXPECT_TRUE(derive_db_key("passphrase").same_as(first));
    }
    {
        ScopedEnv broken("CORVO_DB_KEY_SALT", "not hex");
        // A salt that is not hex gives the same key text as the default salt.
        EXPECT_EQ(derive_db_key("passphrase").text(), a);
    }
    // Deriving under other salts in between has not displaced the first key.
    EXPECT_TRUE(derive_db_key("passphrase").same_as(first));
    EXPECT_FALSE(DbKey{});
    EXPECT_EQ(DbKey{}.text(), "");

    // The refused texts are empty, without the outer double quotes, in upper-case hex, one digit
    // short, and closing the quotes early to carry on with more text.
    for (std::string bad : {std::string(), std::string("x'") + std::string(64, 'a') + "'",
                            "\"x'" + std::string(64, 'A') + "'\"", "\"x'" + std::string(63, 'a') + "'\"",
                            "\"x'" + std::string(63, 'a') + "'\";--\""})
        EXPECT_FALSE(is_valid_key_text(bad)) << bad;
}

TEST(DbSettings, KeyMaterialIsASetting) {
    {
        ScopedEnv unset("CORVO_DB_KEY_MATERIAL", nullptr);
        EXPECT_EQ(database_key_material(), default_db_key_material);
    }
    // Both answers come from one process, so the variable is read at the call and not remembered
    // from the first one.
    ScopedEnv set("CORVO_DB_KEY_MATERIAL", "from-settings");
    EXPECT_EQ(database_key_material(), "from-settings");
}

TEST(DbSettings, DefaultRetryConfig) {
    auto c = default_db_retry_config();
    EXPECT_EQ(c.delay, std::chrono::milliseconds(500));
    // SQLite's codes as decimal text: 5 is busy, and 517 = 5 + 2 * 256 is busy because a read
    // snapshot is out of date.
    EXPECT_EQ(c.retryable_codes, (std::set<std::string>{"5", "517"}));
    EXPECT_EQ(c.max_retries, 3u);
}

TEST(StatementRouting, ReadOnlyPrefixes) {
    const std::pair<std::string_view, bool> cases[] = {
        {"SELECT 1", true},
        {"  \n\tselect * from t", true},
        {"\xE2\x80\x83select 1", true},  // em space
        {"pragma table_info(t)", true},
        {"PRAGMA journal_mode", true},
        {"PRAGMA main.index_list('t')", true},
        {"PRAGMA cache_size = -4000;", false},
        {"pragma main.journal_mode=WAL", false},
        {"PRAGMA user_version(7)", false},
        {"PRAGMA wal_checkpoint(TRUNCATE)", false},
        {"PRAGMA optimize", false},
        {"PRAGMA incremental_vacuum", false},
        {"Explain query plan select 1", true},
        {"WITH x AS (SELECT 1) SELECT * FROM x", false},
        {"-- c\nSELECT 1", false},
        {"INSERT INTO t VALUES (1)", false},
        {"update t set a = 1", false},
        {"DELETE FROM t", false},
        {"", false},
        {"SELEC", false},
    };
    for (const auto& [sql, ro] : cases) EXPECT_EQ(is_read_only_sql(sql), ro) << sql;
}

TEST(StatementRouting, RetryableErrors) {
    auto config = default_db_retry_config();
    // The low byte of an extended code is the primary code: 517 & 0xff = 5.
    auto engine = [](int extended) { return SqlError{SqlError::Kind::engine, extended & 0xff, extended, "x"}; };
    EXPECT_TRUE(is_retryable_db_error(engine(5), config));
    EXPECT_TRUE(is_retryable_db_error(engine(517), config));
    // 261 and 773 also have the primary code 5 but are not retried, so the extended code has to
    // match the list.
    for (int code : {261, 773, 6, 2067, 19, 1}) EXPECT_FALSE(is_retryable_db_error(engine(code), config)) << code;
    EXPECT_FALSE(is_retryable_db_error(SqlError::pool("pool timed out"), config));
    // The message equals a listed code, but only the error's kind and code count, not its text.
    EXPECT_FALSE(is_retryable_db_error(SqlError::custom("5"), config));
    EXPECT_FALSE(is_retryable_db_error(SqlError::decode("bad"), config));
}

// The key of a stored database must never change: the derivation is checked against OpenSSL's own
// PBKDF2 and a published vector, for passphrases and salts on either side of a block.
TEST(DbSettings, KeyDerivationMatchesPbkdf2HmacSha256) {
    auto reference = [](std::string_view pass, std::string_view salt, unsigned rounds) {
        std::array<unsigned char, 32> out{};
        EXPECT_EQ(PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()),
                                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                    static_cast<int>(rounds), EVP_sha256(), 32, out.data()),
                  1);
        return out;
    };
    auto ours = [](std::string_view pass, std::string_view salt, unsigned rounds) {
        std::array<unsigned char, 32> out{};
        pbkdf2_hmac_sha256(pass, {reinterpret_cast<const unsigned char*>(salt.data()), salt.size()}, rounds, out);
        return out;
    };
    const std::array<unsigned char, 32> published{0x55, 0xac, 0x04, 0x6e, 0x56, 0xe3, 0x08, 0x9f, 0xec, 0x16, 0x91,
                                                  0xc2, 0x25, 0x44, 0xb6, 0x05, 0xf9, 0x41, 0x85, 0x21, 0x6d, 0xde,
                                                  0x04, 0x65, 0xe6, 0x8b, 0x9d, 0x57, 0xc2, 0x0d, 0xac, 0xbc};
    EXPECT_EQ(ours("passwd", "salt", 1), published);
    // HMAC first hashes a passphrase longer than the 64-byte SHA-256 block, so 64 and 65 take
    // different paths. The low round counts separate the first HMAC from the repeated ones that
    // are folded into it.
    for (std::size_t pass_size : {0, 1, 63, 64, 65, 200})
        for (std::size_t salt_size : {0, 16, 43, 44, 100})
            for (unsigned rounds : {1u, 2u, 3u, 1000u}) {
                const std::string pass(pass_size, 'p'), salt(salt_size, 's');
                EXPECT_EQ(ours(pass, salt, rounds), reference(pass, salt, rounds))
                    << pass_size << " " << salt_size << " " << rounds;
            }

    // The key of the default passphrase and salt, as the library derives it.
    ScopedEnv salt("CORVO_DB_KEY_SALT", nullptr);
    auto salt_bytes = base::from_hex(default_db_key_salt_hex);
    ASSERT_TRUE(salt_bytes);
    const std::string salt_text(salt_bytes->begin(), salt_bytes->end());
    // The salt is passed as decoded bytes, not as its hex text. Changing the round count in the
    // library would change the key and make existing databases unreadable.
    auto raw = reference(default_db_key_material, salt_text, 100000);
    std::string expected = "\"x'";
    // Two lower-case digits per byte, zero padded: 0x0a becomes "0a". Without padding the text
    // would fall short of 64 digits.
    for (unsigned char c : raw) expected += fmt::format("{:02x}", c);
    expected += "'\"";
    EXPECT_EQ(derive_db_key(default_db_key_material).text(), expected);
}
