/*
 * Sets real process variables with setenv, reads them back through the library's readers and
 * compares the results with tables of expected values. Two scope guards keep cases apart: one
 * removes the single test variable at the end of its scope, the other puts back whatever several
 * variables held before. A guard has to be alive while the reader runs, so each table row makes
 * its own inside the loop. The environment is shared by the whole process, so no other thread may
 * read or change it meanwhile.
 */
#include "corvo/base/env.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <optional>
#include <string>

using namespace corvo::base;

namespace {

constexpr EnvVar test_var{"CORVO_TEST_ENV_READER"};

class ScopedVar {
public:
    // No value unsets the variable, while an empty string sets it to empty; the tables rely on
    // that difference.
    explicit ScopedVar(const std::optional<std::string>& value) {
        if (value) ::setenv(name(), value->c_str(), 1);
        else ::unsetenv(name());
    }
    // Removes the variable rather than restoring it, so a value it had before the test is lost.
    ~ScopedVar() { ::unsetenv(name()); }
    ScopedVar(const ScopedVar&) = delete;
    ScopedVar& operator=(const ScopedVar&) = delete;

private:
    // setenv needs a terminated string; data() gives one here because test_var is built from a
    // whole literal, not from a shortened view.
    static const char* name() { return test_var.name.data(); }
};

}  // namespace

// Unset and empty stay apart in both readers; only the text reader drops bytes that are not UTF-8.
TEST(EnvReaders, BytesAndTextKeepUnsetEmptyAndInvalidUtf8Apart) {
    // `set` goes into the environment, the other two are what each reader must give. The byte \xe9
    // alone starts a UTF-8 sequence that never continues, so the text reader gives nothing for it,
    // while \xc3\xa9 is a complete two-byte character and passes both.
    struct Case {
        std::optional<std::string> set;
        std::optional<std::string> bytes;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"", "", ""},
        {"/usr/bin:/bin", "/usr/bin:/bin", "/usr/bin:/bin"},
        {"/tmp/caf\xc3\xa9", "/tmp/caf\xc3\xa9", "/tmp/caf\xc3\xa9"},
        {"/tmp/caf\xe9", "/tmp/caf\xe9", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set.value_or("<unset>"));
        ScopedVar var(c.set);
        EXPECT_EQ(read_env_bytes(test_var), c.bytes);
        EXPECT_EQ(read_env_var(test_var), c.text);
        // The fallback follows the text reader: it replaces an unset or non-UTF-8 value, but an
        // empty one stays empty.
        EXPECT_EQ(env_or(test_var, "fallback"), c.text.value_or("fallback"));
    }
}

// A name of any length is looked up whole: one that does not fit the short-name buffer too, and
// one that is a prefix of another variable's name finds nothing.
TEST(EnvReaders, NamesOfAnyLengthAreReadWhole) {
    // 11 + 120 = 131 characters.
    const std::string long_name = "CORVO_TEST_" + std::string(120, 'L');
    ::setenv(long_name.c_str(), "long", 1);
    ::setenv("CORVO_TEST_PREFIX_AND_MORE", "more", 1);
    EXPECT_EQ(read_env_bytes(EnvVar{long_name}), "long");
    // The view ends after 100 characters but the next byte is another L, not a terminator, so a
    // lookup that ignored the view's length would find the long variable.
    EXPECT_EQ(read_env_bytes(EnvVar{std::string_view(long_name).substr(0, 100)}), std::nullopt);
    EXPECT_EQ(read_env_bytes(EnvVar{"CORVO_TEST_PREFIX"}), std::nullopt);
    // Cutting the last two characters leaves exactly the 26 of the variable that is set.
    EXPECT_EQ(read_env_bytes(EnvVar{std::string_view("CORVO_TEST_PREFIX_AND_MORE_X").substr(0, 26)}), "more");
    ::unsetenv(long_name.c_str());
    ::unsetenv("CORVO_TEST_PREFIX_AND_MORE");
}

namespace {

// Sets or unsets several variables for one scope and puts the old values back.
class ScopedVars {
public:
    // Each name may be listed once only: a repeat would save the first override as its old value
    // and leave that behind at the end.
    ScopedVars(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            // The old value is copied before the change, since setenv or unsetenv may invalidate
            // the pointer getenv returned.
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        }
    }
    ~ScopedVars() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    ScopedVars(const ScopedVars&) = delete;
    ScopedVars& operator=(const ScopedVars&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(EnvReaders, TypedReadersOfOneValue) {
    // The boolean reader ignores case and outer spaces, and takes text outside its few false words
    // as true, even "-". The integer readers want the whole text to be a number in range: " 7" is
    // true yet no number, and 2147483648 is one too many for i32 but fits u32.
    struct Case {
        std::optional<std::string> set;
        bool on;
        std::optional<std::int32_t> i32;
        std::optional<std::uint32_t> u32;
    };
    const Case cases[] = {
        {std::nullopt, false, std::nullopt, std::nullopt},
        {"", false, std::nullopt, std::nullopt},
        {" TRUE ", true, std::nullopt, std::nullopt},
        {"0", false, 0, 0u},
        {"f", false, std::nullopt, std::nullopt},
        {"F", false, std::nullopt, std::nullopt},
        {"False", false, std::nullopt, std::nullopt},
        {"no", false, std::nullopt, std::nullopt},
        {" Off", false, std::nullopt, std::nullopt},
        {"2", true, 2, 2u},
        {"+7", true, 7, 7u},
        {"-7", true, -7, std::nullopt},
        {" 7", true, std::nullopt, std::nullopt},
        {"-", true, std::nullopt, std::nullopt},
        {"+", true, std::nullopt, std::nullopt},
        {"-+7", true, std::nullopt, std::nullopt},
        {"2147483647", true, 2147483647, 2147483647u},
        {"2147483648", true, std::nullopt, 2147483648u},
        {"-2147483648", true, INT32_MIN, std::nullopt},
        {"-2147483649", true, std::nullopt, std::nullopt},
        {"-1", true, -1, std::nullopt},
        {"4294967295", true, std::nullopt, 4294967295u},
        {"4294967296", true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set.value_or("<unset>"));
        ScopedVar var(c.set);
        EnvValue v = read_env(test_var);
        EXPECT_EQ(v.value, c.set);
        EXPECT_EQ(v.as_bool(), c.on);
        EXPECT_EQ(v.as_i32(), c.i32);
        EXPECT_EQ(v.as_u32(), c.u32);
        // An empty value is a value: it wins over the default and satisfies require.
        EXPECT_EQ(v.unwrap_or("dflt"), c.set.value_or("dflt"));
        if (c.set) {
            EXPECT_EQ(v.require(), *c.set);
            EXPECT_EQ(v.expect("must be set"), *c.set);
        } else {
            // require names the variable in its error, while expect returns the caller's own
            // message.
            EXPECT_EQ(v.require().error(), "CORVO_TEST_ENV_READER environment variable not set");
            EXPECT_EQ(v.expect("must be set").error(), "must be set");
        }
    }
}

// Checks positions as well as the count, so an entry inserted in the middle fails here even if the
// size is adjusted.
TEST(EnvReaders, CatalogueHasEachNameOnceInItsPlaces) {
    ASSERT_EQ(std::size(env::catalogue), 82u);
    EXPECT_EQ(env::catalogue[0].name, "KESTO_MODULAR_DATA_DIR");
    EXPECT_EQ(env::catalogue[4].name, "KESTO_USER_DATA_DIR");
    EXPECT_EQ(env::catalogue[36].name, "KESTO_CORVO_LOG_LEVEL");
    EXPECT_EQ(env::catalogue[74].name, "SIMULATE_SSE_NO_EVENT");
    EXPECT_EQ(env::catalogue[76].name, "S_J_10_Y");
    EXPECT_EQ(env::catalogue[81].name, "VEMO_STATIC_CLIENT_TYPE");
    std::set<std::string_view> names;
    for (const auto& v : env::catalogue) EXPECT_TRUE(names.insert(v.name).second) << v.name;
}

TEST(EnvReaders, UserDataFolder) {
    // An explicit data folder is used as it stands; otherwise .vemo-local is appended to the home
    // folder, without doubling a trailing slash. An empty HOME gives a relative path, whereas
    // having neither home variable is an error.
    struct Case {
        std::optional<std::string> data_dir, home, userprofile;
        std::expected<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"/data/x", "/Users/a", std::nullopt, "/data/x"},
        // Empty counts as unset.
        {"", "/Users/a", std::nullopt, "/Users/a/.vemo-local"},
        {std::nullopt, "/Users/a", std::nullopt, "/Users/a/.vemo-local"},
        {std::nullopt, "/Users/a/", std::nullopt, "/Users/a/.vemo-local"},
        {std::nullopt, "", std::nullopt, ".vemo-local"},
        {std::nullopt, std::nullopt, "C:/Users/b", "C:/Users/b/.vemo-local"},
        {std::nullopt, std::nullopt, std::nullopt,
         std::unexpected(std::string("HOME/USERPROFILE environment variable not found: environment variable not found"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data_dir.value_or("<unset>") + " " + c.home.value_or("<unset>"));
        // All three variables are set or unset for every row, so the machine's own HOME cannot
        // affect the result.
        ScopedVars vars{{"KESTO_USER_DATA_DIR", c.data_dir}, {"HOME", c.home}, {"USERPROFILE", c.userprofile}};
        EXPECT_EQ(kesto_user_data_dir(), c.expected);
    }
}
